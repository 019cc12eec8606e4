// The Windows sources find this very process and the sockets it owns.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>

#include "platform/tcp_table.hpp"
#include "redirect/process.hpp"
#include "support/wine.hpp"

namespace harrowbay::redirect {
namespace {

class ListeningSocket {
 public:
  ListeningSocket() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    fd_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (fd_ == INVALID_SOCKET || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd_, 1) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~ListeningSocket() {
    if (fd_ != INVALID_SOCKET) closesocket(fd_);
    WSACleanup();
  }
  std::uint16_t port() const { return port_; }

 private:
  SOCKET fd_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

TEST(WindowsProcessTrackingTest, FindsThisProcessByItsName) {
  wchar_t path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  const std::string self = std::filesystem::path(path).filename().string();
  ASSERT_TRUE(self.ends_with(".exe")) << self;
  for (const std::string& name : {self, self.substr(0, self.size() - 4)}) {
    auto pids = findPIDsByName(name);
    ASSERT_TRUE(pids.ok()) << pids.error().text();
    EXPECT_NE(std::find(pids->begin(), pids->end(), GetCurrentProcessId()), pids->end()) << name;
  }
  auto none = findPIDsByName("no-such-program-anywhere.exe");
  ASSERT_TRUE(none.ok()) << none.error().text();
  EXPECT_TRUE(none->empty());
}

TEST(WindowsProcessTrackingTest, TcpTableNamesTheOwnerOfAListeningPort) {
  ListeningSocket s;
  ASSERT_NE(s.port(), 0);
  HB_SKIP_UNDER_WINE("GetExtendedTcpTable gives every row the owner PID 0");
  EXPECT_EQ(platform::livePortOwner(s.port()), GetCurrentProcessId());
}

TEST(WindowsProcessTrackingTest, NetstatNamesTheOwnerOfAListeningPort) {
  ListeningSocket s;
  ASSERT_NE(s.port(), 0);
  auto owners = platform::localPortOwners();
  ASSERT_TRUE(owners.ok()) << owners.error().text();
  HB_SKIP_UNDER_WINE("netstat prints no LISTENING rows and no PID column");
  EXPECT_EQ((*owners)[s.port()], GetCurrentProcessId());
}

}  // namespace
}  // namespace harrowbay::redirect
