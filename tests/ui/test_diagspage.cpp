// The disk diagnostics page driven by a surface scanner that reads the disk
// block by block (the engine's scanner is a module of its own; this one reads
// through the same disk interface and reports through the same events): a
// 1000-block image with simulated read errors is started, paused half way,
// resumed with another burst size and read to its end; a stop resets; the
// unreadable blocks land on the map; disks of 0 and 1 blocks do not crash.
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>
#include <fstream>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "engine/filesystems.h"
#include "engine/volumes.h"
#include "eventtestsupport.h"
#include "fs/fat/fat.h"
#include "tests/common/testtools.h"
#include "ui/main/chooser.h"
#include "ui/main/diskdiags.h"
#include "ui/viewers/graphmap.h"
#include "ui/wizard/diagspage.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class TBlockReadingDiags : public IDiskDiagsScanner {
 public:
  void setScanBurstSize(int64_t bytes) override { burstBlocks_ = std::max<int64_t>(1, bytes / 512); }
  void setDisk(TDisk* disk) override {
    disk_ = disk;
    position_ = 0;
  }
  TDisk* getDisk() override { return disk_; }
  int32_t fillScanBurstSizeList(std::vector<std::string>& list) override {
    list.clear();
    for (int i = 0; i < 16; ++i) list.push_back(std::to_string(512 << i) + " bytes");
    return 0;
  }
  void SetSelectedIdxScanBurstSize(int32_t index) override {
    burstIndex = index;
    burstBlocks_ = int64_t{1} << std::clamp(index, 0, 15);
  }
  void runScan() override {
    if (!disk_) return;
    running_ = true;
    paused_ = false;
    endAsked_ = false;
    const int64_t n = disk_->getBlockCount();
    std::vector<uint8_t> buffer(static_cast<size_t>(burstBlocks_ * 512));
    firstBlockOfRun = position_;
    while (position_ < n && !endAsked_) {
      const int64_t count = std::min(burstBlocks_, n - position_);
      const bool ok = disk_->readBlocks(position_, count, buffer.data());
      for (int64_t b = 0; b < count; ++b)
        if (OnBlock) OnBlock(position_ + b, ok ? 0 : kDiagsBadBlock);
      position_ += count;
      if (OnProgress) OnProgress(12.5, n, position_);
      if (afterBurst) afterBurst(position_);
      if (OnIdle) OnIdle();
    }
    running_ = false;
    if (position_ >= n && !paused_ && !stopped_ && OnFinished) OnFinished();
    stopped_ = false;
    if (OnLoopEnded) OnLoopEnded();
  }
  void pauseScan() override {
    if (!running_) return;
    paused_ = true;
    endAsked_ = true;
  }
  void stopScan() override {
    if (running_) endAsked_ = true;
    stopped_ = running_;
    paused_ = false;
  }
  void reset() override {
    position_ = 0;
    paused_ = false;
  }
  void automountLogicalDisk() override {
    if (OnBlock && disk_ && disk_->getBlockCount() > 0) OnBlock(0, 5);  // the partition-table area
  }
  void markBadBlocks() override { ++badBlockMarks; }
  bool isRunning() const override { return running_; }
  bool isPaused() const override { return paused_; }
  int64_t position() const override { return position_; }

  std::function<void(int64_t position)> afterBurst;
  int32_t burstIndex = -1;
  int64_t firstBlockOfRun = -1;
  int badBlockMarks = 0;

 private:
  TDisk* disk_ = nullptr;
  int64_t position_ = 0;
  int64_t burstBlocks_ = 1;
  bool running_ = false, paused_ = false, endAsked_ = false, stopped_ = false;
};

class DiagsPage : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    config->writeValue("main", "visibleScanDiskDiags", true);
    config->writeValue("main", "enableScanDiskDiags", true);
    auto scanner = std::make_unique<TBlockReadingDiags>();
    diags = scanner.get();
    window->diagsPage()->setScanner(std::move(scanner));
  }
  void TearDown() override {
    SetSimulateReadErrors(false);
    MainWindowTest::TearDown();
  }
  TDisk* imageOf(int64_t blocks) {
    const std::string path = root + "/disk" + std::to_string(blocks) + ".img";
    std::ofstream(path, std::ios::binary) << std::string(static_cast<size_t>(blocks * 512), '\x5A');
    return window->diskManager()->addImageDisk(path, false, false);
  }
  // The page entered for the disk, as choosing the diagnostics scenario does.
  void enterPage(TDisk* disk) {
    window->selectSourceDisk(disk);
    window->updateScenarioChooserItem();
    TChooser* chooser = window->scenarioChooser();
    for (int i = 0; i < chooser->count(); ++i)
      if (chooser->getItem(i)->Tag == scanDiskDiags) chooser->setSelected(chooser->getItem(i));
    ASSERT_EQ(window->selectedScenarioTag(), scanDiskDiags);
    window->processScenario();
    page = window->findChild<QWidget*>("TabSheetWizardDiskDiags");
    // The device count-down of the start ends and the strip follows the page.
    ASSERT_TRUE(waitFor([this] { return window->deviceUpdateCount() == 0; }));
    QCoreApplication::processEvents();
  }
  std::string status() { return ss(page->findChild<QLabel*>("LabelStatus")->text()); }
  QPushButton* button(const char* name) { return page->findChild<QPushButton*>(name); }

  TBlockReadingDiags* diags = nullptr;
  QWidget* page = nullptr;
};

// The program's own scanner, the engine's surface read, behind the page: a
// whole pass over an image with simulated read errors paints bad blocks, ends
// at the disk's end and gives the page back.
TEST_F(DiagsPage, TheEngineScannerPaintsTheMapAndFinishes) {
  window->diagsPage()->setScanner(MakeEngineDiagsScanner());
  diags = nullptr;
  enterPage(imageOf(4096));
  IDiskDiagsScanner* engine = window->diagsPage()->scanner();
  ASSERT_NE(engine, nullptr);
  ASSERT_NE(engine->getDisk(), nullptr);
  SetSimulateReadErrors(true);
  // Bursts of 8 blocks: the simulated errors fail some reads, not the one read of the whole disk.
  page->findChild<QComboBox*>("ComboBoxScanBurst")->setCurrentIndex(3);
  button("ButtonStartStopScan")->click();
  EXPECT_FALSE(engine->isRunning());
  EXPECT_GE(engine->position(), 4095);
  EXPECT_GT(window->diagsPage()->diskMap()->cellsOfClass(kDiagsBadBlock), 0);
  EXPECT_EQ(ss(button("ButtonStartStopScan")->text()), translate("diskdiag_startscan"));
  EXPECT_TRUE(window->action("ActionGoBack")->isEnabled());
}

// The engine's scanner over real FAT volumes (mkfs.fat): one without a
// partition table, and partitions that begin inside the first read burst.
class DiagsOnVolumes : public DiagsPage {
 protected:
  void makeWindow() override {
    InitItemStatusNames();
    SetReaderRegistration(TReaderModule::FAT, &fat::registerFS);
    DiagsPage::makeWindow();
  }
  void TearDown() override {
    DiagsPage::TearDown();
    SetReaderRegistration(TReaderModule::FAT, {});
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
  }
  // The engine's scanner behind the page, the class of each block noted.
  void useEngineScanner() {
    window->diagsPage()->setScanner(MakeEngineDiagsScanner());
    diags = nullptr;
    IDiskDiagsScanner* engine = window->diagsPage()->scanner();
    auto paint = engine->OnBlock;
    engine->OnBlock = [this, paint](int64_t block, int32_t blockClass) {
      if (block >= static_cast<int64_t>(classes.size())) classes.resize(static_cast<size_t>(block) + 1, -1);
      classes[static_cast<size_t>(block)] = blockClass;
      // Lines the log pane shows while the scan runs.
      if (block % 2048 == 0) LogFmt(TLogLevel::INFO, "diagnostics test line at block %d", block);
      paint(block, blockClass);
    };
  }
  int64_t count(int32_t blockClass) const { return std::count(classes.begin(), classes.end(), blockClass); }
  std::vector<int32_t> classes;
};

TEST_F(DiagsOnVolumes, AFatVolumeWithoutPartitionTableIsMountedAndClassified) {
  const std::string path = root + "/fat64.img";
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgram({"mkfs.fat", "-C", path, "65536"}, out), 0) << out;
  const std::string file = root + "/data.bin";
  std::ofstream(file, std::ios::binary) << std::string(3 << 20, 'x');
  ASSERT_EQ(vantrel::testing::runProgram({"mcopy", "-i", path, file, "::data.bin"}, out), 0) << out;
  TDisk* disk = window->diskManager()->addImageDisk(path, true, false);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->getPartitionCount(), 0);
  useEngineScanner();
  enterPage(disk);
  button("ButtonStartStopScan")->click();
  ASSERT_EQ(static_cast<int64_t>(classes.size()), disk->getBlockCount()) << log.dump();
  EXPECT_EQ(count(0), 0) << "every block of a readable volume has a class";
  EXPECT_GT(count(1), 6000) << "the 3 MiB file's clusters are used";
  EXPECT_GT(count(2), 0);
  EXPECT_GT(count(3), 100000);
  EXPECT_EQ(page->findChild<QProgressBar*>("ProgressBar1")->value(), 100);
  // The log pane follows the newest line.
  auto* memo = window->findChild<QPlainTextEdit*>("MemoLog");
  ASSERT_NE(memo, nullptr);
  EXPECT_GT(memo->verticalScrollBar()->maximum(), 0) << "enough lines to scroll";
  EXPECT_EQ(memo->verticalScrollBar()->value(), memo->verticalScrollBar()->maximum());
}

TEST_F(DiagsOnVolumes, PartitionsStartingInsideTheFirstBurstAreMountedBeforeTheirBlocksAreClassified) {
  const std::string images = root + "/images";
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgram({sourceDir() + "/tests/fixtures/wizard_fixtures.sh", images}, out), 0) << out;
  TDisk* disk = window->diskManager()->addImageDisk(images + "/mbr_fat.img", true, false);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->getPartitionCount(), 2);
  useEngineScanner();
  enterPage(disk);
  // The default read of 8 MiB: blocks 0..16383 in one burst, both partitions begin in it.
  auto* burst = page->findChild<QComboBox*>("ComboBoxScanBurst");
  ASSERT_NE(burst->findText("8192 kB/ 16384 block(s)"), -1);
  burst->setCurrentIndex(burst->findText("8192 kB/ 16384 block(s)"));
  button("ButtonStartStopScan")->click();
  ASSERT_EQ(static_cast<int64_t>(classes.size()), disk->getBlockCount()) << log.dump();
  for (int64_t start : {2048, 10240}) {
    EXPECT_EQ(classes[static_cast<size_t>(start)], 2) << "the boot sector of the partition at " << start;
    EXPECT_EQ(classes[static_cast<size_t>(start) + 1], 2) << "its reserved sectors / FAT";
  }
  EXPECT_EQ(classes[4096], 3) << "a free cluster of the first volume";
  EXPECT_EQ(classes[100], 0) << "before any partition";
}

TEST_F(DiagsPage, PauseHalfWayResumeWithAnotherBurstAndFinish) {
  SetSimulateReadErrors(true);
  TDisk* disk = imageOf(1000);
  ASSERT_NE(disk, nullptr);
  enterPage(disk);
  auto* burst = page->findChild<QComboBox*>("ComboBoxScanBurst");
  EXPECT_EQ(burst->count(), 16);
  EXPECT_TRUE(button("ButtonStartStopScan")->isEnabled());
  EXPECT_FALSE(button("ButtonPauseResumeScan")->isEnabled());
  bool backDuringScan = true;
  diags->afterBurst = [&](int64_t position) {
    if (position == 250) backDuringScan = window->action("ActionGoBack")->isEnabled();
    // The click arrives while the loop runs, as the idle event delivers it.
    if (position == 500) button("ButtonPauseResumeScan")->click();
  };
  button("ButtonStartStopScan")->click();
  // Paused at block 500: 50 per cent.
  EXPECT_FALSE(backDuringScan);
  EXPECT_TRUE(diags->isPaused());
  EXPECT_EQ(diags->position(), 500);
  EXPECT_EQ(status(), translateFmt("diskdiag_lblstatus", translateFmt("diskdiag_paused", int64_t{500}, std::string("50"))));
  EXPECT_EQ(ss(button("ButtonPauseResumeScan")->text()), translate("diskdiag_resumescan"));
  EXPECT_EQ(ss(button("ButtonStartStopScan")->text()), translate("diskdiag_stopscan"));
  EXPECT_TRUE(burst->isEnabled());
  EXPECT_FALSE(window->action("ActionGoBack")->isEnabled()) << "no leaving while paused";
  // Resumed with a larger burst, from block 500.
  diags->afterBurst = nullptr;
  burst->setCurrentIndex(3);
  button("ButtonPauseResumeScan")->click();
  EXPECT_EQ(diags->burstIndex, 3);
  EXPECT_EQ(diags->firstBlockOfRun, 500);
  EXPECT_EQ(diags->position(), 1000);
  EXPECT_EQ(status(), translateFmt("diskdiag_lblstatus", translateFmt("diskdiag_scanfinished", FormatSize(512000), int64_t{1000})));
  EXPECT_EQ(page->findChild<QProgressBar*>("ProgressBar1")->value(), 100) << "the bar stays full at the end";
  EXPECT_TRUE(window->action("ActionGoBack")->isEnabled());
  EXPECT_FALSE(button("ButtonPauseResumeScan")->isEnabled());
  // The simulated read errors are on the map as unreadable blocks.
  EXPECT_GT(window->diagsPage()->diskMap()->cellsOfClass(kDiagsBadBlock), 0);
  // Readable blocks are counted too (a cell with a bad one shows red).
  int64_t readable = 0;
  for (int64_t i = 0; i < window->diagsPage()->diskMap()->cellCount(); ++i)
    if (const TgraphmapItem* cell = window->diagsPage()->diskMap()->getItem(i)) readable += cell->counts[0];
  EXPECT_GT(readable, 0);
}

TEST_F(DiagsPage, StopResetsAndTheNextStartBeginsAtZeroWithAnEmptyMap) {
  SetSimulateReadErrors(true);
  enterPage(imageOf(1000));
  diags->afterBurst = [&](int64_t position) {
    if (position == 300) button("ButtonStartStopScan")->click();
  };
  button("ButtonStartStopScan")->click();
  EXPECT_EQ(status(), translateFmt("diskdiag_lblstatus", translateFmt("diskdiag_scanstopped", int64_t{300}, std::string("30"))));
  EXPECT_EQ(ss(button("ButtonStartStopScan")->text()), translate("diskdiag_startscan"));
  EXPECT_FALSE(button("ButtonPauseResumeScan")->isEnabled());
  EXPECT_TRUE(window->action("ActionGoBack")->isEnabled());
  EXPECT_GT(window->diagsPage()->diskMap()->cellsOfClass(kDiagsBadBlock), 0);
  // The next start: position 0, the map cleared before the first read.
  int64_t badAtStart = -1;
  diags->afterBurst = [&](int64_t position) {
    if (position == 1) badAtStart = window->diagsPage()->diskMap()->cellsOfClass(kDiagsBadBlock);
  };
  SetSimulateReadErrors(false);
  button("ButtonStartStopScan")->click();
  EXPECT_EQ(diags->firstBlockOfRun, 0);
  EXPECT_EQ(badAtStart, 0);
  EXPECT_EQ(diags->position(), 1000);
}

TEST_F(DiagsPage, StopFromThePausedState) {
  enterPage(imageOf(1000));
  diags->afterBurst = [&](int64_t position) {
    if (position == 100) button("ButtonPauseResumeScan")->click();
  };
  button("ButtonStartStopScan")->click();
  ASSERT_TRUE(diags->isPaused());
  button("ButtonStartStopScan")->click();
  EXPECT_FALSE(diags->isPaused());
  EXPECT_EQ(status(), translateFmt("diskdiag_lblstatus", translateFmt("diskdiag_scanstopped", int64_t{100}, std::string("10"))));
  EXPECT_TRUE(window->action("ActionGoBack")->isEnabled());
}

TEST_F(DiagsPage, DisksOfZeroAndOneBlockDoNotCrash) {
  TMemoryDisk empty(std::vector<uint8_t>{});
  TMemoryDisk single(std::vector<uint8_t>(512, 0));
  for (TDisk* disk : {static_cast<TDisk*>(&empty), static_cast<TDisk*>(&single)}) {
    enterPage(disk);
    button("ButtonStartStopScan")->click();
    button("ButtonPauseResumeScan")->click();
    button("ButtonStartStopScan")->click();
    EXPECT_FALSE(diags->isRunning());
  }
  window->selectSourceDisk(nullptr);
  window->recovery()->setDisk(nullptr);
  window->diagsPage()->scanner()->setDisk(nullptr);
  window->diagsPage()->diskMap()->setDisk(nullptr);
}

TEST_F(DiagsPage, BadBlockListOpensTheOptionsAndMarksTheMap) {
  enterPage(imageOf(16));
  std::string shown;
  cancelOptionsWhenShown(shown);
  button("ButtonBadBlocksList")->click();
  EXPECT_EQ(window->optionsStartPage(), "TabSheetBadBlockManager");
  EXPECT_EQ(shown, "TabSheetBadBlockManager");
  EXPECT_EQ(diags->badBlockMarks, 1);
}

}  // namespace

namespace {

// The page after a pass over a disk with simulated read errors, paused at
// three quarters on a second pass, for people to look at (also under Xvfb).
class DiagsScreenshots : public DiagsPage {};

TEST_F(DiagsScreenshots, DiagnosticsPageWithBadBlocks) {
  window->resize(1100, 720);
  SetSimulateReadErrors(true);
  enterPage(imageOf(3000));
  diags->afterBurst = [&](int64_t position) {
    if (position == 2250) button("ButtonPauseResumeScan")->click();
  };
  button("ButtonStartStopScan")->click();
  SetSimulateReadErrors(false);
  ASSERT_TRUE(diags->isPaused());
  QCoreApplication::processEvents();
  saveScreenshot(window->grab().toImage(), "mainwindow_diskdiags");
}

}  // namespace
