#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tls/key_pool_thread.hpp"

namespace harrowbay::tls {

void lowerCurrentThreadPriority() {
#ifdef SYS_gettid
  // Linux keeps a nice value per thread; the thread id addresses just this one.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
#endif
}

}  // namespace harrowbay::tls
