#!/usr/bin/python3
"""halyx without a readable equipment configuration (inside tools/sandbox
--net --emu): -c naming a missing file falls back to the default ports 1234,
1235 and 1237 (with -d also 1210) and leaves the interfaces as they are; a
-c path longer than its field is refused with status 1 before anything
starts."""
import os
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hxsys  # noqa: E402
from hxsys import check  # noqa: E402


def listening():
    ports = set()
    for line in open("/proc/net/tcp").read().splitlines()[1:]:
        f = line.split()
        if f[3] == "0A":
            ports.add(int(f[1].split(":")[1], 16))
    return ports


def ipv4(ifname):
    return subprocess.run(["ip", "-4", "-o", "addr", "show", "dev", ifname], capture_output=True,
                          text=True).stdout.strip()


def main():
    halyx = os.path.join(hxsys.BUILD, "bin", "halyx")
    wd = tempfile.mkdtemp()
    r = subprocess.run([halyx, "-c", "/" + "a" * 98], cwd=wd, capture_output=True, text=True, timeout=10)
    check(r.returncode == 1, "an over-long -c path: status %d" % r.returncode)
    check("halyx [-v] [-V]" in r.stdout, "no usage text: %r" % r.stdout[-300:])
    check(not os.path.exists("/home/httpd/run/shm_id"), "the start-up ran")

    before = {i: ipv4(i) for i in ("eth0", "vnet0")}
    log = open(os.path.join(wd, "log"), "wb")
    p = subprocess.Popen([halyx, "-d", "-c", "/home/httpd/saved_conf/missing.xml"], cwd=wd, stdout=log,
                         stderr=subprocess.STDOUT)
    try:
        check(hxsys.command_port_ready(20.0), "the command port did not answer")
        ports = listening()
        check({1234, 1235, 1237, 1210} <= ports, "listening on %r" % sorted(ports))
        check({i: ipv4(i) for i in ("eth0", "vnet0")} == before, "the interfaces were changed")
    finally:
        p.send_signal(signal.SIGTERM)
        rc = p.wait(10)
    check(rc == 0, "halyx exited with %d" % rc)
    print("ok: default ports %s, interfaces untouched" % sorted({1234, 1235, 1237, 1210} & ports))
    return 0


if __name__ == "__main__":
    sys.exit(main())
