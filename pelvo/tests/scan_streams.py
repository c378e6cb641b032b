#!/usr/bin/python3
"""Looping input streams for the scanner's daemon-mode tests and benchmark, built with the
independent generator psi/tests/tsgen.py: a carousel of LENGTH packets in which every
table recurs at its own period (in packets), null packets between.

  scan_streams.py KIND OUT.ts [LENGTH]
  KIND: plain (PAT, PMT, CAT, SDT), nosdt (no SDT), crc (the CAT's CRC_32 is wrong),
        sub (plain with EIT present/following and schedule of service 0x000a),
        sub2 (sub with that EIT in version 1, every event id 0x10 higher),
        bench (two programs, CAT, SDT and NIT at broadcast-like periods, the NIT's the whole
        carousel)
Prints one line per table: NAME PERIOD_PACKETS.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "psi", "tests"))
import tsgen  # noqa: E402


def name(prov, svc):
    return bytes([0x01, len(prov)]) + prov + bytes([len(svc)]) + svc


def tables(kind, length):
    """(name, pid, sections, period, offset) of a kind."""
    if kind == "bench":
        # Periods of a broadcast stream relative to the carousel (PAT and PMTs a twentieth,
        # CAT a quarter, SDT and NIT the whole), offsets spread over it.
        L = length
        return [("PAT", 0, [tsgen.pat(0x21, [(0, 0x10), (1, 0x100), (2, 0x200)])], L // 20, 0),
                ("PMT1", 0x100, [tsgen.pmt(1, 0x101, [], [(0x02, 0x101, []), (0x04, 0x102, [])])], L // 20, L // 60),
                ("PMT2", 0x200, [tsgen.pmt(2, 0x201, [], [(0x1B, 0x201, [])])], L // 20, L // 30),
                ("CAT", 1, [tsgen.cat([(0x09, "0b00e1f4")])], L // 4, L // 10),
                ("SDT", 0x11, [tsgen.sdt(0x21, 0x2000, [(1, 0, 1, 4, 0, [(0x48, name(b"Prov", b"One"))]),
                                                        (2, 0, 1, 4, 0, [(0x48, name(b"Prov", b"Two"))])])],
                 L, L // 5),
                ("NIT", 0x10, [tsgen.nit(1, [(0x40, b"Net".hex())], [(0x21, 0x2000, [])])], L, L // 2)]
    cat_kw = {"bad_crc": True} if kind == "crc" else {}
    t = [("PAT", 0, [tsgen.pat(0x21, [(1, 0x100)])], 100, 0),
         ("PMT1", 0x100, [tsgen.pmt(1, 0x101, [], [(0x02, 0x101, []), (0x04, 0x102, [(0x0A, "656e6700")])])], 100, 3),
         ("CAT", 1, [tsgen.cat([(0x09, "0b00e1f4")], **cat_kw)], 200, 7)]
    if kind != "nosdt":
        t.append(("SDT", 0x11, [tsgen.sdt(0x21, 0x2000, [(0x0A, 1, 1, 4, 0, [(0x48, name(b"Prov", b"Ten"))]),
                                                          (0x0B, 0, 0, 4, 0, [(0x48, name(b"Prov", b"Eleven"))])],
                                          )], 400, 11))
    if kind in ("sub", "sub2"):
        # sub2: the same services, their EIT in version 1 with other events.
        v, d = (0, 0) if kind == "sub" else (1, 0x10)
        ev = lambda eid, k: (eid + d, 0xE4F3120000 + k * 0x10000, 0x010000, 4 if k == 0 else 1, 0,
                             [(0x4D, "656e6705" + b"Event".hex() + "00")])
        t.append(("EITPF", 0x12, [tsgen.eit(0x0A, 0x21, 0x2000, [ev(0x100, 0)], number=0, last=1, segment_last=1,
                                            version=v),
                                  tsgen.eit(0x0A, 0x21, 0x2000, [ev(0x101, 1)], number=1, last=1, segment_last=1,
                                            version=v)],
                  200, 17))
        t.append(("EITS", 0x12, [tsgen.eit(0x0A, 0x21, 0x2000, [ev(0x200 + k, k) for k in range(3)], table_id=0x50,
                                           number=0, last=0, segment_last=0, last_table_id=0x50, version=v)],
                  400, 23))
    return t


def build(kind, length):
    slots = [None] * length
    ccs = {}
    for tname, pid, secs, period, offset in tables(kind, length):
        for start in range(offset, length, period):
            data, ccs[pid] = tsgen.packetize(pid, secs, ccs.get(pid, 0))
            for k in range(len(data) // 188):
                at = start + k
                while slots[at % length] is not None:
                    at += 1
                slots[at % length] = data[k * 188:(k + 1) * 188]
    null = bytes([0x47, 0x1F, 0xFF, 0x10]) + b"\xff" * 184
    return b"".join(s if s is not None else null for s in slots)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    length = int(argv[3]) if len(argv) > 3 else 800
    open(argv[2], "wb").write(build(argv[1], length))
    for tname, pid, secs, period, offset in tables(argv[1], length):
        print(tname, period)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
