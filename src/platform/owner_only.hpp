#pragma once
// Files that only their owner may open, such as the CA's private key.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harrowbay::platform {

// Leaves the current user the only one with access to the file at `path` (UTF-8): mode 0600 on
// POSIX; on Windows, where a new file inherits its folder's access list (often readable by every
// local user), a protected list with one entry, for the user.
Error restrictToOwner(const std::string& path);

// Replaces the file at `path` with `data` as one step: written to "<path>.tmp", restricted to
// the owner before the data goes in, then renamed over `path`. A process that dies at any moment
// leaves the old content or the new, never a mix. Nothing waits for the disk itself (callers
// sit on the way of a TLS handshake), so a power cut may bring back the older file.
Error replaceOwnerOnlyFile(const std::string& path, std::string_view data);

}  // namespace harrowbay::platform
