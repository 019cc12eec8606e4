"""harrowbay.exe under Wine, end to end: start-up beside its own CA, proxying for curl on the
Linux side, the console's record list, the console interrupt, and redirect mode without its
driver library."""
import json
import os
import signal
import subprocess
import tempfile
import unittest
import zipfile

from harness import BIN, EMULATOR, Harrowbay
from upstreams import ScratchCA, Upstream

BANNER_TITLE = "HTTP/HTTPS Packet Capture Tool"
GUIDE_TITLE = "=== CA 证书安装 ==="
SHUTDOWN = "\n正在关闭...\n"


class WindowsExe(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = ScratchCA()
        cls.http = Upstream()
        cls.https = Upstream(tls=True, ca=cls.ca)

    @classmethod
    def tearDownClass(cls):
        cls.http.close()
        cls.https.close()

    def curl(self, hb, url):
        r = subprocess.run(["curl", "-s", "-S", "--max-time", "30", "-x", hb.proxy, "--cacert", hb.ca_pem, url],
                           capture_output=True, timeout=40)
        return r.returncode, r.stdout, r.stderr.decode("utf-8", "replace")

    def test_starts_proxies_records_and_ends_on_interrupt(self):
        # Wine hands the Linux path through unchanged; the program reads it on drive Z:.
        with Harrowbay(args=["-port", "0"], env={"SSL_CERT_FILE": self.ca.cert}, timeout=60) as hb:
            self.assertTrue(os.path.isfile(hb.ca_pem))
            self.assertTrue(os.path.isfile(os.path.join(hb.dir, "certs", "harrowbay-ca.key")))
            out = hb.stdout()
            self.assertIn(BANNER_TITLE, out)
            # The prefix's Root store holds the host's CAs, never this fresh one.
            self.assertIn(GUIDE_TITLE, out)
            self.assertIn("harrowbay-ca.pem", out)

            plain = self.http.url("/text?5")
            secure = self.https.url("/text?7", host="localhost")
            rc, body, err = self.curl(hb, plain)
            self.assertEqual((rc, body), (0, b"aaaaa"), err)
            rc, body, err = self.curl(hb, secure)
            self.assertEqual((rc, body), (0, b"aaaaaaa"), err)

            status, headers, body = hb.console("/api/requests")
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "application/json")
            by_url = {r["url"]: r for r in json.loads(body)}
            self.assertEqual(by_url[plain]["status_code"], 200)
            self.assertEqual((by_url[secure]["is_https"], by_url[secure]["response_body"]), (True, "aaaaaaa"))

            # Wine turns SIGINT into the console's Ctrl+C event.
            self.assertEqual(hb.stop(signal.SIGINT, timeout=30), 0)
            # The C runtime's text mode ends each line with CR LF, as Windows programs do.
            out = hb.stdout()
            self.assertTrue(out.endswith(SHUTDOWN.replace("\n", "\r\n")), out[-200:])

    def test_redirect_without_driver_library_ends_with_the_load_error(self):
        with Harrowbay(args=["-port", "0", "-redirect", "app.exe"], wait=False) as hb:
            self.assertEqual(hb.wait_exit(60), 1, hb.stderr())
            self.assertRegex(hb.stderr(), r"\[redirect\] .*failed to load \S*WinDivert64\.dll")

    def test_release_zip_holds_a_working_program_the_ca_scripts_and_the_readme(self):
        path = os.path.join(os.path.dirname(BIN), "harrowbay-windows.zip")
        if not os.path.exists(path):
            self.skipTest("the release zip is made by the package target, not built here")
        with zipfile.ZipFile(path) as z, tempfile.TemporaryDirectory() as d:
            self.assertEqual(sorted(z.namelist()),
                             ["README-windows.txt", "harrowbay.exe", "install-ca.bat", "uninstall-ca.bat"])
            z.extract("harrowbay.exe", d)
            r = subprocess.run([*EMULATOR, os.path.join(d, "harrowbay.exe"), "-h"], capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"-redirect string", r.stderr)


if __name__ == "__main__":
    unittest.main()
