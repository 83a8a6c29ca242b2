// The resume sessions page over real sessions: a deleted-files scan of a
// large sparse FAT image (made by mkfs.fat) is cancelled half way; the page
// lists the session as available with its sizes and how far it got; a
// removed image reads "not available", a changed one "volume was modified";
// selecting the session resumes the scan to its end; deleting a session asks
// first; a garbage or missing index gives an empty list.
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "disk/memorydisk.h"
#include "engine/resumestorage.h"
#include "engine/scandataformat.h"
#include "engine/scandatamanager.h"
#include "fs/exfat/exfatvolume.h"
#include "resultstestsupport.h"
#include "ui/main/chooser.h"
#include "ui/main/progressfrm.h"
#include "ui/wizard/resumepage.h"
#include "ui/wizard/scenariopage.h"
#include "ui/wizard/volumetreelist.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class ResumePage : public ResultsTest {
 protected:
  void SetUp() override {
    ResultsTest::SetUp();
    shm = otherDeviceFolder("vantrel-resume");
    ASSERT_FALSE(shm.empty());
    sessions = shm + "/sessions/";
    engine->setResumeOptions(true, false, {int64_t{1} << 40, sessions, false});
  }
  void TearDown() override {
    vantrel::testing::removeTree(shm);
    ResultsTest::TearDown();
  }
  // A sparse FAT32 image of that many MiB.
  std::string makeImage(const std::string& name, int mib) {
    const std::string path = shm + "/" + name;
    std::string out;
    EXPECT_EQ(fattest::runProgram({"truncate", "-s", std::to_string(mib) + "M", path}, out), 0);
    EXPECT_EQ(fattest::runProgram({"mkfs.fat", "-F", "32", "-n", "BIG", path}, out), 0) << out;
    return path;
  }
  // A deleted-files scan of the disk, cancelled once it passed the fraction (1: runs to its end).
  void scan(TDisk* disk, double cancelAt) {
    window->selectSourceDisk(disk);
    engine->FScanType = scanDeletedFiles;
    engine->FAvailableFileSystems = FileSystemBit(fsFAT);
    engine->openScanDataManagers(FileSystemBit(fsFAT), false);
    runScan(disk, cancelAt);
  }
  void runScan(TDisk* /*disk*/, double cancelAt) {
    // The scan's position is the worker's: it is read here as the progress
    // bar shows it, set on this thread by a report the watch asks for.
    QTimer watch;
    watch.setInterval(1);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (cancelAt >= 1) return;
      TProgressForm* form = window->progressForm();
      const auto* bar = form ? form->findChild<QProgressBar*>("ProgressBar1") : nullptr;
      if (bar && bar->maximum() > 0 && bar->value() >= cancelAt * 100) {
        watch.stop();
        window->action("ActionProgressCancel")->trigger();
        return;
      }
      engine->requestProgressReport();
    });
    watch.start();
    window->runJob("op_deletedscan", "scan", "wait", [this] { return engine->startScanThread(); });
  }
  QTreeWidget* list() { return window->resumePage()->tree(); }
  std::string text(int row, int column) { return ss(list()->topLevelItem(row)->text(column)); }
  QLabel* label(const char* name) { return window->findChild<QLabel*>(name); }
  void selectRow(int row) {
    list()->clearSelection();
    list()->topLevelItem(row)->setSelected(true);
    QCoreApplication::processEvents();
  }
  TScanStoreHeader header(int session) {
    TScanStoreHeader h;
    EXPECT_TRUE(TCustomScanDataManager::ReadHeaderFromFile(
        getResumeStorageManager().getResumeFileName(session, fsFAT), h));
    return h;
  }

  std::string shm, sessions;
};

TEST_F(ResumePage, CancelledScanIsListedResumedAndDeletedAfterAsking) {
  const std::string image = makeImage("big.img", 1024);
  TDisk* disk = window->diskManager()->addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  scan(disk, 0.5);
  ASSERT_TRUE(window->jobCancelled()) << log.dump();

  window->ActionResumeSessionsExecute();
  ASSERT_EQ(list()->topLevelItemCount(), 1) << log.dump();
  EXPECT_EQ(text(0, 0), image);
  EXPECT_EQ(text(0, 1), translate("resume_tab_scantype_deleted"));
  EXPECT_EQ(text(0, 2), "FAT");
  EXPECT_EQ(text(0, 3), translate("resume_tab_available"));
  EXPECT_EQ(text(0, 4), FormatSize(disk->getSize()));
  EXPECT_EQ(text(0, 5), FormatSize(static_cast<int64_t>(
                            std::filesystem::file_size(getResumeStorageManager().getResumeFileName(0, fsFAT)))));
  // About half way, as the details say.
  const TScanStoreHeader h = header(0);
  const double done = static_cast<double>(h.ScanCurOffset) / static_cast<double>(disk->getSize());
  EXPECT_GT(done, 0.45);
  EXPECT_LT(done, 0.75);
  EXPECT_EQ(h.ScanEnded, 0);
  EXPECT_TRUE(list()->selectedItems().isEmpty());
  EXPECT_FALSE(window->action("ActionContinue")->isEnabled());

  // Selecting it: the disk becomes the source, the deleted-files tile is chosen, Continue is on.
  selectRow(0);
  EXPECT_TRUE(label("LabelResumeSessionsRed")->isHidden());
  const std::string details = ss(label("LabelSessionDetails")->text());
  EXPECT_NE(details.find(Format("position %d (%d %%)", static_cast<int64_t>(h.ScanCurOffset),
                                static_cast<int64_t>(std::nearbyint(done * 100)))),
            std::string::npos)
      << details;
  EXPECT_EQ(window->selectedDisk(), disk);
  EXPECT_EQ(window->selectedScenarioTag(), scanDeletedFiles);
  EXPECT_TRUE(window->action("ActionContinue")->isEnabled());

  // The resumed scan goes on from there and ends.
  ASSERT_TRUE(window->prepareResume()) << log.dump();
  EXPECT_EQ(window->fileSystemSetFromCheckBoxes(), FileSystemBit(fsFAT));
  runScan(disk, 1);
  EXPECT_FALSE(window->jobCancelled());
  EXPECT_EQ(header(0).ScanEnded, 1) << log.dump();

  // Deleting asks first; No keeps the session and the selection.
  window->ActionResumeSessionsExecute();
  selectRow(0);
  answers = {mrNo};
  window->ActionResumeDeleteExecute();
  EXPECT_EQ(list()->topLevelItemCount(), 1);
  EXPECT_EQ(boxes.back().text, translateFmt("resume_del_sessions_msgbox_confirm", image));
  answers = {mrYes};
  window->ActionResumeDeleteExecute();
  EXPECT_EQ(list()->topLevelItemCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(shm + "/sessions/index.ini") &&
               getResumeStorageManager().getSessionCount() != 0);
}

// The summary of a resumed scan names the medium of the scan's disk, not of
// whatever row the disk list still has selected (a hard disk there gave
// "Hard disk" beside "Image file (big.img)").
TEST_F(ResumePage, TheSummaryNamesTheMediumOfTheResumedDisk) {
  const std::string image = makeImage("big.img", 1024);
  TDisk* disk = window->diskManager()->addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  scan(disk, 0.5);
  ASSERT_TRUE(window->jobCancelled()) << log.dump();
  auto fixed = std::make_unique<TMemoryDisk>(std::vector<uint8_t>(1 << 20));
  fixed->setName("fixed");
  fixed->setDiskType(TDiskType::Fixed);
  TDisk* other = fixed.get();
  ASSERT_TRUE(window->diskManager()->addDisk(std::move(fixed)));
  window->diskListChanged();
  QTreeWidgetItem* row = nullptr;
  for (QTreeWidgetItem* r : window->sourceTree()->allRows())
    if (TVolumeTreeList::getTreeItemDisk(r) == other) row = r;
  ASSERT_NE(row, nullptr);
  window->sourceTree()->setCurrentItem(row);
  ASSERT_EQ(window->sourceTree()->selectedDisk(), other);

  window->ActionResumeSessionsExecute();
  ASSERT_EQ(list()->topLevelItemCount(), 1) << log.dump();
  selectRow(0);
  ASSERT_EQ(window->selectedDisk(), disk);
  window->action("ActionContinue")->trigger();
  QCoreApplication::processEvents();
  ASSERT_EQ(window->currentWizardPage(), TWizardPage::Check);
  EXPECT_EQ(ss(label("LabelWizardCheckMediaType")->text()), translate(MediaKeyName(TDiskType::Imagefile)));
}

TEST_F(ResumePage, RemovedImageIsNotAvailableAndAChangedOneWasModified) {
  const std::string gone = makeImage("gone.img", 256);
  const std::string changed = makeImage("changed.img", 256);
  TDisk* changedDisk = window->diskManager()->addImageDisk(changed, true, false);
  scan(changedDisk, 0.3);
  TDisk* goneDisk = window->diskManager()->addImageDisk(gone, true, false);
  scan(goneDisk, 0.3);
  window->selectSourceDisk(nullptr);
  engine->setDisk(nullptr);
  // The first image leaves the list; the second is written to after its scan.
  window->diskManager()->removeLastDisk();
  std::string out;
  ASSERT_EQ(fattest::runProgram({"touch", "-d", "2030-01-01", changed}, out), 0);
  window->ActionResumeSessionsExecute();
  ASSERT_EQ(list()->topLevelItemCount(), 2) << log.dump();
  EXPECT_EQ(text(1, 3), translate("resume_tab_not_available"));
  EXPECT_EQ(text(0, 3), translate("resume_tab_vol_was_modified"));
  selectRow(1);
  EXPECT_FALSE(label("LabelResumeSessionsRed")->isHidden());
  EXPECT_EQ(ss(label("LabelResumeSessionsRed")->text()), translate("resume_tab_not_available_msg"));
  EXPECT_FALSE(window->action("ActionContinue")->isEnabled());
  EXPECT_EQ(window->selectedDisk(), nullptr);
  selectRow(0);
  EXPECT_EQ(ss(label("LabelResumeSessionsRed")->text()), translate("resume_tab_vol_was_modified_msg"));
  EXPECT_EQ(window->selectedDisk(), changedDisk);
}

// Continuing the session of a disk written since its scan was stored: the
// stored state is not used, and the session's scan runs afresh over the
// session's file systems. Before, Continue emptied and locked the file-system
// boxes, and the scan that followed searched nothing and reported success.
TEST_F(ResumePage, ContinuingTheSessionOfAChangedDiskScansItAfresh) {
  const std::string image = makeImage("changed.img", 256);
  TDisk* disk = window->diskManager()->addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  scan(disk, 0.3);
  ASSERT_TRUE(window->jobCancelled()) << log.dump();
  std::string out;
  ASSERT_EQ(fattest::runProgram({"touch", "-d", "2030-01-01", image}, out), 0);

  window->ActionResumeSessionsExecute();
  ASSERT_EQ(list()->topLevelItemCount(), 1) << log.dump();
  EXPECT_EQ(text(0, 3), translate("resume_tab_vol_was_modified"));
  selectRow(0);
  ASSERT_EQ(window->selectedDisk(), disk);
  ASSERT_TRUE(window->action("ActionContinue")->isEnabled());
  window->action("ActionContinue")->trigger();
  QCoreApplication::processEvents();
  ASSERT_EQ(window->currentWizardPage(), TWizardPage::Check);
  EXPECT_EQ(window->selectedScenarioTag(), scanDeletedFiles);
  EXPECT_EQ(window->fileSystemSetFromCheckBoxes(), FileSystemBit(fsFAT));

  // The scan from the summary goes over the whole disk and stores a new state.
  window->action("ActionContinue")->trigger();
  QCoreApplication::processEvents();
  EXPECT_FALSE(window->jobCancelled());
  EXPECT_EQ(engine->scanDiskOfs, disk->getSize()) << log.dump();
  EXPECT_EQ(header(0).ScanEnded, 1) << log.dump();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "its disk is searched afresh")) << log.dump();
}

// A lost-volume search stopped between two FAT volumes and resumed from its
// session: the resumed search runs on the source page, as a fresh one does,
// and lists there the volume it found past the stop. Before, it ran on the
// results page, which said "Lost (0)" under "The search for lost volumes has
// finished", and the volumes it found stood two pages back.
TEST_F(ResumePage, AResumedLostVolumeSearchListsItsVolumesOnTheSourcePage) {
  const std::string image = shm + "/two-fat.img";
  std::string out;
  ASSERT_EQ(fattest::runProgram({"truncate", "-s", "1024M", image}, out), 0);
  // mkfs.fat writes each volume at its sector in the disk; 512-byte clusters keep 40 MiB a FAT32.
  for (const char* sector : {"131072", "1572864"})
    ASSERT_EQ(fattest::runProgram(
                  {"mkfs.fat", "-F", "32", "-s", "1", "--offset", sector, "-n", "LOST", image, "40960"}, out),
              0)
        << out;
  // The search over a disk that no volume mounts stands an unmounted exFAT volume on it, as the program does.
  exfatvolume::registerFS();
  TDisk* disk = window->diskManager()->addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  window->selectSourceDisk(disk);
  engine->FScanType = scanLostVolumes;
  engine->FAvailableFileSystems = FileSystemBit(fsFAT);
  engine->openScanDataManagers(FileSystemBit(fsFAT), false);
  runScan(disk, 0.5);
  ASSERT_TRUE(window->jobCancelled()) << log.dump();

  window->ActionResumeSessionsExecute();
  ASSERT_EQ(list()->topLevelItemCount(), 1) << log.dump();
  selectRow(0);
  window->action("ActionContinue")->trigger();
  QCoreApplication::processEvents();
  ASSERT_EQ(window->currentWizardPage(), TWizardPage::Check);
  window->action("ActionContinue")->trigger();
  QCoreApplication::processEvents();
  EXPECT_FALSE(window->jobCancelled());
  EXPECT_EQ(header(0).ScanEnded, 1) << log.dump();
  EXPECT_EQ(window->currentWizardPage(), TWizardPage::SelectVolume);
  std::vector<int64_t> found;
  for (QTreeWidgetItem* r : window->sourceTree()->allRows())
    if (auto* p = dynamic_cast<TPartition*>(TVolumeTreeList::getTreeItemDisk(r)); p && p->isLost())
      found.push_back(p->firstBlock);
  EXPECT_NE(std::find(found.begin(), found.end(), 1572864), found.end()) << log.dump();
}

TEST_F(ResumePage, GarbageOrMissingIndexGivesAnEmptyList) {
  window->ActionResumeSessionsExecute();
  EXPECT_EQ(list()->topLevelItemCount(), 0);
  std::filesystem::create_directories(sessions);
  for (const std::string& garbage :
       {std::string("\x01\x02garbage\xff\n[[[\n=="), std::string("[session0]\nDevicePath=/nowhere\nSize=0\n"),
        std::string(100000, 'x')}) {
    std::ofstream(sessions + "index.ini", std::ios::binary | std::ios::trunc) << garbage;
    // The index is read again when the folder changes.
    engine->setResumeOptions(true, false, {int64_t{1} << 40, shm + "/other/", false});
    window->ActionResumeSessionsExecute();
    engine->setResumeOptions(true, false, {int64_t{1} << 40, sessions, false});
    window->ActionResumeSessionsExecute();
    EXPECT_EQ(list()->topLevelItemCount(), 0);
  }
}

// The details of an ended session, and of one whose scan file is gone.
TEST_F(ResumePage, DetailsOfAnEndedSessionAndOfAMissingScanFile) {
  const std::string image = makeImage("small.img", 64);
  TDisk* disk = window->diskManager()->addImageDisk(image, true, false);
  scan(disk, 1);
  TResumeStorageManager& storage = getResumeStorageManager();
  ASSERT_EQ(storage.getSessionCount(), 1);
  const std::string details = TResumeSessionsPage::sessionDetailText(storage, 0);
  EXPECT_NE(details.find(translate("resume_tab_detail_ended")), std::string::npos) << details;
  // A missing scan file is reported inside the text.
  std::filesystem::remove(storage.getResumeFileName(0, fsFAT));
  EXPECT_NE(TResumeSessionsPage::sessionDetailText(storage, 0).find(translateFmt("resume_tab_detail_fs_error", "FAT")),
            std::string::npos);
  EXPECT_EQ(TResumeSessionsPage::sessionDetailText(storage, 5), "");
}

// Exploring a volume scans nothing and stores nothing to continue: the list
// stays empty (before, it showed the explored disk as a stored scan of
// deleted files, "not available" though the disk was there). A scan of the
// same disk afterwards is listed as before.
TEST_F(ResumePage, ExploringAVolumeAddsNoStoredScan) {
  const std::string image = makeImage("explored.img", 64);
  TDisk* disk = window->diskManager()->addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  window->selectSourceDisk(disk);
  window->updateScenarioChooserItem();
  TChooser* chooser = window->scenarioChooser();
  for (int i = 0; i < chooser->count(); ++i)
    if (chooser->getItem(i)->Tag == scanBrowse) chooser->setSelected(chooser->getItem(i));
  ASSERT_EQ(window->selectedScenarioTag(), scanBrowse);
  window->processScenario();
  ASSERT_NE(engine->getRootItem(), nullptr) << log.dump();

  window->ActionResumeSessionsExecute();
  EXPECT_EQ(list()->topLevelItemCount(), 0);
  EXPECT_EQ(ss(label("LabelSessionDetails")->text()), translate("resume_tab_no_sessions"));

  scan(disk, 1);
  window->ActionResumeSessionsExecute();
  ASSERT_EQ(list()->topLevelItemCount(), 1) << log.dump();
  EXPECT_EQ(text(0, 0), image);
  EXPECT_EQ(text(0, 3), translate("resume_tab_available"));
}

// Nothing stored: the page says so, Continue stays off whatever refreshes the
// navigation, and Back leads to the disk list even during the device count-down.
TEST_F(ResumePage, AnEmptyPageSaysSoAndLeadsOnlyBack) {
  window->ActionResumeSessionsExecute();
  ASSERT_EQ(list()->topLevelItemCount(), 0);
  EXPECT_EQ(ss(label("LabelSessionDetails")->text()), translate("resume_tab_no_sessions"));
  window->addDeviceUpdateTicks(3);
  EXPECT_TRUE(window->action("ActionGoBack")->isEnabled());
  while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  EXPECT_FALSE(window->action("ActionContinue")->isEnabled());
  EXPECT_TRUE(window->action("ActionGoBack")->isEnabled());
  window->action("ActionGoBack")->trigger();
  EXPECT_EQ(window->currentWizardPage(), TWizardPage::SelectVolume);
}

// The stored options turn resume on at the first activation: a scan
// cancelled in one run of the program is offered by the next.
class ResumeWired : public ResumePage {
 protected:
  void beforeWindow() override {
    wired = otherDeviceFolder("vantrel-wired");
    config->writeValue("optionsform", "resumeEnable", true);
    config->writeValue("optionsform", "resumeStoragePath", wired + "/stored/");
    config->writeValue("optionsform", "resumeAskDeleteOldSessions", false);
  }
  void SetUp() override {
    ResultsTest::SetUp();
    shm = wired;
  }
  void restart() {
    FreeOtherForms();
    window.reset();
    window = std::make_unique<TMainForm>(nullptr, engineFactory());
    CreateOtherForms(window.get());
    window->show();
    window->FormActivate();
    engine = window->recovery();
  }
  std::string wired;
};

TEST_F(ResumeWired, ACancelledScanIsOfferedAfterARestart) {
  EXPECT_TRUE(engine->hasOption(TRecoveryOption::resumeEnable)) << log.dump();
  EXPECT_EQ(engine->FScanParams->resumeStorageFolder, wired + "/stored/");
  EXPECT_FALSE(engine->hasOption(TRecoveryOption::resumeAskDeleteOldSessions));
  const std::string image = makeImage("big.img", 512);
  TDisk* disk = window->diskManager()->addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  scan(disk, 0.4);
  ASSERT_TRUE(window->jobCancelled()) << log.dump();
  restart();
  disk = window->diskManager()->addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  window->ActionResumeSessionsExecute();
  ASSERT_EQ(list()->topLevelItemCount(), 1) << log.dump();
  EXPECT_EQ(text(0, 0), image);
  EXPECT_EQ(text(0, 3), translate("resume_tab_available"));
  selectRow(0);
  EXPECT_EQ(window->selectedDisk(), disk);
  EXPECT_TRUE(window->action("ActionContinue")->isEnabled());
  ASSERT_TRUE(window->prepareResume()) << log.dump();
  runScan(disk, 1);
  EXPECT_FALSE(window->jobCancelled());
  EXPECT_EQ(header(0).ScanEnded, 1) << log.dump();
}

}  // namespace

namespace {

class ResumeScreenshots : public ResumePage {};

TEST_F(ResumeScreenshots, ResumePageWithTwoSessions) {
  window->resize(1100, 720);
  const std::string a = makeImage("first.img", 512);
  const std::string b = makeImage("second.img", 128);
  TDisk* first = window->diskManager()->addImageDisk(a, true, false);
  scan(first, 0.5);
  TDisk* second = window->diskManager()->addImageDisk(b, true, false);
  scan(second, 0.3);
  window->selectSourceDisk(nullptr);
  engine->setDisk(nullptr);
  window->diskManager()->removeLastDisk();
  window->ActionResumeSessionsExecute();
  ASSERT_EQ(list()->topLevelItemCount(), 2);
  selectRow(0);
  QCoreApplication::processEvents();
  saveScreenshot(window->grab().toImage(), "mainwindow_resumesessions");
  selectRow(1);
  QCoreApplication::processEvents();
  saveScreenshot(window->grab().toImage(), "mainwindow_resumesessions_notavailable");
}

}  // namespace
