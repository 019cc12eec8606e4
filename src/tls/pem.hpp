#pragma once
// PEM text (RFC 7468): labelled base64 blocks.
#include <string>
#include <string_view>
#include <vector>

namespace harrowbay::tls {

struct PemBlock {
  std::string label;  // "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::string bytes;  // the decoded content
};

// The blocks of `text` in order; reading stops at the first block that does not decode.
std::vector<PemBlock> pemBlocks(std::string_view text);

// One block: base64 in lines of 64 characters, each ended by a line feed.
std::string pemEncode(std::string_view label, std::string_view bytes);

}  // namespace harrowbay::tls
