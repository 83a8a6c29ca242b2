// The item actions and the disk tools of the main window on the sample FAT
// disk: opening an item into a private folder (asked once with "yes to
// all"), the temporary folder removed at exit, skip, wipe and the thumbnail
// read count, the item search, and the disk tools with the refusals that keep
// writes off the running system, off the disk being read and off the image
// being restored.
#include <QTimer>
#include <QSpinBox>
#include <QTreeWidget>

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QScopeGuard>
#include <QPushButton>

#include <functional>
#include <set>

#include "mainactionstestsupport.h"
#include "disk/raidtypes.h"
#include "platform/processes.h"
#include "ui/main/appforms.h"
#include "ui/raid/raidform.h"
#include "ui/viewers/viewerfrm.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

TEST_F(MainActions, OpenItemAsksOnceWithYesToAllAndSavesIntoAPrivateFolder) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  selectFile("Documents", "LETTER.TXT");
  answers = {mrYesToAll};
  window->ActionOpenItemExecute();
  ASSERT_EQ(launched.size(), 1u) << log.dump();
  EXPECT_EQ(boxesWithCaption(translate("other_question")), 1);
  const std::string path = launched[0];
  const std::string folder = path.substr(0, path.rfind('/'));
  // A folder of its own inside the engine's temporary folder, for us alone.
  EXPECT_EQ(folder.rfind(engine->FTempPath, 0), 0u) << folder;
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  std::string icat;
  ASSERT_EQ(fattest::runProgram({"icat", "-o", "2048", sampleImage(), "517"}, icat), 0);
  EXPECT_EQ(fattest::readFile(path), icat);
  // The second open replaces the file without a question.
  window->ActionOpenItemExecute();
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[1], path);
  EXPECT_EQ(boxesWithCaption(translate("other_question")), 1);
  EXPECT_EQ(fattest::readFile(path), icat);
  // The user's save folder is back and overwriting asks again.
  EXPECT_FALSE(engine->hasOption(TRecoveryOption::overwriteSilently));
  EXPECT_FALSE(window->silentSave());
}

// A system without a file manager or viewer (a rescue system, a server): the
// file is saved all the same and the user learns where it lies; before, "Save
// and show" and "Show the save folder" ended the program, and "Open" did
// nothing the user could see.
TEST_F(MainActions, WithoutAProgramToShowASavedFileTheUserLearnsWhereItLies) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  selectFile("Documents", "LETTER.TXT");
  std::string icat;
  ASSERT_EQ(fattest::runProgram({"icat", "-o", "2048", sampleImage(), "517"}, icat), 0);
  SetOpenProgram(shm + "/no-such-opener");
  auto restore = qScopeGuard([] { SetOpenProgram("xdg-open"); });
  const std::string saved = shm + "/LETTER.TXT";
  window->saveFileDialog = [&](const std::string&, const std::string&, const std::string&, const std::string&) {
    return saved;
  };
  window->launchOpenedFile = nullptr;
  struct Row {
    const char* action;
    std::function<void()> run;
    bool inTempFolder;
  };
  const Row rows[] = {
      {"save and show", [&] { window->ActionSaveOpenFPExecute(); }, false},
      {"show the save folder", [&] { window->ActionOpenSavePathExecute(); }, false},
      {"open", [&] {
         answers = {mrYes};
         window->ActionOpenItemExecute();
       }, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.action);
    boxes.clear();
    EXPECT_NO_THROW(r.run());
    ASSERT_FALSE(boxes.empty()) << log.dump();
    const TMessageDlgRequest& box = boxes.back();
    EXPECT_EQ(box.caption, translate("gui_Error"));
    const std::string path = r.inTempFolder ? window->lastOpenedPath() : saved;
    EXPECT_NE(box.text.find(path), std::string::npos) << box.text;
    EXPECT_EQ(fattest::readFile(path), icat);
  }
}

TEST_F(MainActions, OpenItemAnsweredNoOpensNothing) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  selectFile("Documents", "LETTER.TXT");
  answers = {mrNo};
  window->ActionOpenItemExecute();
  EXPECT_TRUE(launched.empty());
  // Closing the box is no yes either.
  answers = {mrCancel};
  window->ActionOpenItemExecute();
  EXPECT_TRUE(launched.empty());
}

// The temporary folder set in the configuration may be one that others use:
// at exit only this run's own folder goes, and never through a link.
TEST_F(MainActions, DeleteTempPathRemovesOnlyThisRunsFolderWithoutFollowingLinks) {
  const std::string shared = shm + "/shared";
  ::mkdir(shared.c_str(), 0777);
  const std::string othersFile = shared + "/someone-elses.txt";
  std::ofstream(othersFile) << "keep";
  const std::string outside = shm + "/outside";
  ::mkdir(outside.c_str(), 0755);
  std::ofstream(outside + "/precious.txt") << "keep";
  engine->FTempPath = shared + "/";
  config->writeValue("main", "deleteTempPath", true);
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  selectFile("Documents", "LETTER.TXT");
  answers = {mrYes};
  window->ActionOpenItemExecute();
  ASSERT_EQ(launched.size(), 1u) << log.dump();
  const std::string folder = launched[0].substr(0, launched[0].rfind('/'));
  ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link").c_str()), 0);
  window->DeleteTempPath();
  struct stat st {};
  EXPECT_NE(::lstat(folder.c_str(), &st), 0) << "the run's own folder is gone";
  EXPECT_EQ(fattest::readFile(othersFile), "keep");
  EXPECT_EQ(fattest::readFile(outside + "/precious.txt"), "keep");
  EXPECT_EQ(::lstat(shared.c_str(), &st), 0) << "the shared folder stays";
}

// Closing the main window ends the program: the windows beside it (here the
// viewer of a file) close with it, so no window is left to keep it running.
TEST_F(MainActions, ClosingTheWindowClosesTheWindowsBesideIt) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  selectFile("Documents", "LETTER.TXT");
  window->ActionViewExecute();
  TViewerForm* viewer = AppForms().ViewerForm.get();
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(viewer->isVisible());
  window->close();
  QCoreApplication::processEvents();
  EXPECT_FALSE(viewer->isVisible());
  QStringList open;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) open << w->objectName() + " " + w->metaObject()->className();
  EXPECT_TRUE(open.isEmpty()) << ss(open.join(", "));
}

TEST_F(MainActions, SkipTwiceRestoresTheItemsState) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  selectFile("Documents", "BUDGET.CSV");
  auto* item = dynamic_cast<TVolumeItem*>(window->tableModel()->getItem(rowOf("BUDGET.CSV")));
  ASSERT_NE(item, nullptr);
  const uint64_t before = item->fStatus;
  window->ActionSkipItemExecute();
  EXPECT_TRUE(item->hasStatus(TVolumeItemStatus::SKIPFOREACH));
  window->ActionSkipItemExecute();
  EXPECT_EQ(item->fStatus, before);
}

TEST_F(MainActions, WipeFreesWipedItemsOnlyOnceNoThumbnailReadIsRunning) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  selectFile("Documents", "LETTER.TXT");
  TVolumeItem* letter = window->currItem();
  ASSERT_NE(letter, nullptr);
  TVolumeItem* documents = letter->parent;
  answers = {mrYes};
  // A thumbnail read is in progress while the wipe ends.
  engine->changeItemReadCount(true);
  bool stillThere = false;
  QTimer::singleShot(600, [&] {
    stillThere = documents->hasChild(letter);
    engine->changeItemReadCount(false);
  });
  window->ActionWipeItemExecute();
  EXPECT_EQ(rec()->wiped, std::vector<std::string>{"LETTER.TXT"}) << log.dump();
  EXPECT_TRUE(stillThere) << "freed while a thumbnail read held it";
  EXPECT_EQ(engine->itemReadCount(), 0);
  EXPECT_EQ(documents->findChild("LETTER.TXT"), nullptr);
  EXPECT_EQ(boxes.front().text, translate("other_wipeconfirmation"));
}

TEST_F(MainActions, WipeAnsweredNoChangesNothing) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  selectFile("Documents", "LETTER.TXT");
  answers = {mrNo};
  window->ActionWipeItemExecute();
  EXPECT_TRUE(rec()->wiped.empty());
}

TEST_F(MainActions, SearchWithTwoBytesOnlyLogsAndFuzzySearchFindsNames) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  auto* edit = window->findChild<QLineEdit*>("EditSearch");
  edit->setText("LE");
  window->runItemSearch();
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "keyword too short"));
  EXPECT_EQ(engine->getSearchResultsFolder(), nullptr);
  // A misspelt name is found with fuzzy matching on.
  window->action("ActionFuzzySearch")->setChecked(true);
  edit->setText("LETTRE.TXT");
  window->runItemSearch();
  TVolumeItem* results = engine->getSearchResultsFolder();
  ASSERT_NE(results, nullptr) << log.dump();
  bool letter = false;
  for (uint32_t i = 0; i < results->children.count(); ++i) letter |= results->children.get(i)->getName() == "LETTER.TXT";
  EXPECT_TRUE(letter) << log.dump();
  EXPECT_TRUE(engine->hasOption(TRecoveryOption::fuzzySearch));
}

// What a search finds is shown: its folder under the top node is selected and
// lists the hits; a second search lists its own hits in the same folder.
TEST_F(MainActions, SearchShowsItsResultsFolderWithTheHits) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  showFolder("Documents");
  const int errors = log.count(TLogLevel::ERROR);
  auto* edit = window->findChild<QLineEdit*>("EditSearch");
  struct Step {
    const char* keyword;
    std::set<std::string> hits;
  };
  for (const Step& step : {Step{"TXT", {"LETTER.TXT", "_INUTES.TXT", "SHOPPING.TXT"}},
                           Step{"RAW", {"BEACH.RAW", "_UNSET.RAW"}}}) {
    SCOPED_TRACE(step.keyword);
    edit->setText(step.keyword);
    window->runItemSearch();
    TVolumeItem* results = engine->getSearchResultsFolder();
    ASSERT_NE(results, nullptr) << log.dump();
    const QModelIndex node = tree()->selectedNode();
    ASSERT_TRUE(node.isValid()) << log.dump();
    EXPECT_EQ(nodes()->nodeItem(node), results);
    EXPECT_EQ(node.parent(), nodes()->topNode());
    EXPECT_EQ(nodes()->rowCount(nodes()->topNode()), static_cast<int>(engine->getRootItem()->getChildrenCount(false)));
    const std::vector<std::string> rows = rowNames();
    EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), step.hits);
    EXPECT_EQ(rows.size(), step.hits.size());
  }
  EXPECT_EQ(log.count(TLogLevel::ERROR), errors) << log.dump();
}

// A keyword typed just before a job starts (a wipe here): the search the
// typing pause starts waits until the job is over, instead of starting in the
// middle of it, where it walked the results while the job's end freed the
// wiped items; the search then lists what the job left.
class SearchTypedBeforeAJob : public MainActions {
 protected:
  struct SlowWipe : RecordingRecovery {
    void doWipe(const TVolumeItemList& items) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      RecordingRecovery::doWipe(items);
    }
  };
  TMainForm::TEngineFactory engineFactory() override {
    return [] { return std::make_unique<SlowWipe>(); };
  }
};

TEST_F(SearchTypedBeforeAJob, StartsOnceTheJobIsOver) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  selectFile("Documents", "LETTER.TXT");
  auto* edit = window->findChild<QLineEdit*>("EditSearch");
  edit->setText("TXT");
  ASSERT_TRUE(window->findChild<QTimer*>("TimerSearchKeyword")->isActive());
  answers = {mrYes};
  bool searchedDuringTheJob = false;
  // The pause after typing ends while the wipe runs.
  QTimer::singleShot(300, window.get(), [&] {
    window->TimerSearchKeywordTimer();
    window->TimerSearchKeywordTimer();
    searchedDuringTheJob = engine->getSearchResultsFolder() != nullptr;
  });
  window->ActionWipeItemExecute();
  EXPECT_FALSE(searchedDuringTheJob);
  EXPECT_EQ(rec()->wiped, std::vector<std::string>{"LETTER.TXT"}) << log.dump();
  ASSERT_TRUE(waitFor([&] { return engine->getSearchResultsFolder() != nullptr; }, 5000)) << log.dump();
  waitFor([&] { return !engine->getActiveRecoveryThread() || engine->getActiveRecoveryThread()->isDone(); }, 5000);
  QCoreApplication::processEvents();
  const std::vector<std::string> rows = rowNames();
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), (std::set<std::string>{"_INUTES.TXT", "SHOPPING.TXT"}));
}

// ---- disk tools ------------------------------------------------------------------------------------

TEST_F(DiskTools, CreateImageGivesTheSameBytesAndAsksBeforeReplacing) {
  TDisk* disk = addImage(sampleImage());
  ASSERT_NE(disk, nullptr);
  select(disk);
  std::string proposed;
  const std::string target = shm + "/copy.img";
  window->saveFileDialog = [&](const std::string&, const std::string& name, const std::string&, const std::string&) {
    proposed = name;
    return target;
  };
  window->ActionCreateImageFileExecute();
  EXPECT_EQ(md5Of(target), md5Of(sampleImage())) << log.dump();
  // Replacing the file asks first; No keeps it.
  std::ofstream(target, std::ios::trunc) << "mine";
  answers = {mrNo};
  window->ActionCreateImageFileExecute();
  EXPECT_EQ(fattest::readFile(target), "mine");
  EXPECT_EQ(boxes.back().text, translateFmt("other_imageFileExists", target));
  answers = {mrYes};
  window->ActionCreateImageFileExecute();
  EXPECT_EQ(md5Of(target), md5Of(sampleImage()));
}

// A disk job run from the source list leaves the source list's header: the
// results header came after every job, on the source page too.
TEST_F(DiskTools, CreateImageKeepsTheSourcePageHeader) {
  TDisk* disk = addImage(sampleImage());
  ASSERT_NE(disk, nullptr);
  window->action("ActionContinue")->trigger();
  ASSERT_EQ(ss(window->contentPage()->objectName()), "TabSheetWizardSelectVolume");
  select(disk);
  auto* title = window->findChild<QLabel*>("LabelWizardHeaderTitle");
  auto* text = window->findChild<QLabel*>("LabelWizardHeaderText");
  ASSERT_EQ(ss(title->text()), translate("wiz_volume"));
  const std::string target = shm + "/copy.img";
  window->saveFileDialog = [&](const std::string&, const std::string&, const std::string&, const std::string&) {
    return target;
  };
  window->ActionCreateImageFileExecute();
  ASSERT_EQ(md5Of(target), md5Of(sampleImage())) << log.dump();
  EXPECT_EQ(ss(title->text()), translate("wiz_volume"));
  EXPECT_EQ(ss(text->text()), translate("wiz_volume_hint"));
}

TEST_F(DiskTools, CreateImageRefusesAPathOnTheSource) {
  const std::string source = shm + "/source.img";
  std::string sink;
  ASSERT_EQ(fattest::runProgram({"cp", sampleImage(), source}, sink), 0);
  const std::string md5 = md5Of(source);
  TDisk* disk = addImage(source);
  select(disk);
  window->saveFileDialog = [&](const std::string&, const std::string&, const std::string&, const std::string&) {
    return source;
  };
  window->ActionCreateImageFileExecute();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().text, translate("other_imageOnSourceNotPossible"));
  EXPECT_EQ(md5Of(source), md5);
}

TEST_F(DiskTools, RestoreAndCopyAreRefusedOntoTheirOwnSourceAndTheSystemDisk) {
  const std::string targetFile = shm + "/target.img";
  std::string sink;
  ASSERT_EQ(fattest::runProgram({"cp", sampleImage(), targetFile}, sink), 0);
  const std::string md5 = md5Of(targetFile);
  TDisk* target = addImage(targetFile);
  ASSERT_NE(target, nullptr);
  // Restore from an image stored on the target itself.
  select(target);
  window->openFileDialog = [&](const std::string&, const std::string&, const std::string&) { return targetFile; };
  window->ActionRestoreImageFileExecute();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().text, translate("other_imageOnTargetNotPossible"));
  // Copy of a partition onto its own disk.
  ASSERT_GT(target->getPartitionCount(), 0);
  boxes.clear();
  window->selectSourceDisk(target->getPartition(0));
  window->setCopyDestination(target);
  window->ActionCopyDiskExecute();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().text, translate("other_writingOnSourceNotPossible"));
  // The running system's disk: no test write, no job.
  boxes.clear();
  target->setFlags(target->getFlags() | dfrunsOS);
  select(target);
  window->openFileDialog = [&](const std::string&, const std::string&, const std::string&) { return sampleImage(); };
  window->ActionRestoreImageFileExecute();
  EXPECT_EQ(boxes.back().text, translate("other_writingOnOsDrvNotPossible"));
  boxes.clear();
  window->ActionWipeDiskExecute();
  EXPECT_EQ(boxes.back().text, translate("other_writingOnOsDrvNotPossible"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Wipe disk - not possible or allowed: testWriteResult=0, containsOS=1"))
      << log.dump();
  EXPECT_EQ(md5Of(targetFile), md5) << "nothing was written";
}

// The open-image dialog lists every file under "All files", an image written
// by dd without an extension too, and names each pattern once.
TEST_F(DiskTools, OpenImageDialogListsFilesWithoutExtension) {
  QStringList filters;
  QTimer::singleShot(0, [&] {
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
      filters = dialog->nameFilters();
      dialog->reject();
    }
  });
  const int before = window->diskManager()->getDiskCount();
  window->ActionLoadImageFileExecute();
  EXPECT_EQ(window->diskManager()->getDiskCount(), before);
  ASSERT_FALSE(filters.isEmpty()) << "no file dialog was shown";
  EXPECT_EQ(ss(filters.first()), "All files (*)");
  for (const QString& filter : filters) EXPECT_EQ(filter.count('('), 1) << ss(filter);
  const QString& all = filters.first();
  const int open = static_cast<int>(all.indexOf('('));
  const QStringList patterns = all.mid(open + 1, all.indexOf(')') - open - 1).split(' ', Qt::SkipEmptyParts);
  for (const char* name : {"sdb-dump", "disk.img", "stick.raw"})
    EXPECT_TRUE(QDir::match(patterns, name)) << name;
}

TEST_F(DiskTools, CopyWithoutDestinationLogsAndShowsNothing) {
  select(addImage(sampleImage()));
  window->ActionCopyDiskExecute();
  EXPECT_TRUE(boxes.empty());
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "-> 0")) << log.dump();
}

TEST_F(DiskTools, CleanupNeedsAMountedVolume) {
  select(addImage(sampleImage()));
  window->ActionCleanupDiskExecute();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().text, translate("other_cleanupErrorDiskphys"));
  EXPECT_EQ(rec()->cleaned, nullptr);
}

TEST_F(DiskTools, LoadImageAddsVmdkAndRawImagesAndReportsATruncatedOne) {
  const std::string vmdk = shm + "/sample.vmdk";
  std::string out;
  ASSERT_EQ(fattest::runProgram({"qemu-img", "convert", "-O", "vmdk", sampleImage(), vmdk}, out), 0) << out;
  const int before = window->diskManager()->getDiskCount();
  window->openFileDialog = [&](const std::string&, const std::string&, const std::string&) { return vmdk; };
  config->writeValue("main", "enableVMDKsupport", true);
  window->ActionLoadImageFileExecute();
  ASSERT_EQ(window->diskManager()->getDiskCount(), before + 1) << log.dump();
  TDisk* loaded = window->diskManager()->getDisk(before);
  EXPECT_EQ(loaded->getSize(), std::filesystem::file_size(sampleImage()));
  EXPECT_EQ(loaded->getFlags() & dfVMDK, dfVMDK) << "read through its VMDK structure";
  EXPECT_TRUE(log.has(TLogLevel::INFO, "VMDK found, trying to open as VMWare image"));
  // With VMDK support off the file is a plain image, and the log says so.
  config->writeValue("main", "enableVMDKsupport", false);
  window->ActionLoadImageFileExecute();
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "VMDK found, but VMWare support is disabled in cfg!"));
  // A raw image (a copy of the sample under another name) is listed with the sample's size.
  const std::string raw = shm + "/copy.img";
  std::filesystem::copy_file(sampleImage(), raw);
  window->openFileDialog = [&](const std::string&, const std::string&, const std::string&) { return raw; };
  int count = window->diskManager()->getDiskCount();
  window->ActionLoadImageFileExecute();
  ASSERT_EQ(window->diskManager()->getDiskCount(), count + 1) << log.dump();
  TDisk* rawDisk = window->diskManager()->getDisk(count);
  EXPECT_EQ(rawDisk->getSize(), std::filesystem::file_size(sampleImage()));
  EXPECT_EQ(rawDisk->getFlags() & dfVMDK, 0u);
  EXPECT_EQ(rawDisk->getPartitionCount(), 1) << "its partition table was read";
  // A truncated VMDK (its descriptor names extents that are gone) is a message, not a hang, and no disk.
  const std::string broken = shm + "/broken.vmdk";
  std::ofstream(broken) << "# Disk DescriptorFile\nversion=1\nRW 2048 SPARSE \"missing-s001.vmdk\"\n";
  boxes.clear();
  config->writeValue("main", "enableVMDKsupport", true);
  window->openFileDialog = [&](const std::string&, const std::string&, const std::string&) { return broken; };
  count = window->diskManager()->getDiskCount();
  window->ActionLoadImageFileExecute();
  EXPECT_EQ(window->diskManager()->getDiskCount(), count);
  ASSERT_FALSE(boxes.empty()) << log.dump();
  EXPECT_EQ(boxes.back().text, translateFmt("other_imageNotLoaded", broken));
}

// The RAID dialog over the window's disk list, with the product list the
// start-up reads before it makes the dialog; the list goes with the guard.
auto makeRAIDForm(TMainForm* window) {
  SetRAIDProducts(std::make_unique<TRAIDProductsFile>(sourceDir() + "/resources/raidproducts.ini"));
  AppForms().RAIDForm = std::make_unique<TRAIDForm>();
  AppForms().RAIDForm->SetDiskManager(window->diskManager());
  return qScopeGuard([] { SetRAIDProducts(nullptr); });
}

// Answers the RAID dialog that opens next: `fill` sets it, then OK (a dialog
// that stays open after OK is closed, so the test never waits on it).
void answerRAIDDialog(std::function<void(TRAIDForm*)> fill) {
  QTimer::singleShot(0, [fill = std::move(fill)] {
    auto* dialog = qobject_cast<TRAIDForm*>(QApplication::activeModalWidget());
    if (!dialog) return;
    fill(dialog);
    dialog->ButtonOK->click();
    if (dialog->isVisible()) dialog->reject();
  });
}

TEST_F(DiskTools, AConfirmedRAIDDiskIsListedACancelledOneIsNot) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  const auto noProducts = makeRAIDForm(window.get());
  const int before = window->diskManager()->getDiskCount();
  // Cancelled: nothing is listed.
  QTimer::singleShot(0, [] {
    if (auto* dialog = qobject_cast<TRAIDForm*>(QApplication::activeModalWidget())) dialog->ButtonCancel->click();
  });
  window->ActionReconstructRAIDExecute();
  EXPECT_EQ(window->diskManager()->getDiskCount(), before);
  // Confirmed with the first listed disk as a member: the RAID disk is listed last.
  answerRAIDDialog([](TRAIDForm* dialog) {
    if (dialog->diskCombos[0]->count() > 1) dialog->diskCombos[0]->setCurrentIndex(1);
  });
  window->ActionReconstructRAIDExecute();
  ASSERT_EQ(window->diskManager()->getDiskCount(), before + 1) << log.dump();
  TDisk* raid = window->diskManager()->getDisk(before);
  EXPECT_EQ(raid->className(), std::string("TRAIDDisk"));
  EXPECT_TRUE(log.contains("adding raiddisk"));
}

// "RAID details..." on a listed set: the pane beside the list shows the set as
// the dialog left it. A set of four members taken as RAID5 instead of RAID0
// kept showing the old size beside its row of the new one.
TEST_F(DiskTools, RAIDDetailsLeaveTheInformationPaneShowingTheSetAsChanged) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  const auto noProducts = makeRAIDForm(window.get());
  const int before = window->diskManager()->getDiskCount();
  // A stripe set of three slots over the one image, two slots missing.
  answerRAIDDialog([](TRAIDForm* dialog) {
    dialog->SpinEditComponentCount->setValue(3);
    if (dialog->diskCombos[0]->count() > 1) dialog->diskCombos[0]->setCurrentIndex(1);
  });
  window->ActionReconstructRAIDExecute();
  ASSERT_EQ(window->diskManager()->getDiskCount(), before + 1) << log.dump();
  TDisk* raid = window->diskManager()->getDisk(before);
  window->selectSourceDisk(raid);
  QTreeWidget* pane = window->findChild<QTreeWidget*>("DiskInformationList");
  ASSERT_NE(pane, nullptr);
  auto shownSize = [&] { return pane->topLevelItemCount() > 1 ? ss(pane->topLevelItem(1)->text(1)) : std::string(); };
  const int64_t stripeSize = raid->getSize();
  EXPECT_EQ(shownSize(), FormatSize(stripeSize));

  // The same slots with parity: one member's share less.
  answerRAIDDialog([](TRAIDForm* dialog) {
    dialog->ComboBoxParity->setCurrentIndex(static_cast<int>(TParityRotation::backwarddyn));
  });
  window->WizardSelectVolumeRaidDetailsClick();
  ASSERT_LT(raid->getSize(), stripeSize) << log.dump();
  EXPECT_EQ(shownSize(), FormatSize(raid->getSize()));
}

// A set first given its members in the wrong order has no partitions and is
// listed as a volume; once "RAID details..." puts them right, its partitions
// make it a whole disk again, as a set made right at once is (and the other
// way round).
TEST_F(DiskTools, RAIDDetailsTellAgainWhetherTheSetIsAWholeDisk) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  const auto noProducts = makeRAIDForm(window.get());
  const int before = window->diskManager()->getDiskCount();
  // Three stripe slots from their first sectors, the sample image in the first
  // (the host's own disks are listed too), the others missing; `order` says
  // which slot's stripe comes first.
  const auto stripeSet = [](const char* order) {
    return [order](TRAIDForm* dialog) {
      dialog->SpinEditComponentCount->setValue(3);
      const int image = dialog->diskCombos[0]->findText("fat_sample", Qt::MatchContains);
      ASSERT_GT(image, 0);
      dialog->diskCombos[0]->setCurrentIndex(image);
      for (int slot = 0; slot < 3; ++slot) {
        if (slot > 0) dialog->diskCombos[slot]->setCurrentIndex(0);
        dialog->startSectorEdits[slot]->setText("0");
      }
      dialog->EditDiskOrder->setText(order);
    };
  };
  // The wrong order: the set's first stripe is a missing member's, so no
  // table is read.
  answerRAIDDialog(stripeSet("2-1-3"));
  window->ActionReconstructRAIDExecute();
  ASSERT_EQ(window->diskManager()->getDiskCount(), before + 1) << log.dump();
  TDisk* raid = window->diskManager()->getDisk(before);
  window->selectSourceDisk(raid);
  ASSERT_EQ(raid->getPartitionCount(), 0);
  EXPECT_FALSE(raid->isWhole());

  // Put right: the image's partition table is the set's.
  answerRAIDDialog(stripeSet("1-2-3"));
  window->WizardSelectVolumeRaidDetailsClick();
  ASSERT_GT(raid->getPartitionCount(), 0) << log.dump();
  EXPECT_TRUE(raid->isWhole());

  // And back: a set without a table is no whole disk.
  answerRAIDDialog(stripeSet("2-1-3"));
  window->WizardSelectVolumeRaidDetailsClick();
  ASSERT_EQ(raid->getPartitionCount(), 0) << log.dump();
  EXPECT_FALSE(raid->isWhole());
}

TEST_F(DiskTools, CancelledZfsPoolIsRemovedButItsNumberIsUsed) {
  const int before = window->diskManager()->getDiskCount();
  // The user cancels the pool dialog each time.
  const auto cancelDialog = [] {
    QTimer::singleShot(0, [] {
      if (QWidget* dialog = QApplication::activeModalWidget()) dialog->close();
    });
  };
  cancelDialog();
  window->ActionReconstructZFSExecute();
  EXPECT_EQ(window->diskManager()->getDiskCount(), before);
  cancelDialog();
  window->ActionReconstructZFSExecute();
  EXPECT_EQ(window->diskManager()->getDiskCount(), before);
  EXPECT_TRUE(log.contains("TZFSForm.execute canCancel=1"));
  EXPECT_EQ(log.count("TZFSForm.SetSpannedDisk"), 2);
}

}  // namespace

namespace {

// Resize proposes the size in bytes as a plain number, rename the name;
// select all selects every row of the grid.
TEST_F(MainActions, RenameResizeAndSelectAllInTheGrid) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  selectFile("Documents", "LETTER.TXT");
  TVolumeItem* letter = window->currItem();
  ASSERT_NE(letter, nullptr);
  window->ActionResizeItemExecute();
  auto* editor = grid()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(ss(editor->text()), std::to_string(letter->getSize()));
  QTest::keyClick(editor, Qt::Key_Escape);
  QCoreApplication::processEvents();
  grid()->setFocus();
  window->ActionRenameItemExecute();
  editor = grid()->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(ss(editor->text()), "LETTER.TXT");
  QTest::keyClick(editor, Qt::Key_Escape);
  QCoreApplication::processEvents();
  EXPECT_EQ(letter->getName(), "LETTER.TXT");
  window->ActionSelectAllExecute();
  EXPECT_EQ(grid()->getSelectedCount(), grid()->itemCount());
}

// The parent-folder action goes one node up and shows that folder.
TEST_F(MainActions, ParentFolderGoesOneNodeUp) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  showFolder("Holiday");
  window->ActionParentFolderExecute();
  EXPECT_EQ(nameOf(tree()->selectedNode()), "Photos");
  EXPECT_GE(rowOf("Holiday"), 0);
}

}  // namespace

namespace {

// An item whose name climbs out of its folder: the save makes the name
// safe, and what is launched is the file the save wrote inside the private
// folder, never a path built from the raw name.
TEST_F(MainActions, OpenItemWithAHostileNameStaysInsideThePrivateFolder) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  showFolder("Documents");
  TVolumeItem* documents = nodes()->nodeItem(tree()->selectedNode());
  ASSERT_NE(documents, nullptr);
  {
    auto lock = engine->lockTree();
    documents->addChild(TDummyVolumeItem::create("../../escape.txt", false, documents->volume));
  }
  showFolder("Music");
  showFolder("Documents");
  const int row = rowOf("../../escape.txt");
  ASSERT_GE(row, 0) << ::testing::PrintToString(rowNames());
  clickRow(row);
  grid()->setFocus();
  answers = {mrYes};
  window->ActionOpenItemExecute();
  ASSERT_EQ(launched.size(), 1u) << log.dump();
  const std::string folder = window->openItemFolder();
  EXPECT_EQ(launched[0].rfind(folder, 0), 0u) << launched[0];
  EXPECT_EQ(launched[0].find('/', folder.size()), std::string::npos) << launched[0];
  EXPECT_FALSE(std::filesystem::exists(engine->FTempPath + "../escape.txt"));
  EXPECT_FALSE(std::filesystem::exists(folder + "../escape.txt"));
}

}  // namespace
