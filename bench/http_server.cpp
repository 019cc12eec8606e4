// The server side of every exchange: keep-alive round trips of small answers, and
// streaming of a large body, over loopback through serve().
#include <benchmark/benchmark.h>

#include <thread>

#include "http/http.hpp"

namespace {

using namespace harrowbay;

struct LoopbackServer {
  explicit LoopbackServer(std::size_t bodySize) : body(bodySize, 'x') {
    listener = *http::listenTcp("127.0.0.1:0");
    thread = std::thread([this] {
      http::serve(*listener, [this](http::ResponseWriter& w, http::Request&) {
        w.header().set("Content-Type", "application/octet-stream");
        w.header().set("Content-Length", std::to_string(body.size()));
        w.write(body);
      });
    });
  }
  ~LoopbackServer() {
    listener->close();
    thread.join();
  }
  std::string body;
  std::unique_ptr<http::Listener> listener;
  std::thread thread;
};

// Sends one GET and reads the answer, whose length the server always declares.
bool roundTrip(http::Conn& conn, std::string& buf, std::size_t bodySize) {
  if (conn.writeAll("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")) return false;
  std::size_t want = std::string::npos;
  std::size_t have = 0;
  while (want == std::string::npos || have < want) {
    Result<std::size_t> got = conn.read(buf.data() + have % buf.size(), buf.size() - have % buf.size());
    if (!got.ok() || *got == 0) return false;
    if (want == std::string::npos) {
      std::size_t headEnd = std::string_view(buf.data(), have + *got).find("\r\n\r\n");
      if (headEnd != std::string::npos) want = headEnd + 4 + bodySize;
    }
    have += *got;
  }
  return have == want;
}

void run(benchmark::State& state, std::size_t bodySize) {
  LoopbackServer server(bodySize);
  Result<std::unique_ptr<http::Conn>> conn = http::dialTcp("127.0.0.1", std::to_string(server.listener->port()));
  if (!conn.ok()) {
    state.SkipWithError(conn.error().text().c_str());
    return;
  }
  std::string buf(256 * 1024, '\0');
  for (auto _ : state) {
    if (!roundTrip(**conn, buf, bodySize)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bodySize));
}

void BM_KeepAliveSmallAnswer(benchmark::State& state) { run(state, 13); }
void BM_KeepAliveLargeAnswer(benchmark::State& state) { run(state, 8 * 1024 * 1024); }

BENCHMARK(BM_KeepAliveSmallAnswer)->UseRealTime();
BENCHMARK(BM_KeepAliveLargeAnswer)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
