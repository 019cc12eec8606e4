"""gRPC clients through the proxy, every kind of call, to a local gRPC server over TLS (the
proxy intercepts the tunnel, so the client trusts the proxy's CA) and over plain text (HTTP/2
with prior knowledge inside the tunnel): what the client gets, and one record per call."""
import concurrent.futures
import os
import queue
import unittest
from unittest import mock

try:
    import grpc
except ImportError:
    grpc = None

from harness import Harrowbay
from upstreams import ScratchCA

SERVICE = "harrowbay.test.Echo"
CALL_TIMEOUT = 20
LARGE = bytes(range(256)) * 1200  # more than HTTP/2's initial flow-control window of 64 KB


def unary(request, context):
    context.send_initial_metadata((("x-initial", "unary"),))
    context.set_trailing_metadata((("x-trailer", "unary"),))
    return b"echo:" + request


def server_stream(request, context):
    context.set_trailing_metadata((("x-trailer", "stream"),))
    for i in range(3):
        yield request + b"%d" % i


def client_stream(requests, context):
    return b"|".join(requests)


def chat(requests, context):
    for message in requests:
        yield message.upper()


def fail(request, context):
    context.set_trailing_metadata((("x-reason", "refused"),))
    context.abort(grpc.StatusCode.FAILED_PRECONDITION, "no such thing")


def fail_midway(request, context):
    yield b"first"
    yield b"second"
    context.set_trailing_metadata((("x-reason", "midway"),))
    context.abort(grpc.StatusCode.RESOURCE_EXHAUSTED, "stopped after two")


def echo_service():
    """Messages are raw bytes (no serializers), so no generated code is needed."""
    return grpc.method_handlers_generic_handler(SERVICE, {
        "Unary": grpc.unary_unary_rpc_method_handler(unary),
        "ServerStream": grpc.unary_stream_rpc_method_handler(server_stream),
        "ClientStream": grpc.stream_unary_rpc_method_handler(client_stream),
        "Chat": grpc.stream_stream_rpc_method_handler(chat),
        "PingPong": grpc.stream_stream_rpc_method_handler(chat),
        "Fail": grpc.unary_unary_rpc_method_handler(fail),
        "FailMidway": grpc.unary_stream_rpc_method_handler(fail_midway),
    })


def lowered(headers):
    return {k.lower(): v for k, v in headers.items()}


@unittest.skipIf(grpc is None, "needs python3-grpcio importable by this interpreter")
class GrpcThroughProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # gRPC skips its proxy for the hosts these name, and a user's list often names loopback.
        cls.enterClassContext(mock.patch.dict(os.environ))
        for k in ("no_grpc_proxy", "no_proxy", "NO_PROXY"):
            os.environ.pop(k, None)
        cls.ca = ScratchCA()
        cls.server = grpc.server(concurrent.futures.ThreadPoolExecutor(8))
        cls.server.add_generic_rpc_handlers((echo_service(),))
        with open(cls.ca.key, "rb") as key, open(cls.ca.cert, "rb") as cert:
            tls_port = cls.server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials(((key.read(), cert.read()),)))
        plain_port = cls.server.add_insecure_port("127.0.0.1:0")
        cls.server.start()
        cls.addClassCleanup(cls.server.stop, None)
        cls.hb = Harrowbay(args=["-port", "0"], env={"SSL_CERT_FILE": cls.ca.cert})
        cls.addClassCleanup(cls.hb.close)
        with open(cls.hb.ca_pem, "rb") as f:
            trusted = grpc.ssl_channel_credentials(root_certificates=f.read())
        through_proxy = [("grpc.http_proxy", cls.hb.proxy)]
        # transport -> (channel, origin of the records' URLs)
        cls.channels = {
            "tls": (grpc.secure_channel(f"localhost:{tls_port}", trusted, options=through_proxy),
                    f"https://localhost:{tls_port}"),
            "plain": (grpc.insecure_channel(f"127.0.0.1:{plain_port}", options=through_proxy),
                      f"http://127.0.0.1:{plain_port}"),
        }
        for channel, _ in cls.channels.values():
            cls.addClassCleanup(channel.close)

    def transports(self, method, kind):
        """Per transport: its name, the method's multi-callable on its channel, and the origin of
        the records' URLs."""
        return [(transport, getattr(channel, kind)(f"/{SERVICE}/{method}"), origin)
                for transport, (channel, origin) in self.channels.items()]

    def recorded(self, origin, method, calls, code, message=None):
        """The records of `method`'s calls, checked to be `calls` gRPC exchanges over HTTP/2 that
        ended in `code` (and `message`)."""
        url = f"{origin}/{SERVICE}/{method}"
        records = [r for r in self.hb.answered(lambda rs: sum(r["url"] == url for r in rs) >= calls)
                   if r["url"] == url]
        self.assertEqual(len(records), calls, url)
        for r in records:
            self.assertEqual((r["method"], r["path"], r["status_code"]), ("POST", f"/{SERVICE}/{method}", 200))
            self.assertEqual(list(r)[-1], "http_version")
            self.assertEqual(r["http_version"], "HTTP/2.0")
            request, response = lowered(r["request_headers"]), lowered(r["response_headers"])
            self.assertEqual(request.get("content-type"), ["application/grpc"])
            self.assertEqual([k for k in [*request, *response] if k.startswith(":")], [])
            self.assertEqual(response.get("grpc-status"), [str(code.value[0])], r["response_headers"])
            if message is not None:
                self.assertEqual(response.get("grpc-message"), [message], r["response_headers"])
        return records

    def test_unary(self):
        payloads = [b"hello", b"", LARGE]
        for transport, call, origin in self.transports("Unary", "unary_unary"):
            with self.subTest(transport=transport):
                for payload in payloads:
                    reply, state = call.with_call(payload, timeout=CALL_TIMEOUT)
                    self.assertEqual(reply, b"echo:" + payload)
                    self.assertEqual(state.code(), grpc.StatusCode.OK)
                    self.assertIn(("x-initial", "unary"), state.initial_metadata())
                    self.assertIn(("x-trailer", "unary"), state.trailing_metadata())
                records = self.recorded(origin, "Unary", len(payloads), grpc.StatusCode.OK)
                # Each message has a 5-byte prefix: the whole body passed both ways.
                self.assertEqual(sorted((r["request_body_wire_size"], r["response_body_wire_size"]) for r in records),
                                 sorted((5 + len(p), 10 + len(p)) for p in payloads))

    def test_server_streaming(self):
        for transport, call, origin in self.transports("ServerStream", "unary_stream"):
            with self.subTest(transport=transport):
                replies = call(b"n", timeout=CALL_TIMEOUT)
                self.assertEqual(list(replies), [b"n0", b"n1", b"n2"])
                self.assertEqual(replies.code(), grpc.StatusCode.OK)
                self.assertIn(("x-trailer", "stream"), replies.trailing_metadata())
                self.recorded(origin, "ServerStream", 1, grpc.StatusCode.OK)

    def test_client_streaming(self):
        cases = [[b"a", b"bb", b"ccc"], [LARGE, b"x", LARGE]]
        for transport, call, origin in self.transports("ClientStream", "stream_unary"):
            with self.subTest(transport=transport):
                for messages in cases:
                    reply, state = call.with_call(iter(messages), timeout=CALL_TIMEOUT)
                    self.assertEqual(reply, b"|".join(messages))
                    self.assertEqual(state.code(), grpc.StatusCode.OK)
                self.recorded(origin, "ClientStream", len(cases), grpc.StatusCode.OK)

    def test_bidirectional_all_sent_then_read(self):
        for transport, call, origin in self.transports("Chat", "stream_stream"):
            with self.subTest(transport=transport):
                replies = call(iter([b"a", b"b", b"c"]), timeout=CALL_TIMEOUT)
                self.assertEqual(list(replies), [b"A", b"B", b"C"])
                self.assertEqual(replies.code(), grpc.StatusCode.OK)
                self.recorded(origin, "Chat", 1, grpc.StatusCode.OK)

    def test_bidirectional_ping_pong(self):
        for transport, call, origin in self.transports("PingPong", "stream_stream"):
            with self.subTest(transport=transport):
                # Each message must reach the server while the request stream is still open: the
                # next one is sent only once its answer is back.
                outbox = queue.Queue()
                replies = call(iter(outbox.get, None), timeout=CALL_TIMEOUT)
                try:
                    for message in (b"ping", b"pong", b"again"):
                        outbox.put(message)
                        self.assertEqual(next(replies), message.upper())
                finally:
                    outbox.put(None)
                self.assertEqual(list(replies), [])
                self.assertEqual(replies.code(), grpc.StatusCode.OK)
                self.recorded(origin, "PingPong", 1, grpc.StatusCode.OK)

    def test_call_ending_in_error_status(self):
        # A refusal before any message (the status in the only header block), and a stream that
        # fails after two messages (the status in trailers).
        cases = [("Fail", "unary_unary", [], grpc.StatusCode.FAILED_PRECONDITION, "no such thing", "refused"),
                 ("FailMidway", "unary_stream", [b"first", b"second"], grpc.StatusCode.RESOURCE_EXHAUSTED,
                  "stopped after two", "midway")]
        for method, kind, messages, code, message, reason in cases:
            for transport, call, origin in self.transports(method, kind):
                with self.subTest(method=method, transport=transport):
                    got = []
                    with self.assertRaises(grpc.RpcError) as raised:
                        reply = call(b"q", timeout=CALL_TIMEOUT)
                        got.extend([reply] if kind == "unary_unary" else reply)
                    self.assertEqual(got, messages)
                    self.assertEqual((raised.exception.code(), raised.exception.details()), (code, message))
                    self.assertIn(("x-reason", reason), raised.exception.trailing_metadata())
                    self.recorded(origin, method, 1, code, message)


if __name__ == "__main__":
    unittest.main()
