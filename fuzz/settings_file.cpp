// The settings file's JSON as read at start-up.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/settings_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harrowbay::config::SettingsFile out;
  (void)harrowbay::config::parseSettings(std::string_view(reinterpret_cast<const char*>(data), size), out);
  return 0;
}
