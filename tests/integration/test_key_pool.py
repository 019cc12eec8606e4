"""The key pool kept beside the CA across restarts of the real binary: what a start accepts from
the file, and that no key is served twice or left in the file once served."""
import os
import re
import stat
import subprocess
import unittest

from harness import Harrowbay


def modulus(kind, pem):
    return subprocess.run(["openssl", kind, "-noout", "-modulus"], input=pem, capture_output=True, text=True,
                          check=True).stdout.strip()


def pem_blocks(text):
    return [m.group(0) for m in re.finditer(r"-----BEGIN ([A-Z ]+)-----\n.*?-----END \1-----\n", text, re.S)]


class KeptKeyPoolTest(unittest.TestCase):
    def leaf_modulus(self, hb):
        out = subprocess.run(["openssl", "s_client", "-proxy", f"127.0.0.1:{hb.port}", "-connect", "127.0.0.1:9"],
                             input="Q\n", capture_output=True, text=True, timeout=30)
        out = out.stdout + out.stderr
        leaf = pem_blocks(out)
        self.assertTrue(leaf, out)
        return modulus("x509", leaf[0])

    def test_restart_drops_what_it_must_not_use_and_serves_each_key_once(self):
        first = Harrowbay(args=["-port", "0"])
        self.addCleanup(first.close)
        first.stop()
        certs = os.path.join(first.dir, "certs")
        pool = os.path.join(certs, "harrowbay-key-pool.pem")
        with open(os.path.join(certs, "harrowbay-ca.key")) as f:
            ca_key = f.read()
        kept = [subprocess.run(["openssl", "genrsa", "-traditional", "2048"], capture_output=True, text=True,
                               check=True).stdout for _ in range(3)]
        # A copy of the CA key among them: never a host's key, and out of the file at once.
        fd = os.open(pool, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(kept[0] + ca_key + "".join(kept[1:]))

        hb = Harrowbay(args=["-port", "0"], restart_in=first.dir)
        served = [self.leaf_modulus(hb) for _ in range(4)]
        self.assertRegex(hb.stderr(), r"\[certs\] .*harrowbay-key-pool\.pem.*\(the CA key\)")

        ca_modulus = modulus("rsa", ca_key)
        in_file = set()
        if os.path.exists(pool):
            self.assertEqual(stat.S_IMODE(os.stat(pool).st_mode), 0o600)
            with open(pool) as f:
                in_file = {modulus("rsa", b) for b in pem_blocks(f.read())}
        self.assertNotIn(ca_modulus, in_file | set(served))
        self.assertEqual(len(set(served)), len(served), "a key served twice")
        self.assertFalse(in_file & set(served), "a served key is still kept for later")


if __name__ == "__main__":
    unittest.main()
