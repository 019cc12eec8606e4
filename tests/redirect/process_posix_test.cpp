// The Linux sources find this very process and the sockets it owns.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/tcp_table.hpp"
#include "redirect/process.hpp"

namespace harrowbay::redirect {
namespace {

TEST(LinuxProcessTrackingTest, FindsThisProcessByItsName) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  auto pids = findPIDsByName(self + ".exe");  // the Windows spelling matches too
  ASSERT_TRUE(pids.ok()) << pids.error().text();
  EXPECT_NE(std::find(pids->begin(), pids->end(), static_cast<std::uint32_t>(getpid())), pids->end());
  auto none = findPIDsByName("no-such-program-anywhere");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST(LinuxProcessTrackingTest, FindsTheOwnerOfAListeningPort) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);

  auto owners = platform::localPortOwners();
  ASSERT_TRUE(owners.ok()) << owners.error().text();
  EXPECT_EQ((*owners)[port], static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(platform::livePortOwner(port), static_cast<std::uint32_t>(getpid()));
  close(fd);
}

}  // namespace
}  // namespace harrowbay::redirect
