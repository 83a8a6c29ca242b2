// Hot paths of the containers: the scan and item lists push millions of
// values, the block cache and the FAT reader keep maps of a million keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "foundation/gcommon.h"

using namespace vantrel;

namespace {

void BM_VectorPush(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    TVector<uint64_t> v(16);
    for (uint64_t i = 0; i < n; ++i) v.push(i);
    benchmark::DoNotOptimize(v.get(static_cast<uint32_t>(n - 1)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_VectorPush)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// Puts a million keys in random order, then gets each of them in another
// random order: the pattern of the block cache's lookups.
void BM_MapPutGet(benchmark::State& state) {
  const auto n = static_cast<uint64_t>(state.range(0));
  std::vector<uint64_t> keys(n);
  std::mt19937_64 rng(12345);
  for (auto& k : keys) k = rng();
  std::vector<uint64_t> lookups = keys;
  std::shuffle(lookups.begin(), lookups.end(), rng);
  for (auto _ : state) {
    TMap<uint64_t, void*> map;
    for (uint64_t k : keys) map.put(k, reinterpret_cast<void*>(k));
    uint64_t sum = 0;
    for (uint64_t k : lookups) sum += reinterpret_cast<uint64_t>(map.get(k));
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n * 2));
}
BENCHMARK(BM_MapPutGet)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
