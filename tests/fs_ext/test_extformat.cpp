// The ext records decoded from crafted buffers: which superblocks mount and
// why the others do not, the sparse placement of superblock copies, extent
// lengths, directory entries that do not fit their block, attribute entries
// and values that do not fit their area, and the mode texts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "fs/ext/extformat.h"

using namespace vantrel;
using namespace vantrel::ext;

namespace {

// A sound revision-1 superblock of a 24 MiB volume of 1 KiB blocks.
std::vector<uint8_t> goodSuperblock() {
  // A zeroed buffer means that a field no row writes reads as 0, so the incompat word, the cluster
  // fields and the high half of the block count start out empty.
  std::vector<uint8_t> s(1024, 0);
  Put32(&s[0], 6144);      // inodes
  // The counts have to agree: 24575 blocks after the first data block make three groups of up to
  // 8192, and three groups of 2048 inodes give the 6144 above. Change one of them and the
  // expectations of the tests that start from this block shift too.
  Put32(&s[4], 24576);     // blocks
  Put32(&s[12], 1000);     // free blocks
  Put32(&s[16], 100);      // free inodes
  Put32(&s[20], 1);        // first data block
  Put32(&s[24], 0);        // 1 KiB blocks
  Put32(&s[32], 8192);     // blocks per group
  Put32(&s[40], 2048);     // inodes per group
  Put16(&s[56], 0xEF53);
  Put32(&s[76], 1);
  Put32(&s[84], 11);
  Put16(&s[88], 256);
  Put32(&s[100], 1);       // sparse superblocks
  return s;
}

// One row is one change to the sound block, so a refusal can be put down to that change. The
// change runs on a fresh copy; rows do not see each other's edits.
struct SuperblockCase {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> change;
  const char* why;  // nullptr: mounts
};

class SuperblockRows : public ::testing::TestWithParam<SuperblockCase> {};

// The reason is compared word for word, which also pins the order of the checks: a row fails when
// another check refuses its block first. Rewording a message in the parser means rewording it in
// the table below.
TEST_P(SuperblockRows, RefusedForItsReasonOrTaken) {
  std::vector<uint8_t> s = goodSuperblock();
  GetParam().change(s);
  TExtSuperblock sb;
  std::string why;
  const bool ok = parseSuperblock(s.data(), s.size(), sb, why);
  if (!GetParam().why) {
    EXPECT_TRUE(ok) << why;
  } else {
    EXPECT_FALSE(ok);
    EXPECT_EQ(why, GetParam().why);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ext, SuperblockRows,
    ::testing::Values(
        SuperblockCase{"sound", [](auto&) {}, nullptr},
        SuperblockCase{"magic", [](auto& s) { Put16(&s[56], 0xEF52); }, "not an ext4/3 superblock!"},
        SuperblockCase{"revision 2", [](auto& s) { Put32(&s[76], 2); }, "major revision not supported!"},
        // Revision 0 has 128-byte inodes whatever the field holds (0 on volumes of the 1990s).
        SuperblockCase{"revision 0 inode size 0",
                       [](auto& s) {
                         Put32(&s[76], 0);
                         Put16(&s[88], 0);
                       },
                       nullptr},
        SuperblockCase{"block size 128 KiB", [](auto& s) { Put32(&s[24], 7); },
                       "we think there's a problem with blocksize"},
        SuperblockCase{"blocks per group 1, huge block count",
                       [](auto& s) {
                         // With one block a group this count would make 4294967279 groups. The
                         // refusal must name the group size, not the size of the table that would
                         // follow from it.
                         Put32(&s[32], 1);
                         Put32(&s[4], 0xFFFFFFF0);
                       },
                       "we think there's a problem with blocksPerGroup"},
        SuperblockCase{"blocks per group 0", [](auto& s) { Put32(&s[32], 0); },
                       "we think there's a problem with blocksPerGroup"},
        SuperblockCase{"blocks per group above 524288", [](auto& s) { Put32(&s[32], 524289); },
                       "we think there's a problem with blocksPerGroup"},
        SuperblockCase{"blocks per group 8, huge block count: the table outgrows its group",
                       [](auto& s) {
                         // Eight blocks a group pass the check on blocksPerGroup itself. 99999
                         // blocks then make 12500 groups, whose 32-byte descriptors take 400000
                         // bytes, or 391 blocks of 1 KiB, far more than the 8 blocks of a group.
                         Put32(&s[32], 8);
                         Put32(&s[4], 100000);
                       },
                       "group descriptor table larger than its block group"},
        SuperblockCase{"inodes per group 0", [](auto& s) { Put32(&s[40], 0); },
                       "we think there's a problem with inodesPerGroup"},
        SuperblockCase{"inode size 512", [](auto& s) { Put16(&s[88], 512); }, nullptr},
        SuperblockCase{"inode size of the whole 1 KiB block", [](auto& s) { Put16(&s[88], 1024); }, nullptr},
        SuperblockCase{"inode size above the block", [](auto& s) { Put16(&s[88], 2048); },
                       "inode size should be a power of 2 and >= 128"},
        SuperblockCase{"inode size 384, not a power of 2", [](auto& s) { Put16(&s[88], 384); },
                       "inode size should be a power of 2 and >= 128"},
        SuperblockCase{"inode size 64", [](auto& s) { Put16(&s[88], 64); },
                       "inode size should be a power of 2 and >= 128"},
        SuperblockCase{"inode size 128", [](auto& s) { Put16(&s[88], 128); }, nullptr},
        // bigalloc: clusters of 2^n blocks; the group limits count clusters.
        SuperblockCase{"bigalloc, 8192 clusters of 64 KiB a group: 524288 blocks",
                       [](auto& s) {
                         // The write replaces the whole read-only feature word, so 0x201 repeats
                         // the sparse superblock bit and adds bigalloc (0x200). The cluster field
                         // is a shift from 1 KiB like the block size field: 1 KiB << 6 is 64 KiB,
                         // or 64 blocks.
                         Put32(&s[100], 0x201);
                         Put32(&s[28], 6);
                         Put32(&s[36], 8192);
                         Put32(&s[32], 8192 * 64);
                       },
                       nullptr},
        SuperblockCase{"bigalloc, 65536 clusters of 16 KiB a group: blocks per group above 524288",
                       [](auto& s) {
                         // A cluster is 16 blocks here, so a group has 1048576 blocks, twice the
                         // limit of 524288. It is taken because the limit is held against the
                         // 65536 clusters.
                         Put32(&s[100], 0x201);
                         Put32(&s[28], 4);
                         Put32(&s[36], 65536);
                         Put32(&s[32], 65536 * 16);
                       },
                       nullptr},
        SuperblockCase{"bigalloc, blocks per group not clusters times their blocks",
                       [](auto& s) {
                         // Blocks per group stay at the 8192 of the sound block, while 8192
                         // clusters of 16 blocks would need 131072.
                         Put32(&s[100], 0x201);
                         Put32(&s[28], 4);
                         Put32(&s[36], 8192);
                       },
                       "we think there's a problem with blocksPerGroup"},
        SuperblockCase{"bigalloc, clusters of 1 GiB",
                       [](auto& s) {
                         // 1 KiB << 20 is 1 GiB. Eight such clusters are 8 << 20 blocks, so the
                         // two group sizes agree and the cluster size is the one thing left to
                         // refuse.
                         Put32(&s[100], 0x201);
                         Put32(&s[28], 20);
                         Put32(&s[36], 8);
                         Put32(&s[32], 8u << 20);
                       },
                       "we think there's a problem with the cluster size"},
        SuperblockCase{"bigalloc, clusters smaller than the block",
                       [](auto& s) {
                         // Blocks become 1 KiB << 2 = 4 KiB while clusters are 1 KiB << 1 = 2 KiB,
                         // so a cluster would hold half a block.
                         Put32(&s[24], 2);
                         Put32(&s[100], 0x201);
                         Put32(&s[28], 1);
                         Put32(&s[36], 8192);
                       },
                       "we think there's a problem with the cluster size"},
        SuperblockCase{"bigalloc, clusters a group above 524288",
                       [](auto& s) {
                         // The cluster count is one above the limit, and blocks per group are kept
                         // at twice that count so that the mismatch between the two cannot be the
                         // cause of the refusal.
                         Put32(&s[100], 0x201);
                         Put32(&s[28], 1);
                         Put32(&s[36], 524289);
                         Put32(&s[32], 524289 * 2);
                       },
                       "we think there's a problem with blocksPerGroup"},
        SuperblockCase{"compression", [](auto& s) { Put32(&s[96], 1); }, "disk compression not supported!"},
        // Counts the kernel keeps lazily and recounts at mount: wrong ones do not stop it.
        SuperblockCase{"free inodes above inodes", [](auto& s) { Put32(&s[16], 6145); }, nullptr},
        SuperblockCase{"free blocks above blocks", [](auto& s) { Put32(&s[12], 24577); }, nullptr},
        SuperblockCase{"first data block beyond the volume", [](auto& s) { Put32(&s[20], 24576); },
                       "first data block beyond the volume"},
        SuperblockCase{"64-bit descriptor size 48", [](auto& s) {
                         // The descriptor size field counts on 64-bit volumes, so the flag has to
                         // be set with it. 48 lies between the 32-byte and 64-byte forms and is
                         // not a power of 2.
                         Put32(&s[96], kIncompat64Bit);
                         Put16(&s[254], 48);
                       },
                       "impossible group descriptor size"}),
    [](const auto& info) {
      std::string n = info.param.what;
      // GoogleTest accepts letters, digits and underscores in a parameter name and needs the names
      // to be unique, so two rows whose texts differ in punctuation alone would collide. The cast
      // keeps isalnum defined for negative char values.
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return n;
    });

TEST(ExtSuperblock, GeometryCountsGroupsFromTheFirstDataBlock) {
  std::vector<uint8_t> s = goodSuperblock();
  TExtSuperblock sb;
  std::string why;
  ASSERT_TRUE(parseSuperblock(s.data(), s.size(), sb, why));
  EXPECT_EQ(sb.blockSize, 1024u);
  // 24575 blocks after the boot block: three groups, the last one short.
  EXPECT_EQ(sb.groupCount, 3u);
  // Group g starts at the first data block plus g times the blocks per group: 1 + 2 * 8192 = 16385
  // for the last one.
  EXPECT_EQ(sb.groupFirstBlock(0), 1u);
  EXPECT_EQ(sb.groupFirstBlock(2), 16385u);
  EXPECT_EQ(sb.descriptorSize, 32u);
  // The high half of the block count belongs to 64-bit volumes only.
  Put32(&s[336], 1);
  ASSERT_TRUE(parseSuperblock(s.data(), s.size(), sb, why));
  // Had the high half been counted without the 64-bit flag, this would be 2^32 + 24576.
  EXPECT_EQ(sb.blocksCount, 24576u);
  // 4 KiB blocks: 131072 groups of 32768 blocks, a table of 2048 blocks.
  Put32(&s[96], kIncompat64Bit);
  // The 1 written to the high half above is still in the buffer and counts from here on. With the
  // low half set to 0 below, the block count comes from the high half alone: 1 << 32.
  Put16(&s[254], 64);
  // Blocks larger than 1 KiB put the superblock, at byte 1024, inside block 0, so the first group
  // starts there.
  Put32(&s[20], 0);
  Put32(&s[24], 2);
  Put32(&s[32], 32768);
  Put32(&s[4], 0);
  Put32(&s[12], 0);
  ASSERT_TRUE(parseSuperblock(s.data(), s.size(), sb, why)) << why;
  EXPECT_EQ(sb.blocksCount, 1ull << 32);
  EXPECT_EQ(sb.descriptorSize, 64u);
}

// Revision 0 fixes the inode size and the first inode: the fields of a
// later revision there are not read. Free counts above the totals are told
// (the search for lost volumes passes such copies over) but do not stop a mount.
TEST(ExtSuperblock, RevisionZeroInodeGeometryAndFreeCounts) {
  std::vector<uint8_t> s = goodSuperblock();
  Put32(&s[76], 0);
  Put32(&s[84], 0);
  Put16(&s[88], 0);
  TExtSuperblock sb;
  std::string why;
  ASSERT_TRUE(parseSuperblock(s.data(), s.size(), sb, why)) << why;
  EXPECT_EQ(sb.inodeSize, 128u);
  EXPECT_EQ(sb.firstInode, 11u);
  EXPECT_TRUE(freeCountsFit(sb));
  // A field of 0 could pass by being replaced with a default. 256 is a valid size in revision 1,
  // so still getting 128 shows that the field is ignored.
  Put16(&s[88], 256);
  ASSERT_TRUE(parseSuperblock(s.data(), s.size(), sb, why)) << why;
  EXPECT_EQ(sb.inodeSize, 128u);
  // Free blocks (12) and free inodes (16) are spoiled one at a time on a fresh block, so a missing
  // check on one cannot hide behind the other.
  for (int field : {12, 16}) {
    std::vector<uint8_t> c = goodSuperblock();
    Put32(&c[field], 0xFFFFFFF0);
    ASSERT_TRUE(parseSuperblock(c.data(), c.size(), sb, why)) << why;
    EXPECT_FALSE(freeCountsFit(sb)) << field;
  }
}

// The superblock is filled by hand and never parsed: the feature words and backupGroups are enough
// to steer the answer here.
TEST(ExtSuperblock, SparseCopiesInGroupsZeroOneAndPowersOfThreeFiveSevenOrWhereNamed) {
  TExtSuperblock sb;
  sb.featureRoCompat = kRoCompatSparseSuper;
  std::vector<uint32_t> with;
  for (uint32_t g = 0; g < 60; ++g)
    if (groupHasSuperblock(sb, g)) with.push_back(g);
  // Below 60 the powers are 3, 9, 27, then 5, 25, then 7, 49. Products such as 15, 21 and 45 must
  // stay out.
  EXPECT_EQ(with, (std::vector<uint32_t>{0, 1, 3, 5, 7, 9, 25, 27, 49}));
  sb.featureRoCompat = 0;
  // Without the sparse feature a copy is expected in groups the powers would leave out, such as 2
  // and 4.
  EXPECT_TRUE(groupHasSuperblock(sb, 2));
  EXPECT_TRUE(groupHasSuperblock(sb, 4));
  // sparse_super2: group 0 and the two groups the superblock names; none
  // when it names none.
  sb.featureRoCompat = kRoCompatSparseSuper;
  // Both features are set at once and sparse_super2 has to win: 3, 5, 7 and the other powers drop
  // out, and 30, which is no power, comes in.
  sb.featureCompat = kCompatSparseSuper2;
  sb.backupGroups[0] = 1;
  sb.backupGroups[1] = 30;
  with.clear();
  for (uint32_t g = 0; g < 60; ++g)
    if (groupHasSuperblock(sb, g)) with.push_back(g);
  EXPECT_EQ(with, (std::vector<uint32_t>{0, 1, 30}));
  // A 0 in backupGroups means no backup is named. Group 0 still answers yes because it holds the
  // primary.
  sb.backupGroups[0] = sb.backupGroups[1] = 0;
  with.clear();
  for (uint32_t g = 0; g < 60; ++g)
    if (groupHasSuperblock(sb, g)) with.push_back(g);
  EXPECT_EQ(with, (std::vector<uint32_t>{0}));
}

TEST(ExtGroupDesc, TheNarrowFormReadsWithHighHalvesZero) {
  std::vector<uint8_t> d(64, 0);
  Put32(&d[0], 100);
  Put32(&d[4], 101);
  Put32(&d[8], 102);
  Put32(&d[32], 7);  // a high half that only the 64-byte form reads
  // The size argument picks the form, not the buffer, which is 64 bytes both times. Reading the
  // high half here would give 7 * 2^32 + 100 in place of 100.
  const TExtGroupDesc narrow = parseGroupDesc(d.data(), 32);
  EXPECT_EQ(narrow.blockBitmap, 100u);
  EXPECT_EQ(narrow.inodeBitmap, 101u);
  EXPECT_EQ(narrow.inodeTable, 102u);
  const TExtGroupDesc wide = parseGroupDesc(d.data(), 64);
  EXPECT_EQ(wide.blockBitmap, 100u + (7ull << 32));
}

// Inode times as the kernel reads them: the 32-bit field signed, the extra
// field's epoch bits counted only where the inode's extra size reaches it.
TEST(ExtInode, TimesAreSignedAndTakeTheirEpochBits) {
  struct Row {
    uint32_t seconds;
    uint32_t extra;
    int64_t time;
  };
  // 0xFFFE7960 is -100000 as a signed number. 0x83AA7E80 is -2085978496 signed, and one epoch step
  // of 2^32 brings it to 2208988800. The epoch is the lowest two bits of the extra field; the bits
  // above hold nanoseconds, so 0xFFFFFFFC adds nothing to the seconds.
  for (const Row& r : {Row{1500000000, 0, 1500000000}, Row{0xFFFE7960, 0, -100000},
                       Row{0x7FFFFFFF, 0, 0x7FFFFFFF}, Row{0x83AA7E80, 1, 2208988800},  // 2040
                       Row{1000, 1, (1ll << 32) + 1000}, Row{5, 0xFFFFFFFC, 5}}) {
    EXPECT_EQ(inodeTime(r.seconds, r.extra), r.time) << r.seconds << " " << r.extra;
  }
  std::vector<uint8_t> raw(256, 0);
  Put32(&raw[16], 0x83AA7E80);  // mtime
  Put32(&raw[0x84], 1);         // ctime extra
  Put32(&raw[0x88], 1);         // mtime extra
  Put32(&raw[0x8C], 1);         // atime extra
  // The extra size counts from byte 128, and a field is read when its last byte lies within it:
  // the ctime extra ends at 0x88 (8), the mtime extra at 0x8C (12) and the atime extra at 0x90
  // (16). The last pass leaves 32 in the buffer, so in the check after the loop it is the length
  // of 128 that hides the fields.
  for (uint16_t extraSize : {0, 8, 12, 16, 32}) {
    Put16(&raw[128], extraSize);
    const TExtInodeFields f = parseInode(raw.data(), raw.size());
    EXPECT_EQ(f.ctimeExtra, extraSize >= 8 ? 1u : 0u) << extraSize;
    EXPECT_EQ(f.mtimeExtra, extraSize >= 12 ? 1u : 0u) << extraSize;
    EXPECT_EQ(f.atimeExtra, extraSize >= 16 ? 1u : 0u) << extraSize;
  }
  // A 128-byte inode has no extra fields.
  EXPECT_EQ(parseInode(raw.data(), 128).mtimeExtra, 0u);
}

TEST(ExtExtent, LengthsAboveTheMarkerAreUnwritten) {
  struct Row {
    uint16_t raw;
    uint32_t length;
    bool unwritten;
  };
  // 32768 is itself the longest written length. Above it the marker is taken off: 32769 is 1
  // unwritten block and 65535 is 32767. The rows on both sides of the marker catch a comparison
  // that is off by one.
  for (const Row& r : {Row{1, 1, false}, Row{32768, 32768, false}, Row{32769, 1, true}, Row{65535, 32767, true}}) {
    uint8_t e[12] = {};
    Put32(e, 10);
    Put16(e + 4, r.raw);
    // The physical block is split: its high 16 bits sit here, before the low 32 bits at byte 8,
    // which gives 2 * 2^32 + 5.
    Put16(e + 6, 2);
    Put32(e + 8, 5);
    const TExtentLeaf leaf = parseExtentLeaf(e);
    EXPECT_EQ(leaf.length, r.length) << r.raw;
    EXPECT_EQ(leaf.unwritten, r.unwritten) << r.raw;
    EXPECT_EQ(leaf.physical, (2ull << 32) + 5);
  }
}

// takenLen is the record length after decoding and is looked at only when the entry fits. It
// differs from the stored recLen for 64 KiB blocks, whose full length does not go into 16 bits.
struct DirEntryCase {
  const char* what;
  size_t blockBytes;
  uint32_t recLen;
  uint8_t nameLen;
  bool fits;
  uint32_t takenLen;
};

class DirEntryRows : public ::testing::TestWithParam<DirEntryCase> {};

TEST_P(DirEntryRows, FitsItsBlockOrNot) {
  const DirEntryCase& c = GetParam();
  // The filler doubles as the name: whatever length a row gives, the bytes after the 8-byte header
  // read as that many x.
  std::vector<uint8_t> block(c.blockBytes, 'x');
  Put32(&block[0], 12);
  Put16(&block[4], static_cast<uint16_t>(c.recLen));
  block[6] = c.nameLen;
  block[7] = 1;
  TExtDirEntry e;
  EXPECT_EQ(parseDirEntry(block.data(), block.size(), 0, e), c.fits);
  if (c.fits) {
    EXPECT_EQ(e.recLen, c.takenLen);
    EXPECT_EQ(e.name, std::string(c.nameLen, 'x'));
  }
}

// The header takes 8 bytes, so a record of 4 cannot hold it, and a name of 5 needs 13 where the
// record has 12. A stored 0 is refused in a 1 KiB block but stands for the whole block in one of
// 64 KiB, so the block size has to take part in the decoding.
INSTANTIATE_TEST_SUITE_P(Ext, DirEntryRows,
                         ::testing::Values(DirEntryCase{"whole block", 1024, 1024, 5, true, 1024},
                                           DirEntryCase{"record length 0", 1024, 0, 5, false, 0},
                                           DirEntryCase{"record length 4", 1024, 4, 0, false, 0},
                                           DirEntryCase{"past the block", 1024, 1028, 5, false, 0},
                                           DirEntryCase{"name longer than its record", 1024, 12, 5, false, 0},
                                           DirEntryCase{"64 KiB block stored as 0", 65536, 0, 5, true, 65536},
                                           DirEntryCase{"64 KiB block stored as 65535", 65536, 65535, 5, true,
                                                        65536}));

// --- extended attributes

// An in-inode area: the magic, then entries; values counted from the first entry.
std::vector<uint8_t> inodeArea(size_t size, uint8_t index, const std::string& name, uint16_t valueOffset,
                               uint32_t valueSize, uint32_t valueInode = 0) {
  // The first entry starts at byte 4, after the magic. Its fixed part is 16 bytes, which puts the
  // name at byte 20.
  std::vector<uint8_t> a(size, 0);
  Put32(&a[0], kXattrMagic);
  a[4] = static_cast<uint8_t>(name.size());
  a[5] = index;
  Put16(&a[6], valueOffset);
  Put32(&a[8], valueInode);
  Put32(&a[12], valueSize);
  std::memcpy(&a[20], name.data(), name.size());
  // The fill is cut at the end of the area, so rows with impossible sizes do not write past the
  // buffer. The letters depend on the absolute position, so a value read from a shifted offset
  // does not compare equal.
  for (size_t i = 4 + valueOffset; i < size && i < 4 + valueOffset + valueSize; ++i) a[i] = static_cast<uint8_t>('A' + i % 26);
  return a;
}

TEST(ExtXattr, InodeAreaValueFoundAndBoundedByTheCaller) {
  std::vector<uint8_t> a = inodeArea(100, kXattrIndexSystem, "data", 40, 30);
  std::vector<uint8_t> v;
  ASSERT_TRUE(findInodeXattr(a.data(), a.size(), kXattrIndexSystem, "data", 1 << 24, v));
  // Offset 40 counts from the first entry at byte 4, so the 30 bytes run from 44 to 74.
  EXPECT_EQ(v, std::vector<uint8_t>(a.begin() + 44, a.begin() + 74));
  // A limit below the value's size shortens the result instead of refusing it, and the 30 bytes
  // already in v are replaced, not added to.
  ASSERT_TRUE(findInodeXattr(a.data(), a.size(), kXattrIndexSystem, "data", 7, v));
  EXPECT_EQ(v.size(), 7u);
  // Another name space or name is not the attribute.
  EXPECT_FALSE(findInodeXattr(a.data(), a.size(), 1, "data", 100, v));
  EXPECT_FALSE(findInodeXattr(a.data(), a.size(), kXattrIndexSystem, "dat", 100, v));
}

// nameLen is written over the length inodeArea derived from the name, so an entry can claim more
// name bytes than it has.
struct XattrBadCase {
  const char* what;
  uint16_t valueOffset;
  uint32_t valueSize;
  uint32_t valueInode;
  uint8_t nameLen;
};

class XattrBadRows : public ::testing::TestWithParam<XattrBadCase> {};

// The entry is tried in both places an attribute can lie, because the base of the value offset
// differs between them and so does the bound.
TEST_P(XattrBadRows, OutsideItsAreaIsNoAttribute) {
  const XattrBadCase& c = GetParam();
  std::vector<uint8_t> a = inodeArea(100, kXattrIndexSystem, "data", c.valueOffset, c.valueSize, c.valueInode);
  a[4] = c.nameLen;
  std::vector<uint8_t> v;
  EXPECT_FALSE(findInodeXattr(a.data(), a.size(), kXattrIndexSystem, "data", 1 << 24, v));
  EXPECT_TRUE(v.empty());
  // The same entry in a block: its values count from the block start.
  std::vector<uint8_t> block(1024, 0);
  Put32(&block[0], kXattrMagic);
  // The 20 bytes are the 16-byte entry and the 4 bytes of "data". Entries in a block start at byte
  // 32, after a longer header than the bare magic of the inode area.
  std::memcpy(&block[32], &a[4], 20);
  // The shift moves the value to the end of the block and keeps the row's meaning: offset 90
  // becomes 1015, and 1015 + 10 ends one byte past 1024. Offset 40 becomes 965, where 10 bytes
  // fit, so there the row with value inode 77 has to be refused for that inode.
  Put16(&block[34], static_cast<uint16_t>(c.valueOffset + 925));
  EXPECT_FALSE(findBlockXattr(block.data(), block.size(), kXattrIndexSystem, "data", 1 << 24, v));
}

// The wrapping size needs care in the bounds check: 40 + 0xFFFFFFFF is 39 in 32 bits, which would
// seem to fit. In the inode area the value at offset 90 ends at 4 + 90 + 10 = 104, past the 100
// bytes.
INSTANTIATE_TEST_SUITE_P(Ext, XattrBadRows,
                         ::testing::Values(XattrBadCase{"oversized value", 40, 0xFFFFFF, 0, 4},
                                           XattrBadCase{"value past the end", 90, 10, 0, 4},
                                           XattrBadCase{"value size wraps", 40, 0xFFFFFFFF, 0, 4},
                                           XattrBadCase{"value in an inode of its own", 40, 10, 77, 4},
                                           XattrBadCase{"name past the end", 40, 10, 0, 250}));

TEST(ExtXattr, BlockEntriesFollowAtFourByteStrides) {
  // Two entries in a block: "user.x" (name length 1, padded to 20 bytes), then "system.data".
  std::vector<uint8_t> b(1024, 0);
  Put32(&b[0], kXattrMagic);
  b[32] = 1;
  b[33] = 1;
  Put16(&b[34], 1000);
  Put32(&b[40], 3);
  b[48] = 'x';
  // The first entry takes 16 + 1 = 17 bytes, rounded up to 20, so the second starts at 32 + 20 =
  // 52. A reader that stepped by 17 would land in the padding at 49 and miss it.
  b[52] = 4;
  b[53] = kXattrIndexSystem;
  // Value offsets in a block count from the block's start, so 900 here is the same 900 that
  // "hello" is copied to below.
  Put16(&b[54], 900);
  Put32(&b[60], 5);
  std::memcpy(&b[68], "data", 4);
  std::memcpy(&b[900], "hello", 5);
  std::vector<uint8_t> v;
  ASSERT_TRUE(findBlockXattr(b.data(), b.size(), kXattrIndexSystem, "data", 100, v));
  EXPECT_EQ(std::string(v.begin(), v.end()), "hello");
}

// The texts are compared to the letter, including the comma after "may:". In octal the first two
// modes are 0100644 and 040755.
TEST(ExtModeText, PiecesFollowTheModeBits) {
  EXPECT_EQ(modeAttributesText(0x81A4, 0, 0, 0),
            "UID=0 GID=0, (ACL=0), regular file, user may: , read, write, group may: , read, other may: , read");
  EXPECT_EQ(modeAttributesText(0x41ED, 1000, 100, 0),
            "UID=1000 GID=100, (ACL=0), directory, user may: , read, write, execute, group may: , read, execute, "
            "other may: , read, execute");
  // The first 36 characters end just after "symbolic link,", which leaves the permission texts out
  // of this check.
  EXPECT_EQ(modeAttributesText(0xA1FF, 0, 0, 5).substr(0, 36), "UID=0 GID=0, (ACL=5), symbolic link,");
  // 0x8E00 is a regular file (0x8000) with the three special bits 0x800, 0x400 and 0x200 and no
  // permission bits, so the "may:" pieces are left out altogether.
  EXPECT_EQ(modeAttributesText(0x8E00, 0, 0, 0),
            "UID=0 GID=0, (ACL=0), regular file, user id set, group id set, sticky bit set");
  EXPECT_EQ(modeAttributesText(0x1000, 0, 0, 0), "UID=0 GID=0, (ACL=0), fifo");
}

}  // namespace
