"""Runs the built binary for process-level tests.

Each instance copies the executable into a fresh folder, so the CA and any settings file
live beside that copy and tests never share state."""
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from upstreams import ScratchCA, Upstream

BIN = os.environ.get("HARROWBAY_BIN", os.path.join(os.path.dirname(__file__), "../../build/release/harrowbay"))
# A Windows build runs under the emulator (Wine's loader) that this variable names.
EMULATOR = shlex.split(os.environ.get("HARROWBAY_EMULATOR", ""))
# A prefix for runs with -redirect outside a namespace of the test's own: without CAP_NET_ADMIN,
# redirect mode cannot install its rules in this machine's namespace. Root keeps its other
# rights; everyone else has none to drop.
WITHOUT_NET_ADMIN = ["setpriv", "--bounding-set", "-net_admin", "--inh-caps", "-net_admin"] \
    if not EMULATOR and hasattr(os, "geteuid") and os.geteuid() == 0 else []
# The proxy dies with the test run that started it, even one killed before its cleanups ran.
# The signal follows the thread that starts the proxy, so start proxies from the main thread.
DIE_WITH_RUNNER = ["setpriv", "--pdeathsig", "KILL"] if sys.platform.startswith("linux") and shutil.which("setpriv") \
    else []
READY = re.compile(r"浏览器打开地址，启动在 http://localhost:(\d+)")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Harrowbay:
    def __init__(self, args=(), settings=None, cwd=None, env=None, wait=True, timeout=20, merge_stderr=False,
                 prefix=(), restart_in=None):
        """merge_stderr sends both streams to one file, to check the order of their lines; prefix is a
        command that runs the binary (a network namespace, fewer privileges); restart_in is the folder
        of an earlier, stopped instance: this one starts there again."""
        self.dir = restart_in or tempfile.mkdtemp(prefix="harrowbay-test-")
        self.exe = os.path.join(self.dir, os.path.basename(BIN))
        if not restart_in:
            shutil.copy2(BIN, self.exe)
        if settings is not None:
            with open(os.path.join(self.dir, "harrowbay.json"), "w", encoding="utf-8") as f:
                f.write(settings)
        self.out_path = os.path.join(self.dir, "stdout.txt")
        self.err_path = self.out_path if merge_stderr else os.path.join(self.dir, "stderr.txt")
        if restart_in and os.path.exists(self.err_path):
            os.remove(self.err_path)  # the earlier instance's lines, its ready line among them
        full_env = dict(os.environ)
        for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"):
            full_env.pop(k, None)
        full_env.update(env or {})
        # The child keeps its own copies of the descriptors; ours close at once.
        with open(self.out_path, "wb") as out, open(self.err_path, "ab") as err:
            self.proc = subprocess.Popen(
                [*DIE_WITH_RUNNER, *prefix, *EMULATOR, self.exe, *args], cwd=cwd or self.dir, env=full_env, stdin=subprocess.DEVNULL,
                stdout=out, stderr=subprocess.STDOUT if merge_stderr else err)
        self.port = None
        if wait:
            try:
                self.wait_ready(timeout)
            except BaseException:
                self.close()  # nobody else holds this instance to close it
                raise

    def wait_ready(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            m = READY.search(self.stderr())
            if m:
                self.port = int(m.group(1))
                return self.port
            if self.proc.poll() is not None:
                raise AssertionError(f"exited {self.proc.returncode}\nstdout:\n{self.stdout()}\nstderr:\n{self.stderr()}")
            time.sleep(0.02)
        raise AssertionError(f"not ready in {timeout}s\nstdout:\n{self.stdout()}\nstderr:\n{self.stderr()}")

    def wait_exit(self, timeout=20):
        return self.proc.wait(timeout)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    @property
    def ca_pem(self):
        return os.path.join(self.dir, "certs", "harrowbay-ca.pem")

    @property
    def proxy(self):
        return f"http://127.0.0.1:{self.port}"

    def console(self, path, method="GET", data=None, headers=None, timeout=10):
        """A console request (not proxied). Returns (status, headers, body bytes)."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers=headers or {})
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), NoRedirect())
        try:
            with opener.open(req, timeout=timeout) as r:
                return r.status, r.headers, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers, e.read()

    def answered(self, until, timeout=10):
        """The console's list of answered records once `until(records)` holds, or as it is after
        `timeout` seconds: a record is published only after its client has the whole answer."""
        deadline = time.time() + timeout
        while True:
            status, _, body = self.console("/api/requests")
            records = json.loads(body) if status == 200 else []
            if until(records) or time.time() > deadline:
                return records
            time.sleep(0.05)

    def stop(self, sig=signal.SIGINT, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ProxyWithUpstreams(unittest.TestCase):
    """One proxy for the whole class, with an HTTP and an HTTPS upstream whose CA it trusts."""

    @classmethod
    def setUpClass(cls):
        cls.ca = ScratchCA()
        cls.http = Upstream()
        cls.addClassCleanup(cls.http.close)
        cls.https = Upstream(tls=True, ca=cls.ca)
        cls.addClassCleanup(cls.https.close)
        cls.hb = Harrowbay(args=["-port", "0"], env={"SSL_CERT_FILE": cls.ca.cert})
        cls.addClassCleanup(cls.hb.close)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None
