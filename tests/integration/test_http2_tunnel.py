"""HTTP/2 from clients inside CONNECT tunnels: which protocol the tunnel's TLS settles on, HTTP/2
with prior knowledge in a plain tunnel, the preferHTTP2 setting, and one record per stream.
Streams reach HTTP/1.1 upstreams as any tunnelled request does, and HTTP/2-only ones over HTTP/2."""
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import unittest

from harness import Harrowbay, ProxyWithUpstreams, free_port
from test_http2_upstream import wait_listening
from upstreams import raw_request, recv_until

DATA, HEADERS, RST_STREAM, SETTINGS, PING, GOAWAY = 0x0, 0x1, 0x3, 0x4, 0x6, 0x7
END_STREAM, END_HEADERS, ACK = 0x1, 0x4, 0x1
# The static-table entries a server sends a plain status as (one byte each).
STATUS_OF_INDEX = {0x88: 200, 0x89: 204, 0x8A: 206, 0x8B: 304, 0x8C: 400, 0x8D: 404, 0x8E: 500}


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def literal_field(name, value):
    """A header field outside every table, names and values as they are (no Huffman coding)."""
    name, value = name.encode(), value.encode()
    assert len(name) < 127 and len(value) < 127
    return b"\x00" + bytes([len(name)]) + name + bytes([len(value)]) + value


class Http2Client:
    """Just enough of an HTTP/2 client to send GETs on streams side by side and read each
    stream's status and body; the answers' other fields stay undecoded."""

    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""
        self.next_stream = 1
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0))

    def get_all(self, scheme, authority, paths):
        """Opens one stream per path at once; returns [(status, body)] in the order of paths."""
        streams = {}
        ids = range(self.next_stream, self.next_stream + 2 * len(paths), 2)
        self.next_stream += 2 * len(paths)
        for stream, path in zip(ids, paths):
            block = b"".join(literal_field(k, v) for k, v in
                             ((":method", "GET"), (":scheme", scheme), (":authority", authority), (":path", path)))
            self.sock.sendall(frame(HEADERS, END_STREAM | END_HEADERS, stream, block))
            streams[stream] = {"status": None, "body": b"", "done": False}
        while not all(s["done"] for s in streams.values()):
            kind, flags, stream, payload = self.read_frame()
            if kind == SETTINGS and not flags & ACK:
                self.sock.sendall(frame(SETTINGS, ACK, 0))
            elif kind == PING and not flags & ACK:
                self.sock.sendall(frame(PING, ACK, 0, payload))
            elif kind == GOAWAY:
                raise AssertionError(f"connection ended: {payload!r}")
            elif stream in streams:
                s = streams[stream]
                if kind == HEADERS and s["status"] is None:
                    s["status"] = STATUS_OF_INDEX.get(payload[0], payload[:8])
                elif kind == DATA:
                    s["body"] += payload
                elif kind == RST_STREAM:
                    raise AssertionError(f"stream {stream} reset: {payload!r}")
                s["done"] = s["done"] or bool(flags & END_STREAM)
        return [(streams[stream]["status"], streams[stream]["body"]) for stream in ids]

    def read_frame(self):
        while len(self.buffer) < 9 or len(self.buffer) < 9 + int.from_bytes(self.buffer[:3], "big"):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("connection closed")
            self.buffer += chunk
        length = int.from_bytes(self.buffer[:3], "big")
        kind, flags, stream = self.buffer[3], self.buffer[4], int.from_bytes(self.buffer[5:9], "big") & 0x7FFFFFFF
        payload, self.buffer = self.buffer[9:9 + length], self.buffer[9 + length:]
        return kind, flags, stream, payload


class TunnelCase(ProxyWithUpstreams):
    def curl(self, *args, hb=None):
        """Through the proxy with a CONNECT tunnel (kept for URLs of one origin); returns
        [(status, HTTP version, body)], one for each URL."""
        hb = hb or self.hb
        r = subprocess.run(["curl", "-sS", "--max-time", "20", "-p", "-x", hb.proxy, "--cacert", hb.ca_pem,
                            "-w", "\n%{http_code} %{http_version}\n", *args], capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [(int(code), version.decode(), body)
                for body, code, version in re.findall(rb"(.*?)\n(\d{3}) (\S+)\n", r.stdout, re.DOTALL)]

    def tunnel(self, port, alpn, hb=None):
        """A TLS tunnel to localhost:port whose client offers `alpn` (None: no ALPN at all)."""
        hb = hb or self.hb
        s, got = raw_request(hb.port, f"CONNECT localhost:{port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertEqual(got, b"HTTP/1.0 200 OK\r\n\r\n")
        ctx = ssl.create_default_context(cafile=hb.ca_pem)
        if alpn is not None:
            ctx.set_alpn_protocols(alpn)
        tls = ctx.wrap_socket(s, server_hostname="localhost")
        self.addCleanup(tls.close)
        return tls

    def records_for(self, urls, hb=None):
        """The answered record of each URL, once all of them are listed."""
        hb = hb or self.hb
        listed = hb.answered(lambda records: set(urls) <= {r["url"] for r in records if r["status_code"]})
        found = {r["url"]: r for r in listed if r["status_code"]}
        self.assertLessEqual(set(urls), set(found), json.dumps(listed)[:2000])
        return [found[u] for u in urls]


class DefaultTunnels(TunnelCase):
    def test_alpn_keeps_http11_for_every_client_offering_it(self):
        cases = [
            (["h2", "http/1.1"], "http/1.1"),
            (["http/1.1", "h2"], "http/1.1"),
            (["http/1.1"], "http/1.1"),
            (["h2"], "h2"),
            (["spdy/3"], None),  # no answer, as before: the client goes on in HTTP/1.1
            (None, None),
        ]
        for offer, chosen in cases:
            with self.subTest(offer=offer):
                tls = self.tunnel(self.https.port, offer)
                self.assertEqual(tls.selected_alpn_protocol(), chosen)
                if chosen != "h2":
                    tls.sendall(f"GET /text?2 HTTP/1.1\r\nHost: localhost:{self.https.port}\r\n\r\n".encode())
                    self.assertTrue(tls.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))

    def test_browser_like_client_still_speaks_http11_in_the_tunnel(self):
        url = self.https.url("/text?6", host="localhost")
        self.assertEqual(self.curl("--http2", url), [(200, "1.1", b"aaaaaa")])
        self.assertEqual(self.records_for([url])[0]["response_body"], "aaaaaa")

    def test_http2_only_client_gets_http2_and_a_record_per_stream(self):
        tls = self.tunnel(self.https.port, ["h2"])
        self.assertEqual(tls.selected_alpn_protocol(), "h2")
        authority = f"localhost:{self.https.port}"
        paths = ["/text?3", "/text?5", "/missing"]
        answers = Http2Client(tls).get_all("https", authority, paths)
        self.assertEqual(answers, [(200, b"aaa"), (200, b"aaaaa"), (404, b"not here")])
        urls = [f"https://{authority}{p}" for p in paths]
        records = self.records_for(urls)
        self.assertEqual([(r["method"], r["status_code"], r["is_https"], r["host"]) for r in records],
                         [("GET", 200, True, "localhost"), ("GET", 200, True, "localhost"),
                          ("GET", 404, True, "localhost")])
        self.assertEqual(len({r["id"] for r in records}), 3)
        # Every stream went upstream as a request of its own.
        seen = [p for _, p, _ in self.https.seen]
        for p in paths:
            self.assertIn(p, seen)

    def test_prior_knowledge_in_a_plain_tunnel_is_answered_over_h2c(self):
        urls = [self.http.url("/text?3"), self.http.url("/text?7"), self.http.url("/text?9")]
        # curl 7.88 cannot send a second request on a connection it began with prior knowledge.
        self.assertEqual(self.curl("--http2-prior-knowledge", urls[0]), [(200, "2", b"aaa")])
        s, got = raw_request(self.hb.port, f"CONNECT 127.0.0.1:{self.http.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.addCleanup(s.close)
        self.assertEqual(got, b"HTTP/1.0 200 OK\r\n\r\n")
        answers = Http2Client(s).get_all("http", f"127.0.0.1:{self.http.port}", ["/text?7", "/text?9"])
        self.assertEqual(answers, [(200, b"a" * 7), (200, b"a" * 9)])
        records = self.records_for(urls)
        self.assertEqual([r["status_code"] for r in records], [200, 200, 200])
        self.assertNotIn("HTTP2 connection failed", self.hb.stderr())

    def test_a_failed_stream_is_answered_502_or_reset_not_passed_off_as_whole(self):
        cut = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(cut.close)

        def answer_cut_short():
            while True:
                try:
                    conn, _ = cut.accept()
                except OSError:
                    return
                with conn:
                    # An HTTP/2 attempt is turned away; the proxy may then try HTTP/1.1.
                    if not recv_until(conn, b"\r\n\r\n").startswith(b"PRI "):
                        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello")
        threading.Thread(target=answer_cut_short, daemon=True).start()

        unreachable = f"http://127.0.0.1:{free_port()}/gone"
        self.assertEqual(self.curl("--http2-prior-knowledge", unreachable), [(502, "2", b"Bad Gateway")])
        r = subprocess.run(["curl", "-sS", "--max-time", "20", "-p", "-x", self.hb.proxy, "--http2-prior-knowledge",
                            f"http://127.0.0.1:{cut.getsockname()[1]}/cut"], capture_output=True, timeout=30)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn(b"INTERNAL_ERROR", r.stderr)

    def test_plain_tunnel_gives_http11_bytes_back_untouched(self):
        # The first bytes are looked at for the HTTP/2 preface before HTTP/1.1 reads them.
        body = bytes(range(256)) * 40
        url = self.http.url("/echo-sum")
        r = subprocess.run(["curl", "-sS", "--max-time", "20", "-p", "-x", self.hb.proxy, "--data-binary", "@-",
                            "-H", "Expect:", url], input=body, capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), f"{len(body)} {hashlib.sha256(body).hexdigest()}")
        self.assertEqual(self.curl(self.http.url("/text?2")), [(200, "1.1", b"aa")])

    def test_bare_http2_request_line_in_a_plain_tunnel_still_ends_it(self):
        # Not the whole preface: HTTP/1.1 reads it, as it always did, and ends the tunnel unanswered.
        s, got = raw_request(self.hb.port, f"CONNECT 127.0.0.1:{self.http.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertEqual(got, b"HTTP/1.0 200 OK\r\n\r\n")
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nXY\r\n\r\n")
        s.settimeout(10)
        self.assertEqual(s.recv(4096), b"")
        s.close()


@unittest.skipUnless(shutil.which("nghttpd"), "nghttpd (Debian package nghttp2-server) is not installed")
class Http2AllTheWay(TunnelCase):
    """HTTP/2 clients in tunnels to servers that speak only HTTP/2."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.docroot = tempfile.mkdtemp(prefix="h2-tunnel-docroot-")
        cls.addClassCleanup(shutil.rmtree, cls.docroot, True)
        with open(os.path.join(cls.docroot, "file.txt"), "wb") as f:
            f.write(b"all the way\n")
        cls.h2_plain, cls.h2_tls = free_port(), free_port()
        for port, args in ((cls.h2_plain, ["--no-tls", str(cls.h2_plain)]),
                           (cls.h2_tls, [str(cls.h2_tls), cls.ca.key, cls.ca.cert])):
            proc = subprocess.Popen(["nghttpd", "-d", cls.docroot, *args], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            cls.addClassCleanup(lambda p=proc: (p.kill(), p.wait()))
            wait_listening(port, proc)

    def test_streams_reach_an_http2_only_server(self):
        tls = self.tunnel(self.h2_tls, ["h2"])
        authority = f"localhost:{self.h2_tls}"
        answers = Http2Client(tls).get_all("https", authority, ["/file.txt", "/file.txt?again"])
        self.assertEqual(answers, [(200, b"all the way\n")] * 2)
        plain = f"http://127.0.0.1:{self.h2_plain}/file.txt"
        self.assertEqual(self.curl("--http2-prior-knowledge", plain), [(200, "2", b"all the way\n")])
        urls = [f"https://{authority}/file.txt", f"https://{authority}/file.txt?again", plain]
        self.assertEqual([r["http_version"] for r in self.records_for(urls)], ["HTTP/2.0"] * 3)


class PreferredHttp2(TunnelCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.preferring = Harrowbay(args=["-port", "0"], settings='{"preferHTTP2": true}',
                                   env={"SSL_CERT_FILE": cls.ca.cert})
        cls.addClassCleanup(cls.preferring.close)

    def test_every_client_offering_http2_gets_it(self):
        for offer, chosen in ((["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1"), (["h2"], "h2")):
            with self.subTest(offer=offer):
                self.assertEqual(self.tunnel(self.https.port, offer, hb=self.preferring).selected_alpn_protocol(),
                                 chosen)
        url = self.https.url("/text?8", host="localhost")
        self.assertEqual(self.curl("--http2", url, hb=self.preferring), [(200, "2", b"aaaaaaaa")])
        self.assertEqual(self.records_for([url], hb=self.preferring)[0]["response_body"], "aaaaaaaa")

    def test_without_the_setting_nothing_changes(self):
        url = self.https.url("/text?1", host="localhost")
        self.assertEqual(self.curl("--http2", url), [(200, "1.1", b"a")])


if __name__ == "__main__":
    unittest.main()
