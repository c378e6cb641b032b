#!/usr/bin/python3
"""A child killed while the device serves is restarted by halyx with the same
command line, and the restarted table server puts the tables back on air:
the output captured after the kill decodes (tshark, CRC checked) to the PAT,
PMTs and SDT of the port's PSI/SI document.

  child_restart.py CAPTURE_DIR     (tools/device --emu "--capture CAPTURE_DIR")
"""
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hxsys  # noqa: E402
from hxsys import check  # noqa: E402


def restart(halyx, argv, sig):
    old = hxsys.child_of(halyx, argv[0])
    check(old, "no %s child" % argv[0])
    os.kill(old, sig)
    check(hxsys.wait_for(lambda: not hxsys.alive(old), 5.0, 0.01), "%s did not die" % argv[0])

    def new():
        p = hxsys.child_of(halyx, argv[0])
        return p if p and p != old else None
    pid = hxsys.wait_for(new, 5.0)
    check(pid, "%s was not restarted" % argv[0])
    words = [w for p, w in hxsys.children(halyx) if p == pid][0]
    check(words == argv, "restarted as %r" % words)
    return pid


def main():
    cap = sys.argv[1]
    halyx = int(os.environ["HX_HALYX_PID"])
    port0 = os.path.join(cap, "port_0.ts")
    check(hxsys.wait_for(lambda: os.path.exists(port0) and os.path.getsize(port0) > 0, 5.0), "nothing on air")

    # The table server, killed hard: nothing of it runs any more.
    old = hxsys.child_of(halyx, "./vekta")
    os.kill(old, signal.SIGKILL)
    check(hxsys.wait_for(lambda: not hxsys.alive(old), 5.0, 0.01), "vekta did not die")
    mark = os.path.getsize(port0)

    def new():
        p = hxsys.child_of(halyx, "./vekta")
        return p if p and p != old else None
    pid = hxsys.wait_for(new, 5.0)
    check(pid, "vekta was not restarted")
    check([w for p, w in hxsys.children(halyx) if p == pid][0] == ["./vekta"], "vekta restarted with arguments")

    # What went on air after the kill: only the new table server sent it.
    after = "/tmp/after_restart.ts"

    def on_air():
        data = open(port0, "rb").read()[mark:]
        data = data[:len(data) - len(data) % 188]
        open(after, "wb").write(data)
        rows = hxsys.tshark_fields(after, ["mpeg_pat.prog_num", "mpeg_pmt.pg_num",
                                           "dvb_sdt.svc.id", "mpeg_sect.crc.status"],
                                   "mpeg_pat || mpeg_pmt || dvb_sdt")
        def nums(col):
            return {int(v, 0) for r in rows if len(r) > col for v in r[col].split(",") if v}
        pat, pmt, sdt = nums(0), nums(1), nums(2)
        bad = [r for r in rows if len(r) > 3 and "0" in r[3].split(",")]
        return (pat, pmt, sdt, bad) if pmt and sdt else None
    got = hxsys.wait_for(on_air, 8.0, 0.5)
    check(got, "the tables did not come back on air after the restart")
    pat, pmt, sdt, bad = got
    check(not bad, "sections with a bad CRC after the restart: %r" % bad)
    # Port 1 of the factory configuration: services 0x0101 and 0x0102.
    check(pat == {0x101, 0x102}, "PAT programs %r" % pat)
    check(pmt == {0x101, 0x102}, "PMTs %r" % pmt)
    check(sdt == {0x101, 0x102}, "SDT services %r" % sdt)
    print("ok: vekta %d -> %d, PAT %s, PMT %s, SDT %s back on air" % (old, pid, sorted(pat), sorted(pmt), sorted(sdt)))

    if hxsys.program_exists("pelvo"):
        p = restart(halyx, ["./pelvo", "-N"], signal.SIGKILL)
        print("ok: pelvo restarted as %d" % p)
    else:
        print("note: pelvo is not built; its restart is not checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
