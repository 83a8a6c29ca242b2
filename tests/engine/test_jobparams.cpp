// Job parameters: reset values, the scan range, the wipe pattern, and the
// engine's per-item callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "engine/jobparams.h"
#include "enginetestutil.h"
#include "foundation/textreader.h"

namespace enginetest {
namespace {

// Exercises the parameter objects in two stages: first standing alone, where a test builds one,
// calls a method and reads its fields back, then as an engine owns and wires them. In the second
// stage the tests call the callbacks the engine installed, and a RecordingListener attached to it
// shows which questions and reports came through. The answers set on the listener return through
// those callbacks as results and cancelled flags. The tables run against one object in order, so a
// row that must change nothing expects what an earlier row left.
TEST(JobParams, ResetClearsTotalsButKeepsCallbacksOptionsAndRecursion) {
  TSaveParams save(nullptr, 0, 0x28);
  int calls = 0;
  save.onProgress = [&](TBaseObject*, TGeneralParams&) { ++calls; };
  save.cancelled = true;
  save.bytesProcessed = 10;
  save.itemsProcessed = 3;
  save.depth = 7;
  save.depthLimitReached = true;
  // Set to false because reset() must leave it: a reset() that turned recursion on would fail the
  // check below.
  save.recursive = false;
  save.currentName = "a/b";
  save.currentTargetFolder = "/x";
  save.destinationFolder = "/dest";
  save.errorCounter = 2;
  save.reset();
  EXPECT_FALSE(save.cancelled);
  // -1 means that no percentage is known, the same value the progress report gives when nothing
  // was measured; 0 would read as a measured start.
  EXPECT_EQ(save.progressValue, -1);
  EXPECT_EQ(save.bytesProcessed, 0);
  EXPECT_EQ(save.itemsProcessed, 0);
  EXPECT_EQ(save.depth, 0);
  EXPECT_FALSE(save.depthLimitReached);
  EXPECT_TRUE(save.currentName.empty());
  EXPECT_TRUE(save.currentTargetFolder.empty());
  EXPECT_EQ(save.destinationFolder, "/dest");
  EXPECT_EQ(save.errorCounter, 0);
  EXPECT_FALSE(save.recursive);  // reset leaves it
  EXPECT_EQ(save.options, 0x28);
  ASSERT_TRUE(save.onProgress);
  save.onProgress(nullptr, save);
  EXPECT_EQ(calls, 1);

  TCalcOverAllSizeParams overall;
  overall.overallSize = 5;
  overall.overallCount = 6;
  overall.foldersWalked = 7;
  overall.reset();
  EXPECT_EQ(overall.overallSize + overall.overallCount + overall.foldersWalked, 0);

  TImageParams image;
  // Turned off because the reset value of this field is true, unlike the totals, which go back to
  // zero.
  image.md5 = false;
  image.text = "t";
  image.value1 = image.value2 = 9;
  image.reset();
  EXPECT_TRUE(image.md5);
  EXPECT_TRUE(image.text.empty());
  EXPECT_EQ(image.value1 + image.value2, 0);
}

TEST(JobParams, NewObjectsHaveTheirDefaults) {
  TWipeParams wipe(nullptr, 100);
  EXPECT_EQ(wipe.wipeMethod, 2);
  EXPECT_EQ(wipe.burstSize, 1048576);
  EXPECT_EQ(wipe.ownBuffer.size(), 262140u);
  EXPECT_EQ(wipe.patternLength, 0);  // no pattern buffer, no length
  EXPECT_TRUE(wipe.recursive);

  TScanParams scan;
  // skipUsedBlocks is a choice and not a flag: its default 1 bears the name "no", so testing it
  // for truth would turn the meaning round.
  EXPECT_EQ(scan.skipUsedBlocks, 1);
  EXPECT_STREQ(SkipUsedBlocksName(scan.skipUsedBlocks), "no");
  EXPECT_EQ(scan.MaxLostFileSize, 2147483647);
  EXPECT_EQ(scan.MinLostFileSize, 0);
  EXPECT_EQ(scan.ScanBurstSize, 8388608);
  // A new object holds the empty range 0 to 0, so a range has to be set before these fields
  // describe any part of a disk.
  EXPECT_EQ(scan.scanRangeStart, 0);
  EXPECT_EQ(scan.scanRangeEnd, 0);
  EXPECT_FALSE(scan.onProgress || scan.onCheckCancel || scan.onStatusText || scan.onItemReport);
}

TEST(JobParams, WipePatternFollowsTheMethod) {
  std::vector<uint8_t> buffer(4096, 0x55);
  // The object works in the caller's buffer, which is why the checks below can read the pattern
  // from the vector; the vector must outlive it.
  TWipeParams wipe(buffer.data(), static_cast<int32_t>(buffer.size()));
  struct Case {
    int32_t method;
    int expected;  // -1: random
  };
  for (const Case c : {Case{0, 0x00}, Case{2, 0xAA}, Case{7, 0xAA}, Case{1, -1}}) {
    // Refilled for each method, since 2 and 7 both expect 0xAA: without this, a method 7 that
    // wrote nothing would pass on the bytes method 2 left.
    std::fill(buffer.begin(), buffer.end(), 0x55);
    wipe.wipeMethod = c.method;
    wipe.fillPattern();
    if (c.expected >= 0) {
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [&](uint8_t b) { return b == c.expected; }))
          << "method " << c.method;
    } else {
      // Random bytes: more than a handful of distinct values.
      std::set<uint8_t> distinct(buffer.begin(), buffer.end());
      // 4096 random bytes hit nearly all 256 values, so 100 leaves a wide margin, while a constant
      // fill gives 1.
      EXPECT_GT(distinct.size(), 100u);
    }
  }
  TWipeParams none(nullptr, 4096);
  none.fillPattern();  // nothing to fill, nothing happens
}

TEST(JobParams, CheckCancelKeepsTheCallbacksAnswer) {
  TGeneralParams params;
  EXPECT_FALSE(params.checkCancel(nullptr));
  params.onCheckCancel = [](TBaseObject*, TGeneralParams&) { return true; };
  EXPECT_TRUE(params.checkCancel(nullptr));
  EXPECT_TRUE(params.cancelled);
}

// The scan range: (from, to) asked, then the range expected; a 1,024,000-byte disk.
TEST(JobParams, ScanRangeByOffsets) {
  TestDisk disk(1024000, TDiskType::Fixed, true);
  struct Case {
    int64_t from, to, start, end;
  };
  const Case cases[] = {
      {0, 1024000, 0, 1024000},            // the whole disk
      {100, 200, 100, 200},                // inside
      {-50, 500, 0, 500},                  // start limited to 0
      {900000, 5000000, 900000, 1024000},  // end limited to the size
      {300, 300, 900000, 1024000},         // from = to: unchanged
      {400, 100, 900000, 1024000},         // from > to: unchanged
  };
  // One object serves all rows, and their order matters: the two refused ranges expect 900000 to
  // 1024000 because the row before them set it. A fresh object would still hold 0 and 0.
  TScanParams scan;
  for (const Case& c : cases) {
    scan.setScanRangeOfs(&disk, c.from, c.to);
    EXPECT_EQ(scan.scanRangeStart, c.start) << c.from << "-" << c.to;
    EXPECT_EQ(scan.scanRangeEnd, c.end) << c.from << "-" << c.to;
  }
}

TEST(JobParams, ScanRangeByPercent) {
  TestDisk disk(1024000, TDiskType::Fixed, true);
  struct Case {
    int64_t from, to, start, end;
  };
  const Case cases[] = {
      {0, 100, 0, 1024000},
      {10, 20, 102400, 204800},
      {50, 40, 102400, 204800},  // nothing changes
      {50, 50, 102400, 204800},
      {0, 150, 0, 1024000},      // beyond 100 %: limited to the disk
  };
  TScanParams scan;
  // The row 10 to 20 gives 1024000 x 10 / 100 = 102400 and 204800, which the two refused rows must
  // then keep. 150 % would end at 1536000 and is cut to 1024000.
  for (const Case& c : cases) {
    scan.setScanRangePercent(&disk, c.from, c.to);
    EXPECT_EQ(scan.scanRangeStart, c.start) << c.from << "-" << c.to;
    EXPECT_EQ(scan.scanRangeEnd, c.end) << c.from << "-" << c.to;
  }
  // A disk too large for size x percent in 64 bits.
  ZeroDisk huge(int64_t{1} << 62, TDiskType::Fixed);
  // 2^62 x 100 does not fit in a signed 64-bit number, so multiplying before dividing would give a
  // wrong end here.
  scan.setScanRangePercent(&huge, 0, 100);
  EXPECT_EQ(scan.scanRangeEnd, int64_t{1} << 62);
  // A quarter and a half of 2^62 are exactly 2^60 and 2^61, so no rounding blurs the comparison.
  scan.setScanRangePercent(&huge, 25, 50);
  EXPECT_EQ(scan.scanRangeStart, int64_t{1} << 60);
  EXPECT_EQ(scan.scanRangeEnd, int64_t{1} << 61);
}

// --- the engine's per-item callbacks ------------------------------------------

class EngineCallbacks : public EngineTest {};

TEST_F(EngineCallbacks, SaveProgressPercentageFromOverallSizeOrCount) {
  // Declared before the engine and so destroyed after it, as the engine goes on calling the
  // listener it was given.
  RecordingListener listener;
  TestEngine engine;
  engine.setListener(&listener);
  TSaveParams& save = *engine.FSaveParams;

  struct Case {
    int64_t overallSize, overallCount, bytes, items;
    std::string expected;  // as the listener records it (whole percent)
  };
  const Case cases[] = {
      {0, 0, 500, 5, "-1"},       // nothing measured: -1
      {1000, 10, 500, 1, "50"},   // by bytes first
      {0, 10, 500, 3, "30"},      // by count without a size
  };
  // The second row tells the two measures apart: bytes give 500 of 1000, 50 %, while items would
  // give 1 of 10, 10 %. The third has no size, so 3 of 10 items make 30 %.
  for (const Case& c : cases) {
    engine.FCalcOverAllSizeParams->overallSize = c.overallSize;
    engine.FCalcOverAllSizeParams->overallCount = c.overallCount;
    save.bytesProcessed = c.bytes;
    save.itemsProcessed = c.items;
    engine.setProgressTimerStart(0);  // long ago: the report passes
    save.onProgress(nullptr, save);
    ASSERT_FALSE(listener.calls().empty());
    // back() is the newest call. Had this report been held back, the previous row's argument would
    // stand here, and the differing expected values would show it.
    EXPECT_EQ(listener.calls().back().argument, c.expected);
  }
  // Scan parameters never compute a percentage.
  engine.FCalcOverAllSizeParams->overallSize = 100;
  engine.setProgressTimerStart(0);
  engine.FScanParams->onProgress(nullptr, *engine.FScanParams);
  // The size is 100 and the count still 10 from the last row, so -1 comes from the kind of
  // parameters and not from missing totals.
  EXPECT_EQ(listener.calls().back().argument, "-1");
}

TEST_F(EngineCallbacks, ProgressAnswerSetsCancelledAndCancelCheckOfSaveNeverAsks) {
  RecordingListener listener;
  TestEngine engine;
  engine.setListener(&listener);
  TSaveParams& save = *engine.FSaveParams;
  // The two senses are opposite: false from the listener means stop, and becomes true in cancelled
  // and in the cancel check's result.
  listener.progressAnswer = false;
  save.onProgress(nullptr, save);
  EXPECT_TRUE(save.cancelled);
  EXPECT_TRUE(engine.FCancelled);
  const int asked = listener.count("recProgress");
  // The cancel check repeats the last answer without asking anybody.
  listener.progressAnswer = true;
  // The listener would now say go on, so true can only be the stored answer; the unchanged count
  // below confirms that nobody was asked.
  EXPECT_TRUE(save.onCheckCancel(nullptr, save));
  EXPECT_TRUE(save.checkCancel(nullptr));
  EXPECT_EQ(listener.count("recProgress"), asked);

  // Parameters without a progress callback ask with a forced report.
  TGeneralParams bare;
  listener.progressAnswer = false;
  EXPECT_TRUE(engine.onCheckCancel(nullptr, bare));
  EXPECT_EQ(listener.count("recProgress"), asked + 1);
  EXPECT_TRUE(bare.cancelled);
}

TEST_F(EngineCallbacks, DiskFullAndOverwriteByParameterKind) {
  RecordingListener listener;
  TestEngine engine;
  engine.setListener(&listener);
  listener.diskFullAnswer = 1;
  TSaveParams& save = *engine.FSaveParams;
  save.currentName = "photo.jpg";
  save.destinationFolder = "/old";
  // Differs from the save's own folder, so that the copy is visible: when the listener answers 1,
  // the callback puts FSavePath into destinationFolder.
  engine.FSavePath = "/new/destination/";
  EXPECT_EQ(save.onDiskFull(nullptr, save), 1);
  EXPECT_EQ(save.destinationFolder, "/new/destination/");
  EXPECT_EQ(listener.count("recDiskFull"), 1);

  // The image job goes on without asking.
  EXPECT_EQ(engine.FImageParams->onDiskFull(nullptr, *engine.FImageParams), 0);
  EXPECT_EQ(listener.count("recDiskFull"), 1);

  listener.overwriteAnswers = {2};
  EXPECT_EQ(save.onAskOverwrite(nullptr, save), 2);
  EXPECT_EQ(engine.onAskOverwrite(nullptr, *engine.FWipeParams), 0);
}

TEST_F(EngineCallbacks, CallbacksInstalledPerParameterObject) {
  TestEngine engine;
  // Builds one letter per installed callback in a fixed order, so a missing and an extra one both
  // fail the comparison. The disk-full and overwrite callbacks have no letter and are checked
  // apart.
  auto has = [](const TGeneralParams& p) {
    return std::string(p.onProgress ? "P" : "") + (p.onCheckCancel ? "C" : "") + (p.onStatusText ? "S" : "") +
           (p.onItemReport ? "R" : "");
  };
  EXPECT_EQ(has(*engine.FWipeParams), "PCS");
  EXPECT_EQ(has(*engine.FImageParams), "PC");
  EXPECT_TRUE(engine.FImageParams->onDiskFull);
  EXPECT_EQ(has(*engine.FCalcOverAllSizeParams), "PC");
  EXPECT_EQ(has(*engine.FSaveParams), "PC");
  EXPECT_TRUE(engine.FSaveParams->onDiskFull && engine.FSaveParams->onAskOverwrite);
  EXPECT_EQ(has(*engine.FScanParams), "PCR");
  // The save and wipe objects work in the engine's 4 MiB buffer.
  EXPECT_EQ(engine.FSaveParams->workingBuffer, engine.workingBuf.get());
  EXPECT_EQ(engine.FSaveParams->workingBufferSize, 4194304);
  // The same address as the save's buffer: filling the wipe pattern overwrites whatever a save
  // left there, so neither job may count on its contents after the other has run.
  EXPECT_EQ(engine.FWipeParams->patternBuffer, engine.workingBuf.get());
}

TEST_F(EngineCallbacks, WipeReportLinesCountFilesAndFolders) {
  RecordingListener listener;
  TestEngine engine;
  engine.setListener(&listener);
  TWipeParams& wipe = *engine.FWipeParams;
  // The file layout fits its values; the folder layout does not.
  listener.texts["wipe_fileentry"] = "F|%s|%d|%s|%s";
  listener.texts["wipe_folderentry"] = "D|%d|%d";
  const std::string reportFile = folder + "/wipe-report.txt";
  {
    // The inner block destroys the writer before the file is read back. The writer is a local
    // object, so reportWriter is cleared before the block ends and no pointer to it stays in the
    // engine's parameters.
    TTextReaderWriter writer(reportFile, 0xFF00);
    wipe.reportWriter = &writer;
    TDummyVolumeItem file("a.txt", false, nullptr);
    TDummyVolumeItem dir("docs", true, nullptr);
    wipe.currentItem = &file;
    wipe.currentName = "/a.txt";
    // The item picks the file or folder counters and itemError picks the outcome: 0 counts as
    // wiped, the 5 further down as failed. The two reports thus raise filesWiped and foldersFailed
    // by one each.
    wipe.itemError = 0;
    engine.onItemReport(nullptr, wipe);
    wipe.currentItem = &dir;
    wipe.currentName = "/docs";
    wipe.itemError = 5;
    engine.onItemReport(nullptr, wipe);
    wipe.reportWriter = nullptr;
  }
  EXPECT_EQ(wipe.filesWiped, 1);
  EXPECT_EQ(wipe.foldersFailed, 1);
  EXPECT_EQ(wipe.filesFailed + wipe.foldersWiped, 0);
  EXPECT_EQ(listener.count("recStatusText"), 2);
  std::ifstream in(reportFile);
  std::string line1, line2;
  std::getline(in, line1);
  std::getline(in, line2);
  // getline stops at the line feed, so a carriage return before it would stay in the text and
  // spoil the exact comparison.
  if (!line1.empty() && line1.back() == '\r') line1.pop_back();
  // Only the two layouts were given texts, so the other texts appear as their keys.
  EXPECT_EQ(line1, "F|/a.txt|0|core_notAvailable|core_wiped");
  // A layout that does not fit its values still gives a line.
  EXPECT_NE(line2.find("/docs"), std::string::npos);
  // Only the name and the outcome are looked for, which leaves the exact form of the fallback line
  // open.
  EXPECT_NE(line2.find("core_wipeerror"), std::string::npos);
}

}  // namespace
}  // namespace enginetest
