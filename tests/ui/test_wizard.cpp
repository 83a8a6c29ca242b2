// The wizard's road over fixture images in a test root: the source tree and
// its filters, Continue and Back with every skip switch and the step numbers,
// the scenario tiles and their file-system sets, the Check summary, and the
// results page starting the chosen scenario on the FAT sample disk.
#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "disk/cacheddisk.h"
#include "disk/imagedisk.h"
#include "disk/windisk.h"
#include "foundation/paths.h"
#include "platform/pathdevices.h"
#include "engine/filesystems.h"
#include "engine/volumemodel.h"
#include "eventtestsupport.h"
#include "fs/fat/fat.h"
#include "tests/common/testtools.h"
#include "ui/main/chooser.h"
#include "ui/results/foldertree.h"
#include "ui/wizard/savevolpage.h"
#include "ui/wizard/scenariopage.h"
#include "ui/wizard/volumetreelist.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

// The window over a test root holding the wizard fixtures and the FAT sample.
class WizardTest : public MainWindowTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    const std::string images = root + "/testroot/images";
    std::string out;
    ASSERT_EQ(vantrel::testing::runProgram({sourceDir() + "/tests/fixtures/wizard_fixtures.sh", images}, out), 0) << out;
    std::filesystem::copy_file(buildDir() + "/app/samples/images/fat_sample.img", images + "/fat_sample.img");
    testRoot_ = std::make_unique<ScopedEnv>("VNTTESTROOT", (root + "/testroot/").c_str());
    configure();
    makeWindow();
    // The first activation's device count-down would keep Back and Continue off for a second.
    while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  }
  void TearDown() override {
    MainWindowTest::TearDown();
    testRoot_.reset();
    TearDownShm();
  }
  virtual void configure() {}

  TVolumeTreeList* tree() { return window->sourceTree(); }
  // The top-level row of the image file, and its partitions.
  QTreeWidgetItem* imageRow(const std::string& file) {
    for (int i = 0; i < tree()->topLevelItemCount(); ++i) {
      auto* d = dynamic_cast<TImageDisk*>(TVolumeTreeList::getTreeItemDisk(tree()->topLevelItem(i)));
      if (d && std::filesystem::path(d->getFileName()).filename() == file) return tree()->topLevelItem(i);
    }
    return nullptr;
  }
  void select(QTreeWidgetItem* row) {
    ASSERT_NE(row, nullptr);
    tree()->setCurrentItem(row);
    row->setSelected(true);
  }
  QWidget* page() { return window->contentPage(); }
  std::string pageName() { return ss(page()->objectName()); }
  void press(const char* actionName) { window->action(actionName)->trigger(); }
  // From the source page, with the row chosen, to the scenario page.
  void toScenarios(QTreeWidgetItem* row) {
    ASSERT_NO_FATAL_FAILURE(select(row));
    press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardScenario");
  }
  void chooseTag(TChooser* chooser, int tag) {
    for (int i = 0; i < chooser->count(); ++i)
      if (chooser->getItem(i)->Tag == tag) return chooser->setSelected(chooser->getItem(i));
    ADD_FAILURE() << "no item with tag " << tag;
  }
  QCheckBox* box(const char* name) { return window->findChild<QCheckBox*>(name); }
  // From the source page to the disk-tools page of the image's disk.
  void toDiskTools(const char* image) {
    select(imageRow(image));
    press("ActionContinue");
    chooseTag(window->scenarioChooser(), 6);
    press("ActionContinue");
  }
  // From the welcome page to where the destination of a copy of the image's disk is chosen.
  void toCopyDestination(const char* image) {
    config->writeValue("main", "visibleScanDiskTools", "true");
    press("ActionContinue");
    toDiskTools(image);
    chooseTag(window->diskToolsChooser(), 2);
    press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardSelectVolume");
    ASSERT_TRUE(window->copyDiskSelected());
  }
  // Continue from the destination page: the check page names the copy's source and destination.
  void continueToCopyCheck() {
    press("ActionContinue");
    EXPECT_EQ(pageName(), "TabSheetWizardCheck");
    EXPECT_EQ(ss(label("LabelWizardCheckVolume")->text()),
              "   " + window->selectedDisk()->getName() + "\r\n=> " + window->destDisk()->getName());
  }
  QLabel* label(const char* name) { return window->findChild<QLabel*>(name); }

  // A folder on another device than the fixtures (tmpfs): a safe save folder.
  std::string otherDevice() {
    if (shm_.empty()) shm_ = otherDeviceFolder("vantrel-wizard");
    return shm_;
  }
  void TearDownShm() {
    if (!shm_.empty()) vantrel::testing::removeTree(shm_);
  }

  std::unique_ptr<ScopedEnv> testRoot_;
  std::string shm_;
};

// ---- source tree -------------------------------------------------------------------------------

TEST_F(WizardTest, SourceTreeRowsPicturesNamesAndSizes) {
  QTreeWidgetItem* mbr = imageRow("mbr_fat.img");
  QTreeWidgetItem* gpt = imageRow("gpt.img");
  QTreeWidgetItem* cd = imageRow("cd.img");
  ASSERT_TRUE(mbr && gpt && cd) << log.dump();
  EXPECT_EQ(tree()->columnCount(), 4);
  EXPECT_EQ(ss(tree()->headerItem()->text(0)), "Disk / volume");
  struct Row {
    QTreeWidgetItem* row;
    int picture;
    const char* type;
    const char* size;
    int children;
  } rows[] = {
      {mbr, TVolumeTreeList::picHardDisk, "Disk", "16.00Mb", 2},
      {gpt, TVolumeTreeList::picHardDisk, "Disk", "8.00Mb", 1},
      {cd, TVolumeTreeList::picCD, "Disk", "350.00Kb", 0},
  };
  for (const Row& r : rows) {
    TDisk* disk = TVolumeTreeList::getTreeItemDisk(r.row);
    EXPECT_EQ(ss(r.row->text(0)), disk->getName());
    EXPECT_EQ(TVolumeTreeList::rowPicture(r.row), r.picture) << disk->getName();
    EXPECT_EQ(ss(r.row->text(1)), r.type);
    EXPECT_EQ(ss(r.row->text(2)), r.size) << disk->getName();
    EXPECT_EQ(ss(r.row->text(3)), "") << "whole disks show no free space";
    EXPECT_EQ(r.row->childCount(), r.children) << disk->getName();
  }
  for (int i = 0; i < 2; ++i) {
    QTreeWidgetItem* part = mbr->child(i);
    EXPECT_EQ(TVolumeTreeList::rowPicture(part), TVolumeTreeList::picVolume);
    EXPECT_EQ(ss(part->text(1)), "Volume");
    EXPECT_EQ(ss(part->text(2)), i == 0 ? "4.00Mb" : "10.00Mb");
  }
  // A partition found by a lost-volume search.
  TDisk* second = TVolumeTreeList::getTreeItemDisk(mbr->child(1));
  second->setLost(true);
  window->diskListChanged();
  EXPECT_EQ(TVolumeTreeList::rowPicture(imageRow("mbr_fat.img")->child(1)), TVolumeTreeList::picVolumeLost);
  EXPECT_EQ(ss(imageRow("mbr_fat.img")->child(1)->text(1)), "Volume");
}

TEST(SourceTreeFilters, TheExpertTabsFollowTheFlagMatrix) {
  // tab: disk flags listed / not listed; partition flags listed / not listed.
  struct Case {
    int tab;
    TDiskFlags diskYes, diskNo, partYes, partNo;
  } cases[] = {
      {-1, dfMBR, dfFreeSpace, dfMBRpart, dfFreeSpace},
      {0, dfOSdisk, dfMBR, dfisLost, dfMBRpart},
      {1, dfMBR, dfGUID, dfFreeSpace, 0 /* anything passes */},
      {2, dfGUID, dfMBR, dfGUIDpart, dfMBRpart},
      {3, dfLDM, dfMBR, dfFreeSpace, 0},
      {4, dfAppleMAP, dfMBR, dfAppleMapPart, 0},
      {5, dfIRIX, dfMBR, dfIRIXpart, 0},
      {6, dfVMDK, dfMBR, dfMBRpart, 0},
      {7, dfRAID, dfImage, dfRAIDpart, 0},
      {8, dfisLost, dfisWhole, dfFreeSpace, 0},
      {9, dfFreeSpace, 0, dfMBRpart, dfFreeSpace},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(SourceDiskListed(c.diskYes, c.tab)) << c.tab;
    if (c.diskNo) {
      EXPECT_FALSE(SourceDiskListed(c.diskNo, c.tab)) << c.tab;
    }
    EXPECT_TRUE(SourcePartitionListed(c.partYes, c.tab)) << c.tab;
    if (c.partNo) {
      EXPECT_FALSE(SourcePartitionListed(c.partNo, c.tab)) << c.tab;
    }
  }
  EXPECT_TRUE(SourceDiskListed(dfImage, 6));
}

class ExpertWizard : public WizardTest {
  void configure() override { config->writeValue("optionsform", "expertMode", true); }
};

TEST_F(ExpertWizard, TabsFilterTheTreeAndTheSelectionSurvivesARebuild) {
  QTabBar* tabs = window->findChild<QTabBar*>("TabControlSelVol");
  ASSERT_EQ(tabs->count(), 10);
  tabs->setCurrentIndex(6);  // images
  EXPECT_NE(imageRow("mbr_fat.img"), nullptr);
  for (QTreeWidgetItem* row : tree()->allRows()) {
    if (!row->parent()) {
      EXPECT_TRUE(TVolumeTreeList::getTreeItemDisk(row)->getFlags() & (dfImage | dfVMDK)) << ss(row->text(0));
    }
  }
  tabs->setCurrentIndex(2);  // GUID: the GPT image with its partition only
  ASSERT_NE(imageRow("gpt.img"), nullptr);
  EXPECT_EQ(imageRow("mbr_fat.img"), nullptr);
  ASSERT_GE(imageRow("gpt.img")->childCount(), 1);
  for (int i = 0; i < imageRow("gpt.img")->childCount(); ++i)
    EXPECT_TRUE(TVolumeTreeList::getTreeItemDisk(imageRow("gpt.img")->child(i))->getFlags() & dfGUIDpart);
  tabs->setCurrentIndex(1);  // MBR: free-space entries are listed here
  ASSERT_NE(imageRow("mbr_fat.img"), nullptr);

  // The selection is kept by the disk's identity, even across a re-read of every disk.
  tabs->setCurrentIndex(9);
  window->action("ActionContinue")->trigger();
  select(imageRow("mbr_fat.img")->child(1));
  TDisk* before = window->selectedDisk();
  ASSERT_NE(before, nullptr);
  const std::string id = before->getID();
  window->diskListChanged();
  EXPECT_EQ(window->selectedDisk(), before) << "the same disk object, the same selection";
  window->action("ActionRefreshDiskTree")->trigger();
  ASSERT_NE(tree()->selectedDisk(), nullptr) << log.dump();
  EXPECT_EQ(tree()->selectedDisk()->getID(), id);
  EXPECT_EQ(window->selectedDisk(), tree()->selectedDisk()) << "the new object is the source again";
  EXPECT_EQ(window->recovery()->FDisk->getBaseDisk()->getID(), id);
}

// ---- navigation ----------------------------------------------------------------------------------

struct NavCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> keys;  // "section/key", value
  std::vector<std::string> ops;  // C continue, B back, Vpart/Vwhole select, T<n> scenario, D<n> disk tool, S save path, U device tick
  const char* page;
  int step;                       // -1: not checked
  int backVisible, backEnabled;   // -1: not checked
  int contVisible, contEnabled;   // -1: not checked
  std::vector<const char*> shown, hidden;  // tool-bar actions
  int toolsStarted = 0;
};

void PrintTo(const NavCase& c, std::ostream* os) { *os << c.name; }

class Navigation : public WizardTest, public ::testing::WithParamInterface<NavCase> {
  void configure() override {
    for (const auto& [key, value] : GetParam().keys) {
      const std::string k = key;
      config->writeValue(k.substr(0, k.find('/')), k.substr(k.find('/') + 1), std::string(value));
    }
    // The FAT reader, as the program has it: the default Explore tile is
    // chosen for a volume that mounts.
    SetReaderRegistration(TReaderModule::FAT, &fat::registerFS);
  }
  void TearDown() override {
    WizardTest::TearDown();
    SetReaderRegistration(TReaderModule::FAT, {});
    ClearFileSystemRegistry();
  }
};

TEST_P(Navigation, NextAndPreviousPageButtonsStepAndToolBar) {
  const NavCase& c = GetParam();
  int toolsStarted = 0;
  window->onDiskToolStarted = [&](const std::string&) { ++toolsStarted; };
  // The tools started here ask for their files: the dialogs answer Cancel.
  window->saveFileDialog = [](const std::string&, const std::string&, const std::string&, const std::string&) {
    return std::string();
  };
  window->openFileDialog = [](const std::string&, const std::string&, const std::string&) { return std::string(); };
  for (const std::string& op : c.ops) {
    if (op == "C") press("ActionContinue");
    else if (op == "B") press("ActionGoBack");
    else if (op == "Vpart") select(imageRow("mbr_fat.img")->child(0));
    else if (op == "Vwhole") select(imageRow("mbr_fat.img"));
    else if (op[0] == 'T') chooseTag(window->scenarioChooser(), std::stoi(op.substr(1)));
    else if (op[0] == 'D') chooseTag(window->diskToolsChooser(), std::stoi(op.substr(1)));
    else if (op == "S") window->findChild<QLineEdit*>("EditSaveVolPath")->setText(qs(otherDevice() + "/recovered"));
    else if (op == "U") window->addDeviceUpdateTicks(3), window->TimerUSBUpdateTimer();
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(pageName(), c.page) << log.dump();
  if (c.step >= 0) {
    EXPECT_EQ(window->wizardStep(), c.step);
  }
  if (c.step >= 0 && std::string(c.page) != "TabSheetWizardWelcome") {
    EXPECT_EQ(ss(label("LabelWizardHeaderStep")->text()), "Step " + std::to_string(c.step));
  }
  QAction* back = window->action("ActionGoBack");
  QAction* cont = window->action("ActionContinue");
  if (c.backVisible >= 0) {
    EXPECT_EQ(back->isVisible(), c.backVisible == 1);
  }
  if (c.backEnabled >= 0) {
    EXPECT_EQ(back->isEnabled(), c.backEnabled == 1);
  }
  if (c.contVisible >= 0) {
    EXPECT_EQ(cont->isVisible(), c.contVisible == 1);
  }
  if (c.contEnabled >= 0) {
    EXPECT_EQ(cont->isEnabled(), c.contEnabled == 1);
  }
  EXPECT_EQ(window->findChild<QWidget*>("BitBtnWizardContinue")->isEnabled(), cont->isEnabled());
  for (const char* a : c.shown) EXPECT_TRUE(window->action(a)->isVisible()) << a;
  for (const char* a : c.hidden) EXPECT_FALSE(window->action(a)->isVisible()) << a;
  EXPECT_EQ(toolsStarted, c.toolsStarted);
}

INSTANTIATE_TEST_SUITE_P(
    Wizard, Navigation,
    ::testing::Values(
        NavCase{"BackOnWelcomeStays", {}, {"B"}, "TabSheetWizardWelcome", -1, 0, 0, 1, 1, {}, {"ActionSave"}},
        NavCase{"SourcePageWithoutSelection", {}, {"C"}, "TabSheetWizardSelectVolume", 1, 1, 1, 1, 0,
                {"ActionReconstructRAID", "ActionResumeSessions"}, {"ActionSave", "ActionWipeItem"}},
        NavCase{"SourcePageWithSelection", {}, {"C", "Vpart"}, "TabSheetWizardSelectVolume", 1, 1, 1, 1, 1, {}, {}},
        NavCase{"ScenarioIsStepTwo", {}, {"C", "Vpart", "C"}, "TabSheetWizardScenario", 2, 1, 1, 1, 1, {},
                {"ActionReconstructRAID", "ActionSave"}},
        NavCase{"CheckIsStepThree", {}, {"C", "Vpart", "C", "T1", "C"}, "TabSheetWizardCheck", 3, 1, 1, 1, 1, {}, {}},
        NavCase{"ScanResultsAreStepFour", {}, {"C", "Vpart", "C", "T1", "C", "C"}, "TabSheetWizardRecover", 4, 1, 1, 0, -1,
                {"ActionSave", "ActionWipeItem"}, {"ActionReconstructRAID"}},
        NavCase{"ExploreResultsAreStepThree", {}, {"C", "Vpart", "C", "T0", "C"}, "TabSheetWizardRecover", 3, 1, 1, 0,
                -1, {"ActionSave"}, {}},
        NavCase{"BackFromResultsToCheck", {}, {"C", "Vpart", "C", "T1", "C", "C", "B"}, "TabSheetWizardCheck", 3, 1, 1,
                1, 1, {}, {"ActionSave"}},
        NavCase{"BackFromScenarioToSource", {}, {"C", "Vpart", "C", "B"}, "TabSheetWizardSelectVolume", 1, 1, 1, 1, 0,
                {}, {}},
        NavCase{"SavePageAsked", {{"save/disableSaveDialog", "true"}}, {"C", "Vpart", "C"},
                "TabSheetWizardSelectSaveVol", 2, 1, 1, 1, 0, {}, {}},
        NavCase{"SavePageThenScenario", {{"save/disableSaveDialog", "true"}}, {"C", "Vpart", "C", "S", "C"},
                "TabSheetWizardScenario", 3, 1, 1, 1, 1, {}, {}},
        NavCase{"SavePageStepsShift", {{"save/disableSaveDialog", "true"}},
                {"C", "Vpart", "C", "S", "C", "T1", "C", "C"}, "TabSheetWizardRecover", 5, 1, 1, 0, -1,
                {"ActionSave", "ActionOpenSavePath"}, {}},
        NavCase{"BackFromScenarioToSavePage", {{"save/disableSaveDialog", "true"}}, {"C", "Vpart", "C", "S", "C", "B"},
                "TabSheetWizardSelectSaveVol", 2, 1, 1, 1, -1, {}, {}},
        NavCase{"BothSkipsLandOnResults", {{"main/wiz_skip_scenario", "true"}, {"main/wiz_skip_check", "true"}},
                {"C", "Vpart", "C"}, "TabSheetWizardRecover", 3, 1, 1, 0, -1, {}, {}},
        NavCase{"BothSkipsBackToSource", {{"main/wiz_skip_scenario", "true"}, {"main/wiz_skip_check", "true"}},
                {"C", "Vpart", "C", "B"}, "TabSheetWizardSelectVolume", 1, 1, 1, 1, 0, {}, {}},
        NavCase{"DiskExplorerMode", {{"main/diskExplorerMode", "true"}}, {"C", "Vpart", "C"}, "TabSheetWizardRecover",
                3, 1, 1, 0, -1, {}, {}},
        NavCase{"DiskExplorerModeBack", {{"main/diskExplorerMode", "true"}}, {"C", "Vpart", "C", "B"},
                "TabSheetWizardSelectVolume", 1, 1, 1, 1, 0, {}, {}},
        // A whole disk where nothing mounts has nothing to explore: it led to an empty results page.
        NavCase{"DiskExplorerModeWholeDiskStays", {{"main/diskExplorerMode", "true"}}, {"C", "Vwhole", "C"},
                "TabSheetWizardSelectVolume", 1, 1, 1, 1, -1, {}, {}},
        NavCase{"NoWelcome", {{"main/wiz_enable_welcome", "false"}}, {"Vpart"}, "TabSheetWizardSelectVolume", 1, 0, -1,
                1, 1, {}, {}},
        NavCase{"WholeDiskRefused", {{"main/wiz_choose_disk_allow_whole", "false"}}, {"C", "Vwhole"},
                "TabSheetWizardSelectVolume", 1, 1, 1, 1, 0, {}, {}},
        NavCase{"WholeDiskAllowed", {}, {"C", "Vwhole"}, "TabSheetWizardSelectVolume", 1, 1, 1, 1, 1, {}, {}},
        NavCase{"DeviceCountDownDisablesBack", {}, {"C", "Vpart", "U"}, "TabSheetWizardSelectVolume", 1, 1, 0, 1, -1,
                {}, {}},
        NavCase{"LostVolumesCheck", {}, {"C", "Vwhole", "C", "T3", "C"}, "TabSheetWizardCheck", 3, 1, 1, 1, 1, {}, {}},
        NavCase{"LostVolumesSearchBackOnTheSourcePage", {}, {"C", "Vwhole", "C", "T3", "C", "C"},
                "TabSheetWizardSelectVolume", 1, 1, 1, 1, -1, {}, {}},
        NavCase{"DiskToolsPage", {{"main/visibleScanDiskTools", "true"}}, {"C", "Vwhole", "C", "T6", "C"},
                "TabSheetWizardDiskTools", 3, 1, 1, 1, 0, {}, {}},
        NavCase{"DiskToolCheckIsStepFour", {{"main/visibleScanDiskTools", "true"}},
                {"C", "Vwhole", "C", "T6", "C", "D0", "C"}, "TabSheetWizardCheck", 4, 1, 1, 1, 1, {}, {}},
        NavCase{"DiskToolStartsAndThePageStays", {{"main/visibleScanDiskTools", "true"}},
                {"C", "Vwhole", "C", "T6", "C", "D0", "C", "C"}, "TabSheetWizardCheck", 4, 1, 1, 1, 1, {}, {}, 1},
        NavCase{"SkippedCheckStartsTheToolOnce",
                {{"main/visibleScanDiskTools", "true"}, {"main/wiz_skip_check", "true"}},
                {"C", "Vwhole", "C", "T6", "C", "D0", "C"}, "TabSheetWizardCheck", 4, 1, 1, 1, 1, {}, {}, 1},
        NavCase{"BackFromDiskToolCheck", {{"main/visibleScanDiskTools", "true"}},
                {"C", "Vwhole", "C", "T6", "C", "D0", "C", "B"}, "TabSheetWizardDiskTools", 3, 1, 1, 1, 1, {}, {}},
        NavCase{"CopyDiskChoosesTheDestination", {{"main/visibleScanDiskTools", "true"}},
                {"C", "Vwhole", "C", "T6", "C", "D2", "C"}, "TabSheetWizardSelectVolume", 4, 1, 1, 1, 0, {}, {}},
        NavCase{"BackFromTheCopyDestination", {{"main/visibleScanDiskTools", "true"}},
                {"C", "Vwhole", "C", "T6", "C", "D2", "C", "B"}, "TabSheetWizardDiskTools", 3, 1, 1, 1, 1, {}, {}},
        NavCase{"StepBasisFromTheConfiguration", {{"main/wiz_display_step_basis", "10"}},
                {"C", "Vpart", "C", "T1", "C"}, "TabSheetWizardCheck", 13, 1, 1, 1, 1, {}, {}}),
    [](const ::testing::TestParamInfo<NavCase>& info) { return std::string(info.param.name); });

TEST_F(WizardTest, TheDefaultScenarioAndTheUsersChoiceOnARebuild) {
  config->writeValue("main", "scanTypeDefault", std::string("scanDeletedFiles"));
  press("ActionContinue");
  select(imageRow("mbr_fat.img")->child(0));
  press("ActionContinue");
  ASSERT_NE(window->scenarioChooser()->fSelected, nullptr);
  EXPECT_EQ(window->scenarioChooser()->fSelected->Tag, 1);
  std::vector<int> tags;
  for (int i = 0; i < window->scenarioChooser()->count(); ++i) tags.push_back(window->scenarioChooser()->getItem(i)->Tag);
  EXPECT_EQ(tags, (std::vector<int>{0, 1, 2})) << "a partition: no lost-volume search, no wipe without a mount";
  EXPECT_EQ(ss(label("LabelWizardScenarioInfo")->text()), translate("op_deleted_hint"));
  chooseTag(window->scenarioChooser(), 2);
  window->updateScenarioChooserItem();
  EXPECT_EQ(window->scenarioChooser()->fSelected->Tag, 2);
  // A disabled tile can be chosen, Continue stays off.
  config->writeValue("main", "enableScanLostFiles", false);
  window->updateScenarioChooserItem();
  EXPECT_FALSE(window->action("ActionContinue")->isEnabled());
  EXPECT_NE(ss(label("LabelWizardScenarioInfo")->text()).find(translate("op_not_avail_hint")), std::string::npos);
  // A whole disk: the lost-volume search (the engine decides the rest for an image of unknown medium).
  press("ActionGoBack");
  select(imageRow("mbr_fat.img"));
  press("ActionContinue");
  tags.clear();
  for (int i = 0; i < window->scenarioChooser()->count(); ++i) tags.push_back(window->scenarioChooser()->getItem(i)->Tag);
  EXPECT_NE(std::find(tags.begin(), tags.end(), 3), tags.end()) << ::testing::PrintToString(tags);
}

TEST_F(WizardTest, ACopyToADiskTooSmallOrTheSourceItselfIsRefused) {
  ASSERT_NO_FATAL_FAILURE(toCopyDestination("gpt.img"));
  QLabel* note = label("LabelWizardSelectVolumeImportant");
  EXPECT_EQ(ss(note->text()), "The destination must hold at least 8.00Mb.");
  const struct {
    const char* image;
    const char* text;
    bool accepted;
  } cases[] = {{"gpt.img", "wiz_destdisk_sameDiskError", false},
               {"cd.img", "wiz_destdisk_tosmall", false},
               {"mbr_fat.img", "wiz_destdisk_suitable", true}};
  for (const auto& c : cases) {
    select(imageRow(c.image));
    EXPECT_EQ(ss(note->text()), translate(c.text)) << c.image;
    EXPECT_EQ(window->action("ActionContinue")->isEnabled(), c.accepted) << c.image;
  }
  continueToCopyCheck();
  EXPECT_EQ(window->wizardStep(), 5);
}

// A disk plugged in while the copy's destination is chosen re-reads the list there: the copy keeps
// its source, the destination chosen before is judged again, and one chosen after leads on.
TEST_F(WizardTest, TheCopyKeepsItsSourceWhenTheListIsReadAgainOnTheDestinationPage) {
  ASSERT_NO_FATAL_FAILURE(toCopyDestination("gpt.img"));
  QLabel* note = label("LabelWizardSelectVolumeImportant");
  for (const bool chosenBefore : {true, false}) {
    SCOPED_TRACE(chosenBefore ? "destination chosen before the re-read" : "destination chosen after it");
    if (chosenBefore) select(imageRow("mbr_fat.img"));
    // A plugged disk starts the device count-down before the list is read again.
    window->addDeviceUpdateTicks(2);
    window->action("ActionRefreshDiskTree")->trigger();
    ASSERT_NE(window->selectedDisk(), nullptr);
    EXPECT_EQ(window->selectedDisk(), TVolumeTreeList::getTreeItemDisk(imageRow("gpt.img")));
    if (!chosenBefore) {
      select(imageRow("cd.img"));
      select(imageRow("mbr_fat.img"));
    }
    EXPECT_EQ(window->destDisk(), TVolumeTreeList::getTreeItemDisk(imageRow("mbr_fat.img")));
    EXPECT_EQ(ss(note->text()), translate("wiz_destdisk_suitable")) << "not too small during the count-down";
    EXPECT_FALSE(window->action("ActionContinue")->isEnabled()) << "Continue waits for the count-down";
    while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
    EXPECT_EQ(ss(note->text()), translate("wiz_destdisk_suitable"));
    EXPECT_TRUE(window->action("ActionContinue")->isEnabled());
  }
  continueToCopyCheck();
}

// ---- scenarios with the real engine and the FAT reader ------------------------------------------

class RealWizard : public WizardTest {
 protected:
  void makeWindow() override {
    InitItemStatusNames();
    SetReaderRegistration(TReaderModule::FAT, &fat::registerFS);
    window = std::make_unique<TMainForm>();
    CreateOtherForms(window.get());
    window->show();
    window->FormActivate();
  }
  void TearDown() override {
    WizardTest::TearDown();
    SetReaderRegistration(TReaderModule::FAT, {});
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
  }
  QTreeWidgetItem* samplePartition() {
    QTreeWidgetItem* disk = imageRow("fat_sample.img");
    return disk && disk->childCount() > 0 ? disk->child(0) : nullptr;
  }
  // Names in the results tree down to the given depth, read through the tree model as the views do.
  void names(TBaseObject* node, int depth, std::vector<std::string>& out) {
    TVolumeTreeModel* model = window->treeModel();
    for (int32_t i = 0; model && depth > 0 && i < model->getChildCount(node); ++i) {
      TBaseObject* child = model->getChild(node, i);
      std::string text;
      model->getText(child, text);
      out.push_back(text);
      names(child, depth - 1, out);
    }
  }
  bool hasName(const std::vector<std::string>& all, const std::string& prefix) {
    for (const std::string& n : all)
      if (n.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

TEST_F(RealWizard, FileSystemSetsFromTheScenarioOptions) {
  struct Case {
    std::vector<std::tuple<const char*, const char*, const char*>> keys;
    TDiskType media;
    int kind;
    TFileSystemSet expected;
  } cases[] = {
      {{{"scenario_scanDeletedFiles", "win_media_harddrive", " NTFS , fat"}}, TDiskType::Fixed, 1,
       FileSystemBit(fsNTFS) | FileSystemBit(fsFAT)},
      {{{"scenario_scanDeletedFiles", "win_media_harddrive", "ntfs, bogus, , EXT2/3/4"}}, TDiskType::Fixed, 1,
       FileSystemBit(fsNTFS) | FileSystemBit(fsEXT)},
      {{{"scenario_default", "win_media_harddrive", "XFS"}}, TDiskType::Fixed, 2, FileSystemBit(fsXFS)},
      {{{"scenario_scanLostFiles", "win_media_memorycard", "exFAT,Raw"}}, TDiskType::Removable, 2,
       FileSystemBit(fsExFAT) | FileSystemBit(fsRaw)},
      {{{"scenario_scanLostFiles", "win_media_memorycard", "exFAT"}}, TDiskType::Fixed, 2, 0},
      {{}, TDiskType::Imagefile, 1, 0},
  };
  for (const Case& c : cases) {
    config = std::make_unique<TConfig>();
    SetConfig(config.get());
    for (const auto& [section, key, value] : c.keys) config->writeValue(section, key, std::string(value));
    EXPECT_EQ(window->getScenarioFileSystems(c.media, c.kind), c.expected) << static_cast<int>(c.media);
  }
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "unknown file system \"bogus\""));

  // With a source: what mounts is added, and the switches of the scenario's section.
  press("ActionContinue");
  select(samplePartition());
  config->writeValue("scenario_scanDeletedFiles", "win_media_imagefile", "NTFS, Raw");
  EXPECT_EQ(window->getScenarioFileSystems(TDiskType::Imagefile, 1),
            FileSystemBit(fsNTFS) | FileSystemBit(fsRaw) | FileSystemBit(fsFAT));
  config->writeValue("scenario_scanDeletedFiles", "no_raw_on_mount_success", true);
  EXPECT_EQ(window->getScenarioFileSystems(TDiskType::Imagefile, 1), FileSystemBit(fsNTFS) | FileSystemBit(fsFAT));
  config->writeValue("scenario_scanDeletedFiles", "no_other_fs_on_mount_success", true);
  EXPECT_EQ(window->getScenarioFileSystems(TDiskType::Imagefile, 1), FileSystemBit(fsFAT));
  // A whole disk gets the raw scan when its section asks for it.
  select(imageRow("cd.img"));
  config->writeValue("scenario_scanDeletedFiles", "add_raw_on_whole_disk", true);
  EXPECT_EQ(window->getScenarioFileSystems(TDiskType::CD_DVD, 1), FileSystemBit(fsRaw));
}

// The program's own defaults: a search of a disk on which nothing mounts
// (a lost partition, a damaged volume) looks for every file system the
// program reads; a search for deleted files and exploring keep to the volume
// that mounts.
TEST_F(RealWizard, ShippedScenarioDefaultsSearchEveryFileSystem) {
  config = std::make_unique<TConfig>();
  SetConfig(config.get());
  std::istringstream shipped(vantrel::testing::readFile(std::string(VANTREL_SOURCE_DIR) + "/resources/vantrel.ini.in"));
  std::string section;
  for (std::string line; std::getline(shipped, line);) {
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line.substr(1, line.find(']') - 1);
    } else if (section.rfind("scenario_", 0) == 0 && line.find('=') != std::string::npos) {
      config->writeValue(section, line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
    }
  }
  TFileSystemSet every = 0;
  for (TFileSystemKind k : {fsFAT, fsExFAT, fsNTFS, fsReFS, fsHFS, fsISO, fsEXT, fsUFS, fsXFS, fsZFS, fsReiser, fsJFS})
    every |= FileSystemBit(k);
  for (TDiskType media : {TDiskType::Unknown, TDiskType::Removable, TDiskType::CD_DVD, TDiskType::Fixed,
                          TDiskType::Imagefile, TDiskType::Spanned, TDiskType::RAID})
    for (int kind : {1, 2, 3}) EXPECT_EQ(window->getScenarioFileSystems(media, kind), every) << MediaKeyName(media) << kind;
  EXPECT_FALSE(log.has(TLogLevel::WARNING, "unknown file system"));

  press("ActionContinue");
  select(samplePartition());
  EXPECT_EQ(window->getScenarioFileSystems(TDiskType::Imagefile, 2), every);
  EXPECT_EQ(window->getScenarioFileSystems(TDiskType::Imagefile, 3), every);
  EXPECT_EQ(window->getScenarioFileSystems(TDiskType::Imagefile, 1), FileSystemBit(fsFAT));
  EXPECT_EQ(window->getScenarioFileSystems(TDiskType::Imagefile, 0), FileSystemBit(fsFAT));
}

TEST_F(RealWizard, CheckPageSummaryAndTheEngineSet) {
  press("ActionContinue");
  select(samplePartition());
  press("ActionContinue");
  chooseTag(window->scenarioChooser(), 1);
  EXPECT_TRUE(box("CheckBoxScenarioFAT")->isChecked()) << "the trial mount ticks FAT";
  box("CheckBoxScenarioNTFS")->setChecked(true);
  box("CheckBoxScenarioJFS")->setChecked(true);
  EXPECT_EQ(window->fileSystemSetFromCheckBoxes(), FileSystemBit(fsFAT) | FileSystemBit(fsNTFS) | FileSystemBit(fsJFS));
  window->lockScenarioCheckBoxes(true);
  EXPECT_TRUE(box("CheckBoxScenarioFAT")->isEnabled());
  EXPECT_FALSE(box("CheckBoxScenarioXFS")->isEnabled());
  window->lockScenarioCheckBoxes(false);
  EXPECT_TRUE(box("CheckBoxScenarioXFS")->isEnabled());
  press("ActionContinue");
  ASSERT_EQ(pageName(), "TabSheetWizardCheck");
  EXPECT_EQ(window->recovery()->FAvailableFileSystems,
            FileSystemBit(fsFAT) | FileSystemBit(fsNTFS) | FileSystemBit(fsJFS));
  EXPECT_EQ(ss(label("LabelSearchedFileSystems")->text()), "FAT, NTFS, JFS");
  EXPECT_EQ(ss(label("LabelWizardCheckMediaType")->text()), "Image file");
  EXPECT_EQ(ss(label("LabelWizardCheckVolume")->text()), window->selectedDisk()->getName());
  EXPECT_EQ(ss(label("LabelWizardCheckScenario")->text()), "Deleted files");
  EXPECT_EQ(ss(label("LabelWizardHeaderText")->text()), translate("wiz_check_hint"));
  EXPECT_FALSE(label("LabelSavePath")->isVisibleTo(window.get())) << "the save page is not in use";
  EXPECT_EQ(TScenarioPage::scenarioName(7), "Resume scan");
  EXPECT_EQ(TScenarioPage::scenarioName(8), "");
}

TEST_F(RealWizard, ExploreShowsTheFoldersOfTheFATVolume) {
  press("ActionContinue");
  select(samplePartition());
  press("ActionContinue");
  chooseTag(window->scenarioChooser(), 0);
  press("ActionContinue");
  ASSERT_EQ(pageName(), "TabSheetWizardRecover");
  ASSERT_NE(window->treeModel(), nullptr);
  std::vector<std::string> all;
  names(window->treeModel()->getRoot(), 3, all);
  EXPECT_TRUE(hasName(all, "Documents")) << ::testing::PrintToString(all);
  EXPECT_TRUE(hasName(all, "Photos")) << ::testing::PrintToString(all);
}

TEST_F(RealWizard, DeletedScanShowsTheDeletedFolderAndARescanIsAsked) {
  press("ActionContinue");
  select(samplePartition());
  press("ActionContinue");
  chooseTag(window->scenarioChooser(), 1);
  press("ActionContinue");
  press("ActionContinue");
  ASSERT_EQ(pageName(), "TabSheetWizardRecover");
  ASSERT_TRUE(window->scanned()) << log.dump();
  std::vector<std::string> all;
  names(window->treeModel()->getRoot(), 3, all);
  std::string rootText;
  window->treeModel()->getText(window->treeModel()->getRoot(), rootText);
  all.push_back(rootText);
  EXPECT_TRUE(hasName(all, "Deleted")) << ::testing::PrintToString(all);
  TVolumeItem* results = window->recovery()->getRootItem();
  ASSERT_NE(results, nullptr);

  // Back to the summary and in again: the question, and No keeps what was found.
  press("ActionGoBack");
  ASSERT_EQ(pageName(), "TabSheetWizardCheck");
  const size_t before = boxes.size();
  answers = {mrNo};
  press("ActionContinue");
  ASSERT_EQ(boxes.size(), before + 1);
  EXPECT_EQ(boxes.back().text, translate("wiz_rescan"));
  EXPECT_EQ(boxes.back().caption, "Confirmation");
  EXPECT_EQ(window->recovery()->getRootItem(), results);
  EXPECT_TRUE(window->scanned());
  EXPECT_EQ(ss(window->findChild<QStackedWidget*>("PageControlWizardNavigation")->currentWidget()->objectName()),
            "TabSheetWizardNavigation")
      << "Back stays reachable";
  EXPECT_TRUE(window->findChild<QWidget*>("BitBtnWizardBack")->isEnabled());
  // The header tells of the results shown, not of a search that does not run.
  EXPECT_EQ(ss(label("LabelWizardHeaderTitle")->text()), translate("wiz_save"));
  EXPECT_EQ(ss(label("LabelWizardHeaderText")->text()), translate("wiz_save_hint"));
  // The views carry no check boxes by default, and Save takes the selected
  // rows in any case: the hint asks for a selection, not for ticks.
  for (const char* id : {"wiz_save_hint", "wiz_wipe_hint"})
    EXPECT_EQ(translate(id).find("Tick"), std::string::npos) << id << ": " << translate(id);
}

// The results open on their top folder, expanded one level, with its rows
// listed: the tree stood collapsed with nothing selected, and Save stayed
// off until a folder was clicked.
TEST_F(RealWizard, TheResultsOpenOnTheirTopFolder) {
  press("ActionContinue");
  select(samplePartition());
  press("ActionContinue");
  for (const int tag : {0, 1}) {
    SCOPED_TRACE(tag);
    chooseTag(window->scenarioChooser(), tag);
    press("ActionContinue");
    if (tag == 1) press("ActionContinue");
    ASSERT_EQ(pageName(), "TabSheetWizardRecover");
    QModelIndex top = window->folderTree()->folderModel()->topNode();
    ASSERT_TRUE(top.isValid()) << log.dump();
    EXPECT_EQ(window->folderTree()->selectedNode(), top);
    EXPECT_TRUE(window->folderTree()->isExpanded(top));
    ASSERT_NE(window->currItem(), nullptr);
    EXPECT_EQ(window->currItem(), window->recovery()->getRootItem());
    ASSERT_NE(window->tableModel(), nullptr);
    EXPECT_GT(window->tableModel()->getRowCount(), 0);
    for (int i = 0; i < 3 && pageName() != "TabSheetWizardScenario"; ++i) press("ActionGoBack");
    ASSERT_EQ(pageName(), "TabSheetWizardScenario");
  }
}

// Exploring needs a file system: a disk without one gets no preselected
// Explore tile; a volume with one does.
TEST_F(RealWizard, ExploreIsPreselectedOnlyWhereAFileSystemMounts) {
  const std::string blank = root + "/home/blank.img";
  std::ofstream(blank, std::ios::binary) << std::string(4 << 20, '\0');
  ASSERT_NE(window->diskManager()->addImageDisk(blank, true, false), nullptr);
  window->diskListChanged();
  press("ActionContinue");
  ASSERT_NO_FATAL_FAILURE(toScenarios(imageRow("blank.img")));
  EXPECT_EQ(window->scenarioChooser()->fSelected, nullptr);
  EXPECT_EQ(ss(label("LabelWizardScenarioInfo")->text()), translate("wiz_choose_scenario"));
  EXPECT_FALSE(window->action("ActionContinue")->isEnabled());
  // The device count-down's tick (each second after a disk came or went) does not offer it either:
  // Continue led to an empty results page.
  window->TimerUSBUpdateTimer();
  EXPECT_FALSE(window->action("ActionContinue")->isEnabled());
  press("ActionGoBack");
  select(samplePartition());
  press("ActionContinue");
  ASSERT_NE(window->scenarioChooser()->fSelected, nullptr);
  EXPECT_EQ(window->scenarioChooser()->fSelected->Tag, scanBrowse);
}

// A whole disk offers nothing to explore as one volume, yet its partitions,
// or a file system written on it without a partition table, hold the files:
// the page said no file system was found on the disk. Image files list the
// Explore tile (finding nothing on the whole disk); a physical disk (made here
// by its type) does not.
TEST_F(RealWizard, AWholeDiskHoldingVolumesIsNotCalledEmpty) {
  const std::string images = root + "/testroot/images";
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgram({"mkfs.fat", "-C", root + "/home/bare.img", "8192"}, out), 0) << out;
  std::ofstream(root + "/home/blank.img", std::ios::binary) << std::string(4 << 20, '\0');
  std::filesystem::copy_file(images + "/mbr_fat.img", root + "/home/mbr_disk.img");
  for (const char* physical : {"mbr_disk.img", "bare.img", "blank.img"}) {
    TDisk* disk = window->diskManager()->addImageDisk(root + "/home/" + physical, true, false);
    ASSERT_NE(disk, nullptr) << physical;
    disk->setDiskType(TDiskType::Fixed);
    ASSERT_TRUE(disk->isWhole()) << physical;
  }
  window->diskListChanged();
  const struct {
    const char* image;
    bool exploreTile;
    const char* info;
  } cases[] = {
      {"mbr_fat.img", true, "wiz_volume_hintdisk"},   {"gpt.img", true, "wiz_volume_hintdisk"},
      {"mbr_disk.img", false, "wiz_volume_hintdisk"}, {"bare.img", false, "wiz_volume_hintdisk"},
      {"blank.img", false, "wiz_choose_scenario"},
  };
  press("ActionContinue");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    ASSERT_NO_FATAL_FAILURE(toScenarios(imageRow(c.image)));
    bool explore = false;
    for (int i = 0; i < window->scenarioChooser()->count(); ++i)
      explore |= window->scenarioChooser()->getItem(i)->Tag == scanBrowse;
    EXPECT_EQ(explore, c.exploreTile);
    EXPECT_EQ(window->scenarioChooser()->fSelected, nullptr);
    EXPECT_EQ(ss(label("LabelWizardScenarioInfo")->text()), translate(c.info));
    EXPECT_FALSE(window->action("ActionContinue")->isEnabled());
    press("ActionGoBack");
    ASSERT_EQ(pageName(), "TabSheetWizardSelectVolume");
  }
}

// Image files list the Explore tile even as whole disks, yet exploring mounts
// the disk itself: where no file system mounts there (a partitioned image, an
// empty one) it opened a results page with one nameless, empty folder and no
// word of why. The tile stands greyed there: a click does not choose it and
// Continue stays off. A bare volume on a whole image explores as before.
TEST_F(RealWizard, ExploreIsOffWhereTheWholeImageMountsNothing) {
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgram({"mkfs.fat", "-n", "BAREVOL", "-C", root + "/home/bare.img", "8192"}, out), 0)
      << out;
  ASSERT_EQ(vantrel::testing::runProgram({"mmd", "-i", root + "/home/bare.img", "::DOCS"}, out), 0) << out;
  std::ofstream(root + "/home/blank.img", std::ios::binary) << std::string(4 << 20, '\0');
  for (const char* image : {"bare.img", "blank.img"})
    ASSERT_NE(window->diskManager()->addImageDisk(root + "/home/" + image, true, false), nullptr) << image;
  window->diskListChanged();
  TChooser* chooser = window->scenarioChooser();
  auto exploreItem = [&]() -> TChooserItem* {
    for (int i = 0; i < chooser->count(); ++i)
      if (chooser->getItem(i)->Tag == scanBrowse) return chooser->getItem(i);
    return nullptr;
  };
  // A click on the tile where the user sees it.
  auto clickTile = [&](TChooserItem* item) {
    for (int i = 0; i < chooser->count(); ++i) {
      bool clipped = false;
      const QPoint at = chooser->getItemPos(i, clipped);
      if (chooser->getItem(i) != item || clipped || at.x() < 0 || at.y() < 0) continue;
      QTest::mouseClick(chooser, Qt::LeftButton, {}, at + QPoint(10, 10));
      return true;
    }
    return false;
  };
  const struct {
    const char* image;
    bool explores;
  } cases[] = {{"mbr_fat.img", false}, {"gpt.img", false}, {"blank.img", false}, {"bare.img", true}};
  press("ActionContinue");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    ASSERT_NO_FATAL_FAILURE(toScenarios(imageRow(c.image)));
    TChooserItem* explore = exploreItem();
    ASSERT_NE(explore, nullptr);
    EXPECT_EQ(explore->Enabled, c.explores);
    if (!c.explores) EXPECT_EQ(chooser->fSelected, nullptr);
    ASSERT_TRUE(clickTile(explore));
    EXPECT_EQ(chooser->fSelected == explore, c.explores);
    EXPECT_EQ(window->action("ActionContinue")->isEnabled(), c.explores);
    press("ActionContinue");
    if (!c.explores) {
      ASSERT_EQ(pageName(), "TabSheetWizardScenario") << "Continue led to the results";
      EXPECT_FALSE(ss(label("LabelWizardScenarioInfo")->text()).empty());
      press("ActionGoBack");
    } else {
      ASSERT_EQ(pageName(), "TabSheetWizardRecover");
      ASSERT_NE(window->treeModel(), nullptr);
      std::string rootName;
      window->treeModel()->getText(window->treeModel()->getRoot(), rootName);
      EXPECT_FALSE(rootName.empty()) << "a nameless root";
      std::vector<std::string> shown;
      names(window->treeModel()->getRoot(), 1, shown);
      EXPECT_FALSE(shown.empty()) << "an empty volume";
      for (int i = 0; i < 3 && pageName() != "TabSheetWizardSelectVolume"; ++i) press("ActionGoBack");
    }
    ASSERT_EQ(pageName(), "TabSheetWizardSelectVolume");
  }
  // The disk-explorer mode runs the first tile straight from the source page:
  // the page stays and says why.
  config->writeValue("main", "diskExplorerMode", "true");
  select(imageRow("mbr_fat.img"));
  const size_t before = boxes.size();
  press("ActionContinue");
  EXPECT_EQ(pageName(), "TabSheetWizardSelectVolume");
  ASSERT_EQ(boxes.size(), before + 1);
  EXPECT_EQ(boxes.back().text, translate("op_not_avail_hint"));
  select(imageRow("bare.img"));
  press("ActionContinue");
  EXPECT_EQ(pageName(), "TabSheetWizardRecover");
}

// Wiping files works on the volume the system mounted. An image file lists
// the Wipe tile (its mount point is the file itself), and choosing it opened
// an empty page with a nameless row: the tile stands greyed there. A volume
// mounted on a folder still leads to its files.
TEST_F(RealWizard, WipeIsOffWhereNoMountedVolumeOpens) {
  const std::string folder = root + "/home/mounted";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/old.txt") << "old";
  TMountedVolume v;
  v.name = "wipevol";
  v.devicePath = root + "/testroot/images/gpt.img";
  v.mountPoint = folder;
  std::unique_ptr<TDisk> mounted = std::make_unique<TWinDisk>(v);
  ASSERT_TRUE(window->diskManager()->addDisk(std::move(mounted)));
  window->diskListChanged();
  // The source page lists the disks anew each time it is shown.
  auto mountedRow = [&]() -> QTreeWidgetItem* {
    for (int i = 0; i < tree()->topLevelItemCount(); ++i)
      if (TDisk* d = TVolumeTreeList::getTreeItemDisk(tree()->topLevelItem(i)); d && d->getMountPoint() == folder)
        return tree()->topLevelItem(i);
    return nullptr;
  };
  TChooser* chooser = window->scenarioChooser();
  press("ActionContinue");
  const struct {
    const char* image;
    bool wipes;
  } cases[] = {{"mbr_fat.img", false}, {"gpt.img", false}, {"fat_sample.img", false}, {nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image ? c.image : folder);
    ASSERT_NO_FATAL_FAILURE(toScenarios(c.image ? imageRow(c.image) : mountedRow()));
    TChooserItem* wipe = nullptr;
    for (int i = 0; i < chooser->count(); ++i)
      if (chooser->getItem(i)->Tag == scanWipe) wipe = chooser->getItem(i);
    ASSERT_NE(wipe, nullptr);
    EXPECT_EQ(wipe->Enabled, c.wipes);
    chooser->setSelected(wipe);
    EXPECT_EQ(window->action("ActionContinue")->isEnabled(), c.wipes);
    press("ActionContinue");
    if (c.wipes) {
      ASSERT_EQ(pageName(), "TabSheetWizardRecover");
      // The top folder opens with its files listed.
      ASSERT_NE(window->tableModel(), nullptr);
      EXPECT_EQ(window->tableModel()->getRowCount(), 1);
    }
    for (int i = 0; i < 3 && pageName() != "TabSheetWizardSelectVolume"; ++i) press("ActionGoBack");
    ASSERT_EQ(pageName(), "TabSheetWizardSelectVolume");
  }
}

// The disk-tools page shows a tool's hint only for a chosen tool, and a tool
// chosen for one disk is not chosen for another.
TEST_F(RealWizard, NoToolHintWithoutAToolAndNoToolCarriedToAnotherDisk) {
  config->writeValue("main", "visibleScanDiskTools", "true");
  press("ActionContinue");
  toDiskTools("gpt.img");
  ASSERT_EQ(pageName(), "TabSheetWizardDiskTools");
  EXPECT_EQ(window->diskToolsChooser()->fSelected, nullptr);
  EXPECT_EQ(ss(label("LabelWizardDiskTools")->text()), translate("wiz_disktools_subtext"));
  EXPECT_FALSE(window->action("ActionContinue")->isEnabled());
  window->TimerUSBUpdateTimer();
  EXPECT_FALSE(window->action("ActionContinue")->isEnabled()) << "no tool chosen, after a device count-down tick";
  chooseTag(window->diskToolsChooser(), 4);
  EXPECT_EQ(ss(label("LabelWizardDiskTools")->text()), translate("op_disktools_wipedisk_hint"));
  press("ActionGoBack");
  press("ActionGoBack");
  ASSERT_EQ(pageName(), "TabSheetWizardSelectVolume");
  toDiskTools("mbr_fat.img");
  ASSERT_EQ(pageName(), "TabSheetWizardDiskTools");
  EXPECT_EQ(window->diskToolsChooser()->fSelected, nullptr) << "the wipe chosen for the other disk";
  EXPECT_EQ(ss(label("LabelWizardDiskTools")->text()), translate("wiz_disktools_subtext"));
  EXPECT_FALSE(window->action("ActionContinue")->isEnabled());
}

TEST_F(RealWizard, BadInputGivesAClearMessage) {
  // A nonsense default scenario: explore is preselected.
  config->writeValue("main", "scanTypeDefault", "scanEverything");
  press("ActionContinue");
  select(samplePartition());
  press("ActionContinue");
  ASSERT_NE(window->scenarioChooser()->fSelected, nullptr);
  EXPECT_EQ(window->scenarioChooser()->fSelected->Tag, 0);
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "unknown scanTypeDefault"));
  // An empty list leaves the boxes as the trial mount set them.
  config->writeValue("scenario_scanDeletedFiles", "win_media_imagefile", " , ");
  chooseTag(window->scenarioChooser(), 1);
  EXPECT_EQ(window->fileSystemSetFromCheckBoxes(), FileSystemBit(fsFAT));

  // The image goes away before the tile is clicked.
  TDisk* disk = window->selectedDisk();
  ASSERT_NE(disk, nullptr);
  std::filesystem::remove(root + "/testroot/images/fat_sample.img");
  chooseTag(window->scenarioChooser(), 2);
  EXPECT_NE(ss(label("LabelWizardScenarioInfo")->text()).find("is no longer there"), std::string::npos)
      << ss(label("LabelWizardScenarioInfo")->text());
  EXPECT_FALSE(window->action("ActionContinue")->isEnabled());

  // No source disk: no scan type, so no tile.
  press("ActionGoBack");
  ASSERT_EQ(pageName(), "TabSheetWizardSelectVolume");
  window->action("ActionRefreshDiskTree")->trigger();
  EXPECT_EQ(imageRow("fat_sample.img"), nullptr);
  window->updateScenarioChooserItem();
  EXPECT_EQ(window->scenarioChooser()->count(), 0);
  EXPECT_EQ(ss(label("LabelWizardScenarioInfo")->text()), translate("wiz_no_scenario"));
  EXPECT_FALSE(window->action("ActionContinue")->isEnabled());
}

// ---- save page and the save-path tests ------------------------------------------------------------

// An image source guards its own files, never the disk they lie on: a
// folder beside the image takes the files, the image (or its set's parts)
// does not. The device cases, with loop devices, are in the platform tests.
TEST_F(WizardTest, SavePathsOfImageSources) {
  const std::string images = root + "/testroot/images", image = images + "/mbr_fat.img";
  const std::string beside = images + "/recovered", elsewhere = otherDevice() + "/out";
  EXPECT_TRUE(window->isSavingPathSafe(beside)) << "no source yet";
  press("ActionContinue");
  select(imageRow("mbr_fat.img")->child(0));
  EXPECT_TRUE(window->isSavingPathSafe(beside)) << "the disk holding the image is no source";
  EXPECT_TRUE(window->isSavingPathSafe(root + "/deeper/still"));
  EXPECT_TRUE(window->isSavingPathSafe(elsewhere));
  EXPECT_FALSE(window->isSavingPathSafe(image)) << "the image itself";
  EXPECT_TRUE(window->checkSavePath(beside));
  EXPECT_TRUE(boxes.empty());
  EXPECT_FALSE(window->checkSavePath(image + "/recovered"));
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, translate("other_cannotsavetovolume"));
  // The save tree never offers an image, only volumes a save may use.
  window->updateDiskTreeSaveVol();
  for (QTreeWidgetItem* row : window->saveTree()->allRows()) {
    TDisk* d = TVolumeTreeList::getTreeItemDisk(row);
    EXPECT_FALSE(d->getFlags() & dfImage) << d->getName();
    if (!d->isWhole()) {
      EXPECT_TRUE(window->isSavingPathSafe(d->getMountPoint())) << d->getName();
    }
  }
  // A file chosen by the user that is the image is refused and the dialog opens again.
  std::vector<std::string> offers = {image, beside + "/b.txt"};
  window->chooseSaveFile = [&](const std::string&) {
    std::string f = offers.front();
    offers.erase(offers.begin());
    return f;
  };
  window->savePage()->chooseFolder();
  EXPECT_EQ(ss(window->findChild<QLineEdit*>("EditSaveVolPath")->text()), beside);
  EXPECT_EQ(boxes.back().text, translate("other_cannotsavetovolume"));

  // A spanned set: each of its files is refused, the folder beside them is not.
  const std::string part1 = images + "/set.001", part2 = images + "/set.002";
  std::filesystem::copy_file(images + "/gpt.img", part1);
  std::filesystem::copy_file(images + "/gpt.img", part2);
  TDisk* set = window->diskManager()->addSpannedImageDisk({part1, part2}, false);
  ASSERT_NE(set, nullptr) << log.dump();
  window->selectSourceDisk(set);
  ASSERT_EQ(window->recovery()->FDisk->getBaseDisk(), set->getBaseDisk());
  EXPECT_FALSE(window->isSavingPathSafe(part1));
  EXPECT_FALSE(window->isSavingPathSafe(part2));
  EXPECT_TRUE(window->isSavingPathSafe(image)) << "another image is no part of this source";
  EXPECT_TRUE(window->isSavingPathSafe(beside));

  // A VMDK: its descriptor and its extent file are refused.
  const std::string vmdk = images + "/disk.vmdk", extent = images + "/disk-flat.vmdk";
  std::string out;
  ASSERT_EQ(vantrel::testing::runProgram(
                {"qemu-img", "convert", "-f", "raw", "-O", "vmdk", "-o", "subformat=monolithicFlat", image, vmdk}, out),
            0)
      << out;
  ASSERT_TRUE(std::filesystem::exists(extent));
  TDisk* virtualDisk = window->diskManager()->addImageDisk(vmdk, false, true);
  ASSERT_NE(virtualDisk, nullptr) << log.dump();
  window->selectSourceDisk(virtualDisk);
  EXPECT_FALSE(window->isSavingPathSafe(vmdk));
  EXPECT_FALSE(window->isSavingPathSafe(extent));
  EXPECT_TRUE(window->isSavingPathSafe(part1));
  EXPECT_TRUE(window->isSavingPathSafe(beside));
}

TEST_F(WizardTest, SystemVolumeAndDiskChecks) {
  // The disk holding "/" as the disk list shows it, made here: a container may
  // forbid opening it, which leaves it out of the real list.
  TDevNumber rootDev;
  ASSERT_TRUE(PathDevice("/", rootDev));
  std::error_code ec;
  const auto link = std::filesystem::read_symlink(
      "/sys/dev/block/" + std::to_string(rootDev.major) + ":" + std::to_string(rootDev.minor), ec);
  if (ec) GTEST_SKIP() << "\"/\" is on no block device here";
  const std::string name = link.filename().string();
  TBlockDeviceInfo info;
  info.name = name;
  info.devicePath = "/dev/" + name;
  auto whole = std::make_unique<TWinDisk>(info);
  TMountedVolume v;
  v.name = name;
  v.devicePath = "/dev/" + name;
  v.mountPoint = "/";
  v.runsOS = true;
  std::unique_ptr<TDisk> volume = std::make_unique<TWinDisk>(v);
  volume->setFlags(volume->getFlags() | dfrunsOS);
  whole->setFlags(whole->getFlags() | dfrunsOS | dfisWhole);
  whole->addPartition(std::move(volume));
  std::unique_ptr<TDisk> asDisk = std::move(whole);
  ASSERT_TRUE(window->diskManager()->addDisk(std::move(asDisk)));
  EXPECT_TRUE(window->isSavingPathOnOSVol("/usr/share"));
  EXPECT_TRUE(window->isSavingPathOnOSDisk("/usr/share"));
  EXPECT_FALSE(window->isSavingPathOnOSVol(otherDevice())) << "tmpfs";
  EXPECT_FALSE(window->isSavingPathOnOSDisk(otherDevice()));
  config->writeValue("main", "allowOSVolumeSave", false);
  EXPECT_FALSE(window->checkSavePath("/usr/share/x"));
  EXPECT_EQ(boxes.back().text, translate("other_savetoOSvol_notallowed"));
  config->writeValue("main", "allowOSVolumeSave", true);
  config->writeValue("main", "allowOSDiskSave", false);
  EXPECT_FALSE(window->checkSavePath("/usr/share/x"));
  EXPECT_EQ(boxes.back().text, translate("other_savetoOSdisk_notallowed"));
  EXPECT_TRUE(window->checkSavePath(otherDevice() + "/x"));
}

TEST_F(WizardTest, SaveTreeOffersMountedVolumesAndProposesAFolder) {
  // Two mounted volumes as the disk list shows them: one on tmpfs, one holding the home folder.
  auto volume = [](const std::string& name, const std::string& mountPoint) {
    TMountedVolume v;
    v.name = name;
    v.devicePath = "/dev/" + name;
    v.mountPoint = mountPoint;
    return std::unique_ptr<TDisk>(std::make_unique<TWinDisk>(v));
  };
  ASSERT_TRUE(window->diskManager()->addDisk(volume("shmvol", otherDevice())));
  ASSERT_TRUE(window->diskManager()->addDisk(volume("homevol", root)));
  window->updateDiskTreeSaveVol();
  QTreeWidgetItem* shm = nullptr;
  QTreeWidgetItem* home = nullptr;
  for (QTreeWidgetItem* row : window->saveTree()->allRows()) {
    EXPECT_FALSE(TVolumeTreeList::getTreeItemDisk(row)->getFlags() & dfImage);
    if (TVolumeTreeList::getTreeItemDisk(row)->getMountPoint() == otherDevice()) shm = row;
    if (TVolumeTreeList::getTreeItemDisk(row)->getMountPoint() == root) home = row;
  }
  ASSERT_TRUE(shm && home);
  auto* edit = window->findChild<QLineEdit*>("EditSaveVolPath");
  window->saveTree()->setCurrentItem(shm);
  shm->setSelected(true);
  EXPECT_EQ(ss(edit->text()), otherDevice() + "/recovered");
  window->saveTree()->setCurrentItem(home);
  home->setSelected(true);
  std::string homeDir = GetHomeDir();
  if (homeDir.back() == '/') homeDir.pop_back();
  EXPECT_EQ(ss(edit->text()), homeDir + "/recovered") << "the home folder lies on that volume";
  config->writeValue("save", "preferUserPathOnSaveVol", false);
  shm->setSelected(true);
  home->setSelected(true);
  EXPECT_EQ(ss(edit->text()), root + "/recovered");

  // With the image source chosen, the volume holding the image stays a target:
  // the image is the source, not the disk it lies on.
  press("ActionContinue");
  select(imageRow("mbr_fat.img")->child(0));
  window->updateDiskTreeSaveVol();
  bool homeListed = false;
  for (QTreeWidgetItem* row : window->saveTree()->allRows())
    homeListed = homeListed || TVolumeTreeList::getTreeItemDisk(row)->getMountPoint() == root;
  EXPECT_TRUE(homeListed);
}

TEST_F(WizardTest, TheSettingsSaveFolderIsCheckedWhenTheSavePageIsNotShown) {
  const std::string image = root + "/testroot/images/mbr_fat.img";
  window->recovery()->FSavePath = image + "/recovered";  // below the source image itself
  press("ActionContinue");
  select(imageRow("mbr_fat.img")->child(0));
  press("ActionContinue");
  EXPECT_EQ(pageName(), "TabSheetWizardScenario") << "saving asks for a folder later; the scan may go on";
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, translate("other_cannotsavetovolume"));
  // The save page in use: an unsafe folder keeps the wizard there.
  press("ActionGoBack");
  config->writeValue("save", "disableSaveDialog", true);
  select(imageRow("mbr_fat.img")->child(0));
  press("ActionContinue");
  ASSERT_EQ(pageName(), "TabSheetWizardSelectSaveVol");
  window->findChild<QLineEdit*>("EditSaveVolPath")->setText(qs(image + "/recovered"));
  press("ActionContinue");
  EXPECT_EQ(pageName(), "TabSheetWizardSelectSaveVol");
  EXPECT_EQ(boxes.back().text, translate("other_cannotsavetovolume"));
  EXPECT_TRUE(window->findChild<QLineEdit*>("EditSaveVolPath")->text().isEmpty());
  // A folder beside the image, on the same disk, is taken.
  const size_t refusals = boxes.size();
  window->findChild<QLineEdit*>("EditSaveVolPath")->setText(qs(root + "/home/recovered"));
  press("ActionContinue");
  EXPECT_EQ(pageName(), "TabSheetWizardScenario");
  EXPECT_EQ(boxes.size(), refusals);
  EXPECT_EQ(window->recovery()->FSavePath, root + "/home/recovered");
}

TEST_F(WizardTest, ProposedFolderFreeSpaceAndFolderCreation) {
  const struct {
    const char* name;
    bool withDate;
    std::string expected;
  } cases[] = {{"recovered", false, "/base/recovered/"}, {"a:b?c", false, "/base/a_b_c/"}};
  for (const auto& c : cases) {
    config->writeValue("save", "defaultSavePath", std::string(c.name));
    EXPECT_EQ(TSaveVolPage::defaultSavePath("/base"), c.expected);
  }
  config->writeValue("save", "defaultSavePath", std::string("recovered"));
  config->writeValue("save", "addDateTimeToSavePath", true);
  config->writeValue("save", "dateTimeStringFormat", std::string("YYYY-MM-DD hh-nn"));
  const std::string dated = TSaveVolPage::defaultSavePath("/base/");
  EXPECT_EQ(dated.rfind("/base/recovered/ ", 0), 0u) << dated;
  EXPECT_EQ(dated.size(), std::string("/base/recovered/ 2026-12-12_10-30/").size()) << dated;
  EXPECT_EQ(dated[dated.size() - 7], '_') << "the date's blank is made safe";

  auto* edit = window->findChild<QLineEdit*>("EditSaveVolPath");
  edit->setText(qs(otherDevice() + "/new/folder"));
  config->writeValue("save", "minFreeSpaceInSavingPath", std::string("0x7FFFFFFFFFFFFFFF"));
  window->savePage()->checkFreeSpace();
  EXPECT_TRUE(edit->text().isEmpty());
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().caption, "Error");
  config->writeValue("save", "minFreeSpaceInSavingPath", std::string("0"));
  edit->setText(qs(otherDevice() + "/new/folder"));
  window->savePage()->checkFreeSpace();
  EXPECT_FALSE(edit->text().isEmpty());
  window->savePage()->applyPath(window->recovery(), true);
  EXPECT_TRUE(std::filesystem::is_directory(otherDevice() + "/new/folder"));
  EXPECT_EQ(window->recovery()->FSavePath, otherDevice() + "/new/folder");
  // A folder that cannot be made leaves the engine's path as it was.
  std::ofstream(otherDevice() + "/file") << "x";
  edit->setText(qs(otherDevice() + "/file/sub"));
  window->savePage()->applyPath(window->recovery(), true);
  EXPECT_TRUE(edit->text().isEmpty());
  EXPECT_EQ(window->recovery()->FSavePath, otherDevice() + "/new/folder");
}

}  // namespace

namespace {

// Pictures of the wizard's pages for people to look at (<build>/screenshots,
// or VANTREL_SCREENSHOT_DIR: the Xvfb run of tests/ui/CMakeLists.txt).
class WizardScreenshots : public RealWizard {
 protected:
  void configure() override {
    config->writeValue("appname", "long", "Vantrel Data Recovery");
    config->writeValue("save", "disableSaveDialog", true);
  }
  void save(const std::string& name) {
    window->resize(1100, 720);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    const QImage img = window->grab().toImage();
    const char* dir = std::getenv("VANTREL_SCREENSHOT_DIR");
    const QString folder = qs(dir && *dir ? std::string(dir) : buildDir() + "/screenshots");
    QDir().mkpath(folder);
    ASSERT_TRUE(img.save(folder + "/" + qs(name) + ".png"));
  }
};

TEST_F(WizardScreenshots, SourceScenarioAndCheckPages) {
  press("ActionContinue");
  select(samplePartition());
  save("wizard_source");
  press("ActionContinue");
  ASSERT_EQ(pageName(), "TabSheetWizardSelectSaveVol");
  window->findChild<QLineEdit*>("EditSaveVolPath")->setText(qs(otherDevice() + "/recovered"));
  save("wizard_save");
  press("ActionContinue");
  ASSERT_EQ(pageName(), "TabSheetWizardScenario");
  chooseTag(window->scenarioChooser(), 1);
  save("wizard_scenario");
  press("ActionContinue");
  ASSERT_EQ(pageName(), "TabSheetWizardCheck");
  save("wizard_check");
}

}  // namespace
