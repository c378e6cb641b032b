#!/usr/bin/python3
"""SIGTERM to a serving halyx: it ends its loop within one pass and exits
(tools/device then checks its status 0); the state block it created is
removed, so no SysV segment is left once the children are gone, and the
identifier file names a removed segment. A WRITE whose client stalls
mid-body does not hold the exit back."""
import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hxsys  # noqa: E402
from hxsys import check  # noqa: E402


def main():
    halyx = int(os.environ["HX_HALYX_PID"])
    shm_id = int(open("/home/httpd/run/shm_id").read().split()[0])
    ids = [int(s[1]) for s in hxsys.shm_segments()]
    check(ids == [shm_id], "segments %r, identifier file %d" % (ids, shm_id))
    kids = [p for p, _ in hxsys.children(halyx)]
    check(kids, "halyx has no children")

    # A transfer of 1000 bytes of which 10 arrive: the daemon waits in it.
    stalled = socket.create_connection(("127.0.0.1", 1234), timeout=5)
    stalled.sendall(b"MUX#\nWRITE /home/httpd/temp_conf/stalled.bin#\nCONTENT-LENGTH:1000#\n#\n" + b"x" * 10)
    time.sleep(0.5)

    t0 = time.monotonic()
    os.kill(halyx, signal.SIGTERM)
    gone = hxsys.wait_for(lambda: not hxsys.alive(halyx), 5.0, 0.01)
    took = time.monotonic() - t0
    check(gone, "halyx still runs 5 s after SIGTERM")
    # One pass is at most 300 ms; the shutdown gives the children a moment.
    check(took < 2.5, "halyx took %.2f s to exit" % took)
    check(hxsys.wait_for(lambda: not any(hxsys.alive(k) for k in kids), 5.0), "a child outlived halyx")
    check(hxsys.shm_segments() == [], "segments left: %r" % hxsys.shm_segments())
    print("ok: exit %.2f s after SIGTERM, no segment left" % took)
    return 0


if __name__ == "__main__":
    sys.exit(main())
