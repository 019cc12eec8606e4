#include "redirect/nfqueue.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/library.hpp"

namespace harrowbay::redirect {

// The library's entry points, declared here so that building needs only the
// library at run time, as with the Windows driver.
extern "C" {
struct nfq_handle;
struct nfq_q_handle;
struct nfq_data;
struct nfgenmsg;
using nfq_callback = int(nfq_q_handle*, nfgenmsg*, nfq_data*, void*);
struct __attribute__((packed)) nfqnl_msg_packet_hdr {
  std::uint32_t packet_id;  // network order
  std::uint16_t hw_protocol;
  std::uint8_t hook;
};
}

struct NfQueueLibrary {
  platform::LibraryHandle handle = nullptr;
  nfq_handle* (*open)() = nullptr;
  int (*close)(nfq_handle*) = nullptr;
  int (*bindPf)(nfq_handle*, std::uint16_t) = nullptr;
  nfq_q_handle* (*createQueue)(nfq_handle*, std::uint16_t, nfq_callback*, void*) = nullptr;
  int (*destroyQueue)(nfq_q_handle*) = nullptr;
  int (*setMode)(nfq_q_handle*, std::uint8_t, std::uint32_t) = nullptr;
  int (*setQueueMaxlen)(nfq_q_handle*, std::uint32_t) = nullptr;
  int (*setQueueFlags)(nfq_q_handle*, std::uint32_t, std::uint32_t) = nullptr;
  int (*fd)(nfq_handle*) = nullptr;
  int (*handlePacket)(nfq_handle*, char*, int) = nullptr;
  nfqnl_msg_packet_hdr* (*getMsgPacketHdr)(nfq_data*) = nullptr;
  int (*getPayload)(nfq_data*, unsigned char**) = nullptr;
  int (*setVerdict)(nfq_q_handle*, std::uint32_t, std::uint32_t, std::uint32_t, const unsigned char*) = nullptr;

  template <typename T>
  bool resolve(T& fn, const char* name) {
    fn = reinterpret_cast<T>(platform::librarySymbol(handle, name));
    return fn != nullptr;
  }
};

namespace {

constexpr std::uint16_t kQueueNumber = 7381;
constexpr DivertHandle kHandle = 1;
constexpr std::uint8_t kCopyPacket = 2;  // NFQNL_COPY_PACKET
constexpr std::uint32_t kFailOpen = 1;   // NFQA_CFG_F_FAIL_OPEN
constexpr std::uint32_t kWholeGSO = 4;   // NFQA_CFG_F_GSO
constexpr std::uint32_t kAccept = 1;     // NF_ACCEPT
constexpr std::uint32_t kParamQueueLength = 0;
constexpr int kReceiveBufferBytes = 8 << 20;
// One netlink message: the largest IPv4 packet and the queue's own headers.
constexpr std::size_t kMessageBytes = 65535 + 4096;
// What our rewriting can change: the IPv4 header with options and the start of
// the TCP header with its checksum.
constexpr std::size_t kHeaderBytes = 60 + 20;
constexpr int kNetAdmin = 12;

Error errnoError(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

std::string findTool(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream s(path);
    for (std::string d; std::getline(s, d, ':');)
      if (!d.empty()) dirs.push_back(d);
  }
  for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.push_back(d);
  for (const auto& d : dirs) {
    std::string full = d + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

}  // namespace

Error runCommand(const Command& command) {
  const std::string path = findTool(command.at(0));
  if (path.empty()) return Error(command[0] + ": not found");
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return errnoError("pipe");
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return errnoError("fork");
  }
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string said;
  std::array<char, 512> chunk;
  for (ssize_t n; (n = read(out[0], chunk.data(), chunk.size())) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (said.size() < 4096) said.append(chunk.data(), static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (said.empty()) said = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "killed";
  return Error(said);
}

bool hasNetAdmin() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("CapEff:")) continue;
    std::uint64_t caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> kNetAdmin) & 1;
  }
  return false;
}

struct NfQueueDriver::State {
  const NfQueueLibrary* lib = nullptr;
  nfq_handle* handle = nullptr;
  nfq_q_handle* queue = nullptr;
  int fd = -1;
  int wake[2] = {-1, -1};
  std::vector<char> message = std::vector<char>(kMessageBytes);
  // Where the callback puts the packet that Recv is waiting for.
  std::span<std::uint8_t> into;
  WindivertAddress* addr = nullptr;
  std::uint32_t received = 0;
  bool got = false;
  // Headers of the last packet as received, to tell whether it was rewritten.
  std::array<std::uint8_t, kHeaderBytes> header{};
  std::size_t headerLen = 0;
  std::uint32_t headerId = 0;
};

namespace {

void putId(WindivertAddress& addr, std::uint32_t id) { std::memcpy(addr.bytes.data(), &id, sizeof id); }

std::uint32_t idOf(const WindivertAddress& addr) {
  std::uint32_t id;
  std::memcpy(&id, addr.bytes.data(), sizeof id);
  return id;
}

// Any later call sees the queue as gone.
bool usable(DivertHandle handle, const std::unique_ptr<NfQueueDriver::State>& s) { return handle == kHandle && s; }

}  // namespace

int NfQueueDriver::onPacket(nfq_q_handle*, nfgenmsg*, nfq_data* data, void* self) {
  auto* s = static_cast<State*>(self);
  nfqnl_msg_packet_hdr* hdr = s->lib->getMsgPacketHdr(data);
  if (!hdr || s->got) return 0;
  unsigned char* payload = nullptr;
  int len = s->lib->getPayload(data, &payload);
  if (len < 0 || !payload) len = 0;
  const std::uint32_t id = ntohl(hdr->packet_id);
  // Larger than the caller can hold: let it pass as it is rather than cut it.
  if (static_cast<std::size_t>(len) > s->into.size()) {
    s->lib->setVerdict(s->queue, id, kAccept, 0, nullptr);
    return 0;
  }
  const std::size_t n = static_cast<std::size_t>(len);
  std::memcpy(s->into.data(), payload, n);
  putId(*s->addr, id);
  s->headerLen = std::min(n, s->header.size());
  std::memcpy(s->header.data(), payload, s->headerLen);
  s->headerId = id;
  s->received = static_cast<std::uint32_t>(n);
  s->got = true;
  return 0;
}

NfQueueDriver::NfQueueDriver(QueueRules rules) : rules_(std::move(rules)) {}

NfQueueDriver::~NfQueueDriver() {
  Close(kHandle);
  Unload();
}

Error NfQueueDriver::Load(const std::string& path) {
  if (lib_) return Error();
  auto handle = platform::loadLibrary(path);
  if (!handle.ok()) return Error::wrap("failed to load " + path, handle.error());
  auto lib = std::make_unique<NfQueueLibrary>();
  lib->handle = *handle;
  const bool all = lib->resolve(lib->open, "nfq_open") && lib->resolve(lib->close, "nfq_close") &&
                   lib->resolve(lib->bindPf, "nfq_bind_pf") && lib->resolve(lib->createQueue, "nfq_create_queue") &&
                   lib->resolve(lib->destroyQueue, "nfq_destroy_queue") && lib->resolve(lib->setMode, "nfq_set_mode") &&
                   lib->resolve(lib->setQueueMaxlen, "nfq_set_queue_maxlen") &&
                   lib->resolve(lib->setQueueFlags, "nfq_set_queue_flags") && lib->resolve(lib->fd, "nfq_fd") &&
                   lib->resolve(lib->handlePacket, "nfq_handle_packet") &&
                   lib->resolve(lib->getMsgPacketHdr, "nfq_get_msg_packet_hdr") &&
                   lib->resolve(lib->getPayload, "nfq_get_payload") && lib->resolve(lib->setVerdict, "nfq_set_verdict");
  if (!all) {
    platform::freeLibrary(lib->handle);
    return Error("failed to load " + path + ": not a libnetfilter_queue library");
  }
  lib_ = std::move(lib);
  return Error();
}

void NfQueueDriver::Unload() {
  if (!lib_) return;
  Close(kHandle);
  platform::freeLibrary(lib_->handle);
  lib_.reset();
}

void NfQueueDriver::divertListenerReplies(std::uint16_t httpPort, std::uint16_t tlsPort) {
  httpPort_ = httpPort;
  tlsPort_ = tlsPort;
}

Result<DivertHandle> NfQueueDriver::Open(std::string_view, std::uint32_t, std::int16_t, std::uint64_t) {
  if (!lib_) return Error("the queue library is not loaded");
  if (state_) return Error("the queue is already open");
  if (!hasNetAdmin()) return Error("operation not permitted: CAP_NET_ADMIN is needed");
  auto s = std::make_unique<State>();
  s->lib = lib_.get();
  auto fail = [&](Error err) {
    if (s->queue) lib_->destroyQueue(s->queue);
    if (s->handle) lib_->close(s->handle);
    for (int fd : s->wake)
      if (fd >= 0) close(fd);
    return Result<DivertHandle>(err);
  };
  s->handle = lib_->open();
  if (!s->handle) return fail(errnoError("open netfilter queue"));
  lib_->bindPf(s->handle, AF_INET);  // a no-op on current kernels
  s->queue = lib_->createQueue(s->handle, kQueueNumber, &onPacket, s.get());
  if (!s->queue) return fail(errnoError(("create queue " + std::to_string(kQueueNumber)).c_str()));
  if (lib_->setMode(s->queue, kCopyPacket, 0xFFFF) < 0) return fail(errnoError("set queue copy mode"));
  // A full queue lets packets through rather than dropping them. Large segments
  // come whole, not cut to the link's size first: one round trip instead of
  // dozens for an upload's 64 KiB, and what we rewrite goes to loopback,
  // which takes them whole, with the checksum we compute over all of it.
  lib_->setQueueFlags(s->queue, kFailOpen | kWholeGSO, kFailOpen | kWholeGSO);
  s->fd = lib_->fd(s->handle);
  setsockopt(s->fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
  int on = 1;
  setsockopt(s->fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  if (pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errnoError("pipe"));
  if (Error err = rules_.install({kQueueNumber, httpPort_, tlsPort_})) return fail(Error::wrap("install rules", err));
  state_ = std::move(s);
  return kHandle;
}

Result<std::uint32_t> NfQueueDriver::Recv(DivertHandle handle, std::span<std::uint8_t> packet, WindivertAddress& addr) {
  if (packet.empty()) return Error("packet buffer is empty");
  if (!usable(handle, state_)) return Error("the queue is not open");
  State& s = *state_;
  for (;;) {
    pollfd fds[2] = {{s.fd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errnoError("poll queue");
    }
    if (fds[1].revents) return Error("the queue is shut down");
    ssize_t n = recv(s.fd, s.message.data(), s.message.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == ENOBUFS) continue;
      return errnoError("receive from queue");
    }
    s.into = packet;
    s.addr = &addr;
    s.got = false;
    // The kernel sends each queued packet as a message of its own, so one
    // receive holds at most one packet.
    lib_->handlePacket(s.handle, s.message.data(), static_cast<int>(n));
    if (s.got) return s.received;
  }
}

Error NfQueueDriver::Send(DivertHandle handle, std::span<const std::uint8_t> packet, const WindivertAddress& addr) {
  if (packet.empty()) return Error();
  if (!usable(handle, state_)) return Error("cannot send: the queue is not open");
  State& s = *state_;
  const std::uint32_t id = idOf(addr);
  // A packet handed back as it came keeps the kernel's own checksum state;
  // only a rewritten one replaces the kernel's copy.
  const bool unchanged =
      id == s.headerId && packet.size() >= s.headerLen && std::memcmp(packet.data(), s.header.data(), s.headerLen) == 0;
  int rc = unchanged ? lib_->setVerdict(s.queue, id, kAccept, 0, nullptr)
                     : lib_->setVerdict(s.queue, id, kAccept, static_cast<std::uint32_t>(packet.size()), packet.data());
  if (rc < 0) return errnoError("set verdict");
  return Error();
}

Error NfQueueDriver::SetParam(DivertHandle handle, std::uint32_t param, std::uint64_t value) {
  if (!usable(handle, state_) || param != kParamQueueLength) return Error();
  if (lib_->setQueueMaxlen(state_->queue, static_cast<std::uint32_t>(std::min<std::uint64_t>(value, UINT32_MAX))) < 0)
    return errnoError("set queue length");
  return Error();
}

void NfQueueDriver::Shutdown(DivertHandle handle) {
  if (!usable(handle, state_)) return;
  const char one = 1;
  [[maybe_unused]] ssize_t n = write(state_->wake[1], &one, 1);
}

void NfQueueDriver::Close(DivertHandle handle) {
  if (!usable(handle, state_)) return;
  // Rules first: with nobody reading, queued traffic would only be bypassed.
  rules_.remove();
  lib_->destroyQueue(state_->queue);
  lib_->close(state_->handle);
  for (int fd : state_->wake) close(fd);
  state_.reset();
}

}  // namespace harrowbay::redirect
