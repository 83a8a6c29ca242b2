// The FAT volume, its table and its reads on volumes built byte by byte:
// mount and its refusals, the table window, chain walks in chain and
// contiguous mode, the reverse table, reads that fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "engine/jobparams.h"
#include "fatbuilder.h"
#include "fattestutil.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatitems.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

struct Mounted {
  std::unique_ptr<TMemoryDisk> disk;
  std::unique_ptr<TFATVolume> volume;
};

Mounted mountImage(const FatBuilder& b, bool tolerant = false, TGeneralParams* params = nullptr,
                   bool expectSuccess = true) {
  Mounted m;
  m.disk = b.disk();
  m.volume = std::make_unique<TFATVolume>(m.disk.get(), params);
  const bool ok = tolerant ? m.volume->mountFAT(true, true, false) : m.volume->mount(true, true);
  EXPECT_EQ(ok, expectSuccess);
  return m;
}

std::vector<uint8_t> concat(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A root entry for a file at index of the FAT12/16 root directory.
void addRootFile(FatBuilder& b, int index, const std::string& name11, uint32_t cluster, uint32_t size,
                 uint8_t attr = 0x20) {
  b.putEntry(b.rootOfs(), index, FatBuilder::shortEntry(name11, attr, cluster, size));
}

}  // namespace

// ---------------------------------------------------------------------------
// Mount

TEST(FatMount, TypesGeometryAndName) {
  LogCapture log;
  struct Case {
    TFatType type;
    uint32_t clusters;
  };
  for (const Case& c : {Case{TFatType::FAT12, 100}, Case{TFatType::FAT12, 4084}, Case{TFatType::FAT16, 4085},
                        Case{TFatType::FAT16, 20000}}) {
    FatBuilder b(c.type, c.clusters, 1);
    Mounted m = mountImage(b);
    ASSERT_NE(m.volume->fat(), nullptr);
    EXPECT_EQ(m.volume->fat()->fatType, c.type) << c.clusters;
    EXPECT_EQ(m.volume->clusterCount(), c.clusters);
    EXPECT_EQ(m.volume->getVolumeSize(), c.clusters);
    EXPECT_EQ(m.volume->volDataOfs(), b.dataOfs());
    EXPECT_EQ(m.volume->rootDirOfs(), b.rootOfs());
    EXPECT_EQ(m.volume->allocBlockBaseOffset, b.dataOfs() - 2 * 512);
    EXPECT_EQ(m.volume->Name, "CRAFTED");
    EXPECT_TRUE(m.volume->hasFlag(flag_mountSuccess));
    EXPECT_TRUE(m.volume->hasFlag(flag_bsondisk));
    ASSERT_NE(m.volume->RootItem(), nullptr);
    EXPECT_EQ(m.volume->RootItem()->Name, "CRAFTED");
    EXPECT_TRUE(m.volume->RootItem()->hasStatus(TVolumeItemStatus::IS_FS_ROOT));
    EXPECT_EQ(m.volume->bootBCopyLoc(), -1);
  }
  EXPECT_TRUE(log.has(TLogLevel::INFO, "countOfClusters: 4085"));
  EXPECT_TRUE(log.has(TLogLevel::DEBUG, "--------TFATVolume.dump--"));
}

TEST(FatMount, LabelFromRootDirectoryAndFallbackName) {
  LogCapture log;
  FatBuilder b(TFatType::FAT16, 5000);
  b.putEntry(b.rootOfs(), 0, FatBuilder::shortEntry("ROOTLABEL  ", 0x08, 0, 0));
  Mounted m = mountImage(b);
  EXPECT_EQ(m.volume->Name, "ROOTLABEL");

  FatBuilder blank(TFatType::FAT16, 5000);
  std::memset(blank.img.data() + 43, ' ', 11);
  m = mountImage(blank);
  EXPECT_EQ(m.volume->Name, "0 - " + m.disk->getName());
}

TEST(FatMount, Fat32BackupBootSectorAndMetadata) {
  FatBuilder b(TFatType::FAT32, 65525);
  b.putEntry(b.clusterOfs(2), 0, FatBuilder::shortEntry("README  TXT", 0x20, 3, 10));
  b.setEntry(3, b.eoc());
  Mounted m = mountImage(b);
  EXPECT_EQ(m.volume->fat()->fatType, TFatType::FAT32);
  EXPECT_EQ(m.volume->Name, "CRAFTED32");
  EXPECT_EQ(m.volume->rootDirCluster(), 2u);
  EXPECT_EQ(m.volume->bootBLoc(), 0);
  EXPECT_EQ(m.volume->bootBCopyLoc(), 6);
  TRangeCollection ranges;
  EXPECT_FALSE(m.volume->addMetadataRanges(ranges));
  ASSERT_EQ(ranges.getCount(), 3u);
  EXPECT_EQ(ranges.getItem(0)->first, 0);
  EXPECT_EQ(ranges.getItem(1)->first, 6);
  EXPECT_EQ(ranges.getItem(2)->first, 32);
  EXPECT_EQ(ranges.getItem(2)->last, 32 + 2 * static_cast<int64_t>(b.fatSectors) - 1);
  // The root is a chain: the root item lists from FRootDirCluster.
  TVolumeItem* root = m.volume->RootItem();
  ASSERT_TRUE(root->addChildren(0));
  ASSERT_EQ(root->children.count(), 1u);
  EXPECT_EQ(root->children.get(0)->Name, "README.TXT");

  FatBuilder b16(TFatType::FAT16, 5000);
  Mounted m16 = mountImage(b16);
  TRangeCollection r16;
  m16.volume->addMetadataRanges(r16);
  EXPECT_EQ(r16.getCount(), 2u);  // the boot sector and the tables, no backup
}

TEST(FatMount, VolumeInsideADisk) {
  FatBuilder b(TFatType::FAT12, 500);
  addRootFile(b, 0, "A       TXT", 2, 5);
  b.setEntry(2, b.eoc());
  std::vector<uint8_t> bytes(1024 * 1024, 0);
  bytes.insert(bytes.end(), b.img.begin(), b.img.end());
  TMemoryDisk disk(bytes);
  TFATVolume volume(&disk, nullptr);
  volume.setDiskOffset(1024 * 1024);
  ASSERT_TRUE(volume.mount(true, true));
  EXPECT_EQ(volume.bootBLoc(), 2048);
  EXPECT_EQ(volume.lastDiskBlock(), 2048 + b.totalSectors - 1);
  ASSERT_TRUE(volume.RootItem()->addChildren(0));
  auto* item = dynamic_cast<TFATVolumeItem*>(volume.RootItem()->children.get(0));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->getEntryOffset(), 1024 * 1024 + b.rootOfs());
  EXPECT_EQ(item->getAllocEntryOffset(), 1024 * 1024 + b.fatOfs() + 3);
  EXPECT_EQ(item->getDataOffset(), b.dataOfs() / 512);
}

TEST(FatMount, BadBootSectorsFailWithTheirLinesAndTolerantModeTakesDefaults) {
  struct Case {
    const char* what;
    void (*spoil)(std::vector<uint8_t>&);
    const char* line;
    TLogLevel level;
  };
  const Case cases[] = {
      {"sector size 520", [](std::vector<uint8_t>& s) { fatPut16(&s[11], 520); }, "bootb blockSize=520 => exiting",
       TLogLevel::DEBUG},
      {"3 sectors per cluster", [](std::vector<uint8_t>& s) { s[13] = 3; }, "secPerClus=3 => exiting",
       TLogLevel::DEBUG},
      // Only 512, 1024, 2048 and 4096 are sector sizes.
      {"sector size 513", [](std::vector<uint8_t>& s) { fatPut16(&s[11], 513); }, "bootb blockSize=513 => exiting",
       TLogLevel::DEBUG},
      {"sector size 8192", [](std::vector<uint8_t>& s) { fatPut16(&s[11], 8192); },
       "bootb blockSize=8192 => exiting", TLogLevel::DEBUG},
      {"sector size 65024", [](std::vector<uint8_t>& s) { fatPut16(&s[11], 65024); },
       "bootb blockSize=65024 => exiting", TLogLevel::DEBUG},
      {"zero totals", [](std::vector<uint8_t>& s) { fatPut16(&s[19], 0); fatPut32(&s[32], 0); },
       "fBlockCount=0 => exiting", TLogLevel::DEBUG},
      {"media 0xEF", [](std::vector<uint8_t>& s) { s[21] = 0xEF; }, "$55AA bootblock signature is missing",
       TLogLevel::DEBUG},
      {"no signature", [](std::vector<uint8_t>& s) { s[511] = 0; }, "$55AA bootblock signature is missing",
       TLogLevel::DEBUG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FatBuilder b(TFatType::FAT16, 5000, 2);
    addRootFile(b, 0, "HELLO   TXT", 2, 5);
    b.setEntry(2, b.eoc());
    c.spoil(b.img);
    {
      LogCapture log;
      Mounted m = mountImage(b, false, nullptr, false);
      EXPECT_TRUE(log.has(c.level, c.line)) << log.dump();
      EXPECT_FALSE(m.volume->hasFlag(flag_mountSuccess));
      EXPECT_EQ(m.volume->fat(), nullptr);
    }
    LogCapture log;
    Mounted m = mountImage(b, true);
    EXPECT_TRUE(m.volume->hasFlag(flag_mountSuccess));
    EXPECT_NE(m.volume->fat(), nullptr);
  }
}

TEST(FatMount, TolerantDefaultsKeepTheShownSectorSize) {
  FatBuilder b(TFatType::FAT16, 5000, 1);
  fatPut16(&b.img[11], 520);
  LogCapture log;
  Mounted m = mountImage(b, true);
  EXPECT_EQ(m.volume->sectorSizeField(), 520u);
  EXPECT_EQ(m.volume->getAllocBlockSize(), 512);
  std::vector<std::string> lines;
  m.volume->dumpProperties(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Sector size=$208"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "--------TFAT.dump--------"), lines.end());

  FatBuilder z(TFatType::FAT16, 5000, 1);
  fatPut16(&z.img[19], 0);
  Mounted mz = mountImage(z, true);
  EXPECT_EQ(mz.volume->blockCount(), mz.disk->getBlockCount());
  FatBuilder s(TFatType::FAT16, 5000, 1);
  s.img[13] = 3;
  Mounted ms = mountImage(s, true);
  EXPECT_EQ(ms.volume->getAllocBlockSize(), 8 * 512);
}

TEST(FatMount, UnreadableBootSector) {
  LogCapture log;
  TMemoryDisk disk(std::vector<uint8_t>(256, 0));  // not even one block
  TFATVolume volume(&disk, nullptr);
  EXPECT_FALSE(volume.mount(true, true));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "error reading bootblock"));
}

// ---------------------------------------------------------------------------
// The table

TEST(FatTable, Fat12EntryAcrossASectorBoundary) {
  FatBuilder b(TFatType::FAT12, 1000);
  // Cluster 341's entry starts at byte 511 of the first table sector.
  ASSERT_EQ(fatEntryOffset(TFatType::FAT12, 341), 511u);
  b.setEntry(341, 0xABC);
  b.setEntry(340, 0x123);
  b.setEntry(342, 0x456);
  Mounted m = mountImage(b);
  TFAT* fat = m.volume->fat();
  EXPECT_EQ(fat->getEntry(341), 0xABCu);
  EXPECT_EQ(fat->getEntry(340), 0x123u);
  EXPECT_EQ(fat->getEntry(342), 0x456u);
  EXPECT_EQ(fat->getEntry(0), 0xFF8u);
}

TEST(FatTable, NoTableMeansConsecutiveClustersAndFailedReadsAreZero) {
  FatBuilder b(TFatType::FAT16, 5000);
  b.setEntry(5001, 0x1234);  // the last cluster
  Mounted m = mountImage(b);
  TFAT* fat = m.volume->fat();
  {
    LogCapture log;
    EXPECT_EQ(fat->getEntry(5001), 0x1234u);
    // Past the last cluster there is no entry to read: no read, entry 0.
    EXPECT_EQ(fat->getEntry(5002), 0u);
    EXPECT_EQ(fat->getEntry(0x7FFFFFFF), 0u);
    EXPECT_FALSE(log.has(TLogLevel::ERROR, "error reading FAT"));
  }
  {
    // A table sector the disk does not hold reads as 0 and is logged, once
    // for the table with where it failed, not once per entry.
    std::vector<uint8_t> cut(b.img.begin(), b.img.begin() + b.fatOfs() + 512);
    TMemoryDisk disk(cut);
    TFATVolume volume(&disk, nullptr);
    ASSERT_TRUE(volume.mount(true, true));
    LogCapture log;
    EXPECT_EQ(volume.fat()->getEntry(300), 0u);  // in the table's second sector
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "error reading FAT at byte " + std::to_string(b.fatOfs() + 600) +
                                              " of the volume (the entry of cluster 300)"))
        << log.dump();
    for (uint32_t c = 256; c < 5000; ++c) EXPECT_EQ(volume.fat()->getEntry(c), 0u) << c;
    EXPECT_EQ(log.count("error reading FAT"), 1) << log.dump().substr(0, 2000);
    EXPECT_EQ(log.count(TLogLevel::ERROR), 1);
  }
  fat->useFat = 0;
  EXPECT_EQ(fat->getEntry(77), 78u);
  std::vector<std::string> lines;
  fat->dumpToStrings(lines);
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(lines[1], "fatType:  FAT16");
  EXPECT_EQ(lines[6], "cluster 0: 00000001 (used)");
}

TEST(FatTable, AllocationTestCountsEndAndBadClustersAsUsed) {
  FatBuilder b(TFatType::FAT16, 5000);
  b.chain({10, 11, 12});
  b.setEntry(20, 0xFFF7);
  Mounted m = mountImage(b);
  EXPECT_TRUE(m.volume->isAllocationBlockUsed(10));
  EXPECT_TRUE(m.volume->isAllocationBlockUsed(12));  // the last cluster of a file
  EXPECT_TRUE(m.volume->isAllocationBlockUsed(20));  // bad
  EXPECT_FALSE(m.volume->isAllocationBlockUsed(13));
  EXPECT_FALSE(m.volume->isAllocationBlockUsed(-1));
}

TEST(FatTable, ChainWalks) {
  FatBuilder b(TFatType::FAT16, 5000);
  b.chain({10, 11, 12, 20, 21, 30});
  b.setEntry(40, 41);
  b.setEntry(41, 0);  // a chain that meets a free entry
  b.setEntry(50, 0xFFF7);  // a bad entry inside a chain
  b.setEntry(51, b.eoc());
  Mounted m = mountImage(b);
  TFAT* fat = m.volume->fat();
  const int64_t cs = 512;
  uint32_t c = 0;
  struct Walk {
    uint32_t first;
    uint32_t status;
    int64_t ofs;
    bool ok;
    uint32_t cluster;
  };
  const Walk walks[] = {
      {10, 0, 0, true, 10},       {10, 0, cs - 1, true, 10}, {10, 0, 3 * cs, true, 20},
      {10, 0, 5 * cs + 7, true, 30}, {10, 0, 6 * cs, false, 0},  // beyond the chain
      {40, 0, 3 * cs, true, 43},  // free entry: on contiguously
      {50, 0, cs, true, 51},      // bad entry: the next cluster
      {10, 1, 3 * cs, true, 13},  // deleted: contiguous from the first cluster
      {10, 2, 4 * cs, true, 14},  // lost: the same
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(::testing::Message() << w.first << " status " << w.status << " ofs " << w.ofs);
    c = 0;
    EXPECT_EQ(fat->getClusterForOffset(w.first, w.status, 0, w.ofs, c), w.ok);
    if (w.ok) {
      EXPECT_EQ(c, w.cluster);
    }
  }
  // Walks that go back and forth give the same answers as fresh ones.
  for (int64_t ofs : {4 * cs, 1 * cs, 5 * cs, int64_t{0}, 2 * cs}) {
    ASSERT_TRUE(fat->getClusterForOffset(10, 0, 0, ofs, c));
    const uint32_t expected[] = {10, 11, 12, 20, 21, 30};
    EXPECT_EQ(c, expected[ofs / cs]);
  }

  uint32_t count = 0;
  EXPECT_EQ(fat->getContiguousRun(10, 10, 0, 0, count), 20u);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(fat->getContiguousRun(10, 2, 0, 0, count), 12u);
  EXPECT_EQ(count, 2u);
  fat->getContiguousRun(30, 10, 0, 0, count);
  EXPECT_EQ(count, 1u);
  fat->getContiguousRun(10, 8, 1, 0, count);  // deleted: consecutive clusters
  EXPECT_EQ(count, 8u);
  fat->getContiguousRun(40, 5, 0, 0, count);  // on through the free entry
  EXPECT_EQ(count, 5u);
}

// The table holds more entries than the volume has clusters: a link into
// them, or below 2, ends the chain, and a consecutive walk ends at the last cluster.
TEST(FatTable, LinksPastTheLastClusterEndTheChain) {
  struct Case {
    TFatType type;
    uint32_t clusters;
  };
  for (const Case& c : {Case{TFatType::FAT12, 100}, Case{TFatType::FAT16, 5000}, Case{TFatType::FAT32, 65525}}) {
    SCOPED_TRACE(FatTypeName(c.type));
    FatBuilder b(c.type, c.clusters);
    const uint32_t last = c.clusters + 1;
    b.chain({10, 11});
    b.setEntry(11, last + 1);  // past the last cluster, still inside the table
    b.chain({20, last});       // the last cluster itself is a good link
    b.setEntry(30, 1);
    b.setEntry(last + 1, 40);  // an entry the table has but no cluster owns
    Mounted m = mountImage(b);
    TFAT* fat = m.volume->fat();
    ASSERT_NE(fat, nullptr);
    EXPECT_EQ(fat->lastCluster(), last);
    const int64_t cs = 512;
    uint32_t cl = 0;
    EXPECT_TRUE(fat->getClusterForOffset(10, 0, 0, cs, cl));
    EXPECT_EQ(cl, 11u);
    EXPECT_FALSE(fat->getClusterForOffset(10, 0, 0, 2 * cs, cl));
    EXPECT_TRUE(fat->getClusterForOffset(20, 0, 0, cs, cl));
    EXPECT_EQ(cl, last);
    EXPECT_FALSE(fat->getClusterForOffset(30, 0, 0, cs, cl));
    uint32_t count = 0;
    fat->getContiguousRun(10, 10, 0, 0, count);
    EXPECT_EQ(count, 2u);
    // Deleted files run on consecutively, but not past the volume.
    EXPECT_TRUE(fat->getClusterForOffset(last - 1, TVolumeItemStatus::DELETED, 0, cs, cl));
    EXPECT_EQ(cl, last);
    EXPECT_FALSE(fat->getClusterForOffset(last - 1, TVolumeItemStatus::DELETED, 0, 2 * cs, cl));
    fat->getContiguousRun(last - 1, 10, TVolumeItemStatus::DELETED, 0, count);
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(fat->getClusterForOffset(last + 1, TVolumeItemStatus::DELETED, 0, 0, cl));
    // No entry is read past the last cluster.
    EXPECT_EQ(fat->getEntry(last + 1), 0u);
    EXPECT_FALSE(m.volume->isAllocationBlockUsed(last + 1));
    EXPECT_TRUE(m.volume->isAllocationBlockUsed(last));
  }
}

// A boot sector whose table is too small for its clusters: clusters past the
// table's entries are past the last cluster too.
TEST(FatTable, LastClusterIsBoundByTheTableSize) {
  FatBuilder b(TFatType::FAT16, 5000);
  fatPut16(&b.img[22], 4);  // 4 sectors: 1024 entries
  b.setEntry(1023, 5);
  Mounted m = mountImage(b);
  ASSERT_NE(m.volume->fat(), nullptr);
  EXPECT_EQ(m.volume->fat()->lastCluster(), 1023u);
  EXPECT_EQ(m.volume->fat()->getEntry(1024), 0u);
}

TEST(FatTable, ReverseTableStepsOverOlderRunsOnly) {
  FatBuilder b(TFatType::FAT16, 5000);
  // Live clusters 12..13 (created at 100) and 16 (created at 300); both used.
  b.chain({12, 13});
  b.setEntry(16, b.eoc());
  Mounted m = mountImage(b);
  TFAT* fat = m.volume->fat();
  TFATReverseOwner older{100, "older"};
  TFATReverseOwner newer{300, "newer"};
  TRangeCollection reverse;
  reverse.addRange(&older, 12, 13);
  reverse.addRange(&newer, 16, 16);
  const int64_t cs = 512;
  // A deleted file created at 200 from cluster 10: 10, 11, (12-13 skipped), 14, 15, 16, 17.
  const uint32_t expected[] = {10, 11, 14, 15, 16, 17};
  for (int i = 0; i < 6; ++i) {
    uint32_t c = 0;
    ASSERT_TRUE(fat->getClusterForOffset(10, TVolumeItemStatus::DELETED, 200, i * cs, c, &reverse));
    EXPECT_EQ(c, expected[i]) << i;
  }
  uint32_t count = 0;
  fat->getContiguousRun(10, 6, TVolumeItemStatus::DELETED, 200, count, &reverse);
  EXPECT_EQ(count, 2u);  // the run ends before the older file
  fat->getContiguousRun(14, 6, TVolumeItemStatus::DELETED, 200, count, &reverse);
  EXPECT_EQ(count, 6u);  // the newer file does not end it
  // Created before both: nothing is skipped.
  uint32_t c = 0;
  ASSERT_TRUE(fat->getClusterForOffset(10, TVolumeItemStatus::DELETED, 50, 2 * cs, c, &reverse));
  EXPECT_EQ(c, 12u);
}

// ---------------------------------------------------------------------------
// Reading files

TEST(FatRead, LiveFileWholeAndInPieces) {
  FatBuilder b(TFatType::FAT16, 5000);
  const std::vector<uint32_t> chain = {10, 11, 12, 20, 21, 30};
  b.chain(chain);
  std::vector<std::vector<uint8_t>> parts;
  for (uint32_t c : chain) {
    b.fillCluster(c, 3);
    parts.push_back(b.clusterBytes(c));
  }
  const std::vector<uint8_t> all = concat(parts);
  const uint32_t size = 6 * 512 - 100;
  addRootFile(b, 0, "FRAGMENTBIN", 10, size);
  Mounted m = mountImage(b);
  ASSERT_TRUE(m.volume->RootItem()->addChildren(0));
  auto* item = dynamic_cast<TFATVolumeItem*>(m.volume->RootItem()->children.get(0));
  ASSERT_NE(item, nullptr);
  std::vector<uint8_t> buf(size + 1000, 0xEE);
  EXPECT_EQ(item->readFileAt(buf.data(), static_cast<int32_t>(buf.size()), 0), static_cast<int32_t>(size));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + size, all.begin()));
  // Odd pieces that start inside clusters.
  for (int64_t piece : {1, 100, 511, 513, 1500}) {
    std::vector<uint8_t> got;
    for (int64_t ofs = 0; ofs < size;) {
      std::vector<uint8_t> p(static_cast<size_t>(piece));
      const int32_t n = item->readFileAt(p.data(), static_cast<int32_t>(piece), ofs);
      ASSERT_GT(n, 0);
      got.insert(got.end(), p.begin(), p.begin() + n);
      ofs += n;
    }
    ASSERT_EQ(got.size(), size);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << piece;
  }
  EXPECT_EQ(item->readFileAt(buf.data(), 10, size), 0);
}

TEST(FatRead, ReadBeyondTheChainFailsZeroFilledAndShort) {
  FatBuilder b(TFatType::FAT16, 5000);
  b.chain({10, 11});
  b.fillCluster(10, 1);
  b.fillCluster(11, 2);
  b.fillCluster(12, 9);
  // The entry says four clusters, the chain has two.
  addRootFile(b, 0, "SHORT   BIN", 10, 4 * 512);
  Mounted m = mountImage(b);
  LogCapture log;
  ASSERT_TRUE(m.volume->RootItem()->addChildren(0));
  auto* item = dynamic_cast<TFATVolumeItem*>(m.volume->RootItem()->children.get(0));
  std::vector<uint8_t> buf(4 * 512, 0xEE);
  EXPECT_EQ(item->readFileAt(buf.data(), 4 * 512, 0), 2 * 512);
  EXPECT_TRUE(std::all_of(buf.begin() + 1024, buf.end(), [](uint8_t x) { return x == 0; }));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "readFileAt error: cannot get cluster for data offset: 1024 (clus=10)"));

  // The volume's own call answers false and says how much is good.
  TFATReadRequest request;
  request.count = 3 * 512;
  request.ofs = 512;
  int64_t got = -1;
  std::fill(buf.begin(), buf.end(), 0xEE);
  EXPECT_FALSE(m.volume->readFileAt(10, buf.data(), request, &got));
  EXPECT_EQ(got, 512);
  EXPECT_TRUE(std::all_of(buf.begin() + 512, buf.begin() + 3 * 512, [](uint8_t x) { return x == 0; }));

  // With the table switched off for the request: one contiguous piece.
  request.useTable = false;
  request.ofs = 0;
  ASSERT_TRUE(m.volume->readFileAt(10, buf.data(), request, &got));
  EXPECT_EQ(got, 3 * 512);
  EXPECT_TRUE(std::equal(buf.begin() + 1024, buf.begin() + 1536, b.clusterBytes(12).begin()));
}

TEST(FatRead, ClusterBeyondTheDiskAndLoopingChainEnd) {
  FatBuilder b(TFatType::FAT16, 5000);
  // A live file whose chain loops: 10 -> 11 -> 10.
  b.setEntry(10, 11);
  b.setEntry(11, 10);
  b.fillCluster(10, 1);
  b.fillCluster(11, 2);
  addRootFile(b, 0, "LOOP    BIN", 10, 5 * 512);
  // A file whose chain leaves the disk.
  b.setEntry(20, 60000);
  addRootFile(b, 1, "AWAY    BIN", 20, 3 * 512);
  // A deleted file whose first cluster lies beyond the disk.
  b.putEntry(b.rootOfs(), 2, FatBuilder::shortEntry("\xE5" "AR     BIN", 0x20, 0xFFF0, 1000));
  Mounted m = mountImage(b);
  LogCapture log;
  ASSERT_TRUE(m.volume->RootItem()->addChildren(0));
  ASSERT_EQ(m.volume->RootItem()->children.count(), 3u);
  std::vector<uint8_t> buf(5 * 512);
  auto* loop = m.volume->RootItem()->children.get(0);
  // The chain ends where it comes back to 10: cluster 10 is not read a second time.
  EXPECT_EQ(loop->readFileAt(buf.data(), 5 * 512, 0), 2 * 512);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 512, b.clusterBytes(10).begin()));
  EXPECT_TRUE(std::equal(buf.begin() + 512, buf.begin() + 1024, b.clusterBytes(11).begin()));
  EXPECT_TRUE(std::all_of(buf.begin() + 1024, buf.end(), [](uint8_t x) { return x == 0; }));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "readFileAt error: cannot get cluster for data offset: 1024"));

  // The link past the last cluster ends the chain: nothing is read from there.
  auto* away = m.volume->RootItem()->children.get(1);
  EXPECT_EQ(away->readFileAt(buf.data(), 3 * 512, 0), 512);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "readFileAt error: cannot get cluster for data offset: 512 (clus=20)"));
  EXPECT_FALSE(log.has(TLogLevel::ERROR, "cannot read ofs="));
  auto* far = m.volume->RootItem()->children.get(2);
  EXPECT_TRUE(far->isDeleted());
  EXPECT_EQ(far->readFileAt(buf.data(), 1000, 0), 0);
}

TEST(FatRead, NoWalkGoesFurtherThanTheVolumeHasClusters) {
  FatBuilder b(TFatType::FAT12, 100);
  b.setEntry(10, 11);
  b.setEntry(11, 10);
  // The entry claims 150 clusters; the volume has 100, the chain two before it comes back.
  addRootFile(b, 0, "LOOP    BIN", 10, 150 * 512);
  Mounted m = mountImage(b);
  LogCapture log;
  ASSERT_TRUE(m.volume->RootItem()->addChildren(0));
  std::vector<uint8_t> buf(150 * 512);
  EXPECT_EQ(m.volume->RootItem()->children.get(0)->readFileAt(buf.data(), 150 * 512, 0), 2 * 512);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "readFileAt error: cannot get cluster for data offset: 1024"));
  uint32_t c = 0;
  EXPECT_FALSE(m.volume->fat()->getClusterForOffset(10, TVolumeItemStatus::DELETED, 0, 100 * 512, c));
}

TEST(FatRead, DeletedFileIgnoresAReusedChain) {
  FatBuilder b(TFatType::FAT16, 5000);
  // Cluster 10 now belongs to a live file 10 -> 30; the deleted file ran 10, 11, 12.
  b.chain({10, 30});
  for (uint32_t c : {10u, 11u, 12u, 30u}) b.fillCluster(c, 5);
  b.putEntry(b.rootOfs(), 0, FatBuilder::shortEntry("\xE5" "LD     BIN", 0x20, 10, 3 * 512));
  Mounted m = mountImage(b);
  ASSERT_TRUE(m.volume->RootItem()->addChildren(0));
  auto* item = m.volume->RootItem()->children.get(0);
  EXPECT_EQ(item->Name, "_LD.BIN");
  std::vector<uint8_t> buf(3 * 512);
  ASSERT_EQ(item->readFileAt(buf.data(), 3 * 512, 0), 3 * 512);
  EXPECT_EQ(buf, concat({b.clusterBytes(10), b.clusterBytes(11), b.clusterBytes(12)}));
}

TEST(FatRead, ReverseTableIsBuiltOnceAndOptionTurnsItOff) {
  auto build = [] {
    FatBuilder b(TFatType::FAT16, 5000);
    // A live file created on 1 Jan 2001 in clusters 12..13 and a deleted file
    // created a year later that ran 10, 11, 14, 15.
    b.chain({12, 13});
    for (uint32_t c = 10; c <= 15; ++c) b.fillCluster(c, 11);
    const uint16_t d2001 = static_cast<uint16_t>((21 << 9) | (1 << 5) | 1);
    const uint16_t d2002 = static_cast<uint16_t>((22 << 9) | (1 << 5) | 1);
    b.putEntry(b.rootOfs(), 0, FatBuilder::shortEntry("LIVE    BIN", 0x20, 12, 1024, d2001));
    b.putEntry(b.rootOfs(), 1, FatBuilder::shortEntry("\xE5" "ONE    BIN", 0x20, 10, 2048, d2002));
    return b;
  };
  const FatBuilder b = build();
  const std::vector<uint8_t> expected =
      concat({b.clusterBytes(10), b.clusterBytes(11), b.clusterBytes(14), b.clusterBytes(15)});
  const std::vector<uint8_t> plain =
      concat({b.clusterBytes(10), b.clusterBytes(11), b.clusterBytes(12), b.clusterBytes(13)});
  {
    LogCapture log;
    Mounted m = mountImage(b);
    ASSERT_TRUE(m.volume->RootItem()->addChildren(0));
    auto* gone = m.volume->RootItem()->children.get(1);
    ASSERT_TRUE(gone->isDeleted());
    std::vector<uint8_t> buf(2048);
    ASSERT_EQ(gone->readFileAt(buf.data(), 2048, 0), 2048);
    EXPECT_EQ(buf, expected);
    ASSERT_EQ(gone->readFileAt(buf.data(), 2048, 0), 2048);
    EXPECT_EQ(log.count("CreateReverseLookupTable: processing tree of CRAFTED"), 1);
    EXPECT_TRUE(log.has(TLogLevel::INFO, "CreateReverseLookupTable - done. 1 items in table."));
    ASSERT_NE(m.volume->reverseOwnerOf(12), nullptr);
    EXPECT_EQ(m.volume->reverseOwnerOf(12)->name, "LIVE.BIN");
    // The tree was not touched: the root still lists its deleted entry.
    EXPECT_EQ(m.volume->RootItem()->children.count(), 2u);
    // A live file's read builds nothing and uses nothing.
    auto* live = m.volume->RootItem()->children.get(0);
    ASSERT_EQ(live->readFileAt(buf.data(), 1024, 0), 1024);
  }
  {
    LogCapture log;
    TGeneralParams params(TRecoveryOption::DisableFATReverseLookupTable);
    Mounted m = mountImage(b, false, &params);
    ASSERT_TRUE(m.volume->RootItem()->addChildren(0));
    std::vector<uint8_t> buf(2048);
    ASSERT_EQ(m.volume->RootItem()->children.get(1)->readFileAt(buf.data(), 2048, 0), 2048);
    EXPECT_EQ(buf, plain);
    EXPECT_EQ(m.volume->reverseTable(), nullptr);
    EXPECT_FALSE(log.contains("CreateReverseLookupTable"));
  }
}
