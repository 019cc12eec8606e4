"""The forward proxy with real clients (curl, openssl, raw sockets) and local upstreams:
what the client receives, what upstream receives, and the record the store keeps."""
import gzip
import hashlib
import json
import os
import ssl
import subprocess
import time
import unittest
import zlib

from harness import ProxyWithUpstreams
from upstreams import Upstream, raw_request, recv_until


class ProxyTest(ProxyWithUpstreams):
    def curl(self, *args):
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-x", self.hb.proxy, "--cacert", self.hb.ca_pem,
                            "-D", "-", *args], capture_output=True, timeout=30)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        return r.returncode, head.decode("latin-1"), body

    def records(self):
        status, _, body = self.hb.console("/api/requests")
        self.assertEqual(status, 200)
        return json.loads(body)

    def record_for(self, url):
        deadline = time.time() + 5
        while time.time() < deadline:
            found = [r for r in self.records() if r["url"] == url]
            if found:
                return found[-1]
            time.sleep(0.05)
        self.fail(f"no record for {url}")

    def test_plain_request_is_forwarded_and_recorded(self):
        url = self.http.url("/text?5")
        rc, head, body = self.curl(url)
        self.assertEqual((rc, body), (0, b"aaaaa"))
        rec = self.record_for(url)
        self.assertEqual((rec["scheme"], rec["is_https"], rec["host"], rec["path"], rec["query"]),
                         ("http", False, f"127.0.0.1:{self.http.port}", "/text", "5"))
        self.assertEqual((rec["status_code"], rec["status_text"], rec["response_body"]), (200, "OK", "aaaaa"))
        # The record shows the request as the client sent it, hop-by-hop headers included.
        self.assertIn("Proxy-Connection", rec["request_headers"])
        sent = [h for m, p, h in self.http.seen if p == "/text?5"][-1]
        self.assertNotIn("Proxy-Connection", sent)

    def test_tunnel_intercepts_tls_and_records_each_request(self):
        a, b = self.https.url("/text?3", host="localhost"), self.https.url("/status/204", host="localhost")
        c = self.https.url("/text?4", host="localhost")
        rc, head, body = self.curl(a, b, c)
        self.assertEqual(rc, 0, head)
        self.assertTrue(body.endswith(b"aaaa"))
        for url, status in ((a, 200), (b, 204), (c, 200)):
            rec = self.record_for(url)
            self.assertEqual((rec["scheme"], rec["is_https"], rec["host"], rec["status_code"]),
                             ("https", True, "localhost", status))
        self.assertFalse([r for r in self.records() if r["url"] == "https://localhost"], "tunnel record stored")

    def test_records_time_the_phases_of_each_upstream_exchange(self):
        # An upstream of its own, so that the first request cannot find a connection kept open.
        upstream = Upstream(tls=True, ca=self.ca)
        self.addCleanup(upstream.close)
        first, second = upstream.url("/text?3", host="localhost"), upstream.url("/text?4", host="localhost")
        rc, head, _ = self.curl(first, second)
        self.assertEqual(rc, 0, head)
        fresh, kept = self.record_for(first)["timings"], self.record_for(second)["timings"]
        for phase in ("dns", "connect", "ssl", "send", "wait", "receive"):
            self.assertGreaterEqual(fresh[phase], 0, (phase, fresh))
        self.assertEqual([kept["dns"], kept["connect"], kept["ssl"]], [-1, -1, -1], kept)
        self.assertGreaterEqual(min(kept["send"], kept["wait"], kept["receive"]), 0, kept)

    def test_connect_reply_and_certificate(self):
        s, got = raw_request(self.hb.port, f"CONNECT localhost:{self.https.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertEqual(got, b"HTTP/1.0 200 OK\r\n\r\n")
        ctx = ssl.create_default_context(cafile=self.hb.ca_pem)
        with ctx.wrap_socket(s, server_hostname="localhost") as tls:
            tls.sendall(b"GET /text?2 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := tls.recv(4096):
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 200"), data)
        self.assertTrue(data.endswith(b"aa"))

    def test_a_request_unreadable_in_a_tunnel_is_answered_and_warned_of(self):
        target = f"localhost:{self.https.port}"
        s, _ = raw_request(self.hb.port, f"CONNECT {target} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        with ssl.create_default_context(cafile=self.hb.ca_pem).wrap_socket(s, server_hostname="localhost") as tls:
            tls.sendall(b"GET /text?2 HTTP/1.1\r\nHost: localhost\r\n\r\n")
            self.assertTrue(recv_until(tls, b"\r\n\r\naa").startswith(b"HTTP/1.1 200"))
            time.sleep(0.1)  # the tunnel waits for its next request without a thread of its own
            tls.sendall(b"GET /text?2 HTTP/1.1\r\nHost: localhost\r\nNo colon here\r\n\r\n")
            data = b""
            while chunk := tls.recv(4096):
                data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 400"), data)
        # Warned before the answer went out.
        self.assertIn(f"WARN: Cannot read request from mitm'd client {target} ", self.hb.stderr())

    def test_ip_address_tunnel_gets_address_certificate(self):
        out = subprocess.run(["openssl", "s_client", "-proxy", f"127.0.0.1:{self.hb.port}", "-connect",
                              f"127.0.0.1:{self.https.port}", "-CAfile", self.hb.ca_pem, "-verify_return_error",
                              "-verify_ip", "127.0.0.1"], input=b"Q\n", capture_output=True, timeout=20)
        self.assertIn(b"Verify return code: 0 (ok)", out.stdout, out.stdout + out.stderr)

    def test_gzip_is_asked_for_and_handed_back_decoded(self):
        url = self.http.url("/gzip")
        rc, head, body = self.curl("-H", "Accept-Encoding: br", url)
        self.assertEqual(body, b"zipped text")
        self.assertNotIn("content-encoding", head.lower())
        sent = [h for m, p, h in self.http.seen if p == "/gzip"][-1]
        self.assertEqual(sent.get("Accept-Encoding"), "gzip")
        self.assertEqual(self.record_for(url)["response_body"], "zipped text")

    def test_gzip_label_is_read_without_regard_to_case(self):
        for label in ("gzip", "GZIP", "Gzip"):
            with self.subTest(label=label):
                rc, head, body = self.curl(self.http.url(f"/gzip?{label}"))
                self.assertEqual(body, b"zipped text")
                self.assertNotIn("content-encoding", head.lower())

    def test_gzip_label_on_an_empty_answer_keeps_the_connection(self):
        s, got = raw_request(self.hb.port, f"GET {self.http.url('/not-modified-gzip')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        try:
            self.assertTrue(got.startswith(b"HTTP/1.1 304"), got)
            s.sendall(f"GET {self.http.url('/text?3')} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            got = b""
            while not got.endswith(b"aaa"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
            self.assertTrue(got.startswith(b"HTTP/1.1 200") and got.endswith(b"aaa"), got)
        finally:
            s.close()

    def test_folded_header_lines_reach_the_client_joined(self):
        rc, head, body = self.curl(self.http.url("/folded"))
        self.assertIn("X-Folded: one two\r\n", head)

    def test_only_http_and_https_targets_are_fetched(self):
        for url in ("file:///etc/passwd", f"ftp://127.0.0.1:{self.http.port}/"):
            with self.subTest(url=url):
                s, got = raw_request(self.hb.port, f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode(),
                                     read_until=b"end of stream")
                s.close()
                self.assertTrue(got.startswith(b"HTTP/1.1 500"), got)
                self.assertIn(b"not supported", got)
                self.assertNotIn(b"root:", got)

    def test_replay_trusts_the_roots_the_proxy_trusts(self):
        call = json.dumps({"url": self.https.url("/text?3")}).encode()
        status, _, body = self.hb.console("/api/resend", "POST", call)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["response_body"], "aaa")

    def test_large_bodies_stream_whole_and_record_is_cut(self):
        url = self.http.url(f"/text?{3 * 1024 * 1024}")
        rc, head, body = self.curl(url)
        self.assertEqual(len(body), 3 * 1024 * 1024)
        rec = self.record_for(url)
        self.assertEqual(rec["response_body"], "a" * 1048576 + "\n... [truncated]")

        payload = os.urandom(1048577)
        post = self.http.url("/upload")
        rc, head, body = self._post(post, payload)
        self.assertEqual(body.decode(), f"1048577 {hashlib.sha256(payload).hexdigest()}")
        rec = self.record_for(post)
        self.assertTrue(rec["request_body"].endswith("\n... [已截断]"))

    def test_record_counts_whole_bodies_as_they_travelled_and_decoded(self):
        def sizes(rec, side):
            return rec[f"{side}_body_wire_size"], rec[f"{side}_body_decoded_size"]

        zipped = self.http.url("/gzip")
        self.curl(zipped)
        self.assertEqual(sizes(self.record_for(zipped), "response"), (len(gzip.compress(b"zipped text")), 11))

        big = self.http.url(f"/text?{3 * 1024 * 1024}")
        self.curl(big)
        self.assertEqual(sizes(self.record_for(big), "response"), (3 * 1024 * 1024, 3 * 1024 * 1024))

        # A chunked, gzip-encoded upload passes through as it came and is counted both ways.
        plain = os.urandom(1024 * 1024).hex().encode()
        encoded = gzip.compress(plain)
        post = self.http.url("/upload-gzip")
        rc, head, body = self._post(post, encoded, "-H", "Transfer-Encoding: chunked", "-H", "Content-Encoding: gzip")
        self.assertEqual(body.decode(), f"{len(encoded)} {hashlib.sha256(encoded).hexdigest()}")
        rec = self.record_for(post)
        self.assertEqual(sizes(rec, "request"), (len(encoded), len(plain)))
        self.assertEqual(rec["response_body_wire_size"], len(body))

    def _post(self, url, payload, *args):
        r = subprocess.run(["curl", "-s", "-S", "-x", self.hb.proxy, "--data-binary", "@-", "-H", "Expect:", *args, "-D", "-",
                            url],
                           input=payload, capture_output=True, timeout=30)
        head, _, body = r.stdout.partition(b"\r\n\r\n")
        return r.returncode, head.decode("latin-1"), body

    def test_event_stream_reaches_client_live(self):
        url = self.http.url("/sse")
        s, got = raw_request(self.hb.port, f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), read_until=b"first")
        try:
            self.assertIn(b"data: first", got)  # arrived while upstream still holds the second back
        finally:
            self.http.server.release.set()
            s.close()

    def test_image_gets_thumbnail_instead_of_body(self):
        url = self.http.url("/png")
        rc, head, body = self.curl(url)
        self.assertTrue(body.startswith(b"\x89PNG"))
        rec = self.record_for(url)
        self.assertEqual(rec["response_body"], "")
        status, headers, thumb = self.hb.console(f"/api/requests/{rec['id']}/thumbnail")
        self.assertEqual((status, headers["Content-Type"]), (200, "image/jpeg"))
        self.assertTrue(thumb.startswith(b"\xff\xd8"))

    def test_websocket_is_joined_plain_and_in_tls_tunnel(self):
        hello = b"Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
        s, got = raw_request(self.hb.port, f"GET {self.http.url('/ws')} HTTP/1.1\r\nHost: 127.0.0.1\r\n".encode() + hello)
        self.assertTrue(got.startswith(b"HTTP/1.1 101"), got)
        s.sendall(b"ping-plain")
        self.assertEqual(s.recv(100), b"ping-plain")
        s.close()

        s, got = raw_request(self.hb.port, f"CONNECT localhost:{self.https.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        tls = ssl.create_default_context(cafile=self.hb.ca_pem).wrap_socket(s, server_hostname="localhost")
        tls.sendall(b"GET /ws HTTP/1.1\r\nHost: localhost\r\n" + hello)
        head = b""
        while b"\r\n\r\n" not in head:
            head += tls.recv(4096)
        self.assertTrue(head.startswith(b"HTTP/1.1 101"), head)
        tls.sendall(b"ping-tls")
        self.assertEqual(tls.recv(100), b"ping-tls")
        tls.close()
        rec = self.record_for(f"https://localhost:{self.https.port}/ws")
        self.assertEqual((rec["status_code"], rec["response_body"]), (101, ""))

    def test_websocket_messages_are_recorded_both_ways_bytes_unchanged(self):
        def frame(first, payload, fin=True, rsv1=False):
            key = b"\x01\x02\x03\x04"
            masked = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
            return bytes([(0x80 if fin else 0) | (0x40 if rsv1 else 0) | first, 0x80 | len(payload)]) + key + masked

        # One DEFLATE stream across messages: the second refers back to the first.
        deflater = zlib.compressobj(wbits=-15)
        deflated = [(deflater.compress(t) + deflater.flush(zlib.Z_SYNC_FLUSH))[:-4] for t in (b"quote " * 9, b"quote " * 10)]
        sent = (frame(1, deflated[0], rsv1=True) + frame(1, b"frag", fin=False) + frame(9, b"p") +
                frame(0, b"mented") + frame(1, deflated[1], rsv1=True))
        url = self.http.url("/ws?deflate")
        s, got = raw_request(self.hb.port, f"GET {url} HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                             "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        self.assertTrue(got.startswith(b"HTTP/1.1 101"), got)
        for at in range(0, len(sent), 7):  # frames split across reads
            s.sendall(sent[at:at + 7])
        echoed = b""
        while len(echoed) < len(sent):
            echoed += s.recv(4096)
        s.close()
        self.assertEqual(echoed, sent)

        rec = self.record_for(url)
        deadline = time.time() + 5
        while True:
            status, _, body = self.hb.console(f"/api/requests/{rec['id']}/messages")
            log = json.loads(body)
            if len(log["messages"]) == 8 or time.time() > deadline:
                break
            time.sleep(0.05)
        one_way = [("text", True, "quote " * 9), ("ping", False, "cA=="), ("text", False, "fragmented"),
                   ("text", True, "quote " * 10)]
        for direction in ("client", "server"):
            seen = [(m["type"], m["compressed"], m["preview"]) for m in log["messages"] if m["direction"] == direction]
            self.assertEqual(seen, one_way, direction)
        self.assertEqual(log["limit_reached"], False)

    def test_event_stream_is_listed_and_its_body_shown_while_it_flows(self):
        url = self.http.url("/sse")
        self.http.server.release.clear()
        s, got = raw_request(self.hb.port, f"GET {url} HTTP/1.1\r\nHost: x\r\n\r\n".encode(), read_until=b"first")
        try:
            rec = self.record_for(url)
            self.assertEqual(rec["status_code"], 200)
            status, _, body = self.hb.console(f"/api/requests/{rec['id']}/live-body")
            self.assertEqual(json.loads(body), {"streaming": True, "body": "data: first\n\n"})
        finally:
            self.http.server.release.set()
        recv_until(s, b"data: second\n\n")
        s.close()
        deadline = time.time() + 5
        while json.loads(self.hb.console(f"/api/requests/{rec['id']}/live-body")[2])["streaming"]:
            self.assertLess(time.time(), deadline)
            time.sleep(0.05)
        status, _, body = self.hb.console(f"/api/requests/{rec['id']}/live-body")
        self.assertEqual(json.loads(body), {"streaming": False, "body": "data: first\n\ndata: second\n\n"})

    def test_failures_are_answered_and_leave_record_without_response(self):
        rc, head, body = self.curl("http://does-not-exist.invalid/x")
        self.assertTrue(head.startswith("HTTP/1.1 500"), head)
        self.assertIn(b"does-not-exist.invalid", body)
        status, _, body = self.hb.console("/api/requests")
        self.assertNotIn("does-not-exist", body.decode())  # no response: not listed

    def test_requests_to_the_proxy_itself_are_refused(self):
        rc, head, body = self.curl(f"http://127.0.0.1:{self.hb.port}/api/requests")
        self.assertTrue(head.startswith("HTTP/1.1 508"), head)


if __name__ == "__main__":
    unittest.main()
