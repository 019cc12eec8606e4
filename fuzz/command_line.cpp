// The command line: arguments are the input split at NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/command_line.hpp"
#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harrowbay::config;
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      args.emplace_back();
    else
      args.back().push_back(static_cast<char>(data[i]));
  }
  CommandLineResult r = parseCommandLine(args);
  if (r.outcome == CommandLineResult::Outcome::run) {
    Config cfg;
    const CommandLine& v = r.values;
    cfg.ApplyCLI(v.setFlags, v.port, v.maxRequests, v.redirect, v.redirectHTTPPort, v.redirectTLSPort);
  }
  return 0;
}
