#!/usr/bin/python3
"""Checks a prepared TS file (and its EIT schedule file) against the PSI/SI XML document it
was generated from: tshark decodes the packets with CRC verification, xml.etree reads the
document, and the tables must agree.

usage: check_ts.py DOC.xml TS_FILE [EIT_FILE]
Exit 0 when everything agrees, 1 with the differences on standard error.
"""
import json
import subprocess
import sys
import xml.etree.ElementTree as ET

FIELDS = """mp2t.pid mp2t.cc mp2t.cc.drop mpeg_sect.tid mpeg_sect.crc.status
mpeg_pat.tsid mpeg_pat.version mpeg_pat.sect_num mpeg_pat.last_sect_num mpeg_pat.prog_num mpeg_pat.prog_map_pid
mpeg_ca.version mpeg_ca.sect_num mpeg_ca.last_sect_num mpeg_descr.tag mpeg_descr.len
mpeg_pmt.pg_num mpeg_pmt.version mpeg_pmt.pcr_pid mpeg_pmt.stream.type mpeg_pmt.stream.elementary_pid
dvb_sdt.tsid dvb_sdt.version dvb_sdt.sect_num dvb_sdt.last_sect_num dvb_sdt.original_nid dvb_sdt.svc.id
dvb_sdt.svc.eit_schedule_flag dvb_sdt.svc.eit_present_following_flag dvb_sdt.svc.running_status
dvb_sdt.svc.free_ca_mode
dvb_nit.sid dvb_nit.version dvb_nit.sect_num dvb_nit.last_sect_num dvb_nit.ts.id dvb_nit.ts.original_network_id
dvb_bat.bouquet_id dvb_bat.version dvb_bat.sect_num dvb_bat.last_sect_num dvb_bat.ts.id dvb_bat.ts.original_nid
dvb_eit.sid dvb_eit.version dvb_eit.sect_num dvb_eit.last_sect_num dvb_eit.tsid dvb_eit.original_nid
dvb_eit.evt.id dvb_eit.evt.running_status""".split()

errors = []


def fail(msg):
    errors.append(msg)


def num(text):
    """A document number: "0x%02x(%d)" reads as its hexadecimal part, like strtol base 0."""
    text = text.strip()
    if text.lower().startswith("0x"):
        digits = ""
        for c in text[2:]:
            if c in "0123456789abcdefABCDEF":
                digits += c
            else:
                break
        return int(digits, 16)
    digits = ""
    for c in text:
        if c.isdigit():
            digits += c
        else:
            break
    return int(digits or "0")


def decode(path):
    """One record per TS packet: field name -> list of integers (or texts)."""
    cmd = ["tshark", "-r", path, "-o", "mpeg_sect.verify_crc:TRUE", "-T", "json"]
    for f in FIELDS:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    records = []
    for frame in json.loads(out or "[]"):
        layers = frame["_source"]["layers"]
        rec = {}
        for k, vals in layers.items():
            rec[k] = [int(v, 0) if v[:1].isdigit() else v for v in vals]
        records.append(rec)
    return records


def sections(records):
    """The sections, in file order: (pid, tid, record)."""
    out = []
    for r in records:
        if "mpeg_sect.tid" in r:
            out.append((r["mp2t.pid"][0], r["mpeg_sect.tid"][0], r))
    return out


def check_transport(records, what):
    if not records:
        fail(f"{what}: no packets decoded")
    for i, r in enumerate(records):
        if "mp2t.cc.drop" in r:
            fail(f"{what}: continuity error at packet {i}")
    for pid, tid, r in sections(records):
        if r.get("mpeg_sect.crc.status") != [1]:
            fail(f"{what}: section 0x{tid:02x} on PID 0x{pid:x}: CRC not good")


def kids(el, name):
    return [] if el is None else el.findall(name)


def text(el, name, default=0):
    c = el.find(name)
    return default if c is None or c.text is None else num(c.text)


def desc_tags(el):
    return [num(d.get("tag")) for d in kids(el, "Descriptor")]


def expect(cond, msg):
    if not cond:
        fail(msg)


def check_psi(doc, secs):
    root = doc.find("PSI_SI")
    order = []   # pid order of the tables

    def take(pid, tid=None):
        got = [s for s in secs if s[0] == pid and (tid is None or s[1] == tid)]
        return got

    # PAT: every SECTION of the element makes one table.
    pat = root.find("PAT")
    if pat is not None:
        want = []
        for s in kids(pat, "SECTION"):
            for p in kids(s.find("program"), "program_num"):
                want.append((text(p, "program_number"), text(p, "pmt_pid")))
        got = take(0)
        progs = []
        for i, (_, _, r) in enumerate(got):
            progs += list(zip(r.get("mpeg_pat.prog_num", []), r.get("mpeg_pat.prog_map_pid", [])))
            expect(r["mpeg_pat.sect_num"] == [i], f"PAT section {i} numbered {r['mpeg_pat.sect_num']}")
            expect(r["mpeg_pat.last_sect_num"] == [len(got) - 1], "PAT last_section_number")
            first = kids(pat, "SECTION")[0]
            expect(r["mpeg_pat.version"] == [text(first, "version_number")], "PAT version")
            expect(r["mpeg_pat.tsid"] == [text(first, "transport_stream_id")], "PAT transport_stream_id")
        expect(progs == want, f"PAT programs {progs} != {want}")
        expect(len(got) == max(1, (len(want) + 252) // 253), f"PAT has {len(got)} sections")

    cat = root.find("CAT")
    if cat is not None:
        want = []
        for s in kids(cat, "SECTION"):
            want += desc_tags(s.find("descriptors"))
        got = take(1)
        tags = []
        for i, (_, _, r) in enumerate(got):
            tags += r.get("mpeg_descr.tag", [])
            expect(r["mpeg_ca.sect_num"] == [i], "CAT section_number")
            expect(r["mpeg_ca.last_sect_num"] == [len(got) - 1], "CAT last_section_number")
        expect(tags == want, f"CAT descriptors {tags} != {want}")

    pmts = root.find("PMTs")
    for prog in kids(pmts, "program"):
        pid = num(prog.get("pmt_pid"))
        s = prog.find("SECTION")
        got = take(pid, 2)
        expect(len(got) == 1, f"PMT on PID 0x{pid:x}: {len(got)} sections")
        if not got:
            continue
        r = got[0][2]
        expect(r["mpeg_pmt.pg_num"] == [text(s, "program_number")], "PMT program_number")
        expect(r["mpeg_pmt.pcr_pid"] == [text(s, "pcr_pid")], "PMT PCR_PID")
        want = [(num(st.get("type")), text(st, "elementary_pid")) for st in kids(s.find("components"), "stream_type")]
        have = list(zip(r.get("mpeg_pmt.stream.type", []), r.get("mpeg_pmt.stream.elementary_pid", [])))
        expect(have == want, f"PMT streams {have} != {want}")

    # SDT actual and other: one table per element, in document order.
    sdt_secs = [s for s in secs if s[0] == 0x11 and s[1] in (0x42, 0x46)]
    pos = 0
    for name in ("SDT_ACTUAL", "SDT_OTHERS"):
        for el in kids(root, name):
            ss = kids(el, "SECTION")
            tid = text(ss[-1], "table_id")
            want = []
            for s in ss:
                for v in kids(s.find("services"), "service_id"):
                    want.append((num(v.get("id")), text(v, "eit_schedule_flag"), text(v, "eit_present_following_flag"),
                                 text(v, "running_status"), text(v, "free_CA_mode")))
            have, n = [], 0
            while pos < len(sdt_secs) and (n == 0 or sdt_secs[pos][2]["dvb_sdt.sect_num"][0] != 0):
                _, t, r = sdt_secs[pos]
                expect(t == tid, f"{name}: table_id 0x{t:02x}, want 0x{tid:02x} (last section's)")
                expect(r["dvb_sdt.tsid"] == [text(ss[0], "transport_stream_id")], f"{name}: transport_stream_id")
                expect(r["dvb_sdt.original_nid"] == [text(ss[0], "original_network_id")], f"{name}: onid")
                have += list(zip(r.get("dvb_sdt.svc.id", []), r.get("dvb_sdt.svc.eit_schedule_flag", []),
                                 r.get("dvb_sdt.svc.eit_present_following_flag", []),
                                 r.get("dvb_sdt.svc.running_status", []), r.get("dvb_sdt.svc.free_ca_mode", [])))
                pos += 1
                n += 1
            expect(have == want, f"{name}: services {have} != {want}")
    expect(pos == len(sdt_secs), "SDT: sections beyond the document's tables")

    # NIT: one table per SECTION, numbered by place.
    nit_secs = [s for s in secs if s[0] == 0x10]
    pos = 0
    for el in kids(root, "NIT"):
        ss = kids(el, "SECTION")
        for i, s in enumerate(ss):
            if pos >= len(nit_secs):
                fail("NIT: too few sections")
                break
            _, t, r = nit_secs[pos]
            pos += 1
            expect(t == text(s, "table_id"), "NIT table_id")
            expect(r["dvb_nit.sid"] == [text(s, "network_id")], "NIT network_id")
            expect(r["dvb_nit.sect_num"] == [i], f"NIT section {i} numbered {r['dvb_nit.sect_num']}")
            expect(r["dvb_nit.last_sect_num"] == [len(ss) - 1], "NIT last_section_number")
            want = [(text(x, "transport_stream_id"), text(x, "original_network_id"))
                    for x in kids(s.find("transport_stream_loop_info"), "transport_stream")]
            have = list(zip(r.get("dvb_nit.ts.id", []), r.get("dvb_nit.ts.original_network_id", [])))
            expect(have == want, f"NIT section {i}: transport streams {have} != {want}")
    expect(pos == len(nit_secs), "NIT: extra sections")

    bat_secs = [s for s in secs if s[0] == 0x11 and s[1] == 0x4A]
    pos = 0
    for el in kids(root, "BAT_ACTUAL"):
        ss = kids(el, "SECTION")
        want = []
        for s in ss:
            want += [(text(x, "transport_stream_id"), text(x, "original_network_id"))
                     for x in kids(s.find("transport_stream_loop_info"), "transport_stream")]
        have, n = [], 0
        while pos < len(bat_secs) and (n == 0 or bat_secs[pos][2]["dvb_bat.sect_num"][0] != 0):
            r = bat_secs[pos][2]
            expect(r["dvb_bat.bouquet_id"] == [text(ss[0], "bouquet_id")], "BAT bouquet_id")
            expect(r["dvb_bat.sect_num"] == [n], "BAT section_number")
            have += list(zip(r.get("dvb_bat.ts.id", []), r.get("dvb_bat.ts.original_nid", [])))
            pos += 1
            n += 1
        expect(have == want, f"BAT transport streams {have} != {want}")
    expect(pos == len(bat_secs), "BAT: extra sections")

    # Table order: PAT, CAT, PMTs, SDTs, NIT, BAT.
    rank = {0: 0, 1: 1, 0x11: 3, 0x10: 4}
    last = -1
    for pid, tid, _ in secs:
        k = 5 if tid == 0x4A else rank.get(pid, 2)
        expect(k >= last, f"table on PID 0x{pid:x} (0x{tid:02x}) out of order")
        last = max(last, k)


def check_schedule(doc, secs):
    want = {}
    for el in kids(doc.find("PSI_SI"), "EIT"):
        for s in kids(el, "SECTION"):
            tid = text(s, "table_id")
            if 0x50 <= tid <= 0x6F:
                key = (tid, text(s, "service_id"))
                want.setdefault(key, []).extend(
                    text(e, "event_id") for e in kids(s.find("event_information_loop_info"), "event_info"))
    have = {}
    for pid, tid, r in secs:
        expect(pid == 0x12, "schedule section off PID 0x12")
        have.setdefault((tid, r["dvb_eit.sid"][0]), []).extend(r.get("dvb_eit.evt.id", []))
    expect(have == want, f"schedule events {have} != {want}")


def main():
    doc = ET.parse(sys.argv[1]).getroot()
    recs = decode(sys.argv[2])
    check_transport(recs, sys.argv[2])
    check_psi(doc, sections(recs))
    if len(sys.argv) > 3:
        erecs = decode(sys.argv[3])
        check_transport(erecs, sys.argv[3])
        check_schedule(doc, sections(erecs))
    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
