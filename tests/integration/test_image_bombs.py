"""Images that declare far more pixels than they carry: tiny files that claim 10000 x 10000,
through the capture and through the thumbnail endpoint, several at once. The process must
stay small while it refuses them, and real large images must still get their thumbnails."""
import http.server
import os
import struct
import threading
import unittest
import urllib.request
import zlib
from concurrent.futures import ThreadPoolExecutor

from harness import Harrowbay
from upstreams import make_png

SIDE = 10_000
# Four bombs at once may cost the process this much; a decoded one alone is 400 MB.
RSS_GROWTH_LIMIT_MB = 200


def png_bomb():
    ihdr = struct.pack(">IIBBBBB", SIDE, SIDE, 8, 6, 0, 0, 0)
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    # The first rows' worth of compressed zeros, then nothing: no more IDAT, no IEND.
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 4096)[:-4])


def gif_bomb():
    screen = struct.pack("<HHBBB", SIDE, SIDE, 0x80, 0, 0) + b"\0\0\0\xff\xff\xff"
    image = b"," + struct.pack("<HHHHB", 0, 0, SIDE, SIDE, 0) + b"\x02\x02\x4c\x01\x00"
    return b"GIF89a" + screen + image


class Bits:
    """Writes a bit stream least significant bit first, as lossless WebP reads it."""

    def __init__(self):
        self.value, self.count = 0, 0

    def put(self, value, width):
        self.value |= value << self.count
        self.count += width

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, "little")


def webp_bomb():
    """A complete lossless WebP of one colour: every prefix code has a single symbol, so the
    pixels take no bits at all and the whole 10000 x 10000 picture is a few dozen bytes."""
    bits = Bits()
    bits.put(0x2F, 8)
    bits.put(SIDE - 1, 14)
    bits.put(SIDE - 1, 14)
    bits.put(0, 1)  # no alpha
    bits.put(0, 3)  # version
    bits.put(0, 1)  # no transform
    bits.put(0, 1)  # no colour cache
    bits.put(0, 1)  # no meta prefix codes
    for symbol in (90, 160, 30, 255):  # green, red, blue, alpha: simple codes of one 8-bit symbol
        bits.put(1, 1), bits.put(0, 1), bits.put(1, 1), bits.put(symbol, 8)
    bits.put(1, 1), bits.put(0, 1), bits.put(0, 1), bits.put(0, 1)  # distance: one 1-bit symbol
    data = bits.bytes()
    if len(data) % 2:
        data += b"\0"
    chunk = b"VP8L" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", 4 + len(chunk)) + b"WEBP" + chunk


def jpeg_bomb():
    # Start of image, a baseline frame header for three components, and nothing after it.
    sof = b"\xff\xc0" + struct.pack(">HBHHB", 17, 8, SIDE, SIDE, 3) + b"\x01\x22\x00\x02\x11\x00\x03\x11\x00"
    return b"\xff\xd8" + sof


BOMBS = {
    "/bomb.png": (png_bomb(), "image/png"),
    "/bomb.gif": (gif_bomb(), "image/gif"),
    "/bomb.webp": (webp_bomb(), "image/webp"),
    "/bomb.jpg": (jpeg_bomb(), "image/jpeg"),
}
# 4000 x 3000 of real pixels: a large image that must still get its thumbnail.
LARGE_PNG = make_png(4000, 3000, (20, 120, 220, 255))


class BombServer(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body, kind = BOMBS.get(self.path, (LARGE_PNG, "image/png"))
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def rss_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} in /proc/{pid}/status")


def jpeg_size(data):
    """Width and height from a JPEG's frame header."""
    at = 2
    while at < len(data):
        marker, length = data[at + 1], struct.unpack(">H", data[at + 2:at + 4])[0]
        if 0xC0 <= marker <= 0xC2:
            height, width = struct.unpack(">HH", data[at + 5:at + 9])
            return width, height
        at += 2 + length
    raise AssertionError("no frame header")


@unittest.skipUnless(os.path.exists("/proc/self/status"), "needs /proc to read the process's memory")
class ImageBombs(unittest.TestCase):
    def setUp(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), BombServer)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.hb = Harrowbay()
        self.addCleanup(self.hb.close)
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({"http": self.hb.proxy}))

    def fetch(self, path):
        with self.opener.open(f"http://127.0.0.1:{self.server.server_address[1]}{path}", timeout=60) as r:
            return r.read()

    def peak_growth_mb(self, work):
        """How far the process's resident size rose above where it stood, while work ran."""
        pid = self.hb.proc.pid
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")  # restart the peak (VmHWM) from the present size
        except OSError as e:
            self.skipTest(f"cannot restart the peak resident size: {e}")
        before = rss_kb(pid, "VmRSS")
        work()
        return (rss_kb(pid, "VmHWM") - before) / 1024

    def records(self, *paths):
        listed = self.hb.answered(lambda records: set(paths) <= {r["path"] for r in records})
        return {r["path"]: r for r in listed}

    def test_four_bombs_at_once_stay_small_through_capture_and_thumbnail(self):
        self.fetch("/large.png")  # warm the process up before measuring
        with ThreadPoolExecutor(4) as pool:
            growth = self.peak_growth_mb(lambda: self.assertEqual(
                list(pool.map(self.fetch, BOMBS)), [body for body, _ in BOMBS.values()]))
        self.assertLess(growth, RSS_GROWTH_LIMIT_MB, "capture")

        records = self.records(*BOMBS)
        for path in BOMBS:
            self.assertNotEqual(records[path]["response_body"], "", path)  # no thumbnail: the body is kept
        ids = [records[path]["id"] for path in BOMBS for _ in range(2)]
        with ThreadPoolExecutor(4) as pool:
            replies = []
            growth = self.peak_growth_mb(lambda: replies.extend(
                pool.map(lambda i: self.hb.console(f"/api/requests/{i}/thumbnail", timeout=60), ids)))
        self.assertLess(growth, RSS_GROWTH_LIMIT_MB, "thumbnail endpoint")
        # Nothing decodes, so each stored body comes back as it is.
        for (status, headers, body), path in zip(replies, [p for p in BOMBS for _ in range(2)]):
            self.assertEqual(status, 200, path)
            self.assertEqual(headers["Content-Type"], BOMBS[path][1], path)
            self.assertEqual(body, BOMBS[path][0], path)

    def test_a_large_real_image_still_gets_its_thumbnail(self):
        self.assertEqual(self.fetch("/large.png"), LARGE_PNG)
        record = self.records("/large.png")["/large.png"]
        status, headers, thumb = self.hb.console(f"/api/requests/{record['id']}/thumbnail")
        self.assertEqual((status, headers["Content-Type"]), (200, "image/jpeg"))
        self.assertEqual(jpeg_size(thumb), (200, 150))


if __name__ == "__main__":
    unittest.main()
