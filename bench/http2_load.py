"""HTTP/2 loads for compare_proxies.py: h2load's streams on one connection, sent through a
proxy's CONNECT tunnel, and a server that holds streams open to measure what each costs.

h2load cannot use a proxy. It dials a local relay instead (--connect-to), which opens the
tunnel and copies bytes; the direct run passes the same relay without a tunnel, so the relay's
own cost is in both figures and their ratio is the proxy's."""
import asyncio
import re
import socket
import ssl
import statistics
import subprocess
import tempfile
import threading

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, SETTINGS, PING, GOAWAY = 0x0, 0x1, 0x4, 0x6, 0x7
END_STREAM = ACK = 0x1
END_HEADERS = 0x4
STATUS_200 = b"\x88"  # the header block of ":status: 200", from the static table
STREAMS_PER_CONNECTION = 100


class ConnectRelay:
    """A local port whose every connection reaches target ("host:port"): inside a CONNECT
    tunnel of the proxy on proxy_port when one is given, else straight."""

    def __init__(self, target, proxy_port=None):
        self.target, self.proxy_port = target, proxy_port
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=1024)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _dial(self):
        host, port = self.target.rsplit(":", 1)
        if not self.proxy_port:
            return socket.create_connection((host, int(port)))
        server = socket.create_connection(("127.0.0.1", self.proxy_port))
        server.sendall(f"CONNECT {self.target} HTTP/1.1\r\nHost: {self.target}\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = server.recv(4096)
            if not chunk:
                break
            head += chunk
        if head.split(b" ", 2)[1:2] != [b"200"]:
            server.close()
            raise OSError(f"CONNECT {self.target} answered {head[:80]!r}")
        return server

    def _serve(self, client):
        try:
            server = self._dial()
        except OSError:
            client.close()
            return
        for s in (client, server):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        back = threading.Thread(target=pump, args=(server, client))
        back.start()
        pump(client, server)
        back.join()
        client.close()
        server.close()

    def close(self):
        self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accepting thread
        self.listener.close()


def pump(src, dst):
    """Copies src to dst until either ends, then ends both, so the opposite pump stops too."""
    try:
        while data := src.recv(262144):
            dst.sendall(data)
    except OSError:
        pass
    for s in (src, dst):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


def h2load_argv(url, relay, log, connections=1, seconds=None, requests=None):
    """h2load offering only "h2", so a proxy that intercepts the tunnel must speak HTTP/2."""
    count = [f"-D{seconds}"] if seconds else [f"-n{requests}"]
    return ["h2load", "-t1", f"-c{connections}", f"-m{STREAMS_PER_CONNECTION}", *count, "--npn-list=h2",
            f"--log-file={log}", f"--connect-to=127.0.0.1:{relay.port}", url]


def h2load_result(out, log):
    """Requests per second, failures and p50/p99 latency (from the per-request log) of a run."""
    def number(pattern):
        m = re.search(pattern, out)
        return float(m.group(1)) if m else 0
    with open(log) as f:
        waits_ms = sorted(int(line.split("\t")[2]) / 1000 for line in f if line.count("\t") == 2)
    protocol = re.search(r"Application protocol: (\S+)", out)
    result = {"rps": number(r"finished in [\d.]+m?s, ([\d.]+) req/s"),
              "requests": int(number(r"(\d+) succeeded")), "failed": int(number(r"(\d+) failed")),
              "errored": int(number(r"(\d+) errored")), "protocol": protocol.group(1) if protocol else None}
    if waits_ms:
        result["p50_ms"] = round(statistics.median(waits_ms), 2)
        result["p99_ms"] = round(waits_ms[int(len(waits_ms) * 0.99)], 2)
    return result


def h2_streams(url, seconds, proxy_port=None):
    """STREAMS_PER_CONNECTION concurrent streams on one HTTP/2 connection for `seconds`."""
    relay = ConnectRelay(url.split("/")[2], proxy_port)
    with tempfile.NamedTemporaryFile(suffix=".log") as log:
        try:
            out = subprocess.run(h2load_argv(url, relay, log.name, seconds=seconds), capture_output=True, text=True,
                                 timeout=seconds + 60).stdout
        finally:
            relay.close()
        return h2load_result(out, log.name)


class HeldStreamsServer:
    """An HTTP/2 server over TLS that, while holding, answers no stream until release(): its
    streams stay open at every hop on the way. It speaks just what that needs (settings, pings,
    a fixed answer), so the benchmark needs no HTTP/2 library."""

    def __init__(self, cert, key):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.set_alpn_protocols(["h2"])
        self.opened = self.accepted = 0  # streams and connections so far; read by other threads
        self.holding = False
        self.held = []
        self.connections = set()  # (task, writer) of each connection served
        self.loop = asyncio.new_event_loop()
        self.server = self.loop.run_until_complete(
            asyncio.start_server(self._serve, "127.0.0.1", 0, ssl=ctx, backlog=1024))
        self.port = self.server.sockets[0].getsockname()[1]
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    async def _serve(self, reader, writer):
        self.accepted += 1
        served = (asyncio.current_task(), writer)
        self.connections.add(served)
        try:
            if await reader.readexactly(len(PREFACE)) != PREFACE:
                return
            writer.write(frame(SETTINGS, 0, 0))
            while True:
                head = await reader.readexactly(9)
                kind, flags, stream = head[3], head[4], int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
                payload = await reader.readexactly(int.from_bytes(head[:3], "big"))
                if kind == HEADERS:
                    self.opened += 1
                    if self.holding:
                        self.held.append((writer, stream))
                    else:
                        answer(writer, stream)
                elif kind in (SETTINGS, PING) and not flags & ACK:
                    writer.write(frame(kind, ACK, 0, payload if kind == PING else b""))
                elif kind == GOAWAY:
                    return
        except (asyncio.IncompleteReadError, ConnectionError, ssl.SSLError):
            pass
        finally:
            writer.close()
            self.connections.discard(served)

    def hold(self):
        self.loop.call_soon_threadsafe(setattr, self, "holding", True)

    def release(self):
        def answer_held():
            self.holding = False
            for writer, stream in self.held:
                if not writer.is_closing():
                    answer(writer, stream)
            self.held.clear()
        self.loop.call_soon_threadsafe(answer_held)

    def close(self):
        # Connections are cut rather than their tasks cancelled: asyncio logs a cancelled
        # connection task as an error.
        async def shut():
            self.server.close()
            connections = list(self.connections)
            for _, writer in connections:
                writer.transport.abort()
            await asyncio.gather(*(task for task, _ in connections), return_exceptions=True)
        asyncio.run_coroutine_threadsafe(shut(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()
        self.loop.close()


def frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def answer(writer, stream):
    writer.write(frame(HEADERS, END_HEADERS, stream, STATUS_200) + frame(DATA, END_STREAM, stream, b"ok"))
