#!/usr/bin/env python3
"""Soak run: a long mixed load of plain and HTTPS exchanges through the proxy against local
upstreams, with the store kept at capacity and two event-stream clients reading, reporting
throughput and resident memory (VmRSS) every interval. Memory should level off at what
max_requests implies once the store is full.

    bench/soak.py --minutes 60            # the full run
    bench/soak.py --minutes 3 --interval 20
"""
import argparse
import http.client
import os
import random
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
from harness import Harrowbay  # noqa: E402
from upstreams import ScratchCA, Upstream  # noqa: E402


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    rss_mib = int(fields["VmRSS"].split()[0]) / 1024
    return rss_mib, int(fields["Threads"]), len(os.listdir(f"/proc/{pid}/fd"))


class Counters:
    def __init__(self):
        self.lock = threading.Lock()
        self.ok = 0
        self.failed = 0
        self.bytes = 0

    def add(self, ok, n=0):
        with self.lock:
            if ok:
                self.ok += 1
                self.bytes += n
            else:
                self.failed += 1

    def take(self):
        with self.lock:
            out = (self.ok, self.failed, self.bytes)
            self.ok = self.failed = self.bytes = 0
            return out


def body_size(rng):
    # Mostly small pages, some larger ones, now and then one past the 1 MiB capture limit.
    r = rng.random()
    if r < 0.80:
        return rng.randint(100, 16 * 1024)
    if r < 0.98:
        return rng.randint(16 * 1024, 256 * 1024)
    return rng.randint(1024 * 1024, 2 * 1024 * 1024)


def worker(seed, hb, http_up, https_up, ca_pem, stop, counters):
    rng = random.Random(seed)
    tls = ssl.create_default_context(cafile=ca_pem)
    plain = tunnel = None
    tunnel_uses = 0
    while not stop.is_set():
        kind = rng.random()
        try:
            if kind < 0.5:
                if plain is None:
                    plain = http.client.HTTPConnection("127.0.0.1", hb.port, timeout=30)
                if rng.random() < 0.15:
                    payload = os.urandom(rng.randint(1, 64 * 1024))
                    plain.request("POST", http_up.url("/upload"), body=payload)
                elif rng.random() < 0.05:
                    plain.request("GET", http_up.url("/png"))
                else:
                    plain.request("GET", http_up.url(f"/text?{body_size(rng)}"))
                r = plain.getresponse()
                data = r.read()
                counters.add(r.status == 200, len(data))
            else:
                # A tunnel carries a few requests, then a fresh one is opened (new certificate use).
                if tunnel is None or tunnel_uses >= rng.randint(1, 20):
                    if tunnel is not None:
                        tunnel.close()
                    tunnel = http.client.HTTPSConnection("127.0.0.1", hb.port, timeout=30, context=tls)
                    tunnel.set_tunnel("localhost", https_up.port)
                    tunnel_uses = 0
                tunnel.request("GET", f"/text?{body_size(rng)}")
                r = tunnel.getresponse()
                data = r.read()
                tunnel_uses += 1
                counters.add(r.status == 200, len(data))
        except (OSError, http.client.HTTPException):
            counters.add(False)
            for c in (plain, tunnel):
                if c is not None:
                    c.close()
            plain = tunnel = None


def event_reader(hb, stop, seen, index):
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", hb.port), timeout=5) as s:
                s.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
                while not stop.is_set():
                    try:
                        chunk = s.recv(1 << 16)
                    except socket.timeout:
                        continue
                    if not chunk:
                        break
                    seen[index] += chunk.count(b"\n\n")
        except OSError:
            time.sleep(0.5)


def store_count(hb):
    """Lists the store and exports it as HAR, as a console user does; both are full-store answers."""
    status, _, body = hb.console("/api/requests", timeout=120)
    har_status, _, _ = hb.console("/api/export/har", timeout=120)
    return body.count(b'"id":') if status == 200 and har_status == 200 else -1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--interval", type=float, default=60, help="seconds between reports")
    ap.add_argument("--max-requests", type=int, default=1000)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--bin", help="the harrowbay binary (default: HARROWBAY_BIN or build/release)")
    args = ap.parse_args()
    if args.bin:
        import harness
        harness.BIN = args.bin

    ca = ScratchCA()
    http_up, https_up = Upstream(), Upstream(tls=True, ca=ca)
    for up in (http_up, https_up):
        up.server.handle_error = lambda *a: None  # connections cut at the end are no news
    hb = Harrowbay(args=["-port", "0", "-max-requests", str(args.max_requests)], env={"SSL_CERT_FILE": ca.cert})
    stop = threading.Event()
    counters = Counters()
    seen = [0, 0]
    threads = [threading.Thread(target=event_reader, args=(hb, stop, seen, i), daemon=True) for i in range(2)]
    threads += [threading.Thread(target=worker, args=(i, hb, http_up, https_up, hb.ca_pem, stop, counters), daemon=True)
                for i in range(args.workers)]
    for t in threads:
        t.start()

    pid = hb.proc.pid
    start = time.time()
    end = start + args.minutes * 60
    total = 0
    last = start
    rss_curve = []
    print(f"soak: {args.minutes} min, {args.workers} workers, max_requests {args.max_requests}, pid {pid}")
    print(f"{'min':>6} {'exch/s':>8} {'failed':>7} {'MiB/s':>7} {'VmRSS MiB':>10} {'threads':>8} {'fds':>5} {'events':>15} {'stored':>7}")
    try:
        while time.time() < end:
            time.sleep(min(args.interval, max(0.0, end - time.time())))
            ok, failed, nbytes = counters.take()
            total += ok
            now = time.time()
            elapsed, span, last = now - start, now - last, now
            if hb.proc.poll() is not None:
                print(f"soak: the process ended with status {hb.proc.returncode}; last output:\n"
                      + "\n".join((hb.stdout() + hb.stderr()).splitlines()[-20:]))
                return 1
            rss, nthreads, nfds = proc_status(pid)
            rss_curve.append(rss)
            stored = store_count(hb)
            print(f"{elapsed / 60:6.1f} {ok / span:8.1f} {failed:7d} {nbytes / span / 2**20:7.2f} "
                  f"{rss:10.1f} {nthreads:8d} {nfds:5d} {seen[0]:7d}/{seen[1]:<7d} {stored:7d}", flush=True)
    finally:
        stop.set()
        hb.close()
        http_up.close()
        https_up.close()

    print(f"soak: {total} exchanges")
    if len(rss_curve) >= 4:
        half = rss_curve[len(rss_curve) // 2:]
        growth = (max(half) - half[0]) / half[0] * 100
        print(f"soak: VmRSS over the second half {half[0]:.1f} -> {half[-1]:.1f} MiB (peak {max(half):.1f}), "
              f"{growth:+.1f}% from its start")
    return 0


if __name__ == "__main__":
    sys.exit(main())
