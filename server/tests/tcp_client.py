#!/usr/bin/python3
"""A scripted TCP client for the command-server tests.

Steps, one per argument:
  c NAME PORT          connect NAME to 127.0.0.1:PORT (TCP_NODELAY, so each send is a segment)
  s NAME HEX           send the bytes
  p MS                 pause
  r NAME MS [HEX]      receive until the data ends with HEX (or, without it, until MS of
                       silence), end of stream or MS without progress; prints
                       "R NAME <hex of data> <1 if the stream ended, else 0>"
  x NAME               close
"""
import socket
import sys
import time

conns = {}


def receive(sock, ms, until):
    data = b""
    eof = False
    deadline = time.monotonic() + ms / 1000.0
    while True:
        if until and data.endswith(until):
            break
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            eof = True
            break
        if not chunk:
            eof = True
            break
        data += chunk
        if not until:
            deadline = time.monotonic() + ms / 1000.0
    return data, eof


def main():
    for step in sys.argv[1:]:
        w = step.split()
        op = w[0]
        if op == "c":
            s = socket.create_connection(("127.0.0.1", int(w[2])), timeout=5)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conns[w[1]] = s
        elif op == "s":
            conns[w[1]].sendall(bytes.fromhex(w[2]) if len(w) > 2 else b"")
        elif op == "p":
            time.sleep(int(w[1]) / 1000.0)
        elif op == "r":
            until = bytes.fromhex(w[3]) if len(w) > 3 else b""
            data, eof = receive(conns[w[1]], int(w[2]), until)
            print("R %s %s %d" % (w[1], data.hex() or "-", 1 if eof else 0), flush=True)
        elif op == "x":
            conns.pop(w[1]).close()
        else:
            sys.exit("unknown step " + step)


main()
