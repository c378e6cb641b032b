#!/usr/bin/python3
"""A restart of halyx from the same saved configuration rebuilds the FPGA
tables byte for byte: the tables after the first start-up are kept, halyx is
stopped, the emulator is reset to its power-on state, a new halyx starts from
the same working directory, and its tables are compared."""
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hxsys  # noqa: E402
from hxsys import check  # noqa: E402

# Per-port PID maps, then the shared tables the start-up writes.
TABLES = [(10, 0), (10, 1), (11, 0), (12, 0), (16, 0), (17, 0), (18, 0), (19, 0)]


def tables():
    out = {}
    for tb, port in TABLES:
        try:
            out[(tb, port)] = hxsys.table(tb, port)
        except subprocess.CalledProcessError as e:
            hxsys.fail("table %d port %d: %s" % (tb, port, e.stdout + e.stderr))
    return out


def written(t):
    return {k for k, v in t.items() if v.replace("0", "").replace("\n", "").replace(" ", "").strip()}


def main():
    halyx = int(os.environ["HX_HALYX_PID"])
    wd = os.environ["HX_DEVICE_WD"]
    first = tables()
    check(written(first), "the start-up wrote no table")
    print("tables written by the start-up:", sorted(written(first)))

    os.kill(halyx, signal.SIGTERM)
    check(hxsys.wait_for(lambda: not hxsys.alive(halyx), 5.0, 0.02), "halyx did not stop")
    hxsys.ctl("reset")
    check(not written(tables()), "the emulator reset left tables")

    with open("/tmp/halyx2.log", "wb") as log:
        p = hxsys.start_halyx(wd, log)
        try:
            check(hxsys.command_port_ready(20.0), "the second halyx did not answer")
            # vekta loads each port's table files after the start-up, a step
            # per pass: the tables are rebuilt once it has reached every port.
            second = {}

            def rebuilt():
                second.update(tables())
                return second == first

            hxsys.wait_for(rebuilt, 10.0, 0.2)
        finally:
            p.send_signal(signal.SIGTERM)
            rc = p.wait(10)
    check(rc == 0, "the second halyx exited with %d" % rc)
    for k in sorted(first):
        check(first[k] == second[k], "table %d port %d differs after the restart" % k)
    print("ok: %d tables equal after the restart" % len(first))
    return 0


if __name__ == "__main__":
    sys.exit(main())
