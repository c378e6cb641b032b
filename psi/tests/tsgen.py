#!/usr/bin/python3
"""Independent PSI/SI section and transport-stream generator for tests and benchmarks.

As a module: section builders (pat, cat, pmt, sdt, bat, nit, eit, section), descriptor(),
crc32() and packetize(). As a program:

  tsgen.py sample OUT.ts            every table kind, multi-section NIT, BAT and EIT
  tsgen.py eit-load OUT.ts MBYTES   an EIT-heavy stream of about MBYTES megabytes
  tsgen.py json STREAMS.json OUT.ts    streams described in JSON:
      {"streams": [{"pid": 16, "pack": false, "cc": 0,
                    "sections": [{"kind": "nit", "table_id": 64, "network_id": 1,
                                  "descriptors": [[64, "4e6574"]], "ts": [...]}]}]}
      Every builder argument is a JSON key; descriptors are [tag, hex body] pairs;
      {"kind": "raw", "hex": "..."} inserts bytes as they are.
"""
import json
import sys

import crcmod.predefined

_crc = crcmod.predefined.mkCrcFun("crc-32-mpeg")


def crc32(data):
    return _crc(bytes(data))


def descriptor(tag, body):
    body = bytes.fromhex(body) if isinstance(body, str) else bytes(body)
    assert len(body) < 256
    return bytes([tag, len(body)]) + body


def _descs(descs):
    if not descs:
        return b""
    return b"".join(d if isinstance(d, (bytes, bytearray)) else descriptor(d[0], d[1]) for d in descs)


def _len12(n, top=0xF0):
    return bytes([top | (n >> 8) & 0x0F, n & 0xFF])


def section(table_id, body, ext=0, version=0, cni=1, number=0, last=0, syntax=True, private=False,
            length=None, bad_crc=False):
    """A complete section; length overrides section_length, bad_crc spoils the CRC_32."""
    body = bytes(body)
    if syntax:
        rest = bytes([ext >> 8, ext & 0xFF, 0xC0 | (version & 0x1F) << 1 | (cni & 1), number, last]) + body
        n = len(rest) + 4
    else:
        rest = body
        n = len(rest)
    if length is not None:
        n = length
    head = bytes([table_id, (0x80 if syntax else 0) | (0x40 if private else 0) | 0x30 | (n >> 8) & 0x0F, n & 0xFF])
    out = head + rest
    if syntax:
        c = crc32(out) ^ (1 if bad_crc else 0)
        out += c.to_bytes(4, "big")
    return out


def pat(transport_stream_id, programs, **kw):
    body = b"".join(bytes([n >> 8, n & 0xFF, 0xE0 | pid >> 8, pid & 0xFF]) for n, pid in programs)
    return section(0x00, body, ext=transport_stream_id, **kw)


def cat(descriptors=(), **kw):
    return section(0x01, _descs(descriptors), **kw)


def pmt(program_number, pcr_pid, descriptors=(), streams=(), **kw):
    pd = _descs(descriptors)
    body = bytes([0xE0 | pcr_pid >> 8, pcr_pid & 0xFF]) + _len12(len(pd)) + pd
    for stype, pid, sdescs in streams:
        d = _descs(sdescs)
        body += bytes([stype, 0xE0 | pid >> 8, pid & 0xFF]) + _len12(len(d)) + d
    return section(0x02, body, ext=program_number, **kw)


def sdt(transport_stream_id, original_network_id, services=(), table_id=0x42, **kw):
    body = original_network_id.to_bytes(2, "big") + b"\xff"
    for sid, sched, pf, running, ca, sdescs in services:
        d = _descs(sdescs)
        body += sid.to_bytes(2, "big") + bytes([0xFC | sched << 1 | pf])
        body += bytes([running << 5 | ca << 4 | len(d) >> 8, len(d) & 0xFF]) + d
    return section(table_id, body, ext=transport_stream_id, private=True, **kw)


def _ts_loop(first_descs, entries):
    fd = _descs(first_descs)
    loop = b""
    for tsid, onid, edescs in entries:
        d = _descs(edescs)
        loop += tsid.to_bytes(2, "big") + onid.to_bytes(2, "big") + _len12(len(d)) + d
    return _len12(len(fd)) + fd + _len12(len(loop)) + loop


def bat(bouquet_id, descriptors=(), ts=(), **kw):
    return section(0x4A, _ts_loop(descriptors, ts), ext=bouquet_id, private=True, **kw)


def nit(network_id, descriptors=(), ts=(), table_id=0x40, **kw):
    return section(table_id, _ts_loop(descriptors, ts), ext=network_id, **kw)


def eit(service_id, transport_stream_id, original_network_id, events=(), table_id=0x4E, segment_last=None,
        last_table_id=None, **kw):
    number = kw.get("number", 0)
    seg = number if segment_last is None else segment_last
    ltid = table_id if last_table_id is None else last_table_id
    body = transport_stream_id.to_bytes(2, "big") + original_network_id.to_bytes(2, "big") + bytes([seg, ltid])
    for eid, start, duration, running, ca, edescs in events:
        d = _descs(edescs)
        body += eid.to_bytes(2, "big") + start.to_bytes(5, "big") + duration.to_bytes(3, "big")
        body += bytes([running << 5 | ca << 4 | len(d) >> 8, len(d) & 0xFF]) + d
    return section(table_id, body, ext=service_id, private=True, **kw)


def packetize(pid, sections, cc=0, pack=False):
    """TS packets carrying the sections on pid; with pack, sections follow each other in
    the packets (several per packet, a pointer_field to the first that starts in a
    packet), else each section starts a packet. Returns (bytes, cc)."""
    out = bytearray()
    secs = [bytes(s) for s in sections]
    if pack:
        units, starts, pos = [b"".join(secs)], [[]], 0
        for s in secs:
            starts[0].append(pos)
            pos += len(s)
    else:
        units, starts = secs, [[0] for _ in secs]
    for unit, st in zip(units, starts):
        pos = 0
        while pos < len(unit):
            nxt = [s for s in st if s >= pos]
            start = bool(nxt) and nxt[0] < pos + 183
            room = 183 if start or (nxt and nxt[0] == pos + 183) else 184
            head = bytes([0x47, (0x40 if start else 0) | pid >> 8, pid & 0xFF, 0x10 | cc & 0x0F])
            cc = (cc + 1) & 0x0F
            payload = (bytes([nxt[0] - pos]) if start else b"") + unit[pos:pos + room]
            pos += room
            out += head + payload + b"\xff" * (184 - len(payload))
    return bytes(out), cc


def sample_streams():
    """(pid, sections) of a small stream holding every table kind."""
    name = lambda prov, svc: bytes([0x01, len(prov)]) + prov + bytes([len(svc)]) + svc
    streams = [
        (0x0000, [pat(0x0101, [(0, 0x10), (1, 0x100), (2, 0x200)], version=3)]),
        (0x0001, [cat([(0x09, "0b00e1f4"), (0x09, "0100e1f5aabb")], version=1)]),
        (0x0100, [pmt(1, 0x101, [(0x0E, "c00100")], [(0x02, 0x101, [(0x52, "01")]), (0x04, 0x102, [(0x0A, "656e6700")])])]),
        (0x0200, [pmt(2, 0x201, [], [(0x1B, 0x201, []), (0x0F, 0x202, [(0x52, "02")])], version=7)]),
        (0x0011, [sdt(0x0101, 0x2000, [(1, 1, 1, 4, 0, [(0x48, name(b"Prov", b"One"))]),
                                       (2, 0, 1, 1, 1, [(0x48, name(b"Prov", b"Two"))])], version=2),
                  bat(0x1234, [(0x47, b"Bouquet".hex())], [(0x0101, 0x2000, [(0x41, "000101")]), (0x0102, 0x2000, [])],
                      number=0, last=1, version=5),
                  bat(0x1234, [], [(0x0103, 0x2000, [(0x41, "000301")])], number=1, last=1, version=5)]),
        (0x0010, [nit(0x0001, [(0x40, b"Net".hex())], [(0x0101, 0x2000, [(0x41, "000101")])], number=0, last=2),
                  nit(0x0001, [(0x4A, "01012000000101")], [], number=1, last=2),
                  nit(0x0001, [], [(0x0102, 0x2000, []), (0x0103, 0x2000, [(0x5A, "0011223344556677889900")])],
                      number=2, last=2)]),
        (0x0012, [eit(1, 0x0101, 0x2000, [(0x10, 0xE4F3123000, 0x013000, 4, 0, [(0x4D, "656e670474697431027478")])],
                      number=0, last=1, segment_last=1),
                  eit(1, 0x0101, 0x2000, [(0x11, 0xE4F3140000, 0x003000, 1, 0, [])], number=1, last=1, segment_last=1),
                  eit(1, 0x0101, 0x2000, [(0x20 + k, 0xE4F4000000 + k, 0x001000, 1, 0, [(0x54, "1000")]) for k in range(3)],
                      table_id=0x50, number=0, last=8, segment_last=0, last_table_id=0x50),
                  eit(1, 0x0101, 0x2000, [(0x30, 0xE4F5000000, 0x010000, 1, 0, [])],
                      table_id=0x50, number=8, last=8, segment_last=8, last_table_id=0x50)]),
    ]
    return streams


def eit_load(megabytes):
    """EIT-heavy stream: multi-packet EIT schedule sections of many services, with the
    other PSI/SI tables beside them."""
    out = bytearray()
    ccs = {}

    def put(pid, secs):
        data, ccs[pid] = packetize(pid, secs, ccs.get(pid, 0))
        out.extend(data)

    short = [(0x4D, "656e67" + "0a" + "45" * 10 + "20" + "54" * 32), (0x54, "1000")]
    version = 0
    while len(out) < megabytes * 1000000:
        for pid, secs in sample_streams()[:5]:
            put(pid, secs)
        for sid in range(1, 33):
            for number in range(0, 16, 8):
                events = [(number * 40 + k, 0xE4F4000000 + k * 0x100, 0x003000, 1, 0, short) for k in range(40)]
                put(0x12, [eit(sid, 0x0101, 0x2000, events, table_id=0x50, number=number, last=8,
                               segment_last=number, last_table_id=0x50, version=version)])
        version = (version + 1) & 0x1F
    return bytes(out)


def _build(desc):
    desc = dict(desc)
    kind = desc.pop("kind")
    if kind == "raw":
        return bytes.fromhex(desc["hex"])
    fn = {"pat": pat, "cat": cat, "pmt": pmt, "sdt": sdt, "bat": bat, "nit": nit, "eit": eit}[kind]
    for key in ("programs", "streams", "services", "ts", "events"):
        if key in desc:
            desc[key] = [tuple(x) for x in desc[key]]
    return fn(**desc)


def main(argv):
    if len(argv) >= 3 and argv[1] == "sample":
        out = bytearray()
        for pid, secs in sample_streams():
            out += packetize(pid, secs)[0]
        open(argv[2], "wb").write(out)
    elif len(argv) >= 4 and argv[1] == "eit-load":
        open(argv[2], "wb").write(eit_load(float(argv[3])))
    elif len(argv) >= 4 and argv[1] == "json":
        streams = json.load(open(argv[2]))
        out = bytearray()
        for st in streams["streams"]:
            data, _ = packetize(st["pid"], [_build(s) for s in st["sections"]], st.get("cc", 0), st.get("pack", False))
            out += data
        open(argv[3], "wb").write(out)
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
