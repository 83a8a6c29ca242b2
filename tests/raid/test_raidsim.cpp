// The RAID simulator: member sizes, the zeros before the first sector, parity
// chunks, names, and that a RAID disk over its members gives the source back.
#include <gtest/gtest.h>

#include <vector>

#include "disk/memorydisk.h"
#include "disk/raiddisk.h"
#include "disk/raidsim.h"
#include "foundation/utils.h"
#include "raidtestutil.h"

using namespace vantrel;
using namespace vantrel::raidtest;

TEST(RAIDSimulator, MembersOfWholeStripesAfterTheFirstSectors) {
  const std::vector<uint8_t> source = randomBytes(10000 * 512, 3);
  TMemoryDisk src(source);
  TDiskManager manager;
  TRAIDSimulator sim(&manager, &src,
                     std::make_unique<TRAIDParameters>(TRAIDType::RAID5, 3, 63, 128, TParityRotation::backwarddyn));
  EXPECT_EQ(sim.getMemberDataBlocks(), 4992u);
  ASSERT_EQ(sim.memberDisks.size(), 3u);
  ASSERT_EQ(manager.getDiskCount(), 3);
  for (size_t i = 0; i < 3; ++i) {
    TDisk* m = sim.memberDisks[i];
    EXPECT_EQ(m->getBlockCount(), 5055);
    EXPECT_EQ(m->getID(), Format("%s_%.2d", sim.getName(), i));
    EXPECT_EQ(manager.getDiskByID(m->getID()), m);
    EXPECT_EQ(m->getName(), Format("%s_%.2d_%s", sim.getName(), i, src.getName()));
    EXPECT_EQ(getDiskClassName(m), "TRAIDSimulatorDisk");
    EXPECT_FALSE(m->open(true));
    const std::vector<uint8_t> bytes = readAll(*m);
    EXPECT_TRUE(AllBytesEqual(bytes.data(), 63 * 512, 0));
    EXPECT_FALSE(AllBytesEqual(bytes.data() + 63 * 512, 512, 0));
  }
  EXPECT_EQ(src.getLockCount(), 0u);

  // Each row: the parity chunk is the XOR of the row's data chunks.
  std::vector<std::vector<uint8_t>> members;
  for (TDisk* m : sim.memberDisks) members.push_back(readAll(*m));
  for (uint64_t row = 0; row < 4992 / 128; ++row) {
    std::vector<uint8_t> x(128 * 512, 0);
    for (const auto& m : members) XorBuffer(x.data(), m.data() + (63 + row * 128) * 512, 128 * 512);
    ASSERT_TRUE(AllBytesEqual(x.data(), static_cast<int64_t>(x.size()), 0)) << row;
  }

  // A RAID disk over the members gives blocks 0..9983 back, also without any one member.
  for (int missing = -1; missing < 3; ++missing) {
    TRAIDDisk raid("");
    for (uint8_t i = 0; i < 3; ++i) raid.setDisk(i, i == missing ? nullptr : sim.memberDisks[i]);
    raid.setParameters(sim.getParameters());
    ASSERT_EQ(raid.getBlockCount(), 9984);
    EXPECT_EQ(readAll(raid), std::vector<uint8_t>(source.begin(), source.begin() + 9984 * 512)) << missing;
  }
}

TEST(RAIDSimulator, RunningNamesAndUnusableLayouts) {
  TMemoryDisk src(std::vector<uint8_t>(4096 * 512));
  TDiskManager manager;
  TRAIDSimulator a(&manager, &src, std::make_unique<TRAIDParameters>(TRAIDType::RAID0, 2, 0, 64, TParityRotation::none));
  TRAIDSimulator b(&manager, &src, std::make_unique<TRAIDParameters>(TRAIDType::RAID0, 2, 0, 64, TParityRotation::none));
  const int first = std::stoi(a.getName().substr(7));
  EXPECT_EQ(a.getName(), Format("RAIDSIM%.2d", first));
  EXPECT_EQ(b.getName(), Format("RAIDSIM%.2d", first + 1));
  EXPECT_NE(manager.getDiskByID(Format("RAIDSIM%.2d_01", first + 1)), nullptr);
  EXPECT_EQ(a.getMemberDataBlocks(), 2048u);

  // A stripe size of 0 makes no members instead of dividing by it.
  TRAIDSimulator none(&manager, &src, std::make_unique<TRAIDParameters>(TRAIDType::RAID0, 2, 0, 0, TParityRotation::none));
  EXPECT_TRUE(none.memberDisks.empty());
}
