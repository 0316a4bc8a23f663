#!/usr/bin/python3
# Soak of a VIREO server: SESSIONS concurrent clients (default 2000) for
# SECONDS (default 600) each log in, list, download, upload and quit in a
# loop; about one session in ten is cut off at a random step. Every
# download and upload is compared byte for byte. The console stays open
# throughout and is asked at the end whether users online, transfers and
# sockets in use are back to their idle values; the server's resident
# memory is sampled every 30 seconds.
#   bench/soak.py [--sessions N] [--seconds S] [--bin build/vireo] [--cpu C]
# Loopback only; every wait has a time-out. Exit code 0 when nothing leaked
# and every transfer was exact.
import argparse
import asyncio
import http.client
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

TIMEOUT = 30


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Console:
    """The console's API with the session its access token gives."""

    def __init__(self, port, token):
        self.port = port
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", "/?token=" + token)
        r = c.getresponse()
        r.read()
        cookie = r.getheader("Set-Cookie") or ""
        self.cookie = cookie.split(";")[0]

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        c.request("GET", path, headers={"Cookie": self.cookie})
        r = c.getresponse()
        return json.loads(r.read() or b"{}")

    def state(self):
        return self.get("/api/state")

    def diagnostics(self):
        """Records in use and tree locks: all given back when nobody is connected."""
        return self.get("/api/diagnostics")


def number(text):
    m = re.search(r"-?\d+", str(text))
    return int(m.group(0)) if m else None


class Stats:
    sessions = cut = failed = retr_ok = stor_ok = mismatches = 0

    def __init__(self):
        self.faults = []

    def mismatch(self, what):
        """Counts a wrong result; the first few are printed at the end."""
        self.mismatches += 1
        if len(self.faults) < 10:
            self.faults.append(what)


async def reply(reader):
    """One complete reply: (code, text)."""
    first = await asyncio.wait_for(reader.readline(), TIMEOUT)
    if not first:
        raise ConnectionError("closed")
    code = first[:3]
    lines = [first]
    if first[3:4] == b"-":
        while True:
            line = await asyncio.wait_for(reader.readline(), TIMEOUT)
            if not line:
                raise ConnectionError("closed")
            lines.append(line)
            if line[:3] == code and line[3:4] == b" ":
                break
    return int(code), b"".join(lines).decode("latin-1")


async def cmd(reader, writer, line, expect):
    writer.write(line.encode() + b"\r\n")
    code, text = await reply(reader)
    if code // 100 != expect:
        raise RuntimeError("%s -> %s" % (line, text.strip()))
    return text


async def pasv(reader, writer):
    text = await cmd(reader, writer, "PASV", 2)
    h = [int(x) for x in re.search(r"(\d+),(\d+),(\d+),(\d+),(\d+),(\d+)", text).groups()]
    return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", h[4] * 256 + h[5]), TIMEOUT)


async def transfer_in(reader, writer, line):
    dr, dw = await pasv(reader, writer)
    await cmd(reader, writer, line, 1)
    data = await asyncio.wait_for(dr.read(), TIMEOUT)
    dw.close()
    code, text = await reply(reader)
    if code != 226:
        raise RuntimeError("%s -> %s" % (line, text.strip()))
    return data


async def session(port, worker, n, args, stats):
    cut_at = random.randrange(7) if random.random() < 0.1 else -1
    reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), TIMEOUT)
    try:
        step = 0

        def cut():
            nonlocal step
            step += 1
            return step - 1 == cut_at

        await reply(reader)
        if cut():
            return "cut"
        await cmd(reader, writer, "USER soak", 3)
        await cmd(reader, writer, "PASS soak", 2)
        if cut():
            return "cut"
        await cmd(reader, writer, "TYPE I", 2)
        listing = await transfer_in(reader, writer, "LIST /pub")
        if b"down.bin" not in listing:
            stats.mismatch("LIST /pub without down.bin: %r" % listing[:300])
        if cut():
            return "cut"
        data = await transfer_in(reader, writer, "RETR /pub/down.bin")
        if data == args.down:
            stats.retr_ok += 1
        else:
            stats.mismatch("RETR gave %d bytes of %d, first difference at %d" % (
                len(data), len(args.down),
                next((i for i, (a, b) in enumerate(zip(data, args.down)) if a != b),
                     min(len(data), len(args.down)))))
        if cut():
            return "cut"
        name = "/up/w%d-%d.bin" % (worker, n % 3)
        body = args.down[: 1000 + (worker * 7919 + n) % 30000]
        dr, dw = await pasv(reader, writer)
        await cmd(reader, writer, "STOR " + name, 1)
        if cut():
            dw.close()
            return "cut"
        dw.write(body)
        await dw.drain()
        dw.close()
        await dw.wait_closed()
        code, text = await reply(reader)
        if code != 226:
            raise RuntimeError("STOR -> " + text.strip())
        with open(args.served + name, "rb") as f:
            got = f.read()
            if got == body:
                stats.stor_ok += 1
            else:
                stats.mismatch("STOR %s: file has %d bytes, %d sent" % (name, len(got), len(body)))
        if cut():
            return "cut"
        await cmd(reader, writer, "QUIT", 2)
        return "ok"
    finally:
        writer.close()


async def worker(port, i, args, stats, deadline):
    n = 0
    await asyncio.sleep(random.random() * 5)  # spread the first connections
    while time.monotonic() < deadline:
        try:
            r = await session(port, i, n, args, stats)
            if r == "cut":
                stats.cut += 1
            else:
                stats.sessions += 1
        except Exception as e:  # noqa: BLE001 - counted and reported
            stats.failed += 1
            if stats.failed <= 5:
                print("session failed:", repr(e), file=sys.stderr)
            await asyncio.sleep(0.5)
        n += 1


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sessions", type=int, default=2000)
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--bin", default="build/vireo")
    ap.add_argument("--cpu", default=None)
    ap.add_argument("--vfs", action="store_true", help="serve through the virtual file system")
    args = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    top = tempfile.mkdtemp(prefix="vireo-soak-")
    work, args.served = top + "/work", top + "/ftp"
    os.makedirs(work)
    os.makedirs(args.served + "/pub")
    os.makedirs(args.served + "/up")
    args.down = random.Random(7).randbytes(64 * 1024)
    with open(args.served + "/pub/down.bin", "wb") as f:
        f.write(args.down)
    port, cport = free_port(), free_port()
    with open(work + "/RozEverar.ini", "w", newline="") as f:
        f.write("[Options Tab]\r\nGo Online=1\r\n")
        if args.vfs:
            f.write("Autostart VfSys=1\r\nVfSys Path=%s,ftp\r\n" % args.served)
        f.write("[IS_CONSOLE]\r\nCK_PORT=%d\r\nCK_MAXUSERS=100000\r\nCK_MAXANON=100000\r\n" % port)
        if os.geteuid() == 0:  # a benchmark machine may run everything as root
            f.write("[Service]\r\nAllow Root=1\r\n")
    rights = ('"recursive": true, "read": true, "list": true, "write": true, '
              '"delete": true, "create": true, "remove": true')
    with open(top + "/accounts.json", "w") as f:
        f.write('{"users": [{"name": "soak", "password": "soak", "maxLogins": 0, "paths": '
                '[{"path": "%s", "root": true, "home": true, "map": true, %s}]}]}'
                % (args.served, rights))
    subprocess.run([args.bin, "--workdir", work, "accounts", "import", top + "/accounts.json"],
                   check=True, stdout=subprocess.DEVNULL)
    cmdline = [args.bin, "--workdir", work, "--console", "127.0.0.1:%d" % cport]
    if args.cpu:
        cmdline = ["taskset", "-c", args.cpu] + cmdline
    # The server's own error output is kept and shown if it dies (a sanitizer's report).
    errors = open(top + "/stderr.txt", "w+b")
    server = subprocess.Popen(cmdline, stdout=subprocess.DEVNULL, stderr=errors)
    try:
        for _ in range(100):
            if os.path.exists(work + "/console.token"):
                break
            time.sleep(0.1)
        console = Console(cport, open(work + "/console.token").read().strip())
        # The console goes online on Start; with a console, "Go Online" does it at start.
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), 1).close()
                break
            except OSError:
                time.sleep(0.1)
        # The baseline once the probe connection above has gone.
        idle = {}
        for _ in range(50):
            idle = console.state().get("displays", {})
            if number(idle.get("users")) == 0:
                break
            time.sleep(0.1)
        rss = [rss_kib(server.pid)]
        stats = Stats()
        deadline = time.monotonic() + args.seconds
        tasks = [asyncio.create_task(worker(port, i, args, stats, deadline))
                 for i in range(args.sessions)]
        while time.monotonic() < deadline:
            await asyncio.sleep(min(30, max(0.1, deadline - time.monotonic())))
            rss.append(rss_kib(server.pid))
            console.state()  # the console is used throughout
        await asyncio.wait_for(asyncio.gather(*tasks), args.seconds + 120)
        # Idle checks and orderly closes need a moment.
        end = {}
        for _ in range(30):
            time.sleep(1)
            end = console.state().get("displays", {})
            if all(number(end.get(k)) == number(idle.get(k)) for k in ("users", "transfers", "sockets")):
                break
        rss.append(rss_kib(server.pid))
        print("cores: %d   sessions: %d   seconds: %d" % (os.cpu_count(), args.sessions, args.seconds))
        print("| completed | cut off | failed | exact RETR | exact STOR | mismatches |")
        print("|---|---|---|---|---|---|")
        print("| %d | %d | %d | %d | %d | %d |" % (stats.sessions, stats.cut, stats.failed,
                                                 stats.retr_ok, stats.stor_ok, stats.mismatches))
        for what in stats.faults:
            print("mismatch:", what)
        print("counters idle before:", idle)
        print("counters after:      ", end)
        print("RSS KiB samples:", rss)
        back = all(number(end.get(k)) == number(idle.get(k)) for k in ("users", "transfers", "sockets"))
        diag = console.diagnostics()
        print("held after:          ", diag)
        released = diag.get("accountsInUse") == 0 and diag.get("treeLocks") == 0
        alive = server.poll() is None
        if not alive:
            errors.seek(0)
            sys.stderr.write(errors.read()[-20000:].decode("utf-8", "replace"))
        ok = back and released and alive and stats.mismatches == 0
        print("server alive: %s   counters back: %s   records and tree released: %s   result: %s"
              % (alive, back, released, "OK" if ok else "FAILED"))
        return 0 if ok else 1
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
