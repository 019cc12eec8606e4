#!/usr/bin/env python3
"""Redirect mode on Linux, measured in network namespaces made for the run (root only): a bulk
download with curl and with wget from an origin server behind a veth pair, side by side

  - direct: no Harrowbay running;
  - explicit proxy: curl -x through Harrowbay, no packet queue;
  - diverted: Harrowbay started with -redirect curl, curl unconfigured;
  - queued, not diverted: wget while -redirect curl runs, its packets pass the queue unchanged
    (downloaded, only its acknowledgements leave the machine; uploaded, all its data does).

The queue's packet counters give the packets each run sent through the redirector, and so the
cost per packet: the time a run adds over its counterpart without the queue, divided by them,
and Harrowbay's own CPU time (user and system) divided by them, which a busy machine disturbs
less. Large segments count as one packet: the queue takes them whole.

  bench/redirect_throughput.py [--build-dir build/release] [--mb 200] [--runs 3]"""
import argparse
import os
import re
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    os.environ["HARROWBAY_BIN"] = os.path.join(os.path.abspath(args.build_dir), "harrowbay")
    from harness import Harrowbay  # reads HARROWBAY_BIN when imported
    from namespaces import NamespacePair, why_not_runnable

    if why_not_runnable():
        sys.exit(f"skipped: {why_not_runnable()}")
    size = args.mb * 1_000_000
    url = f"http://origin-a.test/bulk/{size}"
    ns = NamespacePair(f"rdbench{os.getpid() % 1000}")
    try:
        def timed(*cmd):
            start = time.perf_counter()
            ns.in_client(*cmd, timeout=600)
            return time.perf_counter() - start

        def curl(*extra):
            return timed("curl", "-sS", "-o", "/dev/null", *extra, url)

        def wget():
            return timed("wget", "-q", "-O", "/dev/null", url)

        upload = os.path.join(ns.tmp, "upload.bin")
        with open(upload, "wb") as f:
            f.truncate(size)

        def wget_upload():
            return timed("wget", "-q", "-O", "/dev/null", f"--post-file={upload}", "http://origin-a.test/upload")

        def queued_packets():
            total = 0
            for table in ("raw", "mangle"):
                out = ns.in_client("iptables", "-t", table, "-L", "HARROWBAY", "-v", "-x", "-n").stdout
                total += sum(int(m.group(1)) for m in re.finditer(r"^\s*(\d+)\s+\d+\s+NFQUEUE", out, re.M))
            return total

        def cpu_seconds(pid):
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

        def median_run(fn, hb=None):
            times, counts, cpu = [], [], []
            for _ in range(args.runs):
                before = (queued_packets(), cpu_seconds(hb.proc.pid)) if hb else (0, 0)
                times.append(fn())
                if hb:
                    counts.append(queued_packets() - before[0])
                    cpu.append(cpu_seconds(hb.proc.pid) - before[1])
            return statistics.median(times), int(statistics.median(counts or [0])), statistics.median(cpu or [0])

        def start(*extra):
            return Harrowbay(["-port", "18080", *extra], prefix=["ip", "netns", "exec", ns.client],
                             env={"SSL_CERT_FILE": ns.origin_cert})

        results = {}
        results["curl direct"] = median_run(curl)
        results["wget direct"] = median_run(wget)
        results["wget upload direct"] = median_run(wget_upload)
        with start() as hb:
            results["curl explicit proxy"] = median_run(lambda: curl("-x", "http://127.0.0.1:18080"))
        with start("-redirect", "curl", "-redirect-tls-port", "18443") as hb:
            results["curl diverted"] = median_run(curl, hb)
            results["wget queued, not diverted"] = median_run(wget, hb)
            results["wget upload queued"] = median_run(wget_upload, hb)
            hb.stop()

        print(f"bulk download of {args.mb} MB, median of {args.runs} runs")
        print(f"{'path':28} {'seconds':>8} {'MB/s':>8} {'queued packets':>15} {'Harrowbay CPU s':>16}")
        for name, (seconds, packets, cpu) in results.items():
            print(f"{name:28} {seconds:8.3f} {args.mb / seconds:8.1f} {packets:15d} {cpu:16.2f}")
        for name, base in (("curl diverted", "curl explicit proxy"), ("wget queued, not diverted", "wget direct"),
                           ("wget upload queued", "wget upload direct")):
            seconds, packets, cpu = results[name]
            if packets:
                extra = (seconds - results[base][0]) / packets * 1e6
                print(f"per queued packet, {name}: {extra:.1f} µs more time than {base}, "
                      f"{cpu / packets * 1e6:.1f} µs of Harrowbay CPU")
    finally:
        ns.close()


if __name__ == "__main__":
    main()
