// One decoder path of the thumbnail maker (the type is fixed per target at build time),
// then scaling and JPEG encoding of whatever decoded. Byte 0 picks the way: scaled row by row
// as it decodes, as the capture does, or kept whole first, with or without a reduced scale.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/thumbnail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 2) {
    (void)harrowbay::media::makeThumbnail(body, HB_FUZZ_IMAGE_TYPE);
    return 0;
  }
  const int minWidth = data[0] & 1 ? harrowbay::media::kThumbnailWidth : 0;
  auto image = harrowbay::media::decodeImage(body, HB_FUZZ_IMAGE_TYPE, minWidth);
  if (!image) return 0;
  if (image->width <= 0 || image->height <= 0 ||
      image->rgba.size() != std::size_t(image->width) * std::size_t(image->height) * 4) {
    std::abort();
  }
  (void)harrowbay::media::thumbnailJpeg(*image);
  return 0;
}
