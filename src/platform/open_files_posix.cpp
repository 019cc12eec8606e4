#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <climits>

namespace harrowbay::platform {

std::uint64_t raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur != lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      lim = raised;
    }
#ifdef OPEN_MAX
    // macOS refuses more than OPEN_MAX, whatever the hard limit says; that much it gives.
    else if (lim.rlim_cur < OPEN_MAX && lim.rlim_max > OPEN_MAX) {
      raised.rlim_cur = OPEN_MAX;
      if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
#endif
  }
  return lim.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace harrowbay::platform
