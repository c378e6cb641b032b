// Makes a prepared TS file from a PSI/SI XML document, as the daemon does for
// an output port; used by the demo. psi_xml2ts DOC OUT
#include "psigen/xml2ts_parse.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: psi_xml2ts DOC OUT\n");
        return 2;
    }
    return xml2ts_parse(argv[1], argv[2]) == 0 ? 0 : 1;
}
