// Time to issue one host certificate: with a key pool that is kept full, and with a fresh
// RSA-2048 key generated for every certificate.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "tls/host_cert.hpp"

namespace {

using namespace harrowbay;
using namespace harrowbay::tls;

const CA& benchCA() {
  static const std::unique_ptr<CA> ca = [] {
    auto made = std::make_unique<CA>();
    const auto dir = std::filesystem::temp_directory_path() / "hb-bench-cert-issue";
    std::filesystem::remove_all(dir);
    if (Result<CA> generated = GenerateCAAt(caFilesIn(dir.string())); generated.ok())
      *made = *std::move(generated);
    else
      std::fprintf(stderr, "%s\n", generated.error().text().c_str());
    std::filesystem::remove_all(dir);
    return made;
  }();
  return *ca;
}

void waitUntilFull(KeyPool& pool, std::size_t capacity) {
  while (pool.ready() < capacity) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// One certificate of either kind; keys come from `keys` when given.
Result<TLSCertificate> issue(const CA& ca, bool tunnel, KeyPool* keys) {
  return tunnel ? signTunnelCertificate(ca, "bench.example", keys)
                : GenerateCert(ca.caCert.get(), ca.caTLS.key.get(), "bench.example", keys);
}

// The pool is refilled outside the timed region, so this is the cost a handshake sees when
// connections arrive slower than the pool refills.
void BM_IssueWithWarmPool(benchmark::State& state, bool tunnel) {
  const CA& ca = benchCA();
  constexpr std::size_t kCapacity = 8;
  KeyPool pool(kCapacity);
  static_cast<void>(pool.take());  // starts the filling thread
  Error err;
  for (auto _ : state) {
    state.PauseTiming();
    waitUntilFull(pool, kCapacity);
    state.ResumeTiming();
    Result<TLSCertificate> cert = issue(ca, tunnel, &pool);
    if (cert.ok())
      benchmark::DoNotOptimize(cert->leaf());
    else
      err = cert.error();
  }
  if (err) state.SkipWithError(err.text().c_str());
}

void BM_IssueWithFreshKey(benchmark::State& state, bool tunnel) {
  const CA& ca = benchCA();
  Error err;
  for (auto _ : state) {
    Result<TLSCertificate> cert = issue(ca, tunnel, nullptr);
    if (cert.ok())
      benchmark::DoNotOptimize(cert->leaf());
    else
      err = cert.error();
  }
  if (err) state.SkipWithError(err.text().c_str());
}

BENCHMARK_CAPTURE(BM_IssueWithWarmPool, tunnel, true)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_IssueWithWarmPool, generate_cert, false)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_IssueWithFreshKey, tunnel, true)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK_CAPTURE(BM_IssueWithFreshKey, generate_cert, false)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
