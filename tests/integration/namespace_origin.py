"""Origin servers for the namespace tests: plain HTTP on port 80 and HTTPS on 443 of every
address given, each answer naming the address that served it.

Usage: namespace_origin.py CERT KEY ADDRESS..."""
import hashlib
import http.server
import socketserver
import ssl
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path.startswith("/slow"):
            time.sleep(1)  # long enough for parallel clients to overlap
        if self.path.startswith("/bulk/"):  # /bulk/<bytes>, for the benchmark
            size = int(self.path.split("/")[2])
        else:
            body = f"{self.server.server_address[0]} {self.path}\n".encode()
            size = len(body)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream" if self.path.startswith("/bulk/") else "text/plain")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if not self.path.startswith("/bulk/"):
            self.wfile.write(body)
            return
        chunk = b"x" * 65536
        while size > 0:
            self.wfile.write(chunk[:size])
            size -= len(chunk)


    def do_POST(self):
        """Answers with the SHA-256 of the body it read."""
        left = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        body = f"{digest.hexdigest()}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    cert, key, addresses = sys.argv[1], sys.argv[2], sys.argv[3:]
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    servers = []
    for address in addresses:
        servers.append(Server((address, 80), Handler))
        tls = Server((address, 443), Handler)
        tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
        servers.append(tls)
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("ready", flush=True)
    sys.stdin.read()  # until the test closes our input


if __name__ == "__main__":
    main()
