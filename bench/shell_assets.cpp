// Serving embedded assets: one Brotli decompression per request, nothing cached.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "assets/assets.h"

namespace {

// Times tv::assets::serve against the embedded table for two URLs, a fixed page path and the key
// of the entry with the greatest size field. Each benchmark fetches the table and prepares its
// inputs before the loop, so only the serve call and its result's lifetime are timed.
const tv::assets::Entry& largest() {
  const auto& t = tv::assets::AssetTable::embedded();
  // The iterator is dereferenced directly, so the table must hold at least one entry; on equal
  // sizes the first wins.
  return *std::max_element(t.entries().begin(), t.entries().end(),
                           [](const auto& a, const auto& b) { return a.size < b.size; });
}

void BM_ServeIndex(benchmark::State& state) {
  const auto& t = tv::assets::AssetTable::embedded();
  for (auto _ : state) {
    auto r = tv::assets::serve(t, "http://tellvane.localhost/sala/ABC123", "http://tellvane.localhost");
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_ServeIndex);

void BM_ServeLargest(benchmark::State& state) {
  const auto& t = tv::assets::AssetTable::embedded();
  // No separator is added, so the key itself must supply the leading slash.
  std::string url = "http://tellvane.localhost" + std::string(largest().key);
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = tv::assets::serve(t, url, "http://tellvane.localhost");
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  // Throughput counts the body bytes returned by the last pass, not the entry's size field.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.SetLabel(std::string(largest().key) + " " + std::to_string(bytes) + " B");
}
BENCHMARK(BM_ServeLargest);

}  // namespace

BENCHMARK_MAIN();
