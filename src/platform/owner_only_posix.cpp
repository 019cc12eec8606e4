#include "platform/owner_only.hpp"

#include <filesystem>

namespace harrowbay::platform {

Error restrictToOwner(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(fs::path(reinterpret_cast<const char8_t*>(path.c_str())),
                  fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return Error(ec.message());
  return {};
}

}  // namespace harrowbay::platform
