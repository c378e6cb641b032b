#!/usr/bin/python3
"""SNMP configurations with identifiers the agent refuses, at start-up and
through APPLY -t SNMP, against snmpget: the daemon keeps running, a refused
device OID makes every GET an error, a refused enterprise leaves GETs alone,
and a device OID of 31 arcs is not taken for its first 30.

Started by run-snmp with a saved SNMP_conf.xml whose device_oid is
2.2147483647.1."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hxsys  # noqa: E402
from hxsys import check  # noqa: E402

UPTIME = "1.3.6.1.2.1.1.3.0"
DEVICE = "1.3.6.1.4.1.40001.1.2"
FACTORY = os.path.join(hxsys.REPO, "factory_conf", "SNMP_conf.xml")


def snmpget(*oids):
    r = subprocess.run(["snmpget", "-m", "", "-v1", "-c", "public", "-t1", "-r1", "-On", "127.0.0.1"] + list(oids),
                       capture_output=True, text=True)
    return r.returncode, r.stdout + r.stderr


def apply_conf(name, device_oid, enterprise_oid):
    text = open(FACTORY).read()
    text = re.sub(r"<device_oid>[^<]*</device_oid>", "<device_oid>%s</device_oid>" % device_oid, text)
    text = re.sub(r"<enterprise_oid>[^<]*</enterprise_oid>", "<enterprise_oid>%s</enterprise_oid>" % enterprise_oid,
                  text)
    path = "/home/httpd/temp_conf/" + name
    open(path, "w").write(text)
    r = hxsys.request("APPLY -t SNMP " + path, ["PORT:1"])
    check(hxsys.reply_code(r) == 501, "APPLY -t SNMP %s: %r" % (name, r))
    check(hxsys.alive(int(os.environ["HX_HALYX_PID"])), "halyx ended after APPLY -t SNMP %s" % name)


def main():
    check(hxsys.command_port_ready(), "the device did not come up")
    rc, out = snmpget(UPTIME)
    check(rc != 0 and "Reason: (noSuchName)" in out, "GET with a refused device OID: %s" % out)
    print("ok: up with device_oid 2.2147483647.1, GETs answered noSuchName")

    apply_conf("snmp_enterprise.xml", DEVICE, "2.2147483647.1")
    rc, out = snmpget(UPTIME, DEVICE)
    check(rc == 0 and "Timeticks" in out and "Hex-STRING" in out, "GET after a refused enterprise: %s" % out)
    print("ok: APPLY with enterprise_oid 2.2147483647.1, GETs answered")

    arcs30 = "1.3.6.1.4.1.40001" + ".1" * 23
    apply_conf("snmp_31_arcs.xml", arcs30 + ".1", "1.3.6.1.4.1.40001.9")
    rc, out = snmpget(arcs30)
    check(rc != 0 and "Reason: (noSuchName)" in out, "GET of the first 30 arcs of a 31-arc device OID: %s" % out)
    apply_conf("snmp_30_arcs.xml", arcs30, "1.3.6.1.4.1.40001.9")
    rc, out = snmpget(arcs30)
    check(rc == 0 and "Hex-STRING" in out, "GET of a 30-arc device OID: %s" % out)
    print("ok: a 31-arc device OID refused, 30 arcs served")
    return 0


if __name__ == "__main__":
    sys.exit(main())
