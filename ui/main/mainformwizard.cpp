// The wizard's road: the source and save volume pages, Continue and Back with
// their skip rules and step numbers, the tool bar of each page, the scenario
// tiles and their file-system check boxes, the Check summary and the start of
// the chosen scenario when the results page is entered.
#include <QAction>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QComboBox>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStackedWidget>
#include <QTabBar>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <sys/stat.h>

#include "disk/fssimdisk.h"
#include "disk/imagedisk.h"
#include "disk/sourcepaths.h"
#include "disk/spanneddisk.h"
#include "disk/vmdkdisk.h"
#include "disk/windisk.h"
#include "engine/analyser.h"
#include "engine/recovery.h"
#include "engine/recoverythread.h"
#include "disk/cacheddisk.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"
#include "platform/pathdevices.h"
#include "ui/dialogs/pendingdialogs.h"
#include "ui/main/appforms.h"
#include "ui/raid/raidform.h"
#include "ui/main/chooser.h"
#include "ui/main/mainform.h"
#include "ui/common/pictures.h"
#include "ui/common/waitcursor.h"
#include "ui/viewers/pendingviewers.h"
#include "ui/wizard/volumetreelist.h"
#include "ui/wizard/diagspage.h"
#include "ui/wizard/scenariopage.h"
#include "ui/wizard/disktoolspage.h"
#include "ui/wizard/resumepage.h"
#include "ui/info/diskinfofrm.h"

namespace vantrel {

namespace {

// "MM-DD-YYYY hh-nn-ss" in the letters of the configuration: Y year, M month,
// D day, h hour, n minute, s second; any other character is kept.
std::string formatDateTime(const std::string& pattern, const QDateTime& t) {
  std::string out;
  for (size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    size_t n = 1;
    while (i + n < pattern.size() && pattern[i + n] == c) ++n;
    auto num = [&](int value, int width) {
      std::string v = std::to_string(value);
      while (static_cast<int>(v.size()) < width) v = "0" + v;
      return v;
    };
    const int w = static_cast<int>(n);
    switch (c) {
      case 'Y': case 'y': out += n <= 2 ? num(t.date().year() % 100, 2) : num(t.date().year(), 4); break;
      case 'M': case 'm': out += num(t.date().month(), std::min(w, 2)); break;
      case 'D': case 'd': out += num(t.date().day(), std::min(w, 2)); break;
      case 'h': case 'H': out += num(t.time().hour(), std::min(w, 2)); break;
      case 'n': case 'N': out += num(t.time().minute(), std::min(w, 2)); break;
      case 's': case 'S': out += num(t.time().second(), std::min(w, 2)); break;
      default: out.append(n, c); break;
    }
    i += n;
  }
  return out;
}

bool isRAIDKind(TDisk* d) {
  const std::string c = d->className();
  return c == "TRAIDDisk" || c == "TRAIDSimulatorDisk";
}

// Disks the save page never offers: images of any kind, RAID and simulated disks.
bool excludedSaveKind(TDisk* d) {
  return dynamic_cast<TImageDisk*>(d) || dynamic_cast<TFileSystemSimDisk*>(d) || isRAIDKind(d) ||
         (d->getFlags() & (dfImage | dfVMDK)) != 0;
}

// The free bytes of a mounted volume when they are known; -1 otherwise.
int64_t knownFreeSpace(TDisk* d) {
  auto* w = dynamic_cast<TWinDisk*>(d);
  if (!w || w->fDeviceKind != TWinDisk::kDriveLetter) return -1;
  return static_cast<int64_t>(w->getModificationIndicator());
}

// The path of the device or image file a source disk reads: its own device
// path, else that of the disk it is a partition of.
std::string sourceDevicePath(TDisk* d) {
  for (int depth = 0; d && depth < 16; ++depth) {
    TDisk* base = d->getBaseDisk();
    if (!base->getDevicePath().empty()) return base->getDevicePath();
    d = base->parentDisk;
  }
  return "";
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- controls of the wizard pages ---------------------------------------------------------

void TMainForm::initWizardControls() {
  if (fSelVolTree) return;
  TImageList* volumePictures = imageList("ImageListVolumeTypes");

  // Source page: the tree with the information list beside it.
  auto* selPanel = findChild<QFrame*>("PanelWizardSelectVolume");
  auto* splitter = new QSplitter(Qt::Horizontal, selPanel);
  splitter->setObjectName("PanelWizardSelectVolumeTreeListView");
  fSelVolTree = new TVolumeTreeList(splitter, volumePictures);
  fSelVolTree->setObjectName("SelVolTree");
  fSelVolTree->setHeaderLabels({qs(translate("vol_volumes")), qs(translate("vol_type")), qs(translate("vol_size")),
                                qs(translate("vol_freespace"))});
  fSelVolTree->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(fSelVolTree, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { PopupMenuDiskSel->popup(fSelVolTree->viewport()->mapToGlobal(p)); });
  PopupMenuDiskSel->addAction(action("ActionContinue"));
  PopupMenuDiskSel->addAction(action("ActionGoBack"));
  PopupMenuDiskSel->addAction(action("ActionRefreshDiskTree"));
  connect(fSelVolTree, &QTreeWidget::itemSelectionChanged, this,
          [this] { SelectVolumeTreeListViewClick(fSelVolTree->selectedRow()); });
  auto* info = new QTreeWidget(splitter);
  info->setObjectName("DiskInformationList");
  info->setColumnCount(2);
  info->setHeaderHidden(true);
  info->setRootIsDecorated(false);
  splitter->setStretchFactor(0, 3);
  splitter->setStretchFactor(1, 2);
  auto* selColumn = static_cast<QVBoxLayout*>(selPanel->layout());
  selColumn->insertWidget(1, splitter, 1);
  auto* raid = new QPushButton(selPanel);
  raid->setObjectName("WizardSelectVolumeRaidDetails");
  raid->setText(qs(translate("wiz_volume_raiddetails")));
  raid->hide();
  connect(raid, &QPushButton::clicked, this, [this] { WizardSelectVolumeRaidDetailsClick(); });
  selColumn->insertWidget(3, raid, 0, Qt::AlignLeft);
  connect(TabControlSelVol, &QTabBar::currentChanged, this, [this] { updateDiskTreeSelVol(); });

  // Save page.
  auto* savePanel = findChild<QFrame*>("PanelWizardSelectSaveVol");
  auto* saveColumn = static_cast<QVBoxLayout*>(savePanel->layout());
  auto* saveTop = new QWidget(savePanel);
  auto* saveTopRow = new QHBoxLayout(saveTop);
  saveTopRow->setContentsMargins(0, 0, 0, 0);
  auto* saveImage = new QLabel(saveTop);
  saveImage->setObjectName("ImageSelectSaveVol");
  LoadPNG4(saveImage, "wiz_SelectSaveVol");
  auto* availLabel = new QLabel(qs(translate("wiz_savevol_availdisk")), saveTop);
  availLabel->setObjectName("LabelWizardSelectSaveVolAvailDisks");
  saveTopRow->addWidget(saveImage);
  saveTopRow->addWidget(availLabel, 1);
  saveColumn->insertWidget(0, saveTop);
  fSaveVolTree = new TVolumeTreeList(savePanel, volumePictures);
  fSaveVolTree->setObjectName("SaveVolTree");
  fSaveVolTree->setHeaderLabels({qs(translate("vol_volumes")), qs(translate("vol_type")), qs(translate("vol_size")),
                                 qs(translate("vol_freespace"))});
  connect(fSaveVolTree, &QTreeWidget::itemSelectionChanged, this,
          [this] { SaveVolTreeListViewClick(fSaveVolTree->selectedRow()); });
  connect(fSaveVolTree, &QTreeWidget::itemDoubleClicked, this, [this] {
    if (fSaveDisk) WizardContinue();
  });
  saveColumn->insertWidget(1, fSaveVolTree, 1);
  auto* pathLabel = new QLabel(qs(translate("wiz_savevol_path")), savePanel);
  pathLabel->setObjectName("LabelWizardSelectSaveVolPath");
  saveColumn->insertWidget(2, pathLabel);
  auto* pathRow = new QWidget(savePanel);
  auto* pathRowLayout = new QHBoxLayout(pathRow);
  pathRowLayout->setContentsMargins(0, 0, 0, 0);
  auto* edit = findChild<QLineEdit*>("EditSaveVolPath");
  saveColumn->removeWidget(edit);
  edit->setParent(pathRow);
  pathRowLayout->addWidget(edit, 1);
  auto* choose = new QPushButton(qs(translate("wiz_savevol_btnsavepath")), pathRow);
  choose->setObjectName("ButtonUserDefinedSavePath");
  connect(choose, &QPushButton::clicked, this, [this] { ButtonUserDefinedSavePathClick(); });
  pathRowLayout->addWidget(choose);
  saveColumn->insertWidget(3, pathRow);
  connect(edit, &QLineEdit::textChanged, this, [this] { updateWizardNavControls(); });
  if (!chooseSaveFile)
    chooseSaveFile = [this](const std::string& initialFolder) {
      return ss(QFileDialog::getSaveFileName(this, qs(translate("other_choosedestfolder")),
                                             qs(initialFolder + "/sample_file.txt")));
    };

  // Scenario page: one check box per file system.
  fScenarioPage->initCheckBoxes();

  // Choosers.
  scenarioChooser()->OnChange = [this](TChooser*) { fScenarioPage->showHint(); };
  scenarioChooser()->OnSelChange = [this](TChooser*) { ChooserScenarioSelChange(); };
  fDiskToolsPage->chooser()->OnChange = [this](TChooser*) { ChooserDiskToolsChange(); };
  fDiskToolsPage->chooser()->OnSelChange = [this](TChooser*) { ChooserDiskToolsChange(); };

  // Check page: a picture and a value beside each caption.
  for (const auto& [caption, image, value] : std::vector<std::tuple<const char*, const char*, const char*>>{
           {"LabelWizardCheckMediaTypeText", "ImageWizardCheckMediaType", "LabelWizardCheckMediaType"},
           {"LabelWizardCheckVolumeText", "ImageWizardCheckVolume", "LabelWizardCheckVolume"},
           {"LabelWizardCheckScenarioText", "ImageWizardCheckScenario", "LabelWizardCheckScenario"}}) {
    QLabel* captionLabel = findChild<QLabel*>(caption);
    captionLabel->setMinimumWidth(120);
    captionLabel->setWordWrap(false);
    QWidget* row = captionLabel->parentWidget();
    auto* img = new QLabel(row);
    img->setMinimumWidth(68);
    img->setAlignment(Qt::AlignCenter);
    img->setObjectName(image);
    auto* val = new QLabel(row);
    val->setObjectName(value);
    val->setWordWrap(true);
    QFont bold = val->font();
    bold.setBold(true);
    val->setFont(bold);
    row->layout()->addWidget(img);
    static_cast<QHBoxLayout*>(row->layout())->addWidget(val, 1);
  }
  auto* checkPanel = findChild<QFrame*>("PanelWizardCheck");
  auto* checkColumn = static_cast<QVBoxLayout*>(checkPanel->layout());
  for (const auto& [after, name] : std::vector<std::pair<const char*, const char*>>{
           {"LabelWizardCheckScenarioFileSystems", "LabelSearchedFileSystems"},
           {"LabelWizardCheckScenarioSavePath", "LabelSavePath"}}) {
    auto* l = new QLabel(checkPanel);
    l->setObjectName(name);
    l->setWordWrap(true);
    l->setContentsMargins(24, 0, 0, 8);
    checkColumn->insertWidget(checkColumn->indexOf(findChild<QLabel*>(after)) + 1, l);
  }

  // The buttons follow their actions.
  auto mirror = [this](QAction* a, QPushButton* b) {
    connect(a, &QAction::changed, b, [a, b] {
      b->setEnabled(a->isEnabled());
      b->setVisible(a->isVisible());
    });
  };
  mirror(action("ActionContinue"), BitBtnWizardContinue);
  mirror(action("ActionGoBack"), BitBtnWizardBack);
}

// ---- navigation ---------------------------------------------------------------------------

namespace {

// The tab sheet of each wizard page, in the order of TWizardPage.
const char* const kWizardSheets[] = {
    "TabSheetWizardWelcome", "TabSheetWizardSelectVolume", "TabSheetWizardSelectSaveVol",
    "TabSheetWizardScenario", "TabSheetWizardCheck", "TabSheetWizardRecover",
    "TabSheetWizardDiskDiags", "TabSheetWizardDiskTools", "TabSheetResumeSessions",
};

}  // namespace

TWizardPage TMainForm::wizardPage(const QWidget* sheet) const {
  if (!sheet) return TWizardPage::none;
  const QString name = sheet->objectName();
  for (size_t i = 0; i < std::size(kWizardSheets); ++i)
    if (name == kWizardSheets[i]) return static_cast<TWizardPage>(i);
  return TWizardPage::none;
}

QWidget* TMainForm::wizardSheet(TWizardPage page) const {
  const auto i = static_cast<size_t>(page);
  return page == TWizardPage::none || i >= std::size(kWizardSheets) ? nullptr : findChild<QWidget*>(kWizardSheets[i]);
}

TDiskTool TMainForm::selectedDiskTool() const { return fDiskToolsPage->selectedTool(); }

TChooser* TMainForm::diskToolsChooser() const { return fDiskToolsPage->chooser(); }

TWizardState TMainForm::wizardState() {
  TWizardState state;
  state.page = currentWizardPage();
  state.scenario = selectedScenario();
  state.tool = selectedDiskTool();
  state.copyDisk = fCopyDiskSelected;
  state.savePageUsed = ConfigReadBool("save", "disableSaveDialog", false);
  state.diskExplorerMode = ConfigReadBool("main", "diskExplorerMode", false);
  return state;
}

void TMainForm::setWizardContentPage(QWidget* page) {
  if (!page) return;
  LogFmt(TLogLevel::INFO, "TMainForm.setWizardContentPage - activepage=%s", ss(page->objectName()));
  fPrevContentPage = contentPage();
  if (wizardPage(page) == TWizardPage::SelectVolume) {
    if (fSelVolTree) {
      const QSignalBlocker block(fSelVolTree);
      fSelVolTree->clearSelection();
    }
    // Choosing the destination of a disk copy keeps the source: the copy needs both.
    if (!(scenarioChooser() && scenarioChooser()->fSelected && selectedScenario() == TScenario::DiskTools &&
          selectedDiskTool() == TDiskTool::CopyDisk))
      fSelectedDisk = nullptr;
  }
  PageControlWizardContent->setCurrentWidget(page);
}

void TMainForm::WizardContinue() {
  if (!BitBtnWizardContinue->isEnabled()) return;
  LogFmt(TLogLevel::INFO, "TMainForm.WizardContinue");
  PopupMenuDiskSel->close();
  QWidget* current = contentPage();
  const TWizardMove move = WizardContinueMove(wizardState());
  bool go = true;
  switch (move.action) {
    case TWizardAction::applySavePath:
    case TWizardAction::applySavePathExplorer:
      ForcePathesAndApplyToEngine(false);
      // The save folder of the settings is checked as well, though the
      // page that would let the user change it is not shown; saving asks
      // for a folder then, and that one is checked again.
      if (fRecovery && !fRecovery->FSavePath.empty()) checkSavePath(fRecovery->FSavePath);
      if (move.action == TWizardAction::applySavePathExplorer) {
        updateScenarioChooserItem();
        if (scenarioChooser()->count() > 0) scenarioChooser()->setSelected(scenarioChooser()->getItem(0));
        ApplyScenarioOptionsToRecovery();
      }
      break;
    case TWizardAction::acceptSaveFolder: {
      auto* edit = findChild<QLineEdit*>("EditSaveVolPath");
      if (!edit->text().isEmpty()) {
        CheckFreeSpaceForSavingPath();
        if (!edit->text().isEmpty() && !checkSavePath(ss(edit->text()))) edit->clear();
        if (!edit->text().isEmpty()) ForcePathesAndApplyToEngine(true);
      }
      go = !edit->text().isEmpty();
      break;
    }
    case TWizardAction::startDiskTool: startDiskToolFromCheckPage(); break;
    case TWizardAction::selectResumeScenario:
      for (int i = 0; i < scenarioChooser()->count(); ++i)
        if (ScenarioOfTag(scenarioChooser()->getItem(i)->Tag) == TScenario::Resume) {
          scenarioChooser()->setSelected(scenarioChooser()->getItem(i));
          break;
        }
      prepareResume();
      break;
    default: break;
  }
  QWidget* next = go ? wizardSheet(move.next) : nullptr;

  const bool changed = next && next != current;
  if (next) setWizardContentPage(next);
  updateWizardNavControls();
  updateWizardPageContents();
  updateToolbar();
  contentPage()->update();
  // Only a call that moved on may skip the page it reached: on the Check page
  // of a disk tool the page stays, and a second run would start the tool again.
  if (!changed) return;
  if (WizardSkipsPage(currentWizardPage(), ConfigReadBool("main", "wiz_skip_scenario", false),
                      ConfigReadBool("main", "wiz_skip_check", false)))
    WizardContinue();
}

void TMainForm::startDiskToolFromCheckPage() {
  auto start = [this](const char* actionName) {
    LogFmt(TLogLevel::INFO, "TMainForm.WizardContinue: starting %s", actionName);
    if (onDiskToolStarted) onDiskToolStarted(actionName);
    if (QAction* a = action(actionName)) a->trigger();
  };
  // A disk copy starts only with its destination chosen.
  if (fCopyDiskSelected) {
    start("ActionCopyDisk");
    return;
  }
  switch (selectedDiskTool()) {
    case TDiskTool::CreateImage: start("ActionCreateImageFile"); break;
    case TDiskTool::RestoreImage: start("ActionRestoreImageFile"); break;
    case TDiskTool::WipeDisk: start("ActionWipeDisk"); break;
    case TDiskTool::CleanupDisk: start("ActionCleanupDisk"); break;
    case TDiskTool::ViewDisk: start("ActionViewDisk"); break;
    case TDiskTool::RefreshDisk: start("ActionRefreshDisk"); break;
    default: break;
  }
}

void TMainForm::WizardGoBack() {
  if (!BitBtnWizardBack->isEnabled()) return;
  LogFmt(TLogLevel::INFO, "TMainForm.WizardGoBack");
  PopupMenuDiskSel->close();
  const TWizardMove move = WizardBackMove(wizardState());
  if (move.action == TWizardAction::clearDiskTool) fDiskToolsPage->clearTool();
  if (move.action == TWizardAction::stopDiskDiags) fDiagsPage->stopScan();
  QWidget* previous = wizardSheet(move.next);
  if (!previous) return;
  setWizardContentPage(previous);
  updateWizardNavControls();
  updateWizardPageContents();
  updateToolbar();
  contentPage()->update();
  if (WizardSkipsPage(currentWizardPage(), ConfigReadBool("main", "wiz_skip_scenario", false),
                      ConfigReadBool("main", "wiz_skip_check", false)))
    WizardGoBack();
}

void TMainForm::updateWizardNavControls() {
  LogFmt(TLogLevel::INFO, "TMainForm.updateWizardNavControls");
  QWidget* page = contentPage();
  const bool welcome = wizardPage(page) == TWizardPage::Welcome;
  const bool selectVolume = wizardPage(page) == TWizardPage::SelectVolume;
  PanelWizardHeader->setVisible(!welcome);
  if (QWidget* w = findChild<QWidget*>("PanelWizardWelcome")) w->setVisible(welcome);

  QAction* back = action("ActionGoBack");
  back->setVisible(!welcome && (!selectVolume || ConfigReadBool("main", "wiz_enable_welcome", true)));
  // A diagnostics pass that runs or is paused keeps the page: it is left by Stop first.
  // Back from the stored scans leads to the disk list, which the count-down only delays.
  const bool resumePage = wizardPage(page) == TWizardPage::ResumeSessions;
  back->setEnabled(!welcome && (fDeviceUpdateCount == 0 || resumePage) &&
                   !fDiagsPage->scanActive());

  QAction* cont = action("ActionContinue");
  QTreeWidgetItem* row = fSelVolTree ? fSelVolTree->selectedRow() : nullptr;
  if (!selectVolume || row) {
    bool enabled = true;
    TDisk* disk = TVolumeTreeList::getTreeItemDisk(row);
    if (selectVolume && disk && disk->isWhole() && !ConfigReadBool("main", "wiz_choose_disk_allow_whole", true))
      enabled = false;
    cont->setEnabled(enabled);
  } else {
    cont->setEnabled(false);
  }
  cont->setVisible(wizardPage(page) != TWizardPage::Recover && wizardPage(page) != TWizardPage::DiskDiags);
  // Only a stored session that can be continued leads on.
  if (resumePage) cont->setEnabled(fResumePage->ready() && fDeviceUpdateCount == 0);
  if (wizardPage(page) == TWizardPage::SelectSaveVol)
    cont->setEnabled(!findChild<QLineEdit*>("EditSaveVolPath")->text().isEmpty());
  // A destination disk of a copy is accepted only by its own test.
  if (selectVolume && fCopyDiskSelected && row) {
    TDisk* dest = TVolumeTreeList::getTreeItemDisk(row);
    const bool fits = fSelectedDisk && dest && dest != fSelectedDisk &&
                      static_cast<uint64_t>(dest->getSize()) >= static_cast<uint64_t>(fSelectedDisk->getSize());
    cont->setEnabled(fits && fDeviceUpdateCount == 0);
  }
  PageControlWizardNavigation->setCurrentWidget(
      findChild<QWidget*>(wizardPage(page) == TWizardPage::Recover ? "TabSheetWizardBlank" : "TabSheetWizardNavigation"));
}

void TMainForm::updateWizardStepNumber() {
  int64_t basis = ConfigReadBool("save", "disableSaveDialog", false) ? 1 : 0;
  basis = ConfigReadInt64("main", "wiz_display_step_basis", basis);
  const int32_t step =
      WizardStepNumber(currentWizardPage(), currentScenario(), fCopyDiskSelected, static_cast<int32_t>(basis));
  if (step >= 0) fWizardStep = step;
  LabelWizardHeaderStep->setText(qs(translateFmt("wiz_stepx", fWizardStep)));
}

void TMainForm::updateToolbar() {
  if (!fSelVolTree) return;
  LogFmt(TLogLevel::INFO, "TMainForm.updateToolbar");
  QWidget* page = contentPage();
  const bool selectVolume = wizardPage(page) == TWizardPage::SelectVolume;
  const bool recover = wizardPage(page) == TWizardPage::Recover;
  action("ActionRefreshDiskTree")->setEnabled(selectVolume || wizardPage(page) == TWizardPage::SelectSaveVol);
  action("ActionReconstructRAID")->setVisible(selectVolume && ConfigReadBool("main", "ActionReconstructRAIDVisible", true));
  action("ActionReconstructZFS")->setVisible(selectVolume && ConfigReadBool("main", "ActionReconstructZFSVisible", true));
  action("ActionResumeSessions")->setVisible(selectVolume && ConfigReadBool("main", "ActionResumeSessionsVisible", true));
  const bool save = recover && selectedScenario() != TScenario::Wipe && ConfigReadBool("main", "ActionSaveVisible", true);
  action("ActionSave")->setVisible(save);
  action("ActionOpenSavePath")->setVisible(save && ConfigReadBool("save", "disableSaveDialog", false) &&
                                           ConfigReadBool("main", "actionOpenSavePath", true));
  action("ActionWipeItem")->setVisible(recover && ConfigReadBool("main", "actionWipeItemVisible", true));
  action("ActionLoadImageFile")->setEnabled(selectVolume);
  for (const char* a : {"ActionCreateImageFile", "ActionRestoreImageFile", "ActionWipeDisk", "ActionViewDisk",
                        "ActionDiskInfo", "ActionRefreshDisk"})
    action(a)->setEnabled(fSelectedDisk != nullptr);
  // After the actions: a change of an action shows its button again.
  for (const char* b : {"ToolButtonLoadImageFile", "ToolButtonCreateImageFile"}) {
    auto place = toolButtons_.find(b);
    if (place == toolButtons_.end()) continue;
    place->second->setVisible(selectVolume && toolButtonAllowed_[b] && action(toolButtonAction_[b])->isVisible());
  }
  action("ActionCopyDisk")->setEnabled(fSelectedDisk && fDestDisk);
  action("ActionSelectAll")->setEnabled(recover);
  toolButtons_["PanelSearch"]->setVisible(recover);
}

void TMainForm::enableControls(bool enable) {
  LogFmt(TLogLevel::INFO, "TMainForm.enableControls");
  (void)enable;
  // After a job the wizard's buttons follow their actions again; the strip
  // stays as the caller set it (the results page keeps Back reachable).
  BitBtnWizardBack->setEnabled(action("ActionGoBack")->isEnabled());
  BitBtnWizardContinue->setEnabled(action("ActionContinue")->isEnabled());
}

// ---- page contents ----------------------------------------------------------------------------

void TMainForm::updateWizardPageContents() {
  LogFmt(TLogLevel::INFO, "TMainForm.updateWizardPageContents");
  QWidget* page = contentPage();
  const TWizardPage name = wizardPage(page);
  auto header = [this](const std::string& title, const std::string& text) {
    LabelWizardHeaderTitle->setText(qs(translate(title)));
    LabelWizardHeaderText->setText(qs(translate(text)));
  };
  if (QWidget* w = findChild<QWidget*>("PanelWizardWelcomeImagePanel")) w->setVisible(name == TWizardPage::Welcome);
  GroupBoxLegend->hide();
  TChooserItem* scenario = scenarioChooser() ? scenarioChooser()->fSelected : nullptr;
  TChooserItem* tool = fDiskToolsPage->chooser() ? fDiskToolsPage->chooser()->fSelected : nullptr;
  fCopyDiskSelected = scenario && tool && ScenarioOfTag(scenario->Tag) == TScenario::DiskTools &&
                      DiskToolOfTag(tool->Tag) == TDiskTool::CopyDisk && fSelectedDisk;
  updateWizardStepNumber();
  auto* important = findChild<QLabel*>("LabelWizardSelectVolumeImportant");

  if (name == TWizardPage::SelectVolume) {
    if (fCopyDiskSelected) {
      header("wiz_disktools_choosedestVol_title", "wiz_disktools_choosedestVol_subtext");
      important->setText(qs(translateFmt("wiz_selDestDisk_Note", FormatSize(fSelectedDisk->getSize()))));
    } else {
      header("wiz_volume", "wiz_volume_hint");
      important->setText(qs(sourceListNote()));
    }
    if (wizardPage(fPrevContentPage) == TWizardPage::Check && selectedScenario() == TScenario::LostVolumes) {
      LogFmt(TLogLevel::INFO, "TMainForm.updateWizardPageContents volume scan");
      PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardBlank"));
      header("wiz_scanning", "wiz_scanning_hint");
      processScenario();
    } else if (fSelVolTree && fSelVolTree->topLevelItemCount() > 0) {
      updateDiskTreeSelVol();
    } else {
      refreshdiskTreeSelVol();
    }
  } else if (name == TWizardPage::SelectSaveVol) {
    header("wiz_savevol", "wiz_savevol_hint");
    updateDiskTreeSaveVol();
  } else if (name == TWizardPage::Scenario) {
    updateScenarioChooserItem();
    header("wiz_scenario", "wiz_scenario_hint");
  } else if (name == TWizardPage::Check) {
    showCheckPage();
  } else if (name == TWizardPage::Recover) {
    GroupBoxLegend->setVisible(ConfigReadBool("main", "wizardNavTabShowLegend", true));
    header("wiz_scanning", "wiz_scanning_hint");
    processScenario();
  } else if (name == TWizardPage::DiskDiags) {
    PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardBlank"));
    processScenario();
  } else if (name == TWizardPage::DiskTools) {
    header("wiz_disktools_title", "wiz_disktools_subtext");
    ChooserDiskToolsChange();
  } else if (name == TWizardPage::ResumeSessions) {
    header("wiz_resume_sessions", "wiz_resume_sessions_hint");
    fResumePage->enter(fRecovery.get(), fDiskManager.get());
  }
}

void TMainForm::showCheckPage() {
  ApplyScenarioOptionsToRecovery();
  LabelWizardHeaderTitle->setText(qs(translate("wiz_check")));
  const TScenario chosen = selectedScenario();
  if (chosen != TScenario::Resume && fRecovery &&
      anyFileSystemSupportsScanState(fileSystemSetFromCheckBoxes(), static_cast<TScanType>(chosen))) {
    std::vector<TDisk*> disks;
    for (int32_t i = 0; i < fDiskManager->getDiskCount(); ++i) disks.push_back(fDiskManager->getDisk(i));
    fRecovery->checkResumeStorage(disks, [](const std::string& names, int64_t total) {
      return MessageDlg(translate("gui_confirmation"), translateFmt("resume_askdelete", names, FormatSize(total)),
                        TMsgDlgType::mtConfirmation,
                        {{mrYes, translate("gui_Yes")}, {mrNo, translate("gui_No")}}) == mrYes;
    });
  }
  const TScenario kind = currentScenario();
  std::string list;
  if (kind == TScenario::Wipe) {
    LabelWizardHeaderText->setText(qs(translate("wiz_checkwipe_hint")));
  } else {
    LabelWizardHeaderText->setText(qs(translate("wiz_check_hint")));
    if (kind != TScenario::DiskDiags && kind != TScenario::DiskTools && fRecovery)
      for (int k = 0; k < FileSystemKindCount; ++k)
        if (InFileSystemSet(fRecovery->FAvailableFileSystems, static_cast<TFileSystemKind>(k)))
          list += (list.empty() ? "" : ", ") + std::string(FileSystemKindName(static_cast<TFileSystemKind>(k)));
  }
  findChild<QLabel*>("LabelSearchedFileSystems")->setText(qs(list));
  findChild<QLabel*>("LabelSearchedFileSystems")->setVisible(!list.empty());
  findChild<QLabel*>("LabelWizardCheckScenarioFileSystems")->setVisible(!list.empty());
  // The save line: the layout makes room for it, no panel is resized by hand.
  const bool savePageUsed = ConfigReadBool("save", "disableSaveDialog", false);
  findChild<QLabel*>("LabelWizardCheckScenarioSavePath")->setVisible(savePageUsed);
  findChild<QLabel*>("LabelSavePath")->setVisible(savePageUsed);
  if (savePageUsed && fRecovery) findChild<QLabel*>("LabelSavePath")->setText(qs(ShortenPath(fRecovery->FSavePath, 40)));

  const auto media = static_cast<int>(selectedDiskType());
  auto picture = [this](const char* list, int index, const char* label) {
    if (TImageList* images = imageList(list)) findChild<QLabel*>(label)->setPixmap(images->get(index));
  };
  picture("ImageListMediaTypes", media, "ImageWizardCheckMediaType");
  findChild<QLabel*>("LabelWizardCheckMediaType")->setText(qs(translate(MediaKeyName(selectedDiskType()))));
  picture("ImageListVolumeTypes", 0, "ImageWizardCheckVolume");
  TChooserItem* scenario = scenarioChooser()->fSelected;
  if (scenario) picture("ImageListScenarioTypes", scenario->ImageIndex, "ImageWizardCheckScenario");
  if (fSelectedDisk) {
    std::string volume = fSelectedDisk->getName();
    if (fCopyDiskSelected) volume = "   " + volume + "\r\n=> " + (fDestDisk ? fDestDisk->getName() : std::string());
    findChild<QLabel*>("LabelWizardCheckVolume")->setText(qs(volume));
  }
  std::string scenarioLine;
  if (chosen == TScenario::Resume)
    scenarioLine = Format("%s (%s)", TScenarioPage::scenarioName(scanResume), TScenarioPage::scenarioName(static_cast<int32_t>(kind)));
  else if (kind == TScenario::DiskTools && scenario)
    scenarioLine = scenario->Caption + ": \r\n" +
                   (fDiskToolsPage->chooser()->fSelected ? fDiskToolsPage->chooser()->fSelected->Caption : std::string());
  else if (scenario)
    scenarioLine = scenario->Caption;
  findChild<QLabel*>("LabelWizardCheckScenario")->setText(qs(scenarioLine));
}

void TMainForm::refreshdiskTreeSelVol() {
  LogFmt(TLogLevel::INFO, "TMainForm.refreshdiskTreeSelVol");
  // The views read the items that dropping the source frees.
  releaseResultViews();
  // The rows point at disks the re-read frees: the selection is kept by the
  // disk's identity text, taken while the disk still exists.
  std::string selectedID;
  if (fSelVolTree)
    if (TDisk* d = fSelVolTree->selectedDisk()) selectedID = d->getID();
  fSelectedDisk = nullptr;
  fDestDisk = nullptr;
  fSaveDisk = nullptr;
  if (fRecovery) fRecovery->setDisk(nullptr);
  // The diagnostics' mount lies on a disk the listing may free.
  fDiagsPage->releaseDisk();
  // The disk may go with the listing; a disk listed again fills it again.
  fillDiskInformationList(nullptr);
  if (TFormDiskInfo* info = AppForms().FormDiskInfo.get()) info->ClearDisk();
  updateCaption();
  updateWizardNavControls();
  {
    const TWaitCursor wait;
    for (TVolumeTreeList* tree : {fSelVolTree, fSaveVolTree}) {
      if (!tree) continue;
      const QSignalBlocker block(tree);
      tree->clear();
    }
    if (fDiskManager) {
      fDiskManager->scanForPhysDisks();
      fDiskManager->processLDMDisks();
      fDiskManager->scanForOSVolumes();
      fDiskManager->createFreeSpaceDisks();
      fDiskManager->dumpDiskTree();
    }
    fPendingSelectionID = selectedID;
    updateDiskTreeSelVol();
  }
}

void TMainForm::ActionRefreshDiskTreeExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionRefreshDiskTree");
  // Lost volumes found by a scan are gone after the re-read: the user agrees first.
  const bool lost = fDiskManager && fDiskManager->forEachDisk([](TDisk* d) { return !d->isLost(); }) != nullptr;
  if (lost && !ConfirmDlg(translate("other_question"), translate("other_confirmrefreshdisklist"))) return;
  // Re-reading the disks frees the results: the user agrees first.
  if (!confirmDiscardResults()) return;
  refreshdiskTreeSelVol();
  if (currentWizardPage() == TWizardPage::SelectSaveVol) updateDiskTreeSaveVol();
}

void TMainForm::WizardSelectVolumeRaidDetailsClick() {
  LogFmt(TLogLevel::INFO, "TMainForm.WizardSelectVolumeDetailsClick");
  if (!fSelectedDisk || fSelectedDisk->className() != std::string("TRAIDDisk")) return;
  if (TRAIDForm* raid = AppForms().RAIDForm.get()) {
    raid->SetRaidDisk(fSelectedDisk, false);
    raid->execute(false);
  }
  fSelectedDisk->clearPartitionList();
  fSelectedDisk->scanForPartitions();
  fSelectedDisk->dump();
  updateDiskTreeSelVol();
  if (fRecovery && fRecovery->FDisk) fRecovery->FDisk->invalidate();
}

// ---- source page --------------------------------------------------------------------------------

void TMainForm::updateDiskTreeSelVol() {
  LogFmt(TLogLevel::INFO, "TMainForm.updateDiskTreeSelVol");
  fScanned = false;
  if (!fSelVolTree || !fDiskManager) return;
  std::string rememberedID = fPendingSelectionID;
  fPendingSelectionID.clear();
  if (TDisk* d = fSelVolTree->selectedDisk()) rememberedID = d->getID();
  QTreeWidgetItem* toSelect = nullptr;
  {
    const QSignalBlocker block(fSelVolTree);
    fSelVolTree->setUpdatesEnabled(false);
    fSelVolTree->clear();
    const int tab = fExpertMode && TabControlSelVol->count() > 0 ? TabControlSelVol->currentIndex() : -1;
    const bool showFixed = ConfigReadBool("media", "showFixed", true);
    LogFmt(TLogLevel::INFO, "showFixed=%d", showFixed ? 1 : 0);
    const bool showFree = ConfigReadBool("main", "showDiskSelFreeSpaces", true);
    auto freeText = [showFree](TDisk* d) {
      const int64_t free = showFree ? knownFreeSpace(d) : -1;
      return free >= 0 ? FormatSize(free) : std::string();
    };
    for (int32_t i = 0; i < fDiskManager->getDiskCount(); ++i) {
      TDisk* disk = fDiskManager->getDisk(i);
      if (!disk) continue;
      if (disk->getDiskType() == TDiskType::Fixed && !showFixed) continue;
      if (!SourceDiskListed(disk->getFlags(), tab)) continue;
      std::string type = "vol_disk";
      if (!disk->isWhole()) type = disk->isLost() ? "vol_lostvolume" : "vol_volume";
      QTreeWidgetItem* top = fSelVolTree->addRow(nullptr, disk, SourceRowPicture(disk), translate(type),
                                                 FormatSize(disk->getSize()), disk->isWhole() ? "" : freeText(disk));
      if (!rememberedID.empty() && disk->getID() == rememberedID) toSelect = top;
      for (int32_t j = 0; j < disk->getPartitionCount(); ++j) {
        TDisk* part = disk->getPartition(j);
        if (!part || !SourcePartitionListed(part->getFlags(), tab)) continue;
        QTreeWidgetItem* child =
            fSelVolTree->addRow(top, part, part->isLost() ? TVolumeTreeList::picVolumeLost : TVolumeTreeList::picVolume,
                                translate("vol_volume"), FormatSize(part->getSize()), freeText(part));
        if (!rememberedID.empty() && part->getID() == rememberedID) toSelect = child;
      }
    }
    fSelVolTree->expandAll();
    fSelVolTree->setUpdatesEnabled(true);
  }
  if (toSelect) {
    fSelVolTree->setCurrentItem(toSelect);
    toSelect->setSelected(true);
  }
  if (!fCopyDiskSelected) findChild<QLabel*>("LabelWizardSelectVolumeImportant")->setText(qs(sourceListNote()));
}

std::string TMainForm::sourceListNote() {
  if (fSelVolTree && fSelVolTree->topLevelItemCount() > 0) return translate("wiz_volume_important");
  // An empty list says why: the disks the listing could not open, and how to add one.
  std::string reason;
  if (auto* machine = dynamic_cast<TWinDiskManager*>(fDiskManager.get())) reason = machine->getScanMessage();
  return reason.empty() ? translate("wiz_no_disks") : reason + "\n" + translate("wiz_no_disks");
}

void TMainForm::SelectVolumeTreeListViewClick(QTreeWidgetItem* row) {
  LogFmt(TLogLevel::INFO, "TMainForm.SelectVolumeTreeListViewClick, fCopyDiskSelected=%d", fCopyDiskSelected ? 1 : 0);
  TDisk* disk = TVolumeTreeList::getTreeItemDisk(row);
  if (!row || !row->isSelected() || !disk) return;
  fScanned = false;
  auto* important = findChild<QLabel*>("LabelWizardSelectVolumeImportant");
  if (!fCopyDiskSelected) {
    if (disk == fSelectedDisk) return;
    selectSourceDisk(disk);
    auto* raid = findChild<QPushButton*>("WizardSelectVolumeRaidDetails");
    raid->setVisible(disk->className() == std::string("TRAIDDisk"));
    raid->setEnabled(raid->isVisible());
    important->setText(qs(translate(disk->isWhole() ? "wiz_volume_hintdisk" : "wiz_volume_important")));
  } else {
    action("ActionContinue")->setEnabled(false);
    fDestDisk = disk;
    if (fSelectedDisk && fDestDisk) {
      if (fDestDisk == fSelectedDisk) {
        important->setText(qs(translate("wiz_destdisk_sameDiskError")));
      } else if (static_cast<uint64_t>(fDestDisk->getSize()) >= static_cast<uint64_t>(fSelectedDisk->getSize()) &&
                 fDeviceUpdateCount == 0) {
        important->setText(qs(translate("wiz_destdisk_suitable")));
        fDestDisk->dump();
        LogFmt(TLogLevel::INFO, "TMainForm.SelectVolumeTreeListViewClick: destination disk selected:%s",
               fDestDisk->getName());
        fRecovery->setDestDisk(fDestDisk);
      } else {
        important->setText(qs(translate("wiz_destdisk_tosmall")));
      }
    }
  }
  updateWizardNavControls();
  updateToolbar();
  // An open disk-information window follows the source.
  TFormDiskInfo* info = AppForms().FormDiskInfo.get();
  if (fSelectedDisk && info && info->isVisible()) info->SetDisk(fSelectedDisk);
}

void TMainForm::selectSourceDisk(TDisk* disk) {
  setTreeModel(nullptr);
  setTableModel(nullptr);
  // A tool chosen for one disk is not chosen for the next.
  if (disk != fSelectedDisk && fDiskToolsPage->selectedTool() != TDiskTool::none) fDiskToolsPage->clearTool();
  fSelectedDisk = disk;
  if (!disk) return;
  disk->dump();
  LogFmt(TLogLevel::INFO, "TMainForm.SelectVolumeTreeListViewClick: selected disk:%s", disk->getName());
  if (fRecovery && !fRecovery->setDisk(disk))
    LogFmt(TLogLevel::ERROR, "TMainForm.selectSourceDisk: %s cannot be read", disk->getName());
  updateCaption();
  action("ActionContinue")->setEnabled(fDeviceUpdateCount == 0);
  fillDiskInformationList(disk);
}

void TMainForm::fillDiskInformationList(TDisk* disk) {
  auto* list = findChild<QTreeWidget*>("DiskInformationList");
  if (!list) return;
  list->clear();
  if (!disk) return;
  // The disk-information window fills this list once it is built; until then its main fields.
  std::string flags;
  for (size_t bit = 0; bit + 1 < DiskFlagNames.size(); ++bit) {
    if (!(disk->getFlags() & (TDiskFlags{1} << bit))) continue;
    // "dfMBRpart" reads "diskflag_MBRpart".
    flags += (flags.empty() ? "" : ", ") + translate(std::string("diskflag_") + (DiskFlagNames[bit + 1] + 2));
  }
  const std::vector<std::pair<std::string, std::string>> rows = {
      {translate("vol_volumes"), disk->getName()},
      {translate("vol_size"), FormatSize(disk->getSize())},
      {translate("vol_type"), translate(MediaKeyName(mediumOf(disk)))},
      {translate("vol_blocksize"), std::to_string(disk->getBlockSize())},
      {translate("vol_blocks"), std::to_string(disk->getBlockCount())},
      {translate("vol_device"), disk->getDevicePath()},
      {translate("vol_flags"), flags},
      {translate("vol_id"), disk->getID()},
  };
  for (const auto& [k, v] : rows) new QTreeWidgetItem(list, {qs(k), qs(v)});
  list->setColumnWidth(0, std::max(80, list->width() / 2));
}

TDiskType TMainForm::selectedDiskType() {
  TDisk* disk = fSelVolTree ? fSelVolTree->selectedDisk() : nullptr;
  if (!disk) disk = fSelectedDisk;
  return mediumOf(disk);
}

bool TMainForm::sourceHasFileSystem() {
  if (!fSelectedDisk) return false;
  TRecoveryMounter mounter(fRecovery ? fRecovery->FScanParams.get() : nullptr);
  TFileSystemKind mounted = fsNone;
  std::unique_ptr<TVolume> volume;
  TDisk* disk = fRecovery && fRecovery->FDisk ? static_cast<TDisk*>(fRecovery->FDisk.get()) : fSelectedDisk;
  try {
    return mounter.automount(disk, false, mounted, volume, false) && mounted != fsNone;
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TMainForm.sourceHasFileSystem: %s", std::string(e.what()));
    return false;
  }
}

TDiskType TMainForm::mediumOf(TDisk* disk) {
  if (!disk) return TDiskType::Unknown;
  // A partition found in a table has the medium of the disk it lies on.
  for (int depth = 0; disk->getDiskType() == TDiskType::Unknown && disk->parentDisk && depth < 16; ++depth)
    disk = disk->parentDisk;
  // The disk layer leaves image files of an unknown medium; they are image files here.
  if (disk->getDiskType() == TDiskType::Unknown && (disk->getFlags() & (dfImage | dfVMDK))) return TDiskType::Imagefile;
  const auto t = static_cast<int>(disk->getDiskType());
  return t >= 0 && t <= 6 ? disk->getDiskType() : TDiskType::Unknown;
}

// ---- scenarios ------------------------------------------------------------------------------------

void TMainForm::updateScenarioChooserItem() {
  LogFmt(TLogLevel::INFO, "TMainForm.updateScenarioChooserItem");
  if (!fScenarioPage->fill(fRecovery.get(), [this] { return sourceHasFileSystem(); }))
    action("ActionContinue")->setEnabled(false);
}

void TMainForm::ChooserScenarioSelChange() {
  TChooserItem* item = scenarioChooser()->fSelected;
  if (!item) return;
  fScenarioPage->showHint();
  action("ActionContinue")->setEnabled(item->Enabled && fDeviceUpdateCount == 0);
  LogFmt(TLogLevel::INFO, "TMainForm.ChooserScenarioSelChange tag=%d", item->Tag);
  // A device that went away since it was chosen: say so instead of offering its scan.
  if (fSelectedDisk) {
    const std::string device = sourceDevicePath(fSelectedDisk);
    if (!device.empty() && !pathExists(device)) {
      LogFmt(TLogLevel::ERROR, "TMainForm.ChooserScenarioSelChange: %s is gone (%s)", fSelectedDisk->getName(), device);
      fScenarioPage->setInfo(translateFmt("wiz_disk_gone", fSelectedDisk->getName()));
      action("ActionContinue")->setEnabled(false);
      return;
    }
  }
  const TFileSystemSet set = getScenarioFileSystems(selectedDiskType(), item->Tag);
  if (set != 0) SetCheckBoxesToFSSet(set);
  if (ScenarioOfTag(item->Tag) == TScenario::Resume)
    prepareResume();
  else
    lockScenarioCheckBoxes(false);
}

void TMainForm::ChooserDiskToolsChange() {
  action("ActionContinue")->setEnabled(fDiskToolsPage->toolReady() && fDeviceUpdateCount == 0);
  if (fDiskToolsPage->showHint()) QCoreApplication::processEvents();
}

TFileSystemSet TMainForm::getScenarioFileSystems(TDiskType mediaType, int32_t kind) {
  return TScenarioPage::configuredFileSystems(mediaType, kind, fSelectedDisk, fRecovery.get());
}

void TMainForm::SetCheckBoxesToFSSet(TFileSystemSet set) { fScenarioPage->setFileSystems(set); }

TFileSystemSet TMainForm::fileSystemSetFromCheckBoxes() { return fScenarioPage->fileSystems(); }

void TMainForm::lockScenarioCheckBoxes(bool lock) { fScenarioPage->lockFileSystems(lock); }

void TMainForm::ApplyScenarioOptionsToRecovery() {
  LogFmt(TLogLevel::INFO, "TMainForm.ApplyScenarioOptionsToRecovery");
  if (fRecovery) fRecovery->FAvailableFileSystems = fileSystemSetFromCheckBoxes();
}

int32_t TMainForm::selectedScenarioTag() { return fScenarioPage->selectedTag(); }

TChooser* TMainForm::scenarioChooser() const { return fScenarioPage->chooser(); }

int32_t TMainForm::currentScanKind() {
  TChooserItem* item = scenarioChooser() ? scenarioChooser()->fSelected : nullptr;
  if (!item || ScenarioOfTag(item->Tag) == TScenario::Resume) return fRecovery ? static_cast<int32_t>(fRecovery->FScanType) : 0;
  return item->Tag;
}

bool TMainForm::anyFileSystemSupportsScanState(TFileSystemSet set, TScanType scanType) {
  for (int k = 0; k < FileSystemKindCount; ++k) {
    if (!InFileSystemSet(set, static_cast<TFileSystemKind>(k))) continue;
    std::unique_ptr<TAbstractAnalyser> analyser = createAnalyser(static_cast<TFileSystemKind>(k), fRecovery.get());
    if (analyser && analyser->SupportsScanState(scanType)) return true;
  }
  return false;
}

void TMainForm::clearResults() {
  const TWaitCursor wait;
  setTreeModel(nullptr);
  setTableModel(nullptr);
  if (fRecovery) fRecovery->deleteRootItem();
}

void TMainForm::processScenario() {
  LogFmt(TLogLevel::INFO, "TMainForm.processScenario");
  if (!fRecovery) return;
  fRecovery->resetResumeState();
  TFileSystemSet set = fileSystemSetFromCheckBoxes();
  if (selectedScenario() == TScenario::Resume) fRecovery->openResumeSession(set);
  fRecovery->openScanDataManagers(set, false);
  const TScenario kind = currentScenario();
  bool goOn = true;
  if (fScanned) {
    if (kind == TScenario::DeletedFiles || kind == TScenario::LostFiles)
      goOn = MessageDlg(translate("gui_confirmation"), translate("wiz_rescan"), TMsgDlgType::mtConfirmation,
                        {{mrYes, translate("gui_Yes")}, {mrNo, translate("gui_No")}}) == mrYes;
    else
      fScanned = false;
  }
  auto navigation = [this] {
    PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardNavigation"));
  };
  if (!goOn) {
    navigation();
    enableControls();
    return;
  }
  clearResults();
  auto header = [this](const char* title, const char* text) {
    LabelWizardHeaderTitle->setText(qs(translate(title)));
    LabelWizardHeaderText->setText(qs(translate(text)));
  };
  const auto scanType = static_cast<TScanType>(kind);
  const std::string operation = translate(std::string("core_scantype_") + ScanTypeName(scanType));
  switch (kind) {
    case TScenario::Browse: {
      {
        const TWaitCursor wait;
        fRecovery->openDiskAsVolume(true, true);
      }
      header("wiz_save", "wiz_save_hint");
      navigation();
      break;
    }
    case TScenario::DeletedFiles:
    case TScenario::LostFiles:
    case TScenario::LostVolumes: {
      const char* picture = kind == TScenario::DeletedFiles ? "op_deletedscan"
                            : kind == TScenario::LostFiles  ? "op_formattedscan"
                                                            : "op_lostvolumescan";
      fRecovery->FScanType = scanType;
      runJob(picture, operation, translate("wiz_scanning_hint"), [this] { return fRecovery->startScanThread(); });
      break;
    }
    case TScenario::Wipe: {
      {
        const TWaitCursor wait;
        fRecovery->openDiskAsOSVolume(true);
      }
      header("wiz_wipe", "wiz_wipe_hint");
      navigation();
      break;
    }
    case TScenario::DiskDiags:
      setWizardContentPage(wizardSheet(TWizardPage::DiskDiags));
      header("wiz_diskdiags", "wiz_diskdiags_hint");
      fDiagsPage->prepare(fSelectedDisk);
      navigation();
      break;
    default: break;
  }
  if (kind == TScenario::Browse || kind == TScenario::DeletedFiles || kind == TScenario::LostFiles ||
      kind == TScenario::Wipe) {
    setTableModel(nullptr);
    setTreeModel(std::make_unique<TVolumeTreeModel>(fRecovery.get()));
  }
}

// ---- stored scans ------------------------------------------------------------------------------

bool TMainForm::chooseStoredSession(TDisk* disk, TFileSystemSet fileSystems) {
  selectSourceDisk(disk);
  updateScenarioChooserItem();
  scenarioChooser()->setSelected(nullptr);
  const int32_t scanType = fRecovery ? static_cast<int32_t>(fRecovery->FScanType) : -1;
  for (int i = 0; i < scenarioChooser()->count(); ++i)
    if (scenarioChooser()->getItem(i)->Tag == scanType) {
      scenarioChooser()->setSelected(scenarioChooser()->getItem(i));
      break;
    }
  if (!scenarioChooser()->fSelected) return false;
  SetCheckBoxesToFSSet(fileSystems);
  return true;
}

bool TMainForm::prepareResume() {
  LogFmt(TLogLevel::INFO, "TMainForm.prepareResume");
  if (!fRecovery) return false;
  std::vector<TDisk*> disks;
  for (int32_t i = 0; fDiskManager && i < fDiskManager->getDiskCount(); ++i)
    if (TDisk* d = fDiskManager->getDisk(i)) disks.push_back(d);
  fRecovery->checkResumeStorage(disks, [this](const std::string& names, int64_t size) {
    return TResumeSessionsPage::askDeleteOldSessions(fRecovery.get(), names, size);
  });
  TFileSystemSet set = 0;
  for (int k = 0; k <= 15; ++k) set |= TFileSystemSet{1} << k;
  const bool result = fRecovery->openResumeSession(set);
  SetCheckBoxesToFSSet(set);
  lockScenarioCheckBoxes(true);
  return result;
}

// ---- save page and the save-path tests ------------------------------------------------------------

bool TMainForm::isSavingPathSafe(const std::string& path) {
  if (TLogger* l = GetLogger()) l->enterMethod();
  LogFmt(TLogLevel::INFO, "isSavingPathSafe: %s", path);
  bool safe = true;
  TDisk* source = fRecovery && fRecovery->FDisk ? fRecovery->FDisk.get() : nullptr;
  if (source) {
    LogFmt(TLogLevel::INFO, "disk mountpoint: %s", source->getMountPoint());
    LogFmt(TLogLevel::INFO, "destpath: %s", path);
    // An image source guards its own files, not the disk they lie on; a
    // device source guards its devices and partitions.
    std::vector<std::string> paths;
    CollectDiskSourcePaths(source, paths);
    const TSaveGuard guard = SourceSaveGuard(paths);
    if (!guard.empty()) safe = PathAvoidsSource(path, guard);
    LogFmt(TLogLevel::INFO, "safe=%d", safe ? 1 : 0);
  }
  if (TLogger* l = GetLogger()) l->leaveMethod();
  return safe;
}

bool TMainForm::isSavingPathOnOSVol(const std::string& path) {
  if (TLogger* l = GetLogger()) l->enterMethod();
  LogFmt(TLogLevel::INFO, "isSavingPathOnOSVol: %s ", path);
  bool result = false;
  if (fDiskManager) {
    TDisk* os = fDiskManager->forEachDisk([](TDisk* d) { return !((d->getFlags() & dfrunsOS) && !d->isWhole()); });
    if (os && !os->getMountPoint().empty()) result = !PathAvoidsDevices(path, PathDevices(os->getMountPoint()));
  }
  LogFmt(TLogLevel::INFO, "result=%d", result ? 1 : 0);
  if (TLogger* l = GetLogger()) l->leaveMethod();
  return result;
}

bool TMainForm::isSavingPathOnOSDisk(const std::string& path) {
  if (TLogger* l = GetLogger()) l->enterMethod();
  LogFmt(TLogLevel::INFO, "isSavingPathOnOSDisk: %s ", path);
  bool result = false;
  for (int32_t i = 0; fDiskManager && i < fDiskManager->getDiskCount() && !result; ++i) {
    TDisk* disk = fDiskManager->getDisk(i);
    if (!disk || !disk->isWhole() || !(disk->getFlags() & dfrunsOS)) continue;
    TDevSet guarded = SourceProtectedDevices(disk->getDevicePath());
    for (int32_t j = 0; j < disk->getPartitionCount(); ++j)
      if (TDisk* p = disk->getPartition(j); p && !p->getMountPoint().empty() && p->getMountPoint()[0] == '/')
        for (TDevNumber d : PathDevices(p->getMountPoint())) guarded.insert(d);
    result = !guarded.empty() && !PathAvoidsDevices(path, guarded);
  }
  LogFmt(TLogLevel::INFO, "result=%d", result ? 1 : 0);
  if (TLogger* l = GetLogger()) l->leaveMethod();
  return result;
}

bool TMainForm::checkSavePath(const std::string& path) {
  const char* refusal = nullptr;
  if (!isSavingPathSafe(path))
    refusal = "other_cannotsavetovolume";
  else if (!ConfigReadBool("main", "allowOSVolumeSave", true) && isSavingPathOnOSVol(path))
    refusal = "other_savetoOSvol_notallowed";
  else if (!ConfigReadBool("main", "allowOSDiskSave", true) && isSavingPathOnOSDisk(path))
    refusal = "other_savetoOSdisk_notallowed";
  if (!refusal) return true;
  LogFmt(TLogLevel::WARNING, "TMainForm.checkSavePath: %s refused (%s)", path, refusal);
  MessageDlg(translate("gui_Information"), translate(refusal), TMsgDlgType::mtInformation, {{mrOk, translate("gui_OK")}});
  return false;
}

void TMainForm::updateDiskTreeSaveVol() {
  LogFmt(TLogLevel::INFO, "TMainForm.updateDiskTreeSaveVol");
  auto* edit = findChild<QLineEdit*>("EditSaveVolPath");
  edit->clear();
  if (!fSaveVolTree || !fDiskManager) return;
  const QSignalBlocker block(fSaveVolTree);
  fSaveVolTree->clear();
  TDisk* source = fRecovery && fRecovery->FDisk ? fRecovery->FDisk.get() : nullptr;
  const std::string sourceName = source ? source->getName() : std::string();
  if (source) LogFmt(TLogLevel::INFO, "TMainForm.updateDiskTreeSaveVol: selectedDisk=%s", sourceName);
  const bool showFixed = ConfigReadBool("media", "showFixed", true);
  LogFmt(TLogLevel::INFO, "showFixed=%d", showFixed ? 1 : 0);
  auto pictureOf = [](TDisk* d) {
    if (d->getDiskType() == TDiskType::Removable) return int(TVolumeTreeList::picRemovable);
    if (d->getDiskType() == TDiskType::CD_DVD) return int(TVolumeTreeList::picCD);
    return int(TVolumeTreeList::picHardDisk);
  };
  // A volume can take files when it is mounted, has a device and writing to
  // it leaves the source's devices alone.
  auto takesFiles = [&](TDisk* d) {
    return !excludedSaveKind(d) && !d->isLost() && !d->getMountPoint().empty() && !d->getDevicePath().empty() &&
           d->getMountPoint()[0] == '/' && (!source || (d->getName() != sourceName && isSavingPathSafe(d->getMountPoint())));
  };
  for (int32_t i = 0; i < fDiskManager->getDiskCount(); ++i) {
    TDisk* disk = fDiskManager->getDisk(i);
    if (!disk || excludedSaveKind(disk) || disk->isLost()) continue;
    if (source && disk->getName() == sourceName) continue;
    if (disk->getDiskType() == TDiskType::Fixed && !showFixed) continue;
    // A volume of its own (not placed on a disk) is a row only when it can take files.
    if (!disk->isWhole() && !takesFiles(disk)) continue;
    QTreeWidgetItem* top = fSaveVolTree->addRow(nullptr, disk, pictureOf(disk),
                                                translate(disk->isWhole() ? "vol_disk" : "vol_volume"),
                                                FormatSize(disk->getSize()), "");
    for (int32_t j = 0; j < disk->getPartitionCount(); ++j) {
      TDisk* part = disk->getPartition(j);
      if (!part || !takesFiles(part)) continue;
      fSaveVolTree->addRow(top, part, part->isLost() ? TVolumeTreeList::picVolumeLost : TVolumeTreeList::picVolume,
                           translate("vol_volume"), FormatSize(part->getSize()), "");
    }
    if (disk->isWhole() && top->childCount() == 0) delete top;
  }
  fSaveVolTree->expandAll();
}

void TMainForm::SaveVolTreeListViewClick(QTreeWidgetItem* row) {
  LogFmt(TLogLevel::INFO, "TMainForm.SaveVolTreeListViewClick");
  auto* edit = findChild<QLineEdit*>("EditSaveVolPath");
  edit->clear();
  TDisk* disk = TVolumeTreeList::getTreeItemDisk(row);
  if (!row || !row->isSelected() || !disk) return;
  fSaveDisk = disk;
  LogFmt(TLogLevel::INFO, "TMainForm.SaveVolumeTreeListViewClick selected: %s, mountpoint=%s, devicePath=%s, whole=%d",
         disk->getName(), disk->getMountPoint(), disk->getDevicePath(), disk->isWhole() ? 1 : 0);
  if (excludedSaveKind(disk) || disk->isLost() || disk->isWhole() || disk->getMountPoint().empty() ||
      disk->getDevicePath().empty()) {
    LogFmt(TLogLevel::ERROR, "TMainForm.SaveVolumeTreeListViewClick wrong disktype selected for saving.");
    return;
  }
  std::string base = disk->getMountPoint();
  if (ConfigReadBool("save", "preferUserPathOnSaveVol", true)) {
    // The home folder lies on the volume when both have the same device.
    TDevNumber home, volume;
    const std::string homeDir = GetHomeDir();
    if (PathDevice(homeDir, home) && PathDevice(base, volume) && home == volume) base = homeDir;
  }
  std::string path = makeDefaultSavePath(base);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  edit->setText(qs(path));
  updateWizardNavControls();
}

std::string TMainForm::makeDefaultSavePath(const std::string& base) {
  const std::string name = MakeSafeFileName(ConfigReadValue("save", "defaultSavePath", "recovered"), false);
  auto withDelimiter = [](std::string p) {
    if (p.empty() || p.back() != '/') p += '/';
    return p;
  };
  std::string path = withDelimiter(base) + name;
  if (ConfigReadBool("save", "addDateTimeToSavePath", false)) {
    const std::string stamp =
        formatDateTime(ConfigReadValue("save", "dateTimeStringFormat", "MM-DD-YYYY hh-nn-ss"), QDateTime::currentDateTime());
    path = withDelimiter(path) + " " + MakeSafeFileName(stamp, false);
  }
  return withDelimiter(path);
}

void TMainForm::ButtonUserDefinedSavePathClick() {
  LogFmt(TLogLevel::INFO, "TMainForm.ButtonUserDefinedSavePathClick");
  auto* edit = findChild<QLineEdit*>("EditSaveVolPath");
  std::string initial = ss(edit->text());
  if (!DirectoryExistsUNC(initial)) initial = fSaveDisk ? fSaveDisk->getMountPoint() : std::string();
  for (;;) {
    const std::string file = chooseSaveFile ? chooseSaveFile(initial) : std::string();
    if (file.empty()) return;
    if (!isSavingPathSafe(file)) {
      MessageDlg(translate("gui_Information"), translate("other_cannotsavetovolume"), TMsgDlgType::mtInformation,
                 {{mrOk, translate("gui_OK")}});
      continue;
    }
    std::string folder = file.substr(0, file.find_last_of('/') + 1);
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    edit->setText(qs(folder));
    updateWizardNavControls();
    return;
  }
}

void TMainForm::CheckFreeSpaceForSavingPath() {
  auto* edit = findChild<QLineEdit*>("EditSaveVolPath");
  std::string path = ss(edit->text());
  LogFmt(TLogLevel::INFO, "TMainForm.CheckFreeSpaceForSavingPath: %s", path);
  if (path.empty()) return;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  // The folder may not exist yet: its nearest existing folder is on the same volume.
  TDevNumber dev;
  std::string existing = path;
  PathDevice(path, dev, &existing);
  int64_t total = 0, free = 0;
  GetDiskFreeSpaceUNC(existing, total, free);
  const int64_t minimum = ConfigReadInt64("save", "minFreeSpaceInSavingPath", 0);
  if (free < minimum) {
    LogFmt(TLogLevel::INFO, "TMainForm.CheckFreeSpaceForSavingPath: %d bytes free < cfg.minFreeSpaceInSavingPath=%d",
           free, minimum);
    MessageDlg(translate("gui_Error"),
               translateFmt("other_needminimumspace", FormatSize(minimum), ShortenPath(path, 20), FormatSize(free)),
               TMsgDlgType::mtError, {{mrOk, translate("gui_OK")}});
    edit->clear();
  }
}

void TMainForm::ForcePathesAndApplyToEngine(bool SaveVolWizardPageIsUsed) {
  auto* edit = findChild<QLineEdit*>("EditSaveVolPath");
  std::string userSaveDir = ss(edit->text());
  LogFmt(TLogLevel::INFO, "TMainForm.ForcePathesAndApplyToEngine: SaveVolWizardPageIsUsed=%d, userSaveDir=%s, rec.SavePath=%s",
         SaveVolWizardPageIsUsed ? 1 : 0, userSaveDir, fRecovery ? fRecovery->FSavePath : std::string());
  if (SaveVolWizardPageIsUsed) {
    if (!DirectoryExistsUNC(userSaveDir)) {
      LogFmt(TLogLevel::INFO, "userSaveDir does not exist. Creating %s", userSaveDir);
      try {
        ForceDirectoriesUNC(userSaveDir);
        if (!DirectoryExistsUNC(userSaveDir)) {
          LogFmt(TLogLevel::ERROR, "userSaveDir could not be created.");
          userSaveDir.clear();
        }
      } catch (const std::exception& e) {
        LogFmt(TLogLevel::ERROR, "userSaveDir could not be created: %s", std::string(e.what()));
        userSaveDir.clear();
      }
    }
    edit->setText(qs(userSaveDir));
    if (!userSaveDir.empty() && fRecovery) fRecovery->FSavePath = userSaveDir;
  }
  LogFmt(TLogLevel::INFO, "TMainForm.ForcePathesAndApplyToEngine: -- done --");
}

}  // namespace vantrel
