// The hot paths of the NTFS record layer.
//
//   build/bench/bench_ntfs
//
// BM_Lznt1Decompress decompresses one 64 KiB compression unit (text, packed
//   by the tests' LZNT1 encoder) and reports MB/s of output.
// BM_NtfsRecordsParsed parses a typical file record (names, a non-resident
//   $DATA of a dozen runs, a named stream, standard information) from a buffer,
//   records per second.
// BM_NtfsReadFragmented reads a 1 GiB file of 16384 runs (16 clusters of data,
//   then a gap of 16) whose runs lie in 13 extension records behind an attribute
//   list, with ReadData in 4 MiB pieces as a save does. The disk is synthetic:
//   the MFT blocks come from memory and every other block is a fill pattern, so
//   the figure measures the record layer (run lookup through the attribute
//   list, cluster reads), not a medium.
// BM_NtfsMount, BM_NtfsListAll and BM_FlsListAll run on a volume of 100,000
//   files in 100 folders made by mkntfs and ntfs-3g
//   (bench/make_bench_images.sh, run before the benchmarks, makes it as
//   ntfs-many/many.img; VANTREL_NTFS_BENCH_IMAGE names another image). BM_NtfsMount mounts it; BM_NtfsListAll mounts it and
//   lists every folder down to the last file; BM_FlsListAll times The Sleuth
//   Kit's `fls -r` of the same image as the peer to compare with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "fs/ntfs/lznt1.h"
#include "disk/rawfiledisk.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsvolume.h"
#include "tests/fs_ntfs/ntfsbuilder.h"
#include "bench/benchtools.h"
#include "bench/userpath.h"

using namespace vantrel;
using namespace vantrel::ntfstest;

namespace {

using vantrel::bench::runQuiet;
using vantrel::bench::secondsOf;

void BM_Lznt1Decompress(benchmark::State& state) {
  std::vector<uint8_t> text;
  for (int i = 0; text.size() < 65536; ++i) {
    const std::string line = "benchmark line " + std::to_string(i % 251) + " of compressible text\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  text.resize(65536);
  std::vector<uint8_t> packed = lznt1Compress(text);
  packed.resize(65536, 0);
  std::vector<uint8_t> out(65536);
  for (auto _ : state) {
    uint32_t produced = 0;
    benchmark::DoNotOptimize(DecompressBufLZ77(packed.data(), out.data(), 65536, produced, 65536));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_Lznt1Decompress);

void BM_NtfsRecordsParsed(benchmark::State& state) {
  MemoryVolume mv(1 << 20, 4096);
  RecordBuilder rb(1024, 1000);
  std::vector<std::pair<int64_t, int64_t>> runs;
  for (int i = 0; i < 12; ++i) runs.push_back({8 + i, 100 + 40 * i});
  rb.resident(0x10, std::vector<uint8_t>(72))
      .fileName(0x0001000000000040ull, "PROGRA~1.TXT", 2)
      .fileName(0x0001000000000040ull, "a program's long file name.txt", 1)
      .nonResident(0x80, makeRuns(runs), 0, 185, 186 * 4096, 186 * 4096 - 10)
      .resident(0x80, std::vector<uint8_t>(40), u16("Zone.Identifier"));
  const std::vector<uint8_t> record = rb.plain();
  for (auto _ : state) {
    auto r = TFileRecord::CreateFromBuffer(record.data(), 1024, mv.volume.get(), 0x0B, 0);
    benchmark::DoNotOptimize(r->data);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NtfsRecordsParsed);

constexpr uint32_t kCluster = 4096;
constexpr uint32_t kRecord = 4096;
constexpr int64_t kMftLcn = 16;
constexpr int64_t kMftClusters = 96;  // 96 records of 4 KiB
constexpr int64_t kFileClusters = 262144;  // 1 GiB
constexpr int64_t kRunClusters = 16;
constexpr int64_t kFirstDataLcn = 1024;
constexpr int64_t kRunsPerExtension = 1300;

class SyntheticNtfsDisk : public TDisk {
 public:
  SyntheticNtfsDisk() : TDisk("SyntheticNtfsDisk"), mft_(kMftClusters * kCluster) {
    name = "SyntheticNtfsDisk";
    setBlockSize(512);
    setBlockCount((kFirstDataLcn + 2 * kFileClusters + 64) * (kCluster / 512));
    RecordBuilder mft(kRecord, 0);
    mft.fileName(5, "$MFT", 3, 0x06)
        .nonResident(0x80, makeRuns({{kMftClusters, kMftLcn}}), 0, kMftClusters - 1, kMftClusters * kCluster,
                     kMftClusters * kCluster);
    place(0, mft.onDisk());
    // The runs, cut into extension records 65, 66, ...
    std::vector<uint8_t> list;
    const int64_t runs = kFileClusters / kRunClusters;
    int64_t ext = 65;
    for (int64_t first = 0; first < runs; first += kRunsPerExtension, ++ext) {
      const int64_t last = std::min(runs, first + kRunsPerExtension);
      std::vector<std::pair<int64_t, int64_t>> pieces;
      for (int64_t r = first; r < last; ++r) pieces.push_back({kRunClusters, kFirstDataLcn + 2 * r * kRunClusters});
      const int64_t lowVCN = first * kRunClusters;
      const int64_t highVCN = last * kRunClusters - 1;
      RecordBuilder e(kRecord, static_cast<uint32_t>(ext), 64);
      const int64_t bytes = kFileClusters * kCluster;
      e.nonResident(0x80, makeRuns(pieces), lowVCN, highVCN, lowVCN == 0 ? bytes : 0, lowVCN == 0 ? bytes : 0);
      place(ext, e.onDisk());
      std::vector<uint8_t> entry(32);
      put32(entry, 0, 0x80);
      put16(entry, 4, 32);
      entry[7] = 26;
      put64(entry, 8, static_cast<uint64_t>(lowVCN));
      put64(entry, 16, static_cast<uint64_t>(ext));
      list.insert(list.end(), entry.begin(), entry.end());
    }
    RecordBuilder base(kRecord, 64);
    base.resident(0x20, list).fileName(5, "fragmented.bin");
    place(64, base.onDisk());
  }
  ~SyntheticNtfsDisk() override { freePartitions(); }

 protected:
  bool openImpl(bool writable) override { return !writable; }
  void closeImpl() override {}
  bool writeBlocksImpl(int64_t, int64_t, const void*) override { return false; }
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
    auto* out = static_cast<uint8_t*>(buffer);
    const int64_t mftFirst = kMftLcn * kCluster / 512;
    const int64_t mftEnd = (kMftLcn + kMftClusters) * kCluster / 512;
    for (int64_t b = first; b < first + count; ++b, out += 512) {
      if (b >= mftFirst && b < mftEnd)
        std::memcpy(out, mft_.data() + (b - mftFirst) * 512, 512);
      else
        std::memset(out, static_cast<int>(b & 0xFF), 512);
    }
    return true;
  }

 private:
  void place(int64_t mftNo, const std::vector<uint8_t>& record) {
    std::memcpy(mft_.data() + mftNo * kRecord, record.data(), record.size());
  }
  std::vector<uint8_t> mft_;
};

void BM_NtfsReadFragmented(benchmark::State& state) {
  SyntheticNtfsDisk disk;
  disk.open(false);
  TNTFSVolume volume(&disk, nullptr);
  volume.ntfsparams->BytesPerFileRecord = kRecord;
  volume.ntfsparams->PrepareParams(4096, kCluster, disk.getSize());
  volume.ntfsparams->MetaMftStartLcn = kMftLcn;
  volume.setAllocBlockSize(kCluster);
  if (!volume.CreateMFTandVolumeInfo()) {
    state.SkipWithError("the synthetic $MFT did not load");
    return;
  }
  const int64_t piece = 4 * 1024 * 1024;
  std::vector<uint8_t> buffer(piece);
  for (auto _ : state) {
    auto record = TFileRecord::CreateFromMFTNo(&volume, 64, 0x0B);
    int64_t position = 0;
    int64_t got = 0;
    while (record->ReadData(position, piece, true, got, piece, buffer.data()) && got > 0) {
    }
    if (position != kFileClusters * kCluster) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFileClusters * kCluster);
}
BENCHMARK(BM_NtfsReadFragmented)->Unit(benchmark::kMillisecond);

// The image of 100,000 files, made by bench/make_bench_images.sh before the
// benchmarks; empty (and why) when it is missing.
const std::string& manyFilesImage(std::string& why) {
  static std::string failure;
  static const std::string image = [] {
    if (const char* given = std::getenv("VANTREL_NTFS_BENCH_IMAGE")) return std::string(given);
    return vantrel::bench::benchImage("ntfs-many/many.img", failure);
  }();
  why = failure;
  return image;
}

int64_t listAll(TVolumeItem* folder, int depth) {
  if (depth > 64) return 0;
  if (folder->needsChildren()) folder->addChildren(0);
  int64_t n = 0;
  for (int32_t i = 0; i < folder->getChildrenCount(true); ++i) {
    TVolumeItem* child = folder->getChild(i, true);
    ++n;
    if (child->isContainer() && child->getID() != folder->getID()) n += listAll(child, depth + 1);
  }
  return n;
}

void BM_NtfsMount(benchmark::State& state) {
  std::string why;
  const std::string& image = manyFilesImage(why);
  if (image.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  TRawFileDisk disk(image, 512);
  disk.open(false);
  for (auto _ : state) {
    TNTFSVolume volume(&disk, nullptr);
    if (!volume.mount(true, false)) state.SkipWithError("the volume did not mount");
  }
  disk.close();
}
BENCHMARK(BM_NtfsMount)->Unit(benchmark::kMillisecond);

void BM_NtfsListAll(benchmark::State& state) {
  std::string why;
  const std::string& image = manyFilesImage(why);
  if (image.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  TRawFileDisk disk(image, 512);
  disk.open(false);
  int64_t items = 0;
  for (auto _ : state) {
    TNTFSVolume volume(&disk, nullptr);
    if (!volume.mount(true, false)) state.SkipWithError("the volume did not mount");
    items = listAll(volume.RootItem(), 0);
  }
  disk.close();
  if (items < 100000) state.SkipWithError("fewer items than files on the volume");
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_NtfsListAll)->Unit(benchmark::kMillisecond);

void BM_FlsListAll(benchmark::State& state) {
  std::string why;
  const std::string& image = manyFilesImage(why);
  if (image.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  for (auto _ : state) {
    state.SetIterationTime(secondsOf([&] {
      if (runQuiet({"fls", "-r", image}) != 0) state.SkipWithError("fls failed");
    }));
  }
}
BENCHMARK(BM_FlsListAll)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
