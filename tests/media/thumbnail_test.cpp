#include "media/thumbnail.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "support/body_encoders.hpp"

namespace harrowbay::media {
namespace {

using namespace testing;

Image decodedThumbnail(const std::optional<std::string>& jpeg) {
  EXPECT_TRUE(jpeg.has_value());
  if (!jpeg) return {};
  std::optional<Image> image = decodeImage(*jpeg, "image/jpeg");
  EXPECT_TRUE(image.has_value());
  return image.value_or(Image{});
}

const std::uint8_t* pixel(const Image& image, int x, int y) {
  return image.rgba.data() + (static_cast<std::size_t>(y) * image.width + x) * 4;
}

// Lossy round trips land near, not on, the colour.
void expectColourNear(const std::uint8_t* px, int r, int g, int b, int tolerance = 8) {
  EXPECT_NEAR(px[0], r, tolerance);
  EXPECT_NEAR(px[1], g, tolerance);
  EXPECT_NEAR(px[2], b, tolerance);
}

TEST(MakeThumbnail, ScalesToAtMost200WideInProportion) {
  const struct {
    const char* name;
    std::string body;
    const char* type;
    int width, height;
  } cases[] = {
      {"1000x500 png", encodePng(Pixels(1000, 500, 10, 20, 30)), "image/png", 200, 100},
      {"300x600 png", encodePng(Pixels(300, 600)), "image/png", 200, 400},
      {"rounds toward zero", encodePng(Pixels(600, 299)), "image/png", 200, 99},
      {"150x80 jpeg kept", encodeJpeg(Pixels(150, 80, 200, 100, 50)), "image/jpeg", 150, 80},
      {"200x5000 kept", encodePng(Pixels(200, 5000)), "image/png", 200, 5000},
      {"progressive jpeg", encodeJpeg(Pixels(640, 480), JpegKind::Progressive), "image/jpg", 200, 150},
      {"lossy webp", encodeWebp(Pixels(400, 200, 0, 128, 255), false), "image/webp", 200, 100},
      {"lossless webp", encodeWebp(Pixels(40, 30), true), "image/webp", 40, 30},
      {"gif", encodeGif({{20, 10, std::vector<std::uint8_t>(200, 1)}}), "image/gif", 20, 10},
      {"png labelled octet-stream", encodePng(Pixels(400, 100)), "application/octet-stream", 200, 50},
      {"unlabelled jpeg", encodeJpeg(Pixels(64, 64)), "", 64, 64},
      {"png with parameters", encodePng(Pixels(10, 10)), "image/png; q=1", 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image thumb = decodedThumbnail(makeThumbnail(c.body, c.type));
    EXPECT_EQ(thumb.width, c.width);
    EXPECT_EQ(thumb.height, c.height);
  }
}

TEST(MakeThumbnail, GivesNothingForWhatIsNoDecodableImage) {
  const std::string png = encodePng(Pixels(64, 64));
  const std::string jpeg = encodeJpeg(Pixels(64, 64));
  const std::string gif = encodeGif({{64, 64, std::vector<std::uint8_t>(64 * 64, 2)}});
  const std::string webp = encodeWebp(noise(64, 64), false);
  auto garbled = [](const std::string& body) { return body.substr(0, 16) + std::string(300, '\xAB'); };
  const struct {
    const char* name;
    std::string body;
    const char* type;
  } cases[] = {
      {"empty", "", "image/png"},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect/></svg>", "image/svg+xml"},
      {"bmp", "BM" + std::string(100, '\0'), "image/bmp"},
      {"text", "hello", "text/plain"},
      {"png bytes but not an image type by sniffing", "%PDF-1.4 " + png, "application/pdf"},
      {"jpeg labelled png", jpeg, "image/png"},
      {"300x1 has no rows at 200 wide", encodePng(Pixels(300, 1)), "image/png"},
      {"truncated png", png.substr(0, png.size() * 2 / 3), "image/png"},
      {"png without its end", png.substr(0, png.size() - 12), "image/png"},
      {"garbled png", garbled(png), "image/png"},
      {"truncated jpeg", jpeg.substr(0, jpeg.size() / 2), "image/jpeg"},
      {"garbled jpeg", garbled(jpeg), "image/jpeg"},
      {"truncated gif", gif.substr(0, gif.size() / 2), "image/gif"},
      {"garbled gif", garbled(gif), "image/gif"},
      {"truncated webp", webp.substr(0, webp.size() / 2), "image/webp"},
      {"garbled webp", garbled(webp), "image/webp"},
      {"signature only", "\x89PNG\r\n\x1A\n", "image/png"},
  };
  for (const auto& c : cases) EXPECT_FALSE(makeThumbnail(c.body, c.type).has_value()) << c.name;
}

TEST(MakeThumbnail, LargePhotosStillGetTheirThumbnail) {
  const Pixels photo(4000, 3000, 30, 90, 160);  // 12 megapixels, as a camera takes them
  for (JpegKind kind : {JpegKind::Baseline, JpegKind::Progressive}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Image thumb = decodedThumbnail(makeThumbnail(encodeJpeg(photo, kind), "image/jpeg"));
    EXPECT_EQ(thumb.width, 200);
    EXPECT_EQ(thumb.height, 150);
    expectColourNear(pixel(thumb, 100, 75), 30, 90, 160);
  }
}

TEST(MakeThumbnail, RefusesWhatWouldNotFitTheMemoryBudget) {
  // A few dozen bytes either way: at 1000 x 1000 a thumbnail, at 10000 x 10000 a 400 MB
  // picture with as much again inside the decoder.
  const Image small = decodedThumbnail(makeThumbnail(webpOfOneColour(1000, 1000, 200, 40, 90), "image/webp"));
  EXPECT_EQ(small.width, 200);
  expectColourNear(pixel(small, 100, 100), 200, 40, 90);
  const std::string bomb = webpOfOneColour(10'000, 10'000, 200, 40, 90);
  EXPECT_LT(bomb.size(), 64u);
  EXPECT_FALSE(makeThumbnail(bomb, "image/webp"));
  EXPECT_FALSE(decodeImage(bomb, "image/webp"));
}

TEST(MakeThumbnail, TransparencyComesOutBlack) {
  Pixels px(100, 100, 255, 255, 255, 0);
  for (int y = 0; y < 100; ++y) {
    for (int x = 50; x < 100; ++x) {
      std::uint8_t* p = px.at(x, y);
      p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 128;  // half-covered red on the right
    }
  }
  const Image thumb = decodedThumbnail(makeThumbnail(encodePng(px), "image/png"));
  expectColourNear(pixel(thumb, 10, 50), 0, 0, 0);
  expectColourNear(pixel(thumb, 90, 50), 128, 0, 0);
}

TEST(MakeThumbnail, UsesTheFirstGifFrame) {
  const GifFrame red{8, 8, std::vector<std::uint8_t>(64, 1)};
  const GifFrame blue{8, 8, std::vector<std::uint8_t>(64, 3)};
  const Image thumb = decodedThumbnail(makeThumbnail(encodeGif({red, blue}), "image/gif"));
  expectColourNear(pixel(thumb, 4, 4), 255, 0, 0, 20);
}

TEST(MakeThumbnail, ShrinksWithATriangleFilter) {
  // A horizontal ramp stays a ramp: each thumbnail pixel is the tent-weighted mean of the
  // source pixels within five of its centre, with the weights at the edges renormalised.
  Pixels ramp(1000, 20);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 1000; ++x) ramp.at(x, y)[0] = ramp.at(x, y)[1] = ramp.at(x, y)[2] = x / 4;
  }
  const Image thumb = decodedThumbnail(makeThumbnail(encodePng(ramp), "image/png"));
  ASSERT_EQ(thumb.width, 200);
  for (int x : {0, 50, 100, 199}) {
    const double center = (x + 0.5) * 5 - 0.5;
    double sum = 0, weights = 0;
    for (int i = 0; i < 1000; ++i) {
      const double w = std::max(0.0, 1 - std::abs(i - center) / 5);
      sum += w * (i / 4);
      weights += w;
    }
    EXPECT_NEAR(pixel(thumb, x, 2)[1], sum / weights, 3) << x;
  }
}

TEST(ThumbnailJpeg, IsABaselineQuality75JpegWith420Chroma) {
  const std::optional<std::string> jpeg = makeThumbnail(encodePng(noise(400, 300)), "image/png");
  ASSERT_TRUE(jpeg);
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size());
  ASSERT_EQ(jpeg_read_header(&cinfo, TRUE), JPEG_HEADER_OK);
  EXPECT_FALSE(cinfo.progressive_mode);
  EXPECT_FALSE(cinfo.arith_code);
  EXPECT_EQ(cinfo.num_components, 3);
  EXPECT_EQ(cinfo.jpeg_color_space, JCS_YCbCr);
  EXPECT_EQ(cinfo.comp_info[0].h_samp_factor, 2);
  EXPECT_EQ(cinfo.comp_info[0].v_samp_factor, 2);
  EXPECT_EQ(cinfo.comp_info[1].h_samp_factor, 1);
  EXPECT_EQ(cinfo.comp_info[2].v_samp_factor, 1);
  // Annex K tables scaled to quality 75: 16 -> 8 (luminance DC), 17 -> 9 (chrominance DC).
  EXPECT_EQ(cinfo.quant_tbl_ptrs[0]->quantval[0], 8);
  EXPECT_EQ(cinfo.quant_tbl_ptrs[1]->quantval[0], 9);
  jpeg_destroy_decompress(&cinfo);
}

TEST(ThumbnailJpeg, ReducedScaleDecodingStaysCloseToTheFullFilter) {
  const std::string jpeg = encodeJpeg(noise(1600, 800, 7));
  const std::optional<Image> reduced = decodeImage(jpeg, "image/jpeg", 2 * kThumbnailWidth);
  const std::optional<Image> full = decodeImage(jpeg, "image/jpeg");
  ASSERT_TRUE(reduced && full);
  EXPECT_EQ(reduced->width, 400);  // 1/4 scale, still twice the thumbnail's width
  EXPECT_EQ(reduced->fullWidth, 1600);
  const Image a = decodedThumbnail(thumbnailJpeg(*reduced));
  const Image b = decodedThumbnail(thumbnailJpeg(*full));
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  double diff = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) diff += std::abs(a.rgba[i] - b.rgba[i]);
  EXPECT_LT(diff / a.rgba.size(), 2.0);
}

TEST(ThumbnailJpeg, RefusesAnImageWithoutPixels) {
  EXPECT_FALSE(thumbnailJpeg(Image{}));
  Image wrongSize{4, 4, std::vector<std::uint8_t>(10)};
  EXPECT_FALSE(thumbnailJpeg(wrongSize));
}

TEST(DecodeImage, ReadsEveryPngLayoutAsPremultipliedRgba) {
  Pixels px(3, 2, 200, 100, 50, 255);
  px.at(1, 0)[3] = 0;    // transparent
  px.at(2, 1)[3] = 102;  // 40 % covered
  const struct {
    PngKind kind;
    bool interlaced;
    std::uint8_t expected[3][4];  // pixels (0,0), (1,0), (2,1)
  } cases[] = {
      {PngKind::Rgba8, false, {{200, 100, 50, 255}, {0, 0, 0, 0}, {80, 40, 20, 102}}},
      {PngKind::Rgba8, true, {{200, 100, 50, 255}, {0, 0, 0, 0}, {80, 40, 20, 102}}},
      {PngKind::Rgb16, false, {{200, 100, 50, 255}, {200, 100, 50, 255}, {200, 100, 50, 255}}},
      {PngKind::Gray8, false, {{200, 200, 200, 255}, {200, 200, 200, 255}, {200, 200, 200, 255}}},
      {PngKind::GrayAlpha8, false, {{200, 200, 200, 255}, {0, 0, 0, 0}, {80, 80, 80, 102}}},
      {PngKind::Palette, false, {{200, 200, 200, 255}, {200, 200, 200, 255}, {200, 200, 200, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const std::optional<Image> image = decodeImage(encodePng(px, c.kind, c.interlaced), "image/png");
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width, 3);
    ASSERT_EQ(image->height, 2);
    const std::uint8_t* got[] = {pixel(*image, 0, 0), pixel(*image, 1, 0), pixel(*image, 2, 1)};
    for (int p = 0; p < 3; ++p) {
      for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(got[p][ch], c.expected[p][ch]) << "pixel " << p << " channel " << ch;
    }
  }
  // Palette index 0 is the transparent entry.
  Pixels zero(1, 1, 0, 0, 0);
  const std::optional<Image> clear = decodeImage(encodePng(zero, PngKind::Palette), "image/png");
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->rgba, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(DecodeImage, ReadsGifTransparencyAndInterlacedRows) {
  GifFrame frame{3, 11, {}};
  for (int y = 0; y < 11; ++y) frame.indices.insert(frame.indices.end(), 3, static_cast<std::uint8_t>(y % 4));
  const std::optional<Image> image = decodeImage(encodeGif({frame}, 2, true), "image/gif");
  ASSERT_TRUE(image);
  ASSERT_EQ(image->height, 11);
  const std::uint8_t expected[4][4] = {{0, 0, 0, 255}, {255, 0, 0, 255}, {0, 0, 0, 0}, {0, 0, 255, 255}};
  for (int y = 0; y < 11; ++y) {
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(pixel(*image, 1, y)[ch], expected[y % 4][ch]) << "row " << y;
  }
}

TEST(DecodeImage, ReadsGreyAndCmykJpegs) {
  const std::optional<Image> grey = decodeImage(encodeJpeg(Pixels(16, 16, 90, 90, 90), JpegKind::Gray), "image/jpeg");
  ASSERT_TRUE(grey);
  expectColourNear(pixel(*grey, 8, 8), 90, 90, 90, 3);
  // Stored inverted as Adobe writes it: no cyan ink, full magenta and yellow -> red.
  const std::optional<Image> cmyk = decodeImage(encodeJpeg(Pixels(16, 16, 255, 0, 0), JpegKind::AdobeCmyk), "");
  ASSERT_TRUE(cmyk);
  expectColourNear(pixel(*cmyk, 8, 8), 255, 0, 0);
}

TEST(DecodeImage, PicksTheDecoderByTypeOrLeadingBytes) {
  const std::string png = encodePng(Pixels(4, 4));
  EXPECT_TRUE(decodeImage(png, "image/png"));
  EXPECT_TRUE(decodeImage(png, "image/gif"));  // other types go by the bytes
  EXPECT_TRUE(decodeImage(png, "image/x-custom"));
  EXPECT_FALSE(decodeImage(png, "image/webp"));  // a named decoder is final
  EXPECT_FALSE(decodeImage(png, "image/jpeg"));
  const std::string webp = encodeWebp(Pixels(4, 4), false);
  EXPECT_TRUE(decodeImage(webp, ""));
  EXPECT_FALSE(decodeImage(webp.substr(12), "image/webp"));  // a bare VP8 chunk is no WebP file
}

TEST(DecodeImage, KeepsAWholeImageOnlyWithinTheBudget) {
  // 18 megapixels would take 72 MB whole: a JPEG comes at half scale instead, and keeps its
  // proportions for the thumbnail.
  const std::optional<Image> image = decodeImage(encodeJpeg(Pixels(6000, 3000, 90, 90, 90)), "image/jpeg");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 3000);
  EXPECT_EQ(image->fullWidth, 6000);
  const Image thumb = decodedThumbnail(thumbnailJpeg(*image));
  EXPECT_EQ(thumb.width, 200);
  EXPECT_EQ(thumb.height, 100);
}

// Counts what reaches it; optionally refuses the picture.
class CountingRows : public ImageRows {
 public:
  explicit CountingRows(bool accept = true) : accept_(accept) {}
  bool start(int, int, int, int) override {
    ++starts;
    return accept_;
  }
  bool row(const std::uint8_t*) override {
    ++rows;
    return true;
  }
  int starts = 0;
  int rows = 0;

 private:
  bool accept_;
};

TEST(DecodeImageRows, DoesNotTryAgainABodyThatFailed) {
  const std::string png = encodePng(noise(64, 64, 11));
  const std::string withoutEnd = png.substr(0, png.size() - 12);  // every row, then no IEND
  CountingRows first;
  EXPECT_FALSE(decodeImageRows(withoutEnd, "image/png", 0, first));
  EXPECT_EQ(first.rows, 64);
  CountingRows again;
  EXPECT_FALSE(decodeImageRows(withoutEnd, "image/png", 0, again));
  EXPECT_EQ(again.starts, 0);

  // A receiver that refuses says nothing against the body.
  const std::string other = encodePng(noise(64, 64, 12));
  CountingRows refusing(false);
  EXPECT_FALSE(decodeImageRows(other, "image/png", 0, refusing));
  CountingRows accepting;
  EXPECT_TRUE(decodeImageRows(other, "image/png", 0, accepting));
  EXPECT_EQ(accepting.rows, 64);
}

TEST(DecodeImageRows, RunsAtMostTheBoundAtOnce) {
  // Each receiver holds its decode open until released.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0, most = 0;
  bool released = false;
  class Holding : public ImageRows {
   public:
    explicit Holding(const std::function<void()>& hold) : hold_(hold) {}
    bool start(int, int, int, int) override {
      hold_();
      return true;
    }
    bool row(const std::uint8_t*) override { return true; }

   private:
    const std::function<void()>& hold_;
  };
  const std::function<void()> hold = [&] {
    std::unique_lock lock(mutex);
    most = std::max(most, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    --inside;
  };
  const std::string png = encodePng(Pixels(4, 4));
  std::vector<std::thread> callers;
  for (int i = 0; i < kConcurrentDecodes + 3; ++i) {
    callers.emplace_back([&] {
      Holding rows(hold);
      EXPECT_TRUE(decodeImageRows(png, "image/png", 0, rows));
    });
  }
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return inside == kConcurrentDecodes; });
    // Room for one more to slip in, were the bound not kept.
    changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return inside > kConcurrentDecodes; });
    released = true;
  }
  changed.notify_all();
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(most, kConcurrentDecodes);
}

TEST(DecodeImage, RefusesAbsurdDimensionsBeforeAllocating) {
  const std::string png = encodePng(Pixels(4, 4));
  // Small files that declare gigabytes of pixels.
  EXPECT_FALSE(decodeImage(pngWithDeclaredSize(png, 60'000, 10), "image/png"));
  EXPECT_FALSE(decodeImage(pngWithDeclaredSize(png, 20'000, 20'000), "image/png"));
  EXPECT_TRUE(decodeImage(pngWithDeclaredSize(png, 4, 4), "image/png"));

  std::string jpeg = encodeJpeg(Pixels(8, 8));
  const std::size_t sof = jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  jpeg[sof + 5] = jpeg[sof + 7] = '\xEA';  // 0xEA.. = 59,904 rows and columns
  jpeg[sof + 6] = jpeg[sof + 8] = '\x00';
  EXPECT_FALSE(decodeImage(jpeg, "image/jpeg"));

  std::string gif = encodeGif({{2, 2, {1, 1, 1, 1}}});
  const std::size_t desc = gif.find(',');  // image descriptor: width and height at +5, +7
  ASSERT_NE(desc, std::string::npos);
  gif[desc + 5] = gif[desc + 7] = '\xFF';
  gif[desc + 6] = gif[desc + 8] = '\xFF';  // 65,535 x 65,535
  EXPECT_FALSE(decodeImage(gif, "image/gif"));
}

}  // namespace
}  // namespace harrowbay::media
