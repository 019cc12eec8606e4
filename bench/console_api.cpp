// Console API throughput: listing a full store of large records, and fanning completed
// records out to open event streams.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "storage/request_store.hpp"
#include "web/server.hpp"

namespace {

using namespace harrowbay;

// Counts what a handler sends and throws the bytes away.
class CountingWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  http::Headers& trailer() override { return headers_; }
  void writeHeader(int) override {}
  bool write(std::string_view data) override {
    bytes += data.size();
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++writes_;
    }
    changed_.notify_all();
    return true;
  }
  bool flush() override { return true; }
  std::unique_ptr<http::Conn> hijack(std::string&) override { return nullptr; }
  bool clientGone() override { return gone; }

  void waitForWrites(std::uint64_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return writes_ >= n; });
  }

  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> gone{false};

 private:
  http::Headers headers_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::uint64_t writes_ = 0;
};

storage::RecordPtr recordWithBody(std::size_t size) {
  auto r = storage::NewRequestRecord();
  r->Method = "GET";
  r->URL = "https://example.com/data.json?page=1";
  r->Scheme = "https";
  r->Host = "example.com";
  r->Path = "/data.json";
  r->Query = "page=1";
  r->RequestHeaders = storage::HeaderMap{{"Accept", {"*/*"}}, {"User-Agent", {"bench"}}};
  storage::ResponseFields f;
  f.StatusCode = 200;
  f.StatusText = "OK";
  f.ResponseHeaders = storage::HeaderMap{{"Content-Type", {"application/json"}}};
  f.ContentType = "application/json";
  f.ResponseBody.reserve(size);
  while (f.ResponseBody.size() < size) f.ResponseBody += "{\"key\":\"value <&> \\u00e9\"},\n";
  f.ResponseBody.resize(size);
  f.Duration = 12;
  r->publishResponse(std::move(f));
  return r;
}

http::Request request(std::string method, std::string target) {
  http::Request req;
  req.method = std::move(method);
  req.url = *http::parseUrl(target);
  req.target = std::move(target);
  req.host = "localhost:8080";
  req.body = http::bodyFromString({});
  return req;
}

void BM_ListRequests(benchmark::State& state) {
  auto store = storage::NewRequestStore(1000);
  for (int i = 0; i < 1000; ++i) store->Add(recordWithBody(100 * 1024));
  auto handler = web::NewServer(store)->Handler();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    CountingWriter w;
    auto req = request("GET", "/api/requests");
    handler(w, req);
    bytes += w.bytes;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ListRequests)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EventFanOut(benchmark::State& state) {
  constexpr int kClients = 10;
  constexpr int kBatch = 50;  // below the per-client queue size, so nothing is dropped
  auto store = storage::NewRequestStore(1000);
  auto handler = web::NewServer(store)->Handler();
  std::vector<std::unique_ptr<CountingWriter>> writers;
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    writers.push_back(std::make_unique<CountingWriter>());
    clients.emplace_back([&handler, w = writers.back().get()] {
      auto req = request("GET", "/events");
      handler(*w, req);
    });
  }
  for (auto& w : writers) w->waitForWrites(1);  // the connected event: all are subscribed
  std::vector<storage::RecordPtr> records;
  for (int i = 0; i < kBatch; ++i) records.push_back(recordWithBody(static_cast<std::size_t>(state.range(0))));

  std::uint64_t expected = 1;
  for (auto _ : state) {
    for (auto& r : records) store->NotifyResponse(r);
    expected += kBatch;
    for (auto& w : writers) w->waitForWrites(expected);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch * kClients);
  for (auto& w : writers) w->gone = true;
  for (auto& t : clients) t.join();
}
BENCHMARK(BM_EventFanOut)->Arg(1024)->Arg(100 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
