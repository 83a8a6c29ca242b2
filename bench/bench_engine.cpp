// Hash tables and the scan store.
//
//   build/bench/bench_engine                              all
//   build/bench/bench_engine --benchmark_filter=Hash
//
// BM_HashAddFind adds 10 million keys to a table made with capacity 4 (so it
// grows all the way) and finds each of them again: keys 0..N-1 (sequential,
// as cluster and record numbers come) or random 63-bit keys.
// BM_StoreAppend appends 1 million inline entries to one list of a scan store,
// in memory or in a file, with or without the list's fast table; without it
// every append walks the list's chain of continuation units from its head, so
// the cost grows with the square of the entries: the file form without a fast
// table runs 100,000 entries (1 million take about 500 s on a 2 GHz machine).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/hashtables64.h"
#include "engine/scandatamanager.h"

using namespace vantrel;

namespace {

constexpr int64_t kHashKeys = 10'000'000;

const std::vector<int64_t>& hashKeys(bool random) {
  static std::vector<int64_t> sequential, randomKeys;
  std::vector<int64_t>& keys = random ? randomKeys : sequential;
  if (keys.empty()) {
    keys.resize(kHashKeys);
    std::mt19937_64 rng(7);
    for (int64_t i = 0; i < kHashKeys; ++i) keys[i] = random ? static_cast<int64_t>(rng() >> 1) : i;
  }
  return keys;
}

void BM_HashAddFind(benchmark::State& state) {
  const std::vector<int64_t>& keys = hashKeys(state.range(0) != 0);
  int64_t found = 0;
  for (auto _ : state) {
    THashTable64 table(4);
    for (int64_t k : keys) table.add(reinterpret_cast<void*>(k + 1), k);
    for (int64_t k : keys) found += table.find(k) != nullptr;
    benchmark::DoNotOptimize(found);
    state.counters["collisions/add"] = static_cast<double>(table.collisions()) / static_cast<double>(kHashKeys);
  }
  if (found != kHashKeys * static_cast<int64_t>(state.iterations())) state.SkipWithError("a key was not found");
  state.SetItemsProcessed(state.iterations() * kHashKeys * 2);
  state.SetLabel(state.range(0) ? "random keys" : "sequential keys");
}
BENCHMARK(BM_HashAddFind)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_StoreAppend(benchmark::State& state) {
  const bool fastTable = state.range(0) != 0;
  const bool inFile = state.range(1) != 0;
  const auto entries = static_cast<uint32_t>(state.range(2));
  const std::string file =
      (std::filesystem::temp_directory_path() / ("vantrel-bench-store-" + std::to_string(::getpid()) + ".dat")).string();
  for (auto _ : state) {
    TFileScanDataManager store(0);
    store.SetFileName(file);
    store.CreateStore(scanDeletedFiles, !inFile);
    const uint32_t list = store.GetItemBlock(0, store.CreateList(0, 0, 0, "found"));
    if (fastTable) store.EnableFastTable(list);
    for (uint32_t i = 0; i < entries; ++i) store.AddInlineItem(list, 1, i, "", i);
    state.PauseTiming();
    TScanStoreEntry e;
    store.GetListEntry(list, entries - 1, e);
    if (e.Data != entries - 1) state.SkipWithError("the last entry is wrong");
    store.CloseStore();
    state.ResumeTiming();
  }
  std::filesystem::remove(file);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(entries));
  state.SetLabel(std::string(inFile ? "file" : "memory") + (fastTable ? ", fast table" : ", no fast table"));
}
BENCHMARK(BM_StoreAppend)
    ->Args({1, 0, 1'000'000})
    ->Args({0, 0, 1'000'000})
    ->Args({1, 1, 1'000'000})
    ->Args({0, 1, 100'000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
