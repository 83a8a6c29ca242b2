// The ReiserFS records as bytes: both key encodings on one volume, the
// superblock's accepted magics and block sizes, both stat-data layouts, and
// the names of a directory item.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "fs/reiserfs/reiserformat.h"

using namespace vantrel;
using namespace vantrel::reiser;

namespace {

std::vector<uint8_t> keyBytes(uint32_t dir, uint32_t obj, uint64_t field) {
  std::vector<uint8_t> b(16);
  Put32(&b[0], dir);
  Put32(&b[4], obj);
  Put64(&b[8], field);
  return b;
}

TEST(ReiserFormat, KeysOfBothEncodings) {
  struct Case {
    uint64_t field;
    uint64_t offset;
    uint8_t type;
    bool valid;
  };
  const Case cases[] = {
      {0, 0, itStatData, true},                                                // stat data reads the same either way
      {(uint64_t{500} << 32) | 1, 1, itDirectory, true},                       // old directory item
      {(uint64_t{0xFFFFFFFE} << 32) | 4097, 4097, itIndirect, true},           // old indirect: top bits 15, still old
      {(uint64_t{0xFFFFFFFF} << 32) | 1, 1, itDirect, true},                   // old direct
      {(uint64_t{555} << 32), 0, itAny, false},                                // "any" is no item
      {(uint64_t{7} << 32), 0, itUnknown, false},                              // unknown uniqueness
      {(uint64_t{1} << 60) | 1, 1, itIndirect, true},                          // new indirect
      {(uint64_t{2} << 60) | 0x123456789ull, 0x123456789ull, itDirect, true},  // offset beyond 32 bits
      {(uint64_t{3} << 60) | 1, 1, itDirectory, true},
      {(uint64_t{5} << 60), 0, 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    TRFSKey k;
    EXPECT_EQ(parseKey(keyBytes(7, 9, c.field).data(), k), c.valid);
    EXPECT_EQ(k.dirId, 7u);
    EXPECT_EQ(k.objectId, 9u);
    EXPECT_EQ(k.offset, c.offset);
    EXPECT_EQ(k.type, c.type);
  }
}

TEST(ReiserFormat, KeyComparisonIgnoresTheType) {
  auto key = [](uint32_t d, uint32_t o, uint64_t off, uint8_t t) {
    TRFSKey k;
    k.dirId = d;
    k.objectId = o;
    k.offset = off;
    k.type = t;
    return k;
  };
  EXPECT_EQ(compareKeys(key(2, 5, 0, 0), key(1, 9, 0, 0)), 0);
  EXPECT_EQ(compareKeys(key(1, 5, 0, 0), key(1, 9, 0, 0)), 2);
  EXPECT_EQ(compareKeys(key(1, 9, 1, 3), key(1, 9, 1, 2)), 1);
  EXPECT_EQ(compareKeys(key(1, 9, 5, 1), key(1, 9, 1, 1)), 3);
  EXPECT_EQ(compareKeys(key(1, 9, 1, 1), key(1, 9, 5, 1)), 4);
}

TEST(ReiserFormat, SuperBlockMagicsAndBlockSizes) {
  struct Case {
    const char* magic;  // ten bytes at most
    size_t magicLen;
    uint16_t blockSize;
    bool accepted;
  };
  const Case cases[] = {
      {"ReIsErFs", 8, 4096, true},        {"ReIsEr2Fs", 9, 4096, true},  {"ReIsEr3Fs", 9, 4096, true},
      {"ReIsEr2Fs\x01", 10, 4096, false},  // tenth byte not zero
      {"reiser2fs", 9, 4096, false},      {"ReIsEr2Fs", 9, 512, true},   {"ReIsEr2Fs", 9, 8192, true},
      {"ReIsEr2Fs", 9, 511, false},       {"ReIsEr2Fs", 9, 8193, false}, {"ReIsEr2Fs", 9, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.magic) + " " + std::to_string(c.blockSize));
    std::vector<uint8_t> sb(kSuperBlockSize, 0);
    Put32(&sb[0], 1000);
    Put32(&sb[8], 20);
    Put16(&sb[44], c.blockSize);
    std::memcpy(&sb[52], c.magic, c.magicLen);
    std::memcpy(&sb[100], "0123456789abcdef", 16);  // a label without a zero byte
    TRFSSuperBlock out;
    EXPECT_EQ(parseSuperBlock(sb.data(), out), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(out.blockCount, 1000u);
      EXPECT_EQ(out.rootBlock, 20u);
      EXPECT_EQ(out.label, "0123456789abcdef");
    }
  }
}

TEST(ReiserFormat, StatDataOfBothLayouts) {
  std::vector<uint8_t> v1(32, 0);
  Put16(&v1[0], 0x41ED);
  Put16(&v1[2], 3);
  Put32(&v1[8], 0xFFFFFFF0u);
  Put32(&v1[12], 111);
  Put32(&v1[16], 222);
  Put32(&v1[20], 333);
  TRFSStatData st;
  ASSERT_TRUE(parseStatData(v1.data(), v1.size(), 0, st));
  EXPECT_TRUE(modeIsDirectory(st.mode));
  EXPECT_EQ(st.linkCount, 3u);
  EXPECT_EQ(st.size, 0xFFFFFFF0u);  // widened without sign
  EXPECT_EQ(st.accessTime, 111u);
  EXPECT_EQ(st.modifiedTime, 222u);
  EXPECT_EQ(st.changeTime, 333u);

  std::vector<uint8_t> v2(44, 0);
  Put16(&v2[0], 0x81A4);
  Put64(&v2[8], 5000000000ull);
  Put32(&v2[28], 444);
  ASSERT_TRUE(parseStatData(v2.data(), v2.size(), 1, st));
  EXPECT_FALSE(modeIsDirectory(st.mode));
  EXPECT_EQ(st.size, 5000000000ull);
  EXPECT_EQ(st.modifiedTime, 444u);

  EXPECT_FALSE(parseStatData(v2.data(), v2.size(), 2, st));  // unknown version
  EXPECT_FALSE(parseStatData(v2.data(), 43, 1, st));         // too short for it
  EXPECT_TRUE(modeIsDirectory(0xC000 | 0x4000));             // only the directory bit counts
}

TEST(ReiserFormat, DirectoryItemNames) {
  // Three entries; names at the end in reverse order: "." padded with zeros,
  // "name" without a zero (ends at the previous name), and a long one.
  const std::string longName(300, 'x');
  std::vector<uint8_t> body(48);
  auto put = [&](int i, uint32_t obj, const std::string& bytes) {
    const size_t at = body.size();
    body.insert(body.end(), bytes.begin(), bytes.end());
    Put32(&body[16 * i + 8], obj);
    Put16(&body[16 * i + 12], static_cast<uint16_t>(at));
  };
  // Names must lie in reverse entry order: entry 2 first, then 1, then 0.
  put(2, 12, longName);
  put(1, 11, "name");
  put(0, 10, std::string(".\0\0\0\0\0\0\0", 8));
  std::vector<TRFSNamedEntry> got;
  forEachDirEntry(body.data(), body.size(), 3, [&](const TRFSNamedEntry& e) { got.push_back(e); });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, ".");
  EXPECT_EQ(got[1].name, "name");
  EXPECT_EQ(got[2].name, std::string(256, 'x'));
  EXPECT_EQ(got[2].head.objectId, 12u);

  // An entry whose name would lie beyond the body is skipped; the others stay.
  Put16(&body[16 * 1 + 12], 0xFFF0);
  got.clear();
  forEachDirEntry(body.data(), body.size(), 3, [&](const TRFSNamedEntry& e) { got.push_back(e); });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].head.objectId, 12u);
  // More entries counted than the body holds heads for.
  got.clear();
  forEachDirEntry(body.data(), 40, 3, [&](const TRFSNamedEntry& e) { got.push_back(e); });
  EXPECT_LE(got.size(), 2u);
}

}  // namespace
