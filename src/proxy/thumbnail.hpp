#pragma once
// Image thumbnails: decode, scale to at most 200 pixels wide with a triangle filter onto a
// premultiplied RGBA canvas, encode as baseline JPEG quality 75, 4:2:0.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harrowbay::proxy {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // premultiplied by alpha, row-major
};

// The type the WHATWG MIME Sniffing rules give for an HTTP body (first 512 bytes looked at).
std::string sniffContentType(std::string_view body);

// Decodes by the whole type: image/jpeg or image/jpg, image/png, image/webp pick that decoder;
// anything else recognises GIF (first frame), JPEG, PNG or WebP by the leading bytes.
// nullopt when the bytes do not decode, or declare absurd dimensions.
std::optional<Image> decodeImage(std::string_view body, std::string_view type);

// Scales to at most 200 wide (height in proportion, rounded toward zero) and encodes.
// nullopt when the result would have no area or encoding fails.
std::optional<std::string> thumbnailJpeg(const Image& image);

// JPEG thumbnail of an image body, or nullopt. The type is sniffed when contentType does
// not begin with "image/".
std::optional<std::string> makeThumbnail(std::string_view body, std::string_view contentType);

}  // namespace harrowbay::proxy
