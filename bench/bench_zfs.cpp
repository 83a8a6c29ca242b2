// BM_ZfsDecompress: MB/s of each ZFS decompressor on a 128 KiB record, the
// way the block reader calls it. The lzjb and zle records are blocks that
// zfs-fuse wrote (the fuzz seeds of those decompressors: a 3-byte length,
// then the block); gzip-6 and lz4 records are made here by zlib and liblz4
// from the same text. gzip and lz4 run in turn (A B A B) with their library
// called directly, the open peer of the same job; "ratio" is our median over
// the peer's. LZJB and ZLE have no decoder outside ZFS to compare with.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "fs/zfs/zfscompress.h"

using namespace vantrel;
using namespace vantrel::zfs;

namespace {

constexpr size_t kRecord = 128 << 10;

std::vector<uint8_t> text() {
  std::string s;
  for (int i = 1; s.size() < kRecord; ++i) s += "line " + std::to_string(i) + " of a compressible file\n";
  s.resize(kRecord);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> seedBlock(const char* target, const char* file) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/fuzz/corpus/" + target + "/" + file, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return b.size() > 3 ? std::vector<uint8_t>(b.begin() + 3, b.end()) : std::vector<uint8_t>();
}

double seconds(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ZfsDecompress(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto plain = text();
  std::vector<uint8_t> src;
  int number = 0;
  std::function<bool(uint8_t*)> peer;
  switch (kind) {
    case 0:
      number = ZIO_COMPRESS_LZJB;
      src = seedBlock("zfslzjb", "lzjb-block");
      state.SetLabel("lzjb");
      break;
    case 1:
      number = ZIO_COMPRESS_ZLE;
      src = seedBlock("zfszle", "zle-block");
      state.SetLabel("zle");
      break;
    case 2: {
      number = ZIO_COMPRESS_GZIP_1 + 5;
      src.resize(compressBound(kRecord));
      uLongf n = src.size();
      compress2(src.data(), &n, plain.data(), kRecord, 6);
      src.resize(n);
      peer = [&src](uint8_t* dst) {
        uLongf out = kRecord;
        return uncompress(dst, &out, src.data(), src.size()) == Z_OK && out == kRecord;
      };
      state.SetLabel("gzip-6 (peer: zlib uncompress)");
      break;
    }
    default: {
      number = ZIO_COMPRESS_LZ4;
      src.resize(4 + LZ4_compressBound(kRecord));
      const int n = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()),
                                         reinterpret_cast<char*>(src.data() + 4), kRecord,
                                         static_cast<int>(src.size() - 4));
      PutBe32(src.data(), static_cast<uint32_t>(n));
      src.resize(4 + static_cast<size_t>(n));
      peer = [&src](uint8_t* dst) {
        return LZ4_decompress_safe(reinterpret_cast<const char*>(src.data() + 4), reinterpret_cast<char*>(dst),
                                   static_cast<int>(src.size() - 4), kRecord) == static_cast<int>(kRecord);
      };
      state.SetLabel("lz4 (peer: LZ4_decompress_safe)");
      break;
    }
  }
  std::vector<uint8_t> dst(kRecord);
  size_t produced = 0;
  if (src.empty() || zfs_decompress_into(number, src.data(), src.size(), dst.data(), kRecord, produced) != 0 ||
      produced != kRecord) {
    state.SkipWithError("the record does not decompress");
    return;
  }
  if (kind != 1 && dst != plain) {
    state.SkipWithError("the record decompresses to other bytes");
    return;
  }
  constexpr int kRepeat = 200;
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const double a = seconds([&] {
      for (int i = 0; i < kRepeat; ++i) zfs_decompress_into(number, src.data(), src.size(), dst.data(), kRecord, produced);
    });
    ours.push_back(a);
    state.SetIterationTime(a);
    if (peer) {
      bool ok = true;
      theirs.push_back(seconds([&] {
        for (int i = 0; i < kRepeat; ++i) ok = peer(dst.data()) && ok;
      }));
      if (!ok) {
        state.SkipWithError("the peer failed");
        return;
      }
    }
  }
  const double m = median(ours);
  state.counters["MBps"] = m > 0 ? kRepeat * double(kRecord) / m / 1e6 : 0;
  if (!theirs.empty()) {
    const double p = median(theirs);
    state.counters["peer_MBps"] = p > 0 ? kRepeat * double(kRecord) / p / 1e6 : 0;
    state.counters["ratio"] = p > 0 ? m / p : 0;
  }
}

}  // namespace

BENCHMARK(BM_ZfsDecompress)->DenseRange(0, 3)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
