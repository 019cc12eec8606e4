#pragma once
// Reads the settings file's JSON.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harrowbay::config {

// What one settings file says; fields it does not name stay zero or empty.
struct SettingsFile {
  int64_t port = 0;
  int64_t maxRequests = 0;
  std::string redirect;
  int64_t redirectHTTPPort = 0;
  int64_t redirectTLSPort = 0;
  bool preferHTTP2 = false;
};

// A leading UTF-8 byte-order mark is dropped. Keys match exactly or ignoring letter case;
// unknown keys are skipped; a later duplicate wins; null sets nothing. A value of the wrong
// kind, or anything after the top-level value, rejects the whole document.
Error parseSettings(std::string_view content, SettingsFile& out);

}  // namespace harrowbay::config
