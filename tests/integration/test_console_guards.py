"""The console against hostile pages and hostile sites: only the exact loopback names reach it,
replay sends no injected lines and keeps a bounded answer, console answers refuse framing,
raw refetch passes only content headers, and replay and refetch never reach our own port."""
import http.server
import json
import socket
import struct
import subprocess
import threading
import time
import unittest
import zlib

from harness import Harrowbay

SECRET = "session=guards-secret"
CUT_MARKER = "\n... [truncated]"
MIB = 1 << 20


def gzip_of_zeros(mebibytes):
    """Pieces of a gzip stream of that many MiB of zeros, about 1 KB each: every MiB is
    compressed on its own after a full flush, so one piece serves for all but the first."""
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(MIB)
    first = z.compress(zeros) + z.flush(zlib.Z_FULL_FLUSH)
    rest = z.compress(zeros) + z.flush(zlib.Z_FULL_FLUSH)
    yield first
    for _ in range(mebibytes - 1):
        yield rest
    crc = 0
    for _ in range(mebibytes):
        crc = zlib.crc32(zeros, crc)
    yield b"\x03\x00" + struct.pack("<II", crc, (mebibytes * MIB) & 0xFFFFFFFF)


class Site(http.server.BaseHTTPRequestHandler):
    """The sites a captured page came from: cookies and CORS grants of its own, redirects
    anywhere, an answer that inflates to 1 GiB."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.seen.append(dict(self.headers.items()))
        path, _, query = self.path.partition("?")
        if path == "/to":
            self.send_response(302)
            self.send_header("Location", query)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif path == "/bomb":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                for piece in gzip_of_zeros(1024):
                    self.wfile.write(piece)
            except OSError:
                pass
            self.close_connection = True
        else:
            body = b"\x89PNG fresh"
            self.send_response(200)
            for name, value in (("Content-Type", "image/png"), ("Content-Length", str(len(body))),
                                ("ETag", '"v1"'), ("Content-Disposition", "inline"),
                                ("Set-Cookie", "site=1; Path=/"), ("Access-Control-Allow-Origin", "*"),
                                ("Access-Control-Allow-Credentials", "true"), ("Refresh", "0; url=http://evil.example/")):
                self.send_header(name, value)
            self.end_headers()
            self.wfile.write(body)

    do_DELETE = do_GET


def raw_get(port, path, host):
    """Status and body of one request with this Host line (None: HTTP/1.0 without Host)."""
    head = f"GET {path} HTTP/1.0\r\n\r\n" if host is None else \
        f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(head.encode())
        got = b""
        while chunk := s.recv(65536):
            got += chunk
    status = int(got.split(b" ", 2)[1])
    return status, got.partition(b"\r\n\r\n")[2]


class ConsoleGuardsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Site)
        cls.site.daemon_threads = True
        cls.site.seen = []
        threading.Thread(target=cls.site.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.site.server_close)
        cls.addClassCleanup(cls.site.shutdown)
        cls.hb = Harrowbay()
        cls.addClassCleanup(cls.hb.close)

    def site_url(self, path):
        return f"http://127.0.0.1:{self.site.server_address[1]}{path}"

    def own_url(self, path):
        return f"http://127.0.0.1:{self.hb.port}{path}"

    def proxied(self, path, *headers):
        args = ["curl", "-s", "-o", "/dev/null", "--max-time", "20", "-x", self.hb.proxy]
        for h in headers:
            args += ["-H", h]
        subprocess.run(args + [self.site_url(path)], check=True)

    def records(self):
        status, _, body = self.hb.console("/api/requests")
        self.assertEqual(status, 200)
        return json.loads(body)

    def record_for(self, path):
        for _ in range(100):
            found = [r for r in self.records() if r["url"] == self.site_url(path)]
            if found:
                return found[-1]
            time.sleep(0.05)
        self.fail(f"no record for {path}")

    def replay(self, call, headers=None):
        status, hdrs, body = self.hb.console("/api/resend", "POST", json.dumps(call).encode(), headers)
        return status, json.loads(body) if hdrs.get("Content-Type") == "application/json" else body

    def test_console_only_under_exact_loopback_names(self):
        self.proxied("/secret", "Cookie: " + SECRET)
        self.record_for("/secret")
        p = self.hb.port
        cases = [
            ("localhost", 200), (f"localhost:{p}", 200), (f"127.0.0.1:{p}", 200), (f"[::1]:{p}", 200), (None, 200),
            # Names that lead back here reach the proxy's own-port guard.
            (f"127.0.0.10:{p}", 508), (f"attacker.localhost:{p}", 508), (f"LOCALHOST:{p}", 508),
            # Names that only a hostile page's DNS would send here: forwarded, never the console.
            (f"localhost.evil.example:{p}", None), (f"127.0.0.1.evil.example:{p}", None),
        ]
        for host, want in cases:
            with self.subTest(host=host):
                status, body = raw_get(p, "/api/requests", host)
                if want is None:
                    self.assertNotEqual(status, 200)
                else:
                    self.assertEqual(status, want, body[:200])
                self.assertEqual(SECRET.encode() in body, want == 200)

    def test_replay_refuses_headers_that_add_lines(self):
        url = self.site_url("/plain")
        cases = [
            {"X-A": "v\r\nX-Injected: 1"},
            {"X-A": "v\r\n\r\nGET /second HTTP/1.1\r\nHost: x"},
            {"X-A": "v\nX-Injected: 1"},
            {"X-B\r\nX-Injected": "1"},
            {"X-B: 1\r\nX-Injected": "1"},
            {"X B": "1"},
        ]
        before = len(self.site.seen)
        for headers in cases:
            with self.subTest(headers=headers):
                status, answer = self.replay({"url": url, "headers": headers})
                self.assertEqual(status, 400)
                self.assertTrue(answer["error"].startswith("Invalid request: invalid header field"), answer)
        self.assertEqual(len(self.site.seen), before, "a refused replay reached the site")
        status, answer = self.replay({"url": url, "headers": {"X-Fine": "a\tb"}})
        self.assertEqual((status, answer["status_code"]), (200, 200))
        self.assertEqual(self.site.seen[-1]["X-Fine"], "a\tb")

    def test_replay_keeps_what_a_record_keeps(self):
        status, answer = self.replay({"url": self.site_url("/bomb")})
        self.assertEqual((status, answer["status_code"]), (200, 200))
        self.assertEqual(len(answer["response_body"]), MIB + len(CUT_MARKER))
        self.assertTrue(answer["response_body"].endswith(CUT_MARKER))
        self.assertIn("[resend] 200 200 OK (", self.hb.stdout())

    def test_every_console_answer_refuses_framing_and_sniffing(self):
        _, _, page = self.hb.console("/")
        script = page.split(b'src="')[1].split(b'"')[0].decode()
        for path in ("/", "/debug?method=DELETE&url=http%3A%2F%2Fx%2F", "/detail/x", script, "/api/requests",
                     "/api/config", "/api/export/har", "/api/requests/nope", "/index.html"):
            with self.subTest(path=path):
                _, hdrs, _ = self.hb.console(path)
                self.assertEqual(hdrs["X-Frame-Options"], "DENY")
                self.assertEqual(hdrs["X-Content-Type-Options"], "nosniff")
                self.assertIn("frame-ancestors 'none'", hdrs["Content-Security-Policy"])

    def test_raw_refetch_passes_only_content_headers(self):
        self.proxied("/image")
        rec = self.record_for("/image")
        status, hdrs, body = self.hb.console(f"/api/requests/{rec['id']}/raw")
        self.assertEqual((status, body), (200, b"\x89PNG fresh"))
        for name, value in (("Content-Type", "image/png"), ("ETag", '"v1"'), ("Content-Disposition", "inline"),
                            ("Content-Security-Policy", "sandbox")):
            self.assertEqual(hdrs[name], value, name)
        for name in ("Set-Cookie", "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials", "Refresh"):
            self.assertNotIn(name, hdrs)

    def test_replay_and_refetch_never_reach_our_own_port(self):
        self.proxied("/kept")
        self.record_for("/kept")
        for call in ({"url": self.own_url("/api/config")},
                     {"url": self.own_url("/api/requests"), "method": "DELETE"},
                     {"url": f"http://localhost:{self.hb.port}/api/requests", "method": "DELETE"},
                     {"url": self.site_url("/to?" + self.own_url("/api/requests")), "method": "DELETE"}):
            with self.subTest(call=call):
                status, answer = self.replay(call)
                self.assertEqual(status, 508, answer)
                self.assertIn("loop detected", answer["error"])
        self.record_for("/kept")

        self.proxied("/to?" + self.own_url("/api/config"))
        rec = self.record_for("/to?" + self.own_url("/api/config"))
        status, _, body = self.hb.console(f"/api/requests/{rec['id']}/raw")
        self.assertEqual((status, body), (404, b"Image not available\n"))

        status, _, _ = self.hb.console("/api/requests", "DELETE", headers={"Origin": "http://evil.example"})
        self.assertEqual(status, 403)
        self.record_for("/kept")


if __name__ == "__main__":
    unittest.main()
