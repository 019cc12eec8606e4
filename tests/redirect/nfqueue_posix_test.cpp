// The Linux packet driver against the real queue library. Opening a queue happens only in a
// child process inside a network namespace of its own, and the rules go to a scripted shell.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "redirect/nfqueue.hpp"

namespace harrowbay::redirect {
namespace {

constexpr const char* kLibrary = "libnetfilter_queue.so.1";

TEST(NfQueueDriverTest, LoadFailuresNameTheLibrary) {
  const std::pair<const char*, const char*> cases[] = {
      {"/no/such/libnetfilter_queue.so.1", "failed to load /no/such/libnetfilter_queue.so.1: Failed to load "},
      {"libm.so.6", "failed to load libm.so.6: not a libnetfilter_queue library"},
  };
  for (auto [path, prefix] : cases) {
    SCOPED_TRACE(path);
    NfQueueDriver driver(QueueRules([](const Command&) { return Error(); }, {"iptables"}));
    Error err = driver.Load(path);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.text().starts_with(prefix)) << err.text();
  }
}

TEST(NfQueueDriverTest, UnopenedQueueRefusesWithoutCalling) {
  NfQueueDriver driver(QueueRules([](const Command&) { return Error("no"); }, {"iptables"}));
  std::vector<std::uint8_t> buf(64);
  WindivertAddress addr;
  EXPECT_EQ(driver.Recv(1, {}, addr).error().text(), "packet buffer is empty");
  EXPECT_EQ(driver.Recv(1, buf, addr).error().text(), "the queue is not open");
  EXPECT_EQ(driver.Send(1, buf, addr).text(), "cannot send: the queue is not open");
  EXPECT_FALSE(driver.Send(1, {}, addr));
  EXPECT_EQ(driver.Open("", 0, 0, 0).error().text(), "the queue library is not loaded");
}

// In a child: a network namespace of its own, a queue opened with its rules scripted, a
// receive woken by Shutdown, and Close taking the rules away. The exit status says which
// step failed.
int openInOwnNamespace() {
  if (unshare(CLONE_NEWNET) != 0) return 10;
  std::vector<std::string> ran;
  NfQueueDriver driver(QueueRules(
      [&](const Command& c) {
        std::string line;
        for (const auto& part : c) line += part + " ";
        ran.push_back(line);
        return line.find(" -D ") != std::string::npos || line.find(" -F ") != std::string::npos ||
                       line.find(" -X ") != std::string::npos
                   ? Error("nothing there")
                   : Error();
      },
      {"iptables"}));
  if (driver.Load(kLibrary)) return 11;
  driver.divertListenerReplies(9090, 9443);
  auto opened = driver.Open("", 0, 0, 0);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().text().c_str());
    return 12;
  }
  const DivertHandle handle = *opened;
  bool portsInRules = false;
  for (const auto& line : ran) portsInRules |= line.find("--sports 9090,9443 ") != std::string::npos;
  if (!portsInRules) return 13;
  if (driver.SetParam(handle, 0, 16384)) return 14;
  std::thread waker([&] { driver.Shutdown(handle); });
  std::vector<std::uint8_t> buf(65535);
  WindivertAddress addr;
  auto received = driver.Recv(handle, buf, addr);
  waker.join();
  if (received.ok()) return 15;
  ran.clear();
  driver.Close(handle);
  bool removed = false;
  for (const auto& line : ran) removed |= line.find("-t mangle -X HARROWBAY") != std::string::npos;
  return removed ? 0 : 16;
}

TEST(NfQueueDriverTest, OpensInANamespaceAndClosingRemovesTheRules) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace and a queue need root";
  NfQueueDriver probe(QueueRules([](const Command&) { return Error(); }, {"iptables"}));
  if (probe.Load(kLibrary)) GTEST_SKIP() << kLibrary << " is not installed";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(openInOwnNamespace()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace harrowbay::redirect
