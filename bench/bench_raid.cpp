// BM_Raid5Read/<degraded>: sequential reads (1 MiB requests through the disk
//   layer) of a 4-member RAID5 (left-symmetric, 64 KiB stripes, first sector
//   63) over members in memory, cut from raid128m.img by the simulator; /1
//   with member 2 missing, so a quarter of the data is rebuilt from parity.
//   Checked: the RAID disk gives the volume back. Peer: `dd bs=1M` of the
//   page-cached volume, the same bytes read without a RAID in between.
// BM_RaidProbe: a probing of 180 combinations (5 first sectors x 6 stripe
//   sizes x 6 parity rotations) over 3 members in memory (the same volume,
//   left-symmetric, 128-sector stripes, first sector 63). Checked: every
//   combination is made and rated. (Which layout wins depends on the data;
//   the tests check that on md-split members.) No open program probes RAID
//   layouts: no peer.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/userpath.h"
#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "disk/raiddisk.h"
#include "disk/raidsim.h"

using namespace vantrel;
using namespace vantrel::bench;

namespace {

constexpr int kRounds = 5;

// Members of the volume as the simulator cuts them, copied into memory.
struct MemoryMembers {
  MemoryMembers(const std::string& image, const TRAIDParameters& layout) {
    TRawFileDisk source(image);
    TDiskManager manager;
    auto params = std::make_unique<TRAIDParameters>();
    params->assign(layout);
    TRAIDSimulator sim(&manager, &source, std::move(params));
    dataBlocks = sim.getMemberDataBlocks();
    for (TDisk* m : sim.memberDisks) {
      std::vector<uint8_t> bytes(static_cast<size_t>(m->getSize()));
      m->open(false);
      m->readBlocks(0, m->getBlockCount(), bytes.data());
      m->close();
      disks.push_back(std::make_unique<TMemoryDisk>(std::move(bytes)));
    }
  }
  void attach(TRAIDDisk& raid, const TRAIDParameters& layout, int missing = -1) {
    for (size_t i = 0; i < disks.size(); ++i)
      raid.setDisk(static_cast<uint8_t>(i), static_cast<int>(i) == missing ? nullptr : disks[i].get());
    raid.setParameters(layout);
  }
  uint64_t dataBlocks = 0;
  std::vector<std::unique_ptr<TMemoryDisk>> disks;
};

std::vector<uint8_t> fileBytes(const std::string& path, size_t size) {
  std::vector<uint8_t> bytes(size);
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  const size_t got = std::fread(bytes.data(), 1, size, f);
  std::fclose(f);
  bytes.resize(got);
  return bytes;
}

void BM_Raid5Read(benchmark::State& state) {
  const bool degraded = state.range(0) == 1;
  state.SetLabel(degraded ? "degraded" : "healthy");
  const std::string image = imageOrSkip(state, "raid128m.img");
  if (image.empty()) return;
  const TRAIDParameters layout(TRAIDType::RAID5, 4, 63, 128, TParityRotation::backwarddyn);
  MemoryMembers members(image, layout);
  TRAIDDisk raid("bench");
  members.attach(raid, layout, degraded ? 2 : -1);
  const int64_t bytes = raid.getSize();
  std::vector<uint8_t> buffer(1 << 20);
  const int64_t chunkBlocks = static_cast<int64_t>(buffer.size()) / 512;
  std::vector<uint8_t> all;
  const auto readRAID = [&](bool keep) {
    if (!raid.open(false)) return false;
    bool ok = true;
    for (int64_t b = 0; b < raid.getBlockCount() && ok; b += chunkBlocks) {
      const int64_t k = std::min(chunkBlocks, raid.getBlockCount() - b);
      ok = raid.readBlocks(b, k, buffer.data());
      if (keep) all.insert(all.end(), buffer.begin(), buffer.begin() + k * 512);
    }
    raid.close();
    return ok;
  };
  const auto dd = [&] {
    return runTo({"dd", "if=" + image, "of=/dev/null", "bs=1M", "count=" + std::to_string(bytes >> 20)}, "") == 0;
  };
  if (!readRAID(true) || all != fileBytes(image, static_cast<size_t>(bytes))) {
    state.SkipWithError("the RAID disk does not give the volume back");
    return;
  }
  all = {};
  dd();  // the page cache holds the volume
  for (auto _ : state) {
    TPairedTimes times;
    if (!runPaired(kRounds, [&] { return readRAID(false); }, dd, times)) state.SkipWithError("a round failed");
    reportPaired(state, times, static_cast<double>(bytes));
    state.counters["MB_per_s"] = static_cast<double>(bytes) / times.oursMedian() / 1e6;
  }
}
BENCHMARK(BM_Raid5Read)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RaidProbe(benchmark::State& state) {
  const std::string image = imageOrSkip(state, "raid128m.img");
  if (image.empty()) return;
  const TRAIDParameters layout(TRAIDType::RAID5, 3, 63, 128, TParityRotation::backwarddyn);
  MemoryMembers members(image, layout);
  TRAIDDisk raid("bench");
  members.attach(raid, layout);
  const auto probe = [&] {
    return raid.probeParameters(TRAIDType::RAID5, "0 10 63 1024 1088", "16 32 64 128 256 512", 0x7E, false) &&
           raid.combinations.size() == 180;
  };
  if (!probe()) {
    state.SkipWithError("the probing did not make 180 combinations");
    return;
  }
  for (auto _ : state) {
    const double seconds = secondsOf([&] { probe(); });
    state.SetIterationTime(seconds);
    state.counters["combinations_per_s"] = 180 / seconds;
  }
}
BENCHMARK(BM_RaidProbe)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
