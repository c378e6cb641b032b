/*
 * Process entry: hands argc and argv to halyx_main and returns its status.
 */
#include "halyx/halyx_main.h"

int main(int argc, char **argv) { return halyx_main(argc, argv); }
