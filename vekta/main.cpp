/*
 * Table server entry point; all the work is done by vekta_main.
 */
#include "vekta/vekta.h"

int main(int argc, char **argv) { return vekta_main(argc, argv); }
