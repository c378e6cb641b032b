#!/usr/bin/python3
"""Re-applying a port or an IP output is hitless on it: output port 1 and an
IP output on air, the port's multiplexer configuration applied again
unchanged every 1.5 s (APPLY -t MUX), a new PSI/SI document with a higher
version every 3 s (APPLY -t PSI), and the IP-output configuration applied
again unchanged (APPLY -t IP_OUT). The emulator's captures of the port and of
the IP output, parsed here independently of the system's code, show on every
PID continuity counters without a gap, no section cut short, every section's
CRC_32 right, and no table interval across a reload much longer than the
table's period.

  reapply_hitless.py CAPTURE_DIR     (tools/device --emu "--capture CAPTURE_DIR")
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hxsys  # noqa: E402
from hxsys import check  # noqa: E402

TEMP = "/home/httpd/temp_conf"
MUX_CONF = TEMP + "/out_MUX_SCR_prog_config_1.xml"
PSI_DOC = TEMP + "/out_MUX_SCR_PSI_1.xml"
IP_CONF = TEMP + "/out_IP_addr_config.xml"
IP_ADDR, IP_PORT = "239.20.1.2", 5002
IP_KEY = 4096  # the table server's handler key of IP output 0
# The table server's periods of an IP output (no configuration of its own).
IP_PERIODS = {"PAT": 300, "CAT": 300, "PMT": 300, "SDT": 300, "NIT": 5000, "EIT": 10000, "BAT": 1000}
# An interval may exceed the period by the loop's lateness; a reload that
# restarts a table's schedule gives about two periods or more.
SLACK_RATIO, SLACK_MS = 1.5, 30

IP_OUT_XML = """<?xml version="1.0" encoding="UTF-8"?>
<IP_config>
	<address>
		<UDP_mode>YES</UDP_mode>
		<fec_enable>NO</fec_enable>
		<fec_row_enable>NO</fec_row_enable>
		<fec_col_enable>NO</fec_col_enable>
		<ip>%s</ip>
		<port>%d</port>
		<drop_empty_pack>YES</drop_empty_pack>
		<form_port>1</form_port>
		<fec_row_number>10</fec_row_number>
		<fec_col_number>10</fec_col_number>
		<MAC>01:00:5e:14:01:02</MAC>
		<form_ASI>NO</form_ASI>
		<form_IP>NO</form_IP>
		<ASI_demux>YES</ASI_demux>
		<IP_demux>NO</IP_demux>
		<form_MUX>NO</form_MUX>
		<net_port>1</net_port>
		<program>
			<service_id>1</service_id>
			<pmt_pid>0x100</pmt_pid>
			<pcr_pid>0x101</pcr_pid>
			<name>P</name>
			<elementary_pid><pid>0x101</pid></elementary_pid>
			<ECM_pid></ECM_pid>
		</program>
	</address>
</IP_config>
""" % (IP_ADDR, IP_PORT)


def crc32_mpeg(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def captured(cap, name, match):
    """[(t_us, packet)] of one capture file, stamped from units.csv's rows that match."""
    rows = []
    for line in open(os.path.join(cap, "units.csv")).read().splitlines():
        f = line.split(",")
        if len(f) == 5 and match(int(f[1]), int(f[2])):
            rows.append(int(f[0]))
    data = open(os.path.join(cap, name), "rb").read()
    n = min(len(rows), len(data) // 188)
    return [(rows[i], data[188 * i:188 * i + 188]) for i in range(n)]


def kind(pid, tid):
    if pid == 0x0000:
        return "PAT"
    if pid == 0x0001:
        return "CAT"
    if pid == 0x0010:
        return "NIT"
    if pid == 0x0011:
        return "BAT" if tid == 0x4A else "SDT"
    if pid == 0x0012:
        return "EIT"
    return "PMT"


def analyse(units, t_from, periods):
    """Faults of the units stamped from t_from on (the continuity counters,
    the sections and the CRCs), and the longest interval of each table as
    (ratio to its period, what)."""
    faults = []
    last_cc = {}
    open_sec = {}  # pid -> [bytes collected, length wanted, t_us]
    starts = {}    # (pid, table_id, extension, section_number) -> [t_us]
    for t, p in units:
        if p[0] != 0x47:
            faults.append("no sync byte at %d" % t)
            continue
        pid = ((p[1] & 0x1F) << 8) | p[2]
        cc = p[3] & 0x0F
        afc = (p[3] >> 4) & 3
        if t >= t_from and pid in last_cc and afc & 1 and cc != (last_cc[pid] + 1) & 0x0F:
            faults.append("PID 0x%04x: cc %d after %d at %.3f s" % (pid, cc, last_cc[pid], t / 1e6))
        if afc & 1:
            last_cc[pid] = cc
        off = 4 + (1 + p[4] if afc & 2 else 0)
        payload = p[off:]
        sec = open_sec.get(pid)
        if p[1] & 0x40:
            if sec and len(sec[0]) < sec[1] and t >= t_from:
                faults.append("PID 0x%04x: section cut at %.3f s" % (pid, t / 1e6))
            body = payload[1 + payload[0]:]
            length = 3 + (((body[1] & 0x0F) << 8) | body[2])
            sec = open_sec[pid] = [bytearray(), length, t]
            payload = body
        elif not sec or len(sec[0]) >= sec[1]:
            if t >= t_from:
                faults.append("PID 0x%04x: continuation without a section at %.3f s" % (pid, t / 1e6))
            continue
        sec[0] += payload[:sec[1] - len(sec[0])]
        if len(sec[0]) == sec[1]:
            s = bytes(sec[0])
            if s[1] & 0x80 and crc32_mpeg(s) != 0 and sec[2] >= t_from:
                faults.append("PID 0x%04x: bad CRC_32 at %.3f s" % (pid, sec[2] / 1e6))
            ext = (s[3] << 8) | s[4] if s[1] & 0x80 else 0
            num = s[6] if s[1] & 0x80 else 0
            starts.setdefault((pid, s[0], ext, num), []).append(sec[2])
    worst = {}
    for (pid, tid, ext, num), ts in starts.items():
        k = kind(pid, tid)
        period = periods.get(k)
        if not period:
            continue
        for a, b in zip(ts, ts[1:]):
            if b < t_from:
                continue
            ratio = (b - a) / 1000.0 / period
            if ratio > worst.get(k, (0, ""))[0]:
                worst[k] = (ratio, "PID 0x%04x table_id 0x%02x: %.0f ms at %.3f s (period %d ms)" %
                            (pid, tid, (b - a) / 1000.0, b / 1e6, period))
    return faults, worst


def port_periods():
    text = open(MUX_CONF).read()
    out = {}
    for k in IP_PERIODS:
        m = re.search(r"<VEKTA_%s>\s*<enable>(\w+)</enable>\s*<period>(\d+)</period>" % k, text)
        if m and m.group(1) == "YES":
            out[k] = int(m.group(2))
    return out


def bump_version(n):
    text = open(PSI_DOC).read()
    text = re.sub(r"<version_number>0x[0-9a-fA-F]+</version_number>",
                  "<version_number>0x%02x</version_number>" % (n % 32), text)
    open(PSI_DOC, "w").write(text)


def apply(kind_, path):
    r = hxsys.request("APPLY -t %s %s" % (kind_, path), ["PORT:1"])
    check(hxsys.reply_code(r) == 501, "APPLY -t %s: %r" % (kind_, r))


def judge(what, faults, worst, periods):
    """The failures of one capture, each a line; the intervals printed."""
    bad = []
    if faults:
        bad.append("%s: %d faults, first %s" % (what, len(faults), faults[:6]))
    for k in periods:
        if k not in worst:
            bad.append("%s: no %s intervals measured" % (what, k))
    for k, (ratio, where) in sorted(worst.items()):
        limit = SLACK_RATIO + SLACK_MS / periods[k]
        if ratio > limit:
            bad.append("%s: %s interval %.2f x period > %.2f: %s" % (what, k, ratio, limit, where))
        print("%s %s longest interval %.2f x period (%s)" % (what, k, ratio, where))
    return bad


def main():
    cap = sys.argv[1]
    port0 = os.path.join(cap, "port_0.ts")
    ip0 = os.path.join(cap, "ip_out_0.ts")
    # The IP output: demultiplexed from ASI input 1, with port 1's document as its PSI/SI.
    open(TEMP + "/out_IP_PSI_%s_%d.xml" % (IP_ADDR, IP_PORT), "w").write(open(PSI_DOC).read())
    open(IP_CONF, "w").write(IP_OUT_XML)
    apply("IP_OUT", IP_CONF)
    check(hxsys.wait_for(lambda: os.path.exists(port0) and os.path.exists(ip0) and os.path.getsize(ip0) > 188 * 20,
                         10.0, 0.2), "the port or the IP output is not on air")
    # Every table on air at least twice before the first reload.
    time.sleep(2.5)
    t_from = int(time.clock_gettime(time.CLOCK_MONOTONIC) * 1e6)
    version = 2
    for i in range(6):
        if i % 2 == 1:
            bump_version(version)
            version += 1
            apply("PSI", PSI_DOC)
        apply("MUX", MUX_CONF)
        if i % 2 == 0:
            apply("IP_OUT", IP_CONF)
        time.sleep(1.0)
    # The last reload is taken and the longest period runs out.
    time.sleep(1.5)

    periods = port_periods()
    faults, worst = analyse(captured(cap, "port_0.ts", lambda key, port: port == 0), t_from, periods)
    bad = judge("output port 1", faults, worst, periods)
    ip_periods = {k: v for k, v in IP_PERIODS.items() if k in ("PAT", "PMT", "SDT")}
    faults, worst = analyse(captured(cap, "ip_out_0.ts", lambda key, port: key == IP_KEY), t_from, ip_periods)
    bad += judge("IP output 0", faults, worst, ip_periods)
    check(not bad, "\n".join(bad))
    print("ok: continuity, sections and intervals across %d reloads of the port and 3 of the IP output" % 6)
    return 0


if __name__ == "__main__":
    sys.exit(main())
