// The end of a scan with the real engine, each analyser and the window's real
// hand-over to the UI thread: the analysers log while they link their results
// under the tree lock, and each line reaches the UI thread while the worker is
// busy there. No report may come while the worker holds the tree lock (the UI
// thread may need the tree to show it), and delivering a log line must not
// wait for the tree lock. A broken path hangs: a watchdog ends the program.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fs/ntfs/ntfsvolume.h"
#include "rawscan/rawanalyser.h"
#include "tests/common/fixturecache.h"
#include "tests/common/testtools.h"
#include "ui/main/appforms.h"
#include "ui/main/mainform.h"
#include "mainwindowtest.h"
#include "uitestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {


// The main window, which notes every report that arrives while the tree
// lock is held by another thread (the worker).
class LockProbeForm : public TMainForm {
 public:
  using TMainForm::TMainForm;

  void armProbe() {
    auto lock = recovery()->lockTree();
    tree_ = lock.mutex();
  }
  std::set<std::string> reportsUnderLock() const { return under_; }

  bool recProgress(double percent) override {
    probe("recProgress");
    return TMainForm::recProgress(percent);
  }
  // Log lines come from the UI thread's own queue (no worker waits for
  // them): they may arrive at any time and must not wait for the tree.
  void recLogMsg(int32_t level, const std::string& text) override {
    ++logLines;
    TMainForm::recLogMsg(level, text);
  }
  void recStatusText(const std::string& text) override {
    probe("recStatusText");
    TMainForm::recStatusText(text);
  }
  void recItemChanged(TVolumeItem* item) override {
    probe("recItemChanged");
    TMainForm::recItemChanged(item);
  }
  void recStatUpd(TRecoveryStatistic* statistic) override {
    probe("recStatUpd");
    TMainForm::recStatUpd(statistic);
  }

  std::atomic<int> logLines{0};

 private:
  void probe(const char* report) {
    if (!tree_) return;
    std::unique_lock<std::recursive_mutex> lock(*tree_, std::try_to_lock);
    if (!lock.owns_lock()) under_.insert(report);
  }
  std::recursive_mutex* tree_ = nullptr;
  std::set<std::string> under_;
};

struct ScanEndCase {
  const char* name;
  const char* script;  // of tests/fixtures/, "" for the bundled sample disk
  const char* image;
  TScanType scanType;
  TFileSystemKind kind;  // the one analyser the scan runs
  const char* finished;  // the finished message
  const char* fileSystem;  // the File system column of the found files
};

const ScanEndCase kCases[] = {
    {"FatDeleted", "", "fat_sample.img", scanDeletedFiles, fsFAT, "The search for deleted files has finished.", "FAT"},
    {"ExFatDeleted", "exfat_lost.sh", "lost32k.img", scanDeletedFiles, fsExFAT,
     "The search for deleted files has finished.", "exFAT"},
    {"ExFatLost", "exfat_lost.sh", "lost32k.img", scanLostFiles, fsExFAT, "", "exFAT"},
    {"NtfsDeleted", "ntfs_deleted_fixtures.sh", "del.img", scanDeletedFiles, fsNTFS,
     "The search for deleted files has finished.", "NTFS"},
    {"RawLost", "", "pictures.img", scanLostFiles, fsRaw, "", "Found by its contents"},
};

class ScanEnd : public MainWindowTest<LockProbeForm>, public ::testing::WithParamInterface<ScanEndCase> {
 protected:
  ScanEnd()
      : MainWindowTest({{TReaderModule::exFAT, &exfatvolume::registerFS},
                        {TReaderModule::FAT, &fat::registerFS},
                        {TReaderModule::NTFS, &ntfsvolume::registerFS}}) {}

  // The image's path; "" (and the reason in failure) when it cannot be built.
  std::string imagePath(const ScanEndCase& c, std::string& failure) {
    if (std::string(c.image) == "pictures.img") return picturesImage(failure);
    if (!*c.script) return buildDir() + "/app/samples/images/" + c.image;
    const std::string dir =
        vantrel::testing::buildFixturesOnce(sourceDir() + "/tests/fixtures/" + c.script, c.script, failure);
    return dir.empty() ? std::string() : dir + "/" + c.image;
  }

  // The File system column and the names of the items below the folder, as the file list reads them.
  void walk(TVolumeItem* folder, int depth, std::set<std::string>& fileSystems, std::set<std::string>& names) {
    TVolumeTableModel table(engine, nullptr, folder);
    for (int32_t row = 0; row < table.getRowCount() && names.size() < 5000; ++row) {
      auto* item = dynamic_cast<TVolumeItem*>(table.getItem(row));
      if (!item) continue;
      std::string text;
      table.getCellText(row, 6, text);
      if (!text.empty()) fileSystems.insert(text);
      names.insert(item->getName());
      if (item->isContainer() && depth < 6) walk(item, depth + 1, fileSystems, names);
    }
  }

  // A FAT image (mkfs.fat, mtools) holding the program's PNG pictures: files
  // the raw scan finds by their contents.
  std::string picturesImage(std::string& failure) {
    const std::string path = root + "/pictures.img";
    std::string out;
    if (vantrel::testing::runProgram({"mkfs.fat", "-C", path, "8192"}, out) != 0) {
      failure = out;
      return "";
    }
    for (const char* name : {"btn_back.png", "btn_forward.png", "cancel.png"})
      if (vantrel::testing::runProgram({"mcopy", "-i", path, buildDir() + "/app/images/" + name, std::string("::") + name},
                                       out) != 0) {
        failure = out;
        return "";
      }
    return path;
  }
};

TEST_P(ScanEnd, EndsWithoutAReportUnderTheTreeLock) {
  REQUIRE_ROOT();
  const ScanEndCase& c = GetParam();
  std::string failure;
  const std::string image = imagePath(c, failure);
  ASSERT_FALSE(image.empty()) << failure;
  TDisk* disk = window->diskManager()->addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr) << log.dump();
  if (disk->getPartitionCount() > 0) disk = disk->getPartition(0);
  ASSERT_TRUE(engine->setDisk(disk)) << log.dump();
  engine->FAvailableFileSystems = FileSystemBit(c.kind);
  engine->FScanType = c.scanType;
  window->armProbe();
  {
    const Watchdog watchdog(std::chrono::seconds(90), std::string("the scan ") + c.name);
    ASSERT_TRUE(window->runJob("op_deletedscan", "Scanning", "", [&] { return engine->startScanThread(); }));
  }
  EXPECT_TRUE(window->reportsUnderLock().empty())
      << ::testing::PrintToString(window->reportsUnderLock()) << " came while the worker held the tree lock";
  EXPECT_GT(window->logLines.load(), 0) << "the scan's log lines reached the window";
  EXPECT_TRUE(window->scanned());
  if (*c.finished) {
    ASSERT_FALSE(boxes.empty()) << log.dump();
    EXPECT_EQ(boxes.back().text, c.finished);
  }
  ASSERT_NE(engine->getRootItem(), nullptr);
  // What the file list shows of the found items: file systems by their
  // names, folders by readable names.
  std::set<std::string> fileSystems, names;
  walk(engine->getRootItem(), 0, fileSystems, names);
  EXPECT_TRUE(fileSystems.count(c.fileSystem)) << ::testing::PrintToString(fileSystems);
  for (const std::string& fs : fileSystems)
    EXPECT_FALSE(fs.size() > 1 && fs[0] == 'T' && fs.find(' ') == std::string::npos && fs.find("Volume") != std::string::npos)
        << "a class name: " << fs;
  for (const std::string& name : names) {
    EXPECT_NE(name.rfind("core_", 0), 0u) << name;
    EXPECT_NE(name.rfind("Category_", 0), 0u) << name;
  }
  if (c.kind == fsRaw) {
    EXPECT_TRUE(names.count(translate("core_Category_image"))) << ::testing::PrintToString(names);
  }
}

INSTANTIATE_TEST_SUITE_P(Analysers, ScanEnd, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ScanEndCase>& info) { return info.param.name; });

}  // namespace
