#include "platform/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harrowbay::platform {

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Error FileLock::tryLock(const std::string& path) {
  if (handle_ >= 0) return Error("already locked");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  // flock, not fcntl: its locks belong to the open file, so a second holder in the same process
  // is refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    Error err(errno == EWOULDBLOCK ? path + " is held by another process"
                                   : "lock " + path + ": " + std::strerror(errno));
    ::close(fd);
    return err;
  }
  handle_ = fd;
  return {};
}

}  // namespace harrowbay::platform
