#!/usr/bin/env python3
"""Side-by-side proxy benchmark: the same loads against an nginx upstream on loopback, sent
directly, through Harrowbay and through mitmdump (when installed), in one run.

  bench/compare_proxies.py [--build-dir build/release] [--seconds 10] [--runs 3] [--no-peer]

Prints requests per second, p50/p99 latency, CPU seconds and peak memory of each proxy for
plain HTTP (wrk, absolute-URI requests, 1 KB and 100 KB bodies), HTTPS keep-alive inside 8
tunnels, the set-up time of fresh tunnels to distinct hosts, and the memory a kept exchange
with a 100 KB body costs."""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def memory_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Upstream:
    """nginx with /1k and /100k over HTTP on 127.0.0.1 and over HTTPS on every loopback address."""

    def __init__(self, work):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.dir, "html"))
        with open(os.path.join(self.dir, "html", "1k"), "wb") as f:
            f.write(b"x" * 1024)
        with open(os.path.join(self.dir, "html", "100k"), "wb") as f:
            f.write(os.urandom(100 * 1024))
        self.ca = os.path.join(self.dir, "ca.pem")
        key = os.path.join(self.dir, "key.pem")
        sans = ",".join(["DNS:localhost"] + [f"IP:127.0.0.{i}" for i in range(1, 101)])
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", self.ca,
                        "-days", "2", "-subj", "/CN=localhost", "-addext", f"subjectAltName={sans}"],
                       check=True, capture_output=True)
        self.http_port, self.https_port = free_port(), free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1; daemon off; pid {self.dir}/nginx.pid; error_log {self.dir}/error.log;
events {{ worker_connections 4096; }}
http {{ access_log off; keepalive_requests 10000000; types {{ }} default_type application/octet-stream;
  server {{ listen 127.0.0.1:{self.http_port}; root {self.dir}/html; }}
  server {{ listen {self.https_port} ssl; ssl_certificate {self.ca}; ssl_certificate_key {key}; root {self.dir}/html; }}
}}
""")
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        self.proc = subprocess.Popen([nginx, "-c", conf, "-p", self.dir], stderr=subprocess.DEVNULL)
        wait_port(self.http_port)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Proxy:
    def __init__(self, name, argv, port, ca, env=None, cwd=None):
        self.name, self.port, self.ca = name, port, ca
        self.proc = subprocess.Popen(argv, env={**os.environ, **(env or {})}, cwd=cwd,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(port)

    def close(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def start_harrowbay(work, build, upstream_ca, max_requests=1000):
    d = tempfile.mkdtemp(dir=work, prefix="harrowbay-")
    exe = os.path.join(d, "harrowbay")
    shutil.copy2(os.path.join(build, "harrowbay"), exe)
    port = free_port()
    p = Proxy("harrowbay", [exe, "-port", str(port), "-max-requests", str(max_requests)], port,
              os.path.join(d, "certs", "harrowbay-ca.pem"), env={"SSL_CERT_FILE": upstream_ca}, cwd=d)
    return p


def start_mitmdump(work, upstream_ca):
    exe = shutil.which("mitmdump")
    if not exe:
        return None
    confdir = os.path.join(work, "mitm")
    port = free_port()
    p = Proxy("mitmdump", [exe, "-q", "--listen-host", "127.0.0.1", "-p", str(port), "--set", f"confdir={confdir}",
                           "--set", f"ssl_verify_upstream_trusted_ca={upstream_ca}"], port,
              os.path.join(confdir, "mitmproxy-ca-cert.pem"))
    return p


def wrk(url, seconds, proxy_port=None):
    args = ["wrk", "-t2", "-c32", f"-d{seconds}s", "--latency"]
    if proxy_port:
        script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
        script.write(f'wrk.path = "{url}"\n')
        script.close()
        args += ["-s", script.name, f"http://127.0.0.1:{proxy_port}"]
    else:
        args.append(url)
    out = subprocess.run(args, capture_output=True, text=True).stdout

    def latency(label):
        m = re.search(rf"^\s+{label}%\s+([\d.]+)(us|ms|s)", out, re.M)
        if not m:
            return None
        return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": float(rps.group(1)) if rps else 0.0, "p50_ms": latency("50"), "p99_ms": latency("99"),
            "non2xx": int(errors.group(1)) if errors else 0}


def https_load(build, mode, args):
    out = subprocess.run([os.path.join(build, "bench", "bench_https_load"), mode, *args], capture_output=True,
                         text=True, timeout=600)
    try:
        return json.loads(out.stdout.strip().splitlines()[-1])
    except (IndexError, ValueError):
        return {"error": out.stderr.strip()[-200:]}


def measured(proxy, fn):
    """Runs fn, returning its result with the proxy's CPU seconds spent and peak memory."""
    if proxy is None:
        return fn()
    cpu = cpu_seconds(proxy.proc.pid)
    result = fn()
    result["cpu_s"] = round(cpu_seconds(proxy.proc.pid) - cpu, 2)
    result["peak_mb"] = round(memory_kb(proxy.proc.pid, "VmHWM") / 1024, 1)
    return result


def median_of(runs, fn):
    results = [fn() for _ in range(runs)]
    key = "rps" if "rps" in results[0] else "median_ms"
    results.sort(key=lambda r: r.get(key) or 0)
    return results[len(results) // 2]


def memory_per_exchange(work, build, upstream):
    """RSS growth per kept exchange with a 100 KB body, and whether it stays flat once full."""
    keep = 500
    hb = start_harrowbay(work, build, upstream.ca, max_requests=keep)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", hb.port)

        def send(n):
            for _ in range(n):
                conn.request("GET", f"http://127.0.0.1:{upstream.http_port}/100k", headers={"Host": "x"})
                conn.getresponse().read()
        send(20)
        time.sleep(0.5)
        base = memory_kb(hb.proc.pid, "VmRSS")
        send(keep)
        time.sleep(0.5)
        full = memory_kb(hb.proc.pid, "VmRSS")
        send(keep * 2)
        time.sleep(0.5)
        later = memory_kb(hb.proc.pid, "VmRSS")
        return {"kb_per_exchange": round((full - base) / keep, 1), "body_kb": 100,
                "rss_full_mb": round(full / 1024, 1), "rss_after_2x_more_mb": round(later / 1024, 1)}
    finally:
        hb.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--tunnels", type=int, default=30)
    ap.add_argument("--tunnel-interval-ms", type=int, default=250,
                    help="pause between fresh tunnels; 0 measures a burst that outruns any key pool")
    ap.add_argument("--no-peer", action="store_true", help="skip mitmdump even when installed")
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="harrowbay-bench-")
    os.chmod(work, 0o755)  # nginx's workers read the files as another user
    upstream = Upstream(work)
    proxies = [start_harrowbay(work, a.build_dir, upstream.ca)]
    peer = None if a.no_peer else start_mitmdump(work, upstream.ca)
    if peer:
        proxies.append(peer)
        time.sleep(1)
    else:
        print("mitmdump not installed (apt-get install mitmproxy) or skipped: no peer column", file=sys.stderr)
    results = {}
    try:
        for size in ("1k", "100k"):
            url = f"http://127.0.0.1:{upstream.http_port}/{size}"
            row = {"direct": median_of(a.runs, lambda: wrk(url, a.seconds))}
            for p in proxies:
                row[p.name] = median_of(a.runs, lambda: measured(p, lambda: wrk(url, a.seconds, p.port)))
            results[f"plain HTTP {size}"] = row

        target = f"127.0.0.1:{upstream.https_port}"
        base = ["--path", "/1k", "--conns", "8", "--seconds", str(a.seconds)]
        row = {"direct": median_of(a.runs, lambda: https_load(a.build_dir, "keepalive",
                                                            ["--target", target, "--cafile", upstream.ca, *base]))}
        for p in proxies:
            row[p.name] = median_of(a.runs, lambda: measured(p, lambda: https_load(
                a.build_dir, "keepalive", ["--target", target, "--proxy", f"127.0.0.1:{p.port}", "--cafile", p.ca, *base])))
        results["HTTPS keep-alive, 8 tunnels, 1 KB"] = row

        # Distinct hosts, so no proxy can reuse a certificate it made before.
        def hosts():
            return ",".join(f"127.0.0.{i}:{upstream.https_port}" for i in range(2, 2 + min(a.tunnels, 99)))
        spacing = ["--interval-ms", str(a.tunnel_interval_ms)]
        row = {"direct": https_load(a.build_dir, "fresh",
                                    ["--targets", hosts(), "--cafile", upstream.ca, "--path", "/1k", *spacing])}
        for p in proxies:
            row[p.name] = measured(p, lambda: https_load(
                a.build_dir, "fresh",
                ["--targets", hosts(), "--proxy", f"127.0.0.1:{p.port}", "--cafile", p.ca, "--path", "/1k", *spacing]))
        results["fresh HTTPS tunnel to a new host"] = row
    finally:
        for p in proxies:
            p.close()
    results["memory per kept exchange (harrowbay)"] = memory_per_exchange(work, a.build_dir, upstream)
    upstream.close()
    shutil.rmtree(work, ignore_errors=True)

    for load, row in results.items():
        print(f"\n== {load}")
        for who, r in row.items() if isinstance(row, dict) and all(isinstance(v, dict) for v in row.values()) else [("", row)]:
            print(f"  {who:10} {json.dumps(r)}")
        if "direct" in row and "harrowbay" in row:
            d, h = row["direct"], row["harrowbay"]
            if d.get("rps") and h.get("rps"):
                print(f"  harrowbay / direct = {h['rps'] / d['rps']:.2f}")
            if d.get("median_ms") and h.get("median_ms"):
                print(f"  harrowbay / direct = {h['median_ms'] / d['median_ms']:.2f}")


if __name__ == "__main__":
    main()
