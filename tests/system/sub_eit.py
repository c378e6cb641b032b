#!/usr/bin/python3
"""EIT of a SUB source remultiplexed onto an output port, in the device: with
remux_EIT on, port 1 takes both programmes of SUB code 8 (sub_channel 9, fed
from the emulator's IP input 0) with their service ids mapped, and the
scanner's background scan brings the source's EIT onto port 1 by itself
after the start-up. The capture of port 1 is checked with tshark against the
source stream as tshark decodes it: EIT present/following and schedule of
both services with the mapped service ids, the port's transport_stream_id
and original_network_id and the source's events, good CRC_32s, continuous
counters on PID 0x12, present/following repeated within 2 s.

With restart, pelvo is killed once the source's EIT is on air; once the daemon
has started a new one, the emulator's input switches to the source's next
version (other event ids, version numbers one up). The new scanner follows the
source without an apply: the next version on air within 40 s of the switch,
and the outputs do not notice the restart: the counters on PID 0x12 continuous
and present/following repeated within 2 s over the whole capture, and no
section of the first version after the first of the next.

  sub_eit.py prepare DIR            DIR/sub_in.ts, DIR/sub_in_2.ts and the saved configuration DIR/saved
  sub_eit.py check CAPTURE SOURCE   inside the device (run-sub-eit starts it)
  sub_eit.py restart CAPTURE SOURCE SOURCE_2
"""
import os
import signal
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(here, "..", "..", "psi", "tests"))
import hxsys  # noqa: E402
from hxsys import check  # noqa: E402

SUB_CHANNEL = 9               # SUB code 8: the first address, channel 9
SRC_TSID, SRC_ONID = 0x0042, 0x3001
PORT_TSID, PORT_ONID = 0x0001, 0x2001   # of the factory configuration of port 1
SERVICES = {0x0301: 0x0B41, 0x0302: 0x0B51}
EIT_WAIT_S = 60
PF_REPEAT_MS = 2000
NEXT_WAIT_S = 40
SUB_INPUT = 8                 # the emulator's IP input 0, after its 8 ASI inputs


def source_stream(step=0):
    """A looping carousel: SDT actual, EIT present/following and schedule of both services.
    Each step of the source's EIT: its version numbers one up, other event ids."""
    import tsgen

    def short_event(name):
        return (0x4D, "656e67" + "%02x" % len(name) + name.hex() + "00")

    def ev(eid, k, running):
        return (eid, 0xE4F3120000 + k * 0x10000, 0x010000, running, 0, [short_event(b"Event %x" % eid)])

    name = lambda svc: bytes([0x01, 3]) + b"Sub" + bytes([len(svc)]) + svc
    sdt = tsgen.sdt(SRC_TSID, SRC_ONID, [(sid, 1, 1, 4, 0, [(0x48, name(b"Svc %x" % sid))]) for sid in SERVICES],
                    version=3)
    sections = [(0x11, sdt)]
    for n, sid in enumerate(SERVICES):
        base = 0x1000 * (n + 1) + 0x100 * step
        sections += [
            (0x12, tsgen.eit(sid, SRC_TSID, SRC_ONID, [ev(base, 0, 4)], number=0, last=1, segment_last=1,
                             version=2 + step)),
            (0x12, tsgen.eit(sid, SRC_TSID, SRC_ONID, [ev(base + 1, 1, 1)], number=1, last=1, segment_last=1,
                             version=2 + step)),
            (0x12, tsgen.eit(sid, SRC_TSID, SRC_ONID, [ev(base + 0x10 + k, k, 1) for k in range(4)], table_id=0x50,
                             number=0, last=0, segment_last=0, last_table_id=0x50, version=5 + step)),
        ]
    out, ccs = bytearray(), {}
    null = bytes([0x47, 0x1F, 0xFF, 0x10]) + b"\xff" * 184
    for pid, sec in sections:
        data, ccs[pid] = tsgen.packetize(pid, [sec], ccs.get(pid, 0))
        out += data + null * 20
    return bytes(out)


def saved_conf(dst):
    """The factory configuration with the changes of the scenario."""
    factory = os.path.join(here, "..", "..", "factory_conf")

    def edit(name, pairs):
        text = open(os.path.join(factory, name)).read()
        for old, new, count in pairs:
            check(text.count(old) == count, "%s: %r occurs %d times" % (name, old, text.count(old)))
            text = text.replace(old, new)
        open(os.path.join(dst, name), "w").write(text)

    os.makedirs(dst, exist_ok=True)
    edit("global_ctrl_config.xml", [("<remux_EIT>NO</remux_EIT>", "<remux_EIT>YES</remux_EIT>", 1)])
    edit("in_sub_config.xml", [("\t\t<channel>1</channel>\n\t\t<channel>2</channel>\n",
                                "\t\t<channel>%d</channel>\n" % SUB_CHANNEL, 1)])
    source = "<sub_sfp>NO</sub_sfp>\n\t\t\t<sub_channel>1</sub_channel>\n\t\t\t<from_port>1</from_port>"
    sub = "<sub_sfp>YES</sub_sfp>\n\t\t\t<sub_channel>%d</sub_channel>\n\t\t\t<from_port>9</from_port>" % SUB_CHANNEL
    edit("out_MUX_SCR_prog_config_1.xml", [
        (source, sub, 2),
        ("<ori_service_id>0x0001</ori_service_id>\n\t\t\t\t<map_service_id>0x0101</map_service_id>",
         "<ori_service_id>0x0301</ori_service_id>\n\t\t\t\t<map_service_id>0x0b41</map_service_id>", 1),
        ("<ori_service_id>0x0002</ori_service_id>\n\t\t\t\t<map_service_id>0x0102</map_service_id>",
         "<ori_service_id>0x0302</ori_service_id>\n\t\t\t\t<map_service_id>0x0b51</map_service_id>", 1),
        ("<VEKTA_EIT>\n\t\t\t<enable>NO</enable>\n\t\t\t<period>2000</period>",
         "<VEKTA_EIT>\n\t\t\t<enable>YES</enable>\n\t\t\t<period>800</period>", 1),
    ])


FIELDS = ["frame.number", "mp2t.pid", "mp2t.cc", "mp2t.cc.drop", "mpeg_sect.crc.status", "mpeg_sect.tid",
          "dvb_eit.sid", "dvb_eit.tsid", "dvb_eit.original_nid", "dvb_eit.sect_num", "dvb_eit.evt.id"]


def decode(path):
    """One dict per packet of the TS file, as tshark decodes it (CRC_32s verified)."""
    out = []
    for r in hxsys.tshark_fields(path, FIELDS):
        r += [""] * (len(FIELDS) - len(r))
        d = dict(zip(FIELDS, r))
        d["frame"], d["pid"], d["cc"] = int(r[0]), int(r[1], 0), int(r[2])
        d["eit"] = None
        if d["dvb_eit.sid"]:
            d["eit"] = (int(d["mpeg_sect.tid"], 0), int(d["dvb_eit.sid"], 0), int(d["dvb_eit.tsid"], 0),
                        int(d["dvb_eit.original_nid"], 0), int(d["dvb_eit.sect_num"], 0), d["dvb_eit.evt.id"])
        out.append(d)
    return out


def eit_text(e):
    return "table_id 0x%02x service 0x%04x ts 0x%04x network 0x%04x section %d events %s" % e


def expected(source):
    """The source's EIT sub-tables as they should be on port 1: ids mapped, events kept."""
    want = set()
    for d in decode(source):
        if d["eit"]:
            tid, sid, tsid, onid, num, events = d["eit"]
            check(d["mpeg_sect.crc.status"] == "1" and (tsid, onid) == (SRC_TSID, SRC_ONID) and sid in SERVICES,
                  "source EIT %s" % eit_text(d["eit"]))
            want.add((tid, SERVICES[sid], PORT_TSID, PORT_ONID, num, events))
    check(len(want) == 3 * len(SERVICES), "the source stream holds %d EIT sub-tables" % len(want))
    return want


def snapshot(port_ts, out):
    data = open(port_ts, "rb").read()
    open(out, "wb").write(data[:len(data) - len(data) % 188])
    return out


def units(cap, port=0):
    """(monotonic time in µs, PID) of the port's units, in capture order."""
    rows = []
    try:
        lines = open(os.path.join(cap, "units.csv")).read().splitlines()
    except OSError:
        return rows
    for line in lines:
        f = line.split(",")
        if len(f) == 5 and int(f[2]) == port:
            rows.append((int(f[0]), int(f[3])))
    return rows


def halyx_start_us():
    """When halyx started, on the monotonic clock (its start time in clock ticks since boot)."""
    pid = int(os.environ["HX_HALYX_PID"])
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return int(fields[19]) * 1000000 // os.sysconf("SC_CLK_TCK")


def wait_on_air(cap, want, timeout, what, since="the wait began"):
    """The decoded capture of port 1 once every sub-table of want was on air; fails after timeout s."""
    seen = set()

    def on_air():
        # tshark only once something is sent on PID 0x12.
        if not any(pid == 0x12 for _, pid in units(cap)):
            return None
        pkts = decode(snapshot(os.path.join(cap, "port_0.ts"), "/tmp/port_0.ts"))
        seen.update(d["eit"] for d in pkts if d["eit"])
        return pkts if want <= seen else None
    pkts = hxsys.wait_for(on_air, timeout, 0.5)
    if not pkts:
        hxsys.fail("%s is not on port 1 %d s after %s; missing %s" %
                   (what, timeout, since, ", ".join(eit_text(e) for e in sorted(want - seen))))
    return pkts


def check_crc(pkts):
    bad = [d["frame"] for d in pkts if d["mpeg_sect.crc.status"] and set(d["mpeg_sect.crc.status"].split(",")) != {"1"}]
    check(not bad, "sections with a bad CRC_32 on port 1 in packets %r" % bad[:5])


def check_continuity(pkts):
    """The counters of every packet on PID 0x12 of the capture follow each other; their number."""
    ccs = [d["cc"] for d in pkts if d["pid"] == 0x12]
    check(len(ccs) > 10, "only %d packets on PID 0x12" % len(ccs))
    breaks = [i for i in range(1, len(ccs)) if ccs[i] != (ccs[i - 1] + 1) % 16]
    check(not breaks, "continuity_counter breaks on PID 0x12 at packets %r of %d" % (breaks[:5], len(ccs)))
    check(not any(d["mp2t.cc.drop"] for d in pkts if d["pid"] == 0x12), "tshark reports dropped packets on PID 0x12")
    return len(ccs)


def check_pf_repeat(eit, times):
    """Each present/following section of each service, whatever its version, within PF_REPEAT_MS of the last."""
    for sid in SERVICES.values():
        for num in (0, 1):
            t = [times[d["frame"] - 1] for d in eit if d["eit"] and d["eit"][:2] == (0x4E, sid) and d["eit"][4] == num]
            check(len(t) >= 3, "present/following section %d of 0x%04x %d times on air" % (num, sid, len(t)))
            gaps = [(b - a, a) for a, b in zip(t, t[1:])]
            gap, at = max(gaps)
            check(gap <= PF_REPEAT_MS * 1000,
                  "present/following section %d of 0x%04x repeated after %.0f ms (at %.1f s of the capture)" %
                  (num, sid, gap / 1000.0, (at - times[0]) / 1e6))


def settled_capture(cap, first):
    """Some more repetitions on air, then the whole capture of port 1 (CRCs checked), its
    EIT packets from packet first on and the time stamps of its units."""
    time.sleep(1.5 * PF_REPEAT_MS / 1000.0)
    pkts = decode(snapshot(os.path.join(cap, "port_0.ts"), "/tmp/port_0_all.ts"))
    check_crc(pkts)
    eit = [d for d in pkts if d["frame"] >= first and d["pid"] == 0x12]
    return pkts, eit, [t for t, _ in units(cap)]


def check_capture(cap, source):
    want = expected(source)
    pkts = wait_on_air(cap, want, EIT_WAIT_S, "the SUB source's EIT")
    first = min(d["frame"] for d in pkts if d["eit"] in want)
    delay = (units(cap)[first - 1][0] - halyx_start_us()) / 1e6
    print("ok: the SUB source's EIT on port 1 %.1f s after halyx started" % delay)

    pkts, eit, times = settled_capture(cap, first)
    got = {d["eit"] for d in eit if d["eit"]}
    check(got == want, "EIT on port 1 besides the source's: %s" % [eit_text(e) for e in sorted(got - want)])

    n = check_continuity(pkts)
    check_pf_repeat(eit, times)
    print("ok: %d EIT sections on port 1, ids mapped, events of the source, CRC good, %d continuous packets on "
          "PID 0x12, present/following repeated within %d ms" % (len([d for d in eit if d["eit"]]), n, PF_REPEAT_MS))


def check_restart(cap, source, source_2):
    want, want_2 = expected(source), expected(source_2)
    check(not want & want_2, "the two versions of the source share sub-tables")
    pkts = wait_on_air(cap, want, EIT_WAIT_S, "the SUB source's EIT")
    first = min(d["frame"] for d in pkts if d["eit"] in want)
    print("ok: the SUB source's EIT on port 1")

    halyx = int(os.environ["HX_HALYX_PID"])
    old = hxsys.child_of(halyx, "./pelvo")
    check(old, "no pelvo child")
    os.kill(old, signal.SIGKILL)
    check(hxsys.wait_for(lambda: not hxsys.alive(old), 5.0, 0.01), "pelvo did not die")

    def restarted():
        p = hxsys.child_of(halyx, "./pelvo")
        return p if p and p != old else None
    new = hxsys.wait_for(restarted, 5.0, 0.02)
    check(new, "pelvo was not restarted")
    switch_us = time.monotonic_ns() // 1000
    hxsys.ctl("input", str(SUB_INPUT), source_2 + ":loop:rate=1000000")
    print("ok: pelvo %d killed, %d started by the daemon, the source switched to its next version" % (old, new))

    pkts = wait_on_air(cap, want_2, NEXT_WAIT_S, "the next version of the SUB source's EIT", "the switch")
    times = [t for t, _ in units(cap)]
    first_2 = min(d["frame"] for d in pkts if d["eit"] in want_2)
    delay = (times[first_2 - 1] - switch_us) / 1e6
    check(delay <= NEXT_WAIT_S, "the next version on port 1 %.1f s after the switch" % delay)
    print("ok: the next version of the SUB source's EIT on port 1 %.1f s after the switch" % delay)

    pkts, eit, times = settled_capture(cap, first)
    others = {d["eit"] for d in eit if d["eit"]} - want - want_2
    check(not others, "EIT on port 1 besides the source's: %s" % [eit_text(e) for e in sorted(others)])
    back = [d["frame"] for d in eit if d["frame"] > first_2 and d["eit"] in want]
    check(not back, "%d sections of the first version on port 1 after the first of the next (packet %d), "
          "the first in packet %d" % (len(back), first_2, back[0] if back else 0))
    n = check_continuity(pkts)
    check_pf_repeat(eit, times)
    print("ok: across the restart %d continuous packets on PID 0x12, present/following repeated within %d ms, "
          "no section of the first version after the next" % (n, PF_REPEAT_MS))


def main(argv):
    if len(argv) == 3 and argv[1] == "prepare":
        open(os.path.join(argv[2], "sub_in.ts"), "wb").write(source_stream())
        open(os.path.join(argv[2], "sub_in_2.ts"), "wb").write(source_stream(1))
        saved_conf(os.path.join(argv[2], "saved"))
        return 0
    if len(argv) == 4 and argv[1] == "check":
        check_capture(argv[2], argv[3])
        return 0
    if len(argv) == 5 and argv[1] == "restart":
        check_restart(argv[2], argv[3], argv[4])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
