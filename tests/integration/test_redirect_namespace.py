"""Redirect mode on Linux, end to end, inside network namespaces that the test makes: the binary
runs with -redirect curl in a client namespace, origin servers in a second one behind a veth pair.
The queueing rules are only ever installed in the client namespace, which is deleted afterwards."""
import hashlib
import json
import os
import signal
import threading
import unittest

from harness import EMULATOR, Harrowbay
from namespaces import ORIGINS, NamespacePair, why_not_runnable

TAG = f"redirect{os.getpid() % 100000}"


def why_not():
    return "redirect mode on Linux only" if EMULATOR else why_not_runnable()


@unittest.skipIf(why_not(), why_not())
class RedirectInNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ns = NamespacePair(TAG)
        cls.addClassCleanup(cls.ns.close)

    def start(self, port="18080"):
        # The namespace is ours: every port is free in it.
        hb = Harrowbay(["-port", port, "-redirect", "curl", "-redirect-tls-port", "18443"],
                       prefix=["ip", "netns", "exec", self.ns.client],
                       env={"SSL_CERT_FILE": self.ns.origin_cert})
        self.addCleanup(hb.close)
        return hb

    def curl(self, hb, url, *extra):
        out = self.ns.in_client("curl", "-sS", "-m", "20", "--cacert", hb.ca_pem, *extra, url, check=False)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def recorded(self, hb):
        script = ("import urllib.request,sys;o=urllib.request.build_opener(urllib.request.ProxyHandler({}));"
                  f"sys.stdout.write(o.open('http://127.0.0.1:{hb.port}/api/requests',timeout=10).read().decode())")
        return [r["url"] for r in json.loads(self.ns.in_client("python3", "-c", script).stdout)]

    def stop(self, hb):
        self.assertEqual(hb.stop(signal.SIGTERM), 0)
        self.assertEqual(self.ns.rules(), [], "stopping removes every rule")

    def test_curl_is_diverted_and_recorded_while_wget_is_not(self):
        hb = self.start(port="0")  # diverted plain HTTP follows the port the system chose
        self.assertTrue(self.ns.rules())
        self.assertEqual(self.curl(hb, "http://origin-a.test/plain"), "10.213.0.2 /plain\n")
        self.assertEqual(self.curl(hb, "https://origin-b.test/tls"), "10.213.0.3 /tls\n")
        # Large segments, rewritten whole, arrive intact both ways.
        upload = os.path.join(self.ns.tmp, "upload.bin")
        with open(upload, "wb") as f:
            f.write(os.urandom(4_000_000))
        with open(upload, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        for url in ("http://origin-a.test/upload", "https://origin-b.test/upload"):
            self.assertEqual(self.curl(hb, url, "--data-binary", f"@{upload}"), f"{digest}\n", url)
        self.assertEqual(self.curl(hb, "https://origin-a.test/bulk/8000000", "-o", "/dev/null", "-w",
                                   "%{size_download}"), "8000000")
        wget = self.ns.in_client("wget", "-q", "-O", "-", "-T", "20", "http://origin-a.test/by-wget", check=False)
        self.assertEqual((wget.returncode, wget.stdout), (0, "10.213.0.2 /by-wget\n"), wget.stderr)
        urls = self.recorded(hb)
        self.assertIn("http://origin-a.test/plain", urls)
        self.assertIn("https://origin-b.test:443/tls", urls)  # as the transparent listener forwards it
        self.assertFalse([u for u in urls if "by-wget" in u], urls)
        self.assertIn("[redirect] TARGET: ", hb.stderr())
        self.stop(hb)

    def test_parallel_connections_from_one_source_port_reach_their_own_servers(self):
        # Two local ports only: the kernel gives both connections the same one, as their
        # destinations differ, and still leaves one for the proxy's own upstream connections.
        self.ns.in_client("sysctl", "-qw", "net.ipv4.ip_local_port_range=40000 40001")
        self.addCleanup(self.ns.in_client, "sysctl", "-qw", "net.ipv4.ip_local_port_range=32768 60999")
        hb = self.start()
        results = {}

        def fetch(name):
            results[name] = self.curl(hb, f"http://{name}/slow", "-w", " port=%{local_port}")

        threads = [threading.Thread(target=fetch, args=(name,)) for name in ORIGINS]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(results, {name: f"{ip} /slow\n port=40000" for name, ip in ORIGINS.items()})
        self.assertEqual(sorted(self.recorded(hb)), sorted(f"http://{name}/slow" for name in ORIGINS))
        self.stop(hb)

    def test_killed_process_leaves_traffic_flowing_and_the_next_start_clears_its_rules(self):
        hb = self.start()
        self.assertEqual(self.curl(hb, "http://origin-a.test/before"), "10.213.0.2 /before\n")
        hb.proc.kill()
        hb.proc.wait()
        stale = self.ns.rules()
        self.assertTrue(stale, "a killed process cannot remove its rules")
        # Nobody reads the queue: the rules let the packets pass instead of dropping them.
        self.assertEqual(self.curl(hb, "http://origin-a.test/after"), "10.213.0.2 /after\n")

        again = self.start()
        self.assertEqual(sorted(self.ns.rules()), sorted(stale), "stale rules replaced, not doubled")
        self.assertEqual(self.curl(again, "http://origin-b.test/again"), "10.213.0.3 /again\n")
        self.assertEqual(self.recorded(again), ["http://origin-b.test/again"])
        self.stop(again)


if __name__ == "__main__":
    unittest.main()
