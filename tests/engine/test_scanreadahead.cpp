// The scan's read-ahead over a plain image file (read straight from the file,
// outside the cache) and the runs it holds serving the cache's misses: every
// window and every read through the cache gives the file's bytes, at any
// alignment, across lines and runs; a file cut short under a running scan
// reads as an error, not a crash; a line whose read failed is never lent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/imagedisk.h"
#include "disk/rawfiledisk.h"
#include "engine/scanreadahead.h"
#include "scantestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

namespace enginetest {
namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;

class ScanReadAheadTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    registerUnmountedStandIn(standIn);
  }
  // A file of the pattern bytes in the test's folder.
  std::string writeImage(const std::vector<uint8_t>& bytes) {
    const std::string path = folder.path + "/disk.img";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  vantrel::testing::TempDir folder{"vantrel-readahead"};
  LogCapture log;
  MountPlan standIn;
};

// Every window the scan hands out and every read an analyser makes through
// the cache ahead of the scan (where the runs read ahead lend their lines)
// holds the image file's bytes: windows inside a line, across lines and of
// several lines, a jump ahead, a file whose tail is shorter than a block,
// through a raw file disk and through an image disk of the raw kind.
TEST_F(ScanReadAheadTest, EveryWindowAndEveryCacheReadGivesTheFilesBytes) {
  struct Case {
    const char* name;
    int32_t preferredSize;
    int64_t jumpAtCall;  // the analyser skips 3 MiB ahead after this call; -1: never
  };
  const Case cases[] = {
      {"512-byte windows", 0, -1},
      {"windows across lines", 3000, -1},
      {"windows of several lines", 300 * KiB, -1},
      {"a jump ahead", 0, 5000},
  };
  const int64_t fileBytes = 9 * MiB + 5 * 512 + 300;  // the 300-byte tail is no block of the disk
  const int64_t diskBytes = fileBytes / 512 * 512;
  const std::vector<uint8_t> bytes = patternBytes(fileBytes);
  const std::string path = writeImage(bytes);
  for (const bool imageDisk : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (imageDisk ? ", image disk" : ", raw file disk"));
      int64_t wrongWindows = 0, wrongReads = 0, reads = 0;
      AnalyserPlan plan;
      plan.preferredSize = c.preferredSize;
      plan.onScan = [&](FakeAnalyser& a, int64_t call) {
        const TDataBlock& block = *a.engine->FDataBlock;
        const int64_t ofs = a.engine->scanDiskOfs;
        const int64_t expected =
            std::min<int64_t>(std::max<int64_t>(c.preferredSize, a.engine->scanEngineBlockSize), diskBytes - ofs);
        if (block.getSize() != expected || std::memcmp(block.data(), bytes.data() + ofs, expected) != 0) ++wrongWindows;
        // An analyser walking a file ahead of the scan, through the cache:
        // at odd offsets, across a line's end, some inside the runs read ahead.
        if (call % 7 == 0) {
          const int64_t ahead = ofs + 130 * KiB + (call % 4096) * 37;
          const int64_t length = 1 + call % 300;
          if (ahead + length <= diskBytes) {
            TDataBlock got;
            ++reads;
            if (!a.engine->FDisk->getOfsData(ahead, length, got) ||
                std::memcmp(got.data(), bytes.data() + ahead, static_cast<size_t>(length)) != 0)
              ++wrongReads;
          }
        }
        if (call == c.jumpAtCall) a.engine->skipScanToOfs(false, ofs + 3 * MiB);
      };
      ScanLog seen;
      registerAnalyser(plan, seen);
      std::unique_ptr<TDisk> disk;
      if (imageDisk)
        disk = std::make_unique<TImageDisk>(path, 0, TImageCompression::RAW, false);
      else
        disk = std::make_unique<TRawFileDisk>(path);
      ASSERT_TRUE(disk->open(false));
      ASSERT_EQ(disk->getBlockCount() * 512, diskBytes);
      {
        TestEngine engine;
        engine.setDisk(disk.get());
        engine.FScanType = scanLostFiles;
        engine.doScan();
        EXPECT_EQ(engine.getFatalErrorCounter(), 0);
        engine.setDisk(nullptr);
      }
      disk->close();
      const int64_t step = 512;
      int64_t expectedCalls = 0;
      for (int64_t ofs = 0; ofs + step <= diskBytes; ofs += step) {
        ++expectedCalls;
        if (c.jumpAtCall >= 0 && expectedCalls == c.jumpAtCall + 1) ofs += 3 * MiB;
      }
      EXPECT_EQ(static_cast<int64_t>(seen.offsets.size()), expectedCalls);
      EXPECT_EQ(wrongWindows, 0);
      EXPECT_GT(reads, 100);
      EXPECT_EQ(wrongReads, 0);
      EXPECT_EQ(disk->getErrorCounter(), 0);
      EXPECT_EQ(log.count("read error"), 0);
      EXPECT_EQ(log.count("failed"), 0);
      ClearFileSystemRegistry();
      registerUnmountedStandIn(standIn);
    }
}

// The image file is cut to 5 MiB while the scan reads it: the blocks before
// the cut keep the file's bytes, those after it read as zeros with read
// errors logged and counted, and the scan runs to its end.
TEST_F(ScanReadAheadTest, AFileCutShortUnderTheScanReadsAsAnErrorNotACrash) {
  const int64_t fileBytes = 12 * MiB;
  const int64_t cut = 5 * MiB;
  const std::vector<uint8_t> bytes = patternBytes(fileBytes);
  const std::string path = writeImage(bytes);
  int64_t wrongBefore = 0, nonZeroAfter = 0;
  AnalyserPlan plan;
  plan.onScan = [&](FakeAnalyser& a, int64_t call) {
    const TDataBlock& block = *a.engine->FDataBlock;
    const int64_t ofs = a.engine->scanDiskOfs;
    if (ofs + block.getSize() <= cut) {
      if (std::memcmp(block.data(), bytes.data() + ofs, static_cast<size_t>(block.getSize())) != 0) ++wrongBefore;
    } else if (ofs >= cut) {
      if (std::any_of(block.data(), block.data() + block.getSize(), [](uint8_t b) { return b != 0; })) ++nonZeroAfter;
    }
    // Early, while the read-ahead is at most a few MiB ahead of the scan.
    if (call == 16) {
      ASSERT_EQ(::truncate(path.c_str(), cut), 0);
    }
  };
  ScanLog seen;
  registerAnalyser(plan, seen);
  TRawFileDisk disk(path);
  ASSERT_TRUE(disk.open(false));
  TestEngine engine;
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  engine.doScan();
  engine.setDisk(nullptr);
  EXPECT_EQ(static_cast<int64_t>(seen.offsets.size()), fileBytes / 512);
  EXPECT_EQ(wrongBefore, 0);
  EXPECT_EQ(nonZeroAfter, 0);
  EXPECT_GT(disk.getErrorCounter(), 0);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "read error"));
}

// Blocks on the image's bad-block list read as zeros, as through the cache:
// the run that holds them is not read straight from the file.
TEST_F(ScanReadAheadTest, KnownBadBlocksOfAnImageFileReadAsZeros) {
  const int64_t fileBytes = 6 * MiB;
  const int64_t badFirst = 3 * MiB / 512 + 7, badLast = badFirst + 9;
  const std::vector<uint8_t> bytes = patternBytes(fileBytes);
  const std::string path = writeImage(bytes);
  int64_t wrong = 0;
  AnalyserPlan plan;
  plan.onScan = [&](FakeAnalyser& a, int64_t) {
    const TDataBlock& block = *a.engine->FDataBlock;
    const int64_t blk = a.engine->scanDiskOfs / 512;
    const bool bad = blk >= badFirst && blk <= badLast;
    const bool zeros = std::all_of(block.data(), block.data() + block.getSize(), [](uint8_t b) { return b == 0; });
    if (bad ? !zeros : std::memcmp(block.data(), bytes.data() + blk * 512, 512) != 0) ++wrong;
  };
  ScanLog seen;
  registerAnalyser(plan, seen);
  TRawFileDisk disk(path);
  ASSERT_TRUE(disk.open(false));
  disk.getBadBlockMan().addEntry(badFirst, badLast);
  TestEngine engine;
  engine.setDisk(&disk);
  ASSERT_TRUE(disk.AutoSkipBadBlocks);
  engine.FScanType = scanLostFiles;
  engine.doScan();
  engine.setDisk(nullptr);
  EXPECT_EQ(static_cast<int64_t>(seen.offsets.size()), fileBytes / 512);
  EXPECT_EQ(wrong, 0);
}

// A pattern disk that also records the first block of each device read.
class CountingDisk : public PatternDisk {
 public:
  explicit CountingDisk(int64_t bytes) : PatternDisk(bytes, "counting-disk") {}
  int readsAt(int64_t blk) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(starts_.begin(), starts_.end(), blk));
  }

 protected:
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      starts_.push_back(first);
    }
    return PatternDisk::readBlocksImpl(first, count, buffer);
  }

 private:
  std::mutex mutex_;
  std::vector<int64_t> starts_;
};

// The run the scan holds lends its lines to the cache: a read there costs no
// second device read; a line of it whose read failed is read by the cache
// itself (and fails again); once the read-ahead is gone the cache reads
// from the disk.
TEST(ScanReadAheadLending, HeldLinesAreLentAndFailedOnesNever) {
  constexpr int64_t kLine = 128 * KiB;
  CountingDisk disk(4 * MiB);
  // Line 2 cannot be read at all, and stays off the bad-block list: each read of it fails.
  disk.failFirst = 2 * kLine / 512;
  disk.failLast = 3 * kLine / 512 - 1;
  disk.AutoAddBadBlocks = false;
  ASSERT_TRUE(disk.open(false));
  TCachedDisk cache(&disk, 1 * MiB, kLine);
  ASSERT_TRUE(cache.open(false));
  const std::vector<uint8_t> bytes = patternBytes(4 * MiB);
  TDataBlock block;
  {
    TScanReadAhead readAhead(cache, 4096, 512, 0);
    // The first run (four lines) is held once its first window is handed out.
    ASSERT_NE(readAhead.window(0, 4096), nullptr);
    EXPECT_EQ(readAhead.heldEnd(), 0);  // a line of the run failed
    ASSERT_TRUE(cache.getOfsData(kLine + 10, 100, block));
    EXPECT_EQ(std::memcmp(block.data(), bytes.data() + kLine + 10, 100), 0);
    EXPECT_EQ(disk.readsAt(kLine / 512), 1);  // the read-ahead's read only
    // The failed line is read by the cache itself, and fails again: zeros, not the run's junk.
    const int readsBefore = disk.readsAt(2 * kLine / 512);
    EXPECT_FALSE(cache.getOfsData(2 * kLine + 600, 100, block));
    EXPECT_GT(disk.readsAt(2 * kLine / 512), readsBefore);
    EXPECT_TRUE(std::all_of(block.data(), block.data() + 100, [](uint8_t b) { return b == 0; }));
  }
  // Without the read-ahead a miss is read from the disk.
  cache.invalidate();
  ASSERT_TRUE(cache.getOfsData(20, 100, block));
  EXPECT_EQ(std::memcmp(block.data(), bytes.data() + 20, 100), 0);
  EXPECT_EQ(disk.readsAt(0), 2);
  cache.close();
  disk.close();
}

}  // namespace
}  // namespace enginetest
