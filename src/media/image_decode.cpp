#include "media/image_decode.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <jerror.h>
#include <gif_lib.h>
#include <png.h>
#include <webp/decode.h>

namespace harrowbay::media {
namespace {

bool sizeAcceptable(std::int64_t width, std::int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImageSide && height <= kMaxImageSide &&
         width * height <= kMaxImagePixels;
}

std::uint64_t rgbaBytes(std::uint64_t width, std::uint64_t height) { return width * height * 4; }

// Pixel memory that is only written, never read, before the decoder fills it: pages that a
// truncated file never reaches are never touched.
std::unique_ptr<std::uint8_t[]> uninitialised(std::size_t bytes) {
  return std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
}

void premultiply(std::uint8_t* rgba, std::size_t pixels) {
  for (std::uint8_t* px = rgba; px != rgba + pixels * 4; px += 4) {
    const unsigned alpha = px[3];
    if (alpha == 255) continue;
    for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((px[c] * alpha + 127) / 255);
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

[[noreturn]] void jpegFail(j_common_ptr cinfo) { std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1); }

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
  std::unique_ptr<std::uint8_t[]> row;
  ~JpegSession() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

unsigned scaled(unsigned length, unsigned num) { return (length * num + 7) / 8; }

// The smallest of 1/8, 2/8, 4/8 that keeps the width at or above minWidth (8/8 when none
// does, or minWidth is 0), halved further while the picture would not fit the budget.
unsigned jpegScaleNum(unsigned width, unsigned height, int minWidth) {
  unsigned num = 8;
  if (minWidth > 0) {
    for (unsigned n : {1u, 2u, 4u}) {
      if (scaled(width, n) >= static_cast<unsigned>(minWidth)) {
        num = n;
        break;
      }
    }
  }
  while (num > 1 && rgbaBytes(scaled(width, num), scaled(height, num)) > kDecodeBudget) num /= 2;
  return num;
}

// Adobe stores CMYK inverted, and libjpeg hands it back as stored.
void cmykToRgba(std::uint8_t* pixels, std::size_t count, bool inverted) {
  for (std::uint8_t* px = pixels; px != pixels + count * 4; px += 4) {
    unsigned k = inverted ? px[3] : 255u - px[3];
    for (int c = 0; c < 3; ++c) {
      unsigned v = inverted ? px[c] : 255u - px[c];
      px[c] = static_cast<std::uint8_t>(v * k / 255);
    }
    px[3] = 255;
  }
}

bool decodeJpegInto(std::string_view data, int minWidth, JpegSession& s, ImageRows& rows) {
  jpeg_decompress_struct& cinfo = s.cinfo;
  cinfo.err = jpeg_std_error(&s.errors.mgr);
  s.errors.mgr.error_exit = jpegFail;
  s.errors.mgr.emit_message = jpegMessage;
  s.errors.mgr.output_message = [](j_common_ptr) {};
  if (setjmp(s.errors.jump)) return false;
  jpeg_create_decompress(&cinfo);
  s.created = true;
  // A progressive file keeps the coefficients of the whole picture whatever the output
  // scale; past the budget libjpeg would need a backing store, which it has not, and fails.
  cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeBudget);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (!sizeAcceptable(cinfo.image_width, cinfo.image_height)) return false;
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  cinfo.scale_num = jpegScaleNum(cinfo.image_width, cinfo.image_height, minWidth);
  cinfo.scale_denom = 8;
  jpeg_start_decompress(&cinfo);
  if (!rows.start(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
                  static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height))) {
    return false;
  }
  s.row = uninitialised(static_cast<std::size_t>(cinfo.output_width) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = s.row.get();
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (cmyk) cmykToRgba(row, cinfo.output_width, cinfo.saw_Adobe_marker);
    if (!rows.row(row)) return false;
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

bool decodeJpeg(std::string_view data, int minWidth, ImageRows& rows) {
  JpegSession session;
  return decodeJpegInto(data, minWidth, session, rows);
}

// ---- PNG ----

struct PngSession {
  std::string_view data;
  std::size_t pos = 0;
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::unique_ptr<std::uint8_t[]> pixels;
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

bool decodePngInto(PngSession& s, ImageRows& rows) {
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
  const bool interlaced = png_set_interlace_handling(s.png) > 1;
  png_read_update_info(s.png, s.info);
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  if (png_get_rowbytes(s.png, s.info) != stride) return false;
  // Later passes of an interlaced file fill in between the rows of earlier ones, so only
  // the whole picture can be read; any other is read a row at a time.
  if (interlaced && rgbaBytes(width, height) > kDecodeBudget) return false;
  if (!rows.start(static_cast<int>(width), static_cast<int>(height), static_cast<int>(width),
                  static_cast<int>(height))) {
    return false;
  }
  if (!interlaced) {
    s.pixels = uninitialised(stride);
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(s.png, s.pixels.get(), nullptr);
      premultiply(s.pixels.get(), width);
      if (!rows.row(s.pixels.get())) return false;
    }
  } else {
    s.pixels = uninitialised(stride * height);
    s.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) s.rows[y] = s.pixels.get() + y * stride;
    png_read_image(s.png, s.rows.data());
    for (png_bytep row : s.rows) {
      premultiply(row, width);
      if (!rows.row(row)) return false;
    }
  }
  png_read_end(s.png, nullptr);
  return true;
}

// libpng allocates a chunk's declared length before reading it, so a few bytes claiming a
// 2 GB chunk would cost 2 GB; a chunk longer than what is left cannot be read anyway.
bool pngChunksFit(std::string_view data) {
  constexpr std::size_t kSignature = 8, kFraming = 12;  // length, type, CRC
  std::size_t pos = kSignature;
  while (data.size() - pos >= kFraming) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + pos);
    const std::size_t length =
        std::size_t{p[0]} << 24 | std::size_t{p[1]} << 16 | std::size_t{p[2]} << 8 | std::size_t{p[3]};
    if (length > data.size() - pos - kFraming) return false;
    if (std::memcmp(p + 4, "IEND", 4) == 0) return true;
    pos += kFraming + length;
  }
  return true;
}

bool decodePng(std::string_view data, ImageRows& rows) {
  if (data.size() < 8 || !pngChunksFit(data)) return false;
  PngSession session;
  session.data = data;
  session.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngIgnoreWarning);
  if (session.png == nullptr) return false;
  session.info = png_create_info_struct(session.png);
  if (session.info == nullptr) return false;
  return decodePngInto(session, rows);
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

// Colour indices to RGBA; the transparent index stays transparent black.
bool gifColours(const GifPixelType* indices, int width, const ColorMapObject& colors, int transparentIndex,
                std::uint8_t* px) {
  std::fill(px, px + static_cast<std::size_t>(width) * 4, 0);
  for (const GifPixelType* index = indices; index != indices + width; ++index, px += 4) {
    if (*index >= colors.ColorCount) return false;
    if (*index == transparentIndex) continue;
    const GifColorType& c = colors.Colors[*index];
    px[0] = c.Red;
    px[1] = c.Green;
    px[2] = c.Blue;
    px[3] = 255;
  }
  return true;
}

bool decodeGifFrame(GifFileType* gif, int transparentIndex, ImageRows& rows) {
  if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
  const GifImageDesc& desc = gif->Image;
  const ColorMapObject* colors = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (colors == nullptr || !sizeAcceptable(desc.Width, desc.Height)) return false;
  const std::size_t width = static_cast<std::size_t>(desc.Width);
  // Interlaced rows come in four passes; their colour indices are kept until all have come.
  if (desc.Interlace && width * desc.Height > kDecodeBudget) return false;
  if (!rows.start(desc.Width, desc.Height, desc.Width, desc.Height)) return false;

  const auto rgba = uninitialised(width * 4);
  auto emit = [&](GifPixelType* indices) {
    return gifColours(indices, desc.Width, *colors, transparentIndex, rgba.get()) && rows.row(rgba.get());
  };
  if (!desc.Interlace) {
    std::vector<GifPixelType> line(width);
    for (int y = 0; y < desc.Height; ++y) {
      if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR || !emit(line.data())) return false;
    }
    return true;
  }
  const auto indices = uninitialised(width * desc.Height);
  constexpr int kStart[] = {0, 4, 2, 1};
  constexpr int kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
      if (DGifGetLine(gif, indices.get() + y * width, desc.Width) == GIF_ERROR) return false;
    }
  }
  for (int y = 0; y < desc.Height; ++y) {
    if (!emit(indices.get() + y * width)) return false;
  }
  return true;
}

// The first frame only: records are read one by one, so later frames cost nothing.
bool decodeGif(std::string_view data, ImageRows& rows) {
  GifSource source{data};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, gifRead, &error));
  if (!gif) return false;
  int transparentIndex = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) return false;
    if (record == IMAGE_DESC_RECORD_TYPE) return decodeGifFrame(gif.get(), transparentIndex, rows);
    if (record == TERMINATE_RECORD_TYPE) return false;
    if (record != EXTENSION_RECORD_TYPE) continue;
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return false;
    GraphicsControlBlock control;
    if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr &&
        DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
      transparentIndex = control.TransparentColor;
    }
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return false;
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

// libwebp decodes into a whole picture. Beside it, a lossless file keeps its own copy of all
// pixels and an alpha channel a byte per pixel, whatever the output size; the output itself
// is shrunk by an integer factor as it decodes until it fits what the budget leaves.
bool decodeWebp(std::string_view data, ImageRows& rows) {
  // libwebp would also take a bare VP8 stream; a WebP file has its RIFF container.
  if (formatBySignature(data) != Format::Webp) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  const WebPBitstreamFeatures& features = config.input;
  if (WebPGetFeatures(bytes, data.size(), &config.input) != VP8_STATUS_OK) return false;
  if (features.has_animation || !sizeAcceptable(features.width, features.height)) return false;
  const std::uint64_t pixels = static_cast<std::uint64_t>(features.width) * features.height;
  const std::uint64_t own = features.format == 2 ? pixels * 4 : features.has_alpha ? pixels : 0;
  if (own >= kDecodeBudget) return false;
  int width = features.width;
  int height = features.height;
  for (int factor = 2; rgbaBytes(width, height) > kDecodeBudget - own; ++factor) {
    width = std::max(1, features.width / factor);
    height = std::max(1, features.height / factor);
  }
  if (width != features.width) {
    config.options.use_scaling = 1;
    config.options.scaled_width = width;
    config.options.scaled_height = height;
  }
  if (!rows.start(width, height, features.width, features.height)) return false;
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  const auto pixelsOut = uninitialised(stride * height);
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixelsOut.get();
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = stride * height;
  if (WebPDecode(bytes, data.size(), &config) != VP8_STATUS_OK) return false;
  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = pixelsOut.get() + y * stride;
    premultiply(row, static_cast<std::size_t>(width));
    if (!rows.row(row)) return false;
  }
  return true;
}

Format formatOf(std::string_view type, std::string_view data) {
  if (type == "image/jpeg" || type == "image/jpg") return Format::Jpeg;
  if (type == "image/png") return Format::Png;
  if (type == "image/webp") return Format::Webp;
  return formatBySignature(data);
}

// ---- Limits across decodes ----

// Holds one of the kConcurrentDecodes places while it lives.
class DecodeSlot {
 public:
  DecodeSlot() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [] { return running_ < kConcurrentDecodes; });
    ++running_;
  }
  ~DecodeSlot() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    freed_.notify_one();
  }
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline std::condition_variable freed_;
  static inline int running_ = 0;
};

// The latest bodies that failed to decode. The same body comes back whenever the console
// asks for its thumbnail, and its failure costs the same each time. Only bodies whose size
// matches a remembered one are hashed, so images that decode pay nothing for the check.
class RecentFailures {
 public:
  bool contains(std::string_view body, Format format) {
    std::lock_guard lock(mutex_);
    std::optional<std::size_t> hash;
    for (const Entry& e : entries_) {
      if (e.size != body.size() || e.format != format) continue;
      if (!hash) hash = std::hash<std::string_view>{}(body);
      if (e.hash == *hash) return true;
    }
    return false;
  }

  void add(std::string_view body, Format format) {
    const std::size_t hash = std::hash<std::string_view>{}(body);
    std::lock_guard lock(mutex_);
    entries_[next_] = Entry{body.size(), hash, format};
    next_ = (next_ + 1) % entries_.size();
  }

 private:
  struct Entry {
    std::size_t size = 0;
    std::size_t hash = 0;
    Format format = Format::Unknown;
  };
  std::mutex mutex_;
  std::array<Entry, 64> entries_{};
  std::size_t next_ = 0;
};

RecentFailures recentFailures;

// Passes rows on and notes whether the receiver, not the decoder, ended the decode.
class RowsWatch final : public ImageRows {
 public:
  explicit RowsWatch(ImageRows& rows) : rows_(rows) {}
  bool start(int width, int height, int fullWidth, int fullHeight) override {
    refused_ = !rows_.start(width, height, fullWidth, fullHeight);
    return !refused_;
  }
  bool row(const std::uint8_t* rgba) override {
    refused_ = !rows_.row(rgba);
    return !refused_;
  }
  bool refused() const { return refused_; }

 private:
  ImageRows& rows_;
  bool refused_ = false;
};

// Keeps every row, within the budget.
class WholeImage final : public ImageRows {
 public:
  bool start(int width, int height, int fullWidth, int fullHeight) override {
    if (rgbaBytes(width, height) > kDecodeBudget) return false;
    image_ = Image{width, height, {}, fullWidth, fullHeight};
    image_.rgba.reserve(rgbaBytes(width, height));  // pages are touched only as rows arrive
    return true;
  }
  bool row(const std::uint8_t* rgba) override {
    image_.rgba.insert(image_.rgba.end(), rgba, rgba + static_cast<std::size_t>(image_.width) * 4);
    return true;
  }
  Image take() { return std::move(image_); }

 private:
  Image image_;
};

}  // namespace

bool decodeImageRows(std::string_view body, std::string_view type, int minWidth, ImageRows& rows) {
  const Format format = formatOf(type, body);
  if (format == Format::Unknown || recentFailures.contains(body, format)) return false;
  DecodeSlot slot;
  // It may have failed for another caller while this one waited.
  if (recentFailures.contains(body, format)) return false;
  RowsWatch watch(rows);
  bool decoded = false;
  switch (format) {
    case Format::Jpeg:
      decoded = decodeJpeg(body, minWidth, watch);
      break;
    case Format::Png:
      decoded = decodePng(body, watch);
      break;
    case Format::Gif:
      decoded = decodeGif(body, watch);
      break;
    case Format::Webp:
      decoded = decodeWebp(body, watch);
      break;
    case Format::Unknown:
      break;
  }
  if (!decoded && !watch.refused()) recentFailures.add(body, format);
  return decoded;
}

std::optional<Image> decodeImage(std::string_view body, std::string_view type, int minWidth) {
  WholeImage whole;
  if (!decodeImageRows(body, type, minWidth, whole)) return std::nullopt;
  return whole.take();
}

bool hasImageSignature(std::string_view body) { return formatBySignature(body) != Format::Unknown; }

}  // namespace harrowbay::media
