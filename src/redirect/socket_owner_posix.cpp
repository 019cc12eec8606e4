#include "redirect/socket_owner.hpp"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <unordered_set>

#include "platform/processes.hpp"

namespace harrowbay::redirect {

namespace {

using SteadyClock = std::chrono::steady_clock;
// Long enough for a shell's child to exec its program.
constexpr auto kYoungProcess = std::chrono::seconds(1);

std::uint32_t networkOrder(const IPv4& ip) {
  std::uint32_t v;
  std::memcpy(&v, ip.data(), 4);
  return v;
}

// One netlink socket per thread: the packet task asks many times.
class DiagSocket {
 public:
  DiagSocket() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {}
  ~DiagSocket() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::uint64_t> tcpSocketInode(const Endpoint& local, const Endpoint& remote) {
  thread_local DiagSocket sock;
  if (sock.fd() < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its ends, not a dump
  thread_local std::uint32_t sequence = 0;
  request.header.nlmsg_seq = ++sequence;
  request.req.sdiag_family = AF_INET;
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  request.req.id.idiag_sport = htons(local.port);
  request.req.id.idiag_dport = htons(remote.port);
  request.req.id.idiag_src[0] = networkOrder(local.ip);
  request.req.id.idiag_dst[0] = networkOrder(remote.ip);
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock.fd(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  alignas(nlmsghdr) char buffer[4096];
  for (;;) {
    ssize_t got = recv(sock.fd(), buffer, sizeof buffer, 0);
    if (got < 0) return std::nullopt;
    int len = static_cast<int>(got);
    // NLMSG_OK spelled out: the macro compares the header's unsigned length with our signed one.
    auto whole = [&len](const nlmsghdr* h) {
      return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
             h->nlmsg_len <= static_cast<unsigned>(len);
    };
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); whole(h); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;  // an answer to an abandoned question
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (msg->idiag_inode == 0) return std::nullopt;
      return msg->idiag_inode;
    }
  }
}

bool holdsSocket(std::uint32_t pid, std::uint64_t inode) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  char target[64];
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target);
    if (n > 0 && static_cast<std::size_t>(n) == wanted.size() && std::memcmp(target, wanted.data(), n) == 0) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

Result<std::vector<std::uint32_t>> SocketTargetSources::findPIDsByName(std::string_view name) {
  auto processes = platform::listProcesses();
  if (!processes.ok()) return processes.error();
  const auto now = SteadyClock::now();
  {
    std::lock_guard lock(mu_);
    std::unordered_map<std::uint32_t, SteadyClock::time_point> seen;
    // What runs before the first listing is not young: it had its chance to exec.
    const auto firstSeen = seen_.empty() ? now - 2 * kYoungProcess : now;
    for (const auto& p : *processes) {
      auto it = seen_.find(p.pid);
      seen.emplace(p.pid, it == seen_.end() ? firstSeen : it->second);
    }
    seen_.swap(seen);
  }
  return findTargetPIDs(*processes, name);
}

std::uint32_t SocketTargetSources::socketHolder(const Endpoint& local, const Endpoint& remote,
                                                std::span<const std::uint32_t> pids) {
  if (pids.empty()) return 0;
  auto inode = tcpSocketInode(local, remote);
  if (!inode) return 0;
  for (std::uint32_t pid : pids)
    if (holdsSocket(pid, *inode)) return pid;
  return 0;
}

std::optional<std::uint32_t> lastCreatedPid() {
  // "0.00 0.01 0.05 1/123 4567": the last field.
  std::ifstream in("/proc/loadavg");
  std::string field, last;
  while (in >> field) last = field;
  if (last.empty() || last.find_first_not_of("0123456789") != std::string::npos || last.size() > 10)
    return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(last));
}

std::vector<std::uint32_t> SocketTargetSources::newTargets(std::string_view name,
                                                           std::span<const std::uint32_t> targets) {
  const std::string wanted = normalizeProcessName(name);
  std::unordered_set<std::uint32_t> parents(targets.begin(), targets.end());
  std::vector<std::uint32_t> found;
  const auto now = SteadyClock::now();
  std::lock_guard lock(mu_);
  std::vector<std::uint32_t> candidates;
  for (const auto& [pid, since] : seen_)
    if (now - since <= kYoungProcess) candidates.push_back(pid);
  const auto lastPid = lastCreatedPid();
  if (!lastPid || lastPid != lastPid_) {
    lastPid_ = lastPid;
    for (std::uint32_t pid : platform::listProcessIDs())
      if (seen_.emplace(pid, now).second) candidates.push_back(pid);
  }
  for (std::uint32_t pid : candidates) {
    if (parents.contains(pid)) continue;
    auto p = platform::readProcess(pid);
    if (!p) continue;
    if (normalizeProcessName(p->name) == wanted || normalizeProcessName(p->command) == wanted ||
        parents.contains(p->parent)) {
      found.push_back(pid);
      parents.insert(pid);
    }
  }
  return found;
}

}  // namespace harrowbay::redirect
