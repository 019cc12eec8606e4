#!/usr/bin/env python3
"""Local users under a connection flood from another host: the latency of console requests
and of proxied requests from this machine, first with the proxy idle and then while one
remote address (a network namespace on a veth pair) holds half-sent request heads and bare
connections; with the process's threads and resident memory at each stage. Needs root.

    bench/flood.py                       # 1,100 half heads and 5,000 bare connections
    bench/flood.py --half 300 --bare 500 --requests 50
"""
import argparse
import os
import socket
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "integration"))
import netns  # noqa: E402
from harness import Harrowbay  # noqa: E402
from soak import proc_status  # noqa: E402
from test_remote_peers import FLOOD, stop  # noqa: E402
from upstreams import Upstream  # noqa: E402


def timed_request(port, message, timeout=10):
    """Seconds until the whole answer head arrived on a new connection, or None without one."""
    start = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(message)
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(65536)
                if not chunk:
                    return None
                got += chunk
    except OSError:
        return None
    return time.perf_counter() - start


def measure(hb, upstream, count):
    console = b"GET /api/requests HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
    proxied = f"GET {upstream.url('/text?100')} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode()
    out = {}
    for name, message in (("console", console), ("local proxy client", proxied)):
        times = [timed_request(hb.port, message) for _ in range(count)]
        answered = sorted(t for t in times if t is not None)
        out[name] = (len(answered), answered)
    return out


def report(stage, results, hb, count):
    rss, threads, _ = proc_status(hb.proc.pid)
    print(f"{stage}: {threads} threads, {rss:.1f} MiB resident")
    for name, (answered, times) in results.items():
        if not times:
            print(f"  {name:<20} 0/{count} answered")
            continue
        ms = [t * 1000 for t in times]
        p95 = ms[min(len(ms) - 1, int(len(ms) * 0.95))]
        print(f"  {name:<20} {answered}/{count} answered, median {statistics.median(ms):.2f} ms, "
              f"p95 {p95:.2f} ms, max {ms[-1]:.2f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--half", type=int, default=1100, help="connections holding half a request head")
    parser.add_argument("--bare", type=int, default=5000, help="connections sending nothing")
    parser.add_argument("--requests", type=int, default=100, help="timed requests of each kind per stage")
    args = parser.parse_args()
    reason = netns.unavailable()
    if reason:
        sys.exit(f"cannot run: {reason}")

    upstream = Upstream()
    with netns.Namespace() as ns, Harrowbay() as hb:
        report("idle", measure(hb, upstream, args.requests), hb, args.requests)
        started = time.perf_counter()
        flood = ns.popen_python(FLOOD, ns.host, str(hb.port), ns.peers[0], str(args.half), str(args.bare))
        try:
            if flood.stdout.readline().strip() != "holding":
                sys.exit("the flood did not start")
            print(f"flood of {args.half} half heads and {args.bare} bare connections from {ns.peers[0]} "
                  f"opened in {time.perf_counter() - started:.1f} s")
            report("during the flood", measure(hb, upstream, args.requests), hb, args.requests)
        finally:
            stop(flood)
    upstream.close()


if __name__ == "__main__":
    main()
