// The UFS analyser's lost-files scan.
//
//   bench/make_bench_images.sh    (makes ufs-lost/ once, before the benchmarks)
//   build-rel/bench/bench_ufs
//
// BM_UfsLostScan runs the engine's lost-files scan of a 256 MiB UFS2 volume
// with 20,000 files (tests/fixtures/ufs_bench_fixtures.sh) as the lost-files
// scenario does: the volume is followed, its tree listed and its known
// fragments kept in a hash set, and every fragment of the disk that could
// start a folder is tested against them. The result is checked: the ten
// unlinked folders under "UFS Volume" as "Directory 1" to "Directory 10",
// ten files each. The peer is dd reading the same page-cached image (The
// Sleuth Kit cannot open makefs's UFS2, whose superblock lies at 8192): the
// scan reads every block of the disk too, so "ratio" is its time over the
// time of the read alone. The two run in turn, A B A B.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/userpath.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ufs/ufsvolume.h"
#include "tests/common/quietlistener.h"

using namespace vantrel;

namespace {

bool ddRead(const std::string& image) {
  std::string dd = "/bin/dd", in = "if=" + image, out = "of=/dev/null", bs = "bs=128K";
  char* argv[] = {dd.data(), in.data(), out.data(), bs.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = 0;
  const bool ok = ::posix_spawn(&pid, dd.c_str(), &actions, nullptr, argv, environ) == 0 &&
                  ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

// One lost-files scan of the image; true when it found the ten folders whole.
bool lostScan(const std::string& image, int64_t& knownFragments) {
  TRawFileDisk disk(image, 512);
  if (!disk.open(false)) return false;
  vantrel::testing::QuietListener listener;
  TRecovery engine;
  engine.setListener(&listener);
  engine.setDisk(&disk);
  engine.FAvailableFileSystems = FileSystemBit(fsUFS);
  engine.FScanType = scanLostFiles;
  engine.doScan();
  bool ok = false;
  if (TVolumeItem* root = engine.getRootItem())
    if (TVolumeItem* volume = root->findChild("UFS Volume")) {
      ok = volume->findChild("Directory 11") == nullptr;
      for (int i = 1; i <= 10 && ok; ++i) {
        TVolumeItem* lost = volume->findChild("Directory " + std::to_string(i));
        ok = lost && lost->getChildrenCount(true) == 10;
      }
      if (auto* v = dynamic_cast<TUFSVolume*>(volume->volume)) knownFragments = static_cast<int64_t>(v->knownBlocks.size());
    }
  engine.setDisk(nullptr);
  engine.setListener(nullptr);
  return ok;
}

void BM_UfsLostScan(benchmark::State& state) {
  const std::string image = vantrel::bench::imageOrSkip(state, "ufs-lost/ufs-lost.img");
  if (image.empty()) return;
  InitItemStatusNames();
  ClearFileSystemRegistry();
  exfatvolume::registerFS();
  ufsvolume::registerFS();
  ddRead(image);  // the page cache holds the image for both
  int64_t known = 0;
  for (auto _ : state) {
    vantrel::bench::TPairedTimes times;
    if (!vantrel::bench::runPaired(3, [&] { return lostScan(image, known); }, [&] { return ddRead(image); }, times))
      state.SkipWithError("the scan did not find the ten lost folders, or dd failed");
    vantrel::bench::reportPaired(state, times, 256.0 * 1024 * 1024);
  }
  state.counters["known_fragments"] = static_cast<double>(known);
}
BENCHMARK(BM_UfsLostScan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
