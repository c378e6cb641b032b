#!/usr/bin/python3
"""Writes the fixture documents of psigen/tests/fixtures (run after changing them):
  full.xml      every table kind, split over several SECTION elements, long descriptors,
                EIT present/following and schedule around 2024-01-01 12:00:00 UTC
  no_psi_si.xml a TS_INFO without PSI_SI
  overflow.xml  NIT and EIT schedule SECTION elements whose contents do not fit one section
With --large SERVICES EVENTS OUT it writes the benchmark's document.
"""
import os
import sys

sys.dont_write_bytecode = True   # leaves no cache in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import psi_xml as px  # noqa: E402

NOW = 1704110400   # 2024-01-01 12:00:00 UTC, the tests' clock


def ev(eid, start, minutes, descs=None):
    return {"id": eid, "start": px.mjd_start(start), "duration": px.bcd_duration(minutes * 60),
            "running": 0, "ca": 0, "descs": descs or [px.short_event(f"event {eid}", "text")]}


def eit(tid, sid, events, sec=0, last=0, tsid=0x0101, onid=0x0001):
    return {"table_id": tid, "sid": sid, "version": 2, "tsid": tsid, "onid": onid, "seg_last": last,
            "last_tid": tid, "section_number": sec, "last_section_number": last, "events": events}


def svc(sid, name, extra=None):
    descs = [px.service_desc("provider", name)] + (extra or [])
    return {"id": sid, "sched": 1, "pf": 1, "running": 4, "ca": 0, "descs": descs}


def full():
    long_ext = [(0x4E, bytes([0x01, ord('e'), ord('n'), ord('g'), 0]) + bytes([200]) + bytes(range(200)))
                for _ in range(3)]
    return {
        "PAT": [{"tsid": 0x0101, "version": 3, "programs": [(0, 0x0010), (1, 0x0100), (2, 0x0110)]},
                {"tsid": 0x0101, "version": 3, "programs": [(3, 0x0120)]}],
        "PMTs": [{"pmt_pid": 0x0100 + 0x10 * i, "number": i + 1, "version": 1, "pcr_pid": 0x0201 + i,
                  "descs": [(0x09, bytes([0x0B, 0x00, 0xE3, 0x00]))] if i == 0 else [],
                  "streams": [(0x02, 0x0201 + i, [(0x52, bytes([1]))]),
                              (0x04, 0x0301 + i, [(0x0A, b"eng\x00")]),
                              (0x06, 0x0401 + i, [])]} for i in range(3)],
        "CAT": [{"version": 1, "descs": [(0x09, bytes([0x0B, 0x00, 0xE1, 0x00]))]},
                {"version": 1, "descs": [(0x09, bytes([0x06, 0x04, 0xE2, 0x00, 0xAA, 0xBB]))]}],
        "SDT_ACTUAL": [[{"table_id": 0x42, "tsid": 0x0101, "version": 4, "onid": 0x0001,
                         "services": [svc(1, "One"), svc(2, "Two", [(0x5F, bytes(250))])]},
                        {"table_id": 0x42, "tsid": 0x0101, "version": 4, "onid": 0x0001,
                         "services": [svc(3, "Three")]}]],
        "SDT_OTHERS": [[{"table_id": 0x46, "tsid": 0x0202, "version": 1, "onid": 0x0002,
                         "services": [svc(0x201, "Other")]}]],
        "NIT": [{"type": "NIT_ACTUAL", "sections": [
            {"table_id": 0x40, "network_id": 0x0001, "version": 5, "section_number": 7,
             "last_section_number": 7, "descs": [(0x40, b"Network")],
             "ts": [{"tsid": 0x0101, "onid": 0x0001, "descs": [(0x41, bytes([0, 1, 1, 0, 2, 1]))]}]},
            {"table_id": 0x40, "network_id": 0x0001, "version": 5, "section_number": 7,
             "last_section_number": 7, "descs": [(0x5F, bytes(240))],
             "ts": [{"tsid": 0x0102, "onid": 0x0001, "descs": [(0x5F, bytes(255))]},
                    {"tsid": 0x0103, "onid": 0x0001, "descs": []}]},
            {"table_id": 0x40, "network_id": 0x0001, "version": 5, "section_number": 7,
             "last_section_number": 7, "descs": [],
             "ts": [{"tsid": 0x0104, "onid": 0x0001, "descs": []}]}]}],
        "BAT": [[{"bouquet_id": 0x1234, "version": 2, "descs": [(0x47, b"Bouquet")],
                  "ts": [{"tsid": 0x0101, "onid": 0x0001, "descs": [(0x41, bytes([0, 1, 1]))]}]},
                 {"bouquet_id": 0x1234, "version": 2, "descs": [],
                  "ts": [{"tsid": 0x0102, "onid": 0x0001, "descs": []}]}]],
        "EIT": [
            # Service 1: running now (11:30-12:30) and next; p/f section as well as schedule.
            eit(0x4E, 1, [ev(100, NOW - 1800, 60)], sec=0, last=1),
            eit(0x50, 1, [ev(100, NOW - 1800, 60), ev(101, NOW + 1800, 30, long_ext),
                          ev(102, NOW + 3600, 60)]),
            # Service 2: everything in the future; its schedule spans two sections.
            eit(0x50, 2, [ev(200, NOW + 600, 30)], sec=0, last=1),
            eit(0x50, 2, [ev(201, NOW + 2400, 30)], sec=1, last=1),
            # Service 3: only ended events.
            eit(0x51, 3, [ev(300, NOW - 7200, 30), ev(301, NOW - 3600, 30)]),
            # Other transport stream's schedule.
            eit(0x60, 0x201, [ev(400, NOW + 60, 10)], tsid=0x0202, onid=0x0002),
        ],
    }


def overflow():
    """A NIT of three SECTIONs, the first and the last too big for a 1024-byte section, and
    an EIT schedule of two SECTIONs, the first too big for a 4096-byte section."""
    def tss(first, n, desc_len):
        return [{"tsid": first + i, "onid": 0x0001, "descs": [(0x41, bytes(range(desc_len)))]} for i in range(n)]
    nit = {"table_id": 0x40, "network_id": 0x0001, "version": 1, "section_number": 0, "last_section_number": 0}
    long_text = "A long description of the programme. " * 5
    return {
        "NIT": [{"type": "NIT_ACTUAL", "sections": [
            dict(nit, descs=[(0x40, b"Network")] + [(0x5F, bytes(250))] * 4, ts=tss(0x0100, 3, 30)),
            dict(nit, descs=[], ts=tss(0x0200, 2, 6)),
            dict(nit, descs=[], ts=tss(0x0300, 60, 30))]}],
        "EIT": [
            eit(0x50, 5, [ev(500 + k, NOW + k * 1800, 30, [px.short_event(f"Programme {k}", long_text)])
                          for k in range(30)], sec=0, last=1),
            eit(0x50, 5, [ev(600, NOW + 86400, 30), ev(601, NOW + 90000, 30)], sec=1, last=1),
        ],
    }


def large(services=200, events=10000):
    """The benchmark's document: services with names, events spread over the services."""
    per = events // services
    model = {
        "PAT": [{"tsid": 1, "version": 0, "programs": [(i + 1, 0x100 + i) for i in range(services)]}],
        "PMTs": [{"pmt_pid": 0x100 + i, "number": i + 1, "version": 0, "pcr_pid": 0x1000 + i, "descs": [],
                  "streams": [(0x02, 0x1000 + i, [(0x52, bytes([1]))]), (0x04, 0x1400 + i, [(0x0A, b"eng\x00")])]}
                 for i in range(services)],
        "SDT_ACTUAL": [[{"table_id": 0x42, "tsid": 1, "version": 0, "onid": 1,
                         "services": [svc(i + 1, f"Service {i + 1}") for i in range(services)]}]],
        "NIT": [{"type": "NIT_ACTUAL", "sections": [
            {"table_id": 0x40, "network_id": 1, "version": 0, "section_number": 0, "last_section_number": 0,
             "descs": [(0x40, b"Network")], "ts": [{"tsid": 1, "onid": 1, "descs": []}]}]}],
        "EIT": [],
    }
    for i in range(services):
        evs = [ev(i * per + k, NOW + k * 1800, 30,
                  [px.short_event(f"Programme {k} of service {i + 1}", "A description of the programme.")])
               for k in range(per)]
        for sec in range(0, per, 4):   # four events per schedule section, as a scanner splits them
            chunk = evs[sec:sec + 4]
            model["EIT"].append(eit(0x50, i + 1, chunk, sec=sec // 4, last=(per - 1) // 4, tsid=1, onid=1))
    return model


def write(path, model):
    with open(path, "w", newline="") as f:
        f.write(px.document(model))


if __name__ == "__main__":
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")
    if len(sys.argv) == 5 and sys.argv[1] == "--large":   # --large SERVICES EVENTS OUT
        write(sys.argv[4], large(int(sys.argv[2]), int(sys.argv[3])))
        sys.exit(0)
    write(os.path.join(here, "full.xml"), full())
    write(os.path.join(here, "overflow.xml"), overflow())
    with open(os.path.join(here, "no_psi_si.xml"), "w") as f:
        f.write(" " * 93 + "\n<TS_INFO>\n\t<OTHER>\n\t</OTHER>\n</TS_INFO>\n")
