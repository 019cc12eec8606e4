// The capture store and the record's JSON form on the capture and console paths.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage/request_record.hpp"
#include "storage/request_store.hpp"

namespace {

using namespace harrowbay::storage;

constexpr std::size_t kBodySize = 1 << 20;

// Markup every few bytes and some non-ASCII, as an HTML page has: many escapes.
const std::string kHtmlChunk =
    "<div class=\"row\">Caf\xc3\xa9 & more text of an ordinary page, line after line</div>\n";
// Long runs with nothing to escape, as minified script or base64 has.
const std::string kPlainChunk = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0NTY3ODk=";

std::string bodyOf(const std::string& chunk) {
  std::string body;
  body.reserve(kBodySize);
  while (body.size() + chunk.size() <= kBodySize) body += chunk;
  body.append(kBodySize - body.size(), 'x');
  return body;
}

// Argument 0: HTML-like body; 1: body without anything to escape.
std::string benchBody(const benchmark::State& state) { return bodyOf(state.range(0) == 0 ? kHtmlChunk : kPlainChunk); }

void BM_StoreAddAtCapacity(benchmark::State& state) {
  auto store = NewRequestStore(1000);
  std::vector<RecordPtr> records;
  for (int i = 0; i < 2000; ++i) records.push_back(NewRequestRecord());
  for (int i = 0; i < 1000; ++i) store->Add(records[i]);
  std::size_t next = 0;
  for (auto _ : state) {
    store->Add(records[next]);
    next = (next + 1) % records.size();
  }
}
BENCHMARK(BM_StoreAddAtCapacity);

void BM_StoreGetAll1000(benchmark::State& state) {
  auto store = NewRequestStore(1000);
  for (int i = 0; i < 1000; ++i) store->Add(NewRequestRecord());
  for (auto _ : state) benchmark::DoNotOptimize(store->GetAll());
}
BENCHMARK(BM_StoreGetAll1000);

void BM_RecordJsonWith1MiBBody(benchmark::State& state) {
  RecordPtr r = NewRequestRecord();
  r->Method = "GET";
  r->URL = "https://example.test/page";
  r->RequestHeaders = HeaderMap{{"Accept", {"text/html"}}, {"User-Agent", {"bench"}}};
  ResponseFields f;
  f.StatusCode = 200;
  f.StatusText = "OK";
  f.ContentType = "text/html";
  f.ResponseHeaders = HeaderMap{{"Content-Type", {"text/html"}}};
  f.ResponseBody = benchBody(state);
  r->publishResponse(std::move(f));
  for (auto _ : state) {
    std::string out;
    appendRecordJson(out, *r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_RecordJsonWith1MiBBody)->Arg(0)->Arg(1);

// The floor for the one above: copying the same bytes into a fresh string.
void BM_Memcpy1MiB(benchmark::State& state) {
  const std::string body = bodyOf(kHtmlChunk);
  for (auto _ : state) {
    std::string out;
    out.resize(body.size());
    std::memcpy(out.data(), body.data(), body.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_Memcpy1MiB);

}  // namespace

BENCHMARK_MAIN();
