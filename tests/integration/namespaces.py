"""Two network namespaces joined by a veth pair, for redirect mode on Linux: a client namespace
(where the binary, curl and wget run, and where its rules go) and a server namespace with origin
servers (namespace_origin.py) on two addresses, known in the client by name. Everything it makes
is removed by close()."""
import os
import shutil
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ORIGINS = {"origin-a.test": "10.213.0.2", "origin-b.test": "10.213.0.3"}
CLIENT_IP = "10.213.0.1"


def run(*cmd, check=True, timeout=60, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=timeout, **kw)


def why_not_runnable():
    if os.geteuid() != 0:
        return "network namespaces and netfilter rules need root"
    for tool in ("ip", "iptables", "curl", "wget", "openssl"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            return f"{tool} is not installed"
    return None


class NamespacePair:
    def __init__(self, tag):
        self.client, self.server = f"{tag}c", f"{tag}s"
        self.tmp = tempfile.mkdtemp(prefix="harrowbay-netns-")
        self.hosts_dir = f"/etc/netns/{self.client}"
        self.origins = None
        try:
            self._make(tag)
        except BaseException:
            self.close()
            raise

    def _make(self, tag):
        run("ip", "netns", "add", self.client)
        run("ip", "netns", "add", self.server)
        run("ip", "link", "add", f"{tag}a", "type", "veth", "peer", "name", f"{tag}b")
        run("ip", "link", "set", f"{tag}a", "netns", self.client)
        run("ip", "link", "set", f"{tag}b", "netns", self.server)
        run("ip", "-n", self.client, "addr", "add", f"{CLIENT_IP}/24", "dev", f"{tag}a")
        for ip in ORIGINS.values():
            run("ip", "-n", self.server, "addr", "add", f"{ip}/24", "dev", f"{tag}b")
        for ns, dev in ((self.client, f"{tag}a"), (self.server, f"{tag}b")):
            run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "-n", ns, "link", "set", dev, "up")
        # ip netns exec shows this file as /etc/hosts inside the client namespace.
        os.makedirs(self.hosts_dir)
        with open(f"{self.hosts_dir}/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n" + "".join(f"{ip} {name}\n" for name, ip in ORIGINS.items()))
        self.origin_cert = os.path.join(self.tmp, "origin.pem")
        key = os.path.join(self.tmp, "origin.key")
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", self.origin_cert,
            "-days", "2", "-subj", "/CN=origin-a.test",
            "-addext", "subjectAltName=" + ",".join(f"DNS:{n}" for n in ORIGINS))
        self.origins = subprocess.Popen(
            ["ip", "netns", "exec", self.server, "python3", os.path.join(HERE, "namespace_origin.py"),
             self.origin_cert, key, *ORIGINS.values()], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.origins.stdout.readline().strip() != "ready":
            raise RuntimeError("origin servers did not start")

    def in_client(self, *cmd, **kw):
        return run("ip", "netns", "exec", self.client, *cmd, **kw)

    def rules(self):
        """Our chain's lines in the client namespace's tables."""
        out = self.in_client("iptables-save", check=False).stdout
        return [line for line in out.splitlines() if "HARROWBAY" in line]

    def close(self):
        if self.origins:
            self.origins.stdin.close()
            self.origins.wait(10)
        for ns in (self.client, self.server):
            run("ip", "netns", "del", ns, check=False)
        shutil.rmtree(self.hosts_dir, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)
