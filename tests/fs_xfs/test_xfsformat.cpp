// The XFS structures decoded from crafted bytes: superblock checks, extent
// records, entry sizes, short-form folders and directory data blocks with
// the entries left in their unused regions (and the damage that ends a block).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "fs/xfs/xfstypes.h"

using namespace vantrel;
using namespace vantrel::xfs;

namespace {

int log2of(uint32_t v) {
  int n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

// A version-4 superblock of the geometry.
std::vector<uint8_t> superblock(uint32_t blockSize, uint16_t inodeSize, uint16_t perBlock, uint16_t version = 0xB4A4) {
  std::vector<uint8_t> b(kSuperblockBytes, 0);
  std::memcpy(b.data(), "XFSB", 4);
  PutBe32(b.data() + 4, blockSize);
  PutBe64(b.data() + 8, 16384);
  PutBe64(b.data() + 56, 128);
  PutBe32(b.data() + 84, 4096);
  PutBe32(b.data() + 88, 4);
  PutBe16(b.data() + 100, version);
  PutBe16(b.data() + 104, inodeSize);
  PutBe16(b.data() + 106, perBlock);
  std::memcpy(b.data() + 108, "LABEL", 5);
  b[120] = static_cast<uint8_t>(log2of(blockSize));
  b[122] = static_cast<uint8_t>(log2of(inodeSize));
  b[123] = static_cast<uint8_t>(log2of(perBlock));
  b[124] = 12;
  return b;
}

TEST(XfsFormat, SuperblockChecks) {
  struct Case {
    uint32_t blockSize;
    uint16_t inodeSize, perBlock, version;
    bool ok;
  } cases[] = {
      {512, 256, 2, 0xB4A4, true},      {65536, 256, 256, 0xB4A4, true}, {4096, 256, 16, 0xB4A4, true},
      {4096, 256, 8, 0xB4A4, false},    {511, 256, 1, 0xB4A4, false},    {65537, 256, 256, 0xB4A4, false},
      {4096, 0, 16, 0xB4A4, false},     {4096, 256, 16, 0xB4A5, false},  // version 5
      {4096, 128, 32, 0xB4A4, false},  // inodes smaller than a version-4 inode
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> b = superblock(c.blockSize, c.inodeSize, c.perBlock, c.version);
    TXFSSuperblock s;
    std::string why;
    EXPECT_EQ(parseSuperblock(b.data(), b.size(), s, &why), c.ok)
        << c.blockSize << "/" << c.inodeSize << "/" << c.perBlock << ": " << why;
  }
  std::vector<uint8_t> v5 = superblock(4096, 512, 8, 0xB4A5);
  EXPECT_TRUE(isVersion5Superblock(v5.data(), v5.size()));
  // A logarithm a word wider than its size: on x86 the shift wraps to the
  // right size, so only the range check refuses it.
  for (const auto& [offset, value] : {std::pair{120, 12 + 64}, {120, 236}, {122, 8 + 32}, {123, 4 + 32}}) {
    std::vector<uint8_t> wide = superblock(4096, 256, 16);
    wide[offset] = static_cast<uint8_t>(value);
    TXFSSuperblock s;
    EXPECT_FALSE(parseSuperblock(wide.data(), wide.size(), s)) << offset << "=" << value;
  }
  // A superblock cut short, or with a foreign magic.
  std::vector<uint8_t> good = superblock(4096, 256, 16);
  TXFSSuperblock s;
  EXPECT_FALSE(parseSuperblock(good.data(), 207, s));
  good[0] = 'Y';
  EXPECT_FALSE(parseSuperblock(good.data(), good.size(), s));
}

TEST(XfsFormat, LabelStopsAtNul) {
  std::vector<uint8_t> b = superblock(4096, 256, 16);
  TXFSSuperblock s;
  std::memcpy(b.data() + 108, "TWELVECHARSX", 12);
  ASSERT_TRUE(parseSuperblock(b.data(), b.size(), s));
  EXPECT_EQ(s.labelText(), "TWELVECHARSX");
  std::memset(b.data() + 108, 0, 12);
  b[109] = 'A';
  ASSERT_TRUE(parseSuperblock(b.data(), b.size(), s));
  EXPECT_EQ(s.labelText(), "");
}

TEST(XfsFormat, ExtentRecordsAndEntrySizes) {
  // Start block 2^43 + 5: its high bits come from the first word.
  const uint64_t start = (uint64_t{1} << 43) + 5;
  const uint64_t first = (uint64_t{1} << 63) | (uint64_t{77} << 9) | (start >> 43);
  const uint64_t second = ((start & ((uint64_t{1} << 43) - 1)) << 21) | 1234;
  const xfs_extent_t e = xfsUnpackExtent(first, second);
  EXPECT_TRUE(e.unwritten);
  EXPECT_EQ(e.fileOffset, 77u);
  EXPECT_EQ(e.startBlock, start);
  EXPECT_EQ(e.blockCount, 1234u);
  // Name length -> entry size, without and with the file-type byte.
  const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> sizes = {
      {1, 16, 16}, {5, 16, 24}, {8, 24, 24}, {13, 24, 32}, {14, 32, 32}, {255, 272, 272}};
  for (const auto& [n, plain, typed] : sizes) {
    EXPECT_EQ(xfsDataEntrySize(n, false), plain) << n;
    EXPECT_EQ(xfsDataEntrySize(n, true), typed) << n;
  }
}

// Appends a live data entry at pos; answers the position after it.
size_t putEntry(std::vector<uint8_t>& b, size_t pos, uint64_t inode, const std::string& name) {
  PutBe64(b.data() + pos, inode);
  b[pos + 8] = static_cast<uint8_t>(name.size());
  std::memcpy(b.data() + pos + 9, name.data(), name.size());
  const uint32_t size = xfsDataEntrySize(static_cast<uint32_t>(name.size()), false);
  PutBe16(b.data() + pos + size - 2, static_cast<uint16_t>(pos));
  return pos + size;
}

void putRegion(std::vector<uint8_t>& b, size_t pos, uint16_t length) {
  PutBe16(b.data() + pos, 0xFFFF);
  PutBe16(b.data() + pos + 2, length);
}

TEST(XfsFormat, DeletedEntryInAnUnusedRegion) {
  std::vector<uint8_t> b(4096, 0);
  std::memcpy(b.data(), "XD2D", 4);
  // The old entry, then the region header written over its inode's high half.
  putEntry(b, 16, (uint64_t{1} << 32) + 133, "tenletters");
  putRegion(b, 16, 4080);
  std::vector<TDirEntryData> entries;
  EXPECT_TRUE(parseDirBlock(b.data(), b.size(), false, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "tenletters");
  EXPECT_EQ(entries[0].inode, 133u);
  EXPECT_TRUE(entries[0].deleted);
}

TEST(XfsFormat, LiveEntriesAroundDeletedOnes) {
  std::vector<uint8_t> b(4096, 0);
  std::memcpy(b.data(), "XD2D", 4);
  size_t pos = putEntry(b, 16, 128, ".");
  pos = putEntry(b, pos, 128, "..");
  const size_t gone = pos;
  pos = putEntry(b, pos, 140, "removed-one");
  pos = putEntry(b, pos, 141, "removed-two");
  putRegion(b, gone, static_cast<uint16_t>(pos - gone));
  pos = putEntry(b, pos, 150, "kept");
  putRegion(b, pos, static_cast<uint16_t>(4096 - pos));
  std::vector<TDirEntryData> entries;
  EXPECT_TRUE(parseDirBlock(b.data(), b.size(), false, entries));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back((e.deleted ? "-" : "+") + e.name + ":" + std::to_string(e.inode));
  EXPECT_EQ(names, (std::vector<std::string>{"+.:128", "+..:128", "-removed-one:140", "-removed-two:141",
                                             "+kept:150"}));
}

TEST(XfsFormat, DamageEndsTheBlockWithTheEntriesBeforeIt) {
  struct Case {
    const char* what;
    uint16_t regionLength;  // 0: a live entry with a bad name instead of a region
    std::string badName;
  } cases[] = {
      {"region of length 0", 0xFFFF, ""},  // replaced below by length 0
      {"region shorter than 8", 4, ""},
      {"region length not a multiple of 8", 20, ""},
      {"region running past the block", 8000, ""},
      {"name with a NUL", 0, std::string("ab\0cd", 5)},
      {"name starting with 0xFF", 0, "\xFFname"},
  };
  for (Case c : cases) {
    if (std::string(c.what) == "region of length 0") c.regionLength = 0;
    std::vector<uint8_t> b(4096, 0);
    std::memcpy(b.data(), "XD2D", 4);
    size_t pos = putEntry(b, 16, 128, "first");
    if (c.badName.empty()) {
      putRegion(b, pos, c.regionLength);
    } else {
      putEntry(b, pos, 129, c.badName);
    }
    std::vector<TDirEntryData> entries;
    EXPECT_FALSE(parseDirBlock(b.data(), b.size(), false, entries)) << c.what;
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(entries[0].name, "first") << c.what;
  }
}

TEST(XfsFormat, SingleBlockFolderEndsBeforeItsLeaves) {
  std::vector<uint8_t> b(4096, 0);
  std::memcpy(b.data(), "XD2B", 4);
  PutBe32(b.data() + 4096 - 8, 10);  // ten leaf entries
  size_t pos = putEntry(b, 16, 128, "only");
  // The free space up to the leaves: 8 + 80 bytes before the end.
  putRegion(b, pos, static_cast<uint16_t>(4096 - 88 - pos));
  std::vector<TDirEntryData> entries;
  EXPECT_TRUE(parseDirBlock(b.data(), b.size(), false, entries));
  EXPECT_EQ(entries.size(), 1u);
  // A leaf count that leaves no room is damage; the entries before the
  // first thing that cannot be one are still listed (a block found by its
  // first piece, whose tail lies in another).
  PutBe32(b.data() + 4096 - 8, 1000);
  entries.clear();
  EXPECT_FALSE(parseDirBlock(b.data(), b.size(), false, entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "only");
}

TEST(XfsFormat, ShortFormFolders) {
  // Three entries with 4-byte numbers after a 4-byte parent, then 8-byte ones.
  for (int width : {4, 8}) {
    for (bool fileType : {false, true}) {
      std::vector<uint8_t> b = {3, static_cast<uint8_t>(width == 8 ? 1 : 0)};
      auto number = [&](uint64_t v) {
        for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
      };
      number(128);
      for (int i = 0; i < 3; ++i) {
        const std::string name = "name" + std::to_string(i);
        b.push_back(static_cast<uint8_t>(name.size()));
        b.push_back(0);
        b.push_back(static_cast<uint8_t>(i * 16));
        b.insert(b.end(), name.begin(), name.end());
        if (fileType) b.push_back(1);
        number(200 + i);
      }
      uint64_t parent = 0;
      std::vector<TShortFormEntry> entries;
      EXPECT_TRUE(parseShortForm(b.data(), b.size(), fileType, parent, entries));
      EXPECT_EQ(parent, 128u);
      ASSERT_EQ(entries.size(), 3u);
      EXPECT_EQ(entries[2].name, "name2");
      EXPECT_EQ(entries[2].inode, 202u);
      // A count that runs past the fork keeps what was whole.
      EXPECT_FALSE(parseShortForm(b.data(), b.size() - 1, fileType, parent, entries));
      EXPECT_EQ(entries.size(), 2u);
    }
  }
}

TEST(XfsFormat, InodeAddressArithmetic) {
  std::vector<uint8_t> b = superblock(4096, 256, 16);
  TXFSSuperblock s;
  ASSERT_TRUE(parseSuperblock(b.data(), b.size(), s));
  const TXFSGeometry geo(s);
  // Group 2, block 100, slot 5.
  const uint64_t ino = geo.makeInodeNumber(2, 100, 5);
  EXPECT_EQ(ino, (uint64_t{2} << 16) | (100 << 4) | 5);
  uint64_t position = 0;
  ASSERT_TRUE(geo.inodePosition(ino, position));
  EXPECT_EQ(position, (2 * 4096 + 100) * 4096ull + 5 * 256);
  EXPECT_EQ(geo.positionToInodeNumber(position), ino);
  // Outside the four groups, or past a group's blocks.
  EXPECT_FALSE(geo.inodePosition(geo.makeInodeNumber(4, 0, 0), position));
  uint64_t block = 0;
  EXPECT_TRUE(geo.fsbToBlock((uint64_t{3} << 12) | 7, block));
  EXPECT_EQ(block, 3 * 4096 + 7u);
  EXPECT_FALSE(geo.fsbToBlock(uint64_t{4} << 12, block));
}

}  // namespace
