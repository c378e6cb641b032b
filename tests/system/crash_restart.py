#!/usr/bin/python3
"""halyx killed hard (SIGKILL, no shutdown) and started again, as a crash
and a watchdog restart would: its children end with it, the state block it
left behind is removed by the next start-up, only one set of children runs
afterwards, and the staging leftovers of interrupted operations in
saved_conf, temp_conf and run (and a stage directory beside saved_conf)
are removed while the files beside them stay: those are hidden names, and
a file a client put in place (WRITE, LOAD_FROM) is never removed, even one
named like a temporary."""
import io
import os
import signal
import sys
import tarfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hxsys  # noqa: E402
from hxsys import check  # noqa: E402

H = "/home/httpd"
failures = []


def expect(cond, msg):
    if not cond:
        failures.append(msg)
        sys.stderr.write("FAIL: %s\n" % msg)


def put(path, data="x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(data)


def started(wd, log):
    p = hxsys.start_halyx(wd, log)
    check(hxsys.command_port_ready(20.0), "halyx did not answer after its start")
    return p


def everywhere(argv0):
    """Live processes anywhere in the device running argv0."""
    return [p for p in hxsys.pids() if hxsys.alive(p) and (hxsys.cmdline(p) or [b""])[0] == argv0.encode()]


LEFTOVERS = [
    H + "/saved_conf/.out_MUX_SCR_PSI_1.xml.Ab12Cd",
    H + "/saved_conf/.random_id.xml.Qq1Ww2",
    H + "/temp_conf/.in_ASI_PSI_1.xml.Zz9Yy8",
    H + "/temp_conf/.in_sub_addr_config.xml.Rr5Tt6",
    H + "/run/.load_from.Qw3Er4/home/httpd/saved_conf/out_MUX_SCR_PSI_1.xml",
    H + "/run/.tar_dir.Ab1Cd2/update.sh",
    H + "/run/.config_backup.tar.gz.Aa1Bb2",
    H + "/.saved_conf.Xy12Zw/out_MUX_SCR_PSI_1.xml",
]
KEPT = [
    H + "/saved_conf/.keep",
    H + "/saved_conf/notes.Ab12Cd",
    H + "/run/config_backup.tar.gz",
    H + "/run/config_backup.tar.gz.Aa1Bb2",
    H + "/temp_conf/remote_ip",
]
# Put in place through the command port: names of a temporary's shape.
WRITTEN = [
    H + "/temp_conf/in_ASI_PSI_1.xml.abcdef",
    H + "/saved_conf/equip_config.xml.abcdef",
]
LOADED = H + "/saved_conf/in_sub_addr_config.xml.abcdef"


def install_by_the_port():
    """WRITE of the WRITTEN names, then LOAD_FROM of the device's own backup
    with LOADED added; every reply must say OK."""
    for p in WRITTEN:
        r = hxsys.request("WRITE " + p, ["CONTENT-LENGTH:6"], body=b"client")
        check(r[1:2] == ["501 write %s OK!" % p], "WRITE %s: %r" % (p, r))
    r = hxsys.request("SAVE_AS")
    check(r[1:2] == ["501 SAVE AS OK!"], "SAVE_AS: %r" % r)
    backup = H + "/run/config_backup.tar.gz"
    out = io.BytesIO()
    with tarfile.open(backup, "r:gz") as src, \
            tarfile.open(fileobj=out, mode="w:gz", format=tarfile.USTAR_FORMAT) as dst:
        for m in src.getmembers():
            dst.addfile(m, src.extractfile(m))
        m = tarfile.TarInfo(LOADED[1:])
        m.size = 6
        m.mode = 0o644
        dst.addfile(m, io.BytesIO(b"loaded"))
    data = out.getvalue()
    r = hxsys.request("WRITE " + backup, ["CONTENT-LENGTH:%d" % len(data)], body=data)
    check(r[1:2] == ["501 write %s OK!" % backup], "WRITE of the backup: %r" % r)
    r = hxsys.request("LOAD_FROM")
    check(r[1:2] == ["501 LOAD FROM OK!"], "LOAD_FROM: %r" % r)
    check(open(LOADED).read() == "loaded", "LOAD_FROM did not install " + LOADED)


def main():
    wd = os.environ["HX_DEVICE_WD"]
    first = int(os.environ["HX_HALYX_PID"])
    # The device's own halyx ends orderly; the one killed is started here.
    os.kill(first, signal.SIGTERM)
    check(hxsys.wait_for(lambda: not hxsys.alive(first), 5.0, 0.02), "halyx did not stop on SIGTERM")
    check(hxsys.wait_for(lambda: not everywhere("./vekta"), 5.0), "vekta outlived an orderly stop")

    with open("/tmp/halyx-crash.log", "ab") as log:
        a = started(wd, log)
        kids = [p for p, _ in hxsys.children(a.pid)]
        names = sorted(w[0] for _, w in hxsys.children(a.pid))
        check("./vekta" in names and "./pelvo" in names, "children of the first halyx: %r" % names)
        old_id = int(open(H + "/run/shm_id").read().split()[0])
        check([int(s[1]) for s in hxsys.shm_segments()] == [old_id], "segments %r" % hxsys.shm_segments())

        install_by_the_port()
        a.send_signal(signal.SIGKILL)
        a.wait(5)
        gone = hxsys.wait_for(lambda: not any(hxsys.alive(k) for k in kids), 5.0)
        expect(gone, "children outlived a killed halyx: %r" % [hxsys.cmdline(k) for k in kids if hxsys.alive(k)])

        for p in LEFTOVERS + KEPT:
            put(p)

        b = started(wd, log)
        try:
            new_id = int(open(H + "/run/shm_id").read().split()[0])
            ids = [int(s[1]) for s in hxsys.shm_segments()]
            expect(ids == [new_id], "segments after the restart %r (old %d, new %d)" % (ids, old_id, new_id))
            for prog in ("./vekta", "./pelvo"):
                running = everywhere(prog)
                expect(len(running) == 1, "%d %s running after the restart" % (len(running), prog))
            for p in LEFTOVERS:
                top = p
                for d in (H + "/run/.load_from.Qw3Er4", H + "/run/.tar_dir.Ab1Cd2", H + "/.saved_conf.Xy12Zw"):
                    if p.startswith(d + "/"):
                        top = d
                expect(not os.path.lexists(top), "left after the start-up: %s" % top)
            for p in KEPT:
                expect(os.path.exists(p), "removed by the start-up: %s" % p)
            for p, data in [(p, "client") for p in WRITTEN] + [(LOADED, "loaded")]:
                expect(os.path.exists(p) and open(p).read() == data, "a client's file removed by the start-up: %s" % p)
            expect(os.path.exists(H + "/saved_conf/out_MUX_SCR_PSI_1.xml"), "the saved configuration is gone")
        finally:
            b.send_signal(signal.SIGTERM)
            rc = b.wait(10)
        check(rc == 0, "the restarted halyx exited with %d" % rc)
    check(hxsys.wait_for(lambda: hxsys.shm_segments() == [], 5.0), "segments left: %r" % hxsys.shm_segments())
    if failures:
        return 1
    print("ok: children ended with the killed halyx; the restart removed its block (%d) and the leftovers" % old_id)
    return 0


if __name__ == "__main__":
    sys.exit(main())
