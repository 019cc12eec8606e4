#pragma once
// Image thumbnails: decode, scale to at most 200 pixels wide with a triangle filter onto a
// premultiplied RGBA canvas, encode as baseline JPEG quality 75, 4:2:0.
#include <optional>
#include <string>
#include <string_view>

#include "media/image_decode.hpp"
#include "media/sniff.hpp"

namespace harrowbay::media {

inline constexpr int kThumbnailWidth = 200;

// Scales to at most 200 wide (height in proportion, rounded toward zero) and encodes.
// The proportion is taken from the image's full size when it was decoded at a reduced scale.
// nullopt when the result would have no area (300x1 gives 200x0) or encoding fails.
std::optional<std::string> thumbnailJpeg(const Image& image);

// JPEG thumbnail of an image body, or nullopt. The type is sniffed when contentType does
// not begin with "image/".
std::optional<std::string> makeThumbnail(std::string_view body, std::string_view contentType);

}  // namespace harrowbay::media
