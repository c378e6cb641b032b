#!/usr/bin/python3
"""The tables of a scan as comparable lines, one per item:

  scan_oracle.py doc FILE.xml   from the scanner's PSI/SI document
  scan_oracle.py ts FILE.ts     from tshark's decoding of a transport stream

  pat PROGRAM PID | pmt PROGRAM STREAM_TYPE PID | sdt SERVICE SCHEDULE PF NAME
  bat BOUQUET TSID | nit NETWORK TSID | eit TID SERVICE SECTION EVENT...
Values are decimal; lines are sorted and unique (a stream repeats its tables).
"""
import subprocess
import sys
import xml.etree.ElementTree as ET


def num(text):
    text = text.strip().split("(")[0].split()[0]
    return int(text, 16) if text.startswith("0x") else int(text)


def doc_lines(path):
    root = ET.parse(path).getroot()
    out = set()
    for prog in root.iter("PAT"):
        for p in prog.iter("program_num"):
            out.add("pat %d %d" % (num(p.find("program_number").text), num(p.find("pmt_pid").text)))
    for prog in root.iter("program"):
        if "pmt_pid" not in prog.attrib:
            continue
        n = num(prog.attrib["program_num"])
        for st in prog.iter("stream_type"):
            if "type" in st.attrib:
                out.add("pmt %d %d %d" % (n, num(st.attrib["type"]), num(st.find("elementary_pid").text)))
    for sdt in root.iter("SDT_ACTUAL"):
        for svc in sdt.iter("service_id"):
            if "id" not in svc.attrib:
                continue
            name = svc.find(".//service_name")
            text = bytes.fromhex(name.attrib["hex"]).decode("latin-1") if name is not None else ""
            out.add("sdt %d %d %d %s" % (num(svc.attrib["id"]), num(svc.find("eit_schedule_flag").text),
                                         num(svc.find("eit_present_following_flag").text), text))
    for bat in root.iter("BAT_ACTUAL"):
        for sec in bat.iter("SECTION"):
            bid = num(sec.find("bouquet_id").text)
            for ts in sec.iter("transport_stream"):
                out.add("bat %d %d" % (bid, num(ts.find("transport_stream_id").text)))
    for nit in root.iter("NIT"):
        for sec in nit.iter("SECTION"):
            nid = num(sec.find("network_id").text)
            for ts in sec.iter("transport_stream"):
                out.add("nit %d %d" % (nid, num(ts.find("transport_stream_id").text)))
    return out


FIELDS = ["mpeg_sect.tid", "mpeg_pat.prog_num", "mpeg_pat.prog_map_pid", "mpeg_pmt.pg_num", "mpeg_pmt.stream.type",
          "mpeg_pmt.stream.elementary_pid", "dvb_sdt.svc.id", "dvb_sdt.svc.eit_schedule_flag",
          "dvb_sdt.svc.eit_present_following_flag", "mpeg_descr.svc.svc_name", "dvb_bat.bouquet_id", "dvb_bat.ts.id",
          "dvb_nit.sid", "dvb_nit.ts.id", "dvb_eit.sid", "dvb_eit.sect_num", "dvb_eit.evt.id"]


def ts_lines(path):
    args = ["tshark", "-r", path, "-o", "mpeg_sect.verify_crc:TRUE", "-T", "fields", "-E", "separator=/t",
            "-E", "occurrence=a", "-E", "aggregator=|"]
    for f in FIELDS:
        args += ["-e", f]
    args += ["-Y", "mpeg_sect.tid && !mpeg_sect.crc.invalid"]
    text = subprocess.run(args, capture_output=True, text=True).stdout
    out = set()
    for line in text.splitlines():
        cols = (line.split("\t") + [""] * len(FIELDS))[:len(FIELDS)]
        f = {k: [v for v in c.split("|") if v != ""] for k, c in zip(FIELDS, cols)}
        tids = [num(t) for t in f["mpeg_sect.tid"]]
        if not tids:
            continue
        tid = tids[0]
        if tid == 0x00:
            for n, pid in zip(f["mpeg_pat.prog_num"], f["mpeg_pat.prog_map_pid"]):
                out.add("pat %d %d" % (num(n), num(pid)))
        elif tid == 0x02:
            n = num(f["mpeg_pmt.pg_num"][0])
            for t, pid in zip(f["mpeg_pmt.stream.type"], f["mpeg_pmt.stream.elementary_pid"]):
                out.add("pmt %d %d %d" % (n, num(t), num(pid)))
        elif tid == 0x42:
            # Services without a service descriptor (in the streams of the tests: all or none)
            names = f["mpeg_descr.svc.svc_name"] or [""] * len(f["dvb_sdt.svc.id"])
            for sid, sch, pf, name in zip(f["dvb_sdt.svc.id"], f["dvb_sdt.svc.eit_schedule_flag"],
                                          f["dvb_sdt.svc.eit_present_following_flag"], names):
                flag = lambda v: 1 if v in ("1", "True", "true") else 0
                out.add("sdt %d %d %d %s" % (num(sid), flag(sch), flag(pf), name))
        elif tid == 0x4A:
            for t in f["dvb_bat.ts.id"]:
                out.add("bat %d %d" % (num(f["dvb_bat.bouquet_id"][0]), num(t)))
        elif tid == 0x40:
            for t in f["dvb_nit.ts.id"]:
                out.add("nit %d %d" % (num(f["dvb_nit.sid"][0]), num(t)))
        elif 0x4E <= tid <= 0x6F:
            out.add("eit %d %d %d %s" % (tid, num(f["dvb_eit.sid"][0]), num(f["dvb_eit.sect_num"][0]),
                                         " ".join(str(num(e)) for e in f["dvb_eit.evt.id"])))
    return out


def main(argv):
    if len(argv) != 3 or argv[1] not in ("doc", "ts"):
        sys.stderr.write(__doc__)
        return 2
    lines = doc_lines(argv[2]) if argv[1] == "doc" else ts_lines(argv[2])
    for line in sorted(lines):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
