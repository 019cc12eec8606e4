// Start-up and shutdown; wired up as the subsystems land.
#include "net/logger.hpp"

int main() {
  harrowbay::net::logf("starting");
  return 0;
}
