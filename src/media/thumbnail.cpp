#include "media/thumbnail.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <vector>

#include <jpeglib.h>

namespace harrowbay::media {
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
      for (std::size_t k = start; k < taps.weights.size(); ++k)
        taps.weights[k] = static_cast<float>(taps.weights[k] / sum);
    }
    taps.first[x] = lo;
    taps.offset[x] = start;
  }
  taps.offset[dstLen] = taps.weights.size();
  return taps;
}

std::uint8_t toByte(float v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); }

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

// Takes the thumbnail a row at a time. Each call that enters libjpeg sets its own return
// point, whose frame's locals are not used after a longjmp; the session outlives them all.
class JpegRowEncoder {
 public:
  JpegRowEncoder() = default;
  JpegRowEncoder(const JpegRowEncoder&) = delete;
  JpegRowEncoder& operator=(const JpegRowEncoder&) = delete;

  bool start(Size size) {
    s_.cinfo.err = jpeg_std_error(&s_.errors);
    s_.errors.error_exit = encodeFail;
    s_.errors.output_message = [](j_common_ptr) {};
    s_.cinfo.client_data = &s_;
    if (setjmp(s_.jump)) return false;
    jpeg_create_compress(&s_.cinfo);
    s_.created = true;
    s_.destination.init_destination = startOutput;
    s_.destination.empty_output_buffer = flushOutput;
    s_.destination.term_destination = endOutput;
    s_.cinfo.dest = &s_.destination;
    s_.cinfo.image_width = static_cast<JDIMENSION>(size.width);
    s_.cinfo.image_height = static_cast<JDIMENSION>(size.height);
    s_.cinfo.input_components = 4;
    s_.cinfo.in_color_space = JCS_EXT_RGBX;  // alpha ignored: transparent parts come out black
    jpeg_set_defaults(&s_.cinfo);
    jpeg_set_quality(&s_.cinfo, kJpegQuality, TRUE);
    s_.cinfo.optimize_coding = FALSE;         // the standard example Huffman tables
    s_.cinfo.comp_info[0].h_samp_factor = 2;  // 4:2:0
    s_.cinfo.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) {
      s_.cinfo.comp_info[c].h_samp_factor = 1;
      s_.cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_start_compress(&s_.cinfo, TRUE);
    return true;
  }

  bool write(const std::uint8_t* rgba) {
    if (setjmp(s_.jump)) return false;
    auto* row = const_cast<JSAMPROW>(rgba);
    jpeg_write_scanlines(&s_.cinfo, &row, 1);
    return true;
  }

  std::optional<std::string> finish() {
    if (!finishInto()) return std::nullopt;
    return std::move(s_.output);
  }

 private:
  bool finishInto() {
    if (setjmp(s_.jump)) return false;
    jpeg_finish_compress(&s_.cinfo);
    return true;
  }

  JpegEncodeSession s_;
};

// Scales rows as the decoder hands them over with the separable triangle filter: each source
// row gets its horizontal pass, then adds its weight to the thumbnail rows it falls under;
// a thumbnail row is encoded once its last source row is in. Neither the picture nor the
// thumbnail is held whole. The source is premultiplied, so the result is already the source
// composited over transparent black.
class ThumbnailRows final : public ImageRows {
 public:
  bool start(int width, int height, int fullWidth, int fullHeight) override {
    src_ = {width, height};
    dst_ = thumbnailSize(fullWidth, fullHeight);
    // A very wide strip rounds to no rows at all; no thumbnail then, and the body text is kept.
    if (width <= 0 || height <= 0 || dst_.width <= 0 || dst_.height <= 0) return false;
    copy_ = dst_.width == width && dst_.height == height;
    if (!copy_) {
      across_ = triangleTaps(width, dst_.width);
      down_ = triangleTaps(height, dst_.height);
      narrow_.resize(rowFloats());
      out_.resize(rowFloats());
    }
    return encoder_.start(dst_);
  }

  bool row(const std::uint8_t* rgba) override {
    if (srcY_ >= src_.height) return false;
    const int y = srcY_++;
    if (copy_) return encoder_.write(rgba);
    shrinkAcross(rgba);
    // Thumbnail rows whose taps reach this source row; they begin in order.
    while (nextDst_ + static_cast<int>(open_.size()) < dst_.height && down_.first[nextDst_ + open_.size()] <= y) {
      open_.emplace_back(rowFloats(), 0.0f);
    }
    for (std::size_t i = 0; i < open_.size(); ++i) {
      const int d = nextDst_ + static_cast<int>(i);
      const std::size_t tap = down_.offset[d] + static_cast<std::size_t>(y - down_.first[d]);
      if (tap >= down_.offset[d + 1]) continue;
      const float w = down_.weights[tap];
      std::vector<float>& acc = open_[i];
      for (std::size_t k = 0; k < acc.size(); ++k) acc[k] += w * narrow_[k];
    }
    // Rows whose last tap was this one are done.
    while (!open_.empty() && lastTap(nextDst_) <= y) {
      std::transform(open_.front().begin(), open_.front().end(), out_.begin(), toByte);
      if (!encoder_.write(out_.data())) return false;
      open_.pop_front();
      ++nextDst_;
    }
    return true;
  }

  // The JPEG, once every row has come.
  std::optional<std::string> finish() {
    if (srcY_ != src_.height || (!copy_ && nextDst_ != dst_.height)) return std::nullopt;
    return encoder_.finish();
  }

 private:
  std::size_t rowFloats() const { return static_cast<std::size_t>(dst_.width) * 4; }

  int lastTap(int d) const { return down_.first[d] + static_cast<int>(down_.offset[d + 1] - down_.offset[d]) - 1; }

  void shrinkAcross(const std::uint8_t* in) {
    for (int x = 0; x < dst_.width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const std::uint8_t* p = in + static_cast<std::size_t>(across_.first[x]) * 4;
      for (std::size_t k = across_.offset[x]; k < across_.offset[x + 1]; ++k, p += 4) {
        const float w = across_.weights[k];
        for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
      }
      std::copy(acc, acc + 4, narrow_.begin() + x * 4);
    }
  }

  Size src_{};
  Size dst_{};
  bool copy_ = false;
  AxisTaps across_;
  AxisTaps down_;
  std::vector<float> narrow_;            // the current source row, narrowed
  std::deque<std::vector<float>> open_;  // sums of thumbnail rows nextDst_ onward
  std::vector<std::uint8_t> out_;        // one finished thumbnail row
  int srcY_ = 0;
  int nextDst_ = 0;
  JpegRowEncoder encoder_;
};

}  // namespace

std::optional<std::string> thumbnailJpeg(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
    return std::nullopt;
  }
  ThumbnailRows rows;
  if (!rows.start(image.width, image.height, image.fullWidth > 0 ? image.fullWidth : image.width,
                  image.fullHeight > 0 ? image.fullHeight : image.height)) {
    return std::nullopt;
  }
  const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
  for (int y = 0; y < image.height; ++y) {
    if (!rows.row(image.rgba.data() + y * stride)) return std::nullopt;
  }
  return rows.finish();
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
  ThumbnailRows rows;
  if (!decodeImageRows(body, type, 2 * kThumbnailWidth, rows)) return std::nullopt;
  return rows.finish();
}

}  // namespace harrowbay::media
