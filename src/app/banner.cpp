#include "app/banner.hpp"

#include <string_view>

namespace harrowbay::app {

namespace {

constexpr int boxWidth = 50;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Every text inside the box is ASCII, so its byte count is its width in columns.
std::string boxLine(int indent, std::string_view text) {
  return "║" + std::string(indent, ' ') + std::string(text) + std::string(boxWidth - indent - text.size(), ' ') + "║\n";
}

}  // namespace

std::string bannerText() {
  return "╔" + repeat("═", boxWidth) + "╗\n" + boxLine(11, "Harrowbay v1.0.0") +
         boxLine(9, "HTTP/HTTPS Packet Capture Tool") + boxLine(0, "") + "╚" + repeat("═", boxWidth) + "╝\n" + "\n";
}

std::string redirectWarningText() {
  std::string rule = repeat("═", 55) + "\n";
  return rule +
         "⚠  进程流量重定向会解密目标程序的所有 HTTPS 流量。\n"
         "   请确保您有权监控该程序的网络通信。\n"
         "   仅用于调试您自己开发的程序。\n" +
         rule;
}

}  // namespace harrowbay::app
