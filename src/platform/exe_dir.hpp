#pragma once
#include <string>

namespace harrowbay::platform {

// Directory of the running executable; "." when its path cannot be found.
std::string exeDir();

// The system's path separator ('\\' on Windows, '/' elsewhere).
char pathSeparator();

}  // namespace harrowbay::platform
