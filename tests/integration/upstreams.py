"""Small local upstream servers for process-level tests: plain HTTP and HTTPS (with a
scratch CA the test trusts through SSL_CERT_FILE), each route showing one behaviour."""
import base64
import gzip
import hashlib
import http.server
import os
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import urllib.parse
import zlib


def make_png(width, height, rgba=(200, 30, 30, 255)):
    raw = b"".join(b"\x00" + bytes(rgba) * width for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        no_body = status in (204, 304)
        if not no_body:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and not no_body:
            self.wfile.write(body)

    def _body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", 0)))

    def do_GET(self):
        self.server.seen.append((self.command, self.path, dict(self.headers.items())))
        path, _, query = self.path.partition("?")
        if path == "/text":
            self._send(200, b"a" * int(query or 10), [("Content-Type", "text/plain")])
        elif path == "/gzip":
            # The query, when given, is the coding's label as the server spells it.
            if "gzip" in self.headers.get("Accept-Encoding", ""):
                self._send(200, gzip.compress(b"zipped text"),
                           [("Content-Type", "text/plain"), ("Content-Encoding", query or "gzip")])
            else:
                self._send(200, b"zipped text", [("Content-Type", "text/plain")])
        elif path == "/not-modified-gzip":
            self._send(304, headers=[("Content-Encoding", "gzip")])
        elif path == "/folded":
            self._send(200, b"ok", [("X-Folded", "one\r\n two")])
        elif path == "/trailer":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Checksum")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n0\r\nX-Checksum: abc\r\n\r\n")
        elif path == "/lengths":
            # One Content-Length field per "|"-separated part of the query, then "hello" and the
            # bytes of a second answer that a reader taking the wrong length would see as body.
            fields = "".join(f"Content-Length: {v}\r\n" for v in urllib.parse.unquote(query).split("|"))
            self.wfile.write(f"HTTP/1.1 200 OK\r\n{fields}\r\n".encode() + b"hello"
                             + b"HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nsmuggled")
            self.close_connection = True
        elif path == "/keep-alive":
            self._send(200, b"k" * int(query or 10), [("Content-Type", "text/plain"), ("Connection", "keep-alive"),
                                                     ("Keep-Alive", "timeout=5")])
        elif path.startswith("/status/"):
            self._send(int(path[8:]))
        elif path == "/png":
            self._send(200, make_png(300, 600), [("Content-Type", "image/png")])
        elif path == "/sse":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"data: first\n\n")
            self.wfile.flush()
            self.server.release.wait(10)
            self.wfile.write(b"data: second\n\n")
            self.close_connection = True
        elif path == "/ws":
            key = self.headers["Sec-WebSocket-Key"]
            accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept.decode())
            if query == "deflate":
                self.send_header("Sec-WebSocket-Extensions", "permessage-deflate; client_no_context_takeover")
            self.end_headers()
            self.wfile.flush()
            while True:
                data = self.connection.recv(4096)
                if not data:
                    break
                self.connection.sendall(data)
            self.close_connection = True
        else:
            self._send(404, b"not here")

    do_HEAD = do_GET

    def do_POST(self):
        body = self._body()
        self.server.seen.append((self.command, self.path, dict(self.headers.items())))
        self._send(200, f"{len(body)} {hashlib.sha256(body).hexdigest()}".encode(), [("Content-Type", "text/plain")])

    do_PUT = do_POST


class Upstream:
    """A threaded upstream on 127.0.0.1; tls=True serves HTTPS with the scratch CA's certificate."""

    def __init__(self, tls=False, ca=None):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.seen = []
        self.server.release = threading.Event()
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(ca.cert, ca.key)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.scheme = "https" if tls else "http"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path, host="127.0.0.1"):
        return f"{self.scheme}://{host}:{self.port}{path}"

    @property
    def seen(self):
        return self.server.seen

    def close(self):
        self.server.release.set()
        self.server.shutdown()
        self.server.server_close()


class ScratchCA:
    """A self-signed certificate for localhost and 127.0.0.1, made with the openssl tool."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="upstream-ca-")
        self.cert = os.path.join(self.dir, "cert.pem")
        self.key = os.path.join(self.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                        "-out", self.cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True)


def raw_request(port, data, read_until=b"\r\n\r\n", timeout=10):
    """Sends bytes to 127.0.0.1:port and returns (socket, bytes read up to and including read_until)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(data)
    return s, recv_until(s, read_until)


def recv_until(s, marker):
    """Bytes from s until they hold marker (None: until the peer closes), or the peer closes."""
    got = b""
    while marker is None or marker not in got:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return got
