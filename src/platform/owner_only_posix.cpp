#include "platform/owner_only.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace harrowbay::platform {
namespace {

Error osError(std::string_view op, const std::string& path) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

Error restrictToOwner(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(fs::path(reinterpret_cast<const char8_t*>(path.c_str())),
                  fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
  if (ec) return Error(ec.message());
  return {};
}

Error replaceOwnerOnlyFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return osError("open", tmp);
  // A temporary file left by an earlier run keeps its mode; the data must not inherit it.
  Error err;
  if (::fchmod(fd, 0600) != 0) err = osError("chmod", tmp);
  for (std::size_t done = 0; !err && done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      err = osError("write", tmp);
    else
      done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = osError("close", tmp);
  if (!err && std::rename(tmp.c_str(), path.c_str()) != 0) err = osError("rename", tmp);
  if (err) ::unlink(tmp.c_str());
  return err;
}

}  // namespace harrowbay::platform
