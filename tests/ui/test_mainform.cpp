// The main window shell: size rules, the action table, menus and the debug
// switch, the first activation, the choosers' items, the device count-down,
// the status bar, the caption and the settings read at creation.
#include <set>

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QTabBar>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeWidget>

#include "platform/processes.h"
#include "disk/disks.h"
#include "eventtestsupport.h"
#include "foundation/encini.h"
#include "ui/main/chooser.h"
#include "ui/wizard/volumetreelist.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class MainForm : public MainWindowTest {
 protected:
  // A window made after the test has set its configuration.
  void makeWindow() override {}
  void open(std::vector<std::string> args = {"vantrel"}) {
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    SetCommandLine(static_cast<int>(argv.size()), argv.data());
    MainWindowTest::makeWindow();
    // The tool bar lays its buttons out (and hides those of hidden actions) in the event loop.
    QCoreApplication::processEvents();
  }
  void TearDown() override {
    const char* none[] = {"tests_ui"};
    SetCommandLine(1, none);
    MainWindowTest::TearDown();
  }
  QWidget* named(const char* name) { return window->findChild<QWidget*>(name); }
  // The window open on the disk page, device events on and the ones of its
  // start answered, with the sample image added to the list.
  TDisk* openOnTheDiskPageWithTheSample() {
    config->writeValue("main", "autoRefreshDevices", true);
    open();
    while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
    window->setWizardContentPage(named("TabSheetWizardSelectVolume"));
    return window->diskManager()->addImageDisk(buildDir() + "/app/samples/images/fat_sample.img", true, false);
  }
};

TEST(MainFormSize, SeventyPercentOfTheScreenAtLeast950By600) {
  const std::pair<QSize, QSize> cases[] = {
      {{1280, 1024}, {950, 717}}, {{1920, 1080}, {1344, 756}}, {{800, 600}, {950, 600}}, {{3840, 2160}, {2688, 1512}}};
  for (const auto& [screen, size] : cases) EXPECT_EQ(TMainForm::initialSize(screen), size) << screen.width();
}

TEST_F(MainForm, OpensWithTheSizeOfItsScreen) {
  open();
  const QSize screen = QGuiApplication::primaryScreen()->size();
  EXPECT_EQ(window->size(), TMainForm::initialSize(screen));
  EXPECT_EQ(window->minimumSize(), QSize(800, 600));
}

TEST_F(MainForm, TheNamedControlsExist) {
  open();
  for (const char* name :
       {"ToolBar1", "PanelSearch", "EditSearch", "ImageSearch", "ImageSpinner", "ImageSearchPopup", "PanelWizardHeader",
        "ImageWizardHeaderStep", "LabelWizardHeaderStep", "ImageWizardHeaderPanel", "LabelWizardHeaderTitle",
        "LabelWizardHeaderText", "PageControlWizardContent", "TabSheetWizardWelcome", "TabSheetWizardSelectVolume",
        "TabSheetWizardSelectSaveVol", "TabSheetWizardScenario", "TabSheetWizardCheck", "TabSheetWizardRecover",
        "PageControlRecover", "TabSheetTable", "TabSheetThumbnails", "PanelTreeViewRecover",
        "TabSheetWizardDiskDiags", "TabSheetWizardDiskTools", "TabSheetResumeSessions", "PageControlWizardNavigation",
        "TabSheetWizardNavigation", "BitBtnWizardBack", "BitBtnWizardContinue", "GroupBoxLegend",
        "TabSheetWizardProgress", "TabSheetWizardBlank", "StatusBar1", "ToolButtonOptions", "ToolButtonHelp",
        "ToolButtonRAID", "ToolButtonZFS", "ToolButtonResumeSessions", "ToolButtonSave", "ToolButtonEmail",
        "ToolButtonOpenSavePath", "ToolButtonWipe", "ToolButtonCreateImageFile", "ToolButtonLoadImageFile",
        "PanelDiskMap", "PanelDiskMapLegend", "MemoLog", "ScenarioChooser", "DiskToolsChooser"})
    EXPECT_NE(named(name), nullptr) << name;
  for (const char* name : {"TimerStatus", "TimerSpinner", "TimerSearchKeyword", "TimerUSBUpdate"})
    EXPECT_NE(window->findChild<QTimer*>(name), nullptr) << name;
  EXPECT_EQ(window->findChild<QTimer*>("TimerStatus")->interval(), 5000);
  EXPECT_TRUE(window->findChild<QTimer*>("TimerStatus")->isActive());
  EXPECT_EQ(window->findChild<QTimer*>("TimerSpinner")->interval(), 100);
  EXPECT_FALSE(window->findChild<QTimer*>("TimerSpinner")->isActive());
  // The status panels have their design widths where the window has room
  // (a longer text widens its panel; a narrow window takes from their empty
  // space, StatusBarAndCaption): no disk errors, the short swap text and the
  // message counters fit theirs.
  window->resize(1600, window->height());
  QCoreApplication::processEvents();
  const int widths[] = {130, 268, 310, 120, 120};
  for (int i = 0; i < 5; ++i) {
    const QLabel* panel = window->findChild<QLabel*>(QString("StatusPanel%1").arg(i));
    EXPECT_GE(panel->width(), widths[i]) << i;
    if (i == 0 || i == 2 || i == 4) {
      EXPECT_EQ(panel->width(), widths[i]) << i << ": " << ss(panel->text());
    }
  }
  EXPECT_EQ(static_cast<QLineEdit*>(named("EditSearch"))->maxLength(), 1024);
}

// One row per action: caption, hint, shortcut and visibility key.
TEST_F(MainForm, EveryActionHasItsTextsShortcutAndVisibility) {
  open();
  TEncryptedIniFile en;
  en.setText(vantrel::testing::readFile(sourceDir() + "/resources/lang/en.lif"));
  ASSERT_EQ(MainActionTable().size(), 49u);
  for (const TMainActionSpec& spec : MainActionTable()) {
    QAction* a = window->action(spec.name);
    ASSERT_NE(a, nullptr) << spec.name;
    if (*spec.caption) {
      EXPECT_TRUE(en.valueExists("main", spec.caption)) << spec.caption;
      EXPECT_EQ(ss(a->text()), translate(spec.caption)) << spec.name;
    }
    if (*spec.hint) {
      EXPECT_TRUE(en.valueExists("main", spec.hint)) << spec.hint;
      EXPECT_EQ(ss(a->toolTip()), translate(spec.hint)) << spec.name;
    }
    EXPECT_EQ(a->shortcut(), QKeySequence(spec.shortcut)) << spec.name;
    // The tool bar of each wizard page shows these only on their pages; the
    // item actions that need a current item are hidden until one is chosen.
    static const std::set<std::string> pageActions = {"ActionGoBack", "ActionReconstructRAID", "ActionReconstructZFS",
                                                      "ActionResumeSessions",  "ActionSave",
                                                      "ActionOpenSavePath",    "ActionWipeItem"};
    static const std::set<std::string> itemActions = {"ActionExportEFS", "ActionImportEFS", "ActionResizeItem",
                                                      "ActionRenameItem", "ActionView"};
    // Consoles of another system: no certificate manager here, disk
    // management only where GNOME Disks is installed.
    if (std::string(spec.name) == "ActionCertMgr") {
      EXPECT_FALSE(a->isVisible());
    } else if (std::string(spec.name) == "ActionOSDiskAdmin") {
      EXPECT_EQ(a->isVisible(), !FindProgramInPath("gnome-disks").empty());
    } else if (itemActions.count(spec.name)) {
      EXPECT_FALSE(a->isVisible()) << spec.name;
    } else if (!pageActions.count(spec.name)) {
      EXPECT_EQ(a->isVisible(), !*spec.visibilityKey || spec.visibleByDefault) << spec.name;
    }
  }
  // The irregular keys are matched exactly.
  EXPECT_EQ(window->action("ActionSave")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
  EXPECT_EQ(window->action("ActionHelp")->shortcut(), QKeySequence(Qt::Key_F1));
  EXPECT_EQ(window->action("ActionProperties")->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Return));
}

TEST_F(MainForm, VisibilityKeysTurnActionsAround) {
  for (const TMainActionSpec& spec : MainActionTable())
    if (*spec.visibilityKey) config->writeValue("main", spec.visibilityKey, !spec.visibleByDefault);
  open();
  for (const TMainActionSpec& spec : MainActionTable()) {
    if (!*spec.visibilityKey) continue;
    EXPECT_EQ(window->action(spec.name)->isVisible(), !spec.visibleByDefault) << spec.visibilityKey;
  }
  EXPECT_FALSE(window->action("ActionRefreshDiskTree")->isVisible()) << "ActionrefreshdiskTreeVisible";
  EXPECT_FALSE(window->action("ActionCleanupDisk")->isVisible()) << "actionCleanUpDiskVisible";
  EXPECT_TRUE(window->action("ActionEmailRec")->isVisible());
  // The tool button of a hidden action is hidden with it.
  EXPECT_FALSE(named("ToolButtonOptions")->isVisible());
  EXPECT_TRUE(named("ToolButtonEmail")->isVisible());
}

TEST_F(MainForm, ToolButtonKeys) {
  config->writeValue("main", "ToolButtonRaidVisible", false);
  open();
  window->action("ActionContinue")->trigger();  // the source page offers the RAID action
  QCoreApplication::processEvents();
  EXPECT_FALSE(named("ToolButtonRAID")->isVisible());
  EXPECT_TRUE(window->action("ActionReconstructRAID")->isVisible()) << "only the button goes";
  EXPECT_TRUE(named("ToolButtonZFS")->isVisible());
  EXPECT_FALSE(named("ToolButtonEmail")->isVisible()) << "actionEmailRecVisible is false by default";
}

// A tool button is usable exactly when its action is: one that shows again
// when its page comes back must not look enabled for an action that is not
// (Create image without a chosen disk looked usable and did nothing).
TEST_F(MainForm, ToolButtonsAreEnabledAsTheirActionsOnEveryPage) {
  open();
  auto buttonsFollowActions = [this](const char* page) {
    for (QToolButton* b : window->findChildren<QToolButton*>()) {
      if (!b->objectName().startsWith("ToolButton") || !b->defaultAction() || !b->isVisibleTo(window.get())) continue;
      EXPECT_EQ(b->isEnabled(), b->defaultAction()->isEnabled()) << page << ": " << ss(b->objectName());
    }
  };
  auto* createImage = window->findChild<QToolButton*>("ToolButtonCreateImageFile");
  ASSERT_NE(createImage, nullptr);
  buttonsFollowActions("welcome");
  window->action("ActionContinue")->trigger();
  QCoreApplication::processEvents();
  ASSERT_EQ(window->currentWizardPage(), TWizardPage::SelectVolume);
  ASSERT_TRUE(createImage->isVisibleTo(window.get()));
  buttonsFollowActions("source page, no disk chosen");
  EXPECT_FALSE(createImage->isEnabled());

  const std::string image = buildDir() + "/app/samples/images/fat_sample.img";
  window->openFileDialog = [image](const std::string&, const std::string&, const std::string&) { return image; };
  window->action("ActionLoadImageFile")->trigger();
  QCoreApplication::processEvents();
  buttonsFollowActions("source page, opened image chosen");
  EXPECT_TRUE(createImage->isEnabled());

  // Back to the welcome page and forward again: the choice is cleared.
  while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  window->action("ActionGoBack")->trigger();
  QCoreApplication::processEvents();
  ASSERT_EQ(window->currentWizardPage(), TWizardPage::Welcome);
  buttonsFollowActions("welcome again");
  window->action("ActionContinue")->trigger();
  QCoreApplication::processEvents();
  ASSERT_EQ(window->currentWizardPage(), TWizardPage::SelectVolume);
  buttonsFollowActions("source page again");
  EXPECT_FALSE(createImage->isEnabled());
}

TEST_F(MainForm, DebugSwitchInAnyLetterCase) {
  for (const char* arg : {"-debug", "-DEBUG", "-DeBuG"}) {
    log.clear();
    open({"vantrel", arg});
    EXPECT_TRUE(window->findChild<QMenu*>("MenuItemDebug")->menuAction()->isVisible()) << arg;
    EXPECT_EQ(GetLogger()->level(), TLogLevel::DEBUG) << arg;
    FreeOtherForms();
    window.reset();
  }
  GetLogger()->setLogLevel(TLogLevel::INFO);
  open({"vantrel", "-debugx"});
  EXPECT_FALSE(window->findChild<QMenu*>("MenuItemDebug")->menuAction()->isVisible());
  EXPECT_EQ(GetLogger()->level(), TLogLevel::INFO);
}

TEST_F(MainForm, MenusCarryTheirActions) {
  open();
  EXPECT_EQ(ss(window->findChild<QMenu*>("MenuItemFile")->title()), "&File");
  auto names = [](QMenu* m) {
    std::vector<std::string> n;
    for (QAction* a : m->actions()) n.push_back(a->isSeparator() ? "-" : ss(a->objectName()));
    return n;
  };
  EXPECT_EQ(names(window->findChild<QMenu*>("MenuItemFile")),
            (std::vector<std::string>{"ActionRefreshDiskTree", "-", "ActionSaveFolderReport", "-",
                                      "ActionCreateImageFile", "ActionLoadImageFile", "-", "ActionExit"}));
  EXPECT_EQ(names(window->findChild<QMenu*>("MenuItemHelp")),
            (std::vector<std::string>{"ActionHelp", "-", "ActionAbout"}));
  EXPECT_FALSE(window->findChild<QMenu*>("MenuItemExpert")->menuAction()->isVisible());
  EXPECT_EQ(ss(window->action("MenuItemOpen")->text()), "Open");
}

TEST_F(MainForm, ExpertModeShowsTheExpertMenuAndTheSourceTabs) {
  config->writeValue("optionsform", "expertMode", true);
  open();
  EXPECT_TRUE(window->findChild<QMenu*>("MenuItemExpert")->menuAction()->isVisible());
  auto* tabs = window->findChild<QTabBar*>("TabControlSelVol");
  ASSERT_EQ(tabs->count(), 10);
  EXPECT_EQ(ss(tabs->tabText(0)), "System");
  EXPECT_EQ(ss(tabs->tabText(9)), "All");
  // The tabs filter the disk list, so the source page shows them: hidden,
  // the list kept to the machine's disks with no way to the image files.
  window->action("ActionContinue")->trigger();
  QCoreApplication::processEvents();
  ASSERT_EQ(window->currentWizardPage(), TWizardPage::SelectVolume);
  EXPECT_TRUE(tabs->isVisible());
  EXPECT_GT(tabs->height(), 0);
}

TEST_F(MainForm, TheFirstActivationRunsOnce) {
  open();
  EXPECT_TRUE(window->firstActivationDone());
  const int tools = window->diskToolsChooser()->count();
  log.clear();
  window->FormActivate();
  EXPECT_FALSE(log.has(TLogLevel::INFO, "TMainForm.FormActivate"));
  EXPECT_FALSE(log.has(TLogLevel::INFO, "TMainForm.initWizardPageContents"));
  EXPECT_EQ(window->diskToolsChooser()->count(), tools);
}

TEST_F(MainForm, DiskToolItemsFollowTheirKeys) {
  open();
  ASSERT_EQ(window->diskToolsChooser()->count(), 7);
  FreeOtherForms();
  window.reset();
  config->writeValue("main", "actionCopyDiskVisible", false);
  open();
  TChooser* c = window->diskToolsChooser();
  ASSERT_EQ(c->count(), 6);
  const int tags[] = {0, 1, 3, 4, 5, 6};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(c->getItem(i)->Tag, tags[i]);
    EXPECT_EQ(c->getItem(i)->ImageIndex, tags[i]);
  }
  EXPECT_EQ(c->getItem(2)->Caption, "Clean up free space");
  EXPECT_FALSE(window->action("ActionCopyDisk")->isVisible());
  EXPECT_EQ(window->imageList("ImageListDiskTools")->count(), 7);
  EXPECT_EQ(window->imageList("ImageListScenarioTypes")->count(), 8);
  EXPECT_EQ(window->imageList("ImageListRecoveryItem")->count(), 9);
}

TEST_F(MainForm, ChooserOrientation) {
  const std::pair<const char*, int> cases[] = {{"VERTICAL", 1}, {"Horizontal", 0}, {"diagonal", 0}};
  for (const auto& [value, orientation] : cases) {
    config->writeValue("main", "chooserOrientation", value);
    open();
    EXPECT_EQ(window->scenarioChooser()->fOrientation, orientation) << value;
    EXPECT_EQ(window->diskToolsChooser()->fOrientation, orientation) << value;
    FreeOtherForms();
    window.reset();
  }
}

TEST_F(MainForm, WelcomePageAndThumbnailsSwitches) {
  config->writeValue("appname", "long", "Vantrel Data Recovery");
  open();
  EXPECT_EQ(window->contentPage(), named("TabSheetWizardWelcome"));
  EXPECT_FALSE(named("PanelWizardHeader")->isVisible());
  auto* recover = window->findChild<QTabWidget*>("PageControlRecover");
  EXPECT_FALSE(recover->isTabVisible(recover->indexOf(named("TabSheetThumbnails"))));
  EXPECT_EQ(ss(window->findChild<QLabel*>("LabelWizardWelcome1")->text()), "Welcome to Vantrel Data Recovery");
  FreeOtherForms();
  window.reset();
  config->writeValue("main", "wiz_enable_welcome", false);
  config->writeValue("thumbnailbrowser", "enable", true);
  open();
  EXPECT_EQ(window->contentPage(), named("TabSheetWizardSelectVolume"));
  recover = window->findChild<QTabWidget*>("PageControlRecover");
  EXPECT_TRUE(recover->isTabVisible(recover->indexOf(named("TabSheetThumbnails"))));
}

TEST_F(MainForm, DeviceCountDown) {
  open();
  while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  window->addDeviceUpdateTicks(0);
  window->addDeviceUpdateTicks(-3);
  EXPECT_EQ(window->deviceUpdateCount(), 0);
  window->addDeviceUpdateTicks(5);
  window->addDeviceUpdateTicks(5);
  EXPECT_EQ(window->deviceUpdateCount(), 10);
  auto* timer = window->findChild<QTimer*>("TimerUSBUpdate");
  EXPECT_TRUE(timer->isActive());
  for (int i = 0; i < 9; ++i) window->TimerUSBUpdateTimer();
  EXPECT_EQ(window->deviceUpdateCount(), 1);
  EXPECT_TRUE(timer->isActive());
  window->TimerUSBUpdateTimer();
  EXPECT_EQ(window->deviceUpdateCount(), 0);
  EXPECT_FALSE(timer->isActive());
}

TEST_F(MainForm, DeviceEventsRefreshOnlyOnTheFirstPagesWhenAllowed) {
  open();
  while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  config->writeValue("main", "autoRefreshDevices", false);
  window->DevicePlugInOutEvent();
  EXPECT_EQ(window->deviceUpdateCount(), 0);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "plugin/out event occured. AutoRefreshDevices=0"));
  config->writeValue("main", "autoRefreshDevices", true);
  window->setWizardContentPage(named("TabSheetWizardScenario"));
  window->DevicePlugInOutEvent();
  EXPECT_EQ(window->deviceUpdateCount(), 0) << "not on the welcome or source page";
  window->setWizardContentPage(named("TabSheetWizardWelcome"));
  log.clear();
  window->DevicePlugInOutEvent();
  EXPECT_EQ(window->deviceUpdateCount(), 5);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TMainForm.ActionRefreshDiskTree"));
}

// A device event waits two seconds, the window answering, before it reads the
// disks again. A user who goes on meanwhile (to the scenario page, or into a
// scan) keeps the chosen disk: the re-read dropped it, and with it the lost
// volume chosen, under the next pages.
TEST_F(MainForm, ADeviceEventLeavesThePageTheUserWentToDuringItsWait) {
  TDisk* disk = openOnTheDiskPageWithTheSample();
  ASSERT_NE(disk, nullptr);
  window->selectSourceDisk(disk);
  SetProcessMessagesHook([] { QCoreApplication::processEvents(); });
  QTimer::singleShot(300, window.get(), [this] { window->setWizardContentPage(named("TabSheetWizardScenario")); });
  log.clear();
  window->DevicePlugInOutEvent();
  SetProcessMessagesHook(nullptr);
  EXPECT_EQ(window->currentWizardPage(), TWizardPage::Scenario) << log.dump();
  EXPECT_FALSE(log.has(TLogLevel::INFO, "TMainForm.ActionRefreshDiskTree")) << "the disks were read again";
  EXPECT_EQ(window->selectedDisk(), disk);
}

// A device that comes or goes while a later page or a job is shown leaves the
// list alone then, but the list is read again once it is shown: otherwise it
// named a device node that now holds another medium (a loop device bound to
// another image, a card swapped), and opening that row read the new medium
// with the old size, its missing blocks counted as bad ones.
TEST_F(MainForm, ADeviceEventOnALaterPageReadsTheDisksWhenTheListIsShownAgain) {
  TDisk* disk = openOnTheDiskPageWithTheSample();
  ASSERT_NE(disk, nullptr);
  // The list shows the opened image (the opened image stays the same disk),
  // whatever devices this machine has: an empty list is read on every visit.
  window->ActionRefreshDiskTreeExecute();
  ASSERT_EQ(window->diskManager()->getDiskByID(disk->getID()), disk);
  ASSERT_GT(window->sourceTree()->topLevelItemCount(), 0);
  window->selectSourceDisk(disk);
  auto pageName = [this] { return ss(window->findChild<QStackedWidget*>("PageControlWizardContent")->currentWidget()->objectName()); };
  window->action("ActionContinue")->trigger();
  ASSERT_EQ(pageName(), "TabSheetWizardScenario");
  log.clear();
  window->DevicePlugInOutEvent();
  EXPECT_FALSE(log.has(TLogLevel::INFO, "TMainForm.ActionRefreshDiskTree")) << "read under the scenario page";
  EXPECT_EQ(window->selectedDisk(), disk);

  SetProcessMessagesHook([] { QCoreApplication::processEvents(); });
  auto backAndWait = [&](int ms) {
    window->action("ActionGoBack")->trigger();
    QElapsedTimer waited;
    waited.start();
    while (!log.has(TLogLevel::INFO, "TMainForm.refreshdiskTreeSelVol") && waited.elapsed() < ms)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  };
  backAndWait(8000);
  EXPECT_EQ(pageName(), "TabSheetWizardSelectVolume");
  EXPECT_TRUE(log.has(TLogLevel::INFO, "devices changed while the disk list was not shown")) << log.dump();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TMainForm.refreshdiskTreeSelVol")) << "the list was not read again";
  SetProcessMessagesHook(nullptr);
}

// A device event while a modal dialog is open (the RAID dialog offers the
// listed disks and holds the ones chosen as members) leaves the list alone:
// reading it again freed those disks under the dialog, whose next step read
// them. The list is read once the dialog has closed.
TEST_F(MainForm, ADeviceEventUnderAModalDialogWaitsForTheDialog) {
  TDisk* disk = openOnTheDiskPageWithTheSample();
  ASSERT_NE(disk, nullptr);
  QDialog dialog(window.get());
  dialog.setModal(true);
  dialog.show();
  QCoreApplication::processEvents();
  ASSERT_EQ(QApplication::activeModalWidget(), &dialog);
  log.clear();
  window->DevicePlugInOutEvent();
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_FALSE(log.has(TLogLevel::INFO, "TMainForm.ActionRefreshDiskTree")) << "the disks were read under the dialog";
  EXPECT_EQ(window->deviceUpdateCount(), 0);
  dialog.close();
  waited.restart();
  while (!log.has(TLogLevel::INFO, "TMainForm.ActionRefreshDiskTree") && waited.elapsed() < 8000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TMainForm.ActionRefreshDiskTree")) << "read once the dialog closed";
}

// A device event that comes while the question of an earlier one is open (a
// stick's disk and its partitions arrive together, a card reader reports its
// slots) is answered by that question: a user who said No to reading the
// disks again, to keep the lost volumes found, is not asked the same again
// at once, once for each event that came meanwhile.
TEST_F(MainForm, ADeviceEventWhileItsQuestionIsOpenIsAnsweredByIt) {
  TDisk* disk = openOnTheDiskPageWithTheSample();
  ASSERT_NE(disk, nullptr);
  disk->setLost(true);
  SetProcessMessagesHook([] { QCoreApplication::processEvents(); });
  int asked = 0;
  onBox = [&](const TMessageDlgRequest& r) {
    if (r.text != translate("other_confirmrefreshdisklist")) return;
    // Two more events, while the question is open.
    if (++asked == 1) {
      window->DevicePlugInOutEvent();
      window->DevicePlugInOutEvent();
    }
  };
  answers = {mrNo, mrNo, mrNo};
  window->DevicePlugInOutEvent();
  SetProcessMessagesHook(nullptr);
  onBox = nullptr;
  EXPECT_EQ(asked, 1) << log.dump();
  EXPECT_EQ(window->diskManager()->getDiskByID(disk->getID()), disk) << "the lost volume was dropped";
  // A later event asks again.
  answers = {mrNo};
  while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  window->DevicePlugInOutEvent();
  EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(MainForm, StatusBarAndCaption) {
  config->writeValue("version", "major", "1");
  config->writeValue("version", "minor", "2");
  config->writeValue("version", "build", "0x10");
  config->writeValue("version", "revision", "4");
  config->writeValue("appname", "long", "Vantrel Test");
  open();
  EXPECT_EQ(ss(window->windowTitle()), "Vantrel Test (1.2.16.4)");
  window->TimerStatusTimer();
  EXPECT_EQ(window->statusPanelText(0), "") << "no source disk";
  EXPECT_EQ(window->statusPanelText(1).rfind("Free memory: ", 0), 0u) << window->statusPanelText(1);
  EXPECT_NE(window->statusPanelText(1).find(" of "), std::string::npos);
  const std::string swap = window->statusPanelText(2);
  EXPECT_TRUE(swap == "No swap" || (swap.rfind("Free swap: ", 0) == 0 && swap.find(" of ") != std::string::npos))
      << swap;
  // No swap is said so, not shown as "0.00Bytes of 1.00Bytes".
  EXPECT_EQ(TMainForm::swapStatusText(0, 0), "No swap");
  EXPECT_EQ(TMainForm::swapStatusText(512LL << 20, 1LL << 30).rfind("Free swap: ", 0), 0u);
  EXPECT_NE(TMainForm::swapStatusText(512LL << 20, 1LL << 30).find(" of "), std::string::npos);
  EXPECT_EQ(window->statusPanelText(3).rfind("r", 0), 0u);
  const std::string counters = window->statusPanelText(4);
  EXPECT_EQ(counters.substr(counters.find(',')), ", 0") << counters;
  EXPECT_GT(std::stoll(counters), 0) << "lines logged so far";
  // Each panel shows its whole text: fixed widths cut the free memory after
  // "(96.97 %" and the revision after "linux-x86" in a window of 1600 pixels,
  // and the least widths cut them again in the window of a 1024 x 768 screen.
  const int smallest = TMainForm::initialSize({1024, 768}).width();
  for (const int width : {1600, smallest}) {
    window->resize(width, window->height());
    QCoreApplication::processEvents();
    ASSERT_EQ(window->width(), width);
    for (int i = 0; i < 5; ++i) {
      auto* panel = window->findChild<QLabel*>(QString("StatusPanel%1").arg(i));
      ASSERT_NE(panel, nullptr) << i;
      const int text = panel->fontMetrics().horizontalAdvance(panel->text());
      EXPECT_GE(panel->contentsRect().width(), text) << width << ": " << ss(panel->text());
    }
  }
}

// In the window of a 1024 x 768 screen the properties beside the disk list
// show each value whole (scrolled to sideways where the pane is narrower):
// the value column, stretched over what the names left, cut the
// partition's identifier.
TEST_F(MainForm, TheDiskPropertiesShowWholeValuesInTheSmallestWindow) {
  TDisk* disk = openOnTheDiskPageWithTheSample();
  ASSERT_NE(disk, nullptr);
  ASSERT_GT(disk->getPartitionCount(), 0);
  const QSize smallest = TMainForm::initialSize({1024, 768});
  window->resize(smallest);
  QCoreApplication::processEvents();
  ASSERT_EQ(window->size(), smallest);
  auto* pane = window->findChild<QTreeWidget*>("DiskInformationList");
  ASSERT_NE(pane, nullptr);
  for (TDisk* shown : {disk, disk->getPartition(0)}) {
    window->selectSourceDisk(shown);
    QCoreApplication::processEvents();
    ASSERT_GT(pane->topLevelItemCount(), 0) << shown->getName();
    EXPECT_GE(pane->columnWidth(0) + pane->columnWidth(1), pane->viewport()->width()) << "the rows fill the pane";
    for (int row = 0; row < pane->topLevelItemCount(); ++row) {
      QTreeWidgetItem* item = pane->topLevelItem(row);
      const QRect cell = pane->visualRect(pane->model()->index(row, 1));
      const int text = pane->fontMetrics().horizontalAdvance(item->text(1));
      EXPECT_GE(cell.width(), text) << ss(item->text(0)) << " = " << ss(item->text(1));
    }
  }
}

TEST_F(MainForm, ColoursFromTheConfiguration) {
  config->writeValue("main", "wizardBGColor", "0x00336699");  // blue 0x33, green 0x66, red 0x99
  config->writeValue("main", "wizardHeaderBGColor", "purple");
  open();
  const QColor welcome = named("PanelWizardWelcome")->palette().color(QPalette::Window);
  EXPECT_EQ(welcome, QColor(0x99, 0x66, 0x33));
  EXPECT_EQ(named("PanelWizardWelcomeImagePanel")->palette().color(QPalette::Window), welcome)
      << "the image panel takes the welcome colour by default";
  EXPECT_EQ(named("PanelWizardScenario")->palette().color(QPalette::Window), welcome);
  EXPECT_EQ(named("PanelWizardHeader")->palette().color(QPalette::Window), QColor(255, 255, 255))
      << "an unknown colour keeps the design colour";
}

TEST_F(MainForm, CacheSizesOnlyInPairsAndWhenAllowed) {
  config->writeValue("cache", "Fixed_cachesize", "1048576");
  config->writeValue("cache", "Fixed_readaheadsize", "65536");
  open();
  const TCacheSize defaults = window->recovery()->getCacheSize(static_cast<int>(TDiskType::Fixed));
  EXPECT_NE(defaults.cacheSize, 1048576) << "not allowed: not read";
  FreeOtherForms();
  window.reset();
  config->writeValue("cache", "allowDefaultCacheSizesOverride", true);
  config->writeValue("cache", "Removable_cachesize", "2097152");
  config->writeValue("cache", "Removable_readaheadsize", "0");
  open();
  const TCacheSize fixed = window->recovery()->getCacheSize(static_cast<int>(TDiskType::Fixed));
  EXPECT_EQ(fixed.cacheSize, 1048576);
  EXPECT_EQ(fixed.readAheadSize, 65536);
  EXPECT_NE(window->recovery()->getCacheSize(static_cast<int>(TDiskType::Removable)).cacheSize, 2097152)
      << "a read-ahead of 0 keeps the engine's sizes";
}

TEST_F(MainForm, TheTemporaryFolderStaysUnlessAsked) {
  open();
  const std::string temp = window->recovery()->FTempPath;
  ASSERT_FALSE(temp.empty());
  ::mkdir(temp.c_str(), 0700);
  window->DeleteTempPath();
  EXPECT_TRUE(QFileInfo(qs(temp)).isDir());
  config->writeValue("main", "deleteTempPath", true);
  window->DeleteTempPath();
  EXPECT_FALSE(QFileInfo(qs(temp)).exists());
}

TEST_F(MainForm, SpinnerFramesCycle) {
  open();
  window->showSpinner(true);
  EXPECT_TRUE(named("ImageSpinner")->isVisibleTo(window.get()) || !named("PanelSearch")->isVisible());
  EXPECT_TRUE(window->findChild<QTimer*>("TimerSpinner")->isActive());
  auto* spinner = window->findChild<QLabel*>("ImageSpinner");
  const QImage first = spinner->pixmap().toImage();
  for (int i = 0; i < 8; ++i) window->TimerSpinnerTimer();
  // Eight frames: after eight ticks the ninth shows the first frame again.
  window->TimerSpinnerTimer();
  const QImage again = spinner->pixmap().toImage();
  window->TimerSpinnerTimer();
  EXPECT_EQ(again, window->imageList("ImageListSpinner")->get(0).toImage());
  EXPECT_NE(spinner->pixmap().toImage(), again);
  (void)first;
  window->showSpinner(false);
  EXPECT_FALSE(window->findChild<QTimer*>("TimerSpinner")->isActive());
}

TEST_F(MainForm, LogMirrorIsQuietWithoutADiagnosticsScan) {
  open();
  LogFmt(TLogLevel::INFO, "a line for the mirror");
  waitFor([] { return false; }, 50);
  EXPECT_TRUE(window->findChild<QPlainTextEdit*>("MemoLog")->toPlainText().isEmpty());
}

TEST_F(MainForm, ClosingLogsAndDestroyingFreesTheEngineFirst) {
  open();
  window->close();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "FormCloseQuery"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TMainForm.FormClose"));
  log.clear();
  FreeOtherForms();
  window.reset();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TMainForm.FormDestroy"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TRecovery > destroy"));
}

}  // namespace
