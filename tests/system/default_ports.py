#!/usr/bin/python3
"""halyx's server ports at start-up (inside tools/sandbox --net --emu): -c
naming a missing file falls back to the default ports 1234, 1235 and 1237
(with -d also 1210) and leaves the interfaces as they are; an equipment file
whose ports are not distinct, meet its web server's port or, with -d, the
debug port, gets an Alarm naming them and the three default ports, while
the rest of the file is applied; a -c path longer than its field is refused
with status 1 before anything starts."""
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


def equipment(cmd, status, disp, web):
    return ("<EQUIPMENT><FLASH_REQUEST_PORTS><CMD_PORT>%d</CMD_PORT><STATUS_PORT>%d</STATUS_PORT>"
            "<DISP_PORT>%d</DISP_PORT></FLASH_REQUEST_PORTS><STATIC>YES</STATIC><IP_LIST>"
            "<IP_ADDRESS>10.9.0.2</IP_ADDRESS><SUBNET_MASK>255.255.255.0</SUBNET_MASK></IP_LIST>"
            "<GATEWAY>10.9.0.1</GATEWAY><MAC_ADDRESS>02:01:02:03:04:05</MAC_ADDRESS>"
            "<WEB_SERVER_PORT>%d</WEB_SERVER_PORT></EQUIPMENT>" % (cmd, status, disp, web))


def serving(ports, timeout=20.0):
    """Waits until one of the ports answers a command as the loop does; that port or None."""
    def answered():
        for port in ports:
            try:
                if hxsys.reply_code(hxsys.request("DEVICE_READY", port=port, timeout=0.5)) == 602:
                    return port
            except OSError:
                pass
        return None
    return hxsys.wait_for(answered, timeout, 0.05)


def colliding_ports(halyx, wd):
    """A saved equipment file whose ports break the rule of distinct ports."""
    cases = [
        ("command = status", [], (2001, 2001, 1237, 80)),
        ("display = web server", [], (2001, 2002, 2003, 2003)),
        ("command = web server", [], (2001, 2002, 2003, 2001)),
        ("command on the debug port", ["-d"], (1210, 2002, 2003, 80)),
    ]
    path = "/home/httpd/saved_conf/equip_config.xml"
    for name, opts, (cmd, status, disp, web) in cases:
        with open(path, "w") as f:
            f.write(equipment(cmd, status, disp, web))
        subprocess.run(["ip", "addr", "flush", "dev", "eth0"], check=True)
        out = os.path.join(wd, "log-%s" % name.replace(" ", "_"))
        with open(out, "wb") as log:
            p = subprocess.Popen([halyx] + opts + ["-c", path], cwd=wd, stdout=log, stderr=subprocess.STDOUT)
        try:
            check(serving({1234, cmd}) is not None, "%s: no command port answered" % name)
            ports = listening()
            want = {1234, 1235, 1237} | ({1210} if opts else set())
            check(want <= ports and not ({cmd, status, disp} - want) & ports,
                  "%s: listening on %r, want %r" % (name, sorted(ports), sorted(want)))
            check("inet 10.9.0.2/24" in ipv4("eth0"), "%s: the file's address was not applied" % name)
        finally:
            p.send_signal(signal.SIGTERM)
            rc = p.wait(10)
        check(rc == 0, "%s: halyx exited with %d" % (name, rc))
        text = open(out, encoding="latin-1").read()
        named = "CMD_PORT %d, STATUS_PORT %d, DISP_PORT %d, WEB_SERVER_PORT %d" % (cmd, status, disp, web)
        check("Alarm" in text and named in text, "%s: no Alarm naming %s in %r" % (name, named, text[:2000]))
    os.remove(path)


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
    colliding_ports(halyx, wd)
    print("ok: default ports %s, interfaces untouched; colliding ports fall back" %
          sorted({1234, 1235, 1237, 1210} & ports))
    return 0


if __name__ == "__main__":
    sys.exit(main())
