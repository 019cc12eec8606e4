"""HTTP/1.1 clients through the proxy to servers that speak only HTTP/2 (nghttpd): over plain TCP
(prior knowledge) and over TLS inside a tunnel, with the answers, trailers and records."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from harness import Harrowbay, free_port
from upstreams import ScratchCA

NGHTTPD = shutil.which("nghttpd")
BODY = b"hello over h2\n"


def wait_listening(port, proc, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"nghttpd on {port} exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nghttpd on {port} is not listening")


@unittest.skipUnless(NGHTTPD, "nghttpd (Debian package nghttp2-server) is not installed")
class Http2OnlyUpstream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = ScratchCA()
        cls.docroot = tempfile.mkdtemp(prefix="h2-docroot-")
        cls.addClassCleanup(shutil.rmtree, cls.docroot, True)
        with open(os.path.join(cls.docroot, "file.txt"), "wb") as f:
            f.write(BODY)
        # No content-length, so its trailer follows a body of unknown length, as gRPC's do.
        common = [NGHTTPD, "-d", cls.docroot, "--no-content-length", "--trailer=grpc-status: 0",
                  "--trailer=grpc-message: all good"]
        cls.plain_port, cls.tls_port = free_port(), free_port()
        for port, args in ((cls.plain_port, ["--no-tls", str(cls.plain_port)]),
                           (cls.tls_port, [str(cls.tls_port), cls.ca.key, cls.ca.cert])):
            proc = subprocess.Popen([*common, *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            cls.addClassCleanup(lambda p=proc: (p.kill(), p.wait()))
            wait_listening(port, proc)
        cls.hb = Harrowbay(args=["-port", "0"], env={"SSL_CERT_FILE": cls.ca.cert})
        cls.addClassCleanup(cls.hb.close)

    def curl(self, *args):
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-x", self.hb.proxy, "--cacert", self.hb.ca_pem,
                            "--http1.1", "-D", "-", *args], capture_output=True, timeout=30)
        return r.returncode, r.stdout.decode("latin-1"), r.stderr.decode("latin-1")

    def record_for(self, url, count=1):
        """The full form of the newest of `count` answered records of url."""
        def answered(rs):
            return [r for r in rs if r["url"] == url and r["status_code"]]
        found = answered(self.hb.answered(lambda rs: len(answered(rs)) >= count))
        self.assertGreaterEqual(len(found), count, f"records of {url}")
        status, _, body = self.hb.console(f"/api/requests/{found[-1]['id']}")
        self.assertEqual(status, 200)
        return json.loads(body)

    def check_answer_and_record(self, url, is_https):
        # Twice: first found out, then sent there at once; fields an HTTP/2 server refuses are left behind.
        for n in (1, 2):
            rc, out, err = self.curl("-H", "Keep-Alive: timeout=5", "-H", "Connection: keep-alive, X-Hop",
                                     "-H", "X-Hop: 1", "-H", "TE: trailers", url)
            self.assertEqual(rc, 0, err)
            self.assertRegex(out, r"^(HTTP/1\.0 200[^\r]*\r\n\r\n)?HTTP/1\.1 200 OK\r\n")
            self.assertIn(BODY.decode(), out)
            self.assertIn("Grpc-Status: 0\r\n", out.split(BODY.decode(), 1)[1])  # a trailer, after the body
            record = self.record_for(url, n)
            self.assertEqual((record["status_code"], record["is_https"], record["http_version"]),
                             (200, is_https, "HTTP/1.1"))
            self.assertEqual(record["response_body"], BODY.decode())
            self.assertEqual(record["response_headers"]["Grpc-Status"], ["0"])
            self.assertEqual(record["response_headers"]["Grpc-Message"], ["all good"])
            self.assertEqual(list(record)[-1], "http_version")

    def test_plain_server_that_speaks_only_prior_knowledge_http2(self):
        self.check_answer_and_record(f"http://127.0.0.1:{self.plain_port}/file.txt", False)

    def test_tls_server_that_offers_only_h2_through_a_tunnel(self):
        self.check_answer_and_record(f"https://127.0.0.1:{self.tls_port}/file.txt", True)

    def test_a_body_spent_on_the_first_try_is_not_sent_twice(self):
        # A fresh origin (another name for the same server) is not known yet to speak only HTTP/2.
        url = f"http://localhost:{self.plain_port}/file.txt"
        rc, out, err = self.curl("--data-binary", "payload", url)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("HTTP/1.1 502 Bad Gateway\r\n"), out)
        self.assertIn("speaks only HTTP/2", out)
        # Learnt from that answer: the next one goes in HTTP/2, body and all.
        rc, out, err = self.curl("--data-binary", "payload", url)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("HTTP/1.1 200 OK\r\n"), out)
        self.assertEqual(self.record_for(url)["request_body"], "payload")


if __name__ == "__main__":
    unittest.main()
