// The hot path of the ext reader: reading a file through its block map.
//
//   build-rel/bench/bench_ext
//
// BM_ExtReadIndirect mounts an ext2 volume of 1 KiB blocks by the automount
// the explore scenario uses and reads its 256 MiB file (single, double and
// triple indirect blocks) through readFileAt in 4 MiB pieces, as a save does;
// the first pass checks the bytes against the file's SHA-256. BM_IcatReadIndirect
// times The Sleuth Kit's `icat` of the same inode as the peer. Run them in
// turn (A B A B) with --benchmark_filter=BM_ExtReadIndirect, then
// --benchmark_filter=BM_IcatReadIndirect, twice, and compare the medians of
// the warm pair. The volume is made by tests/fixtures/ext_bench_fixtures.sh,
// built once into build-rel/bench/ext-indirect (VANTREL_EXT_BENCH_DIR names
// another folder holding indirect.img and big.sha256).
//
// BM_ExtDeletedWalk runs the engine's deleted-files scan of an ext2 volume
// of 250,000 inodes (tests/fixtures/ext_deleted_bench_fixtures.sh, built once
// into build-rel/bench/ext-deleted) and checks that every removed file is
// listed and that the walk loaded each block group about once (the counter
// loads_per_group); BM_IlsDeletedWalk times The Sleuth Kit's `ils`, which
// lists the free inodes of the same volume, as the peer. Run them in turn
// (A B A B) as above.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "fs/ext/ext4volume.h"
#include "tests/common/quietlistener.h"

using namespace vantrel;

namespace {

using vantrel::bench::runQuiet;
using vantrel::bench::secondsOf;

// A folder under build-rel/bench built once by a fixture script (a file
// "ok" marks it done); empty, with why, when the script fails.
std::string builtFolder(const std::string& name, const std::string& script, const std::string& tools,
                        std::string& why) {
  const std::string dir = std::string(VANTREL_BINARY_DIR) + "/bench/" + name;
  struct stat st {};
  if (::stat((dir + "/ok").c_str(), &st) == 0) return dir;
  if (runQuiet({"bash", std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/" + script, dir}) != 0) {
    why = "tests/fixtures/" + script + " failed (it needs " + tools + ")";
    return std::string();
  }
  ::close(::open((dir + "/ok").c_str(), O_CREAT | O_WRONLY, 0644));
  return dir;
}

// The folder with indirect.img and big.sha256; empty (and why) when it cannot be made.
const std::string& benchFolder(std::string& why) {
  static std::string failure;
  static const std::string folder = [] {
    if (const char* given = std::getenv("VANTREL_EXT_BENCH_DIR")) return std::string(given);
    return builtFolder("ext-indirect", "ext_bench_fixtures.sh", "mke2fs", failure);
  }();
  why = failure;
  return folder;
}

TVolumeItem* findChild(TVolumeItem* folder, const std::string& name) {
  folder->addChildren(0);
  for (int32_t i = 0; i < folder->getChildrenCount(true); ++i)
    if (folder->getChild(i, true)->getName() == name) return folder->getChild(i, true);
  return nullptr;
}

std::string hexOf(const unsigned char* md, unsigned int n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; ++i) {
    s += digits[md[i] >> 4];
    s += digits[md[i] & 15];
  }
  return s;
}

void BM_ExtReadIndirect(benchmark::State& state) {
  std::string why;
  const std::string& dir = benchFolder(why);
  if (dir.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::string expected;
  std::ifstream(dir + "/big.sha256") >> expected;
  ClearFileSystemRegistry();
  ext4volume::registerFS();
  TRawFileDisk disk(dir + "/indirect.img", 512);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  if (!mounter.automount(&disk, true, kind, volume, false) || kind != fsEXT) {
    state.SkipWithError("the volume did not mount as ext");
    return;
  }
  TVolumeItem* item = findChild(volume->RootItem(), "big.bin");
  if (!item) {
    state.SkipWithError("big.bin is not listed");
    return;
  }
  const int64_t size = item->getFileSize();
  const int32_t piece = 4 << 20;
  std::vector<uint8_t> buffer(piece);
  bool checked = false;
  for (auto _ : state) {
    EVP_MD_CTX* sha = checked ? nullptr : EVP_MD_CTX_new();
    if (sha) EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    int64_t at = 0;
    while (at < size) {
      const int32_t got = item->readFileAt(buffer.data(), static_cast<int32_t>(std::min<int64_t>(piece, size - at)), at);
      if (got <= 0) break;
      if (sha) EVP_DigestUpdate(sha, buffer.data(), static_cast<size_t>(got));
      at += got;
    }
    if (at != size) state.SkipWithError("short read");
    if (sha) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      EVP_DigestFinal_ex(sha, md, &n);
      EVP_MD_CTX_free(sha);
      if (hexOf(md, n) != expected) state.SkipWithError("the bytes read differ from the file");
      checked = true;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  volume.reset();
  disk.close();
  ClearFileSystemRegistry();
}
BENCHMARK(BM_ExtReadIndirect)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(2);

void BM_IcatReadIndirect(benchmark::State& state) {
  std::string why;
  const std::string& dir = benchFolder(why);
  if (dir.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  // big.bin is the first file mke2fs -d makes: inode 12.
  for (auto _ : state)
    state.SetIterationTime(secondsOf([&] {
      if (runQuiet({"icat", dir + "/indirect.img", "12"}) != 0) state.SkipWithError("icat failed");
    }));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (256ll << 20));
}
// icat walks the block map one block at a time (about 18 s here): one pass per repetition.
BENCHMARK(BM_IcatReadIndirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2);

// The folder with deleted.img and removed.txt; empty (and why) when it cannot be made.
const std::string& deletedFolder(std::string& why) {
  static std::string failure;
  static const std::string folder =
      builtFolder("ext-deleted", "ext_deleted_bench_fixtures.sh", "mke2fs and debugfs", failure);
  why = failure;
  return folder;
}

void BM_ExtDeletedWalk(benchmark::State& state) {
  std::string why;
  const std::string& dir = deletedFolder(why);
  if (dir.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  uint32_t removed = 0;
  std::ifstream(dir + "/removed.txt") >> removed;
  ClearFileSystemRegistry();
  ext4volume::registerFS();
  TRawFileDisk disk(dir + "/deleted.img", 512);
  vantrel::testing::QuietListener listener;
  double loadsPerGroup = 0;
  for (auto _ : state) {
    TRecovery engine;
    engine.setListener(&listener);
    engine.setDisk(&disk);
    engine.FAvailableFileSystems = FileSystemBit(fsEXT);
    engine.FScanType = scanDeletedFiles;
    engine.doScan();
    auto* volume = dynamic_cast<Text4Volume*>(engine.FVolume.get());
    TVolumeItem* root = engine.getRootItem();
    if (!volume || !root || root->children.count() != removed) {
      state.SkipWithError("the scan did not list every removed file");
    } else {
      if (volume->sb.inodesCount < 250000) state.SkipWithError("fewer than 250,000 inodes");
      loadsPerGroup = static_cast<double>(volume->groupLoads) / volume->sb.groupCount;
      // The walk loads each group once; the tests of the free inodes' blocks
      // and the listed items add a few loads, never one per inode.
      if (loadsPerGroup > 2) state.SkipWithError("the walk loads groups more than once");
    }
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
  }
  state.counters["loads_per_group"] = loadsPerGroup;
  ClearFileSystemRegistry();
}
BENCHMARK(BM_ExtDeletedWalk)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(2);

void BM_IlsDeletedWalk(benchmark::State& state) {
  std::string why;
  const std::string& dir = deletedFolder(why);
  if (dir.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state)
    state.SetIterationTime(secondsOf([&] {
      if (runQuiet({"ils", dir + "/deleted.img"}) != 0) state.SkipWithError("ils failed");
    }));
}
BENCHMARK(BM_IlsDeletedWalk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(2);

}  // namespace

BENCHMARK_MAIN();
