#!/usr/bin/python3
"""Start-up with N multiplexer ports (capability word given to the emulator):
the state block holds the counts and every port's paths, every port's packet
file was generated and its PID map written, the FPGA requests came in the
start-up's order (no child's before the last port's apply), and the children
run with the command lines of the start-up, in its order.

  startup_ports.py N        (COMMAND of tools/device)
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hxsys  # noqa: E402
from hxsys import check  # noqa: E402


def main():
    n = int(sys.argv[1])
    halyx = int(os.environ["HX_HALYX_PID"])
    sb = hxsys.StateBlock()
    check(sb.int(sb.MUX_PORT_NUM) == n, "mux_port_num %d, want %d" % (sb.int(sb.MUX_PORT_NUM), n))
    asi_in = sb.int(sb.ASI_IN_NUM)
    check(asi_in == 8, "asi_in_num %d" % asi_in)
    check(sb.int(sb.ASI_OUT_NUM) == 2 and sb.int(sb.IP_IN_NUM) == 1, "asi_out_num or ip_in_num")
    check(sb.int(sb.FEATURE_FLAGS) == 0x140000, "feature_flags 0x%x" % sb.int(sb.FEATURE_FLAGS))
    check(sb.int(sb.INIT_DONE_FLAG) == 1, "init_done_flag not raised")
    for p in range(n):
        want = "/home/httpd/saved_conf/out_MUX_SCR_prog_config_%d.xml" % (p + 1)
        check(sb.text(sb.MUX_PROG_CONF_PATH, 100, p) == want, "port %d conf path %r" %
              (p, sb.text(sb.MUX_PROG_CONF_PATH, 100, p)))
        check(sb.int(sb.MUX_PROG_CONF_FLAG, p) == 1, "port %d mux_prog_conf_flag" % p)
        ts = "/home/httpd/run/new_ts%d.ts" % p
        check(sb.text(sb.PSI_TS_PATH, 100, p) == ts, "port %d packet file path" % p)
        check(os.path.getsize(ts) > 0 and os.path.getsize(ts) % 188 == 0, "port %d packet file %s" % (p, ts))
    # Inputs 0 .. asi_in_num: the ASI documents 1 .. asi_in_num + 1 (the last is the IP input's slot).
    for i in range(asi_in + 1):
        want = "/home/httpd/temp_conf/in_ASI_PSI_%d.xml" % (i + 1)
        check(sb.text(sb.SCAN_XML_PATH, 120, i) == want, "input %d scan path %r" % (i, sb.text(sb.SCAN_XML_PATH, 120, i)))
    check(sb.text(sb.SCAN_XML_PATH, 120, asi_in + 1) == "", "input %d has a scan path" % (asi_in + 1))
    sb.close()

    # The working copies equal the saved configuration.
    for name in sorted(os.listdir("/home/httpd/saved_conf")):
        if name.endswith(".xml"):
            a = open("/home/httpd/saved_conf/" + name, "rb").read()
            b = open("/home/httpd/temp_conf/" + name, "rb").read()
            check(a == b, "temp_conf/%s differs from saved_conf" % name)

    # The multiplexer apply wrote every port's PID map file and table-server file.
    for p in range(n):
        check(os.path.getsize("/home/httpd/run/prt%d" % p) == 2048, "port %d has no PID map file" % p)
        check(os.path.exists("/home/httpd/temp_conf/vekta_%d.xml" % (p + 1)), "port %d has no vekta file" % p)

    # The start-up's FPGA requests, in the emulator's request log: the
    # capability set-up, every port's output settings, then (after the
    # children were started) the two 0x3023 requests and the cc channel.
    log = [line.split() for line in hxsys.ctl("log").splitlines()]
    mine = [(w[2], w[4]) for w in log if len(w) >= 5 and w[1] == "halyx"]
    steps = [("IOC_3025", "0,0"), ("IOC_3025", "0,0"), ("IOC_3026", "%d,%d" % (asi_in, asi_in))]
    steps += [("SET_OUT_MODE", "%d,0" % p) for p in range(n)]
    steps += [("IOC_3023", "3,200,1,1,250,100,1"), ("IOC_3023", "4,200,1,1,250,100,1"), ("SET_CC_CHANNEL", "128")]
    at = 0
    for step in steps:
        check(step in mine[at:], "request %s %s missing or out of order" % step)
        at = mine.index(step, at) + 1
    # The children read the state block as soon as they run: none of their
    # requests comes before the last port's apply.
    last_apply = max(i for i, w in enumerate(log) if len(w) >= 5 and w[1] == "halyx" and w[2] == "SET_OUT_MODE")
    first_child = min((i for i, w in enumerate(log) if len(w) >= 2 and w[1] in ("vekta", "pelvo")), default=len(log))
    check(first_child > last_apply, "a child used the FPGA before the start-up applied every port")

    # Children in start order (pids grow in the device's namespace).
    want = [["./vekta"]]
    if hxsys.program_exists("pelvo"):
        want.append(["./pelvo", "-N"])
    want += [["./scs", "-p", str(p)] for p in range(n)] + [["./mux"]]

    def started():
        got = [w for _, w in hxsys.children(halyx)]
        return got if len(got) >= len(want) else None
    got = hxsys.wait_for(started, 5.0) or [w for _, w in hxsys.children(halyx)]
    # The stand-ins run under bash: their command line is "bash ./scs -p 0".
    got = [w[1:] if w and w[0].endswith("bash") else w for w in got]
    check(got == want, "children %r, want %r" % (got, want))
    print("ok: %d ports, %d children" % (n, len(got)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
