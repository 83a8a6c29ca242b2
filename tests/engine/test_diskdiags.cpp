// The disk diagnostics: burst sizes, classes of failing blocks and the
// bad-block list, pause and resume, tiny disks, and a partitioned image with
// a FAT volume classed block by block against The Sleuth Kit's blkls.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "diskimagetestutil.h"
#include "disk/badblocks.h"
#include "disk/rawfiledisk.h"
#include "engine/recoverydiags.h"
#include "enginetestutil.h"
#include "fs/fat/fat.h"
#include "tests/common/testtools.h"

namespace enginetest {
namespace {

// A memory disk whose device fails every read that touches a listed block.
class FailingDisk : public TMemoryDisk {
 public:
  FailingDisk(int64_t blocks, std::set<int64_t> bad) : TMemoryDisk(std::vector<uint8_t>(blocks * 512, 0x11)), bad_(std::move(bad)) {}

 protected:
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
    for (int64_t b = first; b < first + count; ++b)
      if (bad_.count(b)) return false;
    return TMemoryDisk::readBlocksImpl(first, count, buffer);
  }

 private:
  std::set<int64_t> bad_;
};

// The last class each block got, and how often blocks were classed.
struct BlockMap {
  explicit BlockMap(TRecoveryDiags& diags) {
    diags.onBlockClass = [this](TDiskBlockType type, int64_t block) {
      last[block] = type;
      if (type == dbtFileSystem) everMetadata.insert(block);
      ++calls;
    };
  }
  std::map<int64_t, TDiskBlockType> last;
  std::set<int64_t> everMetadata;
  int64_t calls = 0;
};

class DiskDiagsTest : public EngineTest {};

TEST(DiskDiags, BurstSizeTexts) {
  struct Case {
    int64_t bytes, blockSize;
    const char* text;
  } cases[] = {{512, 512, "512 bytes/ 1 block(s)"},       {1024, 512, "1 kB/ 2 block(s)"},
               {8388608, 512, "8192 kB/ 16384 block(s)"}, {16777216, 512, "16384 kB/ 32768 block(s)"},
               {4096, 4096, "4 kB/ 1 block(s)"},          {100, 0, "100 bytes/ 100 block(s)"}};
  for (const Case& c : cases) EXPECT_EQ(formatBurstSize(c.bytes, c.blockSize), c.text);
}

TEST_F(DiskDiagsTest, TheBurstListOfA512ByteDisk) {
  TRecoveryDiags diags;
  std::vector<std::string> list;
  int32_t selected = -1;
  diags.fillScanBurstSizeList(list, selected);
  EXPECT_EQ(list, std::vector<std::string>{"8192 kB/ 16384 block(s)"}) << "without a disk";
  EXPECT_EQ(selected, 0);

  TMemoryDisk disk(std::vector<uint8_t>(512 * 64));
  diags.setDisk(&disk);
  selected = -1;
  diags.fillScanBurstSizeList(list, selected);
  ASSERT_EQ(list.size(), 16u);
  EXPECT_EQ(list.front(), "512 bytes/ 1 block(s)");
  EXPECT_EQ(list[1], "1 kB/ 2 block(s)");
  EXPECT_EQ(list.back(), "16384 kB/ 32768 block(s)");
  ASSERT_EQ(selected, 14);
  EXPECT_EQ(list[14], "8192 kB/ 16384 block(s)");

  LogCapture log;
  diags.SetSelectedIdxScanBurstSize(16);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TRecoveryDiags.SetSelectedIdxScanBurstSize: wrong idx=16"));
  EXPECT_EQ(diags.getScanBurstSize(), 8388608);
  diags.SetSelectedIdxScanBurstSize(3);
  EXPECT_EQ(diags.getScanBurstSize(), 4096);
}

TEST_F(DiskDiagsTest, FailingBlocksAreBadAndTheListGrows) {
  FailingDisk disk(256, {20, 21, 100});
  disk.setWhole(true);
  TRecoveryDiags diags;
  diags.setDisk(&disk);
  diags.setScanBurstSize(512 * 16);
  BlockMap map(diags);
  diags.automountLogicalDisk();
  const bool autoAdd = disk.AutoAddBadBlocks = false;
  diags.runScan();
  EXPECT_EQ(disk.AutoAddBadBlocks, autoAdd) << "the switch is given back";
  EXPECT_TRUE(diags.isFinished());
  ASSERT_EQ(map.last.size(), 256u);
  for (int64_t b = 0; b < 256; ++b) {
    const bool bad = b == 20 || b == 21 || b == 100;
    EXPECT_EQ(map.last[b], bad ? dbtBad : dbtUnknown) << "block " << b;
    EXPECT_EQ(disk.getBadBlockMan().isBadBlock(b), bad) << "block " << b;
  }

  // A second run paints the listed blocks before it reads anything.
  TRecoveryDiags again;
  again.setDisk(&disk);
  BlockMap marks(again);
  again.markBadBlocks();
  EXPECT_EQ(marks.last, (std::map<int64_t, TDiskBlockType>{{20, dbtBad}, {21, dbtBad}, {100, dbtBad}}));
}

// A pause after the burst that holds the block named; the disk's last block
// may be the only one left.
TEST_F(DiskDiagsTest, PauseContinuesAtTheStoredBlockAndResetStartsOver) {
  struct Row {
    int64_t blocks, pauseAt, storedBlock;
  };
  for (const Row& row : {Row{64, 20, 24}, Row{65, 60, 64}}) {
    SCOPED_TRACE(row.blocks);
    TMemoryDisk disk(std::vector<uint8_t>(static_cast<size_t>(512 * row.blocks)));
    disk.setWhole(true);
    TRecoveryDiags diags;
    diags.setDisk(&disk);
    diags.setScanBurstSize(512 * 8);
    std::map<int64_t, int> seen;
    int paused = 0, finished = 0;
    diags.onBlockClass = [&](TDiskBlockType, int64_t block) {
      ++seen[block];
      if (block == row.pauseAt) diags.pauseScan();
    };
    diags.onScanPaused = [&](TRecoveryDiags&) { ++paused; };
    diags.onScanFinished = [&](TRecoveryDiags&) { ++finished; };
    diags.runScan();
    EXPECT_TRUE(diags.isPaused());
    EXPECT_FALSE(diags.isFinished());
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(diags.getCurrentBlock(), row.storedBlock) << "the burst holding the block is classed whole";
    EXPECT_EQ(paused, 1);
    EXPECT_EQ(seen.size(), static_cast<size_t>(row.storedBlock));

    diags.onBlockClass = [&](TDiskBlockType, int64_t block) { ++seen[block]; };
    diags.runScan();
    EXPECT_TRUE(diags.isFinished());
    EXPECT_FALSE(diags.isPaused());
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(seen.size(), static_cast<size_t>(row.blocks));
    for (const auto& [block, count] : seen) EXPECT_EQ(count, 1) << "block " << block;

    diags.reset();
    EXPECT_EQ(diags.getCurrentBlock(), 0);
  }
}

TEST_F(DiskDiagsTest, DisksOfNoneAndOneBlock) {
  for (int64_t blocks : {0, 1}) {
    SCOPED_TRACE(blocks);
    TMemoryDisk disk(std::vector<uint8_t>(static_cast<size_t>(blocks * 512)));
    disk.setWhole(true);
    TRecoveryDiags diags;
    diags.setDisk(&disk);
    BlockMap map(diags);
    int progress = 0;
    diags.onProgress = [&](int32_t, int64_t, int64_t) { ++progress; };
    diags.runScan();
    EXPECT_TRUE(diags.isFinished());
    EXPECT_EQ(map.calls, blocks);
  }
}

// blkls -e -l: every sector of the file system with "a" (allocated) or "f".
std::map<int64_t, bool> allocatedSectors(const std::string& image) {
  std::string out;
  vantrel::testing::runChecked({"blkls", "-e", "-l", image}, &out);
  std::map<int64_t, bool> result;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos || bar == 0 || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    result[std::stoll(line.substr(0, bar))] = line.substr(bar + 1) == "a";
  }
  return result;
}

TEST_F(DiskDiagsTest, APartitionedFatImageIsClassedWhereItsBlocksLie) {
  fat::registerFS();
  std::string partImage;
  const std::string image = makePartitionedFat(folder, partImage);
  const std::map<int64_t, bool> oracle = allocatedSectors(partImage);
  ASSERT_GT(oracle.size(), 16000u);

  TRawFileDisk disk(image);
  disk.scanForPartitions();
  ASSERT_EQ(disk.getPartitionCount(), 1);
  TRecoveryDiags diags;
  diags.setDisk(&disk);
  diags.setScanBurstSize(512 * 100);  // bursts that straddle the partition's ends
  BlockMap map(diags);
  diags.automountLogicalDisk();
  LogCapture log;
  diags.runScan();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Mount success")) << log.dump();
  ASSERT_EQ(map.last.size(), static_cast<size_t>(disk.getBlockCount()));

  EXPECT_EQ(map.last[0], dbtPartitionTable);
  for (int64_t b = 1; b < 2048; ++b) ASSERT_EQ(map.last[b], dbtUnknown) << "before the partition: " << b;
  for (int64_t b = 2048 + 16384; b < disk.getBlockCount(); ++b) ASSERT_EQ(map.last[b], dbtUnknown) << "after: " << b;
  // The boot sector and the two FATs (1 reserved sector, FATs of 32 sectors
  // each for 8 MiB with 512-byte clusters) are metadata, at the partition's place.
  EXPECT_EQ(map.last[2048], dbtFileSystem);
  EXPECT_EQ(map.last[2049], dbtFileSystem);
  EXPECT_EQ(map.last[2048 + 64], dbtFileSystem);
  ASSERT_FALSE(map.everMetadata.empty());
  EXPECT_GE(*map.everMetadata.begin(), 2048) << "metadata is painted where the partition lies, never at the disk's start";

  // The data area sector by sector as blkls sees it.
  std::string fsstat;
  vantrel::testing::runChecked({"fsstat", partImage}, &fsstat);
  const size_t at = fsstat.find("Cluster Area: ");
  ASSERT_NE(at, std::string::npos);
  const int64_t clusterArea = std::stoll(fsstat.substr(at + 14));
  int64_t used = 0, free = 0;
  for (const auto& [sector, allocated] : oracle) {
    const TDiskBlockType got = map.last[2048 + sector];
    if (sector < clusterArea) {
      EXPECT_TRUE(got == dbtFileSystem || got == dbtUsed) << "metadata sector " << sector << " class " << got;
      continue;
    }
    ASSERT_EQ(got, allocated ? dbtUsed : dbtFree) << "sector " << sector;
    ++(allocated ? used : free);
  }
  EXPECT_GE(used, (300000 + 5000) / 512) << "the files' clusters";
  EXPECT_GT(free, used);

  // A used block that turns out bad is bad on the map.
  int64_t usedBlock = -1;
  for (const auto& [sector, allocated] : oracle)
    if (allocated && sector > clusterArea + 40) {
      usedBlock = 2048 + sector;
      break;
    }
  ASSERT_GT(usedBlock, 0);
  disk.getBadBlockMan().addEntry(usedBlock, usedBlock);
  diags.reset();
  diags.runScan();
  EXPECT_EQ(map.last[usedBlock], dbtBad);
  EXPECT_EQ(map.last[usedBlock + 1], dbtUsed);
}

// The disk list gives a partitioned disk its unallocated stretches as
// free-space areas; they hold no volume by definition. A healthy disk
// scanned whole leaves no ERROR or WARNING line; before, each free-space area
// the scan came to was "mounted" and logged "Mount error" at ERROR.
TEST_F(DiskDiagsTest, FreeSpaceAreasOfAHealthyDiskLogNoError) {
  fat::registerFS();
  std::string partImage;
  const std::string image = makePartitionedFat(folder, partImage);
  TRawFileDisk disk(image);
  disk.scanForPartitions();
  ASSERT_EQ(disk.getPartitionCount(), 1);
  const int64_t blocks = disk.getBlockCount();
  for (const auto& [first, last] : {std::pair<int64_t, int64_t>{0, 2047}, {2048 + 16384, blocks - 1}}) {
    auto area = std::make_unique<TPartition>(Format("Free space %d->%d", first, last), &disk, first, last);
    area->setFlags(area->getFlags() | dfMBRpart | dfFreeSpace);
    std::unique_ptr<TDisk> asDisk = std::move(area);
    ASSERT_TRUE(disk.addPartition(std::move(asDisk)));
  }
  disk.sortPartitionList();
  TRecoveryDiags diags;
  diags.setDisk(&disk);
  diags.setScanBurstSize(512 * 100);
  BlockMap map(diags);
  LogCapture log;
  diags.automountLogicalDisk();
  diags.runScan();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Mount success")) << log.dump();
  EXPECT_FALSE(log.has(TLogLevel::ERROR, "")) << log.dump();
  EXPECT_FALSE(log.has(TLogLevel::WARNING, "")) << log.dump();
  ASSERT_EQ(map.last.size(), static_cast<size_t>(blocks));
  for (int64_t b = 1; b < 2048; ++b) ASSERT_EQ(map.last[b], dbtUnknown) << "free space before: " << b;
  for (int64_t b = 2048 + 16384; b < blocks; ++b) ASSERT_EQ(map.last[b], dbtUnknown) << "free space after: " << b;
  EXPECT_EQ(map.last[2048], dbtFileSystem);
}

}  // namespace
}  // namespace enginetest
