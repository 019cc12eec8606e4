#ifdef _WIN32
#include "platform/signals.hpp"

#include <windows.h>

#include <mutex>
#include <utility>

namespace harrowbay::platform {

namespace {

std::function<void()>& shutdownAction() {
  static std::function<void()> action;
  return action;
}

std::once_flag& shutdownOnce() {
  static std::once_flag once;
  return once;
}

// The system calls this on a thread of its own for every console control event.
BOOL WINAPI onConsoleControl(DWORD) {
  std::call_once(shutdownOnce(), [] { shutdownAction()(); });
  return TRUE;
}

}  // namespace

void blockShutdownSignals() {}

void watchShutdown(std::function<void()> onShutdown) {
  shutdownAction() = std::move(onShutdown);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

}  // namespace harrowbay::platform
#endif
