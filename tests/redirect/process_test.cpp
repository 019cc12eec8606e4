#include "redirect/process.hpp"

#include <gtest/gtest.h>

namespace harrowbay::redirect {
namespace {

TEST(ProcessNameTest, NormalisesBothSidesAlike) {
  struct Case {
    const char* wanted;
    const char* image;
    bool match;
  };
  const Case cases[] = {
      {"App.exe", "app.exe", true}, {"App.exe", "APP.exe", true}, {"App.exe", "APP.EXE", false},
      {"APP.EXE", "APP.EXE", true}, {"APP.EXE", "app.EXE", true}, {"APP.EXE", "app.exe", false},
      {"app", "App.exe", true},     {"app", "app", true},         {"app", "apple.exe", false},
      {".exe", "", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalizeProcessName(c.wanted) == normalizeProcessName(c.image), c.match)
        << c.wanted << " vs " << c.image;
}

struct CountingSources final : TargetSources {
  platform::PortOwners next;
  Error error;
  Result<std::vector<std::uint32_t>> findPIDsByName(std::string_view) override { return std::vector<std::uint32_t>(); }
  Result<platform::PortOwners> portOwners() override {
    if (error) return error;
    return next;
  }
  std::uint32_t lookupPID(std::uint16_t) override { return 0; }
};

TEST(CachedTCPTableTest, SwapsWholeTablesAndKeepsTheLastOnError) {
  CountingSources sources;
  cachedTCPTable table(sources);
  EXPECT_EQ(table.lookup(135), 0u);
  sources.next = {{135, 1012}, {445, 4}};
  table.refresh();
  EXPECT_EQ(table.lookup(135), 1012u);
  sources.next = {{445, 4}};
  table.refresh();
  EXPECT_EQ(table.lookup(135), 0u);  // gone with the old table
  sources.error = Error("exit status 1");
  sources.next = {};
  table.refresh();
  EXPECT_EQ(table.lookup(445), 4u);
}

}  // namespace
}  // namespace harrowbay::redirect

namespace harrowbay::redirect {
namespace {

TEST(FindTargetPIDsTest, MatchesExecutableOrCommandNameAndTakesChildren) {
  const std::vector<platform::ProcessEntry> processes = {
      {.pid = 30, .name = "sh", .command = "sh", .parent = 20},  // grandchild, listed before its parent
      {.pid = 10, .name = "Curl", .command = "curl", .parent = 1},
      {.pid = 20, .name = "helper", .command = "helper", .parent = 10},
      {.pid = 40, .name = "python3", .command = "curl", .parent = 1},  // a script that calls itself curl
      {.pid = 50, .name = "wget", .command = "wget", .parent = 1},
      {.pid = 60, .name = "curl-config", .command = "curl-config", .parent = 50},
  };
  for (const char* wanted : {"curl", "CURL.exe", "curl.exe"}) {
    SCOPED_TRACE(wanted);
    EXPECT_EQ(findTargetPIDs(processes, wanted), (std::vector<std::uint32_t>{30, 10, 20, 40}));
  }
  EXPECT_TRUE(findTargetPIDs(processes, "cur").empty());
}

}  // namespace
}  // namespace harrowbay::redirect
