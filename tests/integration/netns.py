"""A network namespace joined to this one by a veth pair: a peer on another host, for tests of
what the proxy does with clients that are not this machine.

    reason = netns.unavailable()        # None, or why namespaces cannot be made here
    with netns.Namespace(extra=1) as ns:
        ns.host        # this machine's address on the pair, e.g. "10.77.12.1"
        ns.peers       # the namespace's addresses, e.g. ["10.77.12.2", "10.77.12.3"]
        ns.python(code, *args)          # runs python3 -c code inside, returns its stdout
        ns.popen_python(code, *args)    # the same, left running: a Popen with pipes

Traffic stays on the pair: the namespace has no other interface and no default route."""
import os
import shutil
import subprocess
import sys

PREFIX = "netns"


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def unavailable():
    """None when this process may create namespaces and veth pairs, else the reason it may not."""
    if not sys.platform.startswith("linux"):
        return "network namespaces exist only on Linux"
    if shutil.which("ip") is None:
        return "the ip tool (iproute2) is not installed"
    if os.geteuid() != 0:
        return "creating network namespaces needs root"
    probe = f"{PREFIX}probe{os.getpid()}"
    made = _ip("netns", "add", probe, check=False)
    if made.returncode != 0:
        return "cannot create a network namespace: " + made.stderr.strip()
    _ip("netns", "del", probe, check=False)
    return None


class Namespace:
    """A namespace named after this process, holding one end of a veth pair with 1 + extra
    addresses in a /24 of its own; the other end, in this namespace, has the .1 address."""

    def __init__(self, extra=0):
        n = os.getpid() % 100000
        self.name = f"{PREFIX}{n}"
        self._outer = f"nsh{n}"
        self._inner = f"nsp{n}"
        subnet = f"10.77.{n % 250}"
        self.host = f"{subnet}.1"
        self.peers = [f"{subnet}.{2 + i}" for i in range(1 + extra)]

    def __enter__(self):
        try:
            _ip("netns", "add", self.name)
            _ip("link", "add", self._outer, "type", "veth", "peer", "name", self._inner)
            _ip("link", "set", self._inner, "netns", self.name)
            _ip("addr", "add", f"{self.host}/24", "dev", self._outer)
            _ip("link", "set", self._outer, "up")
            for peer in self.peers:
                self.run("ip", "addr", "add", f"{peer}/24", "dev", self._inner)
            self.run("ip", "link", "set", self._inner, "up")
            self.run("ip", "link", "set", "lo", "up")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        # Deleting the namespace takes its end of the pair, and with it ours.
        _ip("link", "del", self._outer, check=False)
        _ip("netns", "del", self.name, check=False)

    def run(self, *argv, timeout=30):
        return subprocess.run(["ip", "netns", "exec", self.name, *argv], check=True, capture_output=True,
                              text=True, timeout=timeout)

    def python(self, code, *args, timeout=60):
        return self.run(sys.executable, "-c", code, *args, timeout=timeout).stdout

    def popen_python(self, code, *args):
        return subprocess.Popen(["ip", "netns", "exec", self.name, sys.executable, "-c", code, *args],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


if __name__ == "__main__":
    # netns.py -- COMMAND ARGS...: runs the command in a namespace of its own, "{host}" in its
    # arguments standing for this machine's address on the pair, for tests in other languages.
    command = sys.argv[sys.argv.index("--") + 1:]
    reason = unavailable()
    if reason:
        print("netns unavailable:", reason)
        sys.exit(0)
    with Namespace() as ns:
        argv = [arg.replace("{host}", ns.host) for arg in command]
        sys.exit(subprocess.run(["ip", "netns", "exec", ns.name, *argv]).returncode)
