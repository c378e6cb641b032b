// The PSI/SI scanner program.
#include "pelvo/scan_priv.h"

int main(int argc, char *argv[]) { return pelvo_main(argc, argv); }
