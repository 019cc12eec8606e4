"""What passes through the proxy arrives as it was sent, or is refused clearly: framing that
cannot be trusted, tunnel hosts no certificate should name, interim answers, trailers and
connection fields. Each case runs by the roads it can take: a plain proxied request, a plain
HTTP tunnel and an intercepted TLS tunnel."""
import hashlib
import socket
import ssl
import unittest

from harness import ProxyWithUpstreams
from upstreams import raw_request, recv_until

ROADS = ("plain", "tunnel", "tls")


def read_to_end(s):
    return recv_until(s, None)


def read_head(s):
    return recv_until(s, b"\r\n\r\n")


def field_values(head, name):
    return [line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")[1:]
            if line.lower().startswith(name + b":")]


class RelayExactnessTest(ProxyWithUpstreams):
    def open_road(self, road):
        """A connection on which requests reach an upstream by `road`, and the request-target
        that names `path` there."""
        if road == "plain":
            s = socket.create_connection(("127.0.0.1", self.hb.port), timeout=10)
            return s, lambda path: self.http.url(path)
        up, host = (self.http, "127.0.0.1") if road == "tunnel" else (self.https, "localhost")
        s, got = raw_request(self.hb.port, f"CONNECT {host}:{up.port} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        self.assertEqual(got, b"HTTP/1.0 200 OK\r\n\r\n")
        if road == "tls":
            s = ssl.create_default_context(cafile=self.hb.ca_pem).wrap_socket(s, server_hostname=host)
        return s, lambda path: path

    def exchange(self, road, head_lines, path, body=b""):
        """Sends one request that asks to close afterwards and returns all the proxy answered."""
        s, target = self.open_road(road)
        with s:
            s.sendall(f"{head_lines[0].format(target(path))}\r\nHost: x\r\n".encode()
                      + "".join(f"{h}\r\n" for h in head_lines[1:]).encode() + b"Connection: close\r\n\r\n" + body)
            return read_to_end(s)

    def test_conflicting_lengths_from_upstream_are_a_bad_gateway(self):
        # Fields are split at "|"; "%20" is a space within one.
        cases = [("5|47", False), ("5,%2047", False), ("47|5", False), ("5,%20x", False), ("5|5", True),
                 ("5,%205", True), ("5", True)]
        for road in ROADS:
            for lengths, usable in cases:
                with self.subTest(road=road, lengths=lengths):
                    got = self.exchange(road, ["GET {} HTTP/1.1"], f"/lengths?{lengths}")
                    self.assertNotIn(b"smuggled", got)
                    if usable:
                        self.assertTrue(got.startswith(b"HTTP/1.1 200"), got)
                        self.assertTrue(got.endswith(b"\r\n\r\nhello"), got)
                    else:
                        self.assertTrue(got.startswith(b"HTTP/1.1 502"), got)
                        self.assertIn(b"Content-Length", got)

    def test_transfer_codings_other_than_chunked_are_refused(self):
        for road in ROADS:
            for coding in ("gzip, chunked", "identity, chunked", "chunked;x=1"):
                with self.subTest(road=road, coding=coding):
                    got = self.exchange(road, ["POST {} HTTP/1.1", f"Transfer-Encoding: {coding}"], "/upload",
                                        b"5\r\nhello\r\n0\r\n\r\n")
                    self.assertTrue(got.startswith(b"HTTP/1.1 501"), got)
        seen = [p for m, p, h in self.http.seen + self.https.seen if m == "POST"]
        self.assertEqual(seen, [])
        # The one coding we relay still goes through.
        got = self.exchange("plain", ["POST {} HTTP/1.1", "Transfer-Encoding: chunked"], "/upload",
                            b"5\r\nhello\r\n0\r\n\r\n")
        self.assertTrue(got.startswith(b"HTTP/1.1 200") and got.endswith(b"5 2cf24dba5fb0a30e26e83b2ac5b9e29e"
                                                                           b"1b161e5c1fa7425e73043362938b9824"), got)

    def test_tunnels_only_to_host_names_and_addresses(self):
        cases = [
            ("*:443", False), ("*.com:443", False), ("a.com,b.com:443", False), ("a%00b.com:443", False),
            (":443", False), ("-a.com:443", False), ("a-.com:443", False),
            ("a..com:443", False), ("1.2.3:443", False), ("256.1.1.1:443", False), ("::1:443", False),
            ("[::1]x:443", False), ("[fe80::1%25eth0]:443", False), ("[example.com]:443", False),
            ("a" * 308 + ".com:443", False), (".".join(["a" * 60] * 84) + ":443", False),
            ("example.com:443", True), ("a-b_c.Example.COM:443", True), ("example.com.:443", True),
            ("example.com", True), ("10.0.0.1:443", True), ("[2001:db8::1]:443", True),
            ("a" * 63 + ".com:443", True), (".".join(["a" * 62] * 4) + ":443", True),
        ]
        for target, valid in cases:
            with self.subTest(target=target[:40], length=len(target)):
                s, got = raw_request(self.hb.port,
                                     f"CONNECT {target} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                with s:
                    if valid:
                        self.assertEqual(got, b"HTTP/1.0 200 OK\r\n\r\n")
                        continue
                    got += read_to_end(s)
                self.assertTrue(got.startswith(b"HTTP/1.1 400"), got)
                head, _, reason = got.partition(b"\r\n\r\n")
                self.assertIn(b"Content-Type: text/plain", head)
                self.assertTrue(reason.strip(), got)

    def test_expect_continue_is_answered_in_tunnels(self):
        payload = b"p" * 100000
        for road in ROADS:
            with self.subTest(road=road):
                s, target = self.open_road(road)
                with s:
                    s.settimeout(10)
                    s.sendall(f"PUT {target('/upload')} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(payload)}\r\n"
                              "Expect: 100-continue\r\nConnection: close\r\n\r\n".encode())
                    interim = read_head(s)  # a hang here is the fault: nobody says to go on
                    self.assertTrue(interim.startswith(b"HTTP/1.1 100 Continue\r\n"), interim)
                    s.sendall(payload)
                    got = interim + read_to_end(s)
                self.assertIn(b"HTTP/1.1 200 OK", got)
                self.assertTrue(got.endswith(b"100000 " + hashlib.sha256(payload).hexdigest().encode()),
                                got[-200:])

    def test_trailers_are_passed_on(self):
        for road in ROADS:
            with self.subTest(road=road):
                got = self.exchange(road, ["GET {} HTTP/1.1"], "/trailer")
                head, _, body = got.partition(b"\r\n\r\n")
                self.assertIn(b"Transfer-Encoding: chunked", head)
                self.assertEqual(body, b"5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n")

    def test_one_connection_field_and_the_right_one(self):
        cases = [
            # version, client's Connection, body size (beyond the writer's buffer: length unknown)
            ("HTTP/1.0", None, 10000, [b"close"]),
            ("HTTP/1.0", "keep-alive", 10000, [b"close"]),
            ("HTTP/1.0", "keep-alive", 10, [b"keep-alive"]),
            ("HTTP/1.1", "close", 10000, [b"close"]),
            ("HTTP/1.1", "close", 10, [b"close"]),
        ]
        for road in ROADS:
            for version, conn, size, want in cases:
                with self.subTest(road=road, version=version, connection=conn, size=size):
                    s, target = self.open_road(road)
                    with s:
                        s.sendall(f"GET {target(f'/keep-alive?{size}')} {version}\r\nHost: x\r\n".encode()
                                  + (f"Connection: {conn}\r\n" if conn else "").encode() + b"\r\n")
                        got = read_head(s)
                    head = got.partition(b"\r\n\r\n")[0]
                    self.assertEqual(field_values(head, b"connection"), want, got)
                    # The upstream's Keep-Alive describes a connection that the close just ended.
                    if want == [b"close"]:
                        self.assertEqual(field_values(head, b"keep-alive"), [], got)


if __name__ == "__main__":
    unittest.main()
