#include "config/config.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <ostream>

#include "config/settings_json.hpp"
#include "platform/exe_dir.hpp"

namespace harrowbay::config {

void Config::ApplyCLI(const std::set<std::string>& setFlags, int64_t cliPort, int64_t cliMaxRequests,
                      const std::string& cliRedirect, int64_t cliRedirectHTTPPort, int64_t cliRedirectTLSPort) {
  if (setFlags.count("port")) Port = cliPort;
  if (setFlags.count("max-requests")) MaxRequests = cliMaxRequests;
  if (setFlags.count("redirect")) Redirect = cliRedirect;
  if (setFlags.count("redirect-http-port")) RedirectHTTPPort = cliRedirectHTTPPort;
  if (setFlags.count("redirect-tls-port")) RedirectTLSPort = cliRedirectTLSPort;
  if (RedirectHTTPPort == 0) RedirectHTTPPort = Port;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  // Paths are UTF-8 everywhere; Windows would read a narrow name in the ANSI code page.
  std::filesystem::path name(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  if (std::filesystem::is_directory(name, ec)) return std::nullopt;
  std::ifstream in(name, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return content;
}

std::vector<std::string> settingsCandidates(const std::string& exeDir, char separator) {
  return {exeDir + separator + "harrowbay.json", "harrowbay.json"};
}

Config loadConfigFrom(const std::vector<std::string>& candidates, const FileReader& read, std::ostream& out,
                      std::ostream& err) {
  Config cfg;
  for (const auto& path : candidates) {
    std::optional<std::string> content = read(path);
    if (!content) continue;
    SettingsFile file;
    if (Error e = parseSettings(*content, file)) {
      err << fmt::format("警告: 配置文件 {} 解析错误: {}\n", path, e.text()) << std::flush;
      continue;
    }
    if (file.port > 0) cfg.Port = file.port;
    if (file.maxRequests > 0) cfg.MaxRequests = file.maxRequests;
    if (!file.redirect.empty()) cfg.Redirect = file.redirect;
    if (file.redirectHTTPPort > 0) cfg.RedirectHTTPPort = file.redirectHTTPPort;
    if (file.redirectTLSPort > 0) cfg.RedirectTLSPort = file.redirectTLSPort;
    cfg.PreferHTTP2 = file.preferHTTP2;
    cfg.ConfigFile = path;
    out << fmt::format("\n配置文件: {}\n\n", path) << std::flush;
    break;
  }
  return cfg;
}

Config LoadConfig() {
  return loadConfigFrom(settingsCandidates(platform::exeDir(), platform::pathSeparator()), readWholeFile, std::cout,
                        std::cerr);
}

}  // namespace harrowbay::config
