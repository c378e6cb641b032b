#!/usr/bin/python3
"""Decodes the PSI/SI of a raw transport-stream file with tshark and prints the tables in
the canonical text form that the codec tests print from their own records.

  tshark_dump.py FILE            sub-tables (repeats dropped), sorted
  tshark_dump.py --sections FILE every section in file order, with its PID

Sections with a bad CRC_32 print "! crc bad", malformed ones "! malformed".
"""
import subprocess
import sys
import xml.etree.ElementTree as ET

TABLE_PROTOS = ("mpeg_pat", "mpeg_ca", "mpeg_pmt", "dvb_sdt", "dvb_bat", "dvb_nit", "dvb_eit")


def fields(elem):
    """Named fields directly below elem: name -> value (first occurrence)."""
    out = {}
    for f in elem.findall("field"):
        n = f.get("name")
        if n and n not in out:
            out[n] = f.get("value", f.get("show"))
    return out


def num(v):
    return int(v, 16)


def is_desc(f):
    return f.get("name") == "" and (f.get("show") or "").startswith("Descriptor Tag=")


def desc_lines(elem, indent, suffix=""):
    return [indent + "desc " + f.get("value").lower() + suffix for f in elem.findall("field") if is_desc(f)]


def find_field(elem, suffix):
    for k, v in fields(elem).items():
        if k.endswith(suffix):
            return v
    return None


def section_of(proto, pid):
    """(header dict, first-only lines, body lines) of one table proto element."""
    name = proto.get("name")
    top = fields(proto)
    h = {"pid": pid, "tid": num(top["mpeg_sect.tid"]), "ext": 0, "v": 0, "cni": 1, "num": 0, "last": 0}
    for key, suffix in (("v", ".version"), ("cni", ".cur_next_ind"), ("num", ".sect_num"), ("last", ".last_sect_num")):
        val = find_field(proto, suffix)
        if val is not None:
            h[key] = num(val)
    ext_field = {"mpeg_pat": "mpeg_pat.tsid", "mpeg_pmt": "mpeg_pmt.pg_num", "dvb_sdt": "dvb_sdt.tsid",
                 "dvb_bat": "dvb_bat.bouquet_id", "dvb_nit": "dvb_nit.sid", "dvb_eit": "dvb_eit.sid"}.get(name)
    if ext_field and top.get(ext_field) is not None:
        h["ext"] = num(top[ext_field])
    h["crc_bad"] = top.get("mpeg_sect.crc.status") not in (None, "1")
    first, body = [], []
    children = proto.findall("field")
    if name == "mpeg_pmt":
        first.append("pcr=0x%04x" % num(top["mpeg_pmt.pcr_pid"]))
    if name == "dvb_sdt":
        first.append("onid=0x%04x" % num(top["dvb_sdt.original_nid"]))
    if name == "dvb_eit":
        body.append("eit num=%d tsid=0x%04x onid=0x%04x seglast=%d lasttid=0x%02x" % (
            h["num"], num(top["dvb_eit.tsid"]), num(top["dvb_eit.original_nid"]),
            num(top["dvb_eit.segment_last_sect_num"]), num(top["dvb_eit.last_tid"])))
    for f in children:
        if f.get("name") != "":
            continue
        if is_desc(f):
            body.append("desc " + f.get("value").lower() + ("@%s" if name == "dvb_nit" else ""))
            continue
        e = fields(f)
        if "mpeg_pat.prog_num" in e:
            body.append("program %d pid=0x%04x" % (num(e["mpeg_pat.prog_num"]), num(e["mpeg_pat.prog_map_pid"])))
        elif "mpeg_pmt.stream.type" in e:
            body.append("es type=0x%02x pid=0x%04x" % (num(e["mpeg_pmt.stream.type"]),
                                                      num(e["mpeg_pmt.stream.elementary_pid"])))
            body += desc_lines(f, "  ")
        elif "dvb_sdt.svc.id" in e:
            body.append("service 0x%04x sched=%d pf=%d run=%d ca=%d" % (
                num(e["dvb_sdt.svc.id"]), num(e["dvb_sdt.svc.eit_schedule_flag"]),
                num(e["dvb_sdt.svc.eit_present_following_flag"]), num(e["dvb_sdt.svc.running_status"]),
                num(e["dvb_sdt.svc.free_ca_mode"])))
            body += desc_lines(f, "  ")
        elif "dvb_bat.ts.id" in e:
            body.append("ts 0x%04x onid=0x%04x" % (num(e["dvb_bat.ts.id"]), num(e["dvb_bat.ts.original_nid"])))
            body += desc_lines(f, "  ")
        elif "dvb_nit.ts.id" in e:
            body.append("ts 0x%04x onid=0x%04x@%%s" % (num(e["dvb_nit.ts.id"]),
                                                    num(e["dvb_nit.ts.original_network_id"])))
            body += desc_lines(f, "  ")
        elif "dvb_eit.evt.id" in e:
            body.append("event 0x%04x start=%s dur=%s run=%d ca=%d" % (
                num(e["dvb_eit.evt.id"]), e["dvb_eit.evt.start_time"].lower(), e["dvb_eit.evt.duration"].lower(),
                num(e["dvb_eit.evt.running_status"]), num(e["dvb_eit.evt.free_ca_mode"])))
            body += desc_lines(f, "  ")
    return h, first, body


def sections(path):
    """Every table section tshark finds, in file order: (header, first-only lines, body, malformed)."""
    xml = subprocess.run(["tshark", "-r", path, "-o", "mpeg_sect.verify_crc:TRUE", "-T", "pdml"],
                         check=True, capture_output=True).stdout
    out = []
    for packet in ET.fromstring(xml).findall("packet"):
        protos = packet.findall("proto")
        pid = None
        malformed = any(p.get("name") == "_ws.malformed" for p in protos)
        for p in protos:
            if p.get("name") == "mp2t":
                pid = next(num(f.get("value")) for f in p.iter("field") if f.get("name") == "mp2t.pid")
            if p.get("name") in TABLE_PROTOS:
                try:
                    h, first, body = section_of(p, pid)
                    out.append((h, first, body, malformed))
                except (KeyError, TypeError, ValueError):
                    # A section too short for its fields.
                    h = {"pid": pid, "tid": -1, "ext": 0, "v": 0, "cni": 0, "num": 0, "last": 0, "crc_bad": False}
                    out.append((h, [], [], True))
    return out


def head(h):
    if h["tid"] < 0:
        return "tid=?"
    return "tid=0x%02x ext=0x%04x v=%d cni=%d" % (h["tid"], h["ext"], h["v"], h["cni"])


def fill_index(lines, index):
    return [ln % index if "%s" in ln else ln for ln in lines]


def main(argv):
    if len(argv) == 3 and argv[1] == "--sections":
        for h, first, body, malformed in sections(argv[2]):
            print("section pid=%d %s num=%d last=%d" % (h["pid"], head(h), h["num"], h["last"]))
            if h["crc_bad"]:
                print("! crc bad")
            if malformed:
                print("! malformed")
            print("\n".join(fill_index(first + body, h["num"])))
        return 0
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    tables = {}
    for h, first, body, malformed in sections(argv[1]):
        if h["crc_bad"] or malformed:
            print("! %s %s" % ("crc bad" if h["crc_bad"] else "malformed", head(h)))
            continue
        key = (h["pid"], h["tid"], h["ext"], h["v"], h["cni"])
        t = tables.setdefault(key, {"h": h, "secs": {}})
        t["secs"].setdefault(h["num"], (first, body))
    blocks = []
    for t in tables.values():
        h = t["h"]
        lines = ["table " + head(h)]
        for i, n in enumerate(sorted(t["secs"])):
            first, body = t["secs"][n]
            lines += fill_index((first if i == 0 else []) + body, i)
        blocks.append("\n".join(lines))
    print("\n".join(sorted(blocks)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
