#pragma once

namespace harrowbay::app {

// The program: settings, banner, CA, store, proxy, console, then serving the main port.
// Returns the exit status for help (0) and command-line errors (2); otherwise the process
// ends from within, on a signal (0) or a fatal error (1).
int run(int argc, char** argv);

}  // namespace harrowbay::app
