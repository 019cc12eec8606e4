#!/usr/bin/env python3
"""Side-by-side proxy benchmark: the same loads against an nginx upstream on loopback, sent
directly, through Harrowbay and through mitmdump (when installed), in one run.

  bench/compare_proxies.py [--build-dir build/release] [--seconds 10] [--runs 3] [--no-peer]
                           [--before-bin other/harrowbay] [--only fresh,burst,image]
                           [--held-streams 1000]

Prints requests per second, p50/p99 latency, CPU seconds (and per request) and peak memory of each proxy for
plain HTTP (wrk, absolute-URI requests, 1 KB and 100 KB bodies), HTTPS keep-alive inside 8
tunnels, the set-up time of fresh tunnels to distinct hosts one after another and of a burst
of them at once (a page load), the time a client waits for a large image that the proxy
makes a thumbnail of, HTTP/2 with 100 concurrent streams on one connection (h2load, inside a
tunnel with ALPN "h2" only), the memory a kept exchange with a 100 KB body costs and the
memory an open HTTP/2 stream costs while its server holds the answer; each row ends with every proxy's ratio to the direct path. --before-bin adds a second Harrowbay
build (say, main's) as its own column, so a change is measured before and after in one run."""
import argparse
import concurrent.futures
import http.client
import json
import math
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import struct
import tempfile
import time
import zlib

from http2_load import STREAMS_PER_CONNECTION, ConnectRelay, HeldStreamsServer, h2_streams, h2load_argv, h2load_result

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")
LOADS = ("plain", "keepalive", "fresh", "burst", "image", "h2", "memory", "h2memory")
BURST_ROUNDS_MAX = 5  # each round of a burst meets hosts of its own: 127.0.<round>.x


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


def noise_png(width, height):
    """An RGB PNG of random pixels: it barely compresses, so decoding it costs what a photo does."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 1)) + chunk(b"IEND", b""))


class Upstream:
    """nginx with /1k, /100k and /image.png over HTTP on 127.0.0.1, over HTTPS on every loopback address
    and over HTTP/2 (TLS, h2_port) on 127.0.0.1."""

    def __init__(self, work):
        self.dir = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.dir, "html"))
        with open(os.path.join(self.dir, "html", "1k"), "wb") as f:
            f.write(b"x" * 1024)
        with open(os.path.join(self.dir, "html", "100k"), "wb") as f:
            f.write(os.urandom(100 * 1024))
        with open(os.path.join(self.dir, "html", "image.png"), "wb") as f:
            f.write(noise_png(1200, 800))
        self.ca = os.path.join(self.dir, "ca.pem")
        self.key = key = os.path.join(self.dir, "key.pem")
        sans = ",".join(["DNS:localhost"] + [f"IP:127.0.0.{i}" for i in range(1, 101)] +
                        [f"IP:127.0.{r}.{i}" for r in range(1, BURST_ROUNDS_MAX + 1) for i in range(1, 101)])
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", self.ca,
                        "-days", "2", "-subj", "/CN=localhost", "-addext", f"subjectAltName={sans}"],
                       check=True, capture_output=True)
        self.http_port, self.https_port, self.h2_port = free_port(), free_port(), free_port()
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""worker_processes 1; daemon off; pid {self.dir}/nginx.pid; error_log {self.dir}/error.log;
events {{ worker_connections 4096; }}
http {{ access_log off; keepalive_requests 10000000; types {{ }} default_type application/octet-stream;
  types {{ image/png png; }}
  server {{ listen 127.0.0.1:{self.http_port}; root {self.dir}/html; }}
  server {{ listen {self.https_port} ssl; ssl_certificate {self.ca}; ssl_certificate_key {key}; root {self.dir}/html; }}
  server {{ listen 127.0.0.1:{self.h2_port} ssl http2; ssl_certificate {self.ca}; ssl_certificate_key {key};
           root {self.dir}/html; }}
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


def start_harrowbay(work, binary, upstream_ca, max_requests=1000, name="harrowbay", kept_keys=0):
    d = tempfile.mkdtemp(dir=work, prefix=name + "-")
    exe = os.path.join(d, "harrowbay")
    shutil.copy2(binary, exe)
    if kept_keys:
        seed_key_pool(os.path.join(d, "certs"), kept_keys)
    port = free_port()
    p = Proxy(name, [exe, "-port", str(port), "-max-requests", str(max_requests)], port,
              os.path.join(d, "certs", "harrowbay-ca.pem"), env={"SSL_CERT_FILE": upstream_ca}, cwd=d)
    return p


def seed_key_pool(certs, count):
    """Harrowbay's key pool as an earlier run leaves it beside the CA: a user's steady state, which
    a low-priority filler on a busy machine would take minutes to reach. Builds without a kept
    pool ignore the file."""
    os.makedirs(certs, exist_ok=True)

    def key(_):
        return subprocess.run(["openssl", "genrsa", "-traditional", "2048"], check=True, capture_output=True,
                              text=True).stdout
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        pems = "".join(pool.map(key, range(count)))
    fd = os.open(os.path.join(certs, "harrowbay-key-pool.pem"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(pems)


def low_priority_running(pid):
    """Whether a thread of the process below normal priority (a key pool filling) is running or
    waiting for a CPU: on a busy machine such a thread makes little progress yet is not done."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[16]) > 0 and fields[0] == "R":
            return True
    return False


def wait_idle(proxy, timeout=600):
    """Waits until the proxy does nothing of its own (a key pool refilling after the last load),
    so that work left over from one load is not counted in the next."""
    deadline = time.time() + timeout
    quiet = 0
    while time.time() < deadline and quiet < 3:
        before = cpu_seconds(proxy.proc.pid)
        time.sleep(0.5)
        busy = low_priority_running(proxy.proc.pid) or cpu_seconds(proxy.proc.pid) - before > 0.02
        quiet = 0 if busy else quiet + 1
    if quiet < 3:
        print(f"{proxy.name} still busy after {timeout} s", file=sys.stderr)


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
    total = re.search(r"^\s*(\d+) requests in", out, re.M)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return {"rps": float(rps.group(1)) if rps else 0.0, "p50_ms": latency("50"), "p99_ms": latency("99"),
            "non2xx": int(errors.group(1)) if errors else 0, "requests": int(total.group(1)) if total else 0}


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
    if result.get("requests"):
        result["cpu_us_per_request"] = round(result["cpu_s"] * 1e6 / result["requests"], 1)
    result["peak_mb"] = round(memory_kb(proxy.proc.pid, "VmHWM") / 1024, 1)
    return result


def headline(result):
    """The figure a row compares: throughput, a burst's time to its last answer, or a median."""
    return next((k for k in ("rps", "all_ms", "median_ms") if k in result), None)


def median_result(results):
    key = headline(results[0])
    results = sorted(results, key=lambda r: r.get(key) or 0)
    return results[len(results) // 2]


def median_of(runs, fn):
    return median_result([fn() for _ in range(runs)])


def pooled(results):
    """One row from several runs of a tunnel load: every tunnel's time pooled, CPU summed."""
    ms = sorted(m for r in results for m in r.get("ms", []))
    row = {"tunnels": len(ms), "failed": sum(r.get("failed", 0) for r in results),
           "median_ms": round(ms[len(ms) // 2], 2) if ms else 0, "p90_ms": round(ms[len(ms) * 9 // 10], 2) if ms else 0}
    if any("cpu_s" in r for r in results):
        row["cpu_s"] = round(sum(r.get("cpu_s", 0) for r in results), 2)
        row["peak_mb"] = max(r.get("peak_mb", 0) for r in results)
    row.update(next(({"error": r["error"]} for r in results if "error" in r), {}))
    return row


def without_times(result):
    return {k: v for k, v in result.items() if k != "ms"}


def image_wait(url, proxy_port=None, count=20):
    """Median and worst time from sending the request to the last byte of a 2.9 MB PNG. The
    requests are spaced out, so each meets a proxy done with the one before."""
    conn = http.client.HTTPConnection("127.0.0.1", proxy_port or int(url.rsplit(":", 1)[1].split("/")[0]))
    path = url if proxy_port else "/" + url.split("/", 3)[3]
    waits = []
    for _ in range(count):
        started = time.perf_counter()
        conn.request("GET", path)
        conn.getresponse().read()
        waits.append((time.perf_counter() - started) * 1000)
        time.sleep(0.2)
    conn.close()
    return {"median_ms": round(statistics.median(waits), 2), "max_ms": round(max(waits), 2)}


def memory_per_exchange(work, binary, upstream, kept_keys):
    """RSS growth per kept exchange with a 100 KB body, and whether it stays flat once full."""
    keep = 500
    # A full key pool from the start: one filling meanwhile would add its keys to the growth.
    hb = start_harrowbay(work, binary, upstream.ca, max_requests=keep, kept_keys=kept_keys)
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


def memory_per_open_stream(work, binary, upstream, kept_keys, streams):
    """RSS growth per HTTP/2 stream held open (on connections of STREAMS_PER_CONNECTION each) while
    the server withholds its answer, and how many connections to the server they took. A first
    run, answered at once, leaves behind what a first exchange costs (the host's certificate,
    upstream connections)."""
    hb = start_harrowbay(work, binary, upstream.ca, kept_keys=kept_keys)
    server = HeldStreamsServer(upstream.ca, upstream.key)
    relay = ConnectRelay(f"127.0.0.1:{server.port}", hb.port)
    url = f"https://127.0.0.1:{server.port}/held"
    connections = math.ceil(streams / STREAMS_PER_CONNECTION)
    try:
        with tempfile.NamedTemporaryFile(suffix=".log") as log:
            subprocess.run(h2load_argv(url, relay, log.name, connections=connections, requests=connections * 10),
                           capture_output=True, timeout=60)
            wait_idle(hb)
            base = memory_kb(hb.proc.pid, "VmRSS")
            server.hold()
            opened, accepted = server.opened, server.accepted
            load = subprocess.Popen(h2load_argv(url, relay, log.name, connections=connections, requests=streams),
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            deadline = time.time() + 60
            while server.opened - opened < streams and load.poll() is None and time.time() < deadline:
                time.sleep(0.1)
            time.sleep(1)  # the proxy's side of the last streams settles
            held, upstream_connections = server.opened - opened, server.accepted - accepted
            during = memory_kb(hb.proc.pid, "VmRSS")
            threads = len(os.listdir(f"/proc/{hb.proc.pid}/task"))
            server.release()
            answered = h2load_result(load.communicate(timeout=60)[0], log.name)
        return {"streams_held": held, "kb_per_stream": round((during - base) / held, 1) if held else None,
                "rss_before_mb": round(base / 1024, 1), "rss_held_mb": round(during / 1024, 1),
                "threads_held": threads, "upstream_connections": upstream_connections, "answered": answered["requests"], "protocol": answered["protocol"]}
    finally:
        relay.close()
        server.close()
        hb.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--before-bin", help="another Harrowbay binary, measured beside this build as harrowbay-before")
    ap.add_argument("--only", default=",".join(LOADS), help="loads to run, of " + ",".join(LOADS))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--tunnels", type=int, default=30)
    ap.add_argument("--tunnel-interval-ms", type=int, default=250,
                    help="pause between fresh tunnels; 0 measures a burst that outruns any key pool")
    ap.add_argument("--burst", type=int, default=30, help="new hosts met at once, as by one page load")
    ap.add_argument("--kept-keys", type=int, default=64,
                    help="keys left in Harrowbay's pool file as by an earlier run; 0 starts with none")
    ap.add_argument("--held-streams", type=int, default=1000, help="HTTP/2 streams held open by h2memory")
    ap.add_argument("--no-peer", action="store_true", help="skip mitmdump even when installed")
    a = ap.parse_args()
    loads = set(a.only.split(","))
    if loads - set(LOADS) or ("burst" in loads and a.runs > BURST_ROUNDS_MAX) or a.burst > 100:
        ap.error(f"--only takes {','.join(LOADS)}; --runs at most {BURST_ROUNDS_MAX}; --burst at most 100")
    binary = os.path.join(a.build_dir, "harrowbay")
    work = tempfile.mkdtemp(prefix="harrowbay-bench-")
    os.chmod(work, 0o755)  # nginx's workers read the files as another user
    upstream = Upstream(work)
    proxies = [start_harrowbay(work, binary, upstream.ca, kept_keys=a.kept_keys)]
    if a.before_bin:
        proxies.append(start_harrowbay(work, a.before_bin, upstream.ca, name="harrowbay-before", kept_keys=a.kept_keys))
    harrowbays = list(proxies)
    peer = None if a.no_peer else start_mitmdump(work, upstream.ca)
    if peer:
        proxies.append(peer)
        time.sleep(1)
    else:
        print("mitmdump not installed (apt-get install mitmproxy) or skipped: no peer column", file=sys.stderr)

    def settled(p, fn):
        """fn measured on p once every Harrowbay has finished what it does on its own (a key pool
        filling): one still busy would take CPU from p's load."""
        for h in harrowbays:
            wait_idle(h)
        return measured(p, fn)

    results = {}
    try:
        for size in ("1k", "100k") if "plain" in loads else ():
            url = f"http://127.0.0.1:{upstream.http_port}/{size}"
            row = {"direct": median_of(a.runs, lambda: wrk(url, a.seconds))}
            for p in proxies:
                row[p.name] = median_of(a.runs, lambda: settled(p, lambda: wrk(url, a.seconds, p.port)))
            results[f"plain HTTP {size}"] = row

        target = f"127.0.0.1:{upstream.https_port}"
        if "keepalive" in loads:
            base = ["--path", "/1k", "--conns", "8", "--seconds", str(a.seconds)]
            row = {"direct": median_of(a.runs, lambda: https_load(a.build_dir, "keepalive",
                                                                ["--target", target, "--cafile", upstream.ca, *base]))}
            for p in proxies:
                row[p.name] = median_of(a.runs, lambda: settled(p, lambda: https_load(
                    a.build_dir, "keepalive",
                    ["--target", target, "--proxy", f"127.0.0.1:{p.port}", "--cafile", p.ca, *base])))
            results["HTTPS keep-alive, 8 tunnels, 1 KB"] = row

        def through(p):
            return ["--proxy", f"127.0.0.1:{p.port}", "--cafile", p.ca] if p else ["--cafile", upstream.ca]

        # Distinct hosts, so no proxy can reuse a certificate it made before.
        # Whoever is measured first meets the machine in another state (the same binary came out
        # ~10% slower first), so half the tunnels go in one order and half in the reverse one.
        everyone = [None, *proxies]
        if "fresh" in loads:
            hosts = [f"127.0.0.{i}:{upstream.https_port}" for i in range(2, 2 + min(a.tunnels, 99))]
            runs = {}
            for half, order in ((hosts[0::2], everyone), (hosts[1::2], everyone[::-1])):
                spacing = ["--targets", ",".join(half), "--path", "/1k", "--interval-ms", str(a.tunnel_interval_ms)]
                for p in order:
                    def load():
                        return https_load(a.build_dir, "fresh", [*through(p), *spacing])
                    runs.setdefault(p.name if p else "direct", []).append(settled(p, load) if p else load())
            results["fresh HTTPS tunnel to a new host, one after another"] = {who: pooled(r) for who, r in runs.items()}

        if "burst" in loads:
            def burst(p, round_):
                hosts = ",".join(f"127.0.{round_}.{i}:{upstream.https_port}" for i in range(1, 1 + a.burst))
                return https_load(a.build_dir, "burst", [*through(p), "--targets", hosts, "--path", "/1k"])
            runs = {}
            for round_ in range(1, a.runs + 1):
                first = (round_ - 1) % len(everyone)  # each round starts with another
                for p in everyone[first:] + everyone[:first]:
                    def load():
                        return without_times(burst(p, round_))
                    runs.setdefault(p.name if p else "direct", []).append(settled(p, load) if p else load())
            row = {who: median_result(runs[who]) for who in ["direct", *(p.name for p in proxies)]}
            results[f"burst of {a.burst} new hosts at once (time to the last answer)"] = row

        if "image" in loads:
            url = f"http://127.0.0.1:{upstream.http_port}/image.png"
            row = {"direct": image_wait(url)}
            for p in proxies:
                row[p.name] = settled(p, lambda: image_wait(url, p.port))
            results["large image, time to its last byte (the proxy makes a thumbnail)"] = row

        if "h2" in loads:
            url = f"https://127.0.0.1:{upstream.h2_port}/1k"
            row = {"direct": median_of(a.runs, lambda: h2_streams(url, a.seconds))}
            for p in proxies:
                row[p.name] = median_of(a.runs, lambda: settled(p, lambda: h2_streams(url, a.seconds, p.port)))
            results[f"HTTP/2, {STREAMS_PER_CONNECTION} streams on one connection, 1 KB"] = row
    finally:
        for p in proxies:
            p.close()
    if "memory" in loads:
        results["memory per kept exchange (harrowbay)"] = memory_per_exchange(work, binary, upstream, a.kept_keys)
    if "h2memory" in loads:
        results["memory per open HTTP/2 stream (harrowbay)"] = memory_per_open_stream(work, binary, upstream,
                                                                                    a.kept_keys, a.held_streams)
    upstream.close()
    shutil.rmtree(work, ignore_errors=True)

    for load, row in results.items():
        print(f"\n== {load}")
        columns = all(isinstance(v, dict) for v in row.values())
        for who, r in row.items() if columns else [("", row)]:
            print(f"  {who:16} {json.dumps(r)}")
        direct = row.get("direct") if columns else None
        key = headline(direct) if direct else None
        for who, r in row.items() if direct and key and direct.get(key) else ():
            if who != "direct" and r.get(key):
                print(f"  {who} / direct = {r[key] / direct[key]:.3g}  ({key})")


if __name__ == "__main__":
    main()
