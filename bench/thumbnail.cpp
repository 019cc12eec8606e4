// Thumbnails on the capture path: a camera-sized JPEG, the same without reduced-scale
// decoding to show what that saves, and the whole streamed response capture around it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "capture/capture.hpp"
#include "media/thumbnail.hpp"

namespace {

using namespace harrowbay;
using namespace harrowbay::media;
using capture::ResponseCapture;

// A photo-like picture: smooth gradients with grain of the given amplitude. Decoding time
// follows the compressed size, which the grain sets.
std::vector<std::uint8_t> photo(int width, int height, int grainAmplitude) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::mt19937 grain(7);
  std::uint8_t* p = rgb.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int n = static_cast<int>(grain() % grainAmplitude);
      *p++ = static_cast<std::uint8_t>((x * 255 / width + n) & 0xFF);
      *p++ = static_cast<std::uint8_t>((y * 255 / height + n) & 0xFF);
      *p++ = static_cast<std::uint8_t>(128 + 100 * std::sin((x + y) / 150.0));
    }
  }
  return rgb;
}

std::string cameraJpeg(int width, int height, int grainAmplitude) {
  const std::vector<std::uint8_t> rgb = photo(width, height, grainAmplitude);
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    auto* row = const_cast<JSAMPROW>(rgb.data() + static_cast<std::size_t>(cinfo.next_scanline) * width * 3);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// 4000 x 3000 at quality 90; grain 24 gives about 4.5 MB, grain 4 about 1 MB.
const std::string& jpeg12Mp(int grainAmplitude = 24) {
  static const std::string grainy = cameraJpeg(4000, 3000, 24);
  static const std::string smooth = cameraJpeg(4000, 3000, 4);
  return grainAmplitude == 24 ? grainy : smooth;
}

void BM_Thumbnail12MpJpeg(benchmark::State& state) {
  const std::string& body = jpeg12Mp(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(makeThumbnail(body, "image/jpeg"));
  state.counters["input_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_Thumbnail12MpJpeg)->ArgName("grain")->Arg(4)->Arg(24)->Unit(benchmark::kMillisecond);

// Full-size decode, then the triangle filter over all 12 megapixels.
void BM_Thumbnail12MpJpegFullDecode(benchmark::State& state) {
  const std::string& body = jpeg12Mp();
  for (auto _ : state) {
    std::optional<Image> image = decodeImage(body, "image/jpeg");
    benchmark::DoNotOptimize(thumbnailJpeg(*image));
  }
}
BENCHMARK(BM_Thumbnail12MpJpegFullDecode)->Unit(benchmark::kMillisecond);

// The whole response path: streamed in 16 KiB chunks, kept, thumbnailed, published.
void BM_CaptureResponse12MpJpeg(benchmark::State& state) {
  const std::string& body = jpeg12Mp();
  harrowbay::http::Headers headers;
  headers.add("Content-Type", "image/jpeg");
  for (auto _ : state) {
    auto record = harrowbay::storage::NewRequestRecord();
    ResponseCapture capture(record, 200, headers);
    for (std::size_t at = 0; at < body.size(); at += 16 * 1024)
      capture.feed(std::string_view(body).substr(at, 16 * 1024));
    capture.finish(true);
    benchmark::DoNotOptimize(record->response()->ThumbnailData.size());
  }
}
BENCHMARK(BM_CaptureResponse12MpJpeg)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
