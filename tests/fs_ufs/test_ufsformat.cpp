// The UFS records on crafted bytes: magic numbers and byte orders, the
// cylinder-group arithmetic, the superblock checks (with their log texts),
// and the directory-block parse with the names removals left in the slack.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "foundation/bytes.h"
#include "fs/ufs/ufsformat.h"
#include "fs/ufs/ufsinode.h"
#include "fs/ufs/ufsvolume.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::ufs;

namespace {

TEST(UfsFormat, MagicNumbersNameVariantAndByteOrder) {
  struct Case {
    uint32_t stored;
    int32_t version;
    bool big;
  };
  for (const Case& c : {Case{0x00011954, 1, false}, Case{0x54190100, 1, true}, Case{0x05231994, 1, false},
                        Case{0x94192305, 1, true}, Case{0x19540119, 2, false}, Case{0x19015419, 2, true},
                        Case{0x12345678, -1, false}}) {
    const TMagicClass m = classifyMagic(c.stored);
    EXPECT_EQ(m.version, c.version) << std::hex << c.stored;
    if (c.version > 0) { EXPECT_EQ(m.bigEndian, c.big) << std::hex << c.stored; }
  }
}

TEST(UfsFormat, CylinderGroupArithmetic) {
  TUfsGeometry g;
  g.magic = g.flavourKey = kMagicUfs2;
  g.sblkno = 40;
  g.fragmentSize = 2048;
  g.fsbtodb = 2;
  g.fragsPerGroup = 1000;
  EXPECT_EQ(g.cgSuperblockPosition(0), 81920u);
  EXPECT_EQ(g.cgSuperblockStart(3), 3040u);
  // The sector shift plays no part: makefs -S 4096 stores 0 for 4 KiB fragments.
  g.fsbtodb = 0;
  g.fragmentSize = 4096;
  EXPECT_EQ(g.cgSuperblockPosition(3), 3040u * 4096);
  // UFS1 staggers the groups: offset step x (group AND NOT mask).
  TUfsGeometry u1;
  u1.magic = u1.flavourKey = kMagic44Bsd;
  u1.fragsPerGroup = 1000;
  u1.cgOffset = 16;
  u1.cgMask = ~uint32_t{3};
  EXPECT_EQ(u1.cgStart(6), 6000u + 16 * 2);
  // Inode positions: group, then the fragment and index inside it.
  u1.inodesPerGroup = 64;
  u1.inodesPerFragment = 8;
  u1.iblkno = 24;
  EXPECT_EQ(u1.inodeFragmentAddress(70), u1.cgStart(1) + 24 + 0);
  EXPECT_EQ(u1.inodeFragmentIndex(70), 6u);
  EXPECT_EQ(u1.inodeSize(), 128u);
  EXPECT_EQ(g.inodeSize(), 256u);
  EXPECT_THROW(checkedMul(UINT64_MAX, 2), std::overflow_error);
}

TEST(UfsFormat, PowersOfTwoAndEntryLengths) {
  for (uint64_t v : {0ull, 1ull, 2ull, 512ull, 4096ull, 1ull << 31}) EXPECT_TRUE(isPowerOfTwo(v)) << v;
  for (uint64_t v : {3ull, 6ull, 1000ull, 4097ull}) EXPECT_FALSE(isPowerOfTwo(v)) << v;
  // The name and its terminating zero, rounded up to 4.
  EXPECT_EQ(neededEntryLength(1), 12u);
  EXPECT_EQ(neededEntryLength(2), 12u);
  EXPECT_EQ(neededEntryLength(3), 12u);
  EXPECT_EQ(neededEntryLength(4), 16u);
  EXPECT_EQ(neededEntryLength(8), 20u);
}

TEST(UfsFormat, EntryNameLengthByFormat) {
  const uint8_t dot[] = {2, 0, 0, 0, 12, 0, 4, 1, '.', 0, 0, 0};
  const TDirEntryHeader bsd = parseDirEntryHeader(dot, TByteOrder{false}, true);
  EXPECT_EQ(bsd.type, 4);
  EXPECT_EQ(bsd.nameLength, 1);
  const uint8_t old[] = {2, 0, 0, 0, 12, 0, 1, 0, '.', 0, 0, 0};
  EXPECT_EQ(parseDirEntryHeader(old, TByteOrder{false}, false).nameLength, 1);
  const uint8_t oldBig[] = {0, 0, 0, 2, 0, 12, 0, 1, '.', 0, 0, 0};
  const TDirEntryHeader b = parseDirEntryHeader(oldBig, TByteOrder{true}, false);
  EXPECT_EQ(b.inode, 2u);
  EXPECT_EQ(b.recordLength, 12);
  EXPECT_EQ(b.nameLength, 1);
}

// A superblock of a UFS2 with the given sizes (little-endian).
std::vector<uint8_t> superblock(uint32_t bsize, uint32_t fsize, uint32_t cgCount = 1) {
  std::vector<uint8_t> sb(kSuperblockSize, 0);
  Put32(sb.data() + 1372, kMagicUfs2);
  Put32(sb.data() + 48, bsize);
  Put32(sb.data() + 52, fsize);
  Put32(sb.data() + 56, fsize ? bsize / fsize : 0);
  Put32(sb.data() + 44, cgCount);
  Put32(sb.data() + 96, 3);
  Put32(sb.data() + 120, 64);
  Put32(sb.data() + 184, 64);
  Put32(sb.data() + 188, 4096);
  Put64(sb.data() + 1080, 4096);
  return sb;
}

TEST(UfsFormat, SuperblockChecksAndTheirTexts) {
  struct Case {
    uint32_t bsize, fsize, cgCount;
    const char* text;  // nullptr: accepted
  };
  for (const Case& c : {Case{65536, 4096, 1, "Too many fragments per block"},
                        Case{32768, 4096, 1, nullptr},
                        Case{2048, 512, 1, "s_bsize should be greather than 4096"},
                        Case{8192, 3000, 1, "s_fsize should be a power of 2"},
                        Case{65536, 8192, 1, nullptr},
                        Case{8192, 256, 1, "s_fsize should be between 512 and 65536"},
                        Case{131072, 16384, 1, "s_bsize should be at most 65536"},
                        Case{12288, 2048, 1, "s_bsize should be a power of 2"},
                        // 4096 fragments cannot hold 500 groups of 4096.
                        Case{8192, 1024, 500, "the cylinder-group count does not match the file-system size"}}) {
    vantrel::testing::LogCapture log;
    TMemoryDisk disk(std::vector<uint8_t>(1 << 20));
    disk.open(false);
    TUFSVolume volume(&disk, nullptr);
    const std::vector<uint8_t> sb = superblock(c.bsize, c.fsize, c.cgCount);
    EXPECT_EQ(volume.parseSuperblock(sb.data(), kSuperblockSize, true, 65536), c.text == nullptr) << c.bsize;
    if (c.text) {
      EXPECT_FALSE(volume.parseSuperblock(sb.data(), kSuperblockSize, false, 65536));
      EXPECT_TRUE(log.has(TLogLevel::DEBUG, c.text)) << c.text;
    }
  }
  std::vector<uint8_t> swapped = superblock(8192, 1024);
  Put32(swapped.data() + 1372, 0x19015419);
  TMemoryDisk disk(std::vector<uint8_t>(1 << 20));
  TUFSVolume volume(&disk, nullptr);
  volume.parseSuperblock(swapped.data(), kSuperblockSize, true, 65536);
  EXPECT_EQ(volume.version, 2);
  EXPECT_FALSE(volume.parseSuperblock(swapped.data(), kSuperblockSize - 1, true, 65536));
}

// A volume over a memory disk whose block 1 (bytes 4096-8191) is one
// directory block of 4.4BSD entries.
class DirBlock : public ::testing::Test {
 protected:
  void entry(uint32_t at, uint32_t ino, uint16_t reclen, const std::string& name, uint8_t type = 8) {
    uint8_t* p = bytes_.data() + 4096 + at;
    Put32(p, ino);
    Put16(p + 4, reclen);
    p[6] = type;
    p[7] = static_cast<uint8_t>(name.size());
    std::memcpy(p + 8, name.data(), name.size());
  }
  std::vector<std::string> names(uint32_t limit = 4096) {
    TMemoryDisk disk(bytes_);
    disk.open(false);
    TUFSVolume volume(&disk, nullptr);
    volume.geometry.fragmentSize = 512;
    volume.geometry.cgCount = 1;
    volume.geometry.inodesPerGroup = 1000;
    volume.blockSize = 4096;
    volume.bsd44Entries = true;
    TUFSDirEntries block(&volume, 8, limit);
    std::vector<std::string> out;
    for (const TUFSDirEntry& e : block.entries) out.push_back((e.deleted ? "-" : "") + e.name);
    return out;
  }
  std::vector<uint8_t> bytes_ = std::vector<uint8_t>(16384);
};

TEST_F(DirBlock, LiveEntriesToTheBlockEnd) {
  entry(0, 5, 12, ".", 4);
  entry(12, 2, 12, "..", 4);
  entry(24, 6, 16, "a");
  entry(40, 7, 4096 - 40, "last");
  EXPECT_EQ(names(), (std::vector<std::string>{".", "..", "a", "last"}));
}

TEST_F(DirBlock, RemovedNamesInTheSlackInOrder) {
  entry(0, 5, 12, ".", 4);
  entry(12, 2, 12, "..", 4);
  // "b" removed after "c": its record grew over c's, and a's over both.
  entry(24, 6, 4096 - 24, "a");
  entry(36, 7, 4096 - 36, "b");
  entry(48, 8, 4096 - 48, "c");
  EXPECT_EQ(names(), (std::vector<std::string>{".", "..", "a", "-b", "-c"}));
}

TEST_F(DirBlock, SlackOfElevenBytesIsNotSearchedAndTheSizeEndsTheParse) {
  entry(0, 5, 12, ".", 4);
  entry(12, 2, 12, "..", 4);
  entry(24, 6, 12 + 11 + 1, "a");  // 12 bytes of slack hold a full entry...
  entry(36, 9, 12, "z");
  entry(48, 7, 4096 - 48, "c");
  EXPECT_EQ(names(), (std::vector<std::string>{".", "..", "a", "-z", "c"}));
  bytes_.assign(bytes_.size(), 0);
  entry(0, 5, 12, ".", 4);
  entry(12, 2, 12, "..", 4);
  entry(24, 6, 12 + 8, "a");  // ...8 do not, whatever they hold
  entry(44, 7, 4096 - 44, "c");
  Put32(bytes_.data() + 4096 + 36, 9);
  Put16(bytes_.data() + 4096 + 40, 12);
  EXPECT_EQ(names(), (std::vector<std::string>{".", "..", "a", "c"}));
  // A folder of 512 bytes in a 4096-byte block: nothing behind its size is read.
  bytes_.assign(bytes_.size(), 0);
  entry(0, 5, 12, ".", 4);
  entry(12, 2, 12, "..", 4);
  entry(24, 6, 512 - 24, "a");
  entry(512, 11, 4096 - 512, "beyond");
  EXPECT_EQ(names(512), (std::vector<std::string>{".", "..", "a"}));
}

TEST_F(DirBlock, FreeFirstSlotOfAChunkKeepsItsNameAsRemoved) {
  entry(0, 5, 12, ".", 4);
  entry(12, 2, 500, "..", 4);
  entry(512, 0, 16, "gone");
  entry(528, 7, 4096 - 528, "next");
  EXPECT_EQ(names(), (std::vector<std::string>{".", "..", "-gone", "next"}));
}

}  // namespace

namespace {

// The hand-made UFS1 volumes below: one cylinder group whose inode table
// starts at fragment 8 (inode 2 at 8 * fragment + 256), 4-byte pointers.
void setHandMadeGeometry(TUFSVolume& volume, uint64_t fragment, uint64_t block) {
  TUfsGeometry& g = volume.geometry;
  g.magic = g.flavourKey = kMagic44Bsd;
  g.fragmentSize = fragment;
  g.fragsPerGroup = 1u << 30;
  g.inodesPerGroup = 64;
  g.inodesPerFragment = 8;
  g.iblkno = 8;
  g.cgCount = 1;
  volume.blockSize = block;
}

// An inode whose blocks lie behind single, double and triple indirect
// blocks, on a sparse disk large enough for its size: the block list holds
// every block the size needs, in file order, holes (zero pointers, missing
// indirect blocks) as 0.
TEST(UfsBlockList, IndirectLevelsExpandInFileOrderWithHoles) {
  vantrel::testing::TempDir tmp;
  const std::string path = tmp.path + "/sparse.img";
  constexpr uint64_t kFrag = 1024, kBlock = 4096, kPer = kBlock / 4;  // UFS1: 4-byte pointers
  constexpr uint64_t kBlocks = 12 + kPer + kPer * kPer + 5;           // 5 blocks reach through the triple
  {
    std::ofstream(path).close();
    std::filesystem::resize_file(path, (kBlocks + 64) * kBlock);
  }
  auto put = [&](uint64_t pos, uint32_t value) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    uint8_t b[4];
    Put32(b, value);
    f.seekp(static_cast<std::streamoff>(pos));
    f.write(reinterpret_cast<char*>(b), 4);
  };
  // Inode 2 in the table at fragment 8; data fragments from 100 on.
  const uint64_t inode = 8 * kFrag + 2 * 128;
  put(inode, 0x8000);
  put(inode + 8, static_cast<uint32_t>(kBlocks * kBlock));  // size, low word
  put(inode + 12, static_cast<uint32_t>((kBlocks * kBlock) >> 32));
  put(inode + 40, 100);       // direct 0
  put(inode + 40 + 4 * 11, 144);  // direct 11 (1..10 are holes)
  put(inode + 88, 200);       // single indirect: entry 0 and the last
  put(200 * kFrag, 300);
  put(200 * kFrag + 4 * (kPer - 1), 304);
  put(inode + 92, 0);          // double: missing, a run of holes
  put(inode + 96, 400);        // triple -> double 404 -> single 408 -> 500 at entry 4
  put(400 * kFrag, 404);
  put(404 * kFrag, 408);
  put(408 * kFrag + 4 * 4, 500);
  put(inode + 104, 8);         // sectors: the inode owns blocks
  vantrel::TRawFileDisk disk(path, 512);
  ASSERT_TRUE(disk.open(false));
  TUFSVolume volume(&disk, nullptr);
  setHandMadeGeometry(volume, kFrag, kBlock);
  volume.lastFragment = (kBlocks + 64) * 4;
  TUFSInode node(&volume, 2);
  const TUFSBlockList& blocks = node.blocks();
  ASSERT_EQ(blocks.size(), kBlocks);
  EXPECT_EQ(blocks[0], 100u);
  EXPECT_EQ(blocks[1], 0u);
  EXPECT_EQ(blocks[11], 144u);
  EXPECT_EQ(blocks[12], 300u);
  EXPECT_EQ(blocks[12 + kPer - 1], 304u);
  EXPECT_EQ(blocks[12 + kPer], 0u);
  EXPECT_EQ(blocks[12 + kPer + kPer * kPer - 1], 0u);
  EXPECT_EQ(blocks[12 + kPer + kPer * kPer + 4], 500u);
  EXPECT_EQ(blocks.mapped().size(), 5u);
}

// A damaged inode: a size of a terabyte, a sector count of one block and a
// triple indirect block whose pointers all name one double indirect block,
// whose pointers all name one single indirect block. The list reads a handful
// of indirect blocks (the inode owns one block); before, it read a quarter of
// a million for one look at the file, and on a real disk such pointers name
// blocks of other files. What lies past them is unknown, not holes.
TEST(UfsBlockList, DamagedInodeReadsNoMoreIndirectBlocksThanItCouldOwn) {
  vantrel::testing::TempDir tmp;
  const std::string path = tmp.path + "/damaged.img";
  constexpr uint64_t kFrag = 1024, kBlock = 4096, kPer = kBlock / 4;
  {
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 512 * kFrag);
  }
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  auto put = [&](uint64_t pos, uint32_t value) {
    uint8_t b[4];
    Put32(b, value);
    f.seekp(static_cast<std::streamoff>(pos));
    f.write(reinterpret_cast<char*>(b), 4);
  };
  const uint64_t inode = 8 * kFrag + 2 * 128;
  constexpr uint64_t kSize = uint64_t{1} << 40;
  put(inode, 0x8000);
  put(inode + 8, static_cast<uint32_t>(kSize));
  put(inode + 12, static_cast<uint32_t>(kSize >> 32));
  put(inode + 96, 200);  // triple -> 204 everywhere -> 208 everywhere
  for (uint64_t i = 0; i < kPer; ++i) {
    put(200 * kFrag + 4 * i, 204);
    put(204 * kFrag + 4 * i, 208);
  }
  put(208 * kFrag, 300);  // one data block in each single indirect block
  put(inode + 104, 8);    // sectors: one block
  f.close();
  vantrel::TRawFileDisk disk(path, 512);
  ASSERT_TRUE(disk.open(false));
  TUFSVolume volume(&disk, nullptr);
  setHandMadeGeometry(volume, kFrag, kBlock);
  volume.geometry.fsSize = 2 * kSize / kFrag;  // the volume claims room for the size
  volume.lastFragment = 511;
  TUFSInode node(&volume, 2);
  ASSERT_FALSE(node.invalid);
  const TUFSBlockList& blocks = node.blocks();
  EXPECT_EQ(blocks.size(), kSize / kBlock);
  EXPECT_GT(blocks.mapped().size(), 0u);
  EXPECT_LE(blocks.mapped().size(), 16u);
  EXPECT_EQ(blocks[12 + kPer + kPer * kPer], 300u);
  EXPECT_TRUE(node.mapLost);
}

}  // namespace
