#!/usr/bin/env python3
"""FTPS figures of one running server on loopback (printed, never checked).

  ftps_bench.py transfer --port P --pid PID --user U --pass W --dir D [--mib N]
      RETR and STOR of an N MiB file (default 1024) in passive mode: plain
      FTP, then PROT P over TLS 1.2 with ECDHE-ECDSA-AES128-GCM-SHA256 and
      with ECDHE-ECDSA-CHACHA20-POLY1305 (Python's ssl cannot pick TLS 1.3
      suites); MB/s and the server's CPU seconds per GiB (/proc of PID and
      its children).
  ftps_bench.py setups --port P --pid PID --user U --pass W [--clients 50] [--count 2000]
      TLS session set-ups per second (connect, AUTH TLS, USER, PASS, QUIT),
      with the NOOP round-trip p99 of one idle TLS client meanwhile.
  ftps_bench.py memory --port P --pid PID --user U --pass W [--idle 200]
      PSS rise of the server's process tree per idle logged-in TLS session.
  ftps_bench.py parallel --port P --pid PID --user U --pass W --dir D [--mib N] [--streams 8]
      The same RETR and STOR with that many sessions at once (a process each,
      all logged in before the clock starts): aggregate MB/s and the
      server's CPU seconds per GiB; modes as for transfer (default: aes).
With --cwd C every session changes to C after the log-in (D is then that
directory as this process sees it).
Data connections resume the control connection's session (servers that
require it refuse them otherwise).
"""
import argparse, ftplib, multiprocessing, os, socket, ssl, statistics, sys, threading, time

BUF = 256 * 1024


def ctx_for(cipher):
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    if cipher:
        c.maximum_version = ssl.TLSVersion.TLSv1_2
        c.set_ciphers(cipher)
    return c


class Ftps(ftplib.FTP_TLS):
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size


def tree_pids(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        try:
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/children") as f:
                    todo += [int(x) for x in f.read().split()]
        except OSError:
            pass
    return out


def cpu_seconds(pid):
    total = 0.0
    tick = os.sysconf("SC_CLK_TCK")
    for p in tree_pids(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            # utime, stime, cutime, cstime (the children that ended count too)
            total += sum(int(x) for x in fields[11:15]) / tick
        except OSError:
            pass
    return total


def pss_kib(pid):
    total = 0
    for p in tree_pids(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def session(a, cipher, tls=True):
    f = Ftps(context=ctx_for(cipher), timeout=60) if tls else ftplib.FTP(timeout=60)
    f.connect("127.0.0.1", a.port)
    f.login(a.user, a.password)
    if tls:
        f.prot_p()
    f.voidcmd("TYPE I")
    if a.cwd:
        f.cwd(a.cwd)
    return f


MODES = {"plain": ("plain", False, None),
         "aes": ("TLS AES-128-GCM", True, "ECDHE-ECDSA-AES128-GCM-SHA256"),
         "chacha": ("TLS CHACHA20-POLY1305", True, "ECDHE-ECDSA-CHACHA20-POLY1305")}


def make_file(a, name):
    with open(os.path.join(a.dir, name), "wb") as out:
        chunk = os.urandom(1024 * 1024)
        for _ in range(a.mib):
            out.write(chunk)


def retr(f, name, tls):
    """Downloads name and drops the bytes; the count."""
    conn = f.transfercmd("RETR " + name)
    got = 0
    while True:
        b = conn.recv(BUF)
        if not b:
            break
        got += len(b)
    if tls:
        try:
            conn.unwrap()
        except (OSError, ssl.SSLError):
            pass
    conn.close()
    f.voidresp()
    return got


def stor(f, name, tls, size):
    """Uploads size bytes from memory as name; the count."""
    data = os.urandom(BUF)
    conn = f.transfercmd("STOR " + name)
    sent = 0
    while sent < size:
        conn.sendall(data)
        sent += len(data)
    if tls:
        conn.unwrap()
    conn.close()
    f.voidresp()
    return sent


def transfer(a):
    name = "ftps-bench.bin"
    size = a.mib * 1024 * 1024
    make_file(a, name)
    if not a.no_header:
        print(f"| {'server | ' if a.label else ''}mode | RETR MB/s | RETR CPU s/GiB | STOR MB/s | STOR CPU s/GiB |")
        print("|---|---|---|---|---|" + ("---|" if a.label else ""))
    for label, tls, cipher in (MODES[m] for m in (a.modes or "plain,aes,chacha").split(",")):
        row = ([a.label] if a.label else []) + [label]
        try:
            f = session(a, cipher, tls)
            for move in (lambda: retr(f, name, tls), lambda: stor(f, "ftps-bench-up.bin", tls, size)):
                c0, t0 = cpu_seconds(a.pid), time.monotonic()
                moved = move()
                t, c = time.monotonic() - t0, cpu_seconds(a.pid) - c0
                row += [f"{moved / t / 1e6:.0f}", f"{c * (1 << 30) / moved:.2f}"]
            f.quit()
        except Exception as e:  # noqa: BLE001 - the row says what failed
            row += [f"failed: {e}"]
        print("| " + " | ".join(row) + " |", flush=True)
    for n in (name, "ftps-bench-up.bin"):
        try:
            os.remove(os.path.join(a.dir, n))
        except OSError:
            pass


def stream(a, cipher, tls, up, i, ready, results):
    """One session of a parallel run: logs in, waits for the others, moves the file."""
    try:
        f = session(a, cipher, tls)
        ready.wait(60)
        if up:
            moved = stor(f, "ftps-par-up%d.bin" % i, tls, a.mib * 1024 * 1024)
        else:
            moved = retr(f, "ftps-bench.bin", tls)
        f.quit()
        results.put(moved)
    except Exception as e:  # noqa: BLE001 - reported by the parent
        results.put("%s" % e)


def parallel(a):
    make_file(a, "ftps-bench.bin")
    if not a.no_header:
        print(f"| {'server | ' if a.label else ''}mode | RETR MB/s | RETR CPU s/GiB | STOR MB/s | STOR CPU s/GiB |")
        print("|---|---|---|---|---|" + ("---|" if a.label else ""))
    for label, tls, cipher in (MODES[m] for m in (a.modes or "aes").split(",")):
        row = ([a.label] if a.label else []) + ["%s x%d" % (label, a.streams)]
        for up in (False, True):
            ready = multiprocessing.Barrier(a.streams + 1)
            results = multiprocessing.Queue()
            procs = [multiprocessing.Process(target=stream, args=(a, cipher, tls, up, i, ready, results))
                     for i in range(a.streams)]
            for p in procs:
                p.start()
            try:
                ready.wait(60)
                c0, t0 = cpu_seconds(a.pid), time.monotonic()
                got = [results.get(timeout=600) for _ in procs]
                t, c = time.monotonic() - t0, cpu_seconds(a.pid) - c0
            except Exception as e:  # noqa: BLE001 - a session did not come
                got = ["%s" % (e or type(e).__name__)]
            for p in procs:
                p.join(30)
                if p.is_alive():
                    p.kill()
            bad = [g for g in got if not isinstance(g, int)]
            if bad:
                row += ["failed: " + bad[0], ""]
            else:
                moved = sum(got)
                row += [f"{moved / t / 1e6:.0f}", f"{c * (1 << 30) / moved:.2f}"]
            for i in range(a.streams):
                try:
                    os.remove(os.path.join(a.dir, "ftps-par-up%d.bin" % i))
                except OSError:
                    pass
        print("| " + " | ".join(row) + " |", flush=True)
    try:
        os.remove(os.path.join(a.dir, "ftps-bench.bin"))
    except OSError:
        pass


def setups(a):
    ctx = ctx_for(None)
    done = [0]
    failed = [0]
    lock = threading.Lock()
    stop = threading.Event()
    deadline = time.monotonic() + a.seconds

    def worker():
        while not stop.is_set():
            with lock:
                if done[0] + failed[0] >= a.count or time.monotonic() > deadline:
                    return
            try:
                f = ftplib.FTP_TLS(context=ctx, timeout=20)
                f.connect("127.0.0.1", a.port)
                f.login(a.user, a.password)
                f.quit()
                with lock:
                    done[0] += 1
            except Exception:  # noqa: BLE001 - counted
                with lock:
                    failed[0] += 1

    idle = ftplib.FTP_TLS(context=ctx, timeout=20)
    idle.connect("127.0.0.1", a.port)
    idle.login(a.user, a.password)
    rtts = []

    def pinger():
        while not stop.is_set():
            t0 = time.monotonic()
            idle.voidcmd("NOOP")
            rtts.append(time.monotonic() - t0)
            time.sleep(0.01)

    p = threading.Thread(target=pinger)
    p.start()
    c0, t0 = cpu_seconds(a.pid), time.monotonic()
    ws = [threading.Thread(target=worker) for _ in range(a.clients)]
    for w in ws:
        w.start()
    for w in ws:
        w.join()
    t, c = time.monotonic() - t0, cpu_seconds(a.pid) - c0
    stop.set()
    p.join()
    idle.quit()
    rtts.sort()
    p99 = rtts[int(len(rtts) * 0.99) - 1] * 1000 if rtts else float("nan")
    lead = f"| {a.label} " if a.label else ""
    if not a.no_header:
        print(f"{'| server ' if a.label else ''}| TLS set-ups/s ({a.clients} clients) | failed | server CPU ms per set-up | NOOP p50 ms | NOOP p99 ms |")
        print("|---|---|---|---|---|" + ("---|" if a.label else ""))
    print(f"{lead}| {done[0] / t:.0f} | {failed[0]} | {c * 1000 / max(done[0], 1):.2f} | "
          f"{statistics.median(rtts) * 1000:.2f} | {p99:.2f} |")


def memory(a):
    ctx = ctx_for(None)
    warm = [session(a, None) for _ in range(5)]
    for f in warm:
        f.quit()
    time.sleep(1)
    base = pss_kib(a.pid)
    held = []
    for _ in range(a.idle):
        f = ftplib.FTP_TLS(context=ctx, timeout=20)
        f.connect("127.0.0.1", a.port)
        f.login(a.user, a.password)
        f.prot_p()
        held.append(f)
    time.sleep(1)
    after = pss_kib(a.pid)
    lead = f"| {a.label} " if a.label else ""
    if not a.no_header:
        print(f"{'| server ' if a.label else ''}| idle TLS sessions | PSS before KiB | PSS after KiB | KiB per session |")
        print("|---|---|---|---|" + ("---|" if a.label else ""))
    print(f"{lead}| {a.idle} | {base} | {after} | {(after - base) / a.idle:.1f} |")
    for f in held:
        try:
            f.quit()
        except Exception:  # noqa: BLE001
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["transfer", "parallel", "setups", "memory"])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--user", required=True)
    ap.add_argument("--pass", dest="password", required=True)
    ap.add_argument("--dir", default="/dev/shm/vireo-bench")
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--idle", type=int, default=200)
    ap.add_argument("--streams", type=int, default=8)
    ap.add_argument("--cwd", default="", help="directory to change to after the log-in")
    ap.add_argument("--modes", default=None,
                    help="modes, comma-separated: plain, aes, chacha (transfer: all three, "
                         "parallel: aes)")
    ap.add_argument("--label", default="", help="a first column naming the server")
    ap.add_argument("--no-header", action="store_true", help="rows only")
    a = ap.parse_args()
    {"transfer": transfer, "parallel": parallel, "setups": setups, "memory": memory}[a.what](a)


if __name__ == "__main__":
    sys.exit(main())
