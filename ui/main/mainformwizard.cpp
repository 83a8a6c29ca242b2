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
#include <QTimer>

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
#include "ui/results/foldertree.h"
#include "ui/results/resultsview.h"
#include "ui/common/pictures.h"
#include "ui/common/waitcursor.h"
#include "ui/viewers/pendingviewers.h"
#include "ui/wizard/volumetreelist.h"
#include "ui/wizard/diagspage.h"
#include "ui/wizard/checkpage.h"
#include "ui/wizard/savevolpage.h"
#include "ui/wizard/sourcepage.h"
#include "ui/wizard/welcomepage.h"
#include "ui/wizard/scenariopage.h"
#include "ui/wizard/disktoolspage.h"
#include "ui/wizard/resumepage.h"
#include "ui/hex/diskviewer.h"
#include "ui/info/diskinfofrm.h"

namespace vantrel {

namespace {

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
  if (fSourcePage->tree()) return;
  TImageList* volumePictures = imageList("ImageListVolumeTypes");

  // Source page: the disk list with the information list beside it.
  fSourcePage->initControls(volumePictures, PopupMenuDiskSel);
  PopupMenuDiskSel->addAction(action("ActionContinue"));
  PopupMenuDiskSel->addAction(action("ActionGoBack"));
  PopupMenuDiskSel->addAction(action("ActionRefreshDiskTree"));
  connect(fSourcePage, &TSourcePage::rowChosen, this, [this](QTreeWidgetItem* row) { SelectVolumeTreeListViewClick(row); });
  connect(fSourcePage, &TSourcePage::raidDetailsClicked, this, [this] { WizardSelectVolumeRaidDetailsClick(); });
  connect(fSourcePage, &TSourcePage::tabChanged, this, [this] { updateDiskTreeSelVol(); });

  // Save page: the volume list and the folder; the save-path test and the folder dialog are the window's.
  fSavePage->initControls(volumePictures);
  fSavePage->pathSafe = [this](const std::string& path) { return isSavingPathSafe(path); };
  if (!chooseSaveFile)
    chooseSaveFile = [this](const std::string& initialFolder) {
      return ss(QFileDialog::getSaveFileName(this, qs(translate("other_choosedestfolder")),
                                             qs(initialFolder + "/sample_file.txt")));
    };
  fSavePage->chooseFile = [this](const std::string& initialFolder) {
    return chooseSaveFile ? chooseSaveFile(initialFolder) : std::string();
  };
  connect(fSavePage, &TSaveVolPage::pathChanged, this, [this] { updateWizardNavControls(); });
  connect(fSavePage, &TSaveVolPage::continueAsked, this, [this] { WizardContinue(); });

  // Scenario page: one check box per file system.
  fScenarioPage->initCheckBoxes();

  // Choosers.
  scenarioChooser()->OnChange = [this](TChooser*) { fScenarioPage->showHint(); };
  scenarioChooser()->OnSelChange = [this](TChooser*) { ChooserScenarioSelChange(); };
  fDiskToolsPage->chooser()->OnChange = [this](TChooser*) { ChooserDiskToolsChange(); };
  fDiskToolsPage->chooser()->OnSelChange = [this](TChooser*) { ChooserDiskToolsChange(); };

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

TVolumeTreeList* TMainForm::sourceTree() const { return fSourcePage->tree(); }

TVolumeTreeList* TMainForm::saveTree() const { return fSavePage->tree(); }

TDiskTool TMainForm::selectedDiskTool() const { return fDiskToolsPage->selectedTool(); }

TChooser* TMainForm::diskToolsChooser() const { return fDiskToolsPage->chooser(); }

TWizardState TMainForm::wizardState() {
  TWizardState state;
  state.page = currentWizardPage();
  state.scenario = selectedScenario();
  if (state.scenario == TScenario::Resume) state.resumed = currentScenario();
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
    if (sourceTree()) {
      const QSignalBlocker block(sourceTree());
      sourceTree()->clearSelection();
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
      fSavePage->applyPath(fRecovery.get(), false);
      // The save folder of the settings is checked as well, though the
      // page that would let the user change it is not shown; saving asks
      // for a folder then, and that one is checked again.
      if (fRecovery && !fRecovery->FSavePath.empty()) checkSavePath(fRecovery->FSavePath);
      if (move.action == TWizardAction::applySavePathExplorer) {
        updateScenarioChooserItem();
        if (scenarioChooser()->count() > 0) scenarioChooser()->setSelected(scenarioChooser()->getItem(0));
        ApplyScenarioOptionsToRecovery();
        // A first scenario that cannot run on this disk (Explore on a whole
        // disk where nothing mounts) opened an empty results page: the
        // source page stays and says why.
        const TChooserItem* first = scenarioChooser()->fSelected;
        if (!first || !first->Enabled) {
          MessageDlg(translate("gui_Information"), translate(first ? "op_not_avail_hint" : "wiz_no_scenario"),
                     TMsgDlgType::mtInformation, {{mrOk, translate("gui_OK")}});
          go = false;
        }
      }
      break;
    case TWizardAction::acceptSaveFolder: {
      auto* edit = findChild<QLineEdit*>("EditSaveVolPath");
      if (!edit->text().isEmpty()) {
        fSavePage->checkFreeSpace();
        if (!edit->text().isEmpty() && !checkSavePath(ss(edit->text()))) edit->clear();
        if (!edit->text().isEmpty()) fSavePage->applyPath(fRecovery.get(), true);
      }
      go = !edit->text().isEmpty();
      break;
    }
    case TWizardAction::startDiskTool: startDiskToolFromCheckPage(); break;
    case TWizardAction::selectResumeScenario: {
      bool resumable = false;
      for (int i = 0; i < scenarioChooser()->count(); ++i)
        if (ScenarioOfTag(scenarioChooser()->getItem(i)->Tag) == TScenario::Resume) {
          scenarioChooser()->setSelected(scenarioChooser()->getItem(i));
          resumable = true;
          break;
        }
      // Without a resume tile the stored state cannot be used (the disk was
      // written since): the session's scan and file systems, as its row
      // chose them, run afresh. Preparing a resume then emptied and locked
      // the file systems, and the scan that followed searched nothing.
      if (resumable)
        prepareResume();
      else
        LogFmt(TLogLevel::INFO, "TMainForm: the stored scan cannot be continued; its disk is searched afresh");
      break;
    }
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
  QTreeWidgetItem* row = sourceTree() ? sourceTree()->selectedRow() : nullptr;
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
  // The scenario and disk-tool pages lead on only with a chosen item that can run, as their
  // choosers set it; a tick of the device count-down must not offer Continue without one.
  const bool scenarioPage = wizardPage(page) == TWizardPage::Scenario;
  if (scenarioPage || wizardPage(page) == TWizardPage::DiskTools) {
    TChooser* chooser = scenarioPage ? scenarioChooser() : fDiskToolsPage->chooser();
    const TChooserItem* item = chooser ? chooser->fSelected : nullptr;
    cont->setEnabled(item && item->Enabled && fDeviceUpdateCount == 0);
  }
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
  if (!sourceTree()) return;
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
    if (wizardPage(fPrevContentPage) == TWizardPage::Check && WizardSearchesLostVolumes(wizardState())) {
      LogFmt(TLogLevel::INFO, "TMainForm.updateWizardPageContents volume scan");
      PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardBlank"));
      header("wiz_scanning", "wiz_scanning_hint");
      processScenario();
    } else if (sourceTree() && sourceTree()->topLevelItemCount() > 0) {
      updateDiskTreeSelVol();
      // A device that came or went meanwhile: the rows may name a disk that
      // is gone or a device node that now holds another medium, whose reads
      // would fail as bad blocks or show another disk's bytes.
      if (fDeviceEventMissed) {
        LogFmt(TLogLevel::INFO, "TMainForm: devices changed while the disk list was not shown; reading them again");
        QTimer::singleShot(0, this, [this] { DevicePlugInOutEvent(); });
      }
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
  TCheckSummary summary;
  summary.fileSystems = list;
  summary.showSavePath = ConfigReadBool("save", "disableSaveDialog", false);
  if (summary.showSavePath && fRecovery) summary.savePath = ShortenPath(fRecovery->FSavePath, 40);
  // A stored scan's disk is the source, whatever row the disk list still has selected.
  const TDiskType medium = chosen == TScenario::Resume && fSelectedDisk ? TSourcePage::mediumOf(fSelectedDisk)
                                                                        : selectedDiskType();
  auto picture = [this](const char* list, int index) -> std::optional<QPixmap> {
    if (TImageList* images = imageList(list)) return images->get(index);
    return std::nullopt;
  };
  summary.mediumPicture = picture("ImageListMediaTypes", static_cast<int>(medium));
  summary.medium = translate(MediaKeyName(medium));
  summary.volumePicture = picture("ImageListVolumeTypes", 0);
  TChooserItem* scenario = scenarioChooser()->fSelected;
  if (scenario) summary.scenarioPicture = picture("ImageListScenarioTypes", scenario->ImageIndex);
  if (fSelectedDisk) {
    std::string volume = fSelectedDisk->getName();
    if (fCopyDiskSelected) volume = "   " + volume + "\r\n=> " + (fDestDisk ? fDestDisk->getName() : std::string());
    summary.volume = volume;
  }
  TChooserItem* tool = diskToolsChooser()->fSelected;
  if (chosen == TScenario::Resume)
    summary.scenario = Format("%s (%s)", TScenarioPage::scenarioName(scanResume),
                              TScenarioPage::scenarioName(static_cast<int32_t>(kind)));
  else if (kind == TScenario::DiskTools && scenario)
    summary.scenario = scenario->Caption + ": \r\n" + (tool ? tool->Caption : std::string());
  else if (scenario)
    summary.scenario = scenario->Caption;
  fCheckPage->show(summary);
}

void TMainForm::refreshdiskTreeSelVol() {
  LogFmt(TLogLevel::INFO, "TMainForm.refreshdiskTreeSelVol");
  fDeviceEventMissed = false;
  // The views read the items that dropping the source frees.
  releaseResultViews();
  // The rows point at disks the re-read frees: the selection is kept by the
  // disk's identity text, taken while the disk still exists.
  std::string selectedID;
  if (sourceTree())
    if (TDisk* d = sourceTree()->selectedDisk()) selectedID = d->getID();
  // While the destination of a copy is chosen, the list's selection is the
  // destination: the copy's source is kept by its identity too, or a disk
  // plugged in on that page (the destination, most often) leaves it without
  // a source and Continue off for good.
  const std::string copySourceID = fCopyDiskSelected && fSelectedDisk ? fSelectedDisk->getID() : std::string();
  fSelectedDisk = nullptr;
  fDestDisk = nullptr;
  fSavePage->forgetDisk();
  if (fRecovery) fRecovery->setDisk(nullptr);
  // The diagnostics' mount lies on a disk the listing may free.
  fDiagsPage->releaseDisk();
  // The disk may go with the listing; a disk listed again fills it again.
  fSourcePage->showDiskInformation(nullptr);
  if (TFormDiskInfo* info = AppForms().FormDiskInfo.get()) info->ClearDisk();
  // The disk viewer reads its disk directly: it lets go of it before the listing frees it.
  if (TFormDiskViewer* viewer = AppForms().FormDiskViewer.get()) viewer->releaseDisk();
  updateCaption();
  updateWizardNavControls();
  {
    const TWaitCursor wait;
    for (TVolumeTreeList* tree : {sourceTree(), saveTree()}) {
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
    if (!copySourceID.empty() && fDiskManager) {
      TDisk* source = fDiskManager->forEachDisk([&](TDisk* d) { return d->getID() != copySourceID; });
      if (source) {
        fSelectedDisk = source;
        if (fRecovery && !fRecovery->setDisk(source))
          LogFmt(TLogLevel::ERROR, "TMainForm.refreshdiskTreeSelVol: %s cannot be read", source->getName());
        updateCaption();
        fSourcePage->showDiskInformation(source);
      }
    }
    updateDiskTreeSelVol();
  }
  // The destination row chosen again is judged again (the list was filled without its signals).
  if (fCopyDiskSelected && fSelectedDisk && sourceTree())
    if (QTreeWidgetItem* row = sourceTree()->selectedRow()) SelectVolumeTreeListViewClick(row);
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
  // A set is a whole disk exactly when partitions are found on it, as when it
  // was first listed: members put right here must bring the whole-disk
  // scenarios (lost volumes) back, and a set that lost its table must not keep
  // them.
  fSelectedDisk->setWhole(fSelectedDisk->getPartitionCount() > 0);
  fSelectedDisk->dump();
  updateDiskTreeSelVol();
  // The list selects the same disk again, which leaves the pane beside it as
  // it was: a set of four members taken as RAID5 instead of RAID0 kept
  // showing 252 MiB beside its row of 189 MiB.
  fSourcePage->showDiskInformation(fSelectedDisk);
  if (fRecovery && fRecovery->FDisk) fRecovery->FDisk->invalidate();
}

// ---- source page --------------------------------------------------------------------------------

void TMainForm::updateDiskTreeSelVol() {
  LogFmt(TLogLevel::INFO, "TMainForm.updateDiskTreeSelVol");
  fScanned = false;
  if (!sourceTree() || !fDiskManager) return;
  const std::string rememberedID = fPendingSelectionID;
  fPendingSelectionID.clear();
  fSourcePage->fillList(fDiskManager.get(), fExpertMode, rememberedID);
  if (!fCopyDiskSelected) fSourcePage->setNote(sourceListNote());
}

std::string TMainForm::sourceListNote() { return fSourcePage->listNote(fDiskManager.get()); }

void TMainForm::SelectVolumeTreeListViewClick(QTreeWidgetItem* row) {
  LogFmt(TLogLevel::INFO, "TMainForm.SelectVolumeTreeListViewClick, fCopyDiskSelected=%d", fCopyDiskSelected ? 1 : 0);
  TDisk* disk = TVolumeTreeList::getTreeItemDisk(row);
  if (!row || !row->isSelected() || !disk) return;
  fScanned = false;
  auto* important = findChild<QLabel*>("LabelWizardSelectVolumeImportant");
  if (!fCopyDiskSelected) {
    if (disk == fSelectedDisk) return;
    selectSourceDisk(disk);
    fSourcePage->showRaidButton(disk->className() == std::string("TRAIDDisk"));
    important->setText(qs(translate(disk->isWhole() ? "wiz_volume_hintdisk" : "wiz_volume_important")));
  } else {
    action("ActionContinue")->setEnabled(false);
    fDestDisk = disk;
    if (fSelectedDisk && fDestDisk) {
      if (fDestDisk == fSelectedDisk) {
        important->setText(qs(translate("wiz_destdisk_sameDiskError")));
      } else if (static_cast<uint64_t>(fDestDisk->getSize()) >= static_cast<uint64_t>(fSelectedDisk->getSize())) {
        // A disk that fits is told so during a device count-down too: Continue waits for its
        // end (updateWizardNavControls), the note must not call the disk too small meanwhile.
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
  fSourcePage->showDiskInformation(disk);
}

TDiskType TMainForm::selectedDiskType() {
  TDisk* disk = sourceTree() ? sourceTree()->selectedDisk() : nullptr;
  if (!disk) disk = fSelectedDisk;
  return TSourcePage::mediumOf(disk);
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
  if (!confirmRescan(kind)) {
    // The results found before stay: the header tells of them again.
    LabelWizardHeaderTitle->setText(qs(translate("wiz_save")));
    LabelWizardHeaderText->setText(qs(translate("wiz_save_hint")));
    PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardNavigation"));
    enableControls();
    return;
  }
  clearResults();
  runScenario(kind);
  if (kind == TScenario::Browse || kind == TScenario::DeletedFiles || kind == TScenario::LostFiles ||
      kind == TScenario::Wipe) {
    setTableModel(nullptr);
    setTreeModel(std::make_unique<TVolumeTreeModel>(fRecovery.get()));
    // The results open on their top folder, one level down, with its files
    // listed: before, the tree stood collapsed with nothing selected, and
    // Save stayed off until the user clicked a folder.
    const QModelIndex top = folderTree()->folderModel()->topNode();
    if (top.isValid()) {
      fResults->expandNode(top, 1);
      folderTree()->selectNode(top);
      folderTree()->setFocus();
    }
  }
}

// A scan over shown results asks first; other scenarios drop them silently.
bool TMainForm::confirmRescan(TScenario kind) {
  bool goOn = true;
  if (fScanned) {
    if (kind == TScenario::DeletedFiles || kind == TScenario::LostFiles)
      goOn = MessageDlg(translate("gui_confirmation"), translate("wiz_rescan"), TMsgDlgType::mtConfirmation,
                        {{mrYes, translate("gui_Yes")}, {mrNo, translate("gui_No")}}) == mrYes;
    else
      fScanned = false;
  }
  return goOn;
}

// The scenario's own work: the volume opened, the scan run or the diagnostics page shown.
void TMainForm::runScenario(TScenario kind) {
  auto navigation = [this] {
    PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardNavigation"));
  };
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

void TMainForm::updateDiskTreeSaveVol() { fSavePage->fillList(fDiskManager.get(), fRecovery.get()); }

}  // namespace vantrel
