// Spanned image sets: one member shown at a time, identity texts, the 60-bit
// offset rule of the device hook, disk members, a set that would read itself,
// missing members, read-only behaviour and the cache over a set.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "disk/cacheddisk.h"
#include "disk/spanneddisk.h"
#include "foundation/utils.h"
#include "disktestutil.h"
#include "imagetestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// Opens the device hook, which the set keeps protected.
class ProbeSet : public TSpannedDisk {
 public:
  using TSpannedDisk::TSpannedDisk;
  bool hookRead(int64_t first, int64_t count, void* buffer) { return readBlocksImpl(first, count, buffer); }
};

class SpannedSet : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("one"));
    std::filesystem::create_directories(dir_.file("two"));
    a_ = patternBytes(2048, 512);
    b_ = patternBytes(4096, 512);
    for (auto& x : b_) x = static_cast<uint8_t>(x ^ 0x5A);
    writeFile(aPath(), a_);
    writeFile(bPath(), b_);
  }
  std::string aPath() const { return dir_.file("one/a.img"); }
  std::string bPath() const { return dir_.file("two/b.bin"); }

  TempDir dir_;
  std::vector<uint8_t> a_;
  std::vector<uint8_t> b_;
};

}  // namespace

TEST_F(SpannedSet, ShowsOneMemberAtATime) {
  TSpannedDisk set({aPath(), bPath()}, "3", 0, false);
  EXPECT_EQ(set.getLockCount(), 1u);
  EXPECT_TRUE(set.hasSubDisks());
  EXPECT_EQ(set.getSubDiskCount(), 2);
  EXPECT_EQ(set.getBlockSize(), 512u);
  EXPECT_EQ(set.getBlockCount(), 2048);
  EXPECT_EQ(set.getFlags() & (dfImage | dfisWhole), dfImage | dfisWhole);
  std::vector<uint8_t> buf(8 * 512);
  ASSERT_TRUE(set.readBlocks(2040, 8, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), a_.end() - 8 * 512));
  EXPECT_FALSE(set.readBlocks(2048, 1, buf.data()));

  set.selectSubDisk(1);
  EXPECT_EQ(set.getBlockCount(), 4096);
  EXPECT_EQ(set.getSubDiskSize(), 2 * 1024 * 1024);
  ASSERT_TRUE(set.readBlocks(4088, 8, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), b_.end() - 8 * 512));
  ASSERT_TRUE(set.readBlocks(0, 8, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), b_.begin()));

  set.selectSubDisk(0);
  EXPECT_EQ(set.getBlockCount(), 2048);
  ASSERT_TRUE(set.readBlocks(0, 8, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), a_.begin()));
  // A member that does not exist shows nothing.
  set.selectSubDisk(7);
  EXPECT_EQ(set.getBlockCount(), 0);
  EXPECT_FALSE(set.readBlocks(0, 1, buf.data()));
  set.close();
  EXPECT_EQ(set.getLockCount(), 0u);
}

TEST_F(SpannedSet, IdentityNamesTheMemberFiles) {
  TSpannedDisk set({aPath(), bPath()}, "3", 0, false);
  EXPECT_EQ(set.getID(), "SpannedDisk_3(a.img; b.bin)");
  EXPECT_EQ(set.getName(), "SpannedDisk_3(a.img; b.bin)");
  writeFile(dir_.file("c.raw"), patternBytes(16, 512));
  set.addSubDiskFile(dir_.file("c.raw"), false);
  EXPECT_EQ(set.getID(), "SpannedDisk_3(a.img; b.bin; c.raw)");
  EXPECT_EQ(set.getName(), "SpannedDisk_3(a.img; b.bin; c.raw)");
  EXPECT_EQ(set.getSubDiskCount(), 3);
  // A member added to an open set is opened with it, and read.
  set.selectSubDisk(2);
  std::vector<uint8_t> buf(512);
  ASSERT_TRUE(set.readBlocks(15, 1, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), patternBytes(16, 512).end() - 512));
  set.close();

  TSpannedDisk unnumbered({aPath()}, "", 0, false);
  EXPECT_EQ(unnumbered.getID(), "SpannedDisk_(a.img)");
  unnumbered.close();
}

TEST_F(SpannedSet, TheHookAddressesOnlyTheLowSixtyBits) {
  ProbeSet set({aPath(), bPath()}, "1", 0, false);
  std::vector<uint8_t> buf(512, 0xCC);
  const int64_t far = (int64_t{1} << 51) + 1;  // byte offset 2^60 + 512
  ASSERT_TRUE(set.hookRead(far, 1, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), a_.begin() + 512));
  EXPECT_FALSE(set.readBlocks(far, 1, buf.data()));
  // Past the member, the hook fails with zeros.
  std::fill(buf.begin(), buf.end(), 0xCC);
  EXPECT_FALSE(set.hookRead(2048, 1, buf.data()));
  EXPECT_TRUE(AllBytesEqual(buf.data(), 512, 0));
  EXPECT_FALSE(set.hookRead(-1, 1, buf.data()));
  set.close();
}

TEST_F(SpannedSet, DiskMembersAndTheSetItself) {
  TMemoryDisk big(patternBytes(64, 4096), 4096);
  TSpannedDisk set({aPath()}, "2", 0, false);
  set.addSubDisk(&big, false);
  EXPECT_EQ(big.getLockCount(), 1u);
  EXPECT_EQ(set.getSubDiskCount(), 2);
  EXPECT_EQ(set.getMember(1).name, big.getSourceName());
  set.selectSubDisk(1);
  EXPECT_EQ(set.getBlockSize(), 4096u);
  EXPECT_EQ(set.getBlockCount(), 64);
  std::vector<uint8_t> buf(2 * 4096);
  ASSERT_TRUE(set.readBlocks(62, 2, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), big.bytes().end() - 2 * 4096));

  // The set, a cache over it or one of its partitions would read itself without end.
  LogCapture log;
  set.addSubDisk(&set, false);
  TCachedDisk cache(&set, 64 * 1024, 4096);
  set.addSubDisk(&cache, false);
  auto part = std::make_unique<TPartition>("p", &set, 0, 7);
  set.addSubDisk(part.get(), false);
  EXPECT_EQ(set.getSubDiskCount(), 2);
  EXPECT_TRUE(log.contains("a spanned set cannot hold itself as a member"));
  // Nor through another set that holds it.
  TSpannedDisk outer({bPath()}, "4", 0, false);
  outer.addSubDisk(&set, false);
  ASSERT_EQ(outer.getSubDiskCount(), 2);
  set.addSubDisk(&outer, false);
  EXPECT_EQ(set.getSubDiskCount(), 2);
  outer.selectSubDisk(1);
  ASSERT_TRUE(outer.readBlocks(0, 1, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4096, big.bytes().begin()));
  outer.close();
  part.reset();

  set.close();
  EXPECT_EQ(big.getLockCount(), 0u);
  ASSERT_TRUE(set.open(false));
  EXPECT_EQ(big.getLockCount(), 1u);
  set.close();
  EXPECT_EQ(big.getLockCount(), 0u);
}

TEST_F(SpannedSet, AMissingMemberLeavesTheSetClosedAndUncreated) {
  const std::string missing = dir_.file("missing.img");
  LogCapture log;
  TSpannedDisk set({aPath(), missing, bPath()}, "5", 0, false);
  EXPECT_EQ(set.getLockCount(), 0u);
  EXPECT_TRUE(log.contains("image file not found: " + missing));
  EXPECT_FALSE(PathExistsUNC(missing));
  EXPECT_FALSE(set.getMember(0).handle != INVALID_HANDLE_VALUE);  // closed again
  std::vector<uint8_t> buf(8 * 512, 0xCC);
  EXPECT_FALSE(set.readBlocks(0, 8, buf.data()));
  EXPECT_TRUE(AllBytesEqual(buf.data(), static_cast<int64_t>(buf.size()), 0));
}

TEST_F(SpannedSet, TheSetIsReadOnly) {
  const std::string missing = dir_.file("new.img");
  LogCapture log;
  TSpannedDisk set({aPath(), missing}, "6", 0, true);
  // Neither created nor opened writable.
  EXPECT_FALSE(PathExistsUNC(missing));
  EXPECT_TRUE(log.contains("spanned image sets are read-only"));
  TSpannedDisk good({aPath()}, "7", 0, true);
  ASSERT_EQ(good.getLockCount(), 1u);
  EXPECT_FALSE(good.isOpenWritable());
  std::vector<uint8_t> buf(512, 0x77);
  EXPECT_FALSE(good.writeBlocks(0, 1, buf.data()));
  EXPECT_EQ(good.getLockCount(), 1u);
  EXPECT_TRUE(readFile(aPath()) == a_);
  good.addSubDiskFile(dir_.file("made.img"), true);
  EXPECT_FALSE(PathExistsUNC(dir_.file("made.img")));
  good.close();
}

TEST_F(SpannedSet, RequestedSizeAndModificationIndicator) {
  TSpannedDisk set({aPath(), bPath()}, "8", 512 * 1024, false);
  EXPECT_EQ(set.getMember(0).memberBlockCount, 1024);
  EXPECT_EQ(set.getMember(1).memberBlockCount, 1024);
  EXPECT_EQ(set.getModificationIndicator(),
            static_cast<uint64_t>(FileDateUNC(aPath())) + static_cast<uint64_t>(FileDateUNC(bPath())));
  set.close();
}

TEST_F(SpannedSet, TheCacheKeepsMembersApart) {
  TSpannedDisk set({aPath(), bPath()}, "9", 0, false);
  TCachedDisk cache(&set, 256 * 1024, 32 * 1024);
  std::vector<uint8_t> buf(4096);
  ASSERT_TRUE(cache.read(0, 4096, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), a_.begin()));
  cache.selectSubDisk(1);
  EXPECT_EQ(cache.getBlockCount(), 4096);
  ASSERT_TRUE(cache.read(0, 4096, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), b_.begin()));
  ASSERT_TRUE(cache.read(2 * 1024 * 1024 - 4096, 4096, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), b_.end() - 4096));
  set.close();
}
