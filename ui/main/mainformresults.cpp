// The results page of the main window: the folder tree, the file list and
// the thumbnails tab over the engine's item tree, the current item and the
// selection the item actions work on, the action states, type-ahead and the
// search box, and the actions that hand results to the user: Save, the
// folder reports and the scan report.
#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QFileDialog>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSlider>
#include <QCheckBox>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/jobparams.h"
#include "engine/recovery.h"
#include "engine/recoverysave.h"
#include "engine/recoverythread.h"
#include "engine/volumeitemstream.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/stream.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"
#include "platform/processes.h"
#include "ui/dialogs/pendingdialogs.h"
#include "ui/reports/reportfrm.h"
#include "ui/main/appforms.h"
#include "ui/main/mainform.h"
#include "ui/wizard/savevolpage.h"
#include "ui/common/pictures.h"
#include "ui/results/filegrid.h"
#include "ui/results/foldertree.h"
#include "ui/results/methodlog.h"
#include "ui/results/resultsview.h"
#include "ui/results/systemimagelist.h"
#include "ui/thumbs/thumbbrowser.h"
#include "ui/thumbs/thumbmaker.h"
#include "ui/viewers/pendingviewers.h"
#include "ui/info/propertiesfrm.h"

namespace vantrel {

namespace {

// Calls the handler when the watched widget is clicked with the left button.
class TClickFilter : public QObject {
 public:
  TClickFilter(QObject* parent, std::function<void()> onClick) : QObject(parent), onClick_(std::move(onClick)) {}
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (e->type() == QEvent::MouseButtonRelease && onClick_) onClick_();
    return QObject::eventFilter(watched, e);
  }

 private:
  std::function<void()> onClick_;
};

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

// ---- building the views ----------------------------------------------------------------

void TMainForm::wireBrowseMenu() {
  // The browse menu: its own entries run the actions of the same meaning.
  connect(PopupMenuBrowse, &QMenu::aboutToShow, this, [this] { PopupMenuBrowsePopup(); });
  for (const auto& [entry, target] : std::vector<std::pair<const char*, const char*>>{
           {"MenuItemOpen", "ActionOpenItem"},
           {"MenuItemSaveAs", "ActionSave"},
           {"MenuItemSaveOpenFP", "ActionSaveOpenFP"},
           {"MenuItemView", "ActionView"},
           {"MenuItemRename", "ActionRenameItem"},
           {"MenuItemResize", "ActionResizeItem"},
           {"MenuItemWipe", "ActionWipeItem"},
           {"MenuItemExportEFS", "ActionExportEFS"},
           {"MenuItemImportEFS", "ActionImportEFS"},
           {"MenuItemParentFolder", "ActionParentFolder"}}) {
    QAction* own = action(entry);
    QAction* act = action(target);
    if (!own || !act) continue;
    connect(own, &QAction::triggered, act, &QAction::trigger);
    auto sync = [own, act] {
      own->setEnabled(act->isEnabled());
      own->setVisible(act->isVisible());
    };
    connect(act, &QAction::changed, own, sync);
    sync();
  }
}

// The file and folder dialogs of the save actions, and the questions for a destination.
void TMainForm::makeSaveDialogs() {
  saveFileDialog = [this](const std::string& title, const std::string& name, const std::string& folder,
                          const std::string& defaultExt) {
    QFileDialog dialog(this, qs(title), qs(folder));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // An existing destination is the save job's own question.
    if (defaultExt.empty()) dialog.setOption(QFileDialog::DontConfirmOverwrite);
    if (!defaultExt.empty()) dialog.setDefaultSuffix(qs(defaultExt.substr(defaultExt[0] == '.' ? 1 : 0)));
    dialog.selectFile(qs(name));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::string();
    return ss(dialog.selectedFiles().first());
  };
  folderDialog = [this](const std::string& title, const std::string& folder) {
    return ss(QFileDialog::getExistingDirectory(this, qs(title), qs(folder)));
  };
  chooseSaveDestination = [this] {
    // The proposed name and the folder the dialog opens in.
    const std::string proposed = currItem() ? SaveFileName(currItem()->getName()) : std::string();
    std::string folder;
    if (fRecovery && DirectoryExistsUNC(fRecovery->FSavePath)) folder = fRecovery->FSavePath;
    if (TDisk* saveDisk = fSavePage->saveDisk(); saveDisk && !saveDisk->getMountPoint().empty())
      folder = saveDisk->getMountPoint();
    for (;;) {
      const std::string path = saveFileDialog ? saveFileDialog(translate("other_choosedestfolder"), proposed, folder, "")
                                              : std::string();
      if (path.empty()) return false;
      const size_t slash = path.find_last_of('/');
      const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      if (!checkSavePath(path)) continue;
      // A single item may be saved under another name: the destination's
      // only; the found item keeps its own for the views and later saves.
      fSaveAsName = !name.empty() && name != proposed ? name : std::string();
      fRecovery->FSavePath = withoutTrailingSlash(dir.empty() ? path : dir);
      return true;
    }
  };
  chooseSaveFolder = [this] {
    for (;;) {
      const std::string folder =
          folderDialog ? folderDialog(translate("other_choosedestfolder"), fRecovery->FSavePath) : std::string();
      if (folder.empty()) return false;
      if (!checkSavePath(folder)) continue;
      fRecovery->FSavePath = withoutTrailingSlash(folder);
      return true;
    }
  };
}


void TMainForm::buildResultViews() {
  fResults->engine = [this] { return fRecovery.get(); };
  fResults->images = ImageListRecoveryItem.get();
  fResults->largeImages = ImageListRecoveryItemLarge.get();
  fResults->jumboImages = ImageListRecoveryItemJumbo.get();
  fResults->onActionStatus = [this] { UpdateActionStatus(); };
  fResults->onTriggerOpen = [this] {
    if (QAction* open = action("ActionOpenItem")) open->trigger();
  };
  fResults->onOpenItem = [this] { ActionOpenItemExecute(); };
  fResults->onBusy = [this](bool busy) { showSpinner(busy); };
  fResults->closing = [this] { return fDestroying.load(); };
  TFolderTreeModel* nodes = folderTree()->folderModel();
  nodes->images = ImageListRecoveryItem.get();
  nodes->onTextAsked = [this] { FolderTreeGetText(); };
  folderTree()->onAfterPaint = [this] { FolderTreeAfterPaint(); };

  // Search box, thumbnail controls.
  connect(EditSearch, &QLineEdit::textChanged, this, [this] { EditSearchChange(); });
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && now == EditSearch) EditSearchEnter();
    // The item actions depend on which view has the focus.
    if (now && (now == folderTree() || now == fileGrid() || now == thumbBrowser())) UpdateActionStatus();
  });
  connect(TimerSearchKeyword, &QTimer::timeout, this, [this] { TimerSearchKeywordTimer(); });
  ImageSearch->installEventFilter(new TClickFilter(ImageSearch, [this] { ImageSearchClick(); }));
  ImageSearchPopup->installEventFilter(new TClickFilter(ImageSearchPopup, [this] { ImageSearchPopupClick(); }));
  for (QLabel* l : {ImageSearch, ImageSearchPopup}) l->setCursor(Qt::PointingHandCursor);
  PopupMenuSearch->addAction(action("ActionFuzzySearch"));
  ActionSearchExecute = [this] { runItemSearch(); };

  wireBrowseMenu();

  // The save and report actions.
  connect(action("ActionSave"), &QAction::triggered, this, [this] { ActionSaveExecute(); });
  connect(action("ActionSaveOpenFP"), &QAction::triggered, this, [this] { ActionSaveOpenFPExecute(); });
  connect(action("ActionSaveFolderReport"), &QAction::triggered, this, [this] { ActionSaveFolderReportExecute(); });
  connect(action("ActionAddToScanReport"), &QAction::triggered, this, [this] { ActionAddToScanReportExecute(); });
  connect(action("ActionViewScanReport"), &QAction::triggered, this, [this] { ActionViewScanReportExecute(); });
  connect(action("ActionOpenSavePath"), &QAction::triggered, this, [this] { ActionOpenSavePathExecute(); });

  makeSaveDialogs();
}

// ---- models, current item, selection ------------------------------------------------------------

// ---- the views' calls the window keeps --------------------------------------------------------

void TMainForm::setTreeModel(std::unique_ptr<TVolumeTreeModel> model) { fResults->setTreeModel(std::move(model)); }
void TMainForm::setTableModel(std::unique_ptr<TVolumeTableModel> model) { fResults->setTableModel(std::move(model)); }
void TMainForm::setCurrItem(TVolumeItem* item) { fResults->setCurrItem(item); }
TVolumeItem* TMainForm::currItem() const { return fResults->currItem(); }
TVolumeTableModel* TMainForm::tableModel() const { return fResults->tableModel(); }
TVolumeTreeModel* TMainForm::treeModel() const { return fResults->treeModel(); }
TFolderTree* TMainForm::folderTree() const { return fResults->folderTree(); }
TRecoveryDrawGrid* TMainForm::fileGrid() const { return fResults->fileGrid(); }
TThumbBrowser* TMainForm::thumbBrowser() const { return fResults->thumbBrowser(); }
void TMainForm::GetSelectionItemList(TVolumeItemList& list, bool) { fResults->GetSelectionItemList(list); }
void TMainForm::FolderDblClick(TVolumeItem* item) { fResults->FolderDblClick(item); }
void TMainForm::ReInitAndUpdateSelectedItems() { fResults->ReInitAndUpdateSelectedItems(); }
void TMainForm::NewfileListGridHeaderClick(int32_t column) { fResults->NewfileListGridHeaderClick(column); }
void TMainForm::releaseResultViews() { fResults->releaseResultViews(); }
bool TMainForm::resultViewsShown() const { return fResults->resultViewsShown(); }

void TMainForm::UpdateActionStatus() {
  TMethodLog m("TMainForm.UpdateActionStatus", TLogLevel::DEBUG);
  std::map<std::string, bool> on;
  auto set = [&on](const char* name, bool enable) { on[name] = enable; };
  static const char* const kHidden[] = {"ActionExportEFS", "ActionImportEFS", "ActionResizeItem", "ActionRenameItem",
                                        "ActionView"};
  static const char* const kDisabled[] = {"ActionParentFolder",    "ActionAddToScanReport", "ActionOpenItem",
                                          "ActionSave",            "ActionOpenSavePath",    "ActionSaveFolderReport",
                                          "ActionSaveOpenFP",      "ActionWipeItem"};
  for (const char* n : kHidden) set(n, false);
  for (const char* n : kDisabled) set(n, false);
  if (currItem() && folderTree()) {
    const bool folder = currItem()->isContainer();
    if (folderTree()->hasFocus()) {
      for (const char* n : {"ActionSaveFolderReport", "ActionSave", "ActionOpenSavePath", "ActionOpenItem",
                            "ActionParentFolder", "ActionAddToScanReport"})
        set(n, true);
      set("ActionWipeItem", folder);
    } else {
      // The thumbnails select as the grid does: save, open or wipe what is
      // picked there too.
      TThumbBrowser* thumbs = thumbBrowser();
      const int32_t n = thumbs && thumbs->hasFocus()         ? thumbs->getSelectedCount()
                        : fileGrid() && fileGrid()->hasFocus() ? fileGrid()->getSelectedCount()
                                                               : 0;
      if (n == 1) {
        for (const char* a : {"ActionWipeItem", "ActionOpenItem", "ActionParentFolder", "ActionAddToScanReport"})
          set(a, true);
        set("ActionView", !folder);
        if (fileGrid()->hasFocus() && fExpertMode) {
          set("ActionRenameItem", true);
          set("ActionResizeItem", !folder);
        }
        for (const char* a : {"ActionSave", "ActionOpenSavePath", "ActionSaveFolderReport", "ActionSaveOpenFP"})
          set(a, true);
        // The encrypted-file actions need the NTFS reader, which the window does not link.
      } else if (n > 1) {
        for (const char* a : {"ActionWipeItem", "ActionSave", "ActionOpenSavePath", "ActionSaveFolderReport",
                              "ActionOpenItem", "ActionParentFolder", "ActionAddToScanReport"})
          set(a, true);
      }
    }
  }
  // Visibility first: Qt disables an action while it is hidden.
  for (const auto& [name, key] : std::vector<std::pair<const char*, const char*>>{
           {"ActionExportEFS", "ActionExportImportEFSVisible"},
           {"ActionImportEFS", "ActionExportImportEFSVisible"},
           {"ActionResizeItem", "ActionResizeItemVisible"},
           {"ActionRenameItem", "ActionRenameItemVisible"},
           {"ActionView", "ActionViewVisible"}})
    if (QAction* a = action(name)) a->setVisible(on[name] && ConfigReadBool("main", key, true));
  for (const auto& [name, enable] : on)
    if (QAction* a = action(name)) a->setEnabled(enable);
}

// ---- the grid's events ---------------------------------------------------------------------

// ---- the tree's events --------------------------------------------------------------------

void TMainForm::FolderTreeGetText() {
  // Only a tree on screen clears the wait after its paint; texts asked of a
  // hidden one (the wizard's pages over it) would leave the wait cursor and
  // the status line up until the results came back into view.
  if (fWaitingForTree || !folderTree()->isVisible()) return;
  fWaitingForTree = true;
  fSavedStatusText = statusPanelText(1);
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (statusPanels_.size() > 1) statusPanels_[1]->setText(qs(translate("other_waitForTreeExpanding")));
}

void TMainForm::FolderTreeAfterPaint() {
  if (!fWaitingForTree) return;
  fWaitingForTree = false;
  QApplication::restoreOverrideCursor();
  if (statusPanels_.size() > 1) statusPanels_[1]->setText(qs(fSavedStatusText));
  fSavedStatusText.clear();
}

// ---- search box, thumbnails, pop-up menu ------------------------------------------------------

void TMainForm::PopupMenuBrowsePopup() { UpdateActionStatus(); }

void TMainForm::EditSearchEnter() {
  if (!fSearchHintShown) return;
  fSearchHintShown = false;
  const QSignalBlocker block(EditSearch);
  EditSearch->clear();
}

void TMainForm::EditSearchChange() {
  if (!EditSearch->isEnabled()) return;
  LogFmt(TLogLevel::INFO, "TMainForm.EditSearchChange keyword changed: %s", ss(EditSearch->text()));
  fSearchTyping = true;
  if (!TimerSearchKeyword->isActive()) TimerSearchKeyword->start();
}

void TMainForm::TimerSearchKeywordTimer() {
  if (fSearchTyping) {
    fSearchTyping = false;
    return;
  }
  // A job started since the typing (a save, a wipe, a scan) runs first: a
  // search started now would wait for it in the middle of it and walk results
  // its end changes. The timer goes on, and a tick after the job searches.
  if (fModalJobActive) return;
  if (ActionSearchExecute) ActionSearchExecute();
  TimerSearchKeyword->stop();
}

void TMainForm::ImageSearchClick() {
  if (ActionSearchExecute) ActionSearchExecute();
}

void TMainForm::ImageSearchPopupClick() { PopupMenuSearch->popup(QCursor::pos()); }

// ---- refreshing the disks while results are shown ------------------------------------------------

void TMainForm::showResultsPage() {
  setWizardContentPage(wizardSheet(TWizardPage::Recover));
  updateToolbar();
  UpdateActionStatus();
}

bool TMainForm::confirmDiscardResults() {
  const bool haveResults = fRecovery && fRecovery->getRootItem() && (fScanned || resultViewsShown());
  if (!haveResults) return true;
  const int32_t answer = MessageDlg(translate("other_question"), translate("other_confirmdiscardresults"),
                                    TMsgDlgType::mtConfirmation,
                                    {{mrYes, translate("gui_Yes")}, {mrNo, translate("gui_No")}});
  if (answer != mrYes) return false;
  fScanned = false;
  return true;
}

void TMainForm::FormKeyPress(char32_t key) {
  LogFmt(TLogLevel::INFO, "keypress: %s", ss(QString::fromUcs4(&key, 1)));
  if (key != 'h' && key != 'H') return;
  // Only where the disks are listed: elsewhere the key would drop the results.
  if (currentWizardPage() != TWizardPage::SelectVolume) return;
  if (TConfig* cfg = GetConfig()) cfg->writeValue("media", "showFixed", !ConfigReadBool("media", "showFixed", true));
  ActionRefreshDiskTreeExecute();
}

void TMainForm::keyPressEvent(QKeyEvent* e) {
  const QString text = e->text();
  if (!text.isEmpty() && text[0].isPrint() && !(e->modifiers() & (Qt::ControlModifier | Qt::AltModifier)))
    FormKeyPress(text[0].unicode());
  QMainWindow::keyPressEvent(e);
}

// ---- save and reports --------------------------------------------------------------------------

void TMainForm::ActionSaveExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionSaveExecute");
  fSaveAsName.clear();
  if (!ConfigReadBool("save", "disableSaveDialog", false)) {
    if (!chooseSaveDestination || !chooseSaveDestination()) return;
  } else if (!fRecovery->FSavePath.empty() && !checkSavePath(fRecovery->FSavePath)) {
    // Without the dialog the folder of the settings is checked all the same.
    return;
  }
  if (fRecovery->FSavePath.empty()) return;
  auto list = std::make_unique<TVolumeItemList>();
  GetSelectionItemList(*list);
  if (list->count() == 0) return;
  // The typed name stands for the item the dialog proposed it for.
  fRecovery->FSaveParams->destinationName =
      list->count() == 1 && list->get(0) == currItem() ? std::exchange(fSaveAsName, std::string()) : std::string();
  fSaveAsName.clear();
  PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardBlank"));
  fRecovery->setOption(ConfigReadBool("save", "checkDiskFullOnSave", false), TRecoveryOption::checkDiskFullOnSave);
  fRecovery->setOption(false, TRecoveryOption::overwriteSilently);
  fRecovery->setOption(ConfigReadBool("save", "useOverallSize", true), TRecoveryOption::useOverallSize);
  {
    std::lock_guard lock(fLastSavedLock);
    fLastSavedPath.clear();
  }
  // A file the source is read from is never written, whatever the overwrite answer.
  fRecovery->FSaveParams->refusesTarget = [this](const std::string& path) { return !isSavingPathSafe(path); };
  fRecovery->FSaveParams->onFileSaved = [this](TBaseObject*, TGeneralParams& p) {
    std::lock_guard lock(fLastSavedLock);
    fLastSavedPath = p.currentName;
  };
  enableControls(false);
  const bool started = runJob("tb_save", translate("other_savingfiles"), translate("gui_pleasewait"),
                              [this, &list] { return fRecovery->startSaveThread(*list); });
  if (!started) PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardNavigation"));
}

void TMainForm::ActionSaveOpenFPExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionSaveOpenFPExecute");
  if (!currItem()) return;
  fSilentSave = true;
  ActionSaveExecute();
  fSilentSave = false;
  std::string last;
  {
    std::lock_guard lock(fLastSavedLock);
    last = fLastSavedPath;
  }
  if (!last.empty()) showSavedFile(last);
}

void TMainForm::ActionOpenSavePathExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionOpenSavePathExecute");
  std::string last;
  {
    std::lock_guard lock(fLastSavedLock);
    last = fLastSavedPath;
  }
  if (!last.empty()) showSavedFile(last);
}

void TMainForm::showSavedFile(const std::string& saved) {
  try {
    ShowFileInExplorer(saved);
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TMainForm.showSavedFile: %s", std::string(e.what()));
    reportCannotShow(saved, e.what());
  }
}

void TMainForm::reportCannotShow(const std::string& saved, const std::string& reason) {
  MessageDlg(translate("gui_Error"), translateFmt("other_cannotshowsavedfile", saved, reason), TMsgDlgType::mtError,
             {{mrOk, translate("gui_OK")}});
}

void TMainForm::ActionSaveFolderReportExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionSaveFolderReportExecute");
  const std::string path =
      saveFileDialog ? saveFileDialog(translate("report_choosename"), "report.html", "", ".html") : std::string();
  if (path.empty()) return;
  TTextReaderWriter writer(path, 0xFF00);
  if (writer.CreationError) {
    LogFmt(TLogLevel::ERROR, "TTextReaderWriter.CreationError, filename=%s", path);
    // The user learns why no report came.
    MessageDlg(translate("gui_Error"), translateFmt("other_cannotcreatefile", path), TMsgDlgType::mtError,
               {{mrOk, translate("gui_OK")}});
    return;
  }
  CreateFolderReport(&writer, true);
}

void TMainForm::CreateFolderReport(TTextReaderWriter* writer, bool htmlOrText) {
  LogFmt(TLogLevel::INFO, "TMainForm.CreateFolderReport: htmlOrText=%d", htmlOrText ? 1 : 0);
  auto list = std::make_unique<TVolumeItemList>();
  GetSelectionItemList(*list);
  if (list->count() == 0) return;
  PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardBlank"));
  fRecovery->setOption(ConfigReadBool("save", "useOverallSize", true), TRecoveryOption::useOverallSize);
  // Lines of the header are the report's own: the engine escapes each and
  // puts its line break between them.
  const std::string now = ss(QLocale::system().toString(QDateTime::currentDateTime(), QLocale::ShortFormat));
  const std::string header = translateFmt("report_on_date", now) + "\n" + ss(windowTitle());
  const std::string year = ConfigReadValue("about", "year", "");
  const std::string company = ConfigReadValue("about", "company", "");
  const std::string copyright = translateFmt("about_copyright", year + " " + company);
  enableControls(false);
  const bool started =
      runJob("tb_save", translate("other_addingtoreport"), translate("gui_pleasewait"), [&] {
        return fRecovery->startCreateFolderReportThread(*list, writer, htmlOrText, header, copyright);
      });
  if (!started) PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardNavigation"));
}

void TMainForm::ActionAddToScanReportExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionAddToScanReportExecute");
  TLogger* logger = GetLogger();
  auto* sink = logger ? dynamic_cast<TTextFileLogSink*>(logger->getSinkByClassName("TTextFileLogSink")) : nullptr;
  if (!sink) return;
  if (!sink->opened()) {
    LogFmt(TLogLevel::ERROR, "logger.TextReaderWriter.CreationError!");
    return;
  }
  // The worker writes into memory; the text then joins the log file in one
  // piece, under the logger's lock, so no log line of another thread cuts it.
  auto* memory = new TMemoryStream();
  TTextReaderWriter writer(memory, true);
  writer.CreationError = false;
  CreateFolderReport(&writer, false);
  if (memory->size() > 0) logger->appendToFileSinks(memory->text());
}

void TMainForm::ActionViewScanReportExecute() {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionViewScanReport");
  TLogger* logger = GetLogger();
  if (!logger) return;
  logger->flushFileSinks();
  auto* sink = dynamic_cast<TTextFileLogSink*>(logger->getSinkByClassName("TTextFileLogSink"));
  if (sink && AppForms().FormReport) AppForms().FormReport->ShowReport(sink->fileName());
}

}  // namespace vantrel
