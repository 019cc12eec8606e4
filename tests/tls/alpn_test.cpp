#include "tls/alpn.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace harrowbay::tls {
namespace {

std::string wireList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += static_cast<char>(name.size()) + name;
  return out;
}

TEST(ChooseApplicationProtocol, KeepsHttp11ForWhoeverOffersItUnlessHttp2IsPreferred) {
  struct Case {
    const char* name;
    std::string offered;
    bool preferHttp2;
    std::string want;
  };
  const Case cases[] = {
      {"browser offer", wireList({"h2", "http/1.1"}), false, "http/1.1"},
      {"browser offer, HTTP/2 preferred", wireList({"h2", "http/1.1"}), true, "h2"},
      {"HTTP/1.1 first, HTTP/2 preferred", wireList({"http/1.1", "h2"}), true, "h2"},
      {"only HTTP/1.1", wireList({"http/1.1"}), false, "http/1.1"},
      {"only HTTP/1.1, HTTP/2 preferred", wireList({"http/1.1"}), true, "http/1.1"},
      {"only HTTP/2", wireList({"h2"}), false, "h2"},
      {"only HTTP/2, preferred", wireList({"h2"}), true, "h2"},
      {"others around HTTP/2", wireList({"spdy/3", "h2", "h3"}), false, "h2"},
      {"nothing we speak", wireList({"spdy/3", "h2c", "http/1.0"}), true, ""},
      {"names that only start like ours", wireList({"h2x", "http/1.1x", "h"}), true, ""},
      {"empty offer", "", true, ""},
      {"empty name then HTTP/2", wireList({"", "h2"}), false, "h2"},
      {"cut off after HTTP/2", wireList({"h2"}) + "\x08http/1", false, "h2"},
      {"length past the end hides the rest", "\x09http/1.1", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view chosen = chooseApplicationProtocol(c.offered, c.preferHttp2);
    EXPECT_EQ(chosen, c.want);
    if (!chosen.empty()) {
      // OpenSSL is handed a pointer into the client's own list.
      EXPECT_GE(chosen.data(), c.offered.data());
      EXPECT_LE(chosen.data() + chosen.size(), c.offered.data() + c.offered.size());
    }
  }
}

}  // namespace
}  // namespace harrowbay::tls
