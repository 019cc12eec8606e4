#pragma once
// The key pool's filling thread runs below everything else (nice 19 / THREAD_PRIORITY_LOWEST).

namespace harrowbay::tls {

void lowerCurrentThreadPriority();

}  // namespace harrowbay::tls
