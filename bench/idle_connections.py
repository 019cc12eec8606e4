#!/usr/bin/env python3
"""Many idle client connections held at once: how many the proxy keeps, what each costs in
resident memory, and how fast the console and a proxied request still answer meanwhile.

    bench/idle_connections.py [--bin build/release/harrowbay] [--before-bin other/harrowbay]
                              [--connections 10000] [--samples 20] [--bare]

Each connection is opened and asked one console request, whose answer is read, then left idle
(kept alive); with --bare it is only opened, as a browser's spare connection is. Opening stops
at the first connection the proxy does not take within a few seconds (its bound is reached,
which the descriptor limit can lower); a few are then let go, so that the timed requests find
room.
After the proxy settled (idle worker threads ended), a console GET and a proxied GET, each on a
new connection, are timed; resident memory before and after, divided by the connections held,
gives the cost of one. --before-bin runs another build (say, main's) the same way in the same
run. Bare connections meet the proxy's 30 s wait for a first byte, so --bare settles for less.
"""
import argparse
import os
import resource
import shutil
import socket
import socketserver
import threading
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from soak import proc_status  # noqa: E402

CONSOLE = b"GET /api/requests HTTP/1.1\r\nHost: localhost\r\n\r\n"
TAKEN_WITHIN = 3  # seconds an answer may take before the proxy counts as full
ROOM_WHEN_FULL = 50  # connections let go when the proxy's bound stopped the opening


class Upstream(socketserver.ThreadingTCPServer):
    """Answers every request on a kept-alive connection with 100 bytes in one send, so that the
    figures hold no delay of the upstream's own (a head and body in two small sends meet the
    peer's delayed acknowledgement on a reused connection)."""
    daemon_threads = True
    ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n\r\n" + b"x" * 100

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            data = b""
            while True:
                while b"\r\n\r\n" not in data:
                    chunk = self.request.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                data = data.split(b"\r\n\r\n", 1)[1]
                self.request.sendall(Upstream.ANSWER)

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Upstream.Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def url(self, path):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"

    def close(self):
        self.shutdown()
        self.server_close()


def raise_descriptor_limit(connections):
    """Room for our end of every connection, and (inherited) for the proxy's arithmetic of four
    descriptors per connection; as much as allowed when that is more."""
    want = connections * 5 + 1024
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    for limit in ((max(want, hard), max(want, hard)), (hard, hard)):
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, limit)
            return limit[0]
        except (ValueError, OSError):
            continue
    return soft


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_answer(s):
    """The whole of one answer with a Content-Length; None when the connection ends or stalls."""
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                return None
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = next((int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                       if line.lower().startswith(b"content-length:")), 0)
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                return None
            body += chunk
    except OSError:
        return None
    return head


class Proxy:
    def __init__(self, binary, work, name):
        d = tempfile.mkdtemp(dir=work, prefix=name + "-")
        exe = os.path.join(d, "harrowbay")
        shutil.copy2(binary, exe)
        self.port = free_port()
        self.proc = subprocess.Popen([exe, "-port", str(self.port)], cwd=d, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError(f"{name} does not listen on {self.port}")

    def close(self):
        self.proc.kill()
        self.proc.wait()


def timed(port, message):
    """Milliseconds to a whole answer on a new connection, or None."""
    start = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.sendall(message)
            if read_answer(s) is None:
                return None
    except OSError:
        return None
    return (time.perf_counter() - start) * 1000


def latencies(port, upstream, samples):
    proxied = f"GET {upstream.url('/text')} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
    console = CONSOLE.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n")
    return {name: [timed(port, message) for _ in range(samples)]
            for name, message in (("console GET", console), ("proxied GET", proxied))}


def open_idle(port, count, bare):
    """The connections held, and whether the proxy's bound stopped the opening."""
    held = []
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=TAKEN_WITHIN)
        except OSError:
            return held, True
        if not bare:
            s.sendall(CONSOLE)
            if read_answer(s) is None:
                s.close()
                return held, True
        held.append(s)
    return held, False


def run(name, binary, work, upstream, args):
    proxy = Proxy(binary, work, name)
    try:
        latencies(proxy.port, upstream, args.samples)  # warm-up: first use of each path
        before = latencies(proxy.port, upstream, args.samples)
        rss_before, threads_before, fds_before = proc_status(proxy.proc.pid)
        started = time.perf_counter()
        held, full = open_idle(proxy.port, args.connections, args.bare)
        opened_in = time.perf_counter() - started
        keep = len(held) - ROOM_WHEN_FULL if full else len(held)
        if args.bare:
            # A bare connection is open as soon as the listen backlog has it: what the proxy
            # took shows in its descriptors.
            time.sleep(1)
            taken = proc_status(proxy.proc.pid)[2] - fds_before
            full = taken < len(held)
            keep = max(0, taken - ROOM_WHEN_FULL) if full else len(held)
        # Room for the timed requests: on a full bound they would wait in the listen backlog.
        for s in held[keep:]:
            s.close()
        del held[keep:]
        time.sleep(args.settle if args.settle is not None else (5 if args.bare else 15))
        rss_after, threads_after, _ = proc_status(proxy.proc.pid)
        during = latencies(proxy.port, upstream, args.samples)
        for s in held:
            s.close()
    finally:
        proxy.close()
    per_kib = (rss_after - rss_before) * 1024 / len(held) if held else 0
    what = "bare" if args.bare else "kept-alive"
    bound = f" (its bound, less {ROOM_WHEN_FULL})" if full else ""
    print(f"{name}: {len(held)}/{args.connections} {what} connections held{bound} (opened in {opened_in:.1f} s); "
          f"resident {rss_before:.1f} -> {rss_after:.1f} MiB, {per_kib:.1f} KiB per connection; "
          f"threads {threads_before} -> {threads_after}")
    for stage, results in (("idle proxy", before), ("while held", during)):
        for kind, times in results.items():
            answered = sorted(t for t in times if t is not None)
            if not answered:
                print(f"  {stage:<11} {kind:<12} 0/{len(times)} answered")
                continue
            print(f"  {stage:<11} {kind:<12} {len(answered)}/{len(times)} answered, "
                  f"median {statistics.median(answered):.2f} ms, worst {answered[-1]:.2f} ms")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "release", "harrowbay"))
    ap.add_argument("--before-bin", help="another Harrowbay binary, measured the same way as harrowbay-before")
    ap.add_argument("--connections", type=int, default=10000)
    ap.add_argument("--samples", type=int, default=20, help="timed requests of each kind per stage")
    ap.add_argument("--bare", action="store_true", help="connections that never send a byte")
    ap.add_argument("--settle", type=float, help="seconds between opening and measuring")
    args = ap.parse_args()
    limit = raise_descriptor_limit(args.connections)
    print(f"descriptor limit {limit}")
    upstream = Upstream()
    work = tempfile.mkdtemp(prefix="idle-connections-")
    try:
        runs = [("harrowbay", args.bin)] + ([("harrowbay-before", args.before_bin)] if args.before_bin else [])
        for name, binary in runs:
            run(name, binary, work, upstream, args)
    finally:
        upstream.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
