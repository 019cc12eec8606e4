#include "proxy/image_decode.hpp"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>

namespace harrowbay::proxy {
namespace {

bool sizeAcceptable(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

void allocate(Image& image, int width, int height) {
  image.width = width;
  image.height = height;
  image.rgba.assign(static_cast<std::size_t>(width) * height * 4, 0);
}

void premultiply(std::vector<std::uint8_t>& rgba) {
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    const unsigned alpha = rgba[i + 3];
    if (alpha == 255) continue;
    for (std::size_t c = i; c < i + 3; ++c) rgba[c] = static_cast<std::uint8_t>((rgba[c] * alpha + 127) / 255);
  }
}

// ---- JPEG ----
//
// libjpeg and libpng report errors by longjmp. Each setjmp sits in a function whose own
// locals are not used after the jump; everything that must survive it (library state, the
// output) lives in the caller's frame.

struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpegFail(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// libjpeg treats damaged or truncated data as a warning and fills the rest of the picture
// with grey; a thumbnail of half an image is worse than none.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      jpegFail(cinfo);
    default:
      break;
  }
}

struct JpegSession {
  jpeg_decompress_struct cinfo{};
  JpegErrors errors{};
  bool created = false;
  ~JpegSession() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// The smallest of 1/8, 2/8, 4/8 that keeps the width at or above minWidth; 8/8 otherwise.
unsigned jpegScaleNum(unsigned width, int minWidth) {
  if (minWidth <= 0) return 8;
  for (unsigned num : {1u, 2u, 4u}) {
    if ((width * num + 7) / 8 >= static_cast<unsigned>(minWidth)) return num;
  }
  return 8;
}

// Adobe stores CMYK inverted, and libjpeg hands it back as stored.
void cmykToRgba(std::vector<std::uint8_t>& pixels, bool inverted) {
  for (std::size_t i = 0; i + 3 < pixels.size(); i += 4) {
    unsigned k = inverted ? pixels[i + 3] : 255u - pixels[i + 3];
    for (std::size_t c = i; c < i + 3; ++c) {
      unsigned v = inverted ? pixels[c] : 255u - pixels[c];
      pixels[c] = static_cast<std::uint8_t>(v * k / 255);
    }
    pixels[i + 3] = 255;
  }
}

bool decodeJpegInto(std::string_view data, int minWidth, JpegSession& s, Image& out) {
  jpeg_decompress_struct& cinfo = s.cinfo;
  cinfo.err = jpeg_std_error(&s.errors.mgr);
  s.errors.mgr.error_exit = jpegFail;
  s.errors.mgr.emit_message = jpegMessage;
  s.errors.mgr.output_message = [](j_common_ptr) {};
  if (setjmp(s.errors.jump)) return false;
  jpeg_create_decompress(&cinfo);
  s.created = true;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()),
               static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (!sizeAcceptable(cinfo.image_width, cinfo.image_height)) return false;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo.scale_num = jpegScaleNum(cinfo.image_width, minWidth);
  cinfo.scale_denom = 8;
  jpeg_start_decompress(&cinfo);
  out.fullWidth = static_cast<int>(cinfo.image_width);
  out.fullHeight = static_cast<int>(cinfo.image_height);
  allocate(out, static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height));
  const std::size_t stride = static_cast<std::size_t>(out.width) * 4;
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.rgba.data() + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  if (cmyk) cmykToRgba(out.rgba, cinfo.saw_Adobe_marker);
  return true;
}

std::optional<Image> decodeJpeg(std::string_view data, int minWidth) {
  JpegSession session;
  Image out;
  if (!decodeJpegInto(data, minWidth, session, out)) return std::nullopt;
  return out;
}

// ---- PNG ----

struct PngSession {
  std::string_view data;
  std::size_t pos = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_bytep> rows;
  ~PngSession() { png_destroy_read_struct(&png, &info, nullptr); }
};

void pngRead(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngSession*>(png_get_io_ptr(png));
  if (s->data.size() - s->pos < n) png_error(png, "unexpected end of data");
  std::memcpy(out, s->data.data() + s->pos, n);
  s->pos += n;
}

[[noreturn]] void pngFail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngIgnoreWarning(png_structp, png_const_charp) {}

bool decodePngInto(PngSession& s, Image& out) {
  if (setjmp(png_jmpbuf(s.png))) return false;
  png_set_read_fn(s.png, &s, pngRead);
  png_set_user_limits(s.png, kMaxImageSide, kMaxImageSide);
  png_read_info(s.png, s.info);
  const png_uint_32 width = png_get_image_width(s.png, s.info);
  const png_uint_32 height = png_get_image_height(s.png, s.info);
  if (!sizeAcceptable(width, height)) return false;
  // Whatever the stored form (palette, grey, 1-16 bits, tRNS), read 8-bit RGBA.
  png_set_expand(s.png);
  png_set_strip_16(s.png);
  png_set_gray_to_rgb(s.png);
  png_set_add_alpha(s.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  if (png_get_rowbytes(s.png, s.info) != static_cast<std::size_t>(width) * 4) return false;
  allocate(out, static_cast<int>(width), static_cast<int>(height));
  s.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) s.rows[y] = out.rgba.data() + static_cast<std::size_t>(y) * width * 4;
  png_read_image(s.png, s.rows.data());
  png_read_end(s.png, nullptr);
  premultiply(out.rgba);
  return true;
}

std::optional<Image> decodePng(std::string_view data) {
  PngSession session;
  session.data = data;
  session.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngIgnoreWarning);
  if (session.png == nullptr) return std::nullopt;
  session.info = png_create_info_struct(session.png);
  if (session.info == nullptr) return std::nullopt;
  Image out;
  if (!decodePngInto(session, out)) return std::nullopt;
  return out;
}

// ---- GIF ----

struct GifSource {
  std::string_view data;
  std::size_t pos = 0;
};

int gifRead(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), src->data.size() - src->pos);
  std::memcpy(out, src->data.data() + src->pos, count);
  src->pos += count;
  return static_cast<int>(count);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

std::optional<Image> decodeGifFrame(GifFileType* gif, int transparentIndex) {
  if (DGifGetImageDesc(gif) == GIF_ERROR) return std::nullopt;
  const GifImageDesc& desc = gif->Image;
  const ColorMapObject* colors = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (colors == nullptr || !sizeAcceptable(desc.Width, desc.Height)) return std::nullopt;

  Image out;
  allocate(out, desc.Width, desc.Height);
  std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
  auto readRow = [&](int y) {
    if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR) return false;
    std::uint8_t* px = out.rgba.data() + static_cast<std::size_t>(y) * desc.Width * 4;
    for (GifPixelType index : line) {
      if (index >= colors->ColorCount) return false;
      if (index != transparentIndex) {
        const GifColorType& c = colors->Colors[index];
        px[0] = c.Red;
        px[1] = c.Green;
        px[2] = c.Blue;
        px[3] = 255;
      }  // else stays transparent black
      px += 4;
    }
    return true;
  };
  if (desc.Interlace) {
    constexpr int kStart[] = {0, 4, 2, 1};
    constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
        if (!readRow(y)) return std::nullopt;
      }
    }
  } else {
    for (int y = 0; y < desc.Height; ++y) {
      if (!readRow(y)) return std::nullopt;
    }
  }
  return out;
}

// The first frame only: records are read one by one, so later frames cost nothing.
std::optional<Image> decodeGif(std::string_view data) {
  GifSource source{data};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gifRead, &error));
  if (!gif) return std::nullopt;
  int transparentIndex = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return std::nullopt;
    if (record == IMAGE_DESC_RECORD_TYPE) return decodeGifFrame(gif.get(), transparentIndex);
    if (record == TERMINATE_RECORD_TYPE) return std::nullopt;
    if (record != EXTENSION_RECORD_TYPE) continue;
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return std::nullopt;
    GraphicsControlBlock control;
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr &&
        DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
      transparentIndex = control.TransparentColor;
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return std::nullopt;
    }
  }
}

// ---- WebP ----

enum class Format { Gif, Jpeg, Png, Webp, Unknown };

Format formatBySignature(std::string_view data) {
  if (data.size() >= 6 && data.starts_with("GIF8") && data[5] == 'a') return Format::Gif;
  if (data.starts_with("\xFF\xD8")) return Format::Jpeg;
  if (data.starts_with("\x89PNG\r\n\x1A\n")) return Format::Png;
  if (data.size() >= 15 && data.starts_with("RIFF") && data.substr(8, 7) == "WEBPVP8") return Format::Webp;
  return Format::Unknown;
}

std::optional<Image> decodeWebp(std::string_view data) {
  // libwebp would also take a bare VP8 stream; a WebP file has its RIFF container.
  if (formatBySignature(data) != Format::Webp) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes, data.size(), &features) != VP8_STATUS_OK) return std::nullopt;
  if (features.has_animation || !sizeAcceptable(features.width, features.height)) return std::nullopt;
  Image out;
  allocate(out, features.width, features.height);
  if (WebPDecodeRGBAInto(bytes, data.size(), out.rgba.data(), out.rgba.size(), out.width * 4) == nullptr) {
    return std::nullopt;
  }
  premultiply(out.rgba);
  return out;
}

Format formatOf(std::string_view type, std::string_view data) {
  if (type == "image/jpeg" || type == "image/jpg") return Format::Jpeg;
  if (type == "image/png") return Format::Png;
  if (type == "image/webp") return Format::Webp;
  return formatBySignature(data);
}

}  // namespace

std::optional<Image> decodeImage(std::string_view body, std::string_view type, int minWidth) {
  switch (formatOf(type, body)) {
    case Format::Jpeg: return decodeJpeg(body, minWidth);
    case Format::Png: return decodePng(body);
    case Format::Gif: return decodeGif(body);
    case Format::Webp: return decodeWebp(body);
    case Format::Unknown: break;
  }
  return std::nullopt;
}

bool hasImageSignature(std::string_view body) { return formatBySignature(body) != Format::Unknown; }

}  // namespace harrowbay::proxy
