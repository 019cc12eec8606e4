#pragma once
// Image decoding for thumbnails: JPEG, PNG, GIF (first frame) and WebP into premultiplied RGBA,
// row by row or whole, within a memory budget.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace harrowbay::media {

// Declared sizes beyond these are refused before any pixel memory is taken.
inline constexpr int kMaxImageSide = 50'000;
inline constexpr std::int64_t kMaxImagePixels = 100'000'000;

// The most one decode may hold at once: the decoders' own buffers and any whole picture kept.
// A tiny file may declare 100 megapixels; past this a JPEG decodes at a reduced scale, a
// lossy WebP is shrunk as it decodes, and whatever cannot be is refused.
inline constexpr std::size_t kDecodeBudget = 64u << 20;

// Decodes running at once; further callers wait their turn.
inline constexpr int kConcurrentDecodes = 2;

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // premultiplied by alpha, row-major
  // The size the file declares; larger than width x height only when the image was decoded
  // at a reduced scale. 0 means "same as width/height".
  int fullWidth = 0;
  int fullHeight = 0;
};

// Takes a decoded picture row by row, top to bottom.
class ImageRows {
 public:
  virtual ~ImageRows() = default;
  // Rows of width x height follow; fullWidth x fullHeight is the size the file declares
  // (larger only at a reduced scale). False refuses them and ends the decode.
  virtual bool start(int width, int height, int fullWidth, int fullHeight) = 0;
  // One row of `width` premultiplied RGBA pixels. False ends the decode.
  virtual bool row(const std::uint8_t* rgba) = 0;
};

// Decodes by the whole type: image/jpeg or image/jpg, image/png, image/webp pick that decoder;
// anything else recognises GIF (first frame), JPEG, PNG or WebP by the leading bytes.
// False when the bytes do not decode, declare absurd dimensions, need more than the budget,
// or `rows` refused them; rows already delivered are then to be thrown away.
// A JPEG may be decoded at 1/2, 1/4 or 1/8 scale when that still leaves it at least
// `minWidth` wide (0: full size when the budget allows).
// At most kConcurrentDecodes run at once, and a body that failed to decode lately fails again
// at once, without a second attempt.
bool decodeImageRows(std::string_view body, std::string_view type, int minWidth, ImageRows& rows);

// The same, into one whole image, which must itself fit the budget.
std::optional<Image> decodeImage(std::string_view body, std::string_view type, int minWidth = 0);

// Whether the body begins as a GIF, JPEG, PNG or WebP file does; whatever else it is,
// decodeImage fails on it. The first 16 bytes are enough to tell.
bool hasImageSignature(std::string_view body);
inline constexpr std::size_t kImageSignatureBytes = 16;

}  // namespace harrowbay::media
