#include "base/logger.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace harrowbay {

namespace {
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::string logPrefixNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void logLine(std::string_view line) {
  std::string out = logPrefixNow();
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard<std::mutex> lock(logMutex());
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace harrowbay
