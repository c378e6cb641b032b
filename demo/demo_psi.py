#!/usr/bin/python3
"""Helpers of tools/demo.

  demo_psi.py make DOC OUT          prepared TS file of the PSI/SI document DOC (by tsgen.py)
  demo_psi.py first-frames TS       frame numbers (1-based) of each table's first packet
  demo_psi.py periods TS UNITS CONF measured repetition period of each table against CONF
"""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TSGEN = os.path.join(REPO, 'psi', 'tests', 'tsgen.py')


def packets(path):
    data = open(path, 'rb').read()
    return [data[i:i + 188] for i in range(0, len(data) - 187, 188)]


def section_start(p):
    """(pid, table_id, table_id_extension, section_number) of a packet that starts a section, or None."""
    if p[0] != 0x47 or not p[1] & 0x40:
        return None
    pid = (p[1] & 0x1f) << 8 | p[2]
    afc = p[3] >> 4 & 3
    if not afc & 1:
        return None
    off = 4 + (1 + p[4] if afc & 2 else 0)
    off += 1 + p[off]
    if off + 8 > 188:
        return None
    tid = p[off]
    return pid, tid, p[off + 3] << 8 | p[off + 4], p[off + 6]


def table_name(pid, tid):
    names = {0x00: 'PAT', 0x01: 'CAT', 0x02: 'PMT', 0x40: 'NIT actual', 0x41: 'NIT other', 0x42: 'SDT actual',
             0x46: 'SDT other', 0x4a: 'BAT', 0x4e: 'EIT p/f actual', 0x4f: 'EIT p/f other'}
    if tid in names:
        return names[tid]
    return 'EIT schedule' if 0x50 <= tid <= 0x6f else 'table 0x%02x' % tid


def period_key(pid, tid):
    if pid == 0x00:
        return 'PAT_PERIOD'
    if pid == 0x01:
        return 'CAT_PERIOD'
    if pid == 0x10:
        return 'NIT_PERIOD'
    if pid == 0x11:
        return 'BAT_PERIOD' if tid == 0x4a else 'SDT_PERIOD'
    if pid == 0x12:
        return 'EIT_PERIOD'
    return 'PMT_PERIOD'


def first_frames(ts):
    seen, out = set(), []
    for n, p in enumerate(packets(ts), 1):
        s = section_start(p)
        if s and s[:3] not in seen:
            seen.add(s[:3])
            out.append(n)
    print(' '.join(map(str, out)))


def periods(ts, units, conf, since_us=None):
    """Prints the table of measured against configured periods; its rows
    (name, pid, table id extension, sent, measured ms, configured ms or None).
    With since_us, only the packets sent after that time (the emulator's
    monotonic clock, in microseconds) count."""
    cfg = {e.tag: e.text.strip() for e in ET.parse(conf).getroot()}
    rows = [l.split(',') for l in open(units).read().split()]
    times = [int(r[0]) for r in rows if int(r[2]) == 0]
    pkts = packets(ts)
    if len(times) != len(pkts):
        sys.exit('demo: units.csv and port_0.ts disagree (%d units, %d packets)' % (len(times), len(pkts)))
    starts = {}
    for t, p in zip(times, pkts):
        s = section_start(p)
        if s and s[3] == 0 and (since_us is None or t > since_us):
            starts.setdefault(s[:3], []).append(t)
    print('   %-16s %6s %6s %7s %14s %14s' % ('table', 'PID', 'id', 'sent', 'measured ms', 'configured ms'))
    out = []
    for (pid, tid, ext), ts_ in sorted(starts.items()):
        iv = [(b - a) / 1000.0 for a, b in zip(ts_, ts_[1:])]
        mean = sum(iv) / len(iv) if iv else float('nan')
        conf_ms = cfg.get(period_key(pid, tid))
        print('   %-16s 0x%04x 0x%04x %7d %14.1f %14s' % (table_name(pid, tid), pid, ext, len(ts_), mean,
                                                          conf_ms or '?'), flush=True)
        out.append((table_name(pid, tid), pid, ext, len(ts_), mean, int(conf_ms) if conf_ms else None))
    return out


def make(doc, out):
    """The prepared TS file of the document, written by the independent Python generator."""
    root = ET.parse(doc).getroot().find('PSI_SI')
    if root is None:
        sys.exit('demo: %s has no TS_INFO.PSI_SI' % doc)
    num = lambda text: int(text.strip().split('(')[0].split()[0], 0)
    psi = {'pat': {}, 'pmts': [], 'sdt': {}, 'nit': {}}
    pat = root.find('PAT/SECTION')
    psi['pat'] = {'tsid': num(pat.findtext('transport_stream_id')),
                   'programs': [(num(p.findtext('program_number')), num(p.findtext('pmt_pid')))
                                for p in pat.findall('program/program_num')]}
    for prog in root.findall('PMTs/program'):
        s = prog.find('SECTION')
        psi['pmts'].append({'pid': num(prog.get('pmt_pid')), 'program': num(s.findtext('program_number')),
                             'pcr_pid': num(s.findtext('pcr_pid')),
                             'streams': [(num(st.get('type')), num(st.findtext('elementary_pid')))
                                         for st in s.findall('components/stream_type')]})
    sdt = root.find('SDT_ACTUAL/SECTION')
    services = []
    for sv in sdt.findall('services/service_id'):
        d = sv.find('Descriptor')
        data = bytes(int(x, 16) for x in d.findtext('descriptor_data/text').split())
        plen = data[1]
        services.append((num(sv.get('id')), data[0], data[2:2 + plen], data[3 + plen:3 + plen + data[2 + plen]]))
    psi['sdt'] = {'tsid': num(sdt.findtext('transport_stream_id')),
                   'onid': num(sdt.findtext('original_network_id')), 'services': services}
    nit = root.find('NIT/SECTION')
    name = bytes(int(x, 16) for x in nit.findtext('network_descriptor_info/Descriptor/descriptor_data/text').split())
    psi['nit'] = {'network_id': num(nit.findtext('network_id')), 'name': name,
                   'streams': [(num(t.findtext('transport_stream_id')), num(t.findtext('original_network_id')))
                               for t in nit.findall('transport_stream_loop_info/transport_stream')]}
    write_with_tsgen(psi, out)


def write_with_tsgen(psi, out):
    sys.path.insert(0, os.path.dirname(TSGEN))
    import tsgen
    tables = [(0x0000, [tsgen.pat(psi['pat']['tsid'], psi['pat']['programs'])])]
    for p in psi['pmts']:
        tables.append((p['pid'], [tsgen.pmt(p['program'], p['pcr_pid'], [], [(t, pid, []) for t, pid in p['streams']])]))
    sdt = psi['sdt']
    services = [(sid, 0, 1, 4, 0, [(0x48, bytes([stype, len(prov)]) + prov + bytes([len(name)]) + name)])
                for sid, stype, prov, name in sdt['services']]
    tables.append((0x0011, [tsgen.sdt(sdt['tsid'], sdt['onid'], services)]))
    nit = psi['nit']
    tables.append((0x0010, [tsgen.nit(nit['network_id'], [(0x40, nit['name'])], [(t, o, []) for t, o in nit['streams']])]))
    data = b''.join(tsgen.packetize(pid, secs)[0] for pid, secs in tables)
    open(out, 'wb').write(data)


if __name__ == '__main__':
    a = sys.argv[1:]
    if len(a) == 3 and a[0] == 'make':
        make(a[1], a[2])
    elif len(a) == 2 and a[0] == 'first-frames':
        first_frames(a[1])
    elif len(a) == 4 and a[0] == 'periods':
        periods(a[1], a[2], a[3])
    else:
        sys.exit(__doc__)
