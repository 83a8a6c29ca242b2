// The JFS decoders on crafted bytes: extent descriptors with 40-bit
// addresses, the mode tests, the superblock check (magic as text, block size
// range, label), UTF-16 names cut at a NUL and checked for broken pairs.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "foundation/bytes.h"
#include "fs/jfs/jfs_types.h"

using namespace vantrel;
using namespace vantrel::jfs;

namespace {

TEST(JfsFormat, ExtentDescriptorsKeepFortyBitAddresses) {
  uint8_t pxd[8] = {0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(pxdLength(pxd), 4u);
  EXPECT_EQ(pxdAddress(pxd), int64_t{4294967296});
  uint8_t xad[16] = {};
  xad[3] = 0x02;  // offset high byte
  Put32(xad + 4, 7);
  xad[8] = 0xFF;
  xad[9] = 0xFF;
  xad[10] = 0xFF;  // length 2^24 - 1
  xad[11] = 0x03;
  Put32(xad + 12, 0x10);
  const TMemXad m = xadToMem(xad);
  EXPECT_EQ(m.offset, (int64_t{2} << 32) + 7);
  EXPECT_EQ(m.length, 0xFFFFFF);
  EXPECT_EQ(m.address, (int64_t{3} << 32) + 0x10);
  const TMemXad p = pxdToMem(pxd);
  EXPECT_EQ(p.offset, 0);
  EXPECT_EQ(p.length, 4);
}

TEST(JfsFormat, ModeTests) {
  EXPECT_TRUE(isFolderMode(0x41ED));
  EXPECT_TRUE(isRegularMode(0x81A4));
  // A symbolic link is neither.
  EXPECT_FALSE(isFolderMode(0xA1FF));
  EXPECT_FALSE(isRegularMode(0xA1FF));
  uint8_t header[32] = {};
  header[16] = 0x04;
  EXPECT_TRUE(isInternalPage(header));
  header[16] = 0x03;
  EXPECT_FALSE(isInternalPage(header));
}

TEST(JfsFormat, SuperblockCheck) {
  struct Case {
    const char* magic;
    uint32_t blockSize;
    bool ok;
  } cases[] = {
      {"JFS1", 4096, true},  {"JFS1", 512, true},   {"JFS1", 8192, true}, {"JFS1", 511, false},
      {"JFS1", 8193, false}, {"JFS\0", 4096, false}, {"JFS2", 4096, false},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, kSuperblockBytes> raw{};
    std::memcpy(raw.data(), c.magic, 4);
    Put32(raw.data() + 16, c.blockSize);
    TSuperblock s;
    EXPECT_EQ(checkSuperblock(raw.data(), s), c.ok) << c.magic << " " << c.blockSize;
  }
  // The magic is text: anything may follow "JFS1" (the version field here).
  std::array<uint8_t, kSuperblockBytes> raw{};
  std::memcpy(raw.data(), "JFS1\x7f", 5);
  Put32(raw.data() + 16, 4096);
  Put64(raw.data() + 8, 131072);
  Put32(raw.data() + 24, 512);
  Put32(raw.data() + 88, 0x5eadbeef);
  std::memcpy(raw.data() + 152, "ABCDEFGHIJKLMNOPextra", 21);  // 16 characters without NUL
  TSuperblock s;
  ASSERT_TRUE(checkSuperblock(raw.data(), s));
  EXPECT_EQ(s.label, "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(s.sizeInBytes(), 131072 * 512);
  EXPECT_EQ(s.stamp, 0x5eadbeefu);
  raw[152] = 0;
  ASSERT_TRUE(checkSuperblock(raw.data(), s));
  EXPECT_EQ(s.label, "");
  // Directory indexes: the flags Linux's mkfs.jfs writes, and those of an
  // OS/2-compatible volume (mkfs.jfs -O), whose leaf entries have none.
  Put32(raw.data() + 36, 0x10200900);
  ASSERT_TRUE(checkSuperblock(raw.data(), s));
  EXPECT_TRUE(s.dirIndex);
  Put32(raw.data() + 36, 0x40000900);
  ASSERT_TRUE(checkSuperblock(raw.data(), s));
  EXPECT_FALSE(s.dirIndex);
}

TEST(JfsFormat, NamesFromSlots) {
  const char16_t units[] = {u'a', u'b', 0, u'c'};
  uint8_t bytes[8];
  for (int i = 0; i < 4; ++i) Put16(bytes + 2 * i, units[i]);
  EXPECT_EQ(wideCharsToString(bytes, 3, 4), u"ab");   // cut at the NUL
  EXPECT_EQ(wideCharsToString(bytes, 0, 4), u"a");    // cut at the highest index
  EXPECT_EQ(wideCharsToString(bytes, 3, 1), u"a");    // the count
  struct Case {
    std::u16string text;
    bool ok;
  } cases[] = {
      {u"", true},
      {u"x", true},
      {u"plain", true},
      {std::u16string{0xD83D, 0xDE00}, true},        // a pair
      {std::u16string{0xD83D, u'x'}, false},         // a high surrogate before another unit
      {std::u16string{u'x', 0xD83D}, true},          // the last unit is not tested
      {std::u16string{u'a', 0, u'b'}, false},        // a NUL inside
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUTF16Name(c.text), c.ok) << c.text.size();
}

}  // namespace
