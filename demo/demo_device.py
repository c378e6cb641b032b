#!/usr/bin/python3
"""The demo's client, run inside the device by tools/demo: what the start-up
put on air, two applies of port 1, a scan of ASI input 1, the status document
and an SNMP GET.

  demo_device.py CAPTURE_DIR

run() returns what it measured and decoded, for the system test that runs
the same flow.
"""
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "system"))
import demo_psi  # noqa: E402
import hxsys  # noqa: E402

TEMP = "/home/httpd/temp_conf"


def say(text=""):
    print(text, flush=True)


def snapshot(cap, port, out):
    """The port's capture so far, cut to whole packets, with its units."""
    data = open(os.path.join(cap, "port_%d.ts" % port), "rb").read()
    rows = [line for line in open(os.path.join(cap, "units.csv")).read().split() if line.split(",")[2] == str(port)]
    n = min(len(data) // 188, len(rows))
    open(out + ".ts", "wb").write(data[:n * 188])
    open(out + ".csv", "w").write("\n".join(rows[:n]) + "\n")
    return out + ".ts", out + ".csv"


def tables(ts):
    """One line per table on the capture (its first occurrence), from tshark's decoding."""
    fields = ["mpeg_pat.tsid", "mpeg_pat.prog_num", "mpeg_pat.prog_map_pid", "mpeg_pmt.pg_num",
              "mpeg_pmt.pcr_pid", "mpeg_pmt.stream.type", "mpeg_pmt.stream.elementary_pid", "dvb_sdt.tsid",
              "dvb_sdt.svc.id", "mpeg_descr.svc.svc_name", "dvb_nit.sid", "mpeg_descr.net_name.name", "dvb_nit.ts.id",
              "mpeg_sect.crc.status"]
    seen = set()
    for r in hxsys.tshark_fields(ts, fields, "mpeg_pat || mpeg_pmt || dvb_sdt || dvb_nit"):
        r += [""] * (len(fields) - len(r))
        f = dict(zip(fields, (v.split(",") for v in r)))
        tid = (0x00 if f["mpeg_pat.tsid"][0] else 0x02 if f["mpeg_pmt.pg_num"][0] else
               0x42 if f["dvb_sdt.tsid"][0] else 0x40 if f["dvb_nit.sid"][0] else -1)
        key = (tid, f["mpeg_pmt.pg_num"][0])
        if key in seen:
            continue
        seen.add(key)
        crc = "CRC good" if f["mpeg_sect.crc.status"] == ["1"] else "CRC %s" % f["mpeg_sect.crc.status"]
        if tid == 0x00:
            progs = ", ".join("%s -> PMT %s" % pp for pp in zip(f["mpeg_pat.prog_num"], f["mpeg_pat.prog_map_pid"]))
            say("   PAT  ts %s: %s  [%s]" % (f["mpeg_pat.tsid"][0], progs, crc))
        elif tid == 0x02:
            streams = " ".join("%s@%s" % st for st in zip(f["mpeg_pmt.stream.type"], f["mpeg_pmt.stream.elementary_pid"]))
            say("   PMT  programme %s: PCR %s, streams (type@PID) %s  [%s]" % (
                f["mpeg_pmt.pg_num"][0], f["mpeg_pmt.pcr_pid"][0], streams, crc))
        elif tid == 0x42:
            svcs = ", ".join('%s "%s"' % sv for sv in zip(f["dvb_sdt.svc.id"], f["mpeg_descr.svc.svc_name"]))
            say("   SDT  ts %s: %s  [%s]" % (f["dvb_sdt.tsid"][0], svcs, crc))
        elif tid == 0x40:
            say('   NIT  network %s "%s": transport streams %s  [%s]' % (
                f["dvb_nit.sid"][0], f["mpeg_descr.net_name.name"][0], ", ".join(f["dvb_nit.ts.id"]), crc))


def bad_packets(ts):
    r = subprocess.run(["tshark", "-r", ts, "-o", "mpeg_sect.verify_crc:TRUE", "-Y",
                        "mpeg_sect.crc.status == 0 || mp2t.cc.drop"], capture_output=True, text=True)
    return len([x for x in r.stdout.splitlines() if x.strip()])


def service_names(ts):
    """The names in the last SDT on the capture."""
    rows = hxsys.tshark_fields(ts, ["mpeg_descr.svc.svc_name"], "dvb_sdt")
    return rows[-1][0].split(",") if rows else []


def reply(items):
    return items[1] if len(items) > 1 else "(no reply)"


def now_us():
    """The emulator's clock (CLOCK_MONOTONIC), in microseconds, as in units.csv."""
    return time.monotonic_ns() // 1000


def tail_after(ts, units, since_us, out):
    """The packets of a snapshot sent after since_us, as a TS file of their own."""
    times = [int(line.split(",")[0]) for line in open(units).read().split()]
    first = next((i for i, t in enumerate(times) if t > since_us), len(times))
    open(out, "wb").write(open(ts, "rb").read()[first * 188:])
    return out


def le32(b):
    return b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24


def record_hex(text):
    """The bytes of the Hex-STRING in snmpget's output (it spans several lines)."""
    out, inside = [], False
    for line in text.splitlines():
        if "Hex-STRING:" in line:
            inside = True
            line = line.split("Hex-STRING:", 1)[1]
        elif line.startswith("."):
            inside = False
        if inside:
            out += [int(x, 16) for x in line.split()]
    return bytes(out)


def decode_record(b):
    """The device record's fields by its layout (numbers least significant byte
    first, each field after a byte giving its size): a dict of the fields and
    a list of (hex, meaning) rows; None when it is too short to hold them."""
    if len(b) < 10 or len(b) < 35 + b[9] - 1:
        return None
    n = b[9] - 1
    f = {"length": le32(b[0:4]), "model_code": le32(b[5:9]), "name": b[10:10 + n].decode("latin-1"),
         "device_id": b[12 + n:19 + n], "mac": b[20 + n:26 + n], "uptime": le32(b[27 + n:31 + n]),
         "sizes": (b[4], b[9], b[11 + n], b[19 + n], b[26 + n]), "name_end": b[10 + n],
         "tail": b[31 + n:35 + n], "total": len(b)}
    hexs = lambda x: " ".join("%02X" % v for v in x)
    sized = lambda at, size: "%02X | %s" % (b[at], hexs(b[at + 1:at + 1 + size]))
    rows = [(hexs(b[0:4]), "length       %d = 31 + %d (the name's length)" % (f["length"], n)),
            (sized(4, 4), "model code   %d" % f["model_code"]),
            (sized(9, n + 1), 'system name  "%s" and its zero byte' % f["name"]),
            (sized(11 + n, 7), "device id    %s" % hexs(f["device_id"])),
            (sized(19 + n, 6), "MAC of eth0  %s" % ":".join("%02x" % v for v in f["mac"])),
            (sized(26 + n, 4), "uptime       %d hundredths of a second" % f["uptime"]),
            (hexs(b[31 + n:]), "(closing zero bytes)")]
    return f, rows


def run(cap):
    results = {}
    p0 = os.path.join(cap, "port_0.ts")
    hxsys.wait_for(lambda: os.path.exists(p0) and os.path.getsize(p0) > 188 * 40, 10.0)
    time.sleep(2.5)

    say("== the start-up applied both output ports from the factory configuration; vekta put their tables on air")
    ts, units = snapshot(cap, 0, "/tmp/demo_port0")
    say("   output port 1: %d packets captured, %d with a bad CRC or a continuity error" % (
        os.path.getsize(ts) // 188, bad_packets(ts)))
    say()
    say("== the tables on output port 1, as tshark decodes them (CRC checked)")
    tables(ts)
    if os.path.exists(os.path.join(cap, "port_1.ts")):
        say("   and on output port 2:")
        tables(snapshot(cap, 1, "/tmp/demo_port1")[0])
    say()
    say("== repetition periods on output port 1 (the emulator's time stamps) against vekta_1.xml")
    results["before"] = demo_psi.periods(ts, units, TEMP + "/vekta_1.xml")
    say()

    say("== a client applies port 1: a renamed service (APPLY -t PSI), then a PAT every 250 ms (APPLY -t MUX)")
    psi = TEMP + "/out_MUX_SCR_PSI_1.xml"
    text = open(psi).read().replace("44 65 6d 6f 20 4f 6e 65", "44 65 6d 6f 20 55 6e 6f", 1)  # Demo One -> Demo Uno
    open(psi, "w").write(text)
    say("   APPLY -t PSI %s PORT:1 -> %s" % (psi, reply(hxsys.request("APPLY -t PSI " + psi, ["PORT:1"]))))
    conf = TEMP + "/out_MUX_SCR_prog_config_1.xml"
    text = open(conf).read().replace("<VEKTA_PAT>\n\t\t\t<enable>YES</enable>\n\t\t\t<period>100</period>",
                                     "<VEKTA_PAT>\n\t\t\t<enable>YES</enable>\n\t\t\t<period>250</period>", 1)
    open(conf, "w").write(text)
    # vekta answers a port's reload with vekta_apply_ack in the device-state
    # block once the new tables are on air; the start-up's answer is taken
    # first, so that only the answer to this apply counts.
    block = hxsys.StateBlock(writable=True)
    block.set_int(block.VEKTA_APPLY_ACK, 0, 0)
    say("   APPLY -t MUX %s PORT:1 -> %s" % (conf, reply(hxsys.request("APPLY -t MUX " + conf, ["PORT:1"]))))
    replied = now_us()
    acked = hxsys.wait_for(lambda: block.int(block.VEKTA_APPLY_ACK, 0) == 1, 10.0, 0.01)
    since = now_us()
    block.close()
    results["acked"] = bool(acked)
    if acked:
        say("   vekta acknowledged the reload of port 1 %.0f ms after the reply" % ((since - replied) / 1000.0))
    else:
        say("   vekta did not acknowledge the reload of port 1 within 10 s")
    time.sleep(3.5)
    ts, units = snapshot(cap, 0, "/tmp/demo_port0b")
    after = tail_after(ts, units, since, "/tmp/demo_after.ts")
    say("   services on air now: %s" % ", ".join(service_names(after)))
    say("   repetition periods from the first packet after the acknowledgement on:")
    results["after"] = demo_psi.periods(ts, units, TEMP + "/vekta_1.xml", since_us=since)
    say()

    say("== SCAN of ASI input 1 (fed by the emulator from a generated stream)")
    if hxsys.program_exists("pelvo"):
        doc = TEMP + "/in_ASI_PSI_1.xml"
        say("   SCAN %s PORT:1 -> %s" % (doc, reply(hxsys.request("SCAN " + doc, ["PORT:1"], timeout=40.0))))
        try:
            root = ET.parse(doc).getroot()
            for p in root.iter("program_num"):
                num, pid = p.findtext("program_number"), p.findtext("pmt_pid")
                # Programme 0 of a PAT gives the network PID, the NIT's.
                label = "network PID (NIT)" if int(num.split("(")[0], 0) == 0 else "PMT PID"
                say("   programme %s  %s %s" % (num, label, pid))
            for s in root.iter("service_id"):
                if s.get("id"):
                    say("   service %s" % s.get("id"))
        except (ET.ParseError, OSError, ValueError, AttributeError) as e:
            say("   no scan document: %s" % e)
    else:
        say("   (pelvo is not built in this tree: no scan)")
    say()

    say("== CHK_STATUS: the status document's main values (bitrates valid/real)")
    # The emulator's rate counters stand still unless set: give input 1 and
    # the two ASI outputs the words the FPGA would count (real, then valid).
    for index, word in ((0, 20000), (1, 15000), (18, 25266), (19, 20000), (20, 12633), (21, 9000)):
        hxsys.ctl("set-word", "bitrate[%d]" % index, str(word))
    say("   (emulator rate words set for input 1 and the ASI outputs)")
    items, data = hxsys.data_request("CHK_STATUS")
    say("   %s, %d bytes" % (reply(items), len(data)))
    try:
        for section in ET.fromstring(data):
            parts = []
            for e in section:
                a = e.attrib
                if "port" in a and "valid" in a:
                    parts.append("port %s %s/%s" % (a["port"], a.get("valid"), a.get("real")))
                else:
                    parts.append("<%s %s>" % (e.tag, " ".join('%s="%s"' % kv for kv in a.items())))
            say("   %-12s %s" % (section.tag, "; ".join(parts) if parts else "(none)"))
    except ET.ParseError as e:
        say("   not well-formed: %s" % e)
    say()

    say("== SNMP GET (snmpget) of the uptime and the device record")
    r = subprocess.run(["snmpget", "-m", "", "-v1", "-c", "public", "-t1", "-r1", "-On", "127.0.0.1",
                        "1.3.6.1.2.1.1.3.0", "1.3.6.1.4.1.40001.1.2"], capture_output=True, text=True)
    for line in (r.stdout + r.stderr).splitlines():
        say("   " + line)
    ticks = [int(line.split("(", 1)[1].split(")")[0]) for line in r.stdout.splitlines()
             if "Timeticks:" in line and "(" in line]
    results["sysuptime"] = ticks[0] if ticks else None
    decoded = decode_record(record_hex(r.stdout))
    results["record"] = decoded[0] if decoded else None
    if decoded:
        block = hxsys.StateBlock()
        counts = block.int(block.ASI_IN_NUM), block.int(block.MUX_PORT_NUM)
        block.close()
        say("   the device record, field by field (a byte giving each value's size before it, \"|\";"
            " numbers least significant byte first):")
        for i, (hexs, meaning) in enumerate(decoded[1]):
            if i == 1:
                meaning += " (%d ASI inputs, %d output ports)" % counts
            say("     %-48s %s" % (meaning, hexs))
    else:
        say("   (no device record in the answer)")
    return results


def main():
    run(sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
