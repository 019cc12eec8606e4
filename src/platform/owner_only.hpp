#pragma once
// Files that only their owner may open, such as the CA's private key.
#include <string>

#include "net/error.hpp"

namespace harrowbay::platform {

// Leaves the current user the only one with access to the file at `path` (UTF-8): mode 0600 on
// POSIX; on Windows, where a new file inherits its folder's access list (often readable by every
// local user), a protected list with one entry, for the user.
Error restrictToOwner(const std::string& path);

}  // namespace harrowbay::platform
