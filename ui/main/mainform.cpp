#include "ui/main/mainform.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QScopedValueRollback>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "disk/cacheddisk.h"
#include "disk/devicedet.h"
#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/recoverythread.h"
#include "engine/volumemodel.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"
#include "platform/processes.h"
#include "ui/main/diskdiags.h"
#include "ui/dialogs/pendingdialogs.h"
#include "ui/reports/badblkspopup.h"
#include "ui/main/appforms.h"
#include "ui/raid/raidform.h"
#include "ui/main/chooser.h"
#include "ui/main/loglinequeue.h"
#include "ui/main/mainthreadinvoker.h"
#include "ui/common/pictures.h"
#include "ui/results/resultsview.h"
#include "ui/main/progressfrm.h"
#include "ui/thumbs/thumbbrowser.h"
#include "ui/viewers/pendingviewers.h"
#include "ui/wizard/diagspage.h"
#include "ui/wizard/checkpage.h"
#include "ui/wizard/savevolpage.h"
#include "ui/wizard/sourcepage.h"
#include "ui/wizard/welcomepage.h"
#include "ui/wizard/scenariopage.h"
#include "ui/wizard/disktoolspage.h"
#include "ui/wizard/resumepage.h"
// Generated at build time (foundation/revision.cmake).
#include "foundation/revision.h"

namespace vantrel {

namespace {

// The colours of the form design.
const QColor kHeaderColor(0xFF, 0xFF, 0xFF);

// A 16 x 16 frame of the busy spinner: twelve spokes, the brightest at the frame's angle.
QPixmap spinnerFrame(int frame, int frames) {
  QPixmap p(16, 16);
  p.fill(Qt::transparent);
  QPainter painter(&p);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(8, 8);
  for (int i = 0; i < 12; ++i) {
    const int age = (12 + i - frame * 12 / frames) % 12;
    painter.setPen(QPen(QColor(40, 90, 160, 255 - age * 18), 2, Qt::SolidLine, Qt::RoundCap));
    painter.save();
    painter.rotate(i * 30);
    painter.drawLine(0, -3, 0, -7);
    painter.restore();
  }
  return p;
}

// A status-bar panel that asks for its design width where there is room and
// gives up only its empty part where there is not: with the design widths as
// fixed least widths, a window of 950 pixels (a 1024 x 768 screen) cut the
// free memory before its closing ")" and the revision after "linux-x8",
// while the swap panel beside them stood mostly empty.
class TStatusPanel : public QLabel {
 public:
  TStatusPanel(int designWidth, QWidget* parent) : QLabel(parent), designWidth_(designWidth) {}
  QSize sizeHint() const override {
    QSize s = QLabel::sizeHint();
    s.setWidth(std::max(s.width(), designWidth_));
    return s;
  }

 private:
  int designWidth_;
};

}  // namespace

QSize TMainForm::initialSize(const QSize& screen) {
  const int w = std::max(950, static_cast<int>(std::lround(0.7 * screen.width())));
  const int h = std::max(600, static_cast<int>(std::lround(0.7 * screen.height())));
  return {w, h};
}

TMainForm::TMainForm(QWidget* parent, const TEngineFactory& makeEngine) : QMainWindow(parent) {
  setObjectName("MainForm");
  LogFmt(TLogLevel::INFO, "TMainForm.FormCreate");
  if (TLogger* l = GetLogger()) l->enterMethod();
  fInvoker = new TQtMainThreadInvoker(this);
  fLogLines = new TLogLineQueue([this](TLogLevel level, const std::string& text) { handleLogLine(level, text); }, this);

  // 1. Every file-system reader.
  registerFileSystems();

  // 2. The shell-icon lists; the small list decides for all three.
  const bool shellIcons = ConfigReadBool("main", "SystemIconsEnabled", false) && !HasCmdLineSwitch("-disableicons");
  ImageListRecoveryItem = std::make_unique<TSystemImageList>(0, shellIcons);
  ImageListRecoveryItemLarge = std::make_unique<TSystemImageList>(4, shellIcons);
  ImageListRecoveryItemJumbo = std::make_unique<TSystemImageList>(5, shellIcons);
  imageLists_["ImageListActions"] = std::make_unique<TImageList>(32, 32);
  imageLists_["ImageListSpinner"] = std::make_unique<TImageList>(16, 16);
  for (int i = 0; i < 8; ++i) imageLists_["ImageListSpinner"]->add(spinnerFrame(i, 8));

  buildActions();
  buildMenus();
  buildToolBar();
  auto* central = new QWidget(this);
  central->setObjectName("CentralWidget");
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  setCentralWidget(central);
  buildHeader();
  buildPages();
  buildNavigation();
  column->addWidget(PanelWizardHeader);
  column->addWidget(PageControlWizardContent, 1);
  column->addWidget(PageControlWizardNavigation);
  buildStatusBar();
  buildTimers();
  buildResultViews();

  // 3.-7. Colours, tool buttons, state and size.
  applyWindowSettings();


  // 9.-12. The disk manager, the engine and the log sink.
  createEngine(makeEngine);

  // 13. No current item.
  setCurrItem(nullptr);
  UpdateActionStatus();

  // 14. Device arrival and removal, watched on this thread.
  openDeviceChange();
  fDeviceUpdateCount = 0;

  // 15. The actions' handlers and the pages' wiring; the engine's surface
  // scanner with its events on the diagnostics page (tests hand over their
  // own through the page).
  connectActions();
  wirePages();

  LogFmt(TLogLevel::INFO, "Form1.FormCreate done");
  if (TLogger* l = GetLogger()) l->leaveMethod();
}

void TMainForm::applyWindowSettings() {
  // 3. Colours.
  auto colorOf = [](QWidget* w) { return w->palette().color(QPalette::Window); };
  SetPanelColor(PanelWizardHeader, ColorFromBGR(ConfigReadInt64("main", "wizardHeaderBGColor",
                                                                ColorToBGR(colorOf(PanelWizardHeader)))));
  QWidget* welcome = findChild<QWidget*>("PanelWizardWelcome");
  SetPanelColor(welcome, ColorFromBGR(ConfigReadInt64("main", "wizardBGColor", ColorToBGR(colorOf(welcome)))));
  SetPanelColor(findChild<QWidget*>("PanelWizardWelcomeImagePanel"),
                ColorFromBGR(ConfigReadInt64("main", "wizardWelcomeImageBGColor", ColorToBGR(colorOf(welcome)))));
  for (const char* name : {"PanelWizardSelectSaveVol", "PanelWizardSelectVolume", "PanelWizardScenario",
                           "PanelScenarioDetails", "PanelWizardCheck", "PanelWizardDiskTools"})
    SetPanelColor(findChild<QWidget*>(name), colorOf(welcome));
  findChild<QWidget*>("PanelScenarioDetails")->setVisible(ConfigReadBool("main", "PanelScenarioDetailsVisible", true));

  // 4. Header hidden, the welcome page shown; page controls have no tabs.
  PanelWizardHeader->hide();
  PageControlWizardContent->setCurrentWidget(wizardSheet(TWizardPage::Welcome));

  // 5. Tool buttons the configuration may hide.
  setToolButtonAllowed("ToolButtonOptions", ConfigReadBool("main", "ToolButtonOptionsVisible", true));
  setToolButtonAllowed("ToolButtonRAID", ConfigReadBool("main", "ToolButtonRaidVisible", true));
  setToolButtonAllowed("ToolButtonSave", ConfigReadBool("main", "ToolButtonSaveVisible", true));

  // 6. State.
  fSilentSave = false;
  findChild<QWidget*>("CheckBoxScenarioUDF")->hide();
  fFirstActivation = true;
  fSpinnerFrame = 0;
  fSearchHintShown = true;
  fPrevContentPage = nullptr;
  fScanned = false;
  fSavedStatusText.clear();
  for (const char* name : {"LabelWizardScenarioInfo", "LabelWizardDiskTools"})
    findChild<QLabel*>(name)->clear();

  // 7. Size: 70 % of the screen, at least 950 x 600, centred.
  setMinimumSize(800, 600);
  QScreen* screen = QGuiApplication::primaryScreen();
  const QSize screenSize = screen ? screen->size() : QSize(1280, 1024);
  resize(initialSize(screenSize));
  if (screen) {
    const QRect s = screen->availableGeometry();
    move(s.x() + (s.width() - width()) / 2, s.y() + (s.height() - height()) / 2);
  }
}

void TMainForm::createEngine(const TEngineFactory& makeEngine) {
  // 9. The disk manager and its switches.
  fDiskManager = createDiskManager();
  fDiskManager->fAllowScanForFloppy = ConfigReadBool("main", "allowScanForFloppy", true);
  fDiskManager->fAllowOSVolume = ConfigReadBool("main", "allowOSVolume", true);
  fDiskManager->fAllowOSDisk = ConfigReadBool("main", "allowOSDisk", true);
  fDiskManager->fAssignLogVolToPhysDisk = ConfigReadBool("main", "assignLogVolToPhysDisk", true);

  // 10. The engine, with this window as its listener and the UI thread's hand-over.
  fRecovery = makeEngine ? makeEngine() : std::make_unique<TRecovery>();
  fRecovery->setMainThreadInvoker(fInvoker);
  fRecovery->setListener(this);

  // 11. Cache sizes of the disk types, when the configuration overrides them.
  if (ConfigReadBool("cache", "allowDefaultCacheSizesOverride", false)) {
    for (int type = 0; type <= 6; ++type) {
      const std::string name = DiskTypeNames[static_cast<size_t>(type)];
      const int64_t cache = ConfigReadInt64("cache", name + "_cachesize", 0);
      const int64_t readAhead = ConfigReadInt64("cache", name + "_readaheadsize", 0);
      if (cache > 0 && readAhead > 0 && cache <= INT32_MAX && readAhead <= INT32_MAX) {
        fRecovery->setCacheSize(type, 0, static_cast<int32_t>(cache));
        fRecovery->setCacheSize(type, 1, static_cast<int32_t>(readAhead));
      }
    }
  }

  // 12. The log sink: lines of any thread are queued to this window.
  if (TLogger* logger = GetLogger()) {
    auto sink = std::make_unique<TCallbackLogSink>(logger->level(),
                                                   [this](TLogLevel l, const std::string& s) { OnLogLine(l, s); });
    fLogSink = sink.get();
    logger->addSink(std::move(sink));
  }
}

void TMainForm::wirePages() {
  connect(fDiagsPage, &TDiskDiagsPage::goBackAllowed, this,
          [this](bool allowed) { action("ActionGoBack")->setEnabled(allowed); });
  connect(fDiagsPage, &TDiskDiagsPage::badBlockListRequested, this, [this] {
    fOptionsStartPage = "TabSheetBadBlockManager";
    ActionOptionsExecute(true);
  });
  fDiagsPage->setScanner(MakeEngineDiagsScanner());
  connect(fResumePage, &TResumeSessionsPage::continueAllowed, this,
          [this](bool allowed) { action("ActionContinue")->setEnabled(allowed); });
  connect(fResumePage, &TResumeSessionsPage::sessionPicked, this, [this] { fScanned = false; });
  fResumePage->onSessionChosen = [this](TDisk* disk, TFileSystemSet fileSystems) {
    return chooseStoredSession(disk, fileSystems);
  };
}

TMainForm::~TMainForm() {
  LogFmt(TLogLevel::INFO, "TMainForm.FormDestroy");
  fDestroying = true;
  // Lines still on their way are dropped, and lines logged from now on too.
  fLogLines->close();
  // A job still running is asked to stop: its next progress report answers
  // "cancel", and a read of an unreadable area does not hold it up.
  fJobCancelled = true;
  if (fRecovery) fRecovery->requestReadStop();
  try {
    if (TLogger* logger = GetLogger()) {
      if (fLogSink) logger->removeSink(fLogSink);
      fLogSink = nullptr;
    }
    if (fDeviceNotifier) fDeviceNotifier->setEnabled(false);
    fDeviceChange.reset();
    // The browser's collector may be making a picture of an item: it ends
    // before the models and the engine go.
    fResults->destroyViews();
    // The engine waits for its worker first; the worker's last reports are
    // handed over through the invoker, which still exists. The models read
    // the engine's items, the engine refers to the disks: models, engine,
    // then the disk manager.
    fRecovery.reset();
    // The diagnostics keep a volume mounted on a listed disk.
    fDiagsPage->setScanner(nullptr);
    fDiskManager.reset();
    ImageListRecoveryItem.reset();
    ImageListRecoveryItemLarge.reset();
    ImageListRecoveryItemJumbo.reset();
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TMainForm.FormDestroy: %s", std::string(e.what()));
  }
  if (AppForms().ProgressForm && AppForms().ProgressForm->parentWidget() == this) AppForms().ProgressForm = nullptr;
}

// ---- building the window ------------------------------------------------------------------

void TMainForm::buildActions() {
  for (const TMainActionSpec& spec : MainActionTable()) {
    auto* a = new QAction(this);
    a->setObjectName(spec.name);
    if (*spec.shortcut) a->setShortcut(QKeySequence(spec.shortcut));
    addAction(a);
    actions_[spec.name] = a;
  }
  connect(action("ActionExit"), &QAction::triggered, this, [this] {
    LogFmt(TLogLevel::INFO, "TMainForm.ActionExitExecute");
    close();
  });
  connect(action("ActionContinue"), &QAction::triggered, this, [this] { WizardContinue(); });
  connect(action("ActionGoBack"), &QAction::triggered, this, [this] { WizardGoBack(); });
  connect(action("ActionRefreshDiskTree"), &QAction::triggered, this, [this] { ActionRefreshDiskTreeExecute(); });
  // The progress strip of the wizard.
  connect(action("ActionProgressPause"), &QAction::triggered, this, [this] {
    LoadPNG5(BitBtnWizardProgressLeft, "play");
    BitBtnWizardProgressLeft->setText(action("ActionProgressResume")->text());
    OnProgressFormPaused();
  });
  connect(action("ActionProgressResume"), &QAction::triggered, this, [this] {
    LoadPNG5(BitBtnWizardProgressLeft, "pause");
    BitBtnWizardProgressLeft->setText(action("ActionProgressPause")->text());
    OnProgressFormResumed();
  });
  connect(action("ActionProgressCancel"), &QAction::triggered, this, [this] {
    OnProgressFormCancelled();
    closeProgressWindow(true);
  });
}

QAction* TMainForm::action(const std::string& name) const {
  auto it = actions_.find(name);
  if (it != actions_.end()) return it->second;
  return findChild<QAction*>(qs(name));
}

QMenu* TMainForm::addBarMenu(const char* name) {
  QMenu* m = menuBar()->addMenu(QString());
  m->setObjectName(name);
  m->menuAction()->setObjectName(QString(name) + "Action");
  return m;
}

QAction* TMainForm::addOwnEntry(QMenu* menu, const char* name) {
  QAction* a = menu->addAction(QString());
  a->setObjectName(name);
  actions_[name] = a;
  return a;
}

void TMainForm::buildMenus() {
  menuBar()->setObjectName("MainMenu1");
  buildUserMenus();
  buildExpertAndDebugMenus();
  QMenu* help = addBarMenu("MenuItemHelp");
  help->addAction(action("ActionHelp"));
  help->addSeparator();
  help->addAction(action("ActionAbout"));
  buildPopupMenus();
}

// File, Edit, Search and Extras.
void TMainForm::buildUserMenus() {
  auto item = [&](QMenu* m, const char* actionName) { m->addAction(action(actionName)); };
  QMenu* file = addBarMenu("MenuItemFile");
  item(file, "ActionRefreshDiskTree");
  file->addSeparator();
  item(file, "ActionSaveFolderReport");
  file->addSeparator();
  item(file, "ActionCreateImageFile");
  item(file, "ActionLoadImageFile");
  file->addSeparator();
  item(file, "ActionExit");
  QMenu* edit = addBarMenu("MenuItemEdit");
  item(edit, "ActionSelectAll");
  QMenu* search = addBarMenu("MenuItemSearch");
  QAction* fuzzy = addOwnEntry(search, "MenuItemFuzzySearch");
  fuzzy->setCheckable(true);
  connect(fuzzy, &QAction::toggled, action("ActionFuzzySearch"), &QAction::setChecked);
  connect(action("ActionFuzzySearch"), &QAction::toggled, fuzzy, &QAction::setChecked);
  QMenu* extras = addBarMenu("MenuItemExtras");
  item(extras, "ActionRemoteRecovery");
  item(extras, "ActionViewScanReport");
  item(extras, "ActionProgressShowLog");
  item(extras, "ActionOptions");
  extras->addSeparator();
  item(extras, "ActionOSDiskAdmin");
  item(extras, "ActionDiskInfo");
  extras->addSeparator();
  item(extras, "ActionOpenLogFile");
}

// The expert and debug menus, hidden until the settings show them.
void TMainForm::buildExpertAndDebugMenus() {
  MenuItemExpert = addBarMenu("MenuItemExpert");
  for (const char* n : {"ActionView", "ActionResizeItem", "ActionRenameItem", "ActionFSSpecial"})
    MenuItemExpert->addAction(action(n));
  MenuItemExpert->addSeparator();
  for (const char* n : {"ActionDiskInfo", "ActionViewDisk", "ActionCopyDisk", "ActionRestoreImageFile", "ActionWipeDisk",
                        "ActionRefreshDisk"})
    MenuItemExpert->addAction(action(n));
  MenuItemExpert->addSeparator();
  MenuItemExpert->addAction(action("ActionCertMgr"));
  MenuItemExpert->menuAction()->setVisible(false);
  MenuItemDebug = addBarMenu("MenuItemDebug");
  QAction* debugFull = addOwnEntry(MenuItemDebug, "MenuItemDebugFull");
  connect(debugFull, &QAction::triggered, this, [] {
    LogFmt(TLogLevel::INFO, "TMainForm.ActionDebugFullExecute");
    if (TLogger* l = GetLogger()) l->setLogLevel(TLogLevel::DEBUG);
  });
  // The developer's crash and simulation entries come with the other actions of the window.
  addOwnEntry(MenuItemDebug, "MenuItemDebugSimCrash")->setEnabled(false);
  MenuItemDebug->addSeparator();
  addOwnEntry(MenuItemDebug, "MenuItemTestDeletedScan")->setEnabled(false);
  addOwnEntry(MenuItemDebug, "MenuItemSimCorruptDisk")->setEnabled(false);
  addOwnEntry(MenuItemDebug, "MenuItemSimReadErrors")->setEnabled(false);
  MenuItemDebug->menuAction()->setVisible(false);
}

// The browse menu of the result views, the search box's, the disk list's and the stored scans'.
void TMainForm::buildPopupMenus() {
  PopupMenuBrowse = new QMenu(this);
  PopupMenuBrowse->setObjectName("PopupMenuBrowse");
  for (const char* n : {"MenuItemOpen", "MenuItemSaveAs", "MenuItemSaveOpenFP", "MenuItemView", "MenuItemRename",
                        "MenuItemResize", "MenuItemWipe", "MenuItemExportEFS", "MenuItemImportEFS",
                        "MenuItemParentFolder"})
    addOwnEntry(PopupMenuBrowse, n);
  for (auto [menuPtr, name] : {std::pair{&PopupMenuSearch, "PopupMenuSearch"},
                               std::pair{&PopupMenuDiskSel, "PopupMenuDiskSel"},
                               std::pair{&PopupResumeSessions, "PopupResumeSessions"}}) {
    *menuPtr = new QMenu(this);
    (*menuPtr)->setObjectName(name);
  }
}

void TMainForm::buildToolBar() {
  ToolBar1 = addToolBar(QString());
  ToolBar1->setObjectName("ToolBar1");
  ToolBar1->setMovable(false);
  ToolBar1->setFloatable(false);
  ToolBar1->setIconSize(QSize(32, 32));
  ToolBar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
  ToolBar1->setContextMenuPolicy(Qt::PreventContextMenu);
  const std::vector<std::pair<const char*, const char*>> buttons = {
      {"ToolButtonLoadImageFile", "ActionLoadImageFile"},
      {"ToolButtonCreateImageFile", "ActionCreateImageFile"},
      {"ToolButtonRAID", "ActionReconstructRAID"},
      {"ToolButtonZFS", "ActionReconstructZFS"},
      {"ToolButtonResumeSessions", "ActionResumeSessions"},
      {"ToolButtonSave", "ActionSave"},
      {"ToolButtonOpenSavePath", "ActionOpenSavePath"},
      {"ToolButtonWipe", "ActionWipeItem"},
      {"ToolButtonEmail", "ActionEmailRec"},
      {"ToolButtonOptions", "ActionOptions"},
      {"ToolButtonHelp", "ActionHelp"},
  };
  for (const auto& [name, actionName] : buttons) {
    auto* b = new QToolButton(ToolBar1);
    b->setObjectName(name);
    b->setDefaultAction(action(actionName));
    b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    b->setIconSize(QSize(32, 32));
    b->setAutoRaise(true);
    b->setMinimumSize(56, 56);
    toolButtons_[name] = ToolBar1->addWidget(b);
    toolButtonAction_[name] = actionName;
    toolButtonAllowed_[name] = true;
    // A tool button shows while its action is visible (and the configuration allows it).
    connect(action(actionName), &QAction::changed, this, [this, n = std::string(name)] { syncToolButton(n); });
    syncToolButton(name);
  }
  auto* spacer = new QWidget(ToolBar1);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  ToolBar1->addWidget(spacer);

  PanelSearch = new QFrame(ToolBar1);
  PanelSearch->setObjectName("PanelSearch");
  auto* row = new QHBoxLayout(PanelSearch);
  row->setContentsMargins(4, 0, 4, 0);
  ImageSpinner = new QLabel(PanelSearch);
  ImageSpinner->setObjectName("ImageSpinner");
  ImageSpinner->setFixedSize(16, 16);
  ImageSpinner->hide();
  ImageSearch = new QLabel(PanelSearch);
  ImageSearch->setObjectName("ImageSearch");
  EditSearch = new QLineEdit(PanelSearch);
  EditSearch->setObjectName("EditSearch");
  EditSearch->setMaxLength(1024);
  EditSearch->setText("Search keyword");
  EditSearch->setMinimumWidth(180);
  ImageSearchPopup = new QLabel(PanelSearch);
  ImageSearchPopup->setObjectName("ImageSearchPopup");
  row->addWidget(ImageSpinner);
  row->addWidget(ImageSearch);
  row->addWidget(EditSearch);
  row->addWidget(ImageSearchPopup);
  toolButtons_["PanelSearch"] = ToolBar1->addWidget(PanelSearch);
  toolButtons_["PanelSearch"]->setVisible(false);
}

void TMainForm::setToolButtonAllowed(const std::string& name, bool allowed) {
  toolButtonAllowed_[name] = allowed;
  syncToolButton(name);
}

void TMainForm::syncToolButton(const std::string& name) {
  auto place = toolButtons_.find(name);
  auto act = toolButtonAction_.find(name);
  if (place == toolButtons_.end() || act == toolButtonAction_.end()) return;
  // The button's place in the tool bar passes its own enabled state on to the
  // button each time it is shown again; that state must be the action's, or a
  // button comes back looking usable for an action that is not.
  place->second->setEnabled(action(act->second)->isEnabled());
  place->second->setVisible(toolButtonAllowed_[name] && action(act->second)->isVisible());
}

void TMainForm::buildHeader() {
  PanelWizardHeader = new QFrame(this);
  PanelWizardHeader->setObjectName("PanelWizardHeader");
  PanelWizardHeader->setAutoFillBackground(true);
  SetPanelColor(PanelWizardHeader, kHeaderColor);
  PanelWizardHeader->setFrameShape(QFrame::StyledPanel);
  auto* row = new QHBoxLayout(PanelWizardHeader);
  row->setContentsMargins(10, 6, 10, 6);
  auto* stepBox = new QWidget(PanelWizardHeader);
  auto* stepLayout = new QVBoxLayout(stepBox);
  stepLayout->setContentsMargins(0, 0, 0, 0);
  ImageWizardHeaderStep = AddSheetLabel(stepBox, "ImageWizardHeaderStep");
  LabelWizardHeaderStep = AddSheetLabel(stepBox, "LabelWizardHeaderStep");
  row->addWidget(stepBox);
  auto* textBox = new QWidget(PanelWizardHeader);
  auto* textLayout = new QVBoxLayout(textBox);
  textLayout->setContentsMargins(6, 0, 0, 0);
  LabelWizardHeaderTitle = AddSheetLabel(textBox, "LabelWizardHeaderTitle");
  QFont bold = LabelWizardHeaderTitle->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  LabelWizardHeaderTitle->setFont(bold);
  LabelWizardHeaderText = AddSheetLabel(textBox, "LabelWizardHeaderText");
  row->addWidget(textBox, 1);
  ImageWizardHeaderPanel = AddSheetLabel(PanelWizardHeader, "ImageWizardHeaderPanel");
}

QWidget* TMainForm::addPage(const char* name) {
  auto* page = new QWidget(PageControlWizardContent);
  page->setObjectName(name);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  PageControlWizardContent->addWidget(page);
  return page;
}

void TMainForm::buildPages() {
  PageControlWizardContent = new QStackedWidget(this);
  PageControlWizardContent->setObjectName("PageControlWizardContent");

  fWelcomePage = new TWelcomePage(PageControlWizardContent);
  fSourcePage = new TSourcePage(PageControlWizardContent);
  fSavePage = new TSaveVolPage(PageControlWizardContent);
  fScenarioPage = new TScenarioPage(PageControlWizardContent);
  fCheckPage = new TCheckPage(PageControlWizardContent);

  fResults = new TResultsView(addPage("TabSheetWizardRecover"), PopupMenuBrowse);

  fDiagsPage = new TDiskDiagsPage(PageControlWizardContent);

  fDiskToolsPage = new TDiskToolsPage(PageControlWizardContent);

  fResumePage = new TResumeSessionsPage(PageControlWizardContent, PopupResumeSessions);
}

void TMainForm::buildNavigation() {
  PageControlWizardNavigation = new QStackedWidget(this);
  PageControlWizardNavigation->setObjectName("PageControlWizardNavigation");
  auto* nav = new QWidget(PageControlWizardNavigation);
  nav->setObjectName("TabSheetWizardNavigation");
  auto* row = new QHBoxLayout(nav);
  row->setContentsMargins(10, 8, 10, 8);
  GroupBoxLegend = new QGroupBox(nav);
  GroupBoxLegend->setObjectName("GroupBoxLegend");
  auto* legendRow = new QHBoxLayout(GroupBoxLegend);
  for (const char* name : {"ImageLegendNormal", "LabelNormalFolder", "ImageLegendLost", "LabelLostFolder"}) {
    auto* l = new QLabel(GroupBoxLegend);
    l->setObjectName(name);
    legendRow->addWidget(l);
  }
  row->addWidget(GroupBoxLegend);
  row->addStretch();
  BitBtnWizardBack = new QPushButton(nav);
  BitBtnWizardBack->setObjectName("BitBtnWizardBack");
  BitBtnWizardBack->setMinimumSize(120, 34);
  connect(BitBtnWizardBack, &QPushButton::clicked, this, [this] { WizardGoBack(); });
  BitBtnWizardContinue = new QPushButton(nav);
  BitBtnWizardContinue->setObjectName("BitBtnWizardContinue");
  BitBtnWizardContinue->setMinimumSize(120, 34);
  connect(BitBtnWizardContinue, &QPushButton::clicked, this, [this] { WizardContinue(); });
  row->addWidget(BitBtnWizardBack);
  row->addWidget(BitBtnWizardContinue);
  PageControlWizardNavigation->addWidget(nav);

  auto* progress = new QWidget(PageControlWizardNavigation);
  progress->setObjectName("TabSheetWizardProgress");
  auto* progressRow = new QHBoxLayout(progress);
  progressRow->addStretch();
  BitBtnWizardProgressLeft = new QPushButton(progress);
  BitBtnWizardProgressLeft->setObjectName("BitBtnWizardProgressLeft");
  connect(BitBtnWizardProgressLeft, &QPushButton::clicked, this, [this] {
    const bool paused = BitBtnWizardProgressLeft->text() == action("ActionProgressResume")->text();
    action(paused ? "ActionProgressResume" : "ActionProgressPause")->trigger();
  });
  BitBtnWizardProgressRight = new QPushButton(progress);
  BitBtnWizardProgressRight->setObjectName("BitBtnWizardProgressRight");
  connect(BitBtnWizardProgressRight, &QPushButton::clicked, this, [this] {
    LogFmt(TLogLevel::INFO, "TMainForm.BitBtnWizardProgressCancelClick");
    BitBtnWizardProgressRight->setEnabled(false);
    action("ActionProgressCancel")->trigger();
    updateWizardNavControls();
  });
  progressRow->addWidget(BitBtnWizardProgressLeft);
  progressRow->addWidget(BitBtnWizardProgressRight);
  PageControlWizardNavigation->addWidget(progress);

  auto* blank = new QWidget(PageControlWizardNavigation);
  blank->setObjectName("TabSheetWizardBlank");
  PageControlWizardNavigation->addWidget(blank);
  PageControlWizardNavigation->setCurrentWidget(nav);
  PageControlWizardNavigation->setFixedHeight(56);
}

void TMainForm::buildStatusBar() {
  QStatusBar* bar = statusBar();
  bar->setObjectName("StatusBar1");
  const int widths[] = {130, 268, 310, 120, 120};
  for (int i = 0; i < 5; ++i) {
    // A longer text (more memory, a longer platform name) widens its panel;
    // a narrow window takes from the panels' empty space, never from a text.
    auto* panel = new TStatusPanel(widths[i], bar);
    panel->setObjectName(QString("StatusPanel%1").arg(i));
    panel->setFrameShape(QFrame::StyledPanel);
    bar->addWidget(panel);
    statusPanels_.push_back(panel);
  }
}

std::string TMainForm::statusPanelText(int index) const {
  if (index < 0 || index >= static_cast<int>(statusPanels_.size())) return "";
  return ss(statusPanels_[static_cast<size_t>(index)]->text());
}

void TMainForm::buildTimers() {
  auto timer = [this](const char* name, int interval, bool active) {
    auto* t = new QTimer(this);
    t->setObjectName(name);
    t->setInterval(interval);
    if (active) t->start();
    return t;
  };
  TimerStatus = timer("TimerStatus", 5000, true);
  connect(TimerStatus, &QTimer::timeout, this, [this] { TimerStatusTimer(); });
  TimerSpinner = timer("TimerSpinner", 100, false);
  connect(TimerSpinner, &QTimer::timeout, this, [this] { TimerSpinnerTimer(); });
  TimerSearchKeyword = timer("TimerSearchKeyword", 1000, false);
  TimerUSBUpdate = timer("TimerUSBUpdate", 1000, false);
  connect(TimerUSBUpdate, &QTimer::timeout, this, [this] { TimerUSBUpdateTimer(); });
}

TImageList* TMainForm::imageList(const std::string& name) const {
  if (name == "ImageListRecoveryItem") return ImageListRecoveryItem.get();
  if (name == "ImageListRecoveryItemLarge") return ImageListRecoveryItemLarge.get();
  if (name == "ImageListRecoveryItemJumbo") return ImageListRecoveryItemJumbo.get();
  auto it = imageLists_.find(name);
  return it == imageLists_.end() ? nullptr : it->second.get();
}

QWidget* TMainForm::contentPage() const { return PageControlWizardContent->currentWidget(); }

TProgressForm* TMainForm::progressForm() const { return AppForms().ProgressForm; }

// ---- life cycle -----------------------------------------------------------------------------

void TMainForm::FormActivate() {
  if (!fFirstActivation) return;
  LogFmt(TLogLevel::INFO, "TMainForm.FormActivate");
  TAppForms& forms = AppForms();
  // 1. The options dialog gives the engine its options.
  if (forms.OptionsForm) {
    forms.OptionsForm->setRecoveryEngine(fRecovery.get());
    forms.OptionsForm->LoadOptionsFromConfig();
    forms.OptionsForm->ApplyOptionsToEngine();
  }
  // 2. Settings, texts, pictures and the pages.
  loadMainSettings();
  initWizardPageContents();
  updateToolbar();
  updateWizardNavControls();
  updateWizardPageContents();
  // 3. The progress window reports to this window.
  if (TProgressForm* p = progressForm()) {
    p->OnCancel = [this] { OnProgressFormCancelled(); };
    p->OnPause = [this] { OnProgressFormPaused(); };
    p->OnResume = [this] { OnProgressFormResumed(); };
    p->OnVisible = [this] { OnProgressFormVisible(); };
  }
  // 4. The RAID dialog's disks.
  if (forms.RAIDForm) {
    forms.RAIDForm->SetDiskManager(fDiskManager.get());
    forms.RAIDForm->OnHelp = [this] { ActionHelpExecute(); };
  }
  // 5. The disk list.
  fFirstActivation = false;
  refreshdiskTreeSelVol();
  addDeviceUpdateTicks(1);
}

void TMainForm::changeEvent(QEvent* e) {
  if (e->type() == QEvent::ActivationChange && isActiveWindow()) FormActivate();
  QMainWindow::changeEvent(e);
}

void TMainForm::resizeEvent(QResizeEvent* e) {
  LogFmt(TLogLevel::INFO, "TMainForm.FormResize");
  QMainWindow::resizeEvent(e);
}

void TMainForm::closeEvent(QCloseEvent* e) {
  LogFmt(TLogLevel::INFO, "FormCloseQuery");
  LogFmt(TLogLevel::INFO, "TMainForm.FormClose");
  QCoreApplication::processEvents();
  if (fDiagsPage->scanRunning()) {
    LogFmt(TLogLevel::INFO, "Stopping diagnostic scan due to formclose event");
    fDiagsPage->stopScan();
  }
  QCoreApplication::processEvents();
  e->accept();
  // The windows beside this one (viewer, properties, disk viewer, reports)
  // have no parent and would keep the program running without its main
  // window: they close with it.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w != this && !w->parentWidget() && w->isVisible()) w->close();
}

void TMainForm::loadMainSettings() {
  fExpertMode = ConfigReadBool("optionsform", "expertMode", false);
  MenuItemExpert->menuAction()->setVisible(fExpertMode);
  fOpenFileInTempNoQuestion = ConfigReadBool("openfile", "OpenFileInTempNoQuestion", false);
  fResults->loadSettings();
  fBadBlksPopupEnabled = ConfigReadBool("main", "badBlksPopupEnabled", false);
  fSourcePage->setTabs(fExpertMode);
}

void TMainForm::OnOptionsApplied() {
  loadMainSettings();
  updateDiskTreeSelVol();
}

void TMainForm::updateCaption() {
  TConfig* cfg = GetConfig();
  const auto version = [cfg](const char* key) { return cfg ? cfg->readInt64("version", key, 0) : 0; };
  const std::string versionText =
      Format("%d.%d.%d.%d", version("major"), version("minor"), version("build"), version("revision"));
  if (statusPanels_.size() > 3) statusPanels_[3]->setText(qs(Format("r%s-%s", VANTREL_REVISION, VANTREL_PLATFORM)));
  std::string caption = Format("%s (%s)", ConfigReadValue("appname", "long", ""), versionText);
  if (fRecovery && fRecovery->FDisk) caption += " - " + fRecovery->FDisk->getName();
  setWindowTitle(qs(caption));
}

void TMainForm::TimerStatusTimer() {
  try {
    if (fRecovery && fRecovery->FDisk) {
      const uint64_t errors = static_cast<uint64_t>(fRecovery->FDisk->getErrorCounter());
      if (TBadBlksFrm* bad = AppForms().BadBlksFrm.get()) {
        if (errors == 0) {
          bad->fPopupArmed = true;
        } else if (fBadBlksPopupEnabled && !bad->isVisible() && bad->fPopupArmed) {
          bad->fPopupArmed = false;
          bad->show();
        }
      }
      statusPanels_[0]->setText(qs(translateFmt("other_diskerrors", errors)));
    }
    TMemoryStatus memory;
    GetMemoryStatus(&memory);
    statusPanels_[1]->setText(
        qs(translateFmt("other_freemem", FormatProgress(memory.availPhys, memory.totalPhys))));
    statusPanels_[2]->setText(qs(swapStatusText(memory.availPageFile, memory.totalPageFile)));
    const uint64_t lines = GetLogger() ? GetLogger()->lineCount() : 0;
    const int64_t fatal = fRecovery ? fRecovery->getFatalErrorCounter() : 0;
    statusPanels_[4]->setText(qs(Format("%d, %d", lines, fatal)));
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TMainForm.TimerStatusTimer: %s", std::string(e.what()));
  }
}

std::string TMainForm::swapStatusText(int64_t available, int64_t total) {
  if (total <= 0) return translate("other_noswap");
  return translateFmt("other_freeswap", FormatProgress(available, total));
}

void TMainForm::showSpinner(bool on) {
  LogFmt(TLogLevel::DEBUG, "TMainForm.showSpinner flag=%d", on ? 1 : 0);
  ImageSpinner->setVisible(on);
  if (on)
    TimerSpinner->start();
  else
    TimerSpinner->stop();
}

void TMainForm::TimerSpinnerTimer() {
  TImageList* frames = imageList("ImageListSpinner");
  ImageSpinner->clear();
  if (!frames || frames->count() == 0) return;
  if (fSpinnerFrame >= frames->count()) fSpinnerFrame = 0;
  ImageSpinner->setPixmap(frames->get(fSpinnerFrame));
  ++fSpinnerFrame;
  if (fSpinnerFrame >= frames->count()) fSpinnerFrame = 0;
}

// ---- device arrival and removal ---------------------------------------------------------------

void TMainForm::openDeviceChange() {
  fDeviceChange = std::make_unique<TDeviceChange>(nullptr);
  fDeviceChange->setOnArrival([this](TBaseObject*) { DevicePlugInOutEvent(); });
  fDeviceChange->setOnRemove([this](TBaseObject*) { DevicePlugInOutEvent(); });
  if (fDeviceChange->fd() < 0) {
    LogFmt(TLogLevel::WARNING, "TMainForm: no device-change notice; the disk list is refreshed by hand");
    return;
  }
  fDeviceNotifier = new QSocketNotifier(fDeviceChange->fd(), QSocketNotifier::Read, this);
  connect(fDeviceNotifier, &QSocketNotifier::activated, this, [this] { readDeviceEvents(); });
}

void TMainForm::readDeviceEvents() {
  if (!fDeviceChange) return;
  // The handler waits while events are processed: no second dispatch inside it.
  fDeviceNotifier->setEnabled(false);
  fDeviceChange->processPendingEvents();
  if (fDeviceNotifier) fDeviceNotifier->setEnabled(true);
}

void TMainForm::DevicePlugInOutEvent() {
  const bool autoRefresh = ConfigReadBool("main", "autoRefreshDevices", true);
  LogFmt(TLogLevel::INFO, "TMainForm.DevicePlugInOutEvent: plugin/out event occured. AutoRefreshDevices=%d",
         autoRefresh ? 1 : 0);
  if (!autoRefresh) return;
  // A stick's disk and partitions, or a reader's slots, come as several
  // events: those that come while the first one waits, asks whether to read
  // the disks again or reads them are answered by it. Asking again for each
  // put the same question to a user who had just said No.
  if (fDeviceRefreshRunning) return;
  // A modal dialog (the RAID or ZFS dialog) may hold disks of the list, which
  // reading the list again frees under it: the list is read once it closes.
  if (QApplication::activeModalWidget()) {
    deferDeviceRefresh();
    return;
  }
  // Only the first pages show the disk list, and only while no job reads a disk.
  auto listShown = [this] {
    TRecoveryThread* worker = fRecovery ? fRecovery->getActiveRecoveryThread() : nullptr;
    if (worker && !worker->isDone()) return false;
    const TWizardPage page = wizardPage(contentPage());
    return page == TWizardPage::Welcome || page == TWizardPage::SelectVolume;
  };
  if (!listShown()) {
    fDeviceEventMissed = true;
    return;
  }
  addDeviceUpdateTicks(5);
  const QScopedValueRollback<bool> running(fDeviceRefreshRunning, true);
  WaitSeconds(2);
  // The window answers during the wait: a user who went on to the next page or
  // started a job keeps the chosen disk, which reading the disks again drops.
  if (!listShown()) {
    fDeviceEventMissed = true;
    return;
  }
  fDeviceEventMissed = false;
  ActionRefreshDiskTreeExecute();
}

void TMainForm::deferDeviceRefresh() {
  if (fDeviceRefreshDeferred) return;
  fDeviceRefreshDeferred = true;
  QTimer::singleShot(500, this, [this] {
    fDeviceRefreshDeferred = false;
    if (QApplication::activeModalWidget()) {
      deferDeviceRefresh();
      return;
    }
    DevicePlugInOutEvent();
  });
}

void TMainForm::addDeviceUpdateTicks(int32_t n) {
  if (n < 1) return;
  fDeviceUpdateCount += n;
  if (!TimerUSBUpdate->isActive()) TimerUSBUpdate->start();
}

void TMainForm::TimerUSBUpdateTimer() {
  --fDeviceUpdateCount;
  if (fDeviceUpdateCount <= 0) {
    fDeviceUpdateCount = 0;
    TimerUSBUpdate->stop();
  }
  updateWizardNavControls();
}

// ---- log lines ----------------------------------------------------------------------------------

void TMainForm::OnLogLine(TLogLevel level, const std::string& text) {
  if (fDestroying) return;
  // Any thread, with the logger's lock held: queue the line and return at once.
  fLogLines->push(level, text);
}

void TMainForm::handleLogLine(TLogLevel level, const std::string& text) {
  if (fDestroying) return;
  try {
    fDiagsPage->showLogLine(level, text);
    if (fRecovery) fRecovery->fireRecoveryLogMsg(static_cast<int32_t>(level), text);
  } catch (const std::exception& e) {
    // Logging from here would come back here: the line is dropped.
  }
}

void TMainForm::DeleteTempPath() {
  if (!fRecovery) return;
  const bool active = ConfigReadBool("main", "deleteTempPath", false);
  LogFmt(TLogLevel::INFO, "DeleteTempPath: %s ; active=%d", fRecovery->FTempPath, active ? 1 : 0);
  // Only what this run made goes: the private folder of opened items (the
  // configured temporary folder may be one that others use as well, such as
  // /tmp), removed without following links; the process's own folder is
  // removed by the foundation at exit.
  if (!active) return;
  if (!fOpenItemFolder.empty()) {
    DeleteDirTreeUNC(fOpenItemFolder);
    fOpenItemFolder.clear();
  }
  // The engine's temporary folder goes only when it is the one this process made.
  auto trimmed = [](std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  };
  if (!fRecovery->FTempPath.empty() &&
      trimmed(fRecovery->FTempPath) == trimmed(ReplaceCmdLineVariablesUTF8("%processtempdir%")))
    RemoveProcessTempFolder();
}

// ---- the results views' part (the wizard's navigation and pages are in mainformwizard.cpp) ----


}  // namespace vantrel
