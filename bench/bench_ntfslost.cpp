// The NTFS lost-file search.
//
//   build/bench/bench_ntfslost
//
// BM_NtfsDetect runs a whole lost-files scan through the engine (the INDX,
// FILE and boot-sector detectors over every block) on a 2 GiB sparse image
// (bench/make_bench_images.sh) holding a 64 MiB NTFS volume made by mkntfs
// with three files (a volume with an empty root is no result) whose boot sectors are zeroed
// (/0: found through its system records), and whose MFT records 0 to 15 and
// their mirror are zeroed as well (/1: no system-record run is left; the scan
// ends with the record pools, which of a fresh volume hold only system
// records); it reports the scanned MB/s. BM_DdRead times `dd` reading the
// same image to /dev/null, the peer that reads the same bytes.
// BM_NtfsPoolRecordMemory reports the heap bytes per pooled file record (a
// TMinFileRecord with a 12-character name) at one million records.
// BM_NtfsOrphanPlacement links one million pooled files in 1000 folders, a
// tenth of them under folders that were never found, to their folders and
// volume.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/recoveryevents.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsrecords.h"
#include "fs/ntfs/ntfsvolume.h"
#include "bench/benchtools.h"
#include "bench/userpath.h"
#include "tests/common/quietlistener.h"
#include "tests/fs_ntfs/ntfsbuilder.h"

using namespace vantrel;

namespace {

using vantrel::bench::runQuiet;

constexpr int64_t kImageSize = 2LL << 30;

// The images of bench/make_bench_images.sh (made before the benchmarks).
const std::string& detectImage(bool systemRecords = false) {
  static std::string why;
  static const std::string plain = vantrel::bench::benchImage("ntfs-detect.img", why);
  static const std::string nosys = vantrel::bench::benchImage("ntfs-detect-nosys.img", why);
  return systemRecords ? nosys : plain;
}

void BM_NtfsDetect(benchmark::State& state) {
  const std::string& image = detectImage(state.range(0) != 0);
  if (image.empty()) {
    state.SkipWithError("the image is missing: run bench/make_bench_images.sh first");
    return;
  }
  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  exfatvolume::registerFS();
  TRawFileDisk disk(image, 512);
  int64_t volumes = 0;
  for (auto _ : state) {
    vantrel::testing::QuietListener listener;
    TRecovery engine;
    engine.setListener(&listener);
    engine.setDisk(&disk);
    engine.FAvailableFileSystems = FileSystemBit(fsNTFS);
    engine.FScanType = scanLostFiles;
    engine.doScan();
    volumes = 0;
    for (const auto& v : engine.FVolumes) volumes += dynamic_cast<TNTFSVolume*>(v.get()) != nullptr;
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
  }
  state.SetBytesProcessed(state.iterations() * kImageSize);
  state.counters["volumes"] = static_cast<double>(volumes);
  // Without its system records the volume's three files are only pool
  // records; the count is reported, not required.
  if (state.range(0) == 0 && volumes != 1) state.SkipWithError("the lost volume was not found");
}
BENCHMARK(BM_NtfsDetect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_DdRead(benchmark::State& state) {
  const std::string& image = detectImage();
  if (image.empty()) {
    state.SkipWithError("the image is missing: run bench/make_bench_images.sh first");
    return;
  }
  for (auto _ : state) runQuiet({"dd", "if=" + image, "of=/dev/null", "bs=128k"});
  state.SetBytesProcessed(state.iterations() * kImageSize);
}
BENCHMARK(BM_DdRead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_NtfsPoolRecordMemory(benchmark::State& state) {
  constexpr int64_t kRecords = 1000000;
  double perRecord = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    std::vector<std::unique_ptr<TMinFileRecord>> pool;
    pool.reserve(kRecords);
    const size_t reserved = mallinfo2().uordblks;
    for (int64_t i = 0; i < kRecords; ++i)
      pool.push_back(std::make_unique<TMinFileRecord>(false, 100 + i % 1000, 1000 + i, i * 1024, false, false,
                                                      "file" + std::to_string(10000000 + i)));
    const size_t after = mallinfo2().uordblks;
    perRecord = static_cast<double>(after - reserved + (reserved - before)) / kRecords;
    benchmark::DoNotOptimize(pool.data());
  }
  state.counters["bytes_per_record"] = perRecord;
}
BENCHMARK(BM_NtfsPoolRecordMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_NtfsOrphanPlacement(benchmark::State& state) {
  constexpr int64_t kFolders = 1000;
  constexpr int64_t kFilesPerFolder = 1000;
  TRecovery engine;
  TNTFSVolume volume(nullptr, nullptr);
  volume.ntfsparams->TotalBytes = 1LL << 40;
  for (auto _ : state) {
    state.PauseTiming();
    auto analyser = std::make_unique<TNTFSAnalyser>(&engine);
    analyser->recordPoolPMFTNo = std::make_unique<THashTable64>(4);
    analyser->recordPoolSMFTNo = std::make_unique<THashTable64>(4);
    analyser->recordPoolAMFTNo = std::make_unique<THashTable64>(4);
    analyser->reconstructedVolumes.push_back(&volume);
    std::vector<std::unique_ptr<TMinFileRecord>> records;
    records.reserve(static_cast<size_t>(kFolders * (kFilesPerFolder + 1)));
    int64_t ofs = 1 << 20;
    for (int64_t f = 0; f < kFolders; ++f) {
      const int64_t folderNo = 100 + f;
      // Every tenth folder's own record was never found.
      if (f % 10 != 0) {
        std::vector<uint8_t> bytes = ntfstest::RecordBuilder(1024, static_cast<uint32_t>(folderNo))
                                         .fileName(5, "folder" + std::to_string(f), 1, 0x10000000)
                                         .plain();
        records.push_back(TFileRecord::CreateFromBuffer(bytes.data(), 1024, &volume, pmAttributes, ofs += 1024));
        analyser->recordPoolSMFTNo->add(records.back().get(), folderNo);
        analyser->recordPoolPMFTNo->add(records.back().get(), 5);
      }
      for (int64_t i = 0; i < kFilesPerFolder; ++i) {
        const int64_t no = 10000 + f * kFilesPerFolder + i;
        records.push_back(std::make_unique<TMinFileRecord>(false, folderNo, no, ofs += 1024, false, false,
                                                           "file" + std::to_string(no)));
        records.back()->status |= TRecStatus::valid | TRecStatus::isPoolRec;
        analyser->recordPoolSMFTNo->add(records.back().get(), no);
        analyser->recordPoolPMFTNo->add(records.back().get(), folderNo);
      }
    }
    state.ResumeTiming();
    analyser->FindOrphanedItems();
    state.PauseTiming();
    analyser->reconstructedVolumes.clear();
    analyser.reset();
    records.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFolders * kFilesPerFolder);
}
BENCHMARK(BM_NtfsOrphanPlacement)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
