#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <thread>

namespace harrowbay::platform {

namespace {

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockShutdownSignals() {
  sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A peer that hangs up mid-write must cost only its own connection, whatever library
  // did the writing.
  std::signal(SIGPIPE, SIG_IGN);
}

void watchShutdown(std::function<void()> onShutdown) {
  std::thread([onShutdown = std::move(onShutdown)] {
    sigset_t set = shutdownSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    onShutdown();
  }).detach();
}

}  // namespace harrowbay::platform
