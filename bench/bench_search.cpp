// The name matching of the item search over a million file names, the size of
// a large scan result: approximate (edit distance) and plain substring.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/itemsearch.h"

using namespace vantrel;

namespace {

// Names of 4 to 40 characters with an extension, as file systems hand them over.
const std::vector<std::string>& names() {
  static const std::vector<std::string> list = [] {
    std::mt19937 rng(4711);
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_- ";
    const char* const extensions[] = {".jpg", ".txt", ".docx", ".mp3", ".pdf", ".JPG", ""};
    std::vector<std::string> out;
    out.reserve(1'000'000);
    for (int i = 0; i < 1'000'000; ++i) {
      std::string name(4 + rng() % 37, ' ');
      for (char& c : name) c = letters[rng() % letters.size()];
      name += extensions[rng() % 7];
      out.push_back(std::move(name));
    }
    return out;
  }();
  return list;
}

// As the search does it per item: upper-case the name, cut it, match within the bound.
void BM_FuzzyDistance(benchmark::State& state) {
  const std::vector<std::string>& list = names();
  const std::string key = upperASCII("photo");
  for (auto _ : state) {
    int64_t hits = 0;
    for (const std::string& name : list) hits += nameMatches(upperASCII(name), key, true) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_FuzzyDistance)->Unit(benchmark::kMillisecond);

void BM_SubstringMatch(benchmark::State& state) {
  const std::vector<std::string>& list = names();
  const std::string key = upperASCII("photo");
  for (auto _ : state) {
    int64_t hits = 0;
    for (const std::string& name : list) hits += nameMatches(upperASCII(name), key, false) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * list.size()));
}
BENCHMARK(BM_SubstringMatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
