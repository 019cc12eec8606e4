#pragma once
// The end of the process: interrupt and termination requests from the system.
#include <functional>

namespace harrowbay::platform {

// Holds back the interrupt, termination and hang-up signals so that only the watcher
// receives them. Call on the main thread before any other thread starts: threads inherit it.
// Nothing to do on Windows.
void blockShutdownSignals();

// Starts watching: on the first interrupt or termination request (Ctrl-C, Ctrl-Break, the
// console window closing, logoff, shutdown) `onShutdown` runs once, on a thread of its own.
// It is expected to end the process.
void watchShutdown(std::function<void()> onShutdown);

}  // namespace harrowbay::platform
