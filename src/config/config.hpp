#pragma once
// The settings record and how it is assembled: defaults, then the settings file, then the
// options actually given on the command line.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace harrowbay::config {

struct Config {
  int64_t Port = 8080;
  int64_t MaxRequests = 1000;
  std::string Redirect;
  int64_t RedirectHTTPPort = 0;  // 0 means "same as Port", resolved by ApplyCLI
  int64_t RedirectTLSPort = 8081;
  // Tunnels and the transparent listener answer every client offering HTTP/2 with it, not only
  // those that cannot speak HTTP/1.1. Settings file only.
  bool PreferHTTP2 = false;
  std::string ConfigFile;  // the settings file used, as its path was tried; never in JSON

  // Each option named in setFlags replaces its setting, whatever the value (0, negative and
  // empty included); afterwards a RedirectHTTPPort of 0 becomes Port.
  void ApplyCLI(const std::set<std::string>& setFlags, int64_t cliPort, int64_t cliMaxRequests,
                const std::string& cliRedirect, int64_t cliRedirectHTTPPort, int64_t cliRedirectTLSPort);
};

// Whole content of a file, or nullopt when it cannot be read (missing, no access, a folder).
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;

std::optional<std::string> readWholeFile(const std::string& path);

// The settings file names to try, in order: beside the executable, then the working directory.
std::vector<std::string> settingsCandidates(const std::string& exeDir, char separator);

// Defaults overlaid with the first candidate that parses. Parse warnings go to `err`, the
// notice naming the file used to `out`.
Config loadConfigFrom(const std::vector<std::string>& candidates, const FileReader& read, std::ostream& out,
                      std::ostream& err);

// loadConfigFrom over the real candidates, standard output and standard error.
Config LoadConfig();

}  // namespace harrowbay::config
