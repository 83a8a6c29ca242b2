// The pieces the FAT family shares: geometry as base-2 logarithms with the
// one valid-cluster test, DOS dates and times, the table-sector cache, and the
// chain walks over a table given as a plain list of entries.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/datetime.h"
#include "fs/fat/fatchain.h"
#include "fs/fat/fatfamily.h"
#include "fs/fat/fattablecache.h"

using namespace vantrel;

namespace {

// A table of 32-bit entries in memory, classified as FAT32 values.
class ListTable {
 public:
  explicit ListTable(uint32_t clusters) : entries(clusters + 2, 0), last(clusters + 1) {}
  uint32_t entryLocked(uint32_t cluster) { return cluster < entries.size() ? entries[cluster] : 0; }
  TFatEntryClass entryClass(uint32_t value) const {
    if (value == 0) return fecFree;
    if (value >= 0x0FFFFFF8) return fecEOF;
    if (value >= 0x0FFFFFF1) return fecBad;
    return fecUsed;
  }
  uint64_t lastCluster() const { return last; }
  void chain(const std::vector<uint32_t>& cs) {
    for (size_t i = 0; i < cs.size(); ++i) entries[cs[i]] = i + 1 < cs.size() ? cs[i + 1] : 0x0FFFFFFF;
  }
  std::vector<uint32_t> entries;
  uint64_t last;
};

}  // namespace

TEST(FatFamily, SizeLogsAndGeometry) {
  EXPECT_EQ(fatSectorSizeLog(512), 9);
  EXPECT_EQ(fatSectorSizeLog(4096), 12);
  for (uint64_t bad : {0ull, 256ull, 513ull, 520ull, 1536ull, 8192ull, 65024ull}) EXPECT_EQ(fatSectorSizeLog(bad), -1);
  EXPECT_EQ(fatSizeLog(128, 0, 7), 7);
  EXPECT_EQ(fatSizeLog(1, 0, 7), 0);
  EXPECT_EQ(fatSizeLog(256, 0, 7), -1);

  TClusterGeometry g;
  EXPECT_FALSE(g.valid());
  EXPECT_FALSE(g.isValidCluster(2));
  EXPECT_FALSE(g.set(520, 4096, 100, 0));
  EXPECT_FALSE(g.set(512, 256, 100, 0));  // a cluster smaller than its sector
  EXPECT_FALSE(g.set(512, 3072, 100, 0));
  EXPECT_FALSE(g.set(4096, 1u << 20, 100, 0));  // larger than FAT allows
  EXPECT_FALSE(g.valid());
  EXPECT_TRUE(g.set(4096, 1u << 20, 100, 0, 25));  // a family member with larger clusters
  ASSERT_TRUE(g.set(2048, 8192, 1000, 65536));
  EXPECT_EQ(g.sectorSize(), 2048u);
  EXPECT_EQ(g.sectorLog(), 11u);
  EXPECT_EQ(g.clusterSize(), 8192u);
  EXPECT_EQ(g.clusterLog(), 13u);
  EXPECT_EQ(g.sectorsPerCluster(), 4u);
  EXPECT_EQ(g.lastCluster(), 1001u);
  EXPECT_FALSE(g.isValidCluster(0));
  EXPECT_FALSE(g.isValidCluster(1));
  EXPECT_TRUE(g.isValidCluster(2));
  EXPECT_TRUE(g.isValidCluster(1001));
  EXPECT_FALSE(g.isValidCluster(1002));
  EXPECT_EQ(g.clusterOffset(2), 65536);
  EXPECT_EQ(g.clusterOffset(5), 65536 + 3 * 8192);
}

TEST(FatFamily, DosDatesAndTimes) {
  struct Case {
    uint16_t value;
    bool date;
    bool time;
  };
  const Case cases[] = {
      {0x0000, true, true},   // not set
      {0x5265, true, true},   // 2021-03-05; 10:19:10
      {0x5260, false, true},  // day 0
      {0x5001, false, true},  // month 0
      {0x51A1, false, true},  // month 13
      {0xBF7D, true, true},   // 2075-11-29; 23:59:58
      {0xC021, true, false},  // hour 24
      {0x0F81, true, false},  // minute 60
      {0x003E, true, false},  // 60 seconds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(isValidDosDate(c.value), c.date);
    EXPECT_EQ(isValidDosTime(c.value), c.time);
  }
  EXPECT_EQ(dosStampToUnix(0x5265, 0x3000), DosDateTimeToUnixTime(0x5265, 0x3000));
  EXPECT_EQ(dosStampToUnix(0x5265, 0x3000, true), UTCDosDateTimeToUnixTime(0x5265, 0x3000));
  EXPECT_EQ(dosDayToUnix(0), 0u);
  EXPECT_EQ(dosDayToUnix(0x5265), DosDateTimeToUnixTime(0x5265, 0x6000));  // noon
}

TEST(FatFamily, TableSectorCacheKeepsTheSectorsUsedLast) {
  std::vector<uint8_t> table(64 * 512);
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 31 + i / 512);
  std::atomic<int> reads{0};
  bool fail = false;
  TTableSectorCache cache(512, [&](uint8_t* dest, int64_t bytes, int64_t ofs) {
    ++reads;
    if (fail || ofs < 0 || ofs + bytes > static_cast<int64_t>(table.size())) return false;
    std::memcpy(dest, table.data() + ofs, static_cast<size_t>(bytes));
    return true;
  }, 4);

  uint8_t b[4];
  // Across a sector boundary: both sectors are read.
  ASSERT_TRUE(cache.read(511, b, 2));
  EXPECT_EQ(b[0], table[511]);
  EXPECT_EQ(b[1], table[512]);
  EXPECT_EQ(reads.load(), 2);
  // Two chains in sectors far apart, walked in turns: each sector is read once.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(cache.read(10 * 512 + i * 4, b, 4));
    EXPECT_EQ(0, std::memcmp(b, table.data() + 10 * 512 + i * 4, 4));
    ASSERT_TRUE(cache.read(40 * 512 + i * 4, b, 4));
    EXPECT_EQ(0, std::memcmp(b, table.data() + 40 * 512 + i * 4, 4));
  }
  EXPECT_EQ(reads.load(), 4);
  // Capacity 4 (sectors 0, 1, 10, 40): a fifth evicts the one used longest ago (0).
  ASSERT_TRUE(cache.read(20 * 512, b, 1));
  EXPECT_EQ(reads.load(), 5);
  ASSERT_TRUE(cache.read(512, b, 1));
  EXPECT_EQ(reads.load(), 5);
  ASSERT_TRUE(cache.read(0, b, 1));
  EXPECT_EQ(reads.load(), 6);
  // A failed read is no sector: false, and asked again next time.
  fail = true;
  EXPECT_FALSE(cache.read(50 * 512, b, 2));
  EXPECT_FALSE(cache.read(50 * 512, b, 2));
  EXPECT_EQ(reads.load(), 8);
  EXPECT_FALSE(cache.read(-1, b, 2));
  EXPECT_FALSE(cache.read(0, b, 9));
  fail = false;
  cache.clear();
  ASSERT_TRUE(cache.read(512, b, 1));
  EXPECT_EQ(reads.load(), 9);

  // Two readers at once get their own bytes.
  std::atomic<int> wrong{0};
  auto reader = [&](int64_t base) {
    for (int i = 0; i < 20000; ++i) {
      uint8_t v[4];
      const int64_t at = base + (i * 4) % (8 * 512);
      if (!cache.read(at, v, 4) || std::memcmp(v, table.data() + at, 4) != 0) ++wrong;
    }
  };
  std::thread one(reader, 0);
  std::thread two(reader, 32 * 512);
  one.join();
  two.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FatFamily, ChainWalksCheckEveryClusterNumber) {
  ListTable t(100);  // clusters 2..101
  t.chain({10, 11, 12, 50});
  t.entries[60] = 102;  // past the last cluster
  t.entries[61] = 1;
  t.chain({70, 71, 72});
  t.entries[72] = 70;  // comes back on itself
  TClusterChainWalker<ListTable> w;
  uint32_t c = 0;
  EXPECT_TRUE(w.clusterAt(t, 10, true, 0, 3, c, nullptr));
  EXPECT_EQ(c, 50u);
  EXPECT_FALSE(w.clusterAt(t, 10, true, 0, 4, c, nullptr));  // after the end of chain
  EXPECT_FALSE(w.clusterAt(t, 60, true, 0, 1, c, nullptr));
  EXPECT_FALSE(w.clusterAt(t, 61, true, 0, 1, c, nullptr));
  EXPECT_FALSE(w.clusterAt(t, 0, true, 0, 0, c, nullptr));
  EXPECT_FALSE(w.clusterAt(t, 102, false, 0, 0, c, nullptr));
  EXPECT_TRUE(w.clusterAt(t, 100, false, 0, 1, c, nullptr));
  EXPECT_EQ(c, 101u);
  EXPECT_FALSE(w.clusterAt(t, 100, false, 0, 2, c, nullptr));
  // A looping chain ends where it comes back: its clusters are not read twice.
  EXPECT_TRUE(w.clusterAt(t, 70, true, 0, 2, c, nullptr));
  EXPECT_EQ(c, 72u);
  EXPECT_FALSE(w.clusterAt(t, 70, true, 0, 3, c, nullptr));
  EXPECT_FALSE(w.clusterAt(t, 70, true, 0, 98, c, nullptr));
  EXPECT_FALSE(w.clusterAt(t, 70, true, 0, 100, c, nullptr));
  uint32_t count = 0;
  EXPECT_EQ(w.contiguousRun(t, 10, 10, true, 0, count, nullptr), 50u);
  EXPECT_EQ(count, 3u);
  w.contiguousRun(t, 99, 10, false, 0, count, nullptr);
  EXPECT_EQ(count, 3u);  // 99, 100, 101

  // The reverse table takes the looping chain's runs once and ends.
  TRangeCollection reverse;
  TFATReverseOwner owner{100, "loop"};
  w.addChainRuns(t, reverse, 70, 1000, &owner);
  ASSERT_EQ(reverse.getCount(), 1u);
  EXPECT_EQ(reverse.getItem(0)->first, 70);
  EXPECT_EQ(reverse.getItem(0)->last, 72);
  TFATReverseOwner other{100, "past"};
  w.addChainRuns(t, reverse, 60, 1000, &other);
  EXPECT_EQ(reverse.getCount(), 2u);  // cluster 60 alone; its link leads nowhere
}
