// The NTFS analyser's deleted-file search.
//
//   build/bench/bench_ntfsanalyser
//
// BM_NtfsDeletedWalk runs a whole deleted-files scan through the engine (mount,
// the paced MFT walk, the linking of every deleted item under its parents) on
// a volume of about 200,000 MFT records, half of them unused files with names
// (tests/fixtures/ntfs_deleted_bench_fixtures.sh: mkntfs, 200,000 files
// through ntfs-3g, every second folder removed; bench/make_bench_images.sh
// makes it as ntfs-deleted/deleted.img before the benchmarks;
// VANTREL_NTFS_DELETED_BENCH_IMAGE names another image). It reports MFT records walked per second and the
// items found. BM_FlsDeletedWalk times The Sleuth Kit's `fls -rd` of the same
// image, the peer that lists the same deleted names.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/recoveryevents.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsvolume.h"
#include "bench/benchtools.h"
#include "bench/userpath.h"
#include "tests/common/quietlistener.h"

using namespace vantrel;

namespace {

using vantrel::bench::runQuiet;
using vantrel::bench::secondsOf;

// Made by bench/make_bench_images.sh before the benchmarks; empty (and why) when missing.
const std::string& deletedImage(std::string& why) {
  static std::string failure;
  static const std::string image = [] {
    if (const char* given = std::getenv("VANTREL_NTFS_DELETED_BENCH_IMAGE")) return std::string(given);
    return vantrel::bench::benchImage("ntfs-deleted/deleted.img", failure);
  }();
  why = failure;
  return image;
}

int64_t countItems(TVolumeItem* folder, int depth) {
  if (depth > 64) return 0;
  int64_t n = 0;
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* child = folder->children.get(i);
    ++n;
    if (child->isContainer()) n += countItems(child, depth + 1);
  }
  return n;
}

void BM_NtfsDeletedWalk(benchmark::State& state) {
  std::string why;
  const std::string& image = deletedImage(why);
  if (image.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  TRawFileDisk disk(image, 512);
  int64_t records = 0;
  int64_t items = 0;
  for (auto _ : state) {
    vantrel::testing::QuietListener listener;
    TRecovery engine;
    engine.setListener(&listener);
    engine.setDisk(&disk);
    engine.FAvailableFileSystems = FileSystemBit(fsNTFS);
    engine.FScanType = scanDeletedFiles;
    engine.doScan();
    if (auto* v = dynamic_cast<TNTFSVolume*>(engine.FVolume.get())) records = v->fMFTEntriesCount;
    if (TVolumeItem* root = engine.getRootItem()) items = countItems(root, 0);
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
  }
  ClearFileSystemRegistry();
  if (records < 100000) state.SkipWithError("the MFT holds fewer records than the volume was made with");
  state.counters["records"] = static_cast<double>(records);
  state.counters["items"] = static_cast<double>(items);
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NtfsDeletedWalk)->Unit(benchmark::kMillisecond);

void BM_FlsDeletedWalk(benchmark::State& state) {
  std::string why;
  const std::string& image = deletedImage(why);
  if (image.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    state.SetIterationTime(secondsOf([&] {
      if (runQuiet({"fls", "-r", "-d", image}) != 0) state.SkipWithError("fls failed");
    }));
  }
}
BENCHMARK(BM_FlsDeletedWalk)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
