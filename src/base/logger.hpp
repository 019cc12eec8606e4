#pragma once
// The one process-wide logger: standard error, each line prefixed with the
// local "YYYY/MM/DD HH:MM:SS ". Lines from many threads never interleave.
#include <fmt/format.h>

#include <string_view>

namespace harrowbay {

void logLine(std::string_view line);

template <typename... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// The prefix for a given moment, exposed for tests and for loggers of our own
// (the proxy engine's warnings use the same prefix).
std::string logPrefixNow();

}  // namespace harrowbay
