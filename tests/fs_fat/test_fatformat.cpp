// The pure FAT functions on crafted buffers: table values, the table-start
// and table-detection tests, the boot-sector judgement, directory entries and
// names.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "fs/fat/fatformat.h"

using namespace vantrel;

namespace {

// A 32-byte entry with an 11-byte name (space padded), attribute and fields.
std::array<uint8_t, 32> entry(const std::string& name11, uint8_t attr = 0x20, uint32_t cluster = 5,
                              uint32_t size = 100) {
  // Fields not set here stay zero. That includes the times and dates, which pass the time check as
  // "not set", and the case flags of byte 12.
  std::array<uint8_t, 32> e{};
  std::string n = name11;
  // Pads or cuts to exactly 11 bytes, so the copy below never reads past the string: "MANY"
  // becomes "MANY" and seven blanks.
  n.resize(11, ' ');
  std::memcpy(e.data(), n.data(), 11);
  e[11] = attr;
  // The cluster number is split: the high word goes to byte 20 and the low word to byte 26.
  // 0x12340005 is stored as 0x1234 and 0x0005.
  fatPut16(e.data() + 20, static_cast<uint16_t>(cluster >> 16));
  fatPut16(e.data() + 26, static_cast<uint16_t>(cluster & 0xFFFF));
  fatPut32(e.data() + 28, size);
  return e;
}

// A long-name entry holding up to 13 UTF-16 units, terminated and padded.
std::array<uint8_t, 32> lfnEntry(const std::u16string& text, uint8_t order, uint8_t checksum) {
  std::array<uint8_t, 32> e{};
  e[0] = order;
  e[11] = 0x0F;
  e[13] = checksum;
  // The 13 units lie in runs of five, six and two. The gaps step around the attribute (11), the
  // checksum (13) and the word at 26, which has to stay zero for the entry to be accepted.
  static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (size_t i = 0; i < 13; ++i) {
    // Units after the terminator stay 0xFFFF. "abc" gives three letters, one 0x0000 and nine
    // 0xFFFF; a text of 13 units leaves no room for a terminator.
    uint16_t u = 0xFFFF;
    if (i < text.size()) u = text[i];
    else if (i == text.size()) u = 0x0000;
    fatPut16(e.data() + kOffsets[i], u);
  }
  return e;
}

}  // namespace

TEST(FatEntryClass, ClassesPerType) {
  struct Case {
    TFatType type;
    uint32_t value;
    int32_t expected;
  };
  // The pairs sit on both sides of each class limit, for FAT12 0xFF0/0xFF1 and 0xFF7/0xFF8. Value
  // 1 counts as used although no data cluster has that number, so the class alone does not make a
  // value a link that can be followed.
  const Case cases[] = {
      {TFatType::FAT12, 0, fecFree},          {TFatType::FAT16, 0, fecFree},
      {TFatType::FAT32, 0, fecFree},          {TFatType::FAT12, 1, fecUsed},
      {TFatType::FAT12, 0xFF0, fecUsed},      {TFatType::FAT12, 0xFF1, fecBad},
      {TFatType::FAT12, 0xFF7, fecBad},       {TFatType::FAT12, 0xFF8, fecEOF},
      {TFatType::FAT16, 0xFFF0, fecUsed},     {TFatType::FAT16, 0xFFF7, fecBad},
      {TFatType::FAT16, 0xFFF8, fecEOF},      {TFatType::FAT16, 0xFFFF, fecEOF},
      {TFatType::FAT32, 0x0FFFFFF0, fecUsed}, {TFatType::FAT32, 0x0FFFFFF7, fecBad},
      {TFatType::FAT32, 0x0FFFFFF8, fecEOF},  {TFatType::FATnone, 0xFFFF, fecUsed},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fatEntryClass(c.type, c.value), c.expected) << FatTypeName(c.type) << " value " << c.value;
  EXPECT_STREQ(FatEntryClassName(fecEOF), "eof");
  EXPECT_STREQ(FatTypeName(TFatType::FATnone), "FAT n/a");
}

TEST(FatType, ClusterCountBoundaries) {
  // The limits are exact: one cluster more turns 4084 into FAT16 and 65524 into FAT32. An error of
  // one in the cluster count would therefore make the whole table be read with the wrong entry
  // width.
  EXPECT_EQ(FatTypeForClusterCount(4084), TFatType::FAT12);
  EXPECT_EQ(FatTypeForClusterCount(4085), TFatType::FAT16);
  EXPECT_EQ(FatTypeForClusterCount(65524), TFatType::FAT16);
  EXPECT_EQ(FatTypeForClusterCount(65525), TFatType::FAT32);
}

TEST(FatEntries, Fat12EntriesShareBytes) {
  // Clusters 2 and 3 packed into three bytes: 0x345 and 0x678.
  const uint8_t table[] = {0xF8, 0xFF, 0xFF, 0x45, 0x83, 0x67, 0x00, 0x00};
  // A FAT12 entry starts at byte n + n/2. Cluster 2 starts at byte 3, where 45 83 reads as 0x8345
  // and the low 12 bits give 0x345. Cluster 3 starts at byte 4, where 83 67 reads as 0x6783 and
  // the high 12 bits give 0x678.
  EXPECT_EQ(fatEntryInBuffer(table, sizeof table, TFatType::FAT12, 2), 0x345u);
  EXPECT_EQ(fatEntryInBuffer(table, sizeof table, TFatType::FAT12, 3), 0x678u);
  // Entry 5 needs bytes 7 and 8: not wholly inside.
  EXPECT_EQ(fatEntryInBuffer(table, sizeof table, TFatType::FAT12, 5), 0u);
  const uint8_t t32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0x05, 0x00, 0x00, 0xF0};
  EXPECT_EQ(fatEntryInBuffer(t32, sizeof t32, TFatType::FAT32, 1), 5u);  // top four bits cleared
  // With 7 bytes, entry 1 (bytes 4 to 7) is cut off. The result is 0, the same as for a free
  // entry, so a caller has to check the range itself if it must tell the two apart.
  EXPECT_EQ(fatEntryInBuffer(t32, 7, TFatType::FAT32, 1), 0u);
}

TEST(FatStart, StartTests) {
  const uint8_t fat12[] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Read as FAT12, entries 2 and 3 hold 3 and 4 and entry 4 holds 0xFFF, a short chain from the
  // first data cluster. Read as FAT16, entry 1 is 0x03FF, which is no end mark.
  const uint8_t fat12Short[] = {0xF8, 0xFF, 0xFF, 0x03, 0x40, 0x00, 0xFF, 0xFF};
  // 0xFF is an accepted media byte and the rest reads as end marks, yet a block filled with 0xFF
  // must not pass as a table of any type.
  const uint8_t media255[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t fat32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  EXPECT_TRUE(isFatStart(fat12, sizeof fat12, TFatType::FAT12));
  EXPECT_FALSE(isFatStart(fat12Short, sizeof fat12Short, TFatType::FAT12));
  EXPECT_TRUE(isFatStart(fat12Short, sizeof fat12Short, TFatType::FAT16) == false);
  for (TFatType t : {TFatType::FAT12, TFatType::FAT16, TFatType::FAT32})
    EXPECT_FALSE(isFatStart(media255, sizeof media255, t));
  EXPECT_TRUE(isFatStart(fat32, sizeof fat32, TFatType::FAT32));
  // The root's end mark as mkfs.fat writes it; a root that goes on is no start.
  const uint8_t mkfs32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xF8, 0xFF, 0xFF, 0x0F};
  EXPECT_TRUE(isFatStart(mkfs32, sizeof mkfs32, TFatType::FAT32));
  const uint8_t linked32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0x03, 0x00, 0x00, 0x00};
  EXPECT_FALSE(isFatStart(linked32, sizeof linked32, TFatType::FAT32));
  EXPECT_FALSE(isFatStart(fat32, 11, TFatType::FAT32));  // too short to hold three entries
  // This test is given no type, so it suits a caller that does not know the entry width yet.
  EXPECT_TRUE(looksLikeFatStart(fat32, sizeof fat32));
}

TEST(FatDetect, LinksAndRepeatedValues) {
  // A FAT16 table: start bytes, then a chain 2 -> 3 -> ... with n links and an end.
  auto table16 = [](int links) {
    // For n links, entries 2 to n+1 hold 3 to n+2, and entry n+2 holds the end mark. The 512 bytes
    // hold 256 entries, so n must not exceed 253.
    std::vector<uint8_t> t(512, 0);
    fatPut16(t.data(), 0xFFF8);
    fatPut16(t.data() + 2, 0xFFFF);
    for (int i = 0; i < links; ++i) fatPut16(t.data() + 2 * (2 + i), static_cast<uint16_t>(3 + i));
    fatPut16(t.data() + 2 * (2 + links), 0xFFFF);
    return t;
  };
  bool isStart = false;
  TFatType type = TFatType::FATnone;
  uint32_t maxValue = 0;
  std::vector<uint8_t> t = table16(40);
  ASSERT_TRUE(detectFatType(t.data(), static_cast<int64_t>(t.size()), isStart, type, maxValue));
  EXPECT_EQ(type, TFatType::FAT16);
  EXPECT_TRUE(isStart);
  // The maximum takes in the end mark: the largest link here is 42, but 0xFFFF is reported. It
  // cannot be used as the highest cluster number without a check.
  EXPECT_EQ(maxValue, 0xFFFFu);

  // 33 links make a table, 32 do not.
  t = table16(34);
  // The limit lies between the arguments 34 and 33. With 34, entries 2 to 35 hold 3 to 36 and
  // entry 36 ends the chain; one entry fewer is refused.
  EXPECT_TRUE(detectFatType(t.data(), static_cast<int64_t>(t.size()), isStart, type, maxValue));
  t = table16(33);
  EXPECT_FALSE(detectFatType(t.data(), static_cast<int64_t>(t.size()), isStart, type, maxValue));

  // A used value that comes twice before 33 links: refused.
  t = table16(40);
  // Entry 12 held 13 and now holds 5, which entry 4 holds already. Two entries pointing to one
  // cluster would mean two chains meeting, and the repeat comes at the eleventh link, well before
  // the limit is reached.
  fatPut16(t.data() + 2 * 12, 5);
  EXPECT_FALSE(detectFatType(t.data(), static_cast<int64_t>(t.size()), isStart, type, maxValue));

  // A whole 64 KiB cluster of a FAT32 table, one chain through it: every
  // value once, the largest the last link's.
  std::vector<uint8_t> t32(65536, 0);
  fatPut32(t32.data(), 0x0FFFFFF8);
  fatPut32(t32.data() + 4, 0x0FFFFFFF);
  const uint32_t entries = static_cast<uint32_t>(t32.size() / 4);
  // The block has 16384 entries. The loop fills 2 to 16382 and leaves 16383 for the end mark, as a
  // link from there would point beyond the block.
  for (uint32_t i = 2; i + 1 < entries; ++i) fatPut32(t32.data() + 4 * i, i + 1);
  fatPut32(t32.data() + 4 * (entries - 1), 0x0FFFFFFF);
  ASSERT_TRUE(detectFatType(t32.data(), static_cast<int64_t>(t32.size()), isStart, type, maxValue));
  EXPECT_EQ(type, TFatType::FAT32);
  EXPECT_EQ(maxValue, 0x0FFFFFFFu);
}

// ---------------------------------------------------------------------------
// Boot sector judgement

namespace {

// A boot sector that passes the strict check; the tests below change single fields of it, so a
// refusal can be put down to the changed field. Its 40 table sectors hold 10240 entries, enough
// for the volume's 9971 clusters.
TFATBootSector fat16Boot() {
  TFATBootSector b;
  b.bytesPerSector = 512;
  b.sectorsPerCluster = 4;
  b.reservedSectors = 1;
  b.numFATs = 2;
  b.rootEntCnt = 512;
  b.totSec16 = 40000;
  b.media = 0xF8;
  b.fatSz16 = 40;
  b.sig510 = 0x55;
  b.sig511 = 0xAA;
  return b;
}

}  // namespace

TEST(FatBootSector, DecodeReadsEveryField) {
  std::vector<uint8_t> s(512, 0);
  fatPut16(&s[11], 4096);
  s[13] = 8;
  fatPut16(&s[14], 32);
  s[16] = 2;
  fatPut16(&s[17], 0);
  s[21] = 0xF8;
  fatPut32(&s[32], 1000000);
  fatPut32(&s[36], 123);
  fatPut32(&s[44], 2);
  fatPut16(&s[50], 6);
  std::memcpy(&s[71], "MYLABEL    ", 11);
  // The signature stays at bytes 510 and 511 although this sector declares a size of 4096.
  s[510] = 0x55;
  s[511] = 0xAA;
  // Only a pointer is passed, no length, so the caller has to provide at least the 512 bytes that
  // reach to the signature.
  const TFATBootSector b = TFATBootSector::decode(s.data());
  EXPECT_EQ(b.bytesPerSector, 4096);
  EXPECT_EQ(b.sectorsPerCluster, 8);
  EXPECT_EQ(b.reservedSectors, 32);
  EXPECT_EQ(b.totSec32, 1000000u);
  EXPECT_EQ(b.fatSz32, 123u);
  EXPECT_EQ(b.rootClus, 2u);
  EXPECT_EQ(b.backupBootSector, 6);
  EXPECT_EQ(shortNameToText(b.label32.data(), false), "MYLABEL");
  EXPECT_TRUE(b.signatureValid());
}

TEST(FatBootSector, Signature) {
  TFATBootSector b = fat16Boot();
  for (uint8_t media : {0xF0, 0xF8, 0xFF}) {
    b.media = media;
    EXPECT_TRUE(b.signatureValid()) << int(media);
  }
  // The signature check covers the media byte as well: 0xEF fails even with 55 AA in place.
  b.media = 0xEF;
  EXPECT_FALSE(b.signatureValid());
  // The media byte is made good again so that the next refusal comes from the changed signature
  // byte alone.
  b.media = 0xF8;
  b.sig511 = 0xAB;
  EXPECT_FALSE(b.signatureValid());
}

TEST(FatBootSector, GeometryOfAGoodFat16) {
  const TFATBootSector b = fat16Boot();
  TFATGeometry g;
  std::vector<std::string> errors;
  // The second argument chooses between strict (false) and tolerant (true) judgement. The fourth
  // is the block count, which the tolerant mode uses when the boot sector gives no total.
  ASSERT_TRUE(computeFATGeometry(&b, false, 512, 40000, g, errors));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(g.clusterSize(), 2048u);
  EXPECT_EQ(g.rootDirSize, 512u * 32);
  // The areas follow one another: the reserved sector, two tables of 20480 bytes, the root folder
  // at byte 41472 and the data at byte 57856, which is sector 113.
  EXPECT_EQ(g.fatSize, 40 * 512);
  EXPECT_EQ(g.rootDirOfs, 512 + 2 * 40 * 512);
  EXPECT_EQ(g.volDataOfs(), 512 + 2 * 40 * 512 + 16384);
  // (40000 - 113) / 4 is 9971 with three sectors left over; an incomplete last cluster is not
  // counted.
  EXPECT_EQ(g.clusterCount(), static_cast<uint32_t>((40000 - g.volDataOfs() / 512) / 4));
  EXPECT_EQ(g.fatType, TFatType::FAT16);
  // The root folder of this layout is a fixed area before the data and has no cluster, hence 0.
  EXPECT_EQ(g.rootDirCluster, 0u);
}

// A boot sector of the FAT32 layout (no 16-bit table size, no fixed root
// folder) is FAT32 also below 65,525 clusters; the FAT16 layout over as
// few clusters stays FAT16.
TEST(FatBootSector, Fat32LayoutOfFewClustersIsFat32) {
  // Without a root area the data starts at sector 81, so there are (40000 - 81) / 4 = 9979
  // clusters. By count alone that would be FAT16, so the layout has to decide.
  TFATBootSector b = fat16Boot();
  b.rootEntCnt = 0;
  b.fatSz32 = b.fatSz16;
  b.fatSz16 = 0;
  b.rootClus = 2;
  b.backupBootSector = 6;
  TFATGeometry g;
  std::vector<std::string> errors;
  ASSERT_TRUE(computeFATGeometry(&b, false, 512, 40000, g, errors));
  EXPECT_LT(g.clusterCount(), 65525u);
  EXPECT_EQ(g.fatType, TFatType::FAT32);
  EXPECT_EQ(g.rootDirCluster, 2u);
  EXPECT_EQ(g.backupBootSector, 6);
  const TFATBootSector fat16 = fat16Boot();
  // The same g goes in again with the FAT32 results still in it; the type has to be worked out
  // afresh and not carried over.
  ASSERT_TRUE(computeFATGeometry(&fat16, false, 512, 40000, g, errors));
  EXPECT_EQ(g.fatType, TFatType::FAT16);
}

TEST(FatBootSector, ImplausibleFieldsFailOrTakeDefaults) {
  // Each case spoils one aspect of the good sector and is judged twice: strict must fail with the
  // given text in its last line, tolerant must succeed with the substitute that checkTolerant
  // expects.
  struct Case {
    const char* what;
    void (*spoil)(TFATBootSector&);
    const char* line;
    void (*checkTolerant)(const TFATGeometry&);
  };
  // Some of the numbers: 512 root entries take 16384 bytes, more than the 5120 bytes of 10
  // sectors. A table of 50000 sectors takes 25600000 bytes, more than the volume. In the last case
  // 1 + 80 + 1 = 82 sectors come before the data of an 80-sector volume, so strict counts 0
  // clusters, while tolerant arrives at 80 / 4 = 20.
  const Case cases[] = {
      {"sector size 520", [](TFATBootSector& b) { b.bytesPerSector = 520; }, "bootb blockSize=520 => exiting",
       [](const TFATGeometry& g) {
         // Tolerant mode computes with 512 but keeps the value as read in sectorSizeField, so the
         // two may differ.
         EXPECT_EQ(g.sectorSize(), 512u);
         EXPECT_EQ(g.sectorSizeField, 520u);
       }},
      {"sector size 0", [](TFATBootSector& b) { b.bytesPerSector = 0; }, "bootb blockSize=0 => exiting",
       [](const TFATGeometry& g) { EXPECT_EQ(g.sectorSize(), 512u); }},
      {"3 sectors per cluster", [](TFATBootSector& b) { b.sectorsPerCluster = 3; }, "secPerClus=3 => exiting",
       [](const TFATGeometry& g) { EXPECT_EQ(g.clusterSize(), 8u * 512); }},
      {"zero totals", [](TFATBootSector& b) { b.totSec16 = 0; b.totSec32 = 0; }, "fBlockCount=0 => exiting",
       [](const TFATGeometry& g) { EXPECT_EQ(g.blockCount, 50000); }},
      {"root directory larger than the volume", [](TFATBootSector& b) { b.totSec16 = 10; b.rootEntCnt = 512; },
       "fRootDirSize=16384 => exiting", [](const TFATGeometry& g) { EXPECT_EQ(g.rootDirSize, 0u); }},
      {"three tables", [](TFATBootSector& b) { b.numFATs = 3; }, "fatCount=3 => exiting",
       [](const TFATGeometry& g) { EXPECT_EQ(g.fatCount, 2); }},
      {"no table sectors", [](TFATBootSector& b) { b.fatSz16 = 0; b.fatSz32 = 0; }, "fatSize=0 => exiting",
       [](const TFATGeometry& g) { EXPECT_EQ(g.fatSize, 0); }},
      {"table larger than the volume", [](TFATBootSector& b) { b.fatSz16 = 50000; }, "fatSize=25600000 => exiting",
       [](const TFATGeometry& g) { EXPECT_EQ(g.fatSize, 0); }},
      {"no room for data", [](TFATBootSector& b) { b.totSec16 = 80; b.rootEntCnt = 16; b.fatSz16 = 40; },
       "not a FAT volume (countOfclusters=0)!", [](const TFATGeometry& g) { EXPECT_EQ(g.clusterCount(), 20u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFATBootSector b = fat16Boot();
    c.spoil(b);
    TFATGeometry g;
    std::vector<std::string> errors;
    EXPECT_FALSE(computeFATGeometry(&b, false, 512, 50000, g, errors));
    // Has to be an ASSERT: back() on an empty list is undefined behaviour.
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.back().find(c.line), std::string::npos) << errors.back();

    // A fresh geometry, because the function also takes input from it (the presets of a rebuilt
    // volume); leftovers of the strict run could blur the result.
    TFATGeometry tg;
    std::vector<std::string> tolerantErrors;
    EXPECT_TRUE(computeFATGeometry(&b, true, 512, 50000, tg, tolerantErrors));
    // Success in tolerant mode does not mean a sound boot sector. The complaints are still listed,
    // and a caller that cares has to look at them.
    EXPECT_FALSE(tolerantErrors.empty());
    c.checkTolerant(tg);
  }
}

TEST(FatBootSector, OnlyTheFamilySectorSizesAndPowerOfTwoClusters) {
  struct Case {
    uint16_t bytesPerSector;
    uint8_t sectorsPerCluster;
    uint32_t sectorLog;  // 0: refused
    uint32_t clusterLog;
  };
  // The logs add up: 512 is 2^9 and 4 sectors are 2^2, so the cluster log is 11; 4096 with 128
  // sectors gives 12 + 7 = 19.
  const Case cases[] = {
      {512, 4, 9, 11},     {1024, 4, 10, 12},   {2048, 1, 11, 11}, {4096, 128, 12, 19},  // 512 KiB clusters
      {512, 128, 9, 16},   {0, 4, 0, 0},        {513, 4, 0, 0},    {520, 4, 0, 0},
      {1536, 4, 0, 0},     {3072, 4, 0, 0},     {8192, 4, 0, 0},   {65024, 4, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytesPerSector);
    TFATBootSector b = fat16Boot();
    b.bytesPerSector = c.bytesPerSector;
    b.sectorsPerCluster = c.sectorsPerCluster;
    // With the 16-bit total at zero the 32-bit one counts. The number of sectors stays the same in
    // all cases, so only the sizes vary.
    b.totSec16 = 0;
    b.totSec32 = 40000;
    TFATGeometry g;
    std::vector<std::string> errors;
    const bool ok = computeFATGeometry(&b, false, 512, 40000, g, errors);
    // A log of 0 can stand for "refused" because it would mean sectors of one byte.
    if (c.sectorLog == 0) {
      EXPECT_FALSE(ok);
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.back(), "bootb blockSize=" + std::to_string(c.bytesPerSector) + " => exiting");
      continue;
    }
    ASSERT_TRUE(ok) << (errors.empty() ? "" : errors.back());
    EXPECT_EQ(g.clusters.sectorLog(), c.sectorLog);
    EXPECT_EQ(g.clusters.clusterLog(), c.clusterLog);
    EXPECT_EQ(g.sectorSize(), c.bytesPerSector);
    EXPECT_EQ(g.clusterSize(), uint32_t{1} << c.clusterLog);
  }
  // Sectors per cluster: a power of two up to 128.
  for (uint8_t spc : {0, 3, 6, 129, 255}) {
    // 128 is the largest power of two that fits the one-byte field, so the values above it fail
    // for not being a power of two.
    TFATBootSector b = fat16Boot();
    b.sectorsPerCluster = spc;
    TFATGeometry g;
    std::vector<std::string> errors;
    EXPECT_FALSE(computeFATGeometry(&b, false, 512, 40000, g, errors)) << int(spc);
  }
}

TEST(FatBootSector, RebuiltVolumeTakesPresets) {
  TFATGeometry g;
  // Here g is input as well as output: with no boot sector, the cluster size, the data start and
  // the root cluster must be set before the call.
  g.presetClusterSize = 4096;
  g.presetVolDataOfs = 1 << 20;
  g.rootDirCluster = 2;
  std::vector<std::string> errors;
  ASSERT_TRUE(computeFATGeometry(nullptr, false, 512, 2000000, g, errors));
  EXPECT_EQ(g.sectorsPerCluster(), 8u);
  EXPECT_EQ(g.fatCount, 1);
  // One table of size 0: nothing was found to read links from, so code that uses the geometry must
  // not expect a table behind fatCount.
  EXPECT_EQ(g.fatSize, 0);
  EXPECT_EQ(g.volDataOfs(), 1 << 20);
  // The data starts at 1 MiB, which is sector 2048, so (2000000 - 2048) / 8 = 249744 clusters
  // remain. That is above 65524, hence FAT32.
  EXPECT_EQ(g.clusterCount(), (2000000u - 2048u) / 8u);
  EXPECT_EQ(g.fatType, TFatType::FAT32);
  EXPECT_EQ(g.rootDirCluster, 2u);
}

TEST(FatBootSector, LastDiskBlockIsInclusive) {
  // 1000 sectors of 512 bytes from block 2048 on 512-byte blocks: blocks 2048..3047.
  EXPECT_EQ(FatLastDiskBlock(2048, 1000, 512, 512), 3047);
  // 4096-byte sectors on 512-byte blocks: eight blocks a sector.
  EXPECT_EQ(FatLastDiskBlock(0, 10, 4096, 512), 79);
  // 512-byte sectors on 4096-byte blocks: a partly used last block counts.
  EXPECT_EQ(FatLastDiskBlock(100, 9, 512, 4096), 101);
  // No sectors give the block before the first one, so a range from first to last is empty rather
  // than one block long.
  EXPECT_EQ(FatLastDiskBlock(100, 0, 512, 512), 99);
}

// ---------------------------------------------------------------------------
// Directory entries and names

TEST(FatNames, ShortNameValidity) {
  struct Case {
    std::string name;
    bool valid;
  };
  // 0x05 is allowed as the first byte only, where it stands for a real 0xE5. A leading 0xE5 marks
  // a deleted entry and has to pass, or deleted files could not be recognised. A dot is valid only
  // in the exact names "." and "..".
  const Case cases[] = {
      {"FOO     TXT", true},
      {"FO O    TXT", false},  // a character after a space of the base
      {" FOO    TXT", false},  // starts with a space
      {"FOO     T T", false},  // inner space in the extension
      {"FOO\x05    TXT", false},
      {"\x05OO     TXT", true},
      {"\xE5OO     TXT", true},
      {".          ", true},
      {"..         ", true},
      {".X         ", false},
      {"...        ", false},
      {"FO?     TXT", false},
      {"FO|     TXT", false},
      {"F\x01O     TXT", false},
      {"A\x80\xFF     TXT", true},
  };
  for (const Case& c : cases) {
    const auto e = entry(c.name);
    EXPECT_EQ(isValidShortName(e.data()), c.valid) << "'" << c.name << "'";
  }
}

TEST(FatNames, EntryTimes) {
  auto withTimes = [](uint16_t wtime, uint16_t wdate, uint16_t adate) {
    auto e = entry("FOO     TXT");
    fatPut16(e.data() + 22, wtime);
    fatPut16(e.data() + 24, wdate);
    fatPut16(e.data() + 18, adate);
    return e;
  };
  // A date packs the years since 1980, the month and the day into 7, 4 and 5 bits: 44, 6 and 15
  // make 2024-06-15.
  const uint16_t goodDate = static_cast<uint16_t>((44 << 9) | (6 << 5) | 15);
  // All zero means "not set" and passes, although month 0 and day 0 are refused once any other bit
  // of the date is set.
  EXPECT_TRUE(entryTimesValid(withTimes(0, 0, 0).data()));
  EXPECT_TRUE(entryTimesValid(withTimes(static_cast<uint16_t>((23 << 11) | (59 << 5) | 29), goodDate, goodDate).data()));
  EXPECT_FALSE(entryTimesValid(withTimes(static_cast<uint16_t>(60 << 5), 0, 0).data()));   // minute 60
  // Seconds are stored in steps of two: 29 is 58 seconds and the last valid value, 30 would be 60.
  EXPECT_FALSE(entryTimesValid(withTimes(static_cast<uint16_t>(30), 0, 0).data()));        // 60 seconds
  EXPECT_FALSE(entryTimesValid(withTimes(static_cast<uint16_t>(24 << 11), 0, 0).data()));  // hour 24
  EXPECT_FALSE(entryTimesValid(withTimes(0, static_cast<uint16_t>((13 << 5) | 1), 0).data()));  // month 13
  EXPECT_FALSE(entryTimesValid(withTimes(0, static_cast<uint16_t>(1 << 5), 0).data()));         // day 0
  // The access date is judged too: here the write time and date are fine and it alone fails, with
  // day 0.
  EXPECT_FALSE(entryTimesValid(withTimes(0, 0, static_cast<uint16_t>((1 << 5))).data()));
  EXPECT_TRUE(entryTimesValid(withTimes(0, static_cast<uint16_t>((127 << 9) | (1 << 5) | 1), 0).data()));  // 2107
}

TEST(FatNames, FirstCluster) {
  auto e = entry("\xE5OO     TXT", 0x20, 0x12340005);
  EXPECT_TRUE(hasValidFirstCluster(e.data()));  // deleted: the high word is not trusted
  e = entry("FOO     TXT", 0x20, 0x10000005);
  // FAT32 cluster numbers have 28 bits, so the high word of a live entry may go up to 0x0FFF;
  // 0x1000 is too large.
  EXPECT_FALSE(hasValidFirstCluster(e.data()));
  e = entry("FOO     TXT", 0x20, 0x0FFF0005);
  EXPECT_TRUE(hasValidFirstCluster(e.data()));
  for (uint32_t c : {0u, 1u}) {
    e = entry("FOO     TXT", 0x20, c);
    EXPECT_FALSE(hasValidFirstCluster(e.data()));
  }
  // For a deleted entry the low word is judged alone. 0x00050001 as a whole would be a possible
  // number, but the 1 is below the first data cluster, 2.
  e = entry("\xE5OO     TXT", 0x20, 0x00050001);
  EXPECT_FALSE(hasValidFirstCluster(e.data()));
}

TEST(FatNames, ShortNameText) {
  EXPECT_EQ(shortNameToText(reinterpret_cast<const uint8_t*>("README  TXT"), true), "README.TXT");
  EXPECT_EQ(shortNameToText(reinterpret_cast<const uint8_t*>("README     "), true), "README");
  // With false the 11 bytes are taken as one label: no dot is put in and blanks are dropped, even
  // the one inside the name.
  EXPECT_EQ(shortNameToText(reinterpret_cast<const uint8_t*>("MY DISK    "), false), "MYDISK");
  // The literal is split because E is a hex digit and would otherwise be read as part of the
  // escape. The deleted mark 0xE5 comes out as an underscore.
  EXPECT_EQ(shortNameToText(reinterpret_cast<const uint8_t*>("\xE5""EADME  TXT"), true), "_EADME.TXT");
  EXPECT_EQ(shortNameToText(reinterpret_cast<const uint8_t*>("A\x01" "B     TXT"), true), "A_B.TXT");
}

TEST(FatNames, DisplayNamesAreUtf8AndSafe) {
  // CP850 0x8E is A with diaeresis, 0x99 O with diaeresis.
  EXPECT_EQ(shortNameToDisplayName(entry("\x8E" "BC     TXT").data()), "\xC3\x84" "BC.TXT");
  EXPECT_EQ(shortNameToDisplayName(entry("\x99L      DAT").data()), "\xC3\x96L.DAT");
  EXPECT_EQ(shortNameToDisplayName(entry("\xE5OO     TXT").data()), "_OO.TXT");
  // Round brackets turn into square ones, so a display name can differ from the stored one and is
  // no key for finding the entry again.
  EXPECT_EQ(shortNameToDisplayName(entry("A(1)    TXT").data()), "A[1].TXT");
  EXPECT_EQ(shortNameToDisplayName(entry(".          ", 0x10).data()), ".");
  EXPECT_EQ(shortNameToDisplayName(entry("..         ", 0x10).data()), "..");
  // Attribute 0x08 marks a label, so no dot is set after the eighth character; a file with these
  // bytes would read VANTREL1.2.
  EXPECT_EQ(shortNameToDisplayName(entry("VANTREL12  ", 0x08).data()), "VANTREL12");
  // The lower-case flags of byte 12: base, extension, both.
  auto e = entry("README2 TXT");
  e[12] = 0x08;
  EXPECT_EQ(shortNameToDisplayName(e.data()), "readme2.TXT");
  e[12] = 0x10;
  EXPECT_EQ(shortNameToDisplayName(e.data()), "README2.txt");
  e[12] = 0x18;
  EXPECT_EQ(shortNameToDisplayName(e.data()), "readme2.txt");
}

TEST(FatNames, LongNameEntries) {
  const auto e = lfnEntry(u"abc", 0x41, 0x12);
  EXPECT_EQ(lfnEntryChars(e.data()), u"abc");
  // The entry is judged by itself: no short name is passed, so whether its checksum belongs to the
  // short entry after it must be tested elsewhere.
  EXPECT_TRUE(isValidLfnEntry(e.data()));
  // All 13 units used: no terminator.
  const auto full = lfnEntry(u"0123456789abc", 0x01, 0);
  EXPECT_EQ(lfnEntryChars(full.data()), u"0123456789abc");
  // Non-ASCII and surrogate pairs are kept; a "?" cannot be a name character.
  EXPECT_TRUE(isValidLfnEntry(lfnEntry(u"\u00DCn\u00EFc\u00F6d\u00E9", 0x41, 0).data()));
  // This character takes two UTF-16 units, and both halves of the pair must be accepted one by
  // one.
  EXPECT_TRUE(isValidLfnEntry(lfnEntry(u"\U0001F600", 0x41, 0).data()));
  EXPECT_FALSE(isValidLfnEntry(lfnEntry(u"a?b", 0x41, 0).data()));
}

TEST(FatNames, Checksum) {
  // The published checksum of "FOO     BAR" and of an all-spaces name, computed by hand.
  uint8_t sum = 0;
  const char* name = "FOO     BAR";
  // Each step rotates the sum right by one bit and adds the next byte modulo 256. "F" gives 0x46;
  // rotated, that is 0x23, and adding "O" (0x4F) gives 0x72.
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(name[i]));
  EXPECT_EQ(lfnChecksum(reinterpret_cast<const uint8_t*>(name)), sum);
  // The last byte is added after the final rotation, so R and S there make sums that differ by
  // exactly one.
  EXPECT_NE(lfnChecksum(reinterpret_cast<const uint8_t*>("FOO     BAR")),
            lfnChecksum(reinterpret_cast<const uint8_t*>("FOO     BAS")));
}

TEST(FatNames, DotEntriesAndDirectoryClusters) {
  std::vector<uint8_t> block(512, 0);
  auto put = [&](int i, const std::array<uint8_t, 32>& e) { std::memcpy(block.data() + 32 * i, e.data(), 32); };
  put(0, entry(".          ", 0x10, 7, 0));
  put(1, entry("..         ", 0x10, 3, 0));
  uint32_t dot = 0;
  uint32_t dotDot = 0;
  EXPECT_TRUE(isDotDirStart(block.data(), 512));
  EXPECT_TRUE(getDotClusters(block.data(), 512, dot, dotDot));
  EXPECT_EQ(dot, 7u);
  EXPECT_EQ(dotDot, 3u);
  // Only the dot entries: nothing counted, no directory cluster.
  EXPECT_FALSE(isDirCluster(block.data(), 512));
  // The long entry carries checksum 0 while LONGNA~1TXT sums to 0xF4, and the block still passes:
  // the directory test does not ask for matching checksums.
  put(2, lfnEntry(u"long name", 0x41, 0));
  put(3, entry("LONGNA~1TXT"));
  put(4, entry("\xE5OO     TXT"));
  EXPECT_TRUE(isDirCluster(block.data(), 512));
  // An entry with the reserved attribute bits fails the block.
  put(5, entry("BAD     TXT", 0x60));
  EXPECT_FALSE(isDirCluster(block.data(), 512));
  // The slot is made good again, so that the next refusal comes from the long-name entry alone.
  put(5, entry("BAD     TXT", 0x20));
  auto badLfn = lfnEntry(u"x", 0x41, 0);
  // In a long-name entry the word at byte 26, where a short entry keeps its cluster, must be zero.
  badLfn[26] = 1;
  put(6, badLfn);
  EXPECT_FALSE(isDirCluster(block.data(), 512));

  // A root folder's first block, its label entry first: blank-padded as
  // mkfs.fat and mformat write it, NUL-padded as busybox's mkdosfs does (with
  // no times); a label of a NUL first byte or with a NUL inside is no name.
  struct LabelCase {
    const char* name;
    // A std::string built with an explicit length, because a plain literal would end at its first
    // NUL.
    std::string label;  // 11 bytes
    bool folder;
  };
  for (const LabelCase& c : {LabelCase{"blanks", "BUSY       ", true},
                             LabelCase{"NULs", std::string("BUSY\0\0\0\0\0\0\0", 11), true},
                             LabelCase{"NUL inside", std::string("BU\0Y\0\0\0\0\0\0\0", 11), false},
                             LabelCase{"NULs only", std::string(11, '\0').replace(0, 1, "\x01"), false}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> root(512, 0);
    auto label = entry("", 0x08, 0, 0);
    std::memcpy(label.data(), c.label.data(), 11);
    std::memcpy(root.data(), label.data(), 32);
    std::memcpy(root.data() + 32, entry("MANY", 0x10, 3, 0).data(), 32);
    std::memcpy(root.data() + 64, entry("TOP     TXT").data(), 32);
    EXPECT_EQ(isDirCluster(root.data(), 512), c.folder);
    // The same name on a file entry is no name.
    root[11] = 0x20;
    // As a file entry only the blank-padded name still passes, so the leniency towards NUL padding
    // is tied to the label attribute.
    EXPECT_EQ(isDirCluster(root.data(), 512), c.label == "BUSY       ");
  }

  std::vector<uint8_t> empty(512, 0);
  EXPECT_FALSE(isDirCluster(empty.data(), 512));
  std::vector<uint8_t> notDot(512, 0);
  // A "." without ".." in the second slot is not enough for the start of a folder.
  std::memcpy(notDot.data(), entry(".          ", 0x10, 7, 0).data(), 32);
  EXPECT_FALSE(isDotDirStart(notDot.data(), 512));
  EXPECT_FALSE(getDotClusters(notDot.data(), 512, dot, dotDot));
  EXPECT_EQ(dot, 7u);
  // The outputs are written even when the result is false: dotDot drops from 3 to 0. A caller has
  // to test the result before using either number.
  EXPECT_EQ(dotDot, 0u);
}
