// The redirector's own share of a diverted packet's cost on Linux: the NAT lookup and
// rewrite of every packet in both directions, and the lookups that a new connection's first
// packet pays (socket by its two ends, its holder among the targets, new processes). The
// kernel's round trip through the queue is measured by bench/redirect_throughput.py.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "redirect/nat_table.hpp"
#include "redirect/packet.hpp"
#include "redirect/socket_owner.hpp"

using namespace harrowbay::redirect;

namespace {

constexpr int kConnections = 1000;

std::vector<std::uint8_t> segment(std::size_t payload) {
  std::vector<std::uint8_t> p(40 + payload, 0x61);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[9] = 6;
  p[32] = 0x50;
  return p;
}

void fill(NatTable& nat) {
  for (int i = 0; i < kConnections; ++i)
    nat.add({{10, 0, 0, 1}, static_cast<std::uint16_t>(40000 + i)},
            {{203, 0, 113, static_cast<std::uint8_t>(i % 200)}, 443}, Clock::now());
}

void BM_ProgramPacket(benchmark::State& state) {
  NatTable nat(NatKeying::fourTuple, {127, 0, 0, 1});
  fill(nat);
  auto packet = segment(static_cast<std::size_t>(state.range(0)));
  const Endpoint local{{10, 0, 0, 1}, 40500}, remote{{203, 0, 113, 100}, 443};
  for (auto _ : state) {
    auto entry = nat.find(local, remote, Clock::now());
    ModifyDst(packet, entry->listenerIP, 8081);
    benchmark::DoNotOptimize(packet.data());
  }
}
BENCHMARK(BM_ProgramPacket)->Arg(0)->Arg(1460)->Arg(65000);

void BM_ListenerReply(benchmark::State& state) {
  NatTable nat(NatKeying::fourTuple, {127, 0, 0, 1});
  fill(nat);
  auto packet = segment(static_cast<std::size_t>(state.range(0)));
  const Endpoint local{{10, 0, 0, 1}, 40500};
  const IPv4 listener = nat.find(local, {{203, 0, 113, 100}, 443}, Clock::now())->listenerIP;
  for (auto _ : state) {
    auto entry = nat.reverse(local, listener, Clock::now());
    ModifySrc(packet, entry->origDstIP, entry->origDstPort);
    benchmark::DoNotOptimize(packet.data());
  }
}
BENCHMARK(BM_ListenerReply)->Arg(0)->Arg(1460)->Arg(65000);

// A connected pair on loopback: the socket a new connection's owner is looked up by.
struct Connection {
  int listener = socket(AF_INET, SOCK_STREAM, 0), client = socket(AF_INET, SOCK_STREAM, 0), server = -1;
  Endpoint local, remote;
  Connection() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = accept(listener, nullptr, nullptr);
    remote = {{127, 0, 0, 1}, ntohs(a.sin_port)};
    getsockname(client, reinterpret_cast<sockaddr*>(&a), &len);
    local = {{127, 0, 0, 1}, ntohs(a.sin_port)};
  }
  ~Connection() {
    for (int fd : {listener, client, server}) close(fd);
  }
};

void BM_NewConnectionOwner(benchmark::State& state) {
  Connection c;
  const std::uint32_t self = static_cast<std::uint32_t>(getpid());
  for (auto _ : state) {
    auto inode = tcpSocketInode(c.local, c.remote);
    if (!inode || !holdsSocket(self, *inode)) state.SkipWithError("socket not found");
  }
}
BENCHMARK(BM_NewConnectionOwner);

// What a connection of a process that is no target adds: the look for new processes.
void BM_NoNewProcesses(benchmark::State& state) {
  SocketTargetSources sources;
  static_cast<void>(sources.findPIDsByName("no-such-program"));
  std::vector<std::uint32_t> none;
  for (auto _ : state) benchmark::DoNotOptimize(sources.newTargets("no-such-program", none));
}
BENCHMARK(BM_NoNewProcesses);

}  // namespace

BENCHMARK_MAIN();
