#!/usr/bin/python3
# Probes of one FTP server for bench/compare.sh, with Python's ftplib:
#   peer_probe.py list PORT USER PASS DIR   seconds for LIST DIR (command to last
#                                           byte), median of 3, and the bytes
#   peer_probe.py mlsd PORT USER PASS DIR   the same for MLSD DIR
#   peer_probe.py noop PORT USER PASS N     NOOP round trip p99 in ms over N NOOPs
#   peer_probe.py stream PORT USER PASS FILE  RETR FILE in binary mode into a plain
#                                           socket with a 4 MiB receive buffer
#                                           (SO_RCVBUF, set before connecting), read
#                                           into 4 MiB: MB/s from the command to the
#                                           last byte, median of 5, and the bytes
# Loopback only; every socket has a time-out.
import ftplib
import socket
import sys
import time


def session(port, user, password):
    f = ftplib.FTP()
    f.connect("127.0.0.1", int(port), timeout=60)
    f.login(user, password)
    return f


def list_dir(port, user, password, path, verb="LIST"):
    f = session(port, user, password)
    runs = []
    size = 0
    for _ in range(3):
        t = time.perf_counter()
        f.voidcmd("TYPE A")
        conn = f.transfercmd(verb + " " + path)
        size = 0
        while True:
            b = conn.recv(1 << 20)
            if not b:
                break
            size += len(b)
        conn.close()
        f.voidresp()
        runs.append(time.perf_counter() - t)
    f.quit()
    runs.sort()
    print("%.3f %d" % (runs[1], size))


def noop(port, user, password, n):
    f = session(port, user, password)
    rtt = []
    for _ in range(int(n)):
        t = time.perf_counter()
        f.voidcmd("NOOP")
        rtt.append((time.perf_counter() - t) * 1000)
    f.quit()
    rtt.sort()
    print("%.3f" % rtt[int(len(rtt) * 0.99) - 1])


def stream(port, user, password, name):
    f = session(port, user, password)
    f.voidcmd("TYPE I")
    buf = bytearray(4 << 20)
    view = memoryview(buf)
    runs = []
    size = 0
    for _ in range(5):
        host, dport = ftplib.parse227(f.sendcmd("PASV"))
        d = socket.socket()
        d.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, len(buf))
        d.settimeout(60)
        d.connect((host, dport))
        t = time.perf_counter()
        f.sendcmd("RETR " + name)  # 150: the data follow
        size = 0
        while True:
            n = d.recv_into(view)
            if not n:
                break
            size += n
        secs = time.perf_counter() - t
        d.close()
        f.voidresp()
        runs.append(size / secs / 1e6)
    f.quit()
    runs.sort()
    print("%.0f %d" % (runs[2], size))


if __name__ == "__main__":
    mode, args = sys.argv[1], sys.argv[2:]
    mlsd = lambda *a: list_dir(*a, verb="MLSD")
    {"list": list_dir, "mlsd": mlsd, "noop": noop, "stream": stream}[mode](*args)
