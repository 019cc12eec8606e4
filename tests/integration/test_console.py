"""The console on the running binary: the application page, the capture API over traffic that
really went through the proxy, the live event stream, replay and the body endpoints."""
import json
import socket
import subprocess
import time
import unittest

from harness import Harrowbay
from upstreams import Upstream


class ConsoleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.up = Upstream()
        cls.addClassCleanup(cls.up.close)
        cls.hb = Harrowbay(["-max-requests", "50"])
        cls.addClassCleanup(cls.hb.close)

    def proxied(self, path):
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "20", "-x", self.hb.proxy, "-o", "/dev/null",
                            "-w", "%{http_code}", self.up.url(path)], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return int(r.stdout)

    def api(self, path, method="GET", data=None, headers=None):
        status, hdrs, body = self.hb.console(path, method, data, headers)
        return status, hdrs, json.loads(body) if hdrs.get("Content-Type") == "application/json" else body

    def record_for(self, path):
        url = self.up.url(path)
        for _ in range(100):
            _, _, records = self.api("/api/requests")
            found = [r for r in records if r["url"] == url]
            if found:
                return found[-1]
            time.sleep(0.05)
        self.fail(f"no record for {url}")

    def test_application_page_and_its_redirects(self):
        status, hdrs, body = self.hb.console("/")
        self.assertEqual(status, 200)
        self.assertEqual(hdrs["Content-Type"], "text/html; charset=utf-8")
        self.assertIn(b"<title>", body)
        self.assertEqual(self.hb.console("/index.html")[:2][0], 301)
        self.assertEqual(self.hb.console("/index.html")[1]["Location"], "/")
        for path in ("/requests/abc", "/detail/x", "/api/nothing"):
            self.assertEqual(self.hb.console(path)[2], body, path)
        self.assertEqual(self.hb.console("/a//b")[1]["Location"], "/a/b")

    def test_captured_exchange_through_the_api(self):
        self.assertEqual(self.proxied("/text?5"), 200)
        rec = self.record_for("/text?5")
        self.assertEqual(rec["status_code"], 200)
        self.assertEqual(rec["response_body"], "aaaaa")
        status, _, one = self.api("/api/requests/" + rec["id"])
        self.assertEqual((status, one["id"]), (200, rec["id"]))
        self.assertEqual(self.api("/api/config")[2], {"max_requests": 50})
        status, hdrs, har = self.hb.console("/api/export/har")
        self.assertEqual(hdrs["Content-Disposition"], "attachment; filename=capture.har")
        urls = [e["request"]["url"] for e in json.loads(har)["log"]["entries"]]
        self.assertIn(self.up.url("/text?5"), urls)
        self.assertEqual(self.api("/api/requests", "POST")[0], 405)

    def test_event_stream_delivers_each_completed_exchange(self):
        s = socket.create_connection(("127.0.0.1", self.hb.port), timeout=10)
        s.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        got = b""
        while b"event: connected\ndata: {\"status\":\"connected\"}\n\n" not in got:
            got += s.recv(4096)
        self.assertIn(b"Content-Type: text/event-stream", got)
        self.proxied("/text?3")
        while b"aaa" not in got:
            chunk = s.recv(65536)
            self.assertTrue(chunk, got)
            got += chunk
        event = got[got.index(b"data: {\"id\""):]
        rec = json.loads(event[6:event.index(b"\n\n")].decode())
        self.assertEqual(rec["url"], self.up.url("/text?3"))
        s.close()

    def test_replay(self):
        call = json.dumps({"url": self.up.url("/status/404")}).encode()
        status, _, answer = self.api("/api/resend", "POST", call, {"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        self.assertEqual((answer["status_code"], answer["status_text"]), (404, "404 Not Found"))
        self.assertIn("[resend] 404 404 Not Found (", self.hb.stdout())

        status, _, answer = self.api("/api/resend", "POST", json.dumps({"url": self.up.url("/gzip")}).encode())
        self.assertEqual(answer["response_body"], "zipped text")
        self.assertNotIn("Content-Encoding", answer["response_headers"])

        status, _, body = self.api("/api/resend", "POST", call, {"Origin": "http://evil.example"})
        self.assertEqual(status, 403)
        status, _, answer = self.api("/api/resend", "POST", call, {"Origin": f"http://127.0.0.1:{self.hb.port}"})
        self.assertEqual(status, 200)
        self.assertEqual(self.api("/api/resend", "POST", b"")[2]["error"][:14], "Invalid JSON: ")

    def test_thumbnail_and_raw(self):
        self.proxied("/png")
        rec = self.record_for("/png")
        status, hdrs, thumb = self.hb.console(f"/api/requests/{rec['id']}/thumbnail")
        self.assertEqual((status, hdrs["Content-Type"]), (200, "image/jpeg"))
        self.assertTrue(thumb.startswith(b"\xff\xd8"))
        status, hdrs, raw = self.hb.console(f"/api/requests/{rec['id']}/raw")
        self.assertEqual((status, hdrs["Content-Type"]), (200, "image/png"))
        self.assertTrue(raw.startswith(b"\x89PNG"))
        self.assertEqual(hdrs["Content-Security-Policy"], "sandbox")
        self.assertEqual(hdrs["X-Content-Type-Options"], "nosniff")
        self.assertEqual(self.hb.console("/api/requests/nope/raw")[0], 404)


if __name__ == "__main__":
    unittest.main()
