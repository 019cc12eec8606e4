#pragma once
// The five command-line options: one or two leading dashes, the value after "=" or as the
// next argument; parsing stops at the first non-option or after a lone "--".
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace harrowbay::config {

struct CommandLine {
  std::set<std::string> setFlags;  // names of the options actually given
  int64_t port = 8080;
  int64_t maxRequests = 1000;
  std::string redirect;
  int64_t redirectHTTPPort = 8080;
  int64_t redirectTLSPort = 8081;
};

struct CommandLineResult {
  enum class Outcome { run, help, error };
  Outcome outcome = Outcome::run;
  CommandLine values;
  std::string error;  // the line to print before the usage when outcome is error
};

// `args` excludes the program name.
CommandLineResult parseCommandLine(const std::vector<std::string>& args);

// The usage text, options in alphabetical order; `program` is the path the program was run as.
std::string usageText(std::string_view program);

// Signed 64-bit integer with an optional sign and the prefixes 0x, 0o or a leading 0, and 0b.
std::optional<int64_t> parseInteger(std::string_view text, std::string& problem);

}  // namespace harrowbay::config
