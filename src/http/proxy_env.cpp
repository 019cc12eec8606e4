#include "http/proxy_env.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace harrowbay::http {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string stripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string env(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

struct Address {
  int family = 0;
  unsigned char bytes[16]{};
};

std::optional<Address> parseIp(const std::string& text) {
  Address a;
  if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

bool inCidr(const Address& ip, const Address& net, int bits) {
  if (ip.family != net.family) return false;
  int total = ip.family == AF_INET ? 32 : 128;
  if (bits < 0 || bits > total) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip.bytes[byte] >> bit) & 1) != ((net.bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

// One NO_PROXY entry against a target; host is lower case without brackets.
bool entryMatches(std::string_view entry, const std::string& host, std::string_view port) {
  std::string e = lower(trim(entry));
  if (e.empty()) return false;
  if (e == "*") return true;
  if (auto slash = e.find('/'); slash != std::string::npos) {
    auto net = parseIp(e.substr(0, slash));
    auto ip = parseIp(host);
    if (!net || !ip) return false;
    return inCidr(*ip, *net, std::atoi(e.c_str() + slash + 1));
  }
  std::string entryPort;
  if (!e.empty() && e.front() == '[') {
    auto close = e.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < e.size() && e[close + 1] == ':') entryPort = e.substr(close + 2);
    e = e.substr(1, close - 1);
  } else if (std::count(e.begin(), e.end(), ':') == 1) {
    auto colon = e.find(':');
    entryPort = e.substr(colon + 1);
    e = e.substr(0, colon);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  if (auto a = parseIp(e)) {
    auto b = parseIp(host);
    return b && b->family == a->family && std::memcmp(a->bytes, b->bytes, 16) == 0;
  }
  if (e.front() == '.') e.erase(0, 1);
  if (e.front() == '*' && e.size() > 1 && e[1] == '.') e.erase(0, 2);
  return host == e || (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.');
}

}  // namespace

bool isLoopbackHost(std::string_view hostText) {
  std::string host = lower(stripBrackets(hostText));
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto ip = parseIp(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(ip->bytes, v6loop, 16) == 0) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip->bytes, mapped, 12) == 0 && ip->bytes[12] == 127;
}

std::string proxyFromEnvironment(std::string_view scheme, std::string_view hostText, std::string_view port) {
  if (isLoopbackHost(hostText)) return {};
  std::string proxy = lower(scheme) == "https" ? env("HTTPS_PROXY", "https_proxy") : env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return {};
  std::string host = lower(stripBrackets(hostText));
  std::string noProxy = env("NO_PROXY", "no_proxy");
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (entryMatches(rest.substr(0, comma), host, port)) return {};
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace harrowbay::http
