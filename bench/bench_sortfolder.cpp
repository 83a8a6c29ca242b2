// Sorting one result folder of 100,000 files by name, as the views do: the
// folder's sortChildren, which the file list calls when it shows a folder.
// Four shapes of folder: names already in order, in reverse order, scattered,
// and every file with one name. Target: each under 100 ms.
// BM_SortFolderVsStableSort times it beside the peer, std::stable_sort of the
// same items with the item comparison of the views, in turn (A B A B), after
// checking that both give the same order; "ratio" is our median time over
// the peer's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "bench/userpath.h"
#include "engine/volumes.h"

using namespace vantrel;

namespace {

constexpr int kFolderFiles = 100000;

class TBenchVolume : public TVolume {
 public:
  TBenchVolume() : TVolume("TBenchVolume", nullptr, nullptr) {}
  bool isAllocationBlockUsed(int64_t) override { return false; }
};

enum Shape { inOrder = 0, reversed = 1, scattered = 2, allEqual = 3 };

std::string nameOf(Shape shape, int i) {
  char name[48];
  switch (shape) {
    case inOrder: std::snprintf(name, sizeof name, "file%08d.dat", i); break;
    case reversed: std::snprintf(name, sizeof name, "file%08d.dat", kFolderFiles - i); break;
    case scattered: {
      const uint32_t x = static_cast<uint32_t>(i) * 2654435761u;
      std::snprintf(name, sizeof name, "file%08u.dat", x % 100000000u);
      break;
    }
    case allEqual: std::snprintf(name, sizeof name, "same.dat"); break;
  }
  return name;
}

std::unique_ptr<TVolumeItem> makeFolder(TBenchVolume& volume, Shape shape) {
  auto folder = TDummyVolumeItem::create("Big", true, &volume);
  for (int i = 0; i < kFolderFiles; ++i) folder->addChild(TDummyVolumeItem::create(nameOf(shape, i), false, &volume));
  return folder;
}

// The ascending order of the views' name column.
bool notLess(TVolumeItem* a, TVolumeItem* b) { return TVolumeItem::compareItems(a, b, false, false, false) >= 0; }

bool sortedByName(TVolumeItem& folder) {
  for (uint32_t i = 1; i < folder.children.count(); ++i)
    if (TVolumeItem::compareItems(folder.children.get(i - 1), folder.children.get(i), false, false, false) > 0)
      return false;
  return true;
}

void BM_SortFolder(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  TBenchVolume volume;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<TVolumeItem> folder = makeFolder(volume, shape);
    state.ResumeTiming();
    folder->sortChildren();
    state.PauseTiming();
    if (!sortedByName(*folder)) state.SkipWithError("not in order");
    folder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SortFolder)
    ->ArgName("shape_inorder0_reversed1_scattered2_equal3")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_SortFolderVsStableSort(benchmark::State& state) {
  const Shape shape = static_cast<Shape>(state.range(0));
  TBenchVolume volume;
  std::unique_ptr<TVolumeItem> ours, peer;
  std::vector<TVolumeItem*> items;
  const auto prepare = [&] {
    ours = makeFolder(volume, shape);
    peer = makeFolder(volume, shape);
    items.clear();
    for (uint32_t i = 0; i < peer->children.count(); ++i) items.push_back(peer->children.get(i));
  };
  const auto sortOurs = [&] {
    ours->sortChildren();
    return true;
  };
  const auto sortPeer = [&] {
    std::stable_sort(items.begin(), items.end(), [](TVolumeItem* a, TVolumeItem* b) { return !notLess(a, b); });
    return true;
  };
  // The same order, item for item: the peer's sort of ours' own items.
  prepare();
  std::vector<TVolumeItem*> expected;
  for (uint32_t i = 0; i < ours->children.count(); ++i) expected.push_back(ours->children.get(i));
  std::stable_sort(expected.begin(), expected.end(), [](TVolumeItem* a, TVolumeItem* b) { return !notLess(a, b); });
  sortOurs();
  for (uint32_t i = 0; i < ours->children.count(); ++i)
    if (ours->children.get(i) != expected[i]) {
      state.SkipWithError("the order differs from std::stable_sort's");
      return;
    }
  for (auto _ : state) {
    vantrel::bench::TPairedTimes times;
    vantrel::bench::runPaired(5, sortOurs, sortPeer, times, prepare);
    vantrel::bench::reportPaired(state, times);
  }
}
BENCHMARK(BM_SortFolderVsStableSort)
    ->ArgName("shape_inorder0_reversed1_scattered2_equal3")
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
