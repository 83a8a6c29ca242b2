// The scan: geometry of the scan blocks, the range, the quick-scan list, the
// analysers' calls with their guards, skipping, finishing, cancel, failed
// reads, the result root and the counts of what analysers find.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <numeric>
#include <set>

#include "disk/cacheddisk.h"
#include "engine/readers.h"
#include "engine/recoverystatistic.h"
#include "scantestutil.h"
#include "tests/common/logcapture.h"

namespace enginetest {
namespace {

constexpr int64_t KiB = 1024;
constexpr int64_t MiB = 1024 * 1024;

class ScanTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    registerUnmountedStandIn(standIn);
  }
  LogCapture log;
  MountPlan standIn;
};

std::vector<int64_t> range(int64_t first, int64_t last, int64_t step) {
  std::vector<int64_t> v;
  for (int64_t x = first; x <= last; x += step) v.push_back(x);
  return v;
}

TEST_F(ScanTest, DeletedFilesScanOfAVolumeWithClustersUsesClusterBlocksFromTheVolumeStart) {
  GeometryPlan volume;
  volume.allocBlockSize = 4096;
  volume.diskOffset = 64 * KiB;
  registerGeometryVolume(volume);
  ScanLog seen;
  registerAnalyser({}, seen);

  PatternDisk disk(1 * MiB + 3 * 512);  // 2051 blocks: the 3 after the last whole cluster are not a scan block
  TestEngine engine;
  ASSERT_TRUE(engine.setDisk(&disk));
  engine.FScanType = scanDeletedFiles;
  engine.doScan();

  EXPECT_EQ(engine.scanEngineBlockSize, 4096);
  EXPECT_EQ(engine.diskBlocksPerScanEngineBlock, 8);
  EXPECT_EQ(engine.ScanEngineFirstDiskBlock, 128);
  EXPECT_EQ(engine.FScanEngineBlockCount, (2051 - 128) / 8);
  EXPECT_EQ(seen.offsets, range(64 * KiB, 64 * KiB + 239 * 4096, 4096));
  EXPECT_EQ(seen.blocks, range(0, 239, 1));
  ASSERT_EQ(seen.tags.size(), 240u);
  for (size_t i = 0; i < seen.tags.size(); ++i) {
    EXPECT_EQ(seen.tags[i], 128 + 8 * i);
    EXPECT_EQ(seen.lengths[i], 4096);
  }
  EXPECT_EQ(seen.scanBegins, 1);
  EXPECT_EQ(seen.scanEnds, 1);
  EXPECT_EQ(seen.destroyed, 1) << "the scan frees its analysers";
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "scanEngineBlockSize (bytes): 4096"));
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "ScanEngineFirstDiskBlock (blocks): 128"));
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "AllocBlocksPerScanEngineBlock: 1"));
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "end reason: FScanEngineBlock >= FScanEngineBlockCount (240 >= 240)"));
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "--------------- scan finished -----------------"));
  EXPECT_EQ(engine.getFatalErrorCounter(), 0);
}

TEST_F(ScanTest, RawScanStepsThroughDiskBlocks) {
  GeometryPlan volume;
  volume.allocBlockSize = 4096;
  volume.diskOffset = 64 * KiB;
  registerGeometryVolume(volume);
  ScanLog raw, fat;
  RegisterAnalyserClass(fsRaw, [&raw](TRecovery* engine) {
    return std::unique_ptr<TAbstractAnalyser>(std::make_unique<FakeRawAnalyser>(engine, raw));
  });
  AnalyserPlan plan;
  plan.kind = fsFAT;
  registerAnalyser(plan, fat);

  PatternDisk disk(1 * MiB);
  TestEngine engine;
  engine.FMimeFilter = "image/*";
  engine.setDisk(&disk);
  engine.FScanType = scanDeletedFiles;
  engine.doScan();

  EXPECT_EQ(engine.scanEngineBlockSize, 512);
  EXPECT_EQ(engine.ScanEngineFirstDiskBlock, 128);
  EXPECT_EQ(fat.offsets, range(64 * KiB, 1 * MiB - 512, 512));
  EXPECT_EQ(raw.offsets, fat.offsets) << "the raw analyser is called first, for every block";
  EXPECT_EQ(raw.scanEnds, 1);
  EXPECT_EQ(dynamic_cast<FakeRawAnalyser*>(engine.FRawAnalyser.get())->mimeFilter, "image/*");
  EXPECT_NE(engine.FRawAnalyser, nullptr) << "the raw analyser outlives the scan";
}

TEST_F(ScanTest, LargerAnalyseSizesOverlapAndAreShortenedAtTheDiskEnd) {
  ScanLog small, large;
  AnalyserPlan a;
  a.kind = fsNTFS;
  a.preferredSize = 2048;
  registerAnalyser(a, small);
  AnalyserPlan b;
  b.kind = fsEXT;
  b.preferredSize = 64 * KiB;
  registerAnalyser(b, large);

  PatternDisk disk(256 * KiB);
  TestEngine engine;
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  engine.doScan();

  const int64_t diskEnd = 256 * KiB;
  ASSERT_EQ(large.offsets.size(), 512u);
  for (size_t i = 0; i < large.offsets.size(); ++i) {
    const int64_t expected = std::min<int64_t>(64 * KiB, diskEnd - large.offsets[i]);
    EXPECT_EQ(large.lengths[i], expected) << "block " << i;
    EXPECT_EQ(small.lengths[i], expected) << "every analyser sees the one data block";
    EXPECT_EQ(large.tags[i], i);
  }
  EXPECT_EQ(large.lengths.back(), 512);
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "Analyser FakeAnalyser: preferred analyse size: 65536"));
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "analyseSize: 65536"));
}

TEST_F(ScanTest, AnalyseSizeAboveTheCacheLimitIsReadInPieces) {
  GeometryPlan volume;
  volume.allocBlockSize = 1 * MiB;
  registerGeometryVolume(volume);
  ScanLog seen;
  AnalyserPlan plan;
  plan.preferredSize = 9 * MiB;
  bool intact = true;
  plan.onScan = [&intact](FakeAnalyser& a, int64_t) {
    const TDataBlock& block = *a.engine->FDataBlock;
    const int64_t firstBlock = a.engine->scanDiskOfs / 512;
    for (int64_t off = 0; off < block.getSize(); off += 512)
      intact = intact && tagAt(block.data() + off) == static_cast<uint32_t>(firstBlock + off / 512);
  };
  registerAnalyser(plan, seen);

  PatternDisk disk(12 * MiB);
  TestEngine engine;
  engine.setDisk(&disk);
  engine.FScanType = scanDeletedFiles;
  engine.doScan();

  ASSERT_EQ(seen.lengths.size(), 12u);
  EXPECT_EQ(seen.lengths[0], 9 * MiB);
  EXPECT_EQ(seen.lengths[3], 9 * MiB);
  EXPECT_EQ(seen.lengths[4], 8 * MiB);
  EXPECT_EQ(seen.lengths[11], 1 * MiB);
  EXPECT_TRUE(intact) << "every byte of the large block is the disk's";
}

TEST_F(ScanTest, ScanRangeInBytesBecomesARangeOfScanBlocks) {
  ScanLog seen;
  registerAnalyser({}, seen);
  PatternDisk disk(1 * MiB);  // 2048 blocks
  TestEngine engine;
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  engine.FScanParams->setScanRangeOfs(engine.FDisk.get(), 256 * KiB, 512 * KiB);
  engine.doScan();

  EXPECT_EQ(seen.blocks, range(512, 1023, 1));
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "end reason: FScanEngineBlock > ScanEngineEndBlock (1024 > 1023)."));
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "scanRange in percent: 25-50"));
}

TEST_F(ScanTest, QuickLostVolumeScanReadsTheGapsAroundThePartitions) {
  ScanLog seen;
  registerAnalyser({}, seen);
  PatternDisk disk(16 * MiB);  // 32768 blocks
  TestEngine engine;
  engine.setOption(true, TRecoveryOption::lostVolumeScanQuick);
  ASSERT_TRUE(disk.addPartition(std::make_unique<TPartition>("p1", &disk, 8192, 16383)));
  engine.setDisk(&disk);
  engine.FScanType = scanLostVolumes;
  engine.doScan();

  // The gap before the partition is 4 MiB (two margins): read whole. The one
  // after it is 8 MiB: its first and last 2 MiB.
  std::vector<int64_t> expected = range(0, 8191, 1);
  for (int64_t b : range(16384, 20479, 1)) expected.push_back(b);
  for (int64_t b : range(28672, 32767, 1)) expected.push_back(b);
  EXPECT_EQ(seen.blocks, expected);
  EXPECT_TRUE(log.contains("Small empty area exists from block 0 to 8191"));
  EXPECT_TRUE(log.contains("Wide empty area exists from block 16384 to 32767"));
}

TEST(QuickScanList, GapsBetweenAndAroundPartitions) {
  struct Case {
    const char* what;
    int64_t blocks;
    std::vector<std::pair<int64_t, int64_t>> partitions;
    std::vector<std::pair<int64_t, int64_t>> ranges;
  };
  const int64_t m = 4096;  // 2 MiB in 512-byte blocks
  const Case cases[] = {
      {"no gap at all", 10000, {{0, 9999}}, {}},
      {"small gaps", 10000, {{100, 4999}, {5010, 9989}}, {{0, 99}, {5000, 5009}, {9990, 9999}}},
      {"a wide gap between", 100000, {{0, 999}, {50000, 99999}}, {{1000, 999 + m}, {50000 - m, 49999}}},
      {"a partition nested in another leaves no gap", 20000, {{0, 19999}, {100, 500}}, {}},
      {"unsorted entries", 10000, {{5010, 9989}, {100, 4999}}, {{0, 99}, {5000, 5009}, {9990, 9999}}},
  };
  for (const Case& c : cases) {
    ZeroDisk disk(c.blocks * 512, TDiskType::Fixed);
    int n = 0;
    for (auto [first, last] : c.partitions)
      ASSERT_TRUE(disk.addPartition(std::make_unique<TPartition>("p" + std::to_string(++n), &disk, first, last)));
    std::vector<TQuickScanRange> list;
    TRecovery::createQuickScanList(&disk, list);
    std::vector<std::pair<int64_t, int64_t>> got;
    for (const TQuickScanRange& r : list) got.emplace_back(r.first, r.last);
    EXPECT_EQ(got, c.ranges) << c.what;
  }
}

TEST_F(ScanTest, SkipScanToOfsMakesTheNextBlockTheOneHoldingTheOffset) {
  ScanLog skipper, other;
  AnalyserPlan first;
  first.kind = fsNTFS;
  first.onScan = [](FakeAnalyser& a, int64_t call) {
    if (call == 3) a.engine->skipScanToOfs(true, 100 * 512 + 17);  // inside block 100
    if (call == 5) a.engine->skipScanToOfs(true, 0);                // backwards: refused
  };
  registerAnalyser(first, skipper);
  AnalyserPlan second;
  second.kind = fsEXT;
  registerAnalyser(second, other);

  PatternDisk disk(64 * KiB);
  TestEngine engine;
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  engine.doScan();

  std::vector<int64_t> expected = {0, 1, 2, 3};
  for (int64_t b : range(100, 127, 1)) expected.push_back(b);
  EXPECT_EQ(skipper.blocks, expected);
  // The others of the same pass still see the current data, then follow.
  ASSERT_GE(other.tags.size(), 5u);
  EXPECT_EQ(other.tags[3], 3u);
  EXPECT_EQ(other.tags[4], 100u);
  std::vector<int64_t> tags(other.tags.begin(), other.tags.end());
  EXPECT_EQ(tags, expected);
  EXPECT_TRUE(log.has(TLogLevel::DEBUG, "skipScanToOfs from=1536 to=50688"));
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "skipScanToOfs: offset 0 lies before the scan position"));

  // Called by the scan itself (adjust off) the position moves onto the block.
  engine.FScanEngineBlock = 10;
  engine.scanDiskOfs = 10 * 512;
  engine.skipScanToOfs(false, 20 * 512 + 511);
  EXPECT_EQ(engine.FScanEngineBlock, 20);
  EXPECT_EQ(engine.scanDiskOfs, 20 * 512);
}

TEST_F(ScanTest, ThrowingAnalyserIsCountedWhileTheOthersGoOn) {
  ScanLog thrower, steady, loader;
  AnalyserPlan bad;
  bad.kind = fsNTFS;
  bad.onScan = [](FakeAnalyser&, int64_t call) {
    if (call % 10 == 0) throw std::runtime_error("broken record");
    if (call == 5) throw 42;  // not even a std::exception
  };
  registerAnalyser(bad, thrower);
  AnalyserPlan good;
  good.kind = fsEXT;
  registerAnalyser(good, steady);

  PatternDisk disk(32 * KiB);  // 64 blocks
  TestEngine engine;
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  engine.doScan();

  EXPECT_EQ(thrower.blocks.size(), 64u) << "a throwing analyser stays in the list";
  EXPECT_EQ(steady.blocks, range(0, 63, 1));
  EXPECT_EQ(engine.getFatalErrorCounter(), 7 + 1);
  EXPECT_EQ(log.count("Scan Exception in analyser: FakeAnalyser"), 8);
  EXPECT_EQ(thrower.scanEnds, 1);
  EXPECT_EQ(steady.scanEnds, 1);
}

TEST_F(ScanTest, FinishedAnalysersAreNotCalledAndTheScanEndsWhenAllAreDone) {
  ScanLog early, late;
  AnalyserPlan a;
  a.kind = fsNTFS;
  a.onScan = [](FakeAnalyser& x, int64_t call) { x.AnalyserHasFinished = call == 4; };
  registerAnalyser(a, early);
  AnalyserPlan b;
  b.kind = fsEXT;
  b.onScan = [](FakeAnalyser& x, int64_t call) { x.AnalyserHasFinished = call == 9; };
  registerAnalyser(b, late);

  PatternDisk disk(64 * KiB);
  TestEngine engine;
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  engine.doScan();

  EXPECT_EQ(early.blocks, range(0, 4, 1));
  EXPECT_EQ(late.blocks, range(0, 9, 1));
  EXPECT_EQ(early.scanEnds, 1);
  EXPECT_EQ(late.scanEnds, 1);
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "end of scan; ScanCanTerminate=1"));
}

// A scan whose listener answers "cancel"; at block 100 the trigger makes a
// report due. The loop ends at the next statistics point (a multiple of 8
// blocks of 512 bytes).
void runCancelledScan(const std::function<void(TRecovery&)>& trigger, ScanLog& seen, ScanLog& other,
                      RecordingListener& listener, PatternDisk& disk, TestEngine& engine) {
  AnalyserPlan plan;
  plan.kind = fsNTFS;
  plan.onScan = [trigger](FakeAnalyser& a, int64_t call) {
    if (call == 100) trigger(*a.engine);
  };
  registerAnalyser(plan, seen);
  AnalyserPlan second;
  second.kind = fsEXT;
  registerAnalyser(second, other);
  listener.progressAnswer = false;
  engine.setListener(&listener);
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  engine.doScan();
}

TEST_F(ScanTest, CancelEndsTheLoopAndEveryAnalyserStillEnds) {
  ScanLog seen, other;
  RecordingListener listener;
  PatternDisk disk(1 * MiB);
  TestEngine engine;
  runCancelledScan([](TRecovery& e) { makeStatisticsDue(e); }, seen, other, listener, disk, engine);

  // Block 100 was the first statistics point after the timer ran out.
  EXPECT_EQ(seen.blocks, range(0, 104, 1));
  EXPECT_EQ(other.blocks.size(), seen.blocks.size());
  EXPECT_TRUE(engine.FCancelled.load());
  EXPECT_EQ(seen.scanEnds, 1);
  EXPECT_EQ(other.scanEnds, 1);
  EXPECT_TRUE(log.contains("fireProgressEvent: cancel"));
  EXPECT_TRUE(log.contains("--- all analysers stopped ----"));
  EXPECT_GE(listener.count("recStatUpd"), 2);
  std::vector<std::string> progress;
  for (const auto& call : listener.calls())
    if (call.name == "recProgress") progress.push_back(call.argument);
  EXPECT_EQ(progress, (std::vector<std::string>{"-1", "5"})) << "the tree exists now, then the cancelled report";
}

// A pause or a cancel from the window asks for a report at once: the loop
// answers at its next statistics point, not when the 2-second timer ends.
TEST_F(ScanTest, ACancelRequestIsAnsweredAtTheNextStatisticsPoint) {
  ScanLog seen, other;
  RecordingListener listener;
  PatternDisk disk(1 * MiB);
  TestEngine engine;
  runCancelledScan([](TRecovery& e) { e.requestProgressReport(); }, seen, other, listener, disk, engine);
  EXPECT_EQ(seen.blocks, range(0, 104, 1));
  EXPECT_TRUE(engine.FCancelled.load());
}

TEST_F(ScanTest, FailedReadHandsTheAnalysersZerosNeverThePreviousBlock) {
  // A few bad blocks inside a cache line, a line that cannot be read at all,
  // and both again far into the disk, where the scan reads ahead in runs.
  struct Case {
    int64_t first, last, diskBytes;
  };
  const Case cases[] = {
      {300, 350, 384 * KiB}, {256, 511, 384 * KiB}, {20000, 20003, 12 * MiB}, {17920, 18175, 12 * MiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    ScanLog seen;
    registerAnalyser({}, seen);
    PatternDisk disk(c.diskBytes);
    TestEngine engine;
    disk.failFirst = c.first;
    disk.failLast = c.last;
    engine.setDisk(&disk);
    engine.FScanType = scanLostFiles;
    engine.doScan();

    const int64_t blocks = c.diskBytes / 512;
    ASSERT_EQ(seen.blocks.size(), static_cast<size_t>(blocks));
    for (int64_t b = 0; b < blocks; ++b) {
      const bool failed = b >= c.first && b <= c.last;
      EXPECT_EQ(seen.zeroed[b], failed) << "block " << b;
      EXPECT_EQ(seen.lengths[b], 512) << "block " << b;
      if (!failed) {
        EXPECT_EQ(seen.tags[b], b) << "block " << b;
      }
    }
  }
}

// A scan stopped inside a long unreadable area of a failing drive (each
// failing read takes 10 ms here, seconds on a real one) ends within a moment:
// the reads of its thread and of its read-ahead give the area up instead of
// trying the rest of it block by block; before, it went on for minutes. The
// finish steps still read the disk, and the next scan reads it as before.
TEST_F(ScanTest, AStopInAnUnreadableAreaEndsTheScanAtOnce) {
  ScanLog seen;
  registerAnalyser({}, seen);
  PatternDisk disk(16 * MiB);
  disk.failFirst = 2048;
  disk.failLast = 16 * MiB / 512 - 1;
  disk.failDelayMs = 10;
  TestEventLoop loop;
  RecordingListener listener;
  TestEngine engine;
  engine.setMainThreadInvoker(&loop);
  engine.setListener(&listener);
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  TRecoveryThread* worker = engine.startScanThread();
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(loop.pumpUntil([&] { return disk.failedReads.load() >= 20; }));
  // What the window does on Cancel.
  const auto stopped = std::chrono::steady_clock::now();
  listener.progressAnswer = false;
  engine.requestReadStop();
  ASSERT_TRUE(loop.pumpUntil([&] { return worker->isDone(); }, std::chrono::seconds(60)));
  const auto took = std::chrono::steady_clock::now() - stopped;
  engine.waitForActiveRecoveryThread();
  EXPECT_LT(took, std::chrono::seconds(3)) << disk.failedReads.load() << " failing reads";
  EXPECT_TRUE(engine.FCancelled.load());
  EXPECT_FALSE(engine.FReadStop.requested()) << "the job saw the stop";
  EXPECT_LT(seen.blocks.size(), static_cast<size_t>(16 * MiB / 512)) << "stopped before its end";
  EXPECT_EQ(seen.scanEnds, 1) << "the finish steps ran";

  // The next scan reads the disk whole again, its unreadable area as zeros.
  ScanLog again;
  registerAnalyser({}, again);
  disk.failDelayMs = 0;
  listener.progressAnswer = true;
  engine.setListener(nullptr);
  engine.doScan();
  ASSERT_EQ(again.blocks.size(), static_cast<size_t>(16 * MiB / 512));
  EXPECT_EQ(again.tags[2047], 2047);
  EXPECT_TRUE(again.zeroed[2048]);
}

// With read errors simulated every read that does not begin at block 0
// fails: the scan hands the blocks of the first cache line as they are and
// zeros for every other block, and the disk counts the failures.
TEST_F(ScanTest, SimulatedReadErrorsZeroFillExactlyTheFailedBlocks) {
  struct SimulatedErrors {
    SimulatedErrors() { SetSimulateReadErrors(true); }
    ~SimulatedErrors() { SetSimulateReadErrors(false); }
  };
  // The simulation acts on disks that name their physical block size.
  class PhysicalDisk : public TMemoryDisk {
   public:
    PhysicalDisk() : TMemoryDisk("PhysicalDisk", patternBytes(6 * MiB), 512, 512) { setDiskType(TDiskType::Fixed); }
  };
  ScanLog seen;
  registerAnalyser({}, seen);
  PhysicalDisk disk;  // 12288 blocks, cache lines of 256
  TestEngine engine;
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  {
    SimulatedErrors errors;
    engine.doScan();
  }
  ASSERT_EQ(seen.blocks.size(), 12288u);
  int64_t wrong = 0;
  for (int64_t b = 0; b < 12288; ++b) {
    const bool read = b < 256;
    if (seen.zeroed[b] == read || seen.lengths[b] != 512 || (read && seen.tags[b] != b)) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(disk.getErrorCounter(), 0);
}

// The scan reads ahead in runs of cache lines on a thread of its own: every
// block still sees exactly the disk's bytes at its position, in order, when
// windows cross lines and runs, when the scan blocks do not line up with the
// lines, and when an analyser makes the scan jump; and so it does with the
// read-ahead switched off, and in a scan after those, whose runs and lines
// reuse the memory of the earlier ones.
TEST_F(ScanTest, EveryBlockSeesTheDiskBytesAtItsPositionAcrossReadAheadRuns) {
  struct Case {
    const char* name;
    int64_t diskBytes;
    int32_t preferredSize;
    int64_t volumeOffset;  // a deleted-files scan of a volume there; -1: a lost-files scan
    int32_t allocBlockSize;
    int64_t jumpAtCall;  // the analyser skips 3 MiB ahead after this call; -1: never
  };
  const Case cases[] = {
      {"512-byte blocks", 9 * MiB + 5 * 512, 0, -1, 4096, -1},
      {"windows across lines", 9 * MiB + 5 * 512, 3000, -1, 4096, -1},
      {"windows of several lines", 11 * MiB, 300 * KiB, -1, 4096, -1},
      {"clusters off the line grid", 10 * MiB, 0, 63 * 512, 4096, -1},
      {"a jump ahead", 12 * MiB, 0, -1, 4096, 5000},
  };
  for (const Case& c : cases) {
    for (const bool readAhead : {true, false, true}) {
      SCOPED_TRACE(std::string(c.name) + (readAhead ? "" : ", no read-ahead"));
      ClearFileSystemRegistry();
      GeometryPlan volume;
      volume.allocBlockSize = c.allocBlockSize;
      volume.diskOffset = std::max<int64_t>(c.volumeOffset, 0);
      registerGeometryVolume(volume);
      const std::vector<uint8_t> bytes = patternBytes(c.diskBytes);
      int64_t wrong = 0;
      AnalyserPlan plan;
      plan.preferredSize = c.preferredSize;
      plan.onScan = [&](FakeAnalyser& a, int64_t call) {
        const TDataBlock& block = *a.engine->FDataBlock;
        const int64_t ofs = a.engine->scanDiskOfs;
        const int64_t expected = std::min<int64_t>(std::max<int64_t>(c.preferredSize, a.engine->scanEngineBlockSize),
                                                   c.diskBytes - ofs);
        if (block.getSize() != expected || std::memcmp(block.data(), bytes.data() + ofs, expected) != 0) ++wrong;
        if (call == c.jumpAtCall) a.engine->skipScanToOfs(false, ofs + 3 * MiB);
      };
      ScanLog seen;
      registerAnalyser(plan, seen);
      PatternDisk disk(c.diskBytes);
      TestEngine engine;
      engine.setScanReadAhead(readAhead);
      engine.setDisk(&disk);
      engine.FScanType = c.volumeOffset >= 0 ? scanDeletedFiles : scanLostFiles;
      engine.doScan();

      const int64_t step = engine.scanEngineBlockSize;
      const int64_t first = std::max<int64_t>(c.volumeOffset, 0);
      std::vector<int64_t> offsets;
      for (int64_t ofs = first; ofs + step <= c.diskBytes; ofs += step) {
        offsets.push_back(ofs);
        if (c.jumpAtCall >= 0 && static_cast<int64_t>(offsets.size()) == c.jumpAtCall + 1) ofs += 3 * MiB;
      }
      EXPECT_EQ(seen.offsets, offsets);
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(engine.getFatalErrorCounter(), 0);
    }
  }
}

// A disk of zeros with a few stretches of data: lone blocks, a run across
// read-ahead lines and the last block. It records each device read (first
// block, count), and the reads that touch [failFirst, failLast] fail.
class SparseDisk : public TMemoryDisk {
 public:
  explicit SparseDisk(std::vector<uint8_t> bytes) : TMemoryDisk("SparseDisk", std::move(bytes), 512, 0) {
    setDiskType(TDiskType::Fixed);
    setWhole(true);
    AutoAddBadBlocks = false;
  }
  std::vector<std::pair<int64_t, int64_t>> reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  int64_t failFirst = -1;
  int64_t failLast = -1;

 protected:
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reads_.emplace_back(first, count);
    }
    if (failFirst >= 0 && first <= failLast && first + count > failFirst) return false;
    return TMemoryDisk::readBlocksImpl(first, count, buffer);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int64_t, int64_t>> reads_;
};

// With and without read-ahead. Without it the zeros are found in the bytes
// the scan reads through the cache anyway: the device sees the same reads in
// the same order as a scan that hands every block to its analysers, the
// failing ones (a stretch among the zeros) included, and logs the same failures.
TEST_F(ScanTest, RunsOfZeroBlocksArePassedOnlyWhereEveryAnalyserIgnoresThem) {
  constexpr int64_t kDiskBytes = 12 * MiB;
  constexpr int64_t kFailFirst = 5 * MiB / 512, kFailLast = kFailFirst + 300;
  std::vector<uint8_t> bytes(kDiskBytes, 0);
  for (int64_t ofs : {int64_t{0}, MiB + 3 * 512, 7 * MiB + 100, kDiskBytes - 1}) bytes[static_cast<size_t>(ofs)] = 0x5A;
  std::fill(bytes.begin() + 3 * MiB - 1000, bytes.begin() + 3 * MiB + 200 * KiB, uint8_t{0xC3});
  // Whether the data block of a scan block at ofs holds anything but zeros.
  const auto holdsData = [&](int64_t ofs, int64_t length) {
    const int64_t end = std::min(ofs + length, kDiskBytes);
    return std::any_of(bytes.begin() + ofs, bytes.begin() + end, [](uint8_t b) { return b != 0; });
  };
  struct Case {
    const char* name;
    int32_t preferredSize;
    bool secondIgnores;  // the second analyser ignores zero blocks too
    bool secondWantsAZeroAfterData;  // ... except the first zero block after data (which ends a run it keeps)
  };
  // Those where the second needs every block first: they give the reads block by block.
  const Case cases[] = {
      {"the second needs every block", 0, false, false},
      {"the second needs every block, windows of several blocks", 3000, false, false},
      {"both ignore zeros", 0, true, false},
      {"windows of several blocks", 3000, true, false},
      {"the second wants the first zero block after data", 0, true, true},
  };
  // The device reads and failures of a scan block by block without read-ahead, per window size.
  std::map<int32_t, std::vector<std::pair<int64_t, int64_t>>> blockByBlockReads;
  std::map<int32_t, int> blockByBlockFailures;
  for (const bool readAhead : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (readAhead ? "" : ", no read-ahead"));
      ClearFileSystemRegistry();
      registerUnmountedStandIn(standIn);
      ScanLog first, second;
      AnalyserPlan a;
      a.kind = fsNTFS;
      a.preferredSize = c.preferredSize;
      a.ignoresZeros = [](FakeAnalyser&) { return true; };
      registerAnalyser(a, first);
      AnalyserPlan b;
      b.kind = fsFAT;
      bool runOpen = false;  // the last block it saw held data
      int64_t zerosAfterData = 0;
      if (c.secondIgnores)
        b.ignoresZeros = [&runOpen, &c](FakeAnalyser&) { return !(c.secondWantsAZeroAfterData && runOpen); };
      b.onScan = [&](FakeAnalyser& an, int64_t) {
        const bool zero = an.log.zeroed.back();
        if (zero && runOpen) ++zerosAfterData;
        runOpen = !zero;
      };
      registerAnalyser(b, second);
      SparseDisk disk(bytes);
      disk.failFirst = kFailFirst;
      disk.failLast = kFailLast;
      const int failuresBefore = log.count("cache line read failed");
      TestEngine engine;
      engine.setScanReadAhead(readAhead);
      engine.setDisk(&disk);
      engine.FScanType = scanLostFiles;
      engine.doScan();
      const int failures = log.count("cache line read failed") - failuresBefore;
      if (!readAhead) {
        EXPECT_GT(failures, 0);
      }
      if (!readAhead && !c.secondIgnores) {
        blockByBlockReads[c.preferredSize] = disk.reads();
        blockByBlockFailures[c.preferredSize] = failures;
      } else if (!readAhead) {
        ASSERT_TRUE(blockByBlockReads.count(c.preferredSize));
        EXPECT_EQ(disk.reads(), blockByBlockReads[c.preferredSize]);
        EXPECT_EQ(failures, blockByBlockFailures[c.preferredSize]);
      }

      const int64_t blocks = kDiskBytes / 512;
      const int64_t window = std::max<int64_t>(c.preferredSize, 512);
      EXPECT_EQ(engine.FScanEngineBlock, blocks);
      EXPECT_EQ(engine.getFatalErrorCounter(), 0);
      for (const ScanLog* log : {&first, &second}) {
        // Every block is either scanned or passed as zeros, once.
        EXPECT_EQ(static_cast<int64_t>(log->blocks.size()) + log->zeroBlocks, blocks);
        std::set<int64_t> scanned(log->blocks.begin(), log->blocks.end());
        EXPECT_EQ(static_cast<int64_t>(scanned.size()), static_cast<int64_t>(log->blocks.size()));
        int64_t missed = 0;
        for (int64_t k = 0; k < blocks; ++k)
          if (!scanned.count(k) && holdsData(k * 512, window)) ++missed;
        EXPECT_EQ(missed, 0);
      }
      // Both analysers see the same blocks; zeros are passed in runs, not block by block.
      EXPECT_EQ(first.blocks, second.blocks);
      if (c.secondWantsAZeroAfterData) {
        EXPECT_GT(zerosAfterData, 0);
      }
      if (c.secondIgnores) {
        EXPECT_GT(first.zeroBlocks, blocks * 9 / 10);
        EXPECT_LT(first.zeroRuns, 200);
      } else {
        EXPECT_EQ(first.zeroBlocks, 0);
        EXPECT_EQ(second.zeroBlocks, 0);
      }
    }
  }
}

TEST_F(ScanTest, DeletedRootReplacesTheMountedTreeWhichIsFreed) {
  GeometryPlan volume;
  volume.withTree = true;
  registerGeometryVolume(volume);
  ScanLog seen;
  int freesAtScanBegin = -1;
  AnalyserPlan plan;
  plan.onScanBegin = [&](FakeAnalyser&) { freesAtScanBegin = *volume.treeFrees; };
  registerAnalyser(plan, seen);

  RecordingListener listener;
  listener.texts["Deleted"] = "Gelöscht";
  PatternDisk disk(64 * KiB);
  TestEngine engine;
  engine.setListener(&listener);
  engine.setDisk(&disk);
  engine.FScanType = scanDeletedFiles;
  engine.doScan();

  EXPECT_EQ(freesAtScanBegin, 3) << "the mounted tree is freed once the root has been swapped";
  TVolumeItem* root = engine.getRootItem();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->getName(), "Gelöscht");
  EXPECT_TRUE(root->isDeleted());
  EXPECT_EQ(root, engine.FVolume->RootItem());

  engine.FScanType = scanLostFiles;
  engine.doScan();
  EXPECT_EQ(engine.getRootItem()->getName(), "core_Lost");
  EXPECT_TRUE(engine.getRootItem()->isLost());
}

class FoundRecord : public TBaseObject, public TFoundRecord {
 public:
  explicit FoundRecord(TFoundRecordKind kind) : kind_(kind) {}
  TFoundRecordKind foundRecordKind() const override { return kind_; }

 private:
  TFoundRecordKind kind_;
};

TEST_F(ScanTest, CountFoundItemCountsWhatAnalysersReport) {
  ScanLog seen;
  AnalyserPlan plan;
  plan.onScan = [](FakeAnalyser& a, int64_t call) {
    if (call != 0 || !a.onItemFound) return;
    TDummyVolumeItem file("f", false, nullptr), folder("d", true, nullptr);
    GeometryPlan geometry;
    GeometryVolume volume(nullptr, nullptr, geometry);
    ZeroDisk disk(512 * 10, TDiskType::Fixed);
    FoundRecord dirRecord(TFoundRecordKind::folder), fileRecord(TFoundRecordKind::file);
    for (TBaseObject* found : std::initializer_list<TBaseObject*>{&file, &file, &folder, &volume, &disk, &dirRecord,
                                                                  &fileRecord, nullptr})
      a.onItemFound(&a, found);
  };
  registerAnalyser(plan, seen);
  PatternDisk disk(8 * KiB);
  TestEngine engine;
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  engine.doScan();

  EXPECT_EQ(engine.FStatistic->TotalFilesFound, 3);
  EXPECT_EQ(engine.FStatistic->TotalFoldersFound, 2);
  EXPECT_EQ(engine.FStatistic->TotalVolumesFound, 1);
  EXPECT_EQ(engine.FStatistic->TotalDisksFound, 1);
}

TEST_F(ScanTest, StateThatCannotBeLoadedStartsThatAnalyserAfresh) {
  ScanLog broken, fine;
  AnalyserPlan a;
  a.kind = fsFAT;
  a.keepsState = true;
  a.onLoad = [](FakeAnalyser&, TCustomScanDataManager&) { throw std::runtime_error("damaged state"); };
  registerAnalyser(a, broken);
  AnalyserPlan b;
  b.kind = fsNTFS;
  b.onScanBegin = [](FakeAnalyser&) { throw std::runtime_error("cannot begin"); };
  registerAnalyser(b, fine);

  PatternDisk disk(16 * KiB);
  TestEngine engine;
  engine.setResumeOptions(true, false, {1 << 30, folder + "/sessions", false});
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  engine.openScanDataManagers(FileSystemBit(fsFAT), false);
  engine.FResumeOffset = 4096;  // as if a session had been opened
  ASSERT_NE(engine.getScanDataManager(fsFAT), nullptr);
  // The store exists so that loading reaches the analyser.
  engine.getScanDataManager(fsFAT)->CreateStore(scanLostFiles, false);
  engine.getScanDataManager(fsFAT)->CloseStore();
  engine.doScan();

  EXPECT_EQ(broken.loads, 1);
  EXPECT_EQ(broken.inits, 1) << "started afresh";
  EXPECT_EQ(broken.blocks.front(), 8) << "from the resume position";
  EXPECT_EQ(broken.scanEnds, 1);
  EXPECT_TRUE(fine.blocks.empty()) << "an analyser that cannot begin is left out";
  EXPECT_EQ(fine.scanEnds, 1);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Exception in scanLoadFromDisk (FakeAnalyser); the analyser starts afresh"));
  EXPECT_EQ(engine.getFatalErrorCounter(), 2);
}

// The used flag asks the volume for the allocation blocks under the scan
// block's bytes, numbered from the volume's base offset, also when the scan
// block is smaller than an allocation block or straddles two.
TEST_F(ScanTest, UsedBlockFlagCountsAllocationBlocksFromTheVolumesBase) {
  struct Case {
    const char* name;
    TScanType scanType;
    int32_t allocBlockSize;
    int64_t baseOffset;
    int64_t diskOffset;
    int64_t usedBlock;                  // the one allocation block in use
    std::vector<int64_t> usedOffsets;  // disk offsets of the scan blocks flagged used
  };
  const Case cases[] = {
      // Cluster 3 lies at volume bytes [1024 + 3 * 2048, +2048): two scan blocks of 2048 overlap it.
      {"clusters after a base offset", scanDeletedFiles, 2048, 1024, 64 * KiB, 3, {64 * KiB + 6144, 64 * KiB + 8192}},
      // Allocation block 1 is volume bytes [4096, 8192): eight disk blocks, the volume at 8 KiB.
      {"disk blocks smaller than the allocation block", scanLostFiles, 4096, 0, 8 * KiB, 1, range(12 * KiB, 16 * KiB - 512, 512)},
      // Block 0 begins 1 KiB into the volume: the bytes before it are in no block.
      {"bytes before the first allocation block", scanLostFiles, 4096, 1024, 0, 0, range(1024, 5 * KiB - 512, 512)},
  };
  for (const Case& c : cases)
  for (const bool readAhead : {true, false, true}) {
    SCOPED_TRACE(std::string(c.name) + (readAhead ? "" : ", no read-ahead"));
    ClearFileSystemRegistry();
    GeometryPlan volume;
    volume.allocBlockSize = c.allocBlockSize;
    volume.allocBlockBaseOffset = c.baseOffset;
    volume.diskOffset = c.diskOffset;
    const int64_t usedBlock = c.usedBlock;
    volume.used = [usedBlock](int64_t block) { return block == usedBlock; };
    registerGeometryVolume(volume);
    std::vector<int64_t> flagged;
    AnalyserPlan plan;
    plan.onScan = [&flagged](FakeAnalyser& a, int64_t) {
      if (a.engine->FScanBlockUsed) flagged.push_back(a.engine->scanDiskOfs);
    };
    ScanLog seen;
    registerAnalyser(plan, seen);
    PatternDisk disk(128 * KiB);
    TestEngine engine;
    engine.setDisk(&disk);
    engine.FScanType = c.scanType;
    engine.FScanParams->skipUsedBlocks = skipUsedYes;
    engine.doScan();
    EXPECT_EQ(flagged, c.usedOffsets);
  }
}

TEST_F(ScanTest, UsedBlockFlagFollowsTheVolumeWhenSkippingIsChosen) {
  GeometryPlan volume;
  volume.allocBlockSize = 1024;
  volume.used = [](int64_t block) { return block % 4 == 1; };  // one used cluster in each scan block of 4
  registerGeometryVolume(volume);
  std::vector<bool> flags;
  AnalyserPlan plan;
  plan.onScan = [&flags](FakeAnalyser& a, int64_t) { flags.push_back(a.engine->FScanBlockUsed); };
  ScanLog seen;
  registerAnalyser(plan, seen);

  PatternDisk disk(16 * KiB);
  TestEngine engine;
  engine.setDisk(&disk);
  engine.FScanType = scanDeletedFiles;
  engine.FScanParams->skipUsedBlocks = skipUsedAuto;  // yes in a deleted-files scan
  engine.doScan();
  EXPECT_EQ(engine.scanEngineBlockSize, 1024);
  ASSERT_EQ(flags.size(), 16u);
  for (size_t i = 0; i < flags.size(); ++i) EXPECT_EQ(flags[i], i % 4 == 1) << i;
  EXPECT_EQ(seen.blocks.size(), 16u) << "no block is skipped";
}

TEST_F(ScanTest, APauseHoldsTheWorkerWithinAFewBlocks) {
  ScanLog seen;
  std::atomic<int64_t> calls{0};
  AnalyserPlan plan;
  plan.onScan = [&calls](FakeAnalyser& a, int64_t call) {
    calls.store(call);
    if (call == 2000) a.engine->getActiveRecoveryThread()->pauseWork();
  };
  registerAnalyser(plan, seen);
  TestEventLoop loop;
  RecordingListener listener;
  PatternDisk disk(4 * MiB);
  TestEngine engine;
  engine.setMainThreadInvoker(&loop);
  engine.setListener(&listener);
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  TRecoveryThread* worker = engine.startScanThread();
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(loop.pumpUntil([&] { return calls.load() >= 2000; }));
  loop.pumpUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_LE(calls.load(), 2008) << "the worker went on past the next statistics point";
  EXPECT_FALSE(worker->isDone());
  worker->resumeWork();
  ASSERT_TRUE(loop.pumpUntil([&] { return worker->isDone(); }));
  engine.waitForActiveRecoveryThread();
  EXPECT_EQ(seen.blocks.size(), 8192u);
}

TEST_F(ScanTest, ScanRunsOnTheWorker) {
  ScanLog seen;
  AnalyserPlan plan;
  plan.onScan = [](FakeAnalyser& a, int64_t call) {
    if (call == 16) makeStatisticsDue(*a.engine);
  };
  registerAnalyser(plan, seen);
  TestEventLoop loop;
  RecordingListener listener;
  PatternDisk disk(64 * KiB);
  TestEngine engine;
  engine.setMainThreadInvoker(&loop);
  engine.setListener(&listener);
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  TRecoveryThread* worker = engine.startScanThread();
  ASSERT_NE(worker, nullptr);
  ASSERT_TRUE(loop.pumpUntil([&] { return worker->isDone(); }));
  engine.waitForActiveRecoveryThread();
  EXPECT_EQ(seen.blocks.size(), 128u);
  EXPECT_EQ(seen.scanEnds, 1);
  for (const auto& call : listener.calls())
    if (call.name != "recTranslate") {
      EXPECT_EQ(call.thread, std::this_thread::get_id()) << call.name;
    }
  EXPECT_GE(listener.count("recProgress"), 2);
  EXPECT_EQ(listener.count("RecoveryThreadFinished"), 1);
}

TEST_F(ScanTest, AnalyserRunTimesAreMeasured) {
  ScanLog seen;
  AnalyserPlan plan;
  plan.onScan = [](FakeAnalyser&, int64_t) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  registerAnalyser(plan, seen);
  PatternDisk disk(256 * KiB);  // 512 blocks of at least 20 µs each
  TestEngine engine;
  engine.setDisk(&disk);
  engine.FScanType = scanLostFiles;
  engine.doScan();
  EXPECT_GE(engine.FStatistic->TotalAnalysersRunTime, 5000);
  EXPECT_GT(engine.FStatistic->TotalScanTimeWOEnd, 0);
  EXPECT_TRUE(log.contains("in sum: analysers totalRunTime="));
}

TEST_F(ScanTest, NoDiskNoScan) {
  TestEngine engine;
  engine.doScan();
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "error: no disk selected"));
}

}  // namespace
}  // namespace enginetest
