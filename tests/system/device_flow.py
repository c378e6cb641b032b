#!/usr/bin/python3
"""The demo's flow on the factory configuration, checked by independent
tools: the start-up's tables on air (tshark, CRC checked, with their
repetition periods), APPLY -t PSI and APPLY -t MUX of port 1 taking effect on
air, SCAN of ASI input 1 (xmllint), CHK_STATUS (xmllint) and an SNMP GET
(snmpget).

  device_flow.py CAPTURE_DIR   (run-flow starts it in the device)
"""
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hxsys  # noqa: E402
from hxsys import check  # noqa: E402

TEMP = "/home/httpd/temp_conf"


def units(cap, start=0):
    """(line count, [(t_us, port, pid)]) of the capture's units from line start on."""
    lines = open(os.path.join(cap, "units.csv")).read().splitlines()
    rows = []
    for line in lines[start:]:
        f = line.split(",")
        if len(f) == 5:
            rows.append((int(f[0]), int(f[2]), int(f[3])))
    return len(lines), rows


def period_ms(rows, port, pid):
    t = [r[0] for r in rows if r[1] == port and r[2] == pid]
    if len(t) < 4:
        return None
    return statistics.median(b - a for a, b in zip(t, t[1:])) / 1000.0


def tail_ts(path, mark, out):
    data = open(path, "rb").read()[mark:]
    open(out, "wb").write(data[:len(data) - len(data) % 188])
    return out


def decoded(path):
    rows = hxsys.tshark_fields(path, ["mpeg_pat.prog_num", "mpeg_pmt.pg_num", "dvb_sdt.svc.id",
                                      "mpeg_descr.svc.svc_name", "mpeg_sect.crc.status", "dvb_nit.ts.id"],
                               "mpeg_pat || mpeg_pmt || dvb_sdt || dvb_nit")

    def col(i, conv=lambda v: int(v, 0)):
        return {conv(v) for r in rows if len(r) > i for v in r[i].split(",") if v}
    return {"pat": col(0), "pmt": col(1), "sdt": col(2), "names": col(3, str), "nit_ts": col(5),
            "bad": [r for r in rows if len(r) > 4 and "0" in r[4].split(",")]}


def edit(path, old, new):
    text = open(path).read()
    check(old in text, "%s lacks %r" % (path, old))
    open(path, "w").write(text.replace(old, new, 1))


def xpath(path, expr):
    r = subprocess.run(["xmllint", "--xpath", expr, path], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


def main():
    cap = sys.argv[1]
    p0, p1 = os.path.join(cap, "port_0.ts"), os.path.join(cap, "port_1.ts")

    # 1. The start-up's tables on both ports.
    def both_on_air():
        if not (os.path.exists(p0) and os.path.exists(p1)):
            return None
        a, b = decoded(tail_ts(p0, 0, "/tmp/p0.ts")), decoded(tail_ts(p1, 0, "/tmp/p1.ts"))
        return (a, b) if a["sdt"] and b["sdt"] and a["nit_ts"] and b["nit_ts"] else None
    got = hxsys.wait_for(both_on_air, 10.0, 0.5)
    check(got, "the start-up's tables are not on air on both ports")
    a, b = got
    check(not a["bad"] and not b["bad"], "bad CRC on air")
    check(a["pat"] == {0x101, 0x102} and a["pmt"] == {0x101, 0x102} and a["sdt"] == {0x101, 0x102},
          "port 1 tables %r" % a)
    check(a["names"] == {"Demo One", "Demo Two"}, "port 1 service names %r" % a["names"])
    check(b["pat"] == {0x201} and b["pmt"] == {0x201} and b["sdt"] == {0x201}, "port 2 tables %r" % b)
    check(a["nit_ts"] == {1, 2}, "NIT transport streams %r" % a["nit_ts"])
    _, rows = units(cap)
    pat = period_ms(rows, 0, 0)
    check(pat is not None and 70 <= pat <= 140, "PAT period on port 1: %s ms, configured 100" % pat)
    print("ok: start-up tables on air, PAT every %.0f ms" % pat)

    # 2. APPLY -t PSI of port 1 with a renamed service: the packet file is
    # generated anew; the table server takes it up with the next MUX apply.
    psi = TEMP + "/out_MUX_SCR_PSI_1.xml"
    edit(psi, "44 65 6d 6f 20 4f 6e 65", "44 65 6d 6f 20 55 6e 6f")  # "Demo One" -> "Demo Uno"
    r = hxsys.request("APPLY -t PSI " + psi, ["PORT:1"])
    check(hxsys.reply_code(r) == 501, "APPLY -t PSI: %r" % r)
    d = decoded("/home/httpd/run/new_ts0.ts")
    check(d["names"] == {"Demo Uno", "Demo Two"} and not d["bad"], "new_ts0.ts after APPLY -t PSI: %r" % d)
    print("ok: APPLY -t PSI, packet file holds %s" % sorted(d["names"]))

    # 3. APPLY -t MUX of port 1 with a new PAT period: both changes on air.
    conf = TEMP + "/out_MUX_SCR_prog_config_1.xml"
    edit(conf, "<VEKTA_PAT>\n\t\t\t<enable>YES</enable>\n\t\t\t<period>100</period>",
         "<VEKTA_PAT>\n\t\t\t<enable>YES</enable>\n\t\t\t<period>250</period>")
    mark, _ = units(cap)
    mark_ts = os.path.getsize(p0)
    r = hxsys.request("APPLY -t MUX " + conf, ["PORT:1"])
    check(hxsys.reply_code(r) == 501, "APPLY -t MUX: %r" % r)
    check(xpath(TEMP + "/vekta_1.xml", "string(//PAT_PERIOD)") == "250", "vekta_1.xml PAT period")

    def slower():
        _, rows = units(cap, mark)
        v = period_ms(rows[len(rows) // 3:], 0, 0)
        return v if v and 200 <= v <= 320 else None
    pat = hxsys.wait_for(slower, 8.0, 0.5)
    check(pat, "the PAT period did not become 250 ms after APPLY -t MUX")

    def renamed():
        d = decoded(tail_ts(p0, mark_ts, "/tmp/p0b.ts"))
        return d if "Demo Uno" in d["names"] else None
    d = hxsys.wait_for(renamed, 8.0, 0.5)
    check(d, "the renamed service is not on air after APPLY -t MUX")
    check(not d["bad"], "bad CRC after the applies")
    print("ok: APPLY -t MUX, PAT every %.0f ms, services on air: %s" % (pat, sorted(d["names"])))

    # 4. SCAN of ASI input 1 (the emulator feeds it from the generated stream).
    if hxsys.program_exists("pelvo"):
        doc = TEMP + "/in_ASI_PSI_1.xml"
        r = hxsys.request("SCAN " + doc, ["PORT:1"], timeout=40.0)
        check(hxsys.reply_code(r) == 501, "SCAN: %r" % r)
        check(subprocess.run(["xmllint", "--noout", doc]).returncode == 0, "the scan document is not well-formed")
        progs = xpath(doc, "//PAT//program_number/text()") or ""
        nums = {int(m, 16) for m in re.findall(r"0x([0-9a-fA-F]+)", progs)}
        check({1, 2} <= nums, "scanned programmes %r" % nums)
        print("ok: SCAN, programmes %s" % sorted(nums))
    else:
        print("note: pelvo is not built; SCAN not checked")

    # 5. CHK_STATUS: a well-formed status document.
    items, data = hxsys.data_request("CHK_STATUS")
    check(hxsys.reply_code(items) == 501, "CHK_STATUS: %r" % items)
    open("/tmp/status.xml", "wb").write(data)
    check(subprocess.run(["xmllint", "--noout", "/tmp/status.xml"]).returncode == 0, "status document not well-formed")
    print("ok: CHK_STATUS, %d bytes" % len(data))

    # 6. SNMP GET of the uptime and the device record.
    r = subprocess.run(["snmpget", "-m", "", "-v1", "-c", "public", "-t1", "-r1", "-On", "127.0.0.1",
                        "1.3.6.1.2.1.1.3.0", "1.3.6.1.4.1.40001.1.2"], capture_output=True, text=True)
    check(r.returncode == 0 and "Timeticks" in r.stdout and "Hex-STRING" in r.stdout, "snmpget: %s%s" %
          (r.stdout, r.stderr))
    print("ok: SNMP GET")
    return 0


if __name__ == "__main__":
    sys.exit(main())
