"""The CA install scripts shipped beside the executable: what they put where, and that running
them twice changes nothing. The system store is redirected into a scratch folder and
update-ca-certificates is a stub; the NSS part runs when certutil is installed."""
import os
import shutil
import subprocess
import tempfile
import unittest

SHIP = os.path.join(os.path.dirname(__file__), "../../scripts/ship")


def make_ca(path):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", os.devnull,
                    "-subj", "/O=Harrowbay/CN=Harrowbay CA", "-days", "1", "-out", path],
                   check=True, capture_output=True)


class InstallScriptsTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="harrowbay-certs-")
        self.addCleanup(shutil.rmtree, self.root)
        self.app = os.path.join(self.root, "app")
        os.makedirs(os.path.join(self.app, "certs"))
        for s in ("install-ca.sh", "uninstall-ca.sh"):
            shutil.copy2(os.path.join(SHIP, s), self.app)
        self.cert = os.path.join(self.app, "certs", "harrowbay-ca.pem")
        make_ca(self.cert)
        self.system = os.path.join(self.root, "system")
        self.home = os.path.join(self.root, "home")
        self.nssdb = os.path.join(self.home, ".pki", "nssdb")
        os.makedirs(self.nssdb)
        stubs = os.path.join(self.root, "bin")
        os.makedirs(stubs)
        self.log = os.path.join(self.root, "update.log")
        with open(os.path.join(stubs, "update-ca-certificates"), "w") as f:
            f.write('#!/bin/sh\necho "update $*" >> "%s"\n' % self.log)
        os.chmod(os.path.join(stubs, "update-ca-certificates"), 0o755)
        self.env = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"], HOME=self.home,
                        HARROWBAY_SYSTEM_CA_DIR=self.system)
        self.nss = shutil.which("certutil") is not None
        if self.nss:
            subprocess.run(["certutil", "-d", "sql:" + self.nssdb, "-N", "--empty-password"], check=True)

    def run_script(self, name):
        r = subprocess.run(["sh", os.path.join(self.app, name)], env=self.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def nss_names(self):
        r = subprocess.run(["certutil", "-d", "sql:" + self.nssdb, "-L"], capture_output=True, text=True, check=True)
        return [line.split("  ")[0] for line in r.stdout.splitlines()[3:] if line.strip()]

    def updates(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def installed(self):
        path = os.path.join(self.system, "harrowbay-ca.crt")
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def test_install_then_uninstall_each_twice(self):
        with open(self.cert, "rb") as f:
            pem = f.read()
        out = self.run_script("install-ca.sh")
        self.assertIn("System store: installed", out)
        self.assertEqual(self.installed(), pem)
        self.assertEqual(self.updates(), ["update "])
        if self.nss:
            self.assertIn("NSS database: installed", out)
            self.assertEqual(self.nss_names(), ["Harrowbay CA"])

        out = self.run_script("install-ca.sh")
        self.assertIn("System store: already trusted", out)
        self.assertEqual(self.updates(), ["update "], "nothing to update the second time")
        if self.nss:
            self.assertIn("NSS database: already trusted", out)

        out = self.run_script("uninstall-ca.sh")
        self.assertIn("System store: removed", out)
        self.assertIsNone(self.installed())
        if self.nss:
            self.assertEqual(self.nss_names(), [])
        out = self.run_script("uninstall-ca.sh")
        self.assertIn("System store: not installed", out)

    def test_a_new_ca_replaces_the_old_one(self):
        self.run_script("install-ca.sh")
        make_ca(self.cert)
        with open(self.cert, "rb") as f:
            pem = f.read()
        out = self.run_script("install-ca.sh")
        self.assertIn("System store: installed", out)
        self.assertEqual(self.installed(), pem)
        if self.nss:
            self.assertEqual(self.nss_names(), ["Harrowbay CA"])
            r = subprocess.run(["certutil", "-d", "sql:" + self.nssdb, "-L", "-n", "Harrowbay CA", "-a"],
                               capture_output=True, text=True, check=True)
            self.assertEqual(r.stdout.replace("\r", "").strip(), pem.decode().strip())

    def test_no_ca_yet_is_reported(self):
        os.remove(self.cert)
        r = subprocess.run(["sh", os.path.join(self.app, "install-ca.sh")], env=self.env,
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 1)
        self.assertIn("start harrowbay once", r.stderr)
        self.assertIsNone(self.installed())


if __name__ == "__main__":
    unittest.main()
