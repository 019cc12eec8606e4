"""Redirect mode on Linux, end to end, inside network namespaces that the test makes: the binary
runs with -redirect curl in a client namespace, origin servers in a second one behind a veth pair.
The queueing rules are only ever installed in the client namespace, which is deleted afterwards."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from harness import EMULATOR, Harrowbay

TAG = f"redirect{os.getpid() % 100000}"
CLIENT, SERVER = f"{TAG}c", f"{TAG}s"
CLIENT_IP = "10.213.0.1"
ORIGINS = {"origin-a.test": "10.213.0.2", "origin-b.test": "10.213.0.3"}
HERE = os.path.dirname(os.path.abspath(__file__))


def why_not_runnable():
    if EMULATOR:
        return "redirect mode on Linux only"
    if os.geteuid() != 0:
        return "network namespaces and netfilter rules need root"
    for tool in ("ip", "iptables", "curl", "wget", "openssl", "setpriv"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            return f"{tool} is not installed"
    return None


def run(*cmd, check=True, timeout=30, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=timeout, **kw)


def in_client(*cmd, **kw):
    return run("ip", "netns", "exec", CLIENT, *cmd, **kw)


def rules():
    """Our chain's lines in the client namespace's tables."""
    out = in_client("iptables-save", check=False).stdout
    return [line for line in out.splitlines() if "HARROWBAY" in line]


@unittest.skipIf(why_not_runnable(), why_not_runnable())
class RedirectInNamespace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="harrowbay-netns-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.addClassCleanup(run, "ip", "netns", "del", CLIENT, check=False)
        cls.addClassCleanup(run, "ip", "netns", "del", SERVER, check=False)
        run("ip", "netns", "add", CLIENT)
        run("ip", "netns", "add", SERVER)
        run("ip", "link", "add", f"{TAG}a", "type", "veth", "peer", "name", f"{TAG}b")
        run("ip", "link", "set", f"{TAG}a", "netns", CLIENT)
        run("ip", "link", "set", f"{TAG}b", "netns", SERVER)
        run("ip", "-n", CLIENT, "addr", "add", f"{CLIENT_IP}/24", "dev", f"{TAG}a")
        for ip in ORIGINS.values():
            run("ip", "-n", SERVER, "addr", "add", f"{ip}/24", "dev", f"{TAG}b")
        for ns, dev in ((CLIENT, f"{TAG}a"), (SERVER, f"{TAG}b")):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", dev, "up")
        # ip netns exec shows this file as /etc/hosts inside the client namespace.
        hosts_dir = f"/etc/netns/{CLIENT}"
        os.makedirs(hosts_dir)
        cls.addClassCleanup(shutil.rmtree, hosts_dir, True)
        with open(f"{hosts_dir}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n" + "".join(f"{ip} {name}\n" for name, ip in ORIGINS.items()))

        cls.origin_cert = os.path.join(cls.tmp, "origin.pem")
        key = os.path.join(cls.tmp, "origin.key")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cls.origin_cert,
            "-days", "2", "-subj", "/CN=origin-a.test",
            "-addext", "subjectAltName=" + ",".join(f"DNS:{n}" for n in ORIGINS))
        cls.origins = subprocess.Popen(
            ["ip", "netns", "exec", SERVER, "python3", os.path.join(HERE, "namespace_origin.py"), cls.origin_cert,
             key, *ORIGINS.values()], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.addClassCleanup(cls.origins.wait, 10)
        cls.addClassCleanup(cls.origins.stdin.close)
        assert cls.origins.stdout.readline().strip() == "ready"

    def start(self):
        # The namespace is ours: every port is free in it.
        hb = Harrowbay(["-port", "18080", "-redirect", "curl", "-redirect-tls-port", "18443"],
                       prefix=["ip", "netns", "exec", CLIENT],
                       env={"SSL_CERT_FILE": self.origin_cert})
        self.addCleanup(hb.close)
        return hb

    def curl(self, hb, url, *extra):
        out = in_client("curl", "-sS", "-m", "20", "--cacert", hb.ca_pem, *extra, url, check=False)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout

    def recorded(self, hb):
        script = ("import urllib.request,sys;o=urllib.request.build_opener(urllib.request.ProxyHandler({}));"
                  f"sys.stdout.write(o.open('http://127.0.0.1:{hb.port}/api/requests',timeout=10).read().decode())")
        return [r["url"] for r in json.loads(in_client("python3", "-c", script).stdout)]

    def stop(self, hb):
        self.assertEqual(hb.stop(signal.SIGTERM), 0)
        self.assertEqual(rules(), [], "stopping removes every rule")

    def test_curl_is_diverted_and_recorded_while_wget_is_not(self):
        hb = self.start()
        self.assertTrue(rules())
        self.assertEqual(self.curl(hb, "http://origin-a.test/plain"), "10.213.0.2 /plain\n")
        self.assertEqual(self.curl(hb, "https://origin-b.test/tls"), "10.213.0.3 /tls\n")
        wget = in_client("wget", "-q", "-O", "-", "-T", "20", "http://origin-a.test/by-wget", check=False)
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
        in_client("sysctl", "-qw", "net.ipv4.ip_local_port_range=40000 40001")
        self.addCleanup(in_client, "sysctl", "-qw", "net.ipv4.ip_local_port_range=32768 60999")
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
        stale = rules()
        self.assertTrue(stale, "a killed process cannot remove its rules")
        # Nobody reads the queue: the rules let the packets pass instead of dropping them.
        self.assertEqual(self.curl(hb, "http://origin-a.test/after"), "10.213.0.2 /after\n")

        again = self.start()
        self.assertEqual(sorted(rules()), sorted(stale), "stale rules replaced, not doubled")
        self.assertEqual(self.curl(again, "http://origin-b.test/again"), "10.213.0.3 /again\n")
        self.assertEqual(self.recorded(again), ["http://origin-b.test/again"])
        self.stop(again)


if __name__ == "__main__":
    unittest.main()
