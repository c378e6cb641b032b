"""Helpers of the system tests: they run as COMMAND of tools/device, inside the
device's sandbox, next to a running halyx."""
import os
import socket
import subprocess
import sys
import time

BUILD = os.path.abspath(os.environ.get("HX_BUILD_DIR", "build"))
CTL = os.path.join(BUILD, "bin", "fpga_emu_ctl")
REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def fail(msg):
    sys.stderr.write("FAIL: %s\n" % msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def request(cmdline, attrs=(), port=1234, timeout=10.0, body=b""):
    """One request on the command port; the reply items (without the closing one)."""
    head = "MUX#\n" + cmdline + "#\n" + "".join(a + "#\n" for a in attrs) + "#\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head.encode("ascii") + body)
        data = b""
        while not data.endswith(b"#\n#\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    text = data.decode("latin-1")
    return [i for i in text.split("#\n") if i]


def reply_code(items):
    """The code of a reply ("501 ..." is its second item), or -1."""
    for it in items[1:2]:
        try:
            return int(it.split()[0])
        except (ValueError, IndexError):
            pass
    return -1


def data_request(cmdline, attrs=(), port=1234, timeout=20.0):
    """A request whose reply carries data after its head (CONTENT-LENGTH): (items, data)."""
    head = "MUX#\n" + cmdline + "#\n" + "".join(a + "#\n" for a in attrs) + "#\n"
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(head.encode("ascii"))
        data = b""
        while b"#\n#\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        h, _, rest = data.partition(b"#\n#\n")
        items = [i for i in h.decode("latin-1").split("#\n") if i]
        length = None
        for it in items:
            if it.upper().startswith("CONTENT-LENGTH:"):
                length = int(it.split(":", 1)[1])
        if length is not None:
            while len(rest) < length:
                chunk = s.recv(65536)
                if not chunk:
                    break
                rest += chunk
            rest = rest[:length]
        else:
            s.settimeout(1.0)
            try:
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    rest += chunk
            except socket.timeout:
                pass
    return items, rest


def wait_for(fn, timeout, step=0.05):
    end = time.monotonic() + timeout
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > end:
            return v
        time.sleep(step)


def proc_stat(pid):
    """(state, ppid) of a process, or None."""
    try:
        s = open("/proc/%d/stat" % pid).read()
    except OSError:
        return None
    rest = s[s.rindex(")") + 2:].split()
    return rest[0], int(rest[1])


def cmdline(pid):
    try:
        return open("/proc/%d/cmdline" % pid, "rb").read().split(b"\0")[:-1]
    except OSError:
        return None


def pids():
    return sorted(int(p) for p in os.listdir("/proc") if p.isdigit())


def halyx_pid():
    """The running halyx (a zombie does not count), or None."""
    for p in pids():
        st = proc_stat(p)
        if st and st[0] != "Z" and cmdline(p) and os.path.basename(cmdline(p)[0]) == b"halyx":
            return p
    return None


def children(parent):
    """[(pid, [words])] of the live children of parent, by pid."""
    out = []
    for p in pids():
        st = proc_stat(p)
        if st and st[1] == parent and st[0] != "Z":
            c = cmdline(p)
            if c:
                out.append((p, [w.decode() for w in c]))
    return out


def child_of(parent, argv0):
    for p, words in children(parent):
        if words and words[0] == argv0:
            return p
    return None


def alive(pid):
    st = proc_stat(pid)
    return st is not None and st[0] != "Z"


def ctl(*args):
    return subprocess.run([CTL, "--socket", "/dev/fpga_dev"] + list(args), capture_output=True, text=True,
                          check=True).stdout


def table(tb_id, port=0):
    return ctl("table", str(tb_id), str(port))


def shm_segments():
    """Lines of the SysV shared memory segments of this IPC namespace."""
    out = []
    for line in open("/proc/sysvipc/shm").read().splitlines()[1:]:
        if line.strip():
            out.append(line.split())
    return out


def tshark_fields(path, fields, display=None, extra=()):
    cmd = ["tshark", "-r", path, "-o", "mpeg_sect.verify_crc:TRUE", "-T", "fields"]
    for f in fields:
        cmd += ["-e", f]
    if display:
        cmd += ["-Y", display]
    cmd += list(extra)
    r = subprocess.run(cmd, capture_output=True, text=True)
    return [line.split("\t") for line in r.stdout.splitlines() if line.strip()]


def program_exists(name):
    return os.access(os.path.join(BUILD, "bin", name), os.X_OK)


def start_halyx(wd, log):
    """A new halyx in wd (as tools/device starts it), its output appended to log; the Popen."""
    return subprocess.Popen(["./halyx", "-c", "/home/httpd/saved_conf/equip_config.xml"], cwd=wd,
                            stdout=log, stderr=subprocess.STDOUT)


def command_port_ready(timeout=20.0):
    def ready():
        try:
            return reply_code(request("DEVICE_READY", timeout=0.5)) == 602
        except OSError:
            return False
    return wait_for(ready, timeout, 0.05)


class StateBlock:
    """View of the shared device-state block named by run/shm_id: read-only,
    or writable for taking a one-shot word."""
    MUX_PROG_CONF_FLAG = 256
    INIT_DONE_FLAG = 9612
    MUX_PROG_CONF_PATH = 9616
    PSI_TS_PATH = 16016
    SCAN_XML_PATH = 29016
    FEATURE_FLAGS = 71488
    ASI_IN_NUM = 71492
    ASI_OUT_NUM = 71496
    MUX_PORT_NUM = 71500
    IP_IN_NUM = 71760
    VEKTA_APPLY_ACK = 69440
    DEVICE_ID = 71816
    DEVICE_ID_LEN = 28

    def __init__(self, writable=False):
        import ctypes
        self.ct = ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        libc.shmat.restype = ctypes.c_void_p
        libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        self.id = int(open("/home/httpd/run/shm_id").read().split()[0])
        addr = libc.shmat(self.id, None, 0 if writable else 0o10000)  # SHM_RDONLY
        if addr in (None, ctypes.c_void_p(-1).value):
            raise OSError("shmat %d failed" % self.id)
        self.addr = addr
        self.libc = libc

    def close(self):
        self.libc.shmdt(self.ct.c_void_p(self.addr))

    def int(self, off, index=0):
        return self.ct.c_int32.from_address(self.addr + off + 4 * index).value

    def set_int(self, off, index, value):
        self.ct.c_int32.from_address(self.addr + off + 4 * index).value = value

    def bytes(self, off, size):
        return self.ct.string_at(self.addr + off, size)

    def text(self, off, size, index):
        raw = self.ct.string_at(self.addr + off + size * index, size)
        return raw.split(b"\0")[0].decode("latin-1")
