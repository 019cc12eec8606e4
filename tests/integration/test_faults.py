"""Faults from both sides of the proxy with the real binary: upstreams that reset, close or
stall; clients that vanish mid-request or mid-response, or connect and say nothing; an event
stream that is never read; a tunnel whose TLS handshake never completes. After each fault the
process still serves proxy and console requests, its threads and descriptors come back to
what they were, and the records of the exchanges that did complete are intact."""
import http.client
import os
import socket
import ssl
import struct
import threading
import time
import unittest

import harness
from harness import Harrowbay
from test_http2_tunnel import Http2Client
from upstreams import ScratchCA, Upstream, raw_request, recv_until

SETTLE = 15  # seconds a fault may take to unwind: lingering closes, threads ending


def counts(pid):
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


class FaultyUpstream:
    """A raw TCP upstream that reads one request head, then misbehaves as `fault` says:
    "reset-head" and "reset-body" send part of an answer then reset; "close" closes without
    a word; "stall" holds the connection until release()."""

    def __init__(self, fault):
        self.fault = fault
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.released = threading.Event()
        self.held = []
        threading.Thread(target=self._serve, daemon=True).start()

    def url(self, path="/x"):
        return f"http://127.0.0.1:{self.port}{path}"

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._misbehave, args=(conn,), daemon=True).start()

    def _misbehave(self, conn):
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = conn.recv(4096)
            if not chunk:
                break
            got += chunk
        if self.fault == "stall":
            self.held.append(conn)
            self.released.wait(60)
        elif self.fault == "reset-head":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Ty")
            time.sleep(0.1)
        elif self.fault == "reset-body":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"b" * 1000)
            time.sleep(0.1)
        if self.fault.startswith("reset"):
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()

    def release(self):
        self.released.set()

    def close(self):
        self.release()
        self.sock.close()


class FaultsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = ScratchCA()
        cls.http = Upstream()
        cls.https = Upstream(tls=True, ca=cls.ca)
        for up in (cls.http, cls.https):
            up.server.handle_error = lambda *a: None  # clients cut off on purpose are no news
        cls.addClassCleanup(cls.http.close)
        cls.addClassCleanup(cls.https.close)
        cls.hb = Harrowbay(args=["-port", "0"], env={"SSL_CERT_FILE": cls.ca.cert})
        cls.addClassCleanup(cls.hb.close)
        cls.pid = cls.hb.proc.pid
        # Kept exchanges whose records must survive every fault.
        cls.kept = {}
        for n in (3, 4):
            url = cls.http.url(f"/text?{n}")
            cls.kept[url] = b"a" * n
        cls.kept[cls.https.url("/text?5", host="localhost")] = b"a" * 5

    # --- clients and checks

    def proxied(self, url, method="GET", body=None, timeout=20):
        """One exchange through the proxy; an https URL goes through an intercepted tunnel."""
        if url.startswith("https://"):
            host, port = url[8:].split("/")[0].split(":")
            conn = http.client.HTTPSConnection("127.0.0.1", self.hb.port, timeout=timeout,
                                               context=ssl.create_default_context(cafile=self.hb.ca_pem))
            conn.set_tunnel(host, int(port))
            path = "/" + url[8:].split("/", 1)[1]
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.hb.port, timeout=timeout)
            path = url
        try:
            conn.request(method, path, body=body)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def wait_settled(self, before):
        """Threads and descriptors back to `before` (or fewer) within SETTLE seconds."""
        deadline = time.time() + SETTLE
        now = counts(self.pid)
        while time.time() < deadline:
            now = counts(self.pid)
            if now[0] <= before[0] and now[1] <= before[1]:
                return
            time.sleep(0.1)
        self.fail(f"threads/descriptors {before} before the fault, {now} after")

    def assert_healthy(self):
        """Proxy (plain and tunnel) and console still answer, and the kept records are whole."""
        url = self.http.url("/text?7")
        self.assertEqual(self.proxied(url), (200, b"a" * 7))
        self.assertEqual(self.proxied(self.https.url("/text?6", host="localhost")), (200, b"a" * 6))
        status, _, body = self.hb.console("/api/config")
        self.assertEqual(status, 200, body)
        by_url = {}
        for r in self.hb.answered(lambda records: set(self.kept) <= {r["url"] for r in records}):
            by_url[r["url"]] = r
        for url, body in self.kept.items():
            self.assertIn(url, by_url)
            rec = by_url[url]
            self.assertEqual((rec["status_code"], rec["response_body"]), (200, body.decode()))

    def setUp(self):
        for url, body in self.kept.items():
            self.assertEqual(self.proxied(url), (200, body))
        self.assert_healthy()  # warms the per-thread pools the checks themselves use
        time.sleep(0.6)       # lingering closes of the warm-up end
        self.before = counts(self.pid)

    def tearDown(self):
        self.assert_healthy()
        self.wait_settled(self.before)

    # --- upstream faults

    def test_upstream_resets_mid_header_mid_body_or_closes_without_answer(self):
        for fault in ("reset-head", "reset-body", "close"):
            with self.subTest(fault=fault):
                up = FaultyUpstream(fault)
                try:
                    if fault == "reset-body":
                        # The head went out before the cut, so the client sees the body end early.
                        with self.assertRaises(http.client.IncompleteRead):
                            self.proxied(up.url(f"/{fault}"))
                    else:
                        self.assertEqual(self.proxied(up.url(f"/{fault}"))[0], 500)
                    self.assert_healthy()
                finally:
                    up.close()

    def test_stalled_upstream_holds_only_its_own_exchange(self):
        up = FaultyUpstream("stall")
        try:
            s = socket.create_connection(("127.0.0.1", self.hb.port))
            s.sendall(f"GET {up.url('/stall')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            deadline = time.time() + 5
            while not up.held and time.time() < deadline:
                time.sleep(0.05)
            self.assertTrue(up.held, "request never reached the upstream")
            self.assert_healthy()  # others pass while it stalls
            s.close()
        finally:
            up.close()

    # --- client faults

    def test_client_disconnects_mid_request_body(self):
        for how in ("close", "reset"):
            with self.subTest(how=how):
                s = socket.create_connection(("127.0.0.1", self.hb.port))
                s.sendall(f"POST {self.http.url('/upload')} HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"
                          .encode() + b"p" * 1000)
                time.sleep(0.2)
                if how == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                s = socket.create_connection(("127.0.0.1", self.hb.port))
                s.sendall(f"GET {self.http.url('/')}".encode())  # a request line cut short
                s.close()

    def test_client_disconnects_mid_response(self):
        for url in (self.http.url(f"/text?{40 * 1024 * 1024}"),
                    self.https.url(f"/text?{40 * 1024 * 1024}", host="localhost")):
            with self.subTest(url=url):
                if url.startswith("https"):
                    host_port = url[8:].split("/")[0]
                    s, got = raw_request(self.hb.port, f"CONNECT {host_port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                    s = ssl.create_default_context(cafile=self.hb.ca_pem).wrap_socket(s, server_hostname="localhost")
                    s.sendall(f"GET /{url[8:].split('/', 1)[1]} HTTP/1.1\r\nHost: {host_port}\r\n\r\n".encode())
                else:
                    s = socket.create_connection(("127.0.0.1", self.hb.port))
                    s.sendall(f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                got = b""
                while len(got) < 100000:
                    got += s.recv(65536)
                self.assertTrue(got.startswith(b"HTTP/1.1 200"))
                s.close()

    def test_many_silent_connections_cost_nothing_once_gone(self):
        silent = [socket.create_connection(("127.0.0.1", self.hb.port)) for _ in range(200)]
        half = [socket.create_connection(("127.0.0.1", self.hb.port)) for _ in range(20)]
        for s in half:
            s.sendall(b"GET /api/requests HTTP/1.1\r\nHost: local")  # a head that never ends
        self.assert_healthy()
        for s in silent + half:
            s.close()

    def test_idle_intercepted_tunnels_hold_no_thread_each(self):
        """Between its requests a tunnel, HTTP/1.1 or HTTP/2, waits as a kept-alive connection
        does, holding no thread, and each one still answers its next request."""
        authority = f"localhost:{self.https.port}"
        connect = f"CONNECT {authority} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
        request = f"GET /text?4 HTTP/1.1\r\nHost: {authority}\r\n\r\n".encode()

        def open_tunnel(alpn):
            s, got = raw_request(self.hb.port, connect)
            self.assertEqual(got, b"HTTP/1.0 200 OK\r\n\r\n")
            ctx = ssl.create_default_context(cafile=self.hb.ca_pem)
            ctx.set_alpn_protocols([alpn])
            tls = ctx.wrap_socket(s, server_hostname="localhost")
            self.assertEqual(tls.selected_alpn_protocol(), alpn)
            return Http2Client(tls) if alpn == "h2" else tls

        def ask(tunnel):
            if isinstance(tunnel, Http2Client):
                return tunnel.get_all("https", authority, ["/text?4"]) == [(200, b"aaaa")]
            tunnel.sendall(request)
            return recv_until(tunnel, b"\r\n\r\naaaa").startswith(b"HTTP/1.1 200")

        tunnels = [open_tunnel(alpn) for alpn in ["http/1.1", "h2"] * 12]
        for tunnel in tunnels:
            self.assertTrue(ask(tunnel))
        time.sleep(0.5)
        threads, _ = counts(self.pid)
        self.assertLess(threads, self.before[0] + 10)
        for tunnel in tunnels:
            self.assertTrue(ask(tunnel))
        for tunnel in tunnels:
            (tunnel.sock if isinstance(tunnel, Http2Client) else tunnel).close()

    def test_event_stream_client_that_never_reads(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", self.hb.port))
        s.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        # Records big enough that the stream's writes soon block on the unread socket.
        url = self.http.url(f"/text?{200 * 1024}")
        for _ in range(40):
            self.assertEqual(self.proxied(url)[0], 200)
        self.assert_healthy()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    def test_tunnel_client_that_never_finishes_the_handshake(self):
        silent, got = raw_request(self.hb.port, f"CONNECT localhost:{self.https.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertEqual(got, b"HTTP/1.0 200 OK\r\n\r\n")
        partial, got = raw_request(self.hb.port, f"CONNECT localhost:{self.https.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        partial.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")  # the start of a ClientHello
        self.assert_healthy()
        silent.close()
        partial.close()


class ConnectionBoundTest(unittest.TestCase):
    """With few descriptors the bound is small (24 at 160); a flood past it waits in the
    backlog without breaking anything, and the waiting requests are answered once it ends."""

    LIMIT = 160
    BOUND = 24

    def setUp(self):
        self.http = Upstream()
        self.addCleanup(self.http.close)
        saved = harness.EMULATOR
        harness.EMULATOR = ["prlimit", f"--nofile={self.LIMIT}:{self.LIMIT}", "--"]
        try:
            self.hb = Harrowbay(args=["-port", "0"])
        finally:
            harness.EMULATOR = saved
        self.addCleanup(self.hb.close)
        self.pid = self.hb.proc.pid

    def test_flood_of_idle_connections_waits_in_the_backlog(self):
        before_threads, _ = counts(self.pid)
        flood = [socket.create_connection(("127.0.0.1", self.hb.port)) for _ in range(3 * self.BOUND)]
        time.sleep(1)
        threads, fds = counts(self.pid)
        self.assertLessEqual(threads, before_threads + self.BOUND)
        self.assertLess(fds, self.LIMIT)

        waiting = socket.create_connection(("127.0.0.1", self.hb.port), timeout=30)
        waiting.sendall(f"GET {self.http.url('/text?3')} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        for s in flood:
            s.close()
        got = b""
        while chunk := waiting.recv(4096):
            got += chunk
        self.assertTrue(got.startswith(b"HTTP/1.1 200") and got.endswith(b"aaa"), got)
        self.assertIsNone(self.hb.proc.poll())
        self.assertNotIn("Accept error", self.hb.stderr())


if __name__ == "__main__":
    unittest.main()
