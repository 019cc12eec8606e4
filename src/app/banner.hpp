#pragma once
// The fixed texts start-up prints to standard output.
#include <string>

namespace harrowbay::app {

// The boxed title, 50 columns inside the frame, and the empty line after it.
std::string bannerText();

// Shown after the banner when a target program's traffic is to be redirected.
std::string redirectWarningText();

}  // namespace harrowbay::app
