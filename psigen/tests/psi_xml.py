#!/usr/bin/python3
"""Writes PSI/SI XML documents in the scanner's format from a plain table model.

Used to make the test fixtures and the benchmark's large document. The model is a dict:
  PAT:  [section...]           section: tsid, version, programs [(number, pid)]
  CAT:  [section...]           section: version, descs
  PMTs: [program...]           program: pmt_pid, number, version, pcr_pid, descs,
                                        streams [(type, pid, descs)]
  SDT_ACTUAL, SDT_OTHERS: [[section...] per element]
                               section: table_id, tsid, version, onid, services
                               service: id, sched, pf, running, ca, descs
  NIT:  [{type, sections}]     section: table_id, network_id, version, section_number,
                                        last_section_number, descs, ts [{tsid, onid, descs}]
  BAT:  [[section...] per element]
                               section: bouquet_id, version, descs, ts
  EIT:  [section...]           section: table_id, sid, version, tsid, onid, seg_last,
                                        last_tid, section_number, last_section_number,
                                        events [{id, start, duration, running, ca, descs}]
A descriptor is (tag, bytes).
"""
import sys

NL = "\r\n"
NAMES = {0x09: "ca_descriptor", 0x40: "network_name_descriptor", 0x41: "service_list_descriptor",
         0x47: "bouquet_name_descriptor", 0x48: "service_descriptor", 0x4D: "short_event_descriptor",
         0x4E: "extended_event_descriptor", 0x52: "stream_identifier_descriptor",
         0x0A: "iso_639_language_descriptor"}


def t(n):
    return "\t" * n


def field(out, tabs, name, value):
    out.append(f"{t(tabs)}<{name}>{value}</{name}>{NL}")


def descriptor(out, tag, data):
    out.append(f"{t(8)}<Descriptor tag='0x{tag:02x}'>{NL}")
    field(out, 9, "descriptor_tag_name", NAMES.get(tag, "unknown_descriptor"))
    field(out, 9, "descriptor_length", f"{len(data)}")
    out.append(f"{t(9)}<descriptor_data>{NL}")
    out.append(f"{t(10)}<text>" + "".join(f"{b:02x} " for b in data) + f"</text>{NL}")
    if tag == 0x48 and len(data) >= 2:
        # A decoded field as the scanner writes it; the generator ignores these lines.
        out.append(f"{t(10)}<service_type type='0x{data[0]:02x}' name='digital television service'>{NL}")
        field(out, 11, "service_provider_name_length", f"{data[1]}")
        out.append(f"{t(10)}</service_type>{NL}")
    out.append(f"{t(9)}</descriptor_data>{NL}")
    out.append(f"{t(8)}</Descriptor>{NL}")


def descriptors(out, descs):
    for tag, data in descs:
        descriptor(out, tag, bytes(data))


def descriptor_block(out, tabs, element, descs):
    """The descriptors inside <element> at this depth; nothing without any."""
    if descs:
        out.append(f"{t(tabs)}<{element}>{NL}")
        descriptors(out, descs)
        out.append(f"{t(tabs)}</{element}>{NL}")


def header(out, s, tid, ident_name, ident, tabs=4, long_form=True):
    field(out, tabs, "table_id", f"0x{tid:02x}")
    field(out, tabs, "section_syntax_indicator", "0x01")
    field(out, tabs, "reserved_future_use_1", "0x1")
    field(out, tabs, "reserved_1", "0x3")
    field(out, tabs, "section_length", "0x00(0)")
    if long_form:
        field(out, tabs, ident_name, ident)
        field(out, tabs, "reserved_2", "0x3")
        field(out, tabs, "version_number", f"0x{s.get('version', 0):02x}")
        field(out, tabs, "current_next_indicator", "0x1")
        n = s.get("section_number", 0)
        ln = s.get("last_section_number", 0)
        field(out, tabs, "section_number", f"0x{n:02x}({n})")
        field(out, tabs, "last_section_number", f"0x{ln:02x}({ln})")


def section_open(out, index):
    out.append(f"{t(3)}<SECTION index='{index & 0xFF}'>{NL}")


def section_close(out):
    out.append(f"{t(3)}</SECTION>{NL}")


def pat_section(out, s):
    header(out, s, 0x00, "transport_stream_id", f"0x{s['tsid']:04x}")
    out.append(f"{t(4)}<program>{NL}")
    for num, pid in s["programs"]:
        out.append(f"{t(5)}<program_num program_num='0x{num >> 8:02x}{num & 0xFF:02x}({num})'>{NL}")
        field(out, 5, "program_number", f"0x{num >> 8:02x}{num & 0xFF:02x}({num})")
        field(out, 5, "reserved_r1", "0x7")
        field(out, 6, "pmt_pid", f"0x{pid >> 8:02x}{pid & 0xFF:02x}({pid})")
        out.append(f"{t(5)}</program_num>{NL}")
    out.append(f"{t(4)}</program>{NL}")
    field(out, 4, "crc_32", "0x00000000")


def cat_section(out, s):
    header(out, s, 0x01, None, None, long_form=False)
    field(out, 4, "reserved_2", "0x3ffff")
    field(out, 4, "version_number", f"0x{s.get('version', 0):02x}")
    field(out, 4, "current_next_indicator", "0x1")
    field(out, 4, "section_number", "0x00(0)")
    field(out, 4, "last_section_number", "0x00(0)")
    descriptor_block(out, 5, "descriptors", s["descs"])
    field(out, 4, "crc_32", "0x00000000")


def pmt_section(out, p):
    header(out, p, 0x02, "program_number", f"0x{p['number']:04x}", tabs=5)
    field(out, 5, "reserved_3", "0x7")
    field(out, 5, "pcr_pid", f"0x{p['pcr_pid']:04x}({p['pcr_pid']})")
    field(out, 5, "reserved_4", "0xf")
    field(out, 5, "program_info_length", "0x0000 (0)")
    descriptor_block(out, 5, "program_info_descriptors", p["descs"])
    out.append(f"{t(5)}<components>{NL}")
    for stype, pid, descs in p["streams"]:
        out.append(f"{t(6)}<stream_type type='0x{stype:02x}'>{NL}")
        field(out, 7, "stream_name", "stream")
        field(out, 7, "reserved_r1", "0x7")
        field(out, 7, "elementary_pid", f"0x{pid:04x}({pid})")
        field(out, 7, "reserved_r2", "0xf")
        field(out, 7, "es_info_length", "0x00")
        descriptor_block(out, 7, "es_descriptors", descs)
        out.append(f"{t(6)}</stream_type>{NL}")
    out.append(f"{t(5)}</components>{NL}")
    field(out, 5, "crc_32", "0x00000000")


def sdt_section(out, s):
    header(out, s, s["table_id"], "transport_stream_id", f"0x{s['tsid']:04x}")
    field(out, 4, "original_network_id", f"0x{s['onid']:04x}")
    field(out, 4, "reserved_future_use_2", "0xff")
    if s["services"]:
        out.append(f"{t(4)}<services>{NL}")
        for v in s["services"]:
            out.append(f"{t(5)}<service_id id='0x{v['id']:04x}({v['id']})'>{NL}")
            field(out, 6, "reserved_future_use_r1", "0x3f")
            field(out, 6, "eit_schedule_flag", f"0x{v['sched']:01x}")
            field(out, 6, "eit_present_following_flag", f"0x{v['pf']:01x}")
            field(out, 6, "running_status", f"0x{v['running']:01x}")
            field(out, 6, "free_CA_mode", f"0x{v['ca']:01x}")
            field(out, 6, "descriptors_loop_length", "0x00")
            descriptors(out, v["descs"])
            out.append(f"{t(5)}</service_id>{NL}")
        out.append(f"{t(4)}</services>{NL}")
    field(out, 4, "crc_32", "0x00000000")


def ts_loop(out, entries, first_tabs, nit):
    out.append(f"{t(first_tabs)}<transport_stream_loop_info>{NL}")
    for e in entries:
        if nit:
            out.append(f"{t(5)}<transport_stream id='0x{e['tsid']:04x}'>{NL}")
        else:
            out.append(f"{t(5)}<transport_stream>{NL}")
        field(out, 6 if nit else 5, "transport_stream_id", f"0x{e['tsid']:04x}")
        field(out, 6, "original_network_id", f"0x{e['onid']:04x}")
        field(out, 6 if nit else 4, "reserved_future_use_r1" if nit else "reserved_future_use_1", "0xf")
        field(out, 6, "transport_descriptors_length", "0x00")
        descriptor_block(out, 6, "transport_descriptors_info", e["descs"])
        out.append(f"{t(5)}</transport_stream>{NL}")
    out.append(f"{t(first_tabs)}</transport_stream_loop_info>{NL}")


def nit_section(out, s):
    header(out, s, s["table_id"], "network_id", f"0x{s['network_id']:04x}")
    field(out, 4, "reserved_future_use_2", "0xf")
    field(out, 4, "network_descriptors_length", "0x00")
    descriptor_block(out, 4, "network_descriptor_info", s["descs"])
    field(out, 4, "reserved_future_use_3", "0xf")
    field(out, 4, "transport_stream_loop_length", "0x0000")
    ts_loop(out, s["ts"], 3, True)
    field(out, 4, "crc_32", "0x00000000")


def bat_section(out, s):
    header(out, s, 0x4A, "bouquet_id", f"0x{s['bouquet_id']:04x}")
    field(out, 4, "reserved_future_use_2", "0xf")
    field(out, 4, "bouquet_descriptors_length", "0x00 (0)")
    descriptor_block(out, 4, "bouquet_descriptors_info", s["descs"])
    field(out, 4, "reserved_future_use_3", "0xf")
    field(out, 4, "transport_stream_loop_length", "0x00 (0)")
    if s["ts"]:
        ts_loop(out, s["ts"], 4, False)
    field(out, 4, "crc_32", "0x00000000")


def eit_section(out, s):
    header(out, s, s["table_id"], "service_id", f"0x{s['sid']:04x}({s['sid']})")
    field(out, 4, "transport_stream_id", f"0x{s['tsid']:04x}")
    field(out, 4, "original_network_id", f"0x{s['onid']:04x}")
    field(out, 4, "segment_last_section_number", f"0x{s['seg_last']:02x}({s['seg_last']})")
    field(out, 4, "last_table_id", f"0x{s['last_tid']:02x}")
    if s["events"]:
        out.append(f"{t(4)}<event_information_loop_info>{NL}")
        for e in s["events"]:
            out.append(f"{t(5)}<event_info index = '{e['id']}'>{NL}")
            field(out, 6, "event_id", f"0x{e['id']:04x}")
            field(out, 6, "start_time", f"0x{e['start']:010x}")
            field(out, 6, "duration", f"0x{e['duration']:06x}")
            field(out, 6, "running_status", f"0x{e['running']:01x}")
            field(out, 6, "free_CA_mode", f"0x{e['ca']:01x}")
            field(out, 6, "descriptors_loop_length", "0x00")
            out.append(f"{t(7)}<descriptors_loop_info>{NL}")
            descriptors(out, e["descs"])
            out.append(f"{t(7)}</descriptors_loop_info>{NL}")
            out.append(f"{t(5)}</event_info>{NL}")
        out.append(f"{t(4)}</event_information_loop_info>{NL}")
    field(out, 4, "crc_32", "0x00000000")


def eit_type(tid):
    if tid == 0x4E:
        return "EIT_ACTUAL_PRESENT"
    if tid == 0x4F:
        return "EIT_OTHERS_PRESENT"
    if 0x50 <= tid <= 0x5F:
        return "EIT_ACTUAL_SCHEDULE"
    return "EIT_OTHERS_SCHEDULE"


def document(model):
    out = [" " * 93 + "\n", "<TS_INFO>\n", "\t<PSI_SI>\n"]

    def element(name, open_line, sections, writer):
        out.append(open_line)
        for i, s in enumerate(sections):
            section_open(out, i + 1)
            writer(out, s)
            section_close(out)
        out.append(f"\t\t</{name}>\n")

    if "PAT" in model:
        element("PAT", "\t\t<PAT>\n", model["PAT"], pat_section)
    if "PMTs" in model:
        out.append("\t\t<PMTs>\n")
        for p in model["PMTs"]:
            n, pid = p["number"], p["pmt_pid"]
            out.append(f"\t\t\t<program program_num='0x{n:04x}({n})' pmt_pid='0x{pid:04x}({pid})'>\n")
            section_open(out, 1)
            pmt_section(out, p)
            section_close(out)
            out.append("\t\t\t</program>\n")
        out.append("\t\t</PMTs>\n")
    if "CAT" in model:
        element("CAT", "\t\t<CAT>\n", model["CAT"], cat_section)
    for sections in model.get("SDT_ACTUAL", []):
        element("SDT_ACTUAL", "\t\t<SDT_ACTUAL>\n", sections, sdt_section)
    for sections in model.get("BAT", []):
        element("BAT_ACTUAL", "\t\t<BAT_ACTUAL type=\"BAT\">\n", sections, bat_section)
    for sections in model.get("SDT_OTHERS", []):
        element("SDT_OTHERS", "\t\t<SDT_OTHERS>\n", sections, sdt_section)
    for nit in model.get("NIT", []):
        element("NIT", f"\t\t<NIT type=\"{nit['type']}\">\n", nit["sections"], nit_section)
    for s in model.get("EIT", []):
        out.append(f"\t\t<EIT type=\"{eit_type(s['table_id'])}\">\n")
        section_open(out, s.get("section_number", 0))
        eit_section(out, s)
        section_close(out)
        out.append("\t\t</EIT>\n")
    out.append("\t</PSI_SI>\n")
    out.append("</TS_INFO>\n")
    return "".join(out)


# ---- Time helpers (EN 300 468: 16-bit MJD, then BCD hh mm ss) ----------------------

def bcd(v):
    return ((v // 10) << 4) | (v % 10)


def mjd_start(unix_time):
    days, secs = divmod(int(unix_time), 86400)
    mjd = days + 40587
    h, rem = divmod(secs, 3600)
    m, s = divmod(rem, 60)
    return (mjd << 24) | (bcd(h) << 16) | (bcd(m) << 8) | bcd(s)


def bcd_duration(seconds):
    h, rem = divmod(int(seconds), 3600)
    m, s = divmod(rem, 60)
    return (bcd(h) << 16) | (bcd(m) << 8) | bcd(s)


def short_event(name, text, lang=b"eng"):
    name, text = name.encode(), text.encode()
    return (0x4D, lang + bytes([len(name)]) + name + bytes([len(text)]) + text)


def service_desc(provider, name, stype=1):
    p, n = provider.encode(), name.encode()
    return (0x48, bytes([stype, len(p)]) + p + bytes([len(n)]) + n)


if __name__ == "__main__":
    sys.exit("import this module")
