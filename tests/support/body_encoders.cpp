#include "support/body_encoders.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include <jpeglib.h>
#include <gif_lib.h>
#include <png.h>
#include <webp/encode.h>
#include <zlib.h>

namespace harrowbay::testing {

std::string compress(std::string_view data, ZlibWrap wrap) {
  z_stream z{};
  const int bits = wrap == ZlibWrap::Gzip ? 16 + MAX_WBITS : wrap == ZlibWrap::Zlib ? MAX_WBITS : -MAX_WBITS;
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}

Pixels::Pixels(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a)
    : width(w), height(h), rgba(static_cast<std::size_t>(w) * h * 4) {
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = a;
  }
}

Pixels noise(int w, int h, std::uint32_t seed) {
  Pixels px(w, h);
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < px.rgba.size(); i += 4) {
    const std::uint32_t v = random();
    px.rgba[i] = v & 0xFF;
    px.rgba[i + 1] = (v >> 8) & 0xFF;
    px.rgba[i + 2] = (v >> 16) & 0xFF;
  }
  return px;
}

namespace {

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

std::vector<std::uint8_t> pngRows(const Pixels& px, PngKind kind) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < px.rgba.size(); i += 4) {
    const std::uint8_t r = px.rgba[i], g = px.rgba[i + 1], b = px.rgba[i + 2], a = px.rgba[i + 3];
    switch (kind) {
      case PngKind::Rgba8:
        out.insert(out.end(), {r, g, b, a});
        break;
      case PngKind::Rgb16:
        out.insert(out.end(), {r, 0x5A, g, 0x5A, b, 0x5A});
        break;
      case PngKind::Gray8:
        out.push_back(r);
        break;
      case PngKind::GrayAlpha8:
        out.insert(out.end(), {r, a});
        break;
      case PngKind::Palette:
        out.push_back(r);
        break;
    }
  }
  return out;
}

}  // namespace

std::string encodePng(const Pixels& px, PngKind kind, bool interlaced, int compressionLevel) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png encode");
  png_set_write_fn(png, &out, pngWrite, nullptr);
  png_set_compression_level(png, compressionLevel);
  const int colorType = kind == PngKind::Rgba8     ? PNG_COLOR_TYPE_RGBA
                        : kind == PngKind::Rgb16   ? PNG_COLOR_TYPE_RGB
                        : kind == PngKind::Gray8   ? PNG_COLOR_TYPE_GRAY
                        : kind == PngKind::Palette ? PNG_COLOR_TYPE_PALETTE
                                                   : PNG_COLOR_TYPE_GRAY_ALPHA;
  png_set_IHDR(png, info, px.width, px.height, kind == PngKind::Rgb16 ? 16 : 8, colorType,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (kind == PngKind::Palette) {
    png_color palette[256];
    png_byte alpha[1] = {0};
    for (int i = 0; i < 256; ++i)
      palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(i), static_cast<png_byte>(i)};
    png_set_PLTE(png, info, palette, 256);
    png_set_tRNS(png, info, alpha, 1, nullptr);
  }
  png_write_info(png, info);
  if (interlaced) png_set_interlace_handling(png);
  const std::vector<std::uint8_t> data = pngRows(px, kind);
  const std::size_t stride = data.size() / px.height;
  std::vector<png_bytep> rows(px.height);
  for (int y = 0; y < px.height; ++y) rows[y] = const_cast<png_bytep>(data.data() + y * stride);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string encodeJpeg(const Pixels& px, JpegKind kind, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = px.width;
  cinfo.image_height = px.height;
  std::vector<std::uint8_t> samples;
  if (kind == JpegKind::Gray) {
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    for (std::size_t i = 0; i < px.rgba.size(); i += 4) samples.push_back(px.rgba[i]);
  } else if (kind == JpegKind::AdobeCmyk) {
    // Adobe's inverted CMYK: stored 255 means no ink.
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_CMYK;
    for (std::size_t i = 0; i < px.rgba.size(); i += 4) {
      samples.insert(samples.end(), {px.rgba[i], px.rgba[i + 1], px.rgba[i + 2], 255});
    }
  } else {
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBX;
    samples = px.rgba;
  }
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (kind == JpegKind::Progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = samples.size() / px.height;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = samples.data() + cinfo.next_scanline * stride;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

namespace {

int gifWrite(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), n);
  return n;
}

}  // namespace

std::string encodeGif(const std::vector<GifFrame>& frames, int transparentIndex, bool interlaced) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gifWrite, &error);
  const GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* palette = GifMakeMapObject(4, colors);
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, frames[0].width, frames[0].height, 2, 0, palette);
  for (const GifFrame& frame : frames) {
    GraphicsControlBlock control{};
    control.TransparentColor = transparentIndex < 0 ? NO_TRANSPARENT_COLOR : transparentIndex;
    GifByteType ext[4];
    const std::size_t len = EGifGCBToExtension(&control, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(len), ext);
    EGifPutImageDesc(gif, 0, 0, frame.width, frame.height, interlaced, nullptr);
    std::vector<int> order;
    if (interlaced) {
      const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = start[pass]; y < frame.height; y += step[pass]) order.push_back(y);
      }
    } else {
      for (int y = 0; y < frame.height; ++y) order.push_back(y);
    }
    for (int y : order) {
      std::vector<GifPixelType> line(frame.indices.begin() + y * frame.width,
                                     frame.indices.begin() + (y + 1) * frame.width);
      EGifPutLine(gif, line.data(), frame.width);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(palette);
  return out;
}

std::string encodeWebp(const Pixels& px, bool lossless) {
  std::uint8_t* data = nullptr;
  const std::size_t size = lossless ? WebPEncodeLosslessRGBA(px.rgba.data(), px.width, px.height, px.width * 4, &data)
                                    : WebPEncodeRGBA(px.rgba.data(), px.width, px.height, px.width * 4, 80, &data);
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

std::string webpOfOneColour(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::string bits;  // least significant bit first
  std::size_t count = 0;
  auto put = [&](std::uint32_t value, int n) {
    for (int i = 0; i < n; ++i, ++count) {
      if (count % 8 == 0) bits.push_back('\0');
      if ((value >> i) & 1) bits.back() = static_cast<char>(bits.back() | (1 << (count % 8)));
    }
  };
  put(0x2F, 8);  // signature
  put(static_cast<std::uint32_t>(width - 1), 14);
  put(static_cast<std::uint32_t>(height - 1), 14);
  put(0, 1);  // no alpha
  put(0, 3);  // version
  put(0, 1);  // no transform
  put(0, 1);  // no colour cache
  put(0, 1);  // no meta prefix codes
  for (std::uint8_t symbol : {g, r, b, std::uint8_t{255}}) {
    put(1, 1), put(0, 1), put(1, 1), put(symbol, 8);  // simple code: one 8-bit symbol
  }
  put(1, 1), put(0, 1), put(0, 1), put(0, 1);  // distances: one 1-bit symbol
  if (bits.size() % 2) bits.push_back('\0');
  auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const std::string chunk = "VP8L" + le32(static_cast<std::uint32_t>(bits.size())) + bits;
  return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

std::string pngWithDeclaredSize(std::string png, std::uint32_t width, std::uint32_t height) {
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  put(16, width);
  put(20, height);
  // The CRC covers the chunk type and data: 4 + 13 bytes from offset 12.
  put(29, crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));
  return png;
}

}  // namespace harrowbay::testing
