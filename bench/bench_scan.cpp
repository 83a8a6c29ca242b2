// The scan loop and the save of a large file.
//
//   bench/make_bench_images.sh build-rel/bench/images   (first: the images)
//   taskset -c 0,1 build-rel/bench/bench_scan
//
// BM_ScanLoop: a lost-files scan of a 4 GiB sparse image in 512-byte scan
// blocks where every analyser does nothing (the exFAT volume stands in as the
// unmounted volume, without its analyser); reported in scan blocks per second
// (the loop's own cost: the cache read, the calls, the counters).
// BM_ScanLoopVsDd runs that scan and dd bs=128K of the same page-cached image
// in turn (A B A B); "ratio" is the scan's median time over dd's.
// BM_FatAnalyserScanVsDd: the deleted-files scan a user starts on fat8g.img
// (8 GiB, a FAT32 volume at 6 GiB; bench/make_bench_images.sh): the disk
// manager lists the image, the engine scans it with every analyser the
// program registers, against dd bs=128K of the same image in turn. Checked
// first: the rebuilt volume holds the paths fls lists, path for path, the
// deleted ones included (the rebuilt root, the folder "Cluster 2", stands
// for the volume root; more deleted entries than fls lists are counted).
// BM_LargeSparseScanMemory reports the peak resident
// memory of a scan of a 64 GiB sparse image.
// BM_SaveLoopVsCp saves the 2 GiB file big2g.bin through the engine's save
// job from an item that reads it with pread (the save loop without a file
// system reader; bench_userpath's BM_SaveLargeFileVsCp is the user's path),
// against cp of the same file in turn. Every big file lives in a folder of
// its own, removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "disk/imagedisk.h"
#include "engine/analyser.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "tests/common/tempdir.h"
#include "bench/benchtools.h"
#include "bench/userpath.h"

extern char** environ;

using namespace vantrel;

namespace {

using vantrel::bench::runQuiet;
using vantrel::bench::secondsOf;

constexpr int64_t kScanImageSize = int64_t{4} << 30;
constexpr int64_t kSaveFileSize = int64_t{2} << 30;
constexpr int64_t kFatImageSize = int64_t{8} << 30;
constexpr int64_t kFatVolumeOffset = int64_t{6} << 30;
constexpr int64_t kLargeImageSize = int64_t{64} << 30;

class BenchFolder {
 public:
  static const std::string& path() {
    static BenchFolder folder;
    return folder.dir_.path;
  }

 private:
  BenchFolder() = default;
  vantrel::testing::TempDir dir_{"vantrel-bench-scan"};
};

// --- the scan loop -----------------------------------------------------------

class NoOpAnalyser : public TAbstractAnalyser {
 public:
  NoOpAnalyser(TRecovery* engine, TFileSystemKind kind) : TAbstractAnalyser("NoOpAnalyser", engine) {
    fileSystemKind = kind;
  }
  void ScanBegin() override {}
  void scan() override { benchmark::DoNotOptimize(engine->FDataBlock.get()); }
  void ScanEnd() override {}
  int32_t GetPreferredAnalyseSize() override { return 512; }
  bool CheckAllocationBlockUsed(bool used) override { return used; }
};

// A sparse image of the given size in the bench folder; empty when it cannot be made.
std::string makeSparseImage(const std::string& name, int64_t size) {
  const std::string image = BenchFolder::path() + "/" + name;
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool made = fd >= 0 && ::ftruncate(fd, size) == 0;
  if (fd >= 0) ::close(fd);
  return made ? image : std::string();
}

void registerNoOpAnalysers() {
  ClearFileSystemRegistry();
  // As in the program: the exFAT reader gives the volume when nothing mounts;
  // its analyser is not one of the no-op set.
  exfatvolume::registerFS();
  RegisterAnalyserClass(fsExFAT, nullptr);
  for (TFileSystemKind kind : {fsNTFS, fsEXT, fsFAT})
    RegisterAnalyserClass(kind, [kind](TRecovery* engine) {
      return std::unique_ptr<TAbstractAnalyser>(std::make_unique<NoOpAnalyser>(engine, kind));
    });
}

// One scan of the image with the registered analysers of kinds; the scan
// blocks it covered, or -1 when they were not the image's 512-byte blocks.
int64_t scanImage(const std::string& image, TScanType type = scanLostFiles,
                  TFileSystemSet kinds = ~TFileSystemSet{0}) {
  TRecovery engine;
  TImageDisk disk(image, 0, TImageCompression::RAW, false);
  engine.setDisk(&disk);
  if (kinds != ~TFileSystemSet{0}) engine.FAvailableFileSystems = kinds;
  engine.FScanType = type;
  engine.doScan();
  const int64_t blocks = engine.FScanEngineBlock;
  const bool whole = engine.scanEngineBlockSize == 512 && blocks == disk.getSize() / 512;
  engine.setDisk(nullptr);
  disk.close();
  return whole ? blocks : -1;
}

// Seconds dd takes to read the image in 128 KiB blocks; negative when it failed.
double timeDd(const std::string& image) {
  std::string dd = "/bin/dd", in = "if=" + image, out = "of=/dev/null", bs = "bs=128K";
  char* argv[] = {dd.data(), in.data(), out.data(), bs.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  const bool ok = ::posix_spawn(&pid, dd.c_str(), &actions, nullptr, argv, environ) == 0 &&
                  ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return ok ? seconds : -1;
}

// The peak resident memory of the process so far, in MiB (VmHWM).
double peakResidentMiB() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  long long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lld kB", &kib) == 1) break;
  std::fclose(f);
  return static_cast<double>(kib) / 1024;
}

// Runs scan and dd of the same page-cached image in turn (A B A B);
// "ratio" is the scan's median time over dd's (1: the speed of dd).
void compareWithDd(benchmark::State& state, const std::string& image, int64_t imageSize,
                   const std::function<bool()>& scan) {
  for (auto _ : state) {
    vantrel::bench::TPairedTimes times;
    if (!vantrel::bench::runPaired(3, scan, [&] { return timeDd(image) >= 0; }, times))
      state.SkipWithError("the scan or dd did not read the whole image");
    vantrel::bench::reportPaired(state, times, static_cast<double>(imageSize));
    state.counters["ns_per_block"] = times.oursMedian() * 1e9 / (static_cast<double>(imageSize) / 512);
  }
  state.counters["peak_rss_MiB"] = peakResidentMiB();
}

void BM_ScanLoop(benchmark::State& state) {
  const std::string image = makeSparseImage("sparse4g.raw", kScanImageSize);
  if (image.empty()) {
    state.SkipWithError("cannot create the image");
    return;
  }
  registerNoOpAnalysers();
  int64_t blocks = 0;
  for (auto _ : state) {
    const int64_t n = scanImage(image);
    if (n < 0) state.SkipWithError("the scan did not cover the image in 512-byte blocks");
    blocks += std::max<int64_t>(n, 0);
  }
  state.counters["blocks"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(blocks * 512);
  ClearFileSystemRegistry();
  std::filesystem::remove(image);
}
BENCHMARK(BM_ScanLoop)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same scan against dd reading the same page-cached image in 128 KiB blocks.
void BM_ScanLoopVsDd(benchmark::State& state) {
  const std::string image = makeSparseImage("sparse4g-dd.raw", kScanImageSize);
  if (image.empty() || timeDd(image) < 0) {  // the first dd fills the page cache
    state.SkipWithError("cannot create or read the image");
    return;
  }
  registerNoOpAnalysers();
  compareWithDd(state, image, kScanImageSize, [&] { return scanImage(image) >= 0; });
  ClearFileSystemRegistry();
  std::filesystem::remove(image);
}
BENCHMARK(BM_ScanLoopVsDd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// --- the deleted-files scan of a FAT volume -------------------------------------

// The FAT volume of fat8g.img begins at 6 GiB: sector 12,582,912.
constexpr int64_t kFatVolumeSector = kFatVolumeOffset / 512;

// A deleted-files scan of the image on the user's path: listed by the disk
// manager, selected, scanned with the analysers the program registers.
// Fills paths with what the rebuilt FAT volume holds ("folder/name", the
// volume's own folder left off); false when the scan did not end well.
bool userDeletedFilesScan(const std::string& image, std::set<std::string>* paths) {
  vantrel::bench::TUserSession session;
  if (!session.select(image)) return false;
  TRecovery& engine = session.engine();
  engine.FScanType = scanDeletedFiles;
  engine.doScan();
  if (engine.FScanEngineBlock != engine.FScanEngineBlockCount || engine.getFatalErrorCounter() != 0) return false;
  if (!paths) return true;
  std::map<std::string, TVolumeItem*> items;
  session.walk(items);
  for (const auto& [path, item] : items) {
    const size_t slash = path.find('/');
    // Below the rebuilt volume's folder ("FAT volume at block ...").
    if (slash == std::string::npos || path.compare(0, 4, "FAT ") != 0) continue;
    std::string inVolume = path.substr(slash + 1);
    // The rebuilt root directory is the folder named after its first cluster
    // (2 on this volume, as mkfs.fat makes it).
    if (inVolume.compare(0, 10, "Cluster 2/") == 0) inVolume.erase(0, 10);
    if (inVolume == "Cluster 2") continue;
    if (!vantrel::bench::isSystemPath(inVolume)) paths->insert(inVolume);
  }
  return true;
}

void BM_FatAnalyserScanVsDd(benchmark::State& state) {
  const std::string image = vantrel::bench::imageOrSkip(state, "fat8g.img");
  if (image.empty()) return;
  std::set<std::string> ours;
  std::map<std::string, vantrel::bench::TListedPath> listed;
  if (timeDd(image) < 0 || !userDeletedFilesScan(image, &ours) ||
      !vantrel::bench::flsPaths(image, kFatVolumeSector, listed, true)) {
    state.SkipWithError("the scan, dd or fls failed");
    return;
  }
  std::set<std::string> peer;
  int64_t deleted = 0;
  for (const auto& [path, entry] : listed) {
    peer.insert(path);
    deleted += entry.deleted;
  }
  // Every path fls lists, deleted or not, is in the rebuilt volume; the scan
  // may list more deleted entries than fls does (the count is reported).
  std::set<std::string> missing;
  std::set_difference(peer.begin(), peer.end(), ours.begin(), ours.end(), std::inserter(missing, missing.end()));
  if (!missing.empty()) {
    state.SkipWithError(("the rebuilt volume lacks paths fls lists: " +
                         vantrel::bench::pathDifferences({}, missing)).c_str());
    return;
  }
  state.counters["paths"] = static_cast<double>(peer.size());
  state.counters["more_than_fls"] = static_cast<double>(ours.size() - peer.size());
  state.counters["deleted"] = static_cast<double>(deleted);
  compareWithDd(state, image, kFatImageSize, [&] { return userDeletedFilesScan(image, nullptr); });
}
BENCHMARK(BM_FatAnalyserScanVsDd)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The deleted-files scan of a 64 GiB sparse image that begins with a freshly
// formatted 2 GiB FAT32 card (mkfs.fat on the image itself, which stays
// sparse): larger than the memory of most machines, so the page cache churns
// and the rate is the medium's; the figure that counts is "peak_rss_MiB",
// which must stay under 64 MiB. Run it alone (--benchmark_filter), as the
// peak is the process's.
void BM_LargeSparseScanMemory(benchmark::State& state) {
  const std::string image = makeSparseImage("sparse64g.raw", kLargeImageSize);
  if (image.empty() || runQuiet({"mkfs.fat", "-F", "32", "-n", "CARD", image, "2097152"}) != 0) {
    state.SkipWithError("cannot make the image (mkfs.fat)");
    return;
  }
  ClearFileSystemRegistry();
  exfatvolume::registerFS();
  fat::registerFS();
  for (auto _ : state) scanImage(image, scanDeletedFiles, FileSystemBit(fsFAT));
  state.SetBytesProcessed(kLargeImageSize * state.iterations());
  state.counters["peak_rss_MiB"] = peakResidentMiB();
  ClearFileSystemRegistry();
  std::filesystem::remove(image);
}
BENCHMARK(BM_LargeSparseScanMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the save of a large file --------------------------------------------------

// A found file whose data is the source file.
class FileItem : public TVolumeItem {
 public:
  FileItem(const std::string& name, const std::string& source) : TVolumeItem("FileItem", name, false, nullptr) {
    fd_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~FileItem() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int64_t getFileSize() override { return kSaveFileSize; }
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override {
    const ssize_t n = ::pread(fd_, buffer, static_cast<size_t>(count), offset);
    return n < 0 ? -1 : static_cast<int32_t>(n);
  }

 private:
  int fd_ = -1;
};

void removeOutput(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  ::sync();
}

// The engine's save of the file from a pread item, against cp of it, in turn.
void BM_SaveLoopVsCp(benchmark::State& state) {
  const std::string source = vantrel::bench::imageOrSkip(state, "big2g.bin");
  if (source.empty()) return;
  const std::string dest = BenchFolder::path() + "/saved", copied = BenchFolder::path() + "/copied";
  TRecovery engine;
  engine.FSavePath = dest;
  FileItem item("copy.bin", source);
  TVolumeItemList list;
  list.push(&item);
  const auto clean = [&] {
    removeOutput(dest);
    removeOutput(copied);
    std::filesystem::create_directories(copied);
  };
  const auto save = [&] {
    engine.doSave(list);
    return engine.FSaveParams->errorCounter == 0 && engine.FItemsProcessed.load() == 1;
  };
  const auto cp = [&] { return runQuiet({"cp", source, copied + "/copy.bin"}) == 0; };
  clean();
  if (!save() || !vantrel::bench::sameBytes(dest + "/copy.bin", source)) {
    state.SkipWithError("the saved file is not the source");
    return;
  }
  for (auto _ : state) {
    vantrel::bench::TPairedTimes times;
    if (!vantrel::bench::runPaired(3, save, cp, times, clean)) state.SkipWithError("the save or cp failed");
    vantrel::bench::reportPaired(state, times, static_cast<double>(kSaveFileSize));
  }
  removeOutput(dest);
  removeOutput(copied);
}
BENCHMARK(BM_SaveLoopVsCp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
