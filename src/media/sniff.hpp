#pragma once
#include <string>
#include <string_view>

namespace harrowbay::media {

// The type the WHATWG MIME Sniffing rules give for an HTTP body (first 512 bytes looked at),
// e.g. "image/png", "text/html; charset=utf-8"; "application/octet-stream" when nothing fits.
std::string sniffContentType(std::string_view body);

}  // namespace harrowbay::media
