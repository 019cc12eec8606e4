"""Clients on another host (a network namespace joined by a veth pair): they may use the proxy,
but never reach this machine's own services through it, and cannot lock local users out."""
import http.server
import json
import socket
import threading
import unittest

import netns
from harness import Harrowbay
from upstreams import Handler, Upstream

# Sends each case's messages in turn on one connection to the proxy and collects the status line
# and body of each answer. Runs inside the namespace as well as here.
CLIENT = r'''
import json, socket, sys

def answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return "closed", ""
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    length = next((int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:")), 0)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        body += chunk
    return lines[0], body[:length].decode("utf-8", "replace")

def run(cases):
    out = []
    for case in cases:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(5)
        got = []
        try:
            if case.get("source"):
                s.bind((case["source"], 0))
            s.connect(tuple(case["proxy"]))
            for message in case["send"]:
                s.sendall(message.encode())
                got.append(answer(s))
        except OSError as e:
            got.append(("no answer: " + str(e), ""))
        s.close()
        out.append(got)
    return out

if __name__ == "__main__":
    print(json.dumps(run(json.loads(sys.argv[1]))))
'''

# Holds `half` connections with half a request head each and `bare` ones with nothing, from
# one source address, until its standard input closes.
FLOOD = r'''
import resource, socket, sys
proxy, port, source, half, bare = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, half + bare + 64), hard))
held = []
for i in range(half + bare):
    s = socket.socket()
    s.bind((source, 0))
    s.connect((proxy, port))
    if i < half:
        s.send(b"GET http://example.test/ HTTP/1.1\r\nHost: exam")
    held.append(s)
print("holding", flush=True)
sys.stdin.read()
'''

# An upstream inside the namespace: a remote service the proxy is there to reach.
REMOTE_UPSTREAM = r'''
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "6")
        self.end_headers()
        self.wfile.write(b"remote")
server = http.server.ThreadingHTTPServer((sys.argv[1], 0), H)
print(server.server_address[1], flush=True)
server.serve_forever()
'''

run_client = {}
exec(CLIENT, run_client)
run_client = run_client["run"]


def stop(proc):
    proc.kill()
    proc.communicate()


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.split(":", 1) for line in f if ":" in line)


class RemotePeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = netns.unavailable()
        if reason:
            raise unittest.SkipTest(reason)
        cls.ns = netns.Namespace(extra=1).__enter__()
        cls.addClassCleanup(cls.ns.__exit__)
        cls.local = Upstream()  # on 127.0.0.1 only
        cls.addClassCleanup(cls.local.close)
        cls.everywhere = http.server.ThreadingHTTPServer(("0.0.0.0", 0), Handler)
        cls.everywhere.seen = []
        threading.Thread(target=cls.everywhere.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.everywhere.server_close)
        cls.addClassCleanup(cls.everywhere.shutdown)
        cls.remote = cls.ns.popen_python(REMOTE_UPSTREAM, cls.ns.peers[0])
        cls.addClassCleanup(stop, cls.remote)
        cls.remote_port = int(cls.remote.stdout.readline())

    def start(self, *args):
        hb = Harrowbay(args)
        self.addCleanup(hb.close)
        return hb

    def remote_client(self, cases):
        return json.loads(self.ns.python(CLIENT, json.dumps(cases)))

    def test_requests_towards_this_machine_are_refused_unrecorded(self):
        hb = self.start("-max-requests", "3")
        lp, ep, rp = self.local.port, self.everywhere.server_address[1], self.remote_port
        proxy = [self.ns.host, hb.port]
        get = lambda target, host: f"GET {target} HTTP/1.1\r\nHost: {host}\r\n\r\n"
        # Allowed first, filling the store; a refused request that left a record would evict one.
        allowed = [
            ("remote client, remote server", None, proxy, [get(f"http://{self.ns.peers[0]}:{rp}/", "x")]),
            ("loopback client, loopback server", "127.0.0.1", ["127.0.0.1", hb.port],
             [get(f"http://127.0.0.1:{lp}/text?3", "x")]),
            ("client on this machine's LAN address", self.ns.host, proxy,
             [get(f"http://127.0.0.1:{lp}/text?4", "x")]),
        ]
        refused = [
            ("absolute URI to 127.0.0.1", [get(f"http://127.0.0.1:{lp}/text", "x")]),
            ("a name for loopback", [get(f"http://localhost:{lp}/text", "x")]),
            ("decimal form", [get(f"http://2130706433:{lp}/text", "x")]),
            ("hex form", [get(f"http://0x7f000001:{lp}/text", "x")]),
            ("IPv4-mapped IPv6", [get(f"http://[::ffff:127.0.0.1]:{lp}/text", "x")]),
            ("unspecified address", [get(f"http://0.0.0.0:{lp}/text", "x")]),
            ("this machine's own address", [get(f"http://{self.ns.host}:{ep}/text", "x")]),
            ("path-only with a decimal Host", [get("/text", f"2130706433:{lp}")]),
            ("the proxy's own port", [get(f"http://127.0.0.1:{hb.port}/api/requests", "x")]),
            ("WebSocket handshake", [f"GET http://127.0.0.1:{lp}/ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n"
                                     "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                     "Sec-WebSocket-Version: 13\r\n\r\n"]),
            ("request inside a CONNECT tunnel", [f"CONNECT 127.0.0.1:{lp} HTTP/1.1\r\nHost: x\r\n\r\n",
                                                 get("/text", f"127.0.0.1:{lp}")]),
        ]
        local_seen = len(self.local.seen)
        remote_cases = [{"proxy": proxy, "send": send} for _, _, _, send in allowed[:1]]
        remote_cases += [{"proxy": proxy, "send": send} for _, send in refused]
        remote_answers = self.remote_client(remote_cases)
        local_answers = run_client([{"proxy": p, "source": src, "send": send} for _, src, p, send in allowed[1:]])

        for (name, *_), got in zip(allowed, remote_answers[:1] + local_answers):
            with self.subTest(name):
                self.assertTrue(got[-1][0].startswith("HTTP/1.1 200"), got)
        for (name, _), got in zip(refused, remote_answers[1:]):
            with self.subTest(name):
                self.assertTrue(got[-1][0].startswith("HTTP/1.1 403"), got)
                self.assertIn("this machine", got[-1][1])
        # Nothing reached this machine's services but the local clients' two requests.
        self.assertEqual([path for _, path, _ in self.local.seen[local_seen:]], ["/text?3", "/text?4"])
        self.assertEqual(self.everywhere.seen, [])
        urls = sorted(r["url"] for r in hb.answered(lambda records: len(records) >= 3))
        self.assertEqual(urls, sorted([f"http://{self.ns.peers[0]}:{rp}/", f"http://127.0.0.1:{lp}/text?3",
                                       f"http://127.0.0.1:{lp}/text?4"]))

    def test_a_flood_from_one_peer_locks_out_nobody(self):
        hb = self.start()
        flood = self.ns.popen_python(FLOOD, self.ns.host, str(hb.port), self.ns.peers[0], "1100", "1500")
        self.addCleanup(stop, flood)
        self.assertEqual(flood.stdout.readline().strip(), "holding")

        # Each must be answered at all while the flood holds; 5 s is a liveness bound, not a speed.
        proxied = lambda source, server: {"proxy": [self.ns.host if source != "127.0.0.1" else source, hb.port],
                                          "source": source,
                                          "send": [f"GET {server} HTTP/1.1\r\nHost: x\r\n\r\n"]}
        local = run_client([
            {"proxy": ["127.0.0.1", hb.port], "send": ["GET /api/requests HTTP/1.1\r\nHost: localhost\r\n\r\n"]},
            proxied("127.0.0.1", self.local.url("/text?2")),
        ])
        other_peer = self.remote_client([proxied(self.ns.peers[1], f"http://{self.ns.peers[0]}:{self.remote_port}/")])
        for name, got in zip(["console", "local proxy client", "another remote peer"], local + other_peer):
            with self.subTest(name):
                self.assertTrue(got[0][0].startswith("HTTP/1.1 200"), got)
        # A worker per connection being served: the flooding address got its share, not the bound.
        threads = int(proc_status(hb.proc.pid)["Threads"])
        self.assertLess(threads, 600)


if __name__ == "__main__":
    unittest.main()
