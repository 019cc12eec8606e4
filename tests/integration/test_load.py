"""The proxy under concurrent load: several clients send plain requests, uploads and requests
in HTTPS tunnels at once while two event streams read and the console lists, exports and
clears the store. Every answer arrives whole, every record and event is well formed, and the
store ends holding what it should. The test command also runs this against a
ThreadSanitizer build of the binary."""
import hashlib
import http.client
import json
import os
import socket
import ssl
import threading
import unittest

from harness import Harrowbay
from upstreams import ScratchCA, Upstream

WORKERS = 6
PER_WORKER = 30
MAX_REQUESTS = 100


class EventReader(threading.Thread):
    """Collects the data lines of /events until the connection is closed."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=120)
        self.sock.sendall(b"GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n")
        self.chunks = []
        self.connected = threading.Event()

    def run(self):
        while True:
            try:
                chunk = self.sock.recv(1 << 16)
            except OSError:
                return
            if not chunk:
                return
            self.chunks.append(chunk)
            if not self.connected.is_set() and b"event: connected" in b"".join(self.chunks):
                self.connected.set()

    def stop(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.join(30)
        self.sock.close()

    def records(self):
        # Chunk-size lines of the chunked framing sit between events; only data lines count.
        return [json.loads(line[6:]) for line in b"".join(self.chunks).split(b"\n")
                if line.startswith(b"data: {") and b'"status":"connected"' not in line]


class ConcurrentLoad(unittest.TestCase):
    def test_mixed_clients_with_console_readers(self):
        ca = ScratchCA()
        http_up, https_up = Upstream(), Upstream(tls=True, ca=ca)
        hb = Harrowbay(args=["-port", "0", "-max-requests", str(MAX_REQUESTS)], env={"SSL_CERT_FILE": ca.cert})
        self.addCleanup(hb.close)
        self.addCleanup(http_up.close)
        self.addCleanup(https_up.close)

        readers = [EventReader(hb.port) for _ in range(2)]
        for r in readers:
            r.start()
            self.assertTrue(r.connected.wait(30))

        errors = []
        done = threading.Event()

        def worker(n):
            tls = ssl.create_default_context(cafile=hb.ca_pem)
            plain = http.client.HTTPConnection("127.0.0.1", hb.port, timeout=120)
            tunnel = None
            try:
                for i in range(PER_WORKER):
                    size = (n * PER_WORKER + i) * 977 % 200_000 + 1
                    kind = i % 3
                    if kind == 0:
                        plain.request("GET", http_up.url(f"/text?{size}"))
                        want = b"a" * size
                    elif kind == 1:
                        payload = os.urandom(size)
                        plain.request("POST", http_up.url("/upload"), body=payload)
                        want = f"{size} {hashlib.sha256(payload).hexdigest()}".encode()
                    else:
                        if tunnel is None or i % 9 == 2:  # now and then a fresh tunnel
                            if tunnel is not None:
                                tunnel.close()
                            tunnel = http.client.HTTPSConnection("127.0.0.1", hb.port, timeout=120, context=tls)
                            tunnel.set_tunnel("localhost", https_up.port)
                        tunnel.request("GET", f"/text?{size}")
                        want = b"a" * size
                    r = (plain if kind < 2 else tunnel).getresponse()
                    body = r.read()
                    if r.status != 200 or body != want:
                        errors.append(f"worker {n} exchange {i}: {r.status}, {len(body)} bytes")
            except (OSError, http.client.HTTPException) as e:
                errors.append(f"worker {n}: {e!r}")
            finally:
                plain.close()
                if tunnel is not None:
                    tunnel.close()

        console_calls = [0]

        def console():
            # Lists and exports are parsed whole, so a record torn by a writer would show.
            cleared = False
            while not done.is_set():
                status, _, body = hb.console("/api/requests", timeout=120)
                listed = json.loads(body)
                status_har, _, har = hb.console("/api/export/har", timeout=120)
                entries = json.loads(har)["log"]["entries"]
                if status != 200 or status_har != 200 or len(listed) > MAX_REQUESTS or len(entries) > MAX_REQUESTS:
                    errors.append(f"console: {status} {len(listed)} / {status_har} {len(entries)}")
                if not cleared and len(listed) >= MAX_REQUESTS // 2:
                    hb.console("/api/requests", method="DELETE")
                    cleared = True
                console_calls[0] += 1

        workers = [threading.Thread(target=worker, args=(n,)) for n in range(WORKERS)]
        watcher = threading.Thread(target=console)
        watcher.start()
        for t in workers:
            t.start()
        for t in workers:
            t.join(600)
        done.set()
        watcher.join(600)
        self.assertEqual(errors, [])
        self.assertGreater(console_calls[0], 0)

        # After the clear the store keeps at most MAX_REQUESTS, each with its whole answer,
        # and what comes next is still added at the end.
        after = ["7771", "7772", "7773"]
        plain = http.client.HTTPConnection("127.0.0.1", hb.port, timeout=30)
        self.addCleanup(plain.close)
        for size in after:
            plain.request("GET", http_up.url(f"/text?{size}"))
            r = plain.getresponse()
            self.assertEqual((r.status, len(r.read())), (200, int(size)))
        listed = hb.answered(lambda records: [r["query"] for r in records[-3:]] == after)
        self.assertLessEqual(len(listed), MAX_REQUESTS)
        self.assertEqual(len({r["id"] for r in listed}), len(listed))
        self.assertEqual([r["query"] for r in listed[-3:]], after)
        for r in listed:
            self.assertEqual(r["status_code"], 200, r["url"])
            if r["path"] == "/text":
                self.assertEqual(len(r["response_body"]), int(r["query"]), r["url"])

        # A stream may drop records only when its queue overflows; it never repeats one.
        total = WORKERS * PER_WORKER
        for reader in readers:
            reader.stop()
            ids = [r["id"] for r in reader.records()]
            self.assertEqual(len(ids), len(set(ids)))
            self.assertLessEqual(len(ids), total + 3)
            self.assertGreater(len(ids), 0)


if __name__ == "__main__":
    unittest.main()
