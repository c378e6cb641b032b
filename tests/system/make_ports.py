#!/usr/bin/python3
"""Saved configuration of N output ports from the factory one: port k takes
factory port ((k - 1) % 2 + 1)'s multiplexer configuration and PSI/SI document
with its own output port number and transport_stream_id.

  make_ports.py N DIR
"""
import os
import re
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FACTORY = os.path.join(REPO, "factory_conf")


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    n, out = int(argv[1]), argv[2]
    os.makedirs(out, exist_ok=True)
    for k in range(1, n + 1):
        base = (k - 1) % 2 + 1
        conf = open(os.path.join(FACTORY, "out_MUX_SCR_prog_config_%d.xml" % base)).read()
        conf = re.sub(r"<outport>\d+</outport>", "<outport>%d</outport>" % k, conf, count=1)
        conf = re.sub(r"<ts_id>[^<]*</ts_id>", "<ts_id>0x%04X</ts_id>" % k, conf, count=1)
        open(os.path.join(out, "out_MUX_SCR_prog_config_%d.xml" % k), "w").write(conf)
        psi = open(os.path.join(FACTORY, "out_MUX_SCR_PSI_%d.xml" % base)).read()
        psi = psi.replace("<transport_stream_id>0x%04x</transport_stream_id>\n\t\t\t\t<reserved_2>" % base,
                          "<transport_stream_id>0x%04x</transport_stream_id>\n\t\t\t\t<reserved_2>" % k)
        open(os.path.join(out, "out_MUX_SCR_PSI_%d.xml" % k), "w").write(psi)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
