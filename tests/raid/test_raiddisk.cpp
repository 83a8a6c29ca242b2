// The virtual RAID disk over members in memory: geometry, the block mapping,
// missing and unreadable members, validation, and that it never writes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "disk/memorydisk.h"
#include "disk/raiddisk.h"
#include "disk/raidsim.h"
#include "raidtestutil.h"
#include "tests/common/logcapture.h"

using namespace vantrel;
using namespace vantrel::raidtest;
using vantrel::testing::LogCapture;

TEST(RAIDDisk, NamesFlagsAndAnEmptyStart) {
  TRAIDDisk a("product");
  TRAIDDisk b("product");
  EXPECT_EQ(b.getRAIDNumber(), a.getRAIDNumber() + 1);
  EXPECT_EQ(a.getID(), Format("RAID%.2d", a.getRAIDNumber()));
  EXPECT_EQ(a.getName(), a.getID());
  EXPECT_EQ(a.getProductID(), "product");
  EXPECT_EQ(a.getBlockCount(), 0);
  EXPECT_EQ(a.getBlockSize(), 512u);
  EXPECT_TRUE(a.getFlags() & dfRAID);
  EXPECT_TRUE(a.isWhole());
  EXPECT_EQ(a.getDiskType(), TDiskType::RAID);
  EXPECT_EQ(getDiskClassName(&a), "TRaidDisk");
  // No members, no layout: nothing to read, and nothing divides by zero.
  ASSERT_TRUE(a.open(false));
  std::vector<uint8_t> buf(512);
  EXPECT_FALSE(a.readBlocks(0, 1, buf.data()));
  a.close();
}

TEST(RAIDDisk, StripingWithoutParityAndAMissingMember) {
  PatternDisk m0(0, 1000);
  PatternDisk m1(1, 1000);
  TRAIDDisk raid("");
  raid.setDisk(0, &m0);
  raid.setDisk(1, &m1);
  raid.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 63, 128, TParityRotation::none));
  // (1000 - 63) blocks per member, whole stripes only: 7 x 128.
  EXPECT_EQ(raid.getBlockCount(), 2 * 896);

  ASSERT_TRUE(raid.open(false));
  std::vector<uint8_t> block(512);
  ASSERT_TRUE(raid.readBlocks(200, 1, block.data()));
  EXPECT_EQ(block, m1.blockBytes(63 + 0 * 128 + 72));
  ASSERT_TRUE(raid.readBlocks(1791, 1, block.data()));
  EXPECT_EQ(block, m1.blockBytes(63 + 6 * 128 + 127));

  // Member 1 missing: its stripes read as zeros, member 0's still come.
  raid.setDisk(1, nullptr);
  std::vector<uint8_t> all(static_cast<size_t>(raid.getBlockCount()) * 512, 0xAA);
  ASSERT_TRUE(raid.readBlocks(0, raid.getBlockCount(), all.data()));
  for (int64_t b : {int64_t{0}, int64_t{127}, int64_t{256}, int64_t{1650}})
    EXPECT_EQ(std::vector<uint8_t>(all.begin() + b * 512, all.begin() + (b + 1) * 512), m0.blockBytes(63 + (b / 256) * 128 + b % 128));
  for (int64_t b : {int64_t{128}, int64_t{255}, int64_t{384}, int64_t{1791}})
    EXPECT_TRUE(AllBytesEqual(all.data() + b * 512, 512, 0)) << b;
  raid.close();
}

TEST(RAIDDisk, ParityRebuildsOneMissingMemberAndTwoGiveZeros) {
  const std::vector<uint8_t> source = randomBytes(6000 * 512, 7);
  for (TParityRotation r : {TParityRotation::forward, TParityRotation::backward, TParityRotation::forwarddyn,
                            TParityRotation::backwarddyn, TParityRotation::forwarddelay,
                            TParityRotation::backwarddelay}) {
    SCOPED_TRACE(ParityRotationName(r));
    SimulatedSet set(source, TRAIDParameters(TRAIDType::RAID5, 3, 63, 128, r));
    const int64_t size = 5888 * 512;  // whole rows: (6000 / 2) / 128 * 128 per member
    for (int missing = -1; missing < 3; ++missing) {
      TRAIDDisk raid("");
      set.attach(raid);
      if (missing >= 0) raid.setDisk(static_cast<uint8_t>(missing), nullptr);
      ASSERT_EQ(raid.getSize(), size);
      EXPECT_EQ(readAll(raid), std::vector<uint8_t>(source.begin(), source.begin() + size)) << "missing " << missing;
    }
  }
  LogCapture log;
  SimulatedSet set(source, TRAIDParameters(TRAIDType::RAID5, 3, 63, 128, TParityRotation::backwarddyn));
  TRAIDDisk raid("");
  set.attach(raid);
  raid.setDisk(0, nullptr);
  raid.setDisk(2, nullptr);
  const std::vector<uint8_t> got = readAll(raid);
  // Stripe 0 lies on position 0 (missing), stripe 1 on position 1 (present).
  EXPECT_TRUE(AllBytesEqual(got.data(), 128 * 512, 0));
  EXPECT_TRUE(std::equal(got.begin() + 128 * 512, got.begin() + 256 * 512, source.begin() + 128 * 512));
  EXPECT_TRUE(log.has(TLogLevel::DEBUG, "Error: not enough disks to compute data by parity"));
  EXPECT_EQ(raid.getErrorCounter(), 0);
}

// A member that cannot read some of its blocks: never stale bytes as data.
TEST(RAIDDisk, AnUnreadableMemberIsRebuiltFromParityOrReadsAsAFailure) {
  const std::vector<uint8_t> source = randomBytes(6000 * 512, 11);
  const TRAIDParameters layout(TRAIDType::RAID5, 3, 63, 128, TParityRotation::backwarddyn);
  SimulatedSet set(source, layout);
  const int64_t size = 5888 * 512;
  const std::vector<uint8_t> expected(source.begin(), source.begin() + size);

  // Member 1 as a copy that fails at blocks 300..340: rebuilt from the others.
  // The data is whole: nothing counts as unread, which a save would take
  // for zeros in the file.
  FailingDisk bad(set.memberBytes(1), 300, 340);
  {
    TRAIDDisk raid("");
    set.attach(raid);
    raid.setDisk(1, &bad);
    const int64_t unread = UnreadBytesOnThisThread();
    EXPECT_EQ(readAll(raid), expected);
    EXPECT_EQ(raid.getErrorCounter(), 0);
    EXPECT_EQ(UnreadBytesOnThisThread(), unread);
  }
  // Once the member lists the blocks as bad (its reads then succeed with
  // zeros there), the data still comes from parity.
  EXPECT_GT(bad.getBadBlockMan().getCount(), 0);
  {
    TRAIDDisk raid("");
    set.attach(raid);
    raid.setDisk(1, &bad);
    const int64_t unread = UnreadBytesOnThisThread();
    EXPECT_EQ(readAll(raid), expected);
    EXPECT_EQ(UnreadBytesOnThisThread(), unread);
  }
  // With another member missing nothing can rebuild it: zeros, an error, a failed read.
  {
    FailingDisk bad2(set.memberBytes(1), 300, 340);
    TRAIDDisk raid("");
    set.attach(raid);
    raid.setDisk(1, &bad2);
    raid.setDisk(0, nullptr);
    ASSERT_TRUE(raid.open(false));
    // In row 2 position 1 holds data; its member blocks 319..446 start with the 22 bad ones.
    uint64_t stripe = 0;
    ASSERT_TRUE(raid.getParameters().computeStripeBlock(1, 2, stripe));
    const int64_t first = static_cast<int64_t>(stripe) * 128;
    std::vector<uint8_t> buf(128 * 512, 0xAA);
    const int64_t unread = UnreadBytesOnThisThread();
    EXPECT_FALSE(raid.readRAIDBlocks(static_cast<uint64_t>(first), 128, buf.data(), false));
    EXPECT_TRUE(AllBytesEqual(buf.data(), static_cast<int64_t>(buf.size()), 0));
    EXPECT_GT(raid.getErrorCounter(), 0);
    EXPECT_GT(UnreadBytesOnThisThread(), unread) << "zeros in place of data count as unread";
    // Through the disk layer the failure narrows block by block: the bad
    // blocks read as zeros and go on the RAID disk's bad-block list.
    std::fill(buf.begin(), buf.end(), 0xAA);
    raid.readBlocks(first, 128, buf.data());
    for (int64_t b = 0; b < 22; ++b) EXPECT_TRUE(AllBytesEqual(buf.data() + b * 512, 512, 0)) << b;
    EXPECT_EQ(std::memcmp(buf.data() + 22 * 512, source.data() + (first + 22) * 512, 106 * 512), 0);
    EXPECT_TRUE(raid.getBadBlockMan().isBadBlock(first));
    EXPECT_FALSE(raid.getBadBlockMan().isBadBlock(first + 22));
    raid.close();
  }
  // Without parity a failed member read is a failed read of the RAID disk.
  {
    PatternDisk m0(0, 1000);
    FailingDisk m1(PatternDisk(1, 1000).bytes(), 100, 100);
    TRAIDDisk raid("");
    raid.setDisk(0, &m0);
    raid.setDisk(1, &m1);
    raid.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 0, 64, TParityRotation::none));
    ASSERT_TRUE(raid.open(false));
    // Member 1's block 100 is offset 36 of its row 1: stripe 3, virtual blocks 192..255.
    std::vector<uint8_t> buf(64 * 512, 0xAA);
    const int64_t unread = UnreadBytesOnThisThread();
    EXPECT_FALSE(raid.readRAIDBlocks(192, 64, buf.data(), false));
    EXPECT_TRUE(AllBytesEqual(buf.data(), static_cast<int64_t>(buf.size()), 0));
    EXPECT_GT(raid.getErrorCounter(), 0);
    EXPECT_GT(UnreadBytesOnThisThread(), unread);
    std::fill(buf.begin(), buf.end(), 0xAA);
    raid.readBlocks(192, 64, buf.data());
    EXPECT_TRUE(AllBytesEqual(buf.data() + 36 * 512, 512, 0));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 512), PatternDisk(1, 1000).blockBytes(64));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 37 * 512, buf.begin() + 38 * 512), PatternDisk(1, 1000).blockBytes(101));
    raid.close();
  }
  // A member that keeps no bad-block list reads the rest of the stripe and
  // hands back zeros for the bad block: without parity that read stands,
  // and only the bad block counts as unread.
  {
    PatternDisk m0(0, 1000);
    FailingDisk m1(PatternDisk(1, 1000).bytes(), 100, 100);
    m1.AutoAddBadBlocks = false;
    TRAIDDisk raid("");
    raid.setDisk(0, &m0);
    raid.setDisk(1, &m1);
    raid.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 0, 64, TParityRotation::none));
    ASSERT_TRUE(raid.open(false));
    std::vector<uint8_t> buf(64 * 512, 0xAA);
    const int64_t unread = UnreadBytesOnThisThread();
    EXPECT_TRUE(raid.readRAIDBlocks(192, 64, buf.data(), false));
    EXPECT_EQ(UnreadBytesOnThisThread(), unread + 512);
    EXPECT_TRUE(AllBytesEqual(buf.data() + 36 * 512, 512, 0));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 512), PatternDisk(1, 1000).blockBytes(64));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 37 * 512, buf.begin() + 38 * 512), PatternDisk(1, 1000).blockBytes(101));
    raid.close();
  }
}

TEST(RAIDDisk, BlockCountsOfStripedAndConcatenatedSets) {
  PatternDisk small(0, 1000);
  PatternDisk large(1, 1500);
  for (const char* order : {"1-2", "2-1"}) {
    TRAIDDisk raid("");
    raid.setDisk(0, &small);
    raid.setDisk(1, &large);
    TRAIDParameters p(TRAIDType::RAID0, 2, 0, 8, TParityRotation::none);
    ASSERT_TRUE(p.setDiskOrderText(order));
    raid.setParameters(p);
    EXPECT_EQ(raid.getBlockCount(), 2000) << order;
    raid.setParameters(TRAIDParameters(TRAIDType::RAID5, 2, 0, 8, TParityRotation::forward));
    EXPECT_EQ(raid.getBlockCount(), 1000) << order;
  }

  PatternDisk j0(0, 1000);
  PatternDisk j1(1, 500);
  TRAIDDisk jbod("");
  jbod.setDisk(0, &j0);
  jbod.setDisk(1, &j1);
  TRAIDParameters p(TRAIDType::JBOD, 2, 0, 0, TParityRotation::none);
  p.setFirstSector(0, 10);
  jbod.setParameters(p);
  ASSERT_EQ(jbod.getBlockCount(), 1490);
  ASSERT_TRUE(jbod.open(false));
  std::vector<uint8_t> buf(3 * 512);
  ASSERT_TRUE(jbod.readBlocks(989, 3, buf.data()));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 512), j0.blockBytes(999));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 512, buf.begin() + 1024), j1.blockBytes(0));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1024, buf.end()), j1.blockBytes(1));
  EXPECT_FALSE(jbod.readBlocks(1489, 2, buf.data()));  // past the end
  jbod.close();
  // A missing member contributes nothing.
  jbod.setDisk(0, nullptr);
  EXPECT_EQ(jbod.getBlockCount(), 500);
}

TEST(RAIDDisk, ValidationFlagsMixedBlockSizesAndFirstSectorsBeyondTheMember) {
  LogCapture log;
  PatternDisk m0(0, 1000);
  TMemoryDisk m1(std::vector<uint8_t>(100 * 4096), 4096);
  TRAIDDisk raid("");
  raid.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 0, 16, TParityRotation::none));
  raid.setDisk(0, &m0);
  EXPECT_EQ(raid.validationFlags, 0u);
  raid.setDisk(1, &m1);
  EXPECT_EQ(raid.getBlockSize(), 4096u);
  EXPECT_EQ(raid.validationFlags & TRAIDDisk::vfMixedBlockSizes, TRAIDDisk::vfMixedBlockSizes);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TRAIDDisk.validateAndUpdate: validation failed!"));

  // A first sector past the end of a member: 0 usable blocks, not a wrapped count.
  log.clear();
  PatternDisk m2(2, 100);
  TRAIDDisk beyond("");
  beyond.setDisk(0, &m0);
  beyond.setDisk(1, &m2);
  TRAIDParameters p(TRAIDType::RAID0, 2, 0, 16, TParityRotation::none);
  p.setFirstSector(1, 200);
  beyond.setParameters(p);
  EXPECT_EQ(beyond.getBlockCount(), 0);
  EXPECT_EQ(beyond.validationFlags, TRAIDDisk::vfFirstSectorBeyondMember);
  EXPECT_TRUE(log.contains("first sector 200 of position 1 lies beyond the 100 blocks"));
  p.raidType = TRAIDType::JBOD;
  beyond.setParameters(p);
  EXPECT_EQ(beyond.getBlockCount(), 1000);
}

// A member whose blocks are of another size than the RAID disk's (a 4096-byte
// sector disk beside images of 512-byte sectors) is never read into the RAID
// disk's buffers: its blocks would overrun them, or leave part unfilled.
// It reads as an unreadable member: zeros and a failed read, or rebuilt from
// parity; the probing samples it as zeros.
TEST(RAIDDisk, AMemberOfAnotherBlockSizeReadsAsUnreadable) {
  class CountingDisk : public TMemoryDisk {
   public:
    using TMemoryDisk::TMemoryDisk;
    int reads = 0;

   protected:
    bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
      ++reads;
      return TMemoryDisk::readBlocksImpl(first, count, buffer);
    }
  };
  struct Case {
    const char* name;
    TRAIDType type;
    TParityRotation rotation;
    bool bigLast;        // the member of 4096-byte blocks is set last: the RAID disk takes its size
    int64_t first;       // the blocks read
    int64_t count;
    bool readOK;         // false: the blocks of the other size read as zeros and the read fails
  } cases[] = {
      {"RAID0, 512-byte disk, 4096-byte member", TRAIDType::RAID0, TParityRotation::none, false, 0, 32, false},
      {"RAID0, 4096-byte disk, 512-byte member", TRAIDType::RAID0, TParityRotation::none, true, 0, 2, false},
      {"JBOD, 512-byte disk, 4096-byte member", TRAIDType::JBOD, TParityRotation::none, false, 1000, 16, false},
      {"JBOD, 4096-byte disk, 512-byte member", TRAIDType::JBOD, TParityRotation::none, true, 0, 2, false},
      // The 4096-byte member's stripes are rebuilt from the other two.
      {"RAID5, 512-byte disk, 4096-byte member", TRAIDType::RAID5, TParityRotation::backwarddyn, false, 0, 64, true},
      {"RAID5, 4096-byte disk, 512-byte members", TRAIDType::RAID5, TParityRotation::backwarddyn, true, 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    PatternDisk small0(0, 1000);
    PatternDisk small2(2, 1000);
    CountingDisk big(std::vector<uint8_t>(200 * 4096, 0xAB), 4096);
    const bool parity = c.type == TRAIDType::RAID5;
    const uint8_t n = parity ? 3 : 2;
    TRAIDDisk raid("");
    raid.setParameters(TRAIDParameters(c.type, n, 0, 16, c.rotation));
    if (c.bigLast) {
      raid.setDisk(0, &small0);
      if (parity) raid.setDisk(2, &small2);
      raid.setDisk(1, &big);
    } else {
      raid.setDisk(1, &big);
      if (parity) raid.setDisk(2, &small2);
      raid.setDisk(0, &small0);
    }
    EXPECT_EQ(raid.validationFlags & TRAIDDisk::vfMixedBlockSizes, TRAIDDisk::vfMixedBlockSizes);
    const size_t bytes = static_cast<size_t>(c.count) * raid.getBlockSize();
    // What lies past the requested blocks must stay as it was.
    std::vector<uint8_t> buf(bytes + 64 * 4096, 0xEE);
    ASSERT_TRUE(raid.open(false));
    EXPECT_EQ(raid.readBlocks(c.first, c.count, buf.data()), c.readOK);
    EXPECT_TRUE(AllBytesEqual(buf.data() + bytes, static_cast<int64_t>(buf.size() - bytes), 0xEE));
    if (c.readOK) {
      // Row 0 of left-symmetric over 3 members: stripe 1 lies on member 1,
      // the parity on member 2; it is the XOR of members 0 and 2 there.
      for (int64_t b = 0; b < 16; ++b) {
        std::vector<uint8_t> want = small0.blockBytes(b);
        XorBuffer(want.data(), small2.blockBytes(b).data(), 512);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + (16 + b) * 512, buf.begin() + (17 + b) * 512), want);
      }
      EXPECT_EQ(raid.getErrorCounter(), 0);
    } else {
      EXPECT_GT(raid.getErrorCounter(), 0);
    }
    if (!c.bigLast) EXPECT_EQ(big.reads, 0);
    raid.close();
    // The probing samples it as zeros, with a word why.
    if (!c.bigLast) {
      ASSERT_TRUE(raid.probeParameters(c.type == TRAIDType::JBOD ? TRAIDType::RAID0 : c.type, "0", "16",
                                       rotationBit(c.rotation), false));
      EXPECT_EQ(big.reads, 0);
      EXPECT_TRUE(log.contains("has blocks of 4096 bytes, not 512"));
    }
  }
}

TEST(RAIDDisk, ReadOnlyMembersOpenedAndClosedWithIt) {
  LogCapture log;
  PatternDisk m0(0, 1000);
  PatternDisk m1(1, 1000);
  PatternDisk m2(2, 1000);
  TRAIDDisk raid("");
  raid.setDisk(0, &m0);
  raid.setDisk(1, &m1);
  raid.setParameters(TRAIDParameters(TRAIDType::RAID0, 2, 0, 16, TParityRotation::none));

  EXPECT_FALSE(raid.open(true));
  EXPECT_EQ(m0.getLockCount(), 0u);
  ASSERT_TRUE(raid.open(false));
  EXPECT_EQ(m0.getLockCount(), 1u);
  EXPECT_FALSE(m0.isOpenWritable());
  std::vector<uint8_t> buf(512, 0);
  EXPECT_FALSE(raid.writeBlocks(0, 1, buf.data()));
  EXPECT_EQ(m0.blockBytes(0), PatternDisk(0, 1000).blockBytes(0));
  // A member exchanged while open is opened in its place.
  raid.setDisk(1, &m2);
  EXPECT_EQ(m1.getLockCount(), 0u);
  EXPECT_EQ(m2.getLockCount(), 1u);
  ASSERT_TRUE(raid.readBlocks(16, 1, buf.data()));
  EXPECT_EQ(buf, m2.blockBytes(0));
  raid.close();
  EXPECT_EQ(m0.getLockCount(), 0u);
  EXPECT_EQ(m2.getLockCount(), 0u);
  EXPECT_TRUE(log.contains("TRAIDDisk.openImpl"));
  EXPECT_TRUE(log.contains("TRAIDDisk.closeImpl"));

  log.clear();
  raid.dump();
  EXPECT_TRUE(log.contains("productID: "));
  EXPECT_TRUE(log.contains("  idx01: "));
  EXPECT_TRUE(log.contains("type: RAID0"));
}

TEST(RAIDDisk, TheReferenceLayoutNamesTheStripeOfEachMember) {
  const std::vector<uint8_t> source = randomBytes(3000 * 512, 5);
  SimulatedSet set(source, TRAIDParameters(TRAIDType::RAID5, 3, 63, 128, TParityRotation::backwarddyn));
  TMemoryDisk reference(source);
  TRAIDDisk raid("");
  set.attach(raid);
  raid.refDisk = &reference;
  LogCapture log;
  raid.determineRefDiskLayout();
  EXPECT_TRUE(log.contains("TRAIDDisk.determineRefDiskLayout - stripeSectors=128, cols=3"));
  EXPECT_TRUE(log.contains("row 0000 (0000):  0     1     *     "));
  EXPECT_TRUE(log.contains("row 0001 (0256):  3     *     2     "));
  EXPECT_TRUE(log.contains("row 0002 (0512):  *     4     5     "));
  // Past the source the reference is empty.
  EXPECT_TRUE(log.contains("row 0020 (5120):  --ref empty--"));
  EXPECT_EQ(reference.getLockCount(), 0u);
}
