// The ZFS volume on the user's path.
//
//   bench/make_bench_images.sh    (makes zfs-read.img with zfs-fuse, once)
//   build-rel/bench/bench_zfsvolume
//
// BM_ZfsRead: a one-disk pool opened as the user opens it (the disk manager,
// the engine's automount, ZFS tried last), then big.txt, 64 MiB of text in a
// gzip-6 dataset, read start to end in the save's 1 MiB pieces; its MD5 is
// checked against the text zfs-fuse was given. The peer is gzip -dc of the
// same text compressed by gzip -6 (the same inflate work without the pool);
// the two run in turn, A B A B. ZFS has no reader outside ZFS itself to
// compare with (The Sleuth Kit has none).
//
// BM_ZfsLostScan: the engine's lost-files scan of 256 MiB of zeros with the
// ZFS analyser, as the lost-files scenario runs it; every 512-byte position
// past the front labels is tested (the LZ4 pre-test and the cheap first
// group of the LZJB pre-test turn zeros away without a decode). The result
// is checked: no volume (zeros hold no dnode block). The peer is dd
// reading the same page-cached image; "positions_per_s" counts ours.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/userpath.h"
#include "disk/rawfiledisk.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/common/quietlistener.h"
#include "fs/zfs/zfsvolume.h"

using namespace vantrel;

namespace {

bool gunzip(const std::string& file) { return bench::runQuiet({"gzip", "-dc", file}) == 0; }

// The file read whole in 1 MiB pieces; its MD5 in hex, "" after a short read.
std::string readMd5(TVolumeItem* item) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::vector<uint8_t> buffer(1 << 20);
  const int64_t size = item->getFileSize();
  bool ok = true;
  for (int64_t pos = 0; pos < size && ok;) {
    const int32_t want = static_cast<int32_t>(std::min<int64_t>(buffer.size(), size - pos));
    const int32_t got = item->readFileAt(buffer.data(), want, pos);
    ok = got == want;
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(std::max(got, 0)));
    pos += want;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned int i = 0; i < n; ++i) hex += std::string{digits[md[i] >> 4], digits[md[i] & 15]};
  return ok ? hex : std::string();
}

void BM_ZfsRead(benchmark::State& state) {
  const std::string image = bench::imageOrSkip(state, "zfs-read.img");
  if (image.empty()) return;
  std::string why;
  const std::string gz = bench::benchImage("zfs-read.txt.gz", why);
  std::string expected;
  std::ifstream(bench::benchImage("zfs-read.md5", why)) >> expected;
  bench::registerReadersAsTheProgram();
  zfsvolume::registerFS();
  bench::TUserSession session;
  if (!session.open(image) || session.engine().FVolumeFS != fsZFS) {
    state.SkipWithError("the pool does not mount as ZFS");
    return;
  }
  std::map<std::string, TVolumeItem*> items;
  session.walk(items);
  TVolumeItem* big = nullptr;
  for (const auto& [path, item] : items)
    if (path.size() >= 7 && path.compare(path.size() - 7, 7, "big.txt") == 0) big = item;
  if (!big || big->getFileSize() != 64 << 20) {
    state.SkipWithError("big.txt of 64 MiB is not in the pool");
    return;
  }
  for (auto _ : state) {
    bench::TPairedTimes times;
    if (!bench::runPaired(3, [&] { return readMd5(big) == expected; }, [&] { return gunzip(gz); }, times))
      state.SkipWithError("the file read back other bytes, or gzip failed");
    bench::reportPaired(state, times, 64.0 * 1024 * 1024);
    state.counters["ours_MBps"] = times.oursMedian() > 0 ? 64.0 * 1024 * 1024 / times.oursMedian() / 1e6 : 0;
  }
}
BENCHMARK(BM_ZfsRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

bool ddRead(const std::string& image) {
  return bench::runQuiet({"dd", "if=" + image, "of=/dev/null", "bs=128K"}) == 0;
}

// One lost-files scan; true when it found nothing and made no volume.
bool lostScan(const std::string& image) {
  TRawFileDisk disk(image, 512);
  if (!disk.open(false)) return false;
  vantrel::testing::QuietListener listener;
  TRecovery engine;
  engine.setListener(&listener);
  engine.setDisk(&disk);
  engine.FAvailableFileSystems = FileSystemBit(fsZFS);
  engine.FScanType = scanLostFiles;
  engine.doScan();
  bool ok = true;
  for (const auto& v : engine.FVolumes) ok = ok && dynamic_cast<TZFSVolume*>(v.get()) == nullptr;
  engine.setDisk(nullptr);
  engine.setListener(nullptr);
  return ok;
}

void BM_ZfsLostScan(benchmark::State& state) {
  const std::string image = bench::imageOrSkip(state, "zfs-zeros.img");
  if (image.empty()) return;
  InitItemStatusNames();
  ClearFileSystemRegistry();
  exfatvolume::registerFS();
  zfsvolume::registerFS();
  ddRead(image);
  constexpr double kBytes = 256.0 * 1024 * 1024;
  for (auto _ : state) {
    bench::TPairedTimes times;
    if (!bench::runPaired(3, [&] { return lostScan(image); }, [&] { return ddRead(image); }, times))
      state.SkipWithError("the scan made a volume of zeros, or dd failed");
    bench::reportPaired(state, times, kBytes);
    const double positions = (kBytes - 4.0 * 1024 * 1024) / 512;
    state.counters["positions_per_s"] = times.oursMedian() > 0 ? positions / times.oursMedian() : 0;
  }
}
BENCHMARK(BM_ZfsLostScan)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
