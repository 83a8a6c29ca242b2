// Members of real volumes (mkfs.fat + mcopy, mke2fs -d) split by an
// independent script that follows the published Linux md layouts: the RAID
// disk gives the volume back, also with a RAID5 member gone; the simulator
// cuts the same members byte for byte; the FAT reader mounts the assembled
// disk and lists what The Sleuth Kit lists on the original.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/rawfiledisk.h"
#include "disk/raiddisk.h"
#include "disk/raidsim.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatitems.h"
#include "raidtestutil.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;
using namespace vantrel::raidtest;
using namespace vantrel::fattest;

namespace {

// volume and name are the first two parts of a member's file name. chunk becomes the stripe size
// and offset the first sector of the layout, both in sectors.
struct SplitSet {
  const char* volume;
  const char* name;
  TRAIDType type;
  TParityRotation rotation;  // the md layout in this program's terms
  uint8_t members;
  uint32_t chunk;
  int64_t offset;
};

// left-symmetric is backwarddyn, left-asymmetric backward, right-asymmetric forward.
const SplitSet kSets[] = {
    {"fat", "r5ls3_63", TRAIDType::RAID5, TParityRotation::backwarddyn, 3, 128, 63},
    {"fat", "r5ls4_2048", TRAIDType::RAID5, TParityRotation::backwarddyn, 4, 64, 2048},
    {"fat", "r5la3_0", TRAIDType::RAID5, TParityRotation::backward, 3, 32, 0},
    {"fat", "r5ra4_63", TRAIDType::RAID5, TParityRotation::forward, 4, 128, 63},
    {"fat", "r0x2_63", TRAIDType::RAID0, TParityRotation::none, 2, 128, 63},
    {"fat", "r0x3_2048", TRAIDType::RAID0, TParityRotation::none, 3, 16, 2048},
    {"ext", "r5ls3_63", TRAIDType::RAID5, TParityRotation::backwarddyn, 3, 128, 63},
    {"ext", "r0x3_2048", TRAIDType::RAID0, TParityRotation::none, 3, 16, 2048},
};

class RAIDMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    // raidFixtureDir() reports trouble through error. A fatal failure in SetUp() keeps the test
    // body from running, so no test works with an unusable dir_.
    std::string error;
    dir_ = raidFixtureDir(error);
    ASSERT_TRUE(error.empty()) << error;
  }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }
  // m counts from 0: member 0 of the first set is "fat_r5ls3_63_0.img".
  std::string memberFile(const SplitSet& s, int m) const {
    return file(std::string(s.volume) + "_" + s.name + "_" + std::to_string(m) + ".img");
  }
  // The caller owns the disks. A TRAIDDisk is handed plain pointers to them, so the tests declare
  // this vector before the RAID disk and it is destroyed after it.
  std::vector<std::unique_ptr<TRawFileDisk>> openMembers(const SplitSet& s) const {
    std::vector<std::unique_ptr<TRawFileDisk>> out;
    for (int m = 0; m < s.members; ++m) out.push_back(std::make_unique<TRawFileDisk>(memberFile(s, m)));
    return out;
  }
  // Sets no disk order of its own, so member m belongs in slot m.
  static TRAIDParameters layoutOf(const SplitSet& s) {
    return TRAIDParameters(s.type, s.members, s.offset, s.chunk, s.rotation);
  }
  std::string dir_;
};

std::vector<uint8_t> bytesOf(const std::string& path) {
  const std::string s = readFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace

TEST_F(RAIDMembers, TheRAIDDiskGivesTheVolumeBackAlsoWithoutAMember) {
  for (const SplitSet& s : kSets) {
    SCOPED_TRACE(std::string(s.volume) + " " + s.name);
    const std::vector<uint8_t> volume = bytesOf(file(std::string(s.volume) + ".img"));
    auto members = openMembers(s);
    const bool parity = s.rotation != TParityRotation::none;
    // -1 matches no member and stands for the complete set. Without parity the bound is 0, so that
    // is the only pass; a RAID5 of three runs -1, 0, 1 and 2.
    for (int missing = -1; missing < (parity ? s.members : 0); ++missing) {
      LogCapture log;
      TRAIDDisk raid("");
      for (uint8_t m = 0; m < s.members; ++m) raid.setDisk(m, m == missing ? nullptr : members[m].get());
      raid.setParameters(layoutOf(s));
      // The RAID disk counts whole rows only, so a volume must fill its last row in each set that
      // uses it. For "fat" the rows hold 256, 192, 64, 384, 256 and 48 data sectors, so its size
      // has to be a multiple of 768 sectors.
      ASSERT_EQ(raid.getSize(), static_cast<int64_t>(volume.size()));
      EXPECT_TRUE(readAll(raid) == volume) << "member missing: " << missing;
      EXPECT_EQ(raid.getErrorCounter(), 0);
      EXPECT_EQ(problemLines(log), "");
    }
  }
}

TEST_F(RAIDMembers, TheSimulatorCutsTheSameMembersByteForByte) {
  for (const SplitSet& s : kSets) {
    SCOPED_TRACE(std::string(s.volume) + " " + s.name);
    TRawFileDisk source(file(std::string(s.volume) + ".img"));
    // The simulator gets plain pointers to the manager and the source, so both are declared before
    // it and outlive it; the layout is moved into it.
    TDiskManager manager;
    auto layout = std::make_unique<TRAIDParameters>();
    layout->assign(layoutOf(s));
    TRAIDSimulator sim(&manager, &source, std::move(layout));
    // The loop below indexes memberDisks by member, so a wrong count has to end the test here.
    ASSERT_EQ(sim.memberDisks.size(), s.members);
    for (int m = 0; m < s.members; ++m)
      EXPECT_TRUE(readAll(*sim.memberDisks[static_cast<size_t>(m)]) == bytesOf(memberFile(s, m))) << "member " << m;
  }
}

TEST_F(RAIDMembers, TheFATReaderMountsTheAssembledDisk) {
  const auto theirs = pathTable(runFls(file("fat.img")));
  // Two empty tables would compare equal, so the reference listing must first prove to be a full
  // one.
  ASSERT_GT(theirs.size(), 300u);
  for (const SplitSet& s : kSets) {
    // Compared as a std::string because != on two char pointers would compare addresses.
    if (std::string(s.volume) != "fat") continue;
    SCOPED_TRACE(s.name);
    LogCapture log;
    auto members = openMembers(s);
    TRAIDDisk raid("");
    // One member gone where parity can stand in for it.
    for (uint8_t m = 0; m < s.members; ++m)
      raid.setDisk(m, s.rotation != TParityRotation::none && m == 1 ? nullptr : members[m].get());
    raid.setParameters(layoutOf(s));
    ASSERT_TRUE(raid.open(false));
    {
      // The volume reads through the RAID disk, so this block ends its life before raid.close().
      TFATVolume volume(&raid, nullptr);
      ASSERT_TRUE(volume.mount(true, true));
      EXPECT_EQ(volume.Name, "RAIDVOL");
      const PathTable ours = mountedPathTable(volume.RootItem());
      EXPECT_TRUE(ours == theirs) << pathDifferences(ours, theirs);
    }
    raid.close();
    // Checked after close(), so problems logged while closing count too.
    EXPECT_EQ(problemLines(log), "");
  }
}
