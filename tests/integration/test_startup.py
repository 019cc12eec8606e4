"""Start-up, command line, settings file, main port and shutdown of the real binary."""
import http.server
import os
import signal
import socket
import subprocess
import threading
import unittest

import upstreams
from harness import BIN, EMULATOR, WITHOUT_NET_ADMIN, Harrowbay, free_port

RULE = "═" * 50
BANNER = (
    f"╔{RULE}╗\n"
    "║           Harrowbay v1.0.0                       ║\n"
    "║         HTTP/HTTPS Packet Capture Tool           ║\n"
    f"║{' ' * 50}║\n"
    f"╚{RULE}╝\n"
    "\n"
)
USAGE_BODY = (
    "  -max-requests int\n"
    "    \tMaximum number of captured requests in memory (default 1000)\n"
    "  -port int\n"
    "    \tProxy and web server port (default 8080)\n"
    "  -redirect string\n"
    "    \tProcess name to redirect (e.g., myapp.exe)\n"
    "  -redirect-http-port int\n"
    "    \tPort for redirected HTTP traffic (same as -port by default) (default 8080)\n"
    "  -redirect-tls-port int\n"
    "    \tPort for redirected HTTPS/TLS traffic (default 8081)\n"
)
FALLBACK = "端口被占用，已切换到端口 "
FALLBACK_HINT = "请相应修改代理设置和访问地址"
SHUTDOWN = "\n正在关闭...\n"


def run_to_exit(*args):
    """Runs the binary in place for options that end it before start-up."""
    p = subprocess.run([*EMULATOR, BIN, *args], capture_output=True, timeout=20, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8"), p.stderr.decode("utf-8")


def lan_address():
    """This machine's address on its outward interface, or None when it has only loopback."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.connect(("192.0.2.1", 9))  # no packet is sent for a UDP connect
        except OSError:
            return None
        addr = s.getsockname()[0]
    return None if addr.startswith("127.") or addr == "0.0.0.0" else addr


def exchange(address, port, request):
    """Sends one raw request and returns the whole answer (the request asks to close)."""
    with socket.create_connection((address, port), timeout=10) as c:
        c.sendall(request)
        got = b""
        while chunk := c.recv(65536):
            got += chunk
    return got


def accepts(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        return True


class CommandLine(unittest.TestCase):
    def test_help_prints_usage_and_exits_zero(self):
        for flag in ("-h", "-help", "--help"):
            with self.subTest(flag=flag):
                rc, out, err = run_to_exit(flag)
                self.assertEqual(rc, 0)
                self.assertEqual(out, "")
                self.assertEqual(err, f"Usage of {BIN}:\n{USAGE_BODY}")

    def test_bad_options_exit_two_with_a_reason_and_usage(self):
        for args in (["-nope"], ["-port", "abc"], ["-port"], ["-max-requests=1.5"]):
            with self.subTest(args=args):
                rc, out, err = run_to_exit(*args)
                self.assertEqual(rc, 2)
                self.assertEqual(out, "")
                reason, _, rest = err.partition("\n")
                self.assertTrue(reason)
                self.assertNotIn("Usage", reason)
                self.assertEqual(rest, f"Usage of {BIN}:\n{USAGE_BODY}")


class StartUp(unittest.TestCase):
    def test_banner_then_ready_on_a_system_chosen_port(self):
        with Harrowbay(args=["-port", "0"]) as hb:
            out, err = hb.stdout(), hb.stderr()
            self.assertTrue(out.startswith(BANNER), out)
            self.assertNotIn(FALLBACK, err)
            self.assertNotIn(FALLBACK_HINT, err)
            self.assertNotEqual(hb.port, 0)
            self.assertTrue(accepts(hb.port))
            ready = [l for l in err.splitlines() if "浏览器打开地址" in l]
            self.assertEqual(len(ready), 1)
            # Log lines carry the local date and time in front.
            self.assertRegex(ready[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 浏览器打开地址，启动在 http://localhost:\d+$")

    def test_ca_is_made_beside_the_executable_and_the_guide_names_it(self):
        with Harrowbay(args=["-port", "0"]) as hb:
            self.assertTrue(os.path.isfile(hb.ca_pem))
            out = hb.stdout()
            if "生成本地证书" in out:  # this machine does not trust the CA yet
                self.assertIn(f"生成本地证书: {hb.ca_pem}\n\n", out)
                self.assertLess(out.index(BANNER), out.index("生成本地证书"))

    def test_taken_or_impossible_port_falls_back_to_a_free_one(self):
        taken = socket.socket(socket.AF_INET6)
        taken.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        taken.bind(("::", 0))
        taken.listen()
        busy = taken.getsockname()[1]
        try:
            for port in (busy, 70000, -1):
                with self.subTest(port=port), Harrowbay(args=[f"-port={port}"]) as hb:
                    err = hb.stderr()
                    lines = err.splitlines()
                    moved = [l for l in lines if FALLBACK in l]
                    self.assertEqual(len(moved), 1, err)
                    self.assertTrue(moved[0].endswith(f"{FALLBACK}{hb.port}"), err)
                    hint = [i for i, l in enumerate(lines) if l.endswith(FALLBACK_HINT)]
                    self.assertEqual(hint, [lines.index(moved[0]) + 1], err)
                    self.assertNotEqual(hb.port, busy)
                    self.assertTrue(accepts(hb.port))
        finally:
            taken.close()

    def test_settings_file_sets_the_port_and_is_announced_before_the_banner(self):
        port = free_port()
        with Harrowbay(settings=f'{{"port": {port}}}') as hb:
            self.assertEqual(hb.port, port)
            path = os.path.join(hb.dir, "harrowbay.json")
            self.assertTrue(hb.stdout().startswith(f"\n配置文件: {path}\n\n{BANNER}"), hb.stdout())

    def test_command_line_beats_the_settings_file(self):
        with Harrowbay(args=["-port", "0"], settings='{"port": 1}') as hb:
            self.assertNotIn(FALLBACK, hb.stderr())

    def test_broken_settings_file_warns_twice_before_the_banner_and_start_up_goes_on(self):
        # The executable's folder is the working directory here, so the one file is tried
        # under both of its names.
        with Harrowbay(args=["-port", "0"], settings="{broken", merge_stderr=True) as hb:
            text = hb.stdout()
            beside = os.path.join(hb.dir, "harrowbay.json")
            first = text.find(f"警告: 配置文件 {beside} 解析错误: ")
            second = text.find("警告: 配置文件 harrowbay.json 解析错误: ")
            self.assertEqual(first, 0, text)
            self.assertGreater(second, first, text)
            self.assertGreater(text.index(BANNER), second)
            self.assertNotIn("配置文件: ", text.replace("警告: 配置文件", ""))

    def test_redirect_warning_follows_the_banner(self):
        # Redirect mode may or may not start on this machine; the warning comes first either way.
        # Never with the right to install its rules here: the test would leave them behind.
        with Harrowbay(args=["-port", "0", "-redirect", "nothing.exe"], wait=False, prefix=WITHOUT_NET_ADMIN) as hb:
            try:
                hb.wait_ready()
            except AssertionError:
                pass
            out = hb.stdout()
            warning = "═" * 55 + "\n⚠  进程流量重定向会解密目标程序的所有 HTTPS 流量。\n"
            self.assertTrue(out.startswith(BANNER + warning), out)


class FrontDoor(unittest.TestCase):
    def test_console_answers_loopback_clients(self):
        with Harrowbay(args=["-port", "0"]) as hb:
            for host in (f"localhost:{hb.port}", f"127.0.0.1:{hb.port}"):
                with self.subTest(host=host):
                    status, _, body = hb.console("/api/requests", headers={"Host": host})
                    self.assertEqual(status, 200)
                    self.assertTrue(body.startswith(b"["), body[:100])
            answer = exchange("127.0.0.1", hb.port, b"GET /api/requests HTTP/1.0\r\n\r\n")
            self.assertRegex(answer.split(b"\r\n")[0], rb"^HTTP/1\.[01] 200 ")

    def test_console_refuses_other_peers_whatever_the_host(self):
        lan = lan_address()
        if lan is None:
            self.skipTest("no non-loopback address on this machine")
        with Harrowbay(args=["-port", "0"]) as hb:
            for host in (b"localhost", b"127.0.0.1"):
                with self.subTest(host=host):
                    answer = exchange(lan, hb.port, b"GET /api/requests HTTP/1.1\r\nHost: " + host +
                                      b"\r\nConnection: close\r\n\r\n")
                    head, _, body = answer.partition(b"\r\n\r\n")
                    self.assertTrue(head.startswith(b"HTTP/1.1 403"), answer[:200])
                    self.assertIn(b"text/plain", head)
                    self.assertTrue(body.strip())

    def test_path_only_request_for_another_host_is_forwarded_there(self):
        lan = lan_address()
        if lan is None:
            self.skipTest("no non-loopback address on this machine")
        upstream = http.server.ThreadingHTTPServer((lan, 0), upstreams.Handler)
        upstream.daemon_threads = True
        upstream.seen = []
        threading.Thread(target=upstream.serve_forever, daemon=True).start()
        try:
            with Harrowbay(args=["-port", "0"]) as hb:
                host = f"{lan}:{upstream.server_address[1]}".encode()
                answer = exchange("127.0.0.1", hb.port,
                                  b"GET /text?5 HTTP/1.1\r\nHost: " + host + b"\r\nConnection: close\r\n\r\n")
                self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])
                self.assertTrue(answer.endswith(b"\r\n\r\naaaaa"), answer[-100:])
                self.assertEqual([(m, p) for m, p, _ in upstream.seen], [("GET", "/text?5")])
        finally:
            upstream.shutdown()
            upstream.server_close()


class Shutdown(unittest.TestCase):
    def test_signals_end_the_process_with_status_zero(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(sig=sig.name), Harrowbay(args=["-port", "0"]) as hb:
                self.assertEqual(hb.stop(sig), 0)
                self.assertTrue(hb.stdout().endswith(SHUTDOWN), hb.stdout())

    def test_signal_while_a_connection_is_open(self):
        with Harrowbay(args=["-port", "0"]) as hb:
            with socket.create_connection(("127.0.0.1", hb.port), timeout=5) as c:
                c.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n")  # head never finished
                self.assertEqual(hb.stop(signal.SIGINT), 0)
            self.assertTrue(hb.stdout().endswith(SHUTDOWN))


if __name__ == "__main__":
    unittest.main()
