#pragma once

namespace harrowbay::platform {

// Makes standard output show UTF-8 text and reach a watching process line by line, so that
// notices appear as they are printed even when output goes to a pipe or a file.
void prepareConsoleOutput();

}  // namespace harrowbay::platform
