#!/usr/bin/python3
"""The demo's flow (demo/demo_device.py, its output in the test's log) with
what it shows checked: the periods measured after APPLY -t MUX, from
vekta's acknowledgement on, within 2 % of vekta_1.xml's; the device record
decoded from snmpget's answer equal to the emulator's capability word (the
model code), the installed sysname.xml, the device-state block (device id),
eth0's address and the uptime of the same answer.

  demo_flow.py CAPTURE_DIR   (run-demo starts it in the device)
"""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "demo"))
import demo_device  # noqa: E402
import hxsys  # noqa: E402
from hxsys import check  # noqa: E402


def emulator_counts():
    """(ASI inputs, multiplexer ports) of the emulator's capability word."""
    word = None
    for line in hxsys.ctl("regs").splitlines():
        if line.startswith("capability = "):
            word = int(line.split("=", 1)[1], 0)
    check(word is not None, "the emulator shows no capability word")
    ins, ports = (word >> 24) & 0xf, (word >> 28) & 0xf
    return (1 << ins if ins else 8), (1 << ports if ports else 2)


def main():
    res = demo_device.run(sys.argv[1])
    print()

    # The periods after the re-apply.
    check(res["acked"], "vekta did not acknowledge the reload after APPLY -t MUX")
    before = {(r[1], r[2]) for r in res["before"]}
    after = {(r[1], r[2]): r for r in res["after"]}
    check(set(after) == before, "tables after the apply %s, before it %s" % (sorted(after), sorted(before)))
    check(after[(0, 1)][5] == 250, "vekta_1.xml's PAT period after the apply: %r" % (after[(0, 1)],))
    for name, pid, ext, sent, measured, configured in res["after"]:
        check(configured and sent >= 3, "%s 0x%04x: %d sent, configured %r" % (name, pid, sent, configured))
        check(abs(measured - configured) <= 0.02 * configured,
              "%s 0x%04x 0x%04x: %.1f ms measured, %d configured" % (name, pid, ext, measured, configured))
    print("ok: %d periods after the re-apply within 2 %% of the configured ones" % len(after))

    # The device record.
    rec = res["record"]
    check(rec, "no device record decoded")
    sysname = "/home/httpd/sysname.xml"
    check(os.path.exists(sysname), "the device has no %s" % sysname)
    name = ET.parse(sysname).getroot().findtext("leftTopLable")
    n = len(name)
    check(rec["name"] == name and rec["name_end"] == 0, "system name %r, sysname.xml %r" % (rec["name"], name))
    check(rec["length"] == 31 + n and rec["total"] == 35 + n, "length %d, %d bytes" % (rec["length"], rec["total"]))
    check(rec["sizes"] == (4, n + 1, 7, 6, 8) and rec["tail"] == bytes(4), "size bytes %r, tail %r" % (
        rec["sizes"], rec["tail"]))
    ins, ports = emulator_counts()
    code = {(8, 2): 25, (2, 2): 26, (2, 8): 27}.get((ins, ports), 25)
    check(rec["model_code"] == code, "model code %d, emulator with %d inputs and %d ports" % (
        rec["model_code"], ins, ports))
    block = hxsys.StateBlock()
    device_id = block.bytes(block.DEVICE_ID, block.DEVICE_ID_LEN)[0::4]
    counts = block.int(block.ASI_IN_NUM), block.int(block.MUX_PORT_NUM)
    block.close()
    check(counts == (ins, ports), "state block counts %r, emulator %r" % (counts, (ins, ports)))
    check(rec["device_id"] == device_id, "device id %s, state block %s" % (rec["device_id"].hex(), device_id.hex()))
    # From the interface itself (netlink): /sys shows the host's interfaces.
    link = subprocess.run(["ip", "-o", "link", "show", "eth0"], capture_output=True, text=True).stdout.split()
    check("link/ether" in link, "ip link show eth0: %r" % link)
    mac = bytes.fromhex(link[link.index("link/ether") + 1].replace(":", ""))
    check(rec["mac"] == mac, "MAC %s, eth0 %s" % (rec["mac"].hex(), mac.hex()))
    check(res["sysuptime"] is not None and 0 <= rec["uptime"] - res["sysuptime"] <= 2,
          "uptime %d, sysUpTime %r" % (rec["uptime"], res["sysuptime"]))
    print("ok: device record %r, model code %d, MAC %s" % (name, code, mac.hex(":")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
