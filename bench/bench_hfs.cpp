// The HFS Plus lost-file search.
//
//   build/bench/bench_hfs
//
// BM_HfsLostScan runs a whole lost-files scan through the engine (volume
// headers and catalog leaf nodes looked for at every 512-byte position) over
// hfs-lost.img (bench/make_bench_images.sh): 256 MiB of random data with
// xorriso's HFS Plus volume of 1,600+ files at 64 MiB, its primary header
// zeroed, so the tree is rebuilt from the leaf nodes under the volume that
// the alternate header gives. It checks the rebuilt volume and reports the
// scanned MB/s; `dd` reading the same page-cached image is run in turn with
// it (A B A B), and "ratio" is the scan's median time over dd's.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/benchtools.h"
#include "bench/userpath.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/hfs/hfsvolume.h"
#include "tests/common/quietlistener.h"

using namespace vantrel;

namespace {

constexpr int64_t kImageSize = 256LL << 20;

int64_t countItems(TVolumeItem* item) {
  int64_t n = 1;
  for (uint32_t i = 0; i < item->children.count(); ++i) n += countItems(item->children.get(i));
  return n;
}

void BM_HfsLostScan(benchmark::State& state) {
  const std::string image = vantrel::bench::imageOrSkip(state, "hfs-lost.img");
  if (image.empty()) return;
  ClearFileSystemRegistry();
  exfatvolume::registerFS();
  hfsvolume::registerFS();
  TRawFileDisk disk(image, 512);
  int64_t items = 0;
  auto ours = [&] {
    vantrel::testing::QuietListener listener;
    TRecovery engine;
    engine.setListener(&listener);
    engine.setDisk(&disk);
    engine.FAvailableFileSystems = FileSystemBit(fsHFS);
    engine.FScanType = scanLostFiles;
    engine.doScan();
    items = 0;
    bool found = false;
    for (const auto& v : engine.FVolumes)
      if (auto* h = dynamic_cast<THFSVolume*>(v.get()); h && h->DiskOffset == (64LL << 20) && h->RootItem()) {
        found = true;
        items += countItems(h->RootItem());
      }
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    return found && items > 1600;
  };
  auto peer = [&] { return vantrel::bench::runQuiet({"dd", "if=" + image, "of=/dev/null", "bs=128k"}) == 0; };
  vantrel::bench::TPairedTimes times;
  for (auto _ : state) {
    if (!vantrel::bench::runPaired(3, ours, peer, times)) {
      state.SkipWithError("the lost volume was not rebuilt (or dd failed)");
      return;
    }
  }
  vantrel::bench::reportPaired(state, times, static_cast<double>(kImageSize));
  state.counters["scan_MBps"] = times.oursMedian() > 0 ? kImageSize / times.oursMedian() / 1e6 : 0;
  state.counters["items"] = static_cast<double>(items);
  ClearFileSystemRegistry();
}
BENCHMARK(BM_HfsLostScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
