#include "config/command_line.hpp"

#include <fmt/format.h>

#include <limits>

namespace harrowbay::config {

namespace {

struct Option {
  std::string_view name;
  bool integer;
  std::string_view usage;
  std::string_view shownDefault;  // only printed in the usage text
};

// Alphabetical: the usage text lists them in this order.
constexpr Option options[] = {
    {"max-requests", true, "Maximum number of captured requests in memory", "1000"},
    {"port", true, "Proxy and web server port", "8080"},
    {"redirect", false, "Process name to redirect (e.g., myapp.exe)", ""},
    {"redirect-http-port", true, "Port for redirected HTTP traffic (same as -port by default)", "8080"},
    {"redirect-tls-port", true, "Port for redirected HTTPS/TLS traffic", "8081"},
};

const Option* findOption(std::string_view name) {
  for (const auto& o : options)
    if (o.name == name) return &o;
  return nullptr;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

void store(CommandLine& cl, std::string_view name, int64_t number, std::string text) {
  if (name == "port")
    cl.port = number;
  else if (name == "max-requests")
    cl.maxRequests = number;
  else if (name == "redirect")
    cl.redirect = std::move(text);
  else if (name == "redirect-http-port")
    cl.redirectHTTPPort = number;
  else if (name == "redirect-tls-port")
    cl.redirectTLSPort = number;
}

CommandLineResult failure(std::string text) {
  CommandLineResult r;
  r.outcome = CommandLineResult::Outcome::error;
  r.error = std::move(text);
  return r;
}

}  // namespace

std::optional<int64_t> parseInteger(std::string_view text, std::string& problem) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X')
      base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O')
      base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  if (s.empty()) {
    problem = "not an integer";
    return std::nullopt;
  }
  // Accumulate the magnitude unsigned so that the most negative value still fits.
  const uint64_t limit =
      negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= base) {
      problem = "not an integer";
      return std::nullopt;
    }
    if (magnitude > (limit - uint64_t(d)) / uint64_t(base))
      overflow = true;
    else
      magnitude = magnitude * uint64_t(base) + uint64_t(d);
  }
  if (overflow) {
    problem = "value out of range";
    return std::nullopt;
  }
  if (negative) return magnitude == 0 ? 0 : -static_cast<int64_t>(magnitude - 1) - 1;
  return int64_t(magnitude);
}

CommandLineResult parseCommandLine(const std::vector<std::string>& args) {
  CommandLineResult result;
  for (size_t i = 0; i < args.size();) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // lone "--"
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure(fmt::format("bad option syntax: {}", arg));
    ++i;

    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const Option* option = findOption(name);
    if (!option) {
      if (name == "h" || name == "help") {
        result.outcome = CommandLineResult::Outcome::help;
        return result;
      }
      return failure(fmt::format("option provided but not defined: -{}", name));
    }
    if (!value) {
      if (i == args.size()) return failure(fmt::format("option needs an argument: -{}", name));
      value = args[i++];  // taken as the value whatever it looks like
    }
    int64_t number = 0;
    if (option->integer) {
      std::string problem;
      std::optional<int64_t> parsed = parseInteger(*value, problem);
      if (!parsed) return failure(fmt::format("invalid value \"{}\" for option -{}: {}", *value, name, problem));
      number = *parsed;
    }
    store(result.values, name, number, std::move(*value));
    result.values.setFlags.insert(std::string(name));
  }
  return result;
}

std::string usageText(std::string_view program) {
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const auto& o : options) {
    text += fmt::format("  -{} {}\n    \t{}", o.name, o.integer ? "int" : "string", o.usage);
    if (!o.shownDefault.empty()) text += fmt::format(" (default {})", o.shownDefault);
    text += '\n';
  }
  return text;
}

}  // namespace harrowbay::config
