#!/usr/bin/python3
"""A scripted TCP client of the command ports.

Steps, one per argument:
  c NAME PORT [RCVBUF]       connect NAME to 127.0.0.1:PORT (TCP_NODELAY: each send is a segment),
                             with a receive buffer of RCVBUF bytes when given
  C NAME PORT                try to connect; prints "C NAME 1" when connected, "C NAME 0" when refused
  s NAME HEX                 send the bytes
  f NAME FILE PIECE          send the file's bytes in pieces of PIECE bytes
  r NAME MS [FILE]           receive one reply: the head up to its closing "#\\n", then CONTENT-LENGTH
                             bytes when the head announces them; stops early at the end of the stream
                             or after MS without data. Prints "R NAME <hex or -> <1 if the stream
                             ended, else 0>"; with FILE the data goes there and "-" is printed
  u NAME MS [HEX]            receive until the data ends with HEX (or, without it, until MS of
                             silence), the end of the stream, or MS without progress; prints as "r"
  l NAME MS CHUNK PAUSE FILE receive one reply as "r" does into FILE, as a slow reader: after each
                             CHUNK bytes taken, pause PAUSE ms
  e NAME MS                  wait for the end of the stream; prints "E NAME <1 if it ended>"
  p MS                       pause
  x NAME                     close
"""
import re
import socket
import sys
import time

conns = {}
# Bytes received behind the last reply that "r" returned.
pending = {}


def fill(name, deadline, most=65536):
    """The next chunk before deadline: None at the deadline, b"" at the end of the stream."""
    sock = conns[name]
    left = deadline - time.monotonic()
    if left <= 0:
        return None
    sock.settimeout(left)
    try:
        chunk = sock.recv(most)
    except socket.timeout:
        return None
    except ConnectionResetError:
        return b""
    return chunk


def receive_reply(name, ms, chunk_size=0, pause_ms=0):
    data = bytearray(pending.get(name, b""))
    eof = False
    deadline = time.monotonic() + ms / 1000.0
    need = None
    taken = 0
    while True:
        if need is None:
            end = data.find(b"#\n#\n")
            if end >= 0:
                head = data[: end + 4]
                m = re.search(rb"CONTENT-LENGTH:(\d+)#\n", head)
                need = len(head) + (int(m.group(1)) if m else 0)
        if need is not None and len(data) >= need:
            pending[name] = bytes(data[need:])
            return bytes(data[:need]), False
        if chunk_size and taken >= chunk_size:
            time.sleep(pause_ms / 1000.0)
            taken = 0
            deadline = time.monotonic() + ms / 1000.0
        chunk = fill(name, deadline, chunk_size - taken if chunk_size else 65536)
        if chunk is None:
            break
        if not chunk:
            eof = True
            break
        data += chunk
        taken += len(chunk)
        deadline = time.monotonic() + ms / 1000.0
    pending[name] = b""
    return bytes(data), eof


def receive_until(name, ms, until):
    data = pending.pop(name, b"")
    eof = False
    deadline = time.monotonic() + ms / 1000.0
    while not (until and data.endswith(until)):
        chunk = fill(name, deadline)
        if chunk is None:
            break
        if not chunk:
            eof = True
            break
        data += chunk
        if not until:
            deadline = time.monotonic() + ms / 1000.0
    return data, eof


def connect(port, rcvbuf=0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        raise
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def received(name, data, eof):
    print("R %s %s %d" % (name, data.hex() or "-", 1 if eof else 0), flush=True)


def main():
    for step in sys.argv[1:]:
        w = step.split()
        op = w[0]
        if op == "c":
            conns[w[1]] = connect(int(w[2]), int(w[3]) if len(w) > 3 else 0)
        elif op == "C":
            try:
                conns[w[1]] = connect(int(w[2]))
                print("C %s 1" % w[1], flush=True)
            except OSError:
                print("C %s 0" % w[1], flush=True)
        elif op == "s":
            conns[w[1]].sendall(bytes.fromhex(w[2]) if len(w) > 2 else b"")
        elif op == "f":
            with open(w[2], "rb") as f:
                data = f.read()
            piece = int(w[3])
            for i in range(0, len(data), piece):
                conns[w[1]].sendall(data[i : i + piece])
        elif op == "r":
            data, eof = receive_reply(w[1], int(w[2]))
            if len(w) > 3:
                with open(w[3], "wb") as f:
                    f.write(data)
                print("R %s - %d" % (w[1], 1 if eof else 0), flush=True)
            else:
                received(w[1], data, eof)
        elif op == "l":
            data, eof = receive_reply(w[1], int(w[2]), int(w[3]), int(w[4]))
            with open(w[5], "wb") as f:
                f.write(data)
            print("R %s - %d" % (w[1], 1 if eof else 0), flush=True)
        elif op == "u":
            until = bytes.fromhex(w[3]) if len(w) > 3 else b""
            received(w[1], *receive_until(w[1], int(w[2]), until))
        elif op == "e":
            deadline = time.monotonic() + int(w[2]) / 1000.0
            ended = False
            while True:
                chunk = fill(w[1], deadline)
                if chunk is None:
                    break
                if not chunk:
                    ended = True
                    break
            print("E %s %d" % (w[1], 1 if ended else 0), flush=True)
        elif op == "p":
            time.sleep(int(w[1]) / 1000.0)
        elif op == "x":
            conns.pop(w[1]).close()
        else:
            sys.exit("unknown step " + step)


main()
