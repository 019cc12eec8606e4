#ifdef _WIN32
#include <windows.h>

#include "tls/key_pool_thread.hpp"

namespace harrowbay::tls {

void lowerCurrentThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST); }

}  // namespace harrowbay::tls
#endif
