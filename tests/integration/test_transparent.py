"""Redirect mode of the real binary: the transparent listener starts before the redirector,
and a redirector that cannot start ends the process: on Windows without WinDivert64.dll beside
the executable, on Linux without the right to change the network set-up (the tests take it away,
so that no rule is ever installed in this machine's own namespace)."""
import re
import socket
import unittest

from harness import EMULATOR, WITHOUT_NET_ADMIN, Harrowbay, free_port

REDIRECT_FAILED = "[redirect] 启动失败: "


class RedirectStartup(unittest.TestCase):
    def run_redirect(self, tls_port):
        http_port = free_port()
        h = Harrowbay(["-port", str(free_port()), "-redirect", "target.exe", "-redirect-http-port", str(http_port),
                       "-redirect-tls-port", str(tls_port)], wait=False, prefix=WITHOUT_NET_ADMIN)
        self.addCleanup(h.close)
        self.assertEqual(h.wait_exit(30), 1, h.stderr())
        return h, http_port

    def test_listener_starts_then_a_driver_that_cannot_open_ends_the_process(self):
        tls_port = free_port()
        h, http_port = self.run_redirect(tls_port)
        err = h.stderr()
        start = f"[transparent] 监听在 :{tls_port}，转发到 代理 127.0.0.1:{http_port}\n"
        self.assertIn(start, err)
        self.assertIn(REDIRECT_FAILED, err)
        failure = err.split(REDIRECT_FAILED, 1)[1]
        if EMULATOR:
            self.assertIn("WinDivert64.dll", failure)
        else:
            self.assertIn("failed to open NFQUEUE(outbound): operation not permitted", failure)
            self.assertIn("Possible fixes:\n  1. Run this program as root (sudo)", failure)
        self.assertLess(err.index(start), err.index(REDIRECT_FAILED))
        self.assertNotIn("浏览器打开地址", err)  # the main port was never served
        self.assertNotIn("劫持: ", h.stdout())

    def test_taken_tls_port_moves_the_listener_to_a_free_one(self):
        with socket.socket(socket.AF_INET6) as taken:
            taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            taken.bind(("::", 0))
            taken.listen()
            tls_port = taken.getsockname()[1]
            h, _ = self.run_redirect(tls_port)
        err = h.stderr()
        m = re.search(rf"\[transparent\] 端口 :{tls_port} 被占用，已切换到端口 (\d+)\n", err)
        self.assertIsNotNone(m, err)
        self.assertIn(f"[transparent] 监听在 :{m.group(1)}，转发到 ", err)
        self.assertIn(REDIRECT_FAILED, err)


if __name__ == "__main__":
    unittest.main()
