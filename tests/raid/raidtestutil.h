// Members for the RAID tests: disks in memory with a known pattern, disks
// that fail reads of some blocks, and member sets cut by the simulator.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <memory>
#include <random>
#include <vector>

#include "disk/memorydisk.h"
#include "disk/raiddisk.h"
#include "disk/raidsim.h"
#include "foundation/utils.h"
#include "tests/common/fixturecache.h"

namespace vantrel::raidtest {

// Each block names its member and its number in every 16 bytes.
inline std::vector<uint8_t> patternBlocks(uint32_t member, int64_t blocks) {
  std::vector<uint8_t> bytes(static_cast<size_t>(blocks) * 512);
  for (int64_t b = 0; b < blocks; ++b)
    for (int i = 0; i < 512; i += 16) {
      uint8_t* p = bytes.data() + b * 512 + i;
      std::memcpy(p, &member, 4);
      std::memcpy(p + 4, &b, 8);
      std::memcpy(p + 12, &i, 4);
    }
  return bytes;
}

inline std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(size);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

class PatternDisk : public TMemoryDisk {
 public:
  PatternDisk(uint32_t member, int64_t blocks) : TMemoryDisk(patternBlocks(member, blocks)) {}
  std::vector<uint8_t> blockBytes(int64_t b) {
    return std::vector<uint8_t>(bytes().begin() + b * 512, bytes().begin() + (b + 1) * 512);
  }
};

// Reads touching blocks from..to (inclusive) fail.
class FailingDisk : public TMemoryDisk {
 public:
  FailingDisk(std::vector<uint8_t> bytes, int64_t from, int64_t to)
      : TMemoryDisk(std::move(bytes)), from_(from), to_(to) {}

 protected:
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
    if (first <= to_ && first + count - 1 >= from_) return false;
    return TMemoryDisk::readBlocksImpl(first, count, buffer);
  }

 private:
  int64_t from_;
  int64_t to_;
};

// The whole disk, read through readBlocks in pieces of 100 blocks.
inline std::vector<uint8_t> readAll(TDisk& disk) {
  std::vector<uint8_t> out(static_cast<size_t>(disk.getSize()));
  if (!disk.open(false)) return {};
  const int64_t n = disk.getBlockCount();
  for (int64_t b = 0; b < n; b += 100) {
    const int64_t k = std::min<int64_t>(100, n - b);
    disk.readBlocks(b, k, out.data() + b * disk.getBlockSize());
  }
  disk.close();
  return out;
}

// The members the simulator cuts from a source in memory, copied into disks of their own.
class SimulatedSet {
 public:
  SimulatedSet(const std::vector<uint8_t>& source, const TRAIDParameters& layout) {
    layout_.assign(layout);
    TMemoryDisk src(source);
    TDiskManager manager;
    auto params = std::make_unique<TRAIDParameters>();
    params->assign(layout);
    TRAIDSimulator sim(&manager, &src, std::move(params));
    for (TDisk* m : sim.memberDisks) members_.push_back(std::make_unique<TMemoryDisk>(readAll(*m)));
  }
  std::vector<uint8_t> memberBytes(size_t i) { return members_.at(i)->bytes(); }
  TMemoryDisk& member(size_t i) { return *members_.at(i); }
  void attach(TRAIDDisk& raid) {
    for (size_t i = 0; i < members_.size(); ++i) raid.setDisk(static_cast<uint8_t>(i), members_[i].get());
    raid.setParameters(layout_);
  }

 private:
  TRAIDParameters layout_;
  std::vector<std::unique_ptr<TMemoryDisk>> members_;
};

// The folder of the members raid_fixtures.sh splits, built once per version
// of the fixture script and of the split script; "" and the failure in error.
inline const std::string& raidFixtureDir(std::string& error) {
  static std::string dir;
  static std::string failure;
  static bool done = false;
  if (!done) {
    const std::string fixtures = std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/";
    std::ifstream in(fixtures + "raid_split.py", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    char hash[32];
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(text.str()));
    dir = vantrel::testing::buildFixturesOnce(fixtures + "raid_fixtures.sh", std::string("raid-") + hash, failure);
    done = true;
  }
  error = failure;
  return dir;
}

}  // namespace vantrel::raidtest
