#include "proxy/thumbnail.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace harrowbay::proxy {
namespace {

constexpr int kJpegQuality = 75;

struct Size {
  int width;
  int height;
};

Size thumbnailSize(int width, int height) {
  if (width <= kThumbnailWidth) return {width, height};
  return {kThumbnailWidth, static_cast<int>(static_cast<std::int64_t>(height) * kThumbnailWidth / width)};
}

// For each destination pixel along one axis: the first source pixel it reads and the
// normalised triangle weights of it and the following ones.
struct AxisTaps {
  std::vector<int> first;
  std::vector<std::size_t> offset;  // into weights; one more entry than destination pixels
  std::vector<float> weights;
};

AxisTaps triangleTaps(int srcLen, int dstLen) {
  const double scale = static_cast<double>(srcLen) / dstLen;
  // Shrinking widens the tent so every source pixel under a destination pixel counts.
  const double support = std::max(scale, 1.0);
  AxisTaps taps;
  taps.first.resize(dstLen);
  taps.offset.resize(static_cast<std::size_t>(dstLen) + 1);
  for (int x = 0; x < dstLen; ++x) {
    const double center = (x + 0.5) * scale - 0.5;
    const int lo = std::max(0, static_cast<int>(std::ceil(center - support)));
    const int hi = std::min(srcLen - 1, static_cast<int>(std::floor(center + support)));
    const std::size_t start = taps.weights.size();
    double sum = 0;
    for (int i = lo; i <= hi; ++i) {
      const double w = std::max(0.0, 1.0 - std::abs(i - center) / support);
      taps.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    if (sum > 0) {
      for (std::size_t k = start; k < taps.weights.size(); ++k) taps.weights[k] = static_cast<float>(taps.weights[k] / sum);
    }
    taps.first[x] = lo;
    taps.offset[x] = start;
  }
  taps.offset[dstLen] = taps.weights.size();
  return taps;
}

std::uint8_t toByte(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

// Separable triangle filter: horizontal pass into floats, then the vertical pass. The source
// is premultiplied, so the result is already the source composited over transparent black.
std::vector<std::uint8_t> scaleTriangle(const Image& src, Size dst) {
  const AxisTaps across = triangleTaps(src.width, dst.width);
  const AxisTaps down = triangleTaps(src.height, dst.height);
  const std::size_t rowFloats = static_cast<std::size_t>(dst.width) * 4;

  std::vector<float> narrow(rowFloats * src.height);
  for (int y = 0; y < src.height; ++y) {
    const std::uint8_t* in = src.rgba.data() + static_cast<std::size_t>(y) * src.width * 4;
    float* out = narrow.data() + y * rowFloats;
    for (int x = 0; x < dst.width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const std::uint8_t* p = in + static_cast<std::size_t>(across.first[x]) * 4;
      for (std::size_t k = across.offset[x]; k < across.offset[x + 1]; ++k, p += 4) {
        const float w = across.weights[k];
        for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
      }
      std::copy(acc, acc + 4, out + x * 4);
    }
  }

  std::vector<std::uint8_t> canvas(rowFloats * dst.height);
  std::vector<float> acc(rowFloats);
  for (int y = 0; y < dst.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* row = narrow.data() + static_cast<std::size_t>(down.first[y]) * rowFloats;
    for (std::size_t k = down.offset[y]; k < down.offset[y + 1]; ++k, row += rowFloats) {
      const float w = down.weights[k];
      for (std::size_t i = 0; i < rowFloats; ++i) acc[i] += w * row[i];
    }
    std::transform(acc.begin(), acc.end(), canvas.begin() + y * rowFloats, toByte);
  }
  return canvas;
}

// Compressed bytes go straight into a string, so nothing of libjpeg's needs freeing by hand.
struct JpegEncodeSession {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_destination_mgr destination{};
  std::jmp_buf jump;
  bool created = false;
  std::string output;
  unsigned char buffer[16384];
  ~JpegEncodeSession() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

JpegEncodeSession& sessionOf(j_compress_ptr cinfo) { return *static_cast<JpegEncodeSession*>(cinfo->client_data); }

[[noreturn]] void encodeFail(j_common_ptr cinfo) {
  std::longjmp(static_cast<JpegEncodeSession*>(cinfo->client_data)->jump, 1);
}

void startOutput(j_compress_ptr cinfo) {
  JpegEncodeSession& s = sessionOf(cinfo);
  s.destination.next_output_byte = s.buffer;
  s.destination.free_in_buffer = sizeof s.buffer;
}

// No exception may cross libjpeg's C frames; a failed append becomes a libjpeg error.
void keepOutput(j_compress_ptr cinfo, std::size_t n) {
  JpegEncodeSession& s = sessionOf(cinfo);
  bool kept = true;
  try {
    s.output.append(reinterpret_cast<const char*>(s.buffer), n);
  } catch (...) {
    kept = false;
  }
  if (!kept) encodeFail(reinterpret_cast<j_common_ptr>(cinfo));
}

boolean flushOutput(j_compress_ptr cinfo) {
  keepOutput(cinfo, sizeof sessionOf(cinfo).buffer);
  startOutput(cinfo);
  return TRUE;
}

void endOutput(j_compress_ptr cinfo) {
  keepOutput(cinfo, sizeof sessionOf(cinfo).buffer - sessionOf(cinfo).destination.free_in_buffer);
}

// Locals of this frame are not used after a longjmp; the session lives in the caller's.
bool encodeJpegInto(const std::uint8_t* rgba, Size size, JpegEncodeSession& s) {
  s.cinfo.err = jpeg_std_error(&s.errors);
  s.errors.error_exit = encodeFail;
  s.errors.output_message = [](j_common_ptr) {};
  s.cinfo.client_data = &s;
  if (setjmp(s.jump)) return false;
  jpeg_create_compress(&s.cinfo);
  s.created = true;
  s.destination.init_destination = startOutput;
  s.destination.empty_output_buffer = flushOutput;
  s.destination.term_destination = endOutput;
  s.cinfo.dest = &s.destination;
  s.cinfo.image_width = static_cast<JDIMENSION>(size.width);
  s.cinfo.image_height = static_cast<JDIMENSION>(size.height);
  s.cinfo.input_components = 4;
  s.cinfo.in_color_space = JCS_EXT_RGBX;  // alpha ignored: transparent parts come out black
  jpeg_set_defaults(&s.cinfo);
  jpeg_set_quality(&s.cinfo, kJpegQuality, TRUE);
  s.cinfo.optimize_coding = FALSE;  // the standard example Huffman tables
  s.cinfo.comp_info[0].h_samp_factor = 2;  // 4:2:0
  s.cinfo.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    s.cinfo.comp_info[c].h_samp_factor = 1;
    s.cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&s.cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(size.width) * 4;
  while (s.cinfo.next_scanline < s.cinfo.image_height) {
    auto* row = const_cast<JSAMPROW>(rgba + s.cinfo.next_scanline * stride);
    jpeg_write_scanlines(&s.cinfo, &row, 1);
  }
  jpeg_finish_compress(&s.cinfo);
  return true;
}

std::optional<std::string> encodeJpeg(const std::uint8_t* rgba, Size size) {
  JpegEncodeSession session;
  if (!encodeJpegInto(rgba, size, session)) return std::nullopt;
  return std::move(session.output);
}

}  // namespace

std::optional<std::string> thumbnailJpeg(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  const int fullWidth = image.fullWidth > 0 ? image.fullWidth : image.width;
  const int fullHeight = image.fullHeight > 0 ? image.fullHeight : image.height;
  const Size size = thumbnailSize(fullWidth, fullHeight);
  // A very wide strip rounds to no rows at all; no thumbnail then, and the body text is kept.
  if (size.width <= 0 || size.height <= 0) return std::nullopt;
  if (size.width == image.width && size.height == image.height) return encodeJpeg(image.rgba.data(), size);
  const std::vector<std::uint8_t> canvas = scaleTriangle(image, size);
  return encodeJpeg(canvas.data(), size);
}

std::optional<std::string> makeThumbnail(std::string_view body, std::string_view contentType) {
  if (body.empty()) return std::nullopt;
  std::string type(contentType);
  if (!type.starts_with("image/")) {
    type = sniffContentType(body);
    if (!type.starts_with("image/")) return std::nullopt;
  }
  // A JPEG far wider than the thumbnail may decode at a reduced scale, but never below twice
  // the thumbnail's width, so the triangle filter still makes the final step.
  const std::optional<Image> image = decodeImage(body, type, 2 * kThumbnailWidth);
  if (!image) return std::nullopt;
  return thumbnailJpeg(*image);
}

}  // namespace harrowbay::proxy
