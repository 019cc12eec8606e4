#pragma once
// Image decoding for thumbnails: JPEG, PNG, GIF (first frame) and WebP into premultiplied RGBA.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace harrowbay::proxy {

// Declared sizes beyond these are refused before any pixel memory is taken.
inline constexpr int kMaxImageSide = 50'000;
inline constexpr std::int64_t kMaxImagePixels = 100'000'000;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // premultiplied by alpha, row-major
  // The size the file declares; larger than width x height only when a JPEG was decoded at a
  // reduced scale. 0 means "same as width/height".
  int fullWidth = 0;
  int fullHeight = 0;
};

// Decodes by the whole type: image/jpeg or image/jpg, image/png, image/webp pick that decoder;
// anything else recognises GIF (first frame), JPEG, PNG or WebP by the leading bytes.
// nullopt when the bytes do not decode, or declare absurd dimensions.
// A JPEG may be decoded at 1/2, 1/4 or 1/8 scale when that still leaves it at least
// `minWidth` wide (0: always full size); the result then records its full size.
std::optional<Image> decodeImage(std::string_view body, std::string_view type, int minWidth = 0);

// Whether the body begins as a GIF, JPEG, PNG or WebP file does; whatever else it is,
// decodeImage fails on it. The first 16 bytes are enough to tell.
bool hasImageSignature(std::string_view body);
inline constexpr std::size_t kImageSignatureBytes = 16;

}  // namespace harrowbay::proxy
