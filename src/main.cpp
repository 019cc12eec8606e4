#include "app/startup.hpp"
#include "platform/signals.hpp"

int main(int argc, char** argv) {
  // Before any thread exists, so every thread inherits it and only the watcher sees them.
  harrowbay::platform::blockShutdownSignals();
  return harrowbay::app::run(argc, argv);
}
