"""The harness ends every process it starts, however the test that started it ends."""
import os
import signal
import subprocess
import sys
import time
import unittest
from unittest import mock

import harness
from harness import Harrowbay

# A test run that starts one proxy, says which, and waits to be killed.
RUNNER = """
import sys, time
sys.path.insert(0, sys.argv[1])
from harness import Harrowbay
hb = Harrowbay(args=["-port", "0"])
print(hb.proc.pid, hb.dir, flush=True)
time.sleep(120)
"""


def running(pid):
    """Whether pid is a live process (an unreaped zombie is not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def gone_soon(pid):
    for _ in range(200):
        if not running(pid):
            return True
        time.sleep(0.05)
    return False


@unittest.skipUnless(os.path.exists("/proc/self/stat"), "needs /proc to see processes")
class HarnessCleanup(unittest.TestCase):
    def test_a_start_that_fails_ends_its_process(self):
        started = []
        popen = subprocess.Popen

        def recording(*args, **kwargs):
            started.append(popen(*args, **kwargs))
            return started[-1]

        with mock.patch.object(harness.subprocess, "Popen", recording):
            with self.assertRaises(AssertionError):
                Harrowbay(args=["-port", "0"], timeout=0)  # never ready in no time at all
        self.assertEqual(len(started), 1)
        proc, folder = started[0], os.path.dirname(started[0].args[-3])
        self.addCleanup(harness.shutil.rmtree, folder, True)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.assertIsNotNone(proc.poll(), "the proxy outlived the failed start")
        self.assertFalse(os.path.exists(folder))

    def test_a_killed_test_run_takes_its_process_along(self):
        runner = subprocess.Popen([sys.executable, "-c", RUNNER, os.path.dirname(os.path.abspath(__file__))],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(runner.stdout.close)
        pid, folder = runner.stdout.readline().split()
        pid = int(pid)
        self.addCleanup(lambda: running(pid) and os.kill(pid, signal.SIGKILL))
        self.addCleanup(harness.shutil.rmtree, folder, True)
        self.assertTrue(running(pid))
        runner.kill()
        runner.wait()
        self.assertTrue(gone_soon(pid), "the proxy outlived the test run that started it")


if __name__ == "__main__":
    unittest.main()
