#pragma once
// Encoders that make test bodies in memory: gzip/DEFLATE streams and images in every format
// the thumbnails read. Pixels are given straight (not premultiplied) RGBA.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harrowbay::testing {

enum class ZlibWrap { Gzip, Zlib, Raw };
std::string compress(std::string_view data, ZlibWrap wrap);

struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  Pixels(int w, int h, std::uint8_t r = 0, std::uint8_t g = 0, std::uint8_t b = 0, std::uint8_t a = 255);
  std::uint8_t* at(int x, int y) { return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
};

// Reproducible noise, for bodies that must not compress.
Pixels noise(int w, int h, std::uint32_t seed = 1);

enum class PngKind { Rgba8, Rgb16, Gray8, GrayAlpha8, Palette };
// Palette uses each pixel's red value as the index into a 256-entry grey palette whose
// entry 0 is fully transparent.
std::string encodePng(const Pixels& px, PngKind kind = PngKind::Rgba8, bool interlaced = false,
                      int compressionLevel = 6);

enum class JpegKind { Baseline, Progressive, Gray, AdobeCmyk };
std::string encodeJpeg(const Pixels& px, JpegKind kind = JpegKind::Baseline, int quality = 90);

// One GIF frame: palette indices, one per pixel.
struct GifFrame {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> indices;
};
// Frames share a 4-colour global palette: black, red, green, blue.
std::string encodeGif(const std::vector<GifFrame>& frames, int transparentIndex = -1, bool interlaced = false);

std::string encodeWebp(const Pixels& px, bool lossless);

// A complete lossless WebP of one opaque colour. Each of its prefix codes holds a single
// symbol, so the pixels take no bits: any size is a few dozen bytes.
std::string webpOfOneColour(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Rewrites the width and height a PNG declares in its IHDR chunk, and the chunk's CRC.
std::string pngWithDeclaredSize(std::string png, std::uint32_t width, std::uint32_t height);

}  // namespace harrowbay::testing
