#include "redirect/redirector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "packet_builder.hpp"
#include "scripted_driver.hpp"

namespace harrowbay::redirect {
namespace {

using testing::buildPacket;
using testing::checksumsVerify;
using testing::DriverScript;
using testing::ipAt;
using testing::PacketSpec;
using testing::ScriptedDriver;
using testing::u16;

constexpr std::uint32_t kTargetPID = 4242;
constexpr std::uint32_t kOtherPID = 1717;
const IPv4 kLAN{192, 168, 1, 10};
const IPv4 kProgram{192, 168, 1, 5};
const IPv4 kServer{203, 0, 113, 7};

struct FakeSources final : TargetSources {
  std::mutex mu;
  std::vector<std::uint32_t> pids{kTargetPID};
  Error pidError;
  std::unordered_map<std::uint16_t, std::uint32_t> live;

  Result<std::vector<std::uint32_t>> findPIDsByName(std::string_view) override {
    std::lock_guard lock(mu);
    if (pidError) return pidError;
    return pids;
  }
  Result<platform::PortOwners> portOwners() override { return platform::PortOwners(); }
  std::uint32_t lookupPID(std::uint16_t port) override {
    std::lock_guard lock(mu);
    auto it = live.find(port);
    return it == live.end() ? 0 : it->second;
  }
};

class RedirectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<DriverScript> script = std::make_shared<DriverScript>();
  FakeSources* sources = nullptr;
  std::shared_ptr<std::atomic<Clock::duration>> elapsed =
      std::make_shared<std::atomic<Clock::duration>>(Clock::duration::zero());

  std::unique_ptr<Redirector> make(std::string httpProxy = "127.0.0.1:8080", std::string tlsProxy = ":8081") {
    auto src = std::make_unique<FakeSources>();
    sources = src.get();
    sources->live = {{50123, kTargetPID}, {50124, kTargetPID}, {50125, kTargetPID}, {40000, kOtherPID}};
    auto clock = elapsed;
    RedirectorDeps deps{std::make_unique<ScriptedDriver>(script), std::move(src), [] { return kLAN; },
                        [clock] { return Clock::time_point() + clock->load(); }};
    return std::make_unique<Redirector>("app.exe", std::move(httpProxy), std::move(tlsProxy), "/opt/hb/WinDivert64.dll",
                                        std::move(deps));
  }

  // Feeds one packet through the packet task and returns what it sent.
  std::vector<std::uint8_t> pass(const std::vector<std::uint8_t>& packet) {
    std::size_t before;
    {
      std::lock_guard lock(script->mu);
      before = script->sent.size();
    }
    script->push(packet);
    EXPECT_TRUE(script->waitSent(before + 1));
    return script->sentAt(before);
  }

  static std::vector<std::uint8_t> reply(std::uint16_t fromPort, std::uint16_t toPort, std::uint8_t flags = 0x12) {
    return buildPacket({.src = kLAN, .srcPort = fromPort, .dst = kProgram, .dstPort = toPort, .flags = flags});
  }
};

TEST_F(RedirectorTest, StartOpensTheDiversionWithItsSettings) {
  auto r = make();
  EXPECT_EQ(r->ProxyIP(), "127.0.0.1");
  ASSERT_FALSE(r->Start());
  EXPECT_EQ(r->ProxyIP(), "192.168.1.10");
  std::lock_guard lock(script->mu);
  EXPECT_EQ(script->loadedPath, "/opt/hb/WinDivert64.dll");
  EXPECT_EQ(script->filter, "outbound and tcp and ip.DstAddr != 127.0.0.1");
  EXPECT_EQ(script->params, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0, 16384}, {1, 4096}}));
}

TEST_F(RedirectorTest, SecondStartIsRefused) {
  auto r = make();
  ASSERT_FALSE(r->Start());
  Error again = r->Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.text(), "redirector already started");
}

TEST_F(RedirectorTest, LoadFailureNamesTheLibraryAndWhereToGetIt) {
  script->loadError =
      Error("failed to load /opt/hb/WinDivert64.dll: Failed to load /opt/hb/WinDivert64.dll: not found");
  auto r = make();
  Error err = r->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "failed to load /opt/hb/WinDivert64.dll: failed to load /opt/hb/WinDivert64.dll: "
            "Failed to load /opt/hb/WinDivert64.dll: not found\n"
            "Download from: https://github.com/basil00/WinDivert/releases");
  std::lock_guard lock(script->mu);
  EXPECT_TRUE(script->filter.empty());
  EXPECT_FALSE(script->unloaded);
}

TEST_F(RedirectorTest, OpenFailureUnloadsAndListsFixes) {
  script->openError = Error("Access is denied");
  auto r = make();
  Error err = r->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(),
            "failed to open WinDivert(outbound): Access is denied\n"
            "\n"
            "Possible fixes:\n"
            "  1. Run this program AS ADMINISTRATOR (first run installs the WinDivert driver)\n"
            "  2. Make sure WinDivert64.dll is the correct version for your OS (x64)\n"
            "  3. Download the latest WinDivert from: https://github.com/basil00/WinDivert/releases\n"
            "  4. Reboot after first admin run to complete driver installation");
  std::lock_guard lock(script->mu);
  EXPECT_TRUE(script->unloaded);
}

TEST_F(RedirectorTest, TargetConnectionToTLSIsDivertedAndRepliesRestored) {
  auto r = make();
  ASSERT_FALSE(r->Start());

  auto syn = pass(buildPacket({.src = kProgram, .srcPort = 50123, .dst = kServer, .dstPort = 443}));
  EXPECT_EQ(ipAt(syn, 16), kLAN);
  EXPECT_EQ(u16(syn, 22), 8081);
  EXPECT_EQ(ipAt(syn, 12), kProgram);
  EXPECT_EQ(u16(syn, 20), 50123);
  EXPECT_TRUE(checksumsVerify(syn));

  // Later packets of the connection follow, whatever their flags.
  auto ack = pass(buildPacket(
      {.src = kProgram, .srcPort = 50123, .dst = kServer, .dstPort = 443, .flags = 0x18, .payload = {'h', 'i', '!'}}));
  EXPECT_EQ(ipAt(ack, 16), kLAN);
  EXPECT_EQ(u16(ack, 22), 8081);
  EXPECT_TRUE(checksumsVerify(ack));

  auto back = pass(reply(8081, 50123));
  EXPECT_EQ(ipAt(back, 12), kServer);
  EXPECT_EQ(u16(back, 20), 443);
  EXPECT_EQ(ipAt(back, 16), kProgram);
  EXPECT_EQ(u16(back, 22), 50123);
  EXPECT_TRUE(checksumsVerify(back));
}

TEST_F(RedirectorTest, OtherPortsGoToTheHTTPPort) {
  auto r = make("127.0.0.1:9090", ":8081");
  ASSERT_FALSE(r->Start());
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {{50124, 80}, {50125, 8443}};
  for (auto [local, remote] : cases) {
    SCOPED_TRACE(remote);
    auto out = pass(buildPacket({.src = kProgram, .srcPort = local, .dst = kServer, .dstPort = remote}));
    EXPECT_EQ(ipAt(out, 16), kLAN);
    EXPECT_EQ(u16(out, 22), 9090);
    auto back = pass(reply(9090, local));
    EXPECT_EQ(ipAt(back, 12), kServer);
    EXPECT_EQ(u16(back, 20), remote);
  }
}

TEST_F(RedirectorTest, TLSPortComesFromTheListenerAddress) {
  struct Case {
    const char* tlsProxy;
    std::uint16_t want;
  };
  for (auto c : {Case{":8082", 8082}, Case{"127.0.0.1", 8081}}) {
    SCOPED_TRACE(c.tlsProxy);
    script = std::make_shared<DriverScript>();
    auto r = make("127.0.0.1:8080", c.tlsProxy);
    ASSERT_FALSE(r->Start());
    auto out = pass(buildPacket({.src = kProgram, .srcPort = 50123, .dst = kServer, .dstPort = 443}));
    EXPECT_EQ(u16(out, 22), c.want);
  }
}

TEST_F(RedirectorTest, PacketsThatAreNotDivertedPassUnchanged) {
  auto r = make();
  ASSERT_FALSE(r->Start());
  auto udp = buildPacket({.src = kProgram, .srcPort = 50123, .dst = kServer, .dstPort = 443});
  udp[9] = 17;
  auto badIhl = buildPacket({.src = kProgram, .srcPort = 50123, .dst = kServer});
  badIhl[0] = 0x4F;
  const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
      {"non-target SYN", buildPacket({.src = kProgram, .srcPort = 40000, .dst = kServer})},
      {"unknown owner SYN", buildPacket({.src = kProgram, .srcPort = 40001, .dst = kServer})},
      {"target mid-connection", buildPacket({.src = kProgram, .srcPort = 50123, .dst = kServer, .flags = 0x10})},
      {"reply without entry", reply(8080, 50999)},
      {"not TCP", udp},
      {"header past end", badIhl},
      {"truncated", std::vector<std::uint8_t>{0x45, 0, 0, 40, 0, 0, 0, 0, 64, 6}},
  };
  for (const auto& [name, packet] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(pass(packet), packet);
  }
  // The mid-connection packet above did not start tracking: the next one passes too.
  auto again = buildPacket({.src = kProgram, .srcPort = 50123, .dst = kServer, .flags = 0x18});
  EXPECT_EQ(pass(again), again);
}

TEST_F(RedirectorTest, EntriesLiveAtLeast120Seconds) {
  auto r = make();
  ASSERT_FALSE(r->Start());
  pass(buildPacket({.src = kProgram, .srcPort = 50123, .dst = kServer, .dstPort = 443}));

  *elapsed = std::chrono::seconds(120);
  r->expireNat();
  EXPECT_EQ(ipAt(pass(reply(8081, 50123)), 12), kServer);

  *elapsed = std::chrono::seconds(121);
  r->expireNat();
  auto stale = reply(8081, 50123);
  EXPECT_EQ(pass(stale), stale);
  // Nor is the connection's own traffic diverted any more.
  auto late = buildPacket({.src = kProgram, .srcPort = 50123, .dst = kServer, .flags = 0x10});
  EXPECT_EQ(pass(late), late);
}

TEST_F(RedirectorTest, OversizedTableIsFlushed) {
  for (std::size_t count : {20000u, 20001u}) {
    SCOPED_TRACE(count);
    script = std::make_shared<DriverScript>();
    auto r = make();
    {
      std::lock_guard lock(sources->mu);
      for (std::size_t i = 0; i < count; ++i) sources->live[static_cast<std::uint16_t>(10000 + i)] = kTargetPID;
    }
    ASSERT_FALSE(r->Start());
    for (std::size_t i = 0; i < count; ++i)
      script->push(buildPacket(
          {.src = kProgram, .srcPort = static_cast<std::uint16_t>(10000 + i), .dst = kServer, .dstPort = 443}));
    ASSERT_TRUE(script->waitSent(count));
    r->expireNat();
    auto probe = buildPacket({.src = kLAN, .srcPort = 8081, .dst = kProgram, .dstPort = 10000, .flags = 0x12});
    auto out = pass(probe);
    if (count == 20000)
      EXPECT_EQ(ipAt(out, 12), kServer);
    else
      EXPECT_EQ(out, probe);
  }
}

TEST_F(RedirectorTest, DriverFailuresAreSurvived) {
  auto r = make();
  ASSERT_FALSE(r->Start());
  {
    std::lock_guard lock(script->mu);
    script->recvFailures = 3;
    script->sendFailures = 1;
    script->cv.notify_all();
  }
  auto lost = buildPacket({.src = kProgram, .srcPort = 40000, .dst = kServer});
  auto kept = buildPacket({.src = kProgram, .srcPort = 40001, .dst = kServer});
  script->push(lost);
  script->push(kept);
  ASSERT_TRUE(script->waitSent(1));
  EXPECT_EQ(script->sentAt(0), kept);
}

TEST_F(RedirectorTest, TargetSetFollowsRefreshesAndSurvivesErrors) {
  auto r = make();
  ASSERT_FALSE(r->Start());
  {
    std::lock_guard lock(sources->mu);
    sources->pidError = Error("snapshot failed");
    sources->pids.clear();
  }
  r->refreshPIDs();  // the old set stays
  auto first = pass(buildPacket({.src = kProgram, .srcPort = 50123, .dst = kServer}));
  EXPECT_EQ(ipAt(first, 16), kLAN);
  {
    std::lock_guard lock(sources->mu);
    sources->pidError = Error();
  }
  r->refreshPIDs();  // the target exited
  auto second = buildPacket({.src = kProgram, .srcPort = 50124, .dst = kServer});
  EXPECT_EQ(pass(second), second);
}

TEST_F(RedirectorTest, StopEndsTheTasksAndClosesTheHandle) {
  auto r = make();
  ASSERT_FALSE(r->Start());
  r->Stop();
  std::lock_guard lock(script->mu);
  EXPECT_TRUE(script->shutdown);
  EXPECT_TRUE(script->closed);
}

// Linux: owners found by socket, a process started after the last refresh
// found on its first connection.
struct SocketSources final : TargetSources {
  std::mutex mu;
  std::vector<std::uint32_t> started;                              // what newTargets reports, once
  std::map<std::pair<std::uint16_t, IPv4>, std::uint32_t> holder;  // (local port, server) -> pid

  Result<std::vector<std::uint32_t>> findPIDsByName(std::string_view) override { return std::vector<std::uint32_t>(); }
  Result<platform::PortOwners> portOwners() override { return Error("not used"); }
  std::uint32_t lookupPID(std::uint16_t) override { return 0; }
  bool ownsBySocket() const override { return true; }
  std::uint32_t socketHolder(const Endpoint& local, const Endpoint& remote,
                             std::span<const std::uint32_t> pids) override {
    std::lock_guard lock(mu);
    auto it = holder.find({local.port, remote.ip});
    if (it == holder.end()) return 0;
    return std::find(pids.begin(), pids.end(), it->second) != pids.end() ? it->second : 0;
  }
  std::vector<std::uint32_t> newTargets(std::string_view, std::span<const std::uint32_t>) override {
    std::lock_guard lock(mu);
    return std::exchange(started, {});
  }
};

TEST_F(RedirectorTest, LinuxKeepsOneLocalPortTowardsTwoServersApart) {
  const IPv4 otherServer{198, 51, 100, 9};
  auto src = std::make_unique<SocketSources>();
  src->started = {kTargetPID};
  src->holder = {{{40000, kServer}, kTargetPID}, {{40000, otherServer}, kTargetPID}, {{40001, kServer}, kOtherPID}};
  RedirectorDeps deps{std::make_unique<ScriptedDriver>(script), std::move(src),
                      [] {
                        return IPv4{127, 0, 0, 1};
                      },
                      [] { return Clock::time_point(); }, nfQueueProfile()};
  Redirector r("curl", "127.0.0.1:8080", ":8081", "libnetfilter_queue.so.1", std::move(deps));
  ASSERT_FALSE(r.Start());

  auto toA = pass(buildPacket({.src = kProgram, .srcPort = 40000, .dst = kServer, .dstPort = 80}));
  auto toB = pass(buildPacket({.src = kProgram, .srcPort = 40000, .dst = otherServer, .dstPort = 80}));
  const IPv4 listenerA = ipAt(toA, 16), listenerB = ipAt(toB, 16);
  EXPECT_EQ(listenerA[0], 127);
  EXPECT_NE(listenerA, listenerB);
  EXPECT_EQ(u16(toA, 22), 8080);
  EXPECT_TRUE(checksumsVerify(toB));

  for (auto [listener, server] : {std::pair{listenerA, kServer}, std::pair{listenerB, otherServer}}) {
    auto back = pass(buildPacket({.src = listener, .srcPort = 8080, .dst = kProgram, .dstPort = 40000, .flags = 0x12}));
    EXPECT_EQ(ipAt(back, 12), server);
    EXPECT_EQ(u16(back, 20), 80);
    EXPECT_TRUE(checksumsVerify(back));
  }
  // Another process's connection passes.
  auto other = buildPacket({.src = kProgram, .srcPort = 40001, .dst = kServer, .dstPort = 80});
  EXPECT_EQ(pass(other), other);
}

TEST(RedirectorHelpersTest, ConnKey) {
  EXPECT_EQ(connKey({192, 168, 1, 5}, 50123), "192.168.1.5:50123");
  EXPECT_EQ(connKey({0, 0, 0, 0}, 0), "0.0.0.0:0");
}

TEST(RedirectorHelpersTest, PortFromAddr) {
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"127.0.0.1:8080", 8080},
      {":8082", 8082},
      {"[::1]:9443", 9443},
      {"localhost:", 0},
      {"127.0.0.1", 1},
      {"", 1},
      {":65535", 65535},
      {":65536", 1},
      {"::1:80", 1},
      {"[::1]", 1},
      {"[::1]x80", 1},
      {":no-such-service-here", 1},
      {":-1", 1},
  };
  for (auto [addr, want] : cases) EXPECT_EQ(portFromAddr(addr, 1), want) << addr;
}

}  // namespace
}  // namespace harrowbay::redirect
