// The program's main window: a step wizard with a tool bar, menus and a
// status bar. It owns the recovery engine and is the engine's listener: the
// engine's reports arrive here (on the UI thread) and drive the progress
// window. It also runs the window's small services: the caption, the status
// bar timer, the busy spinner, the device-change count-down and the mirror of
// log lines.
#pragma once

#include <QMainWindow>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QImage>

#include "engine/filesystems.h"
#include "engine/recoveryevents.h"
#include "engine/scantype.h"
#include "foundation/logger.h"
#include "ui/wizard/wizardflow.h"

class QAction;
class QEventLoop;
class QGroupBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSocketNotifier;
class QStackedWidget;
class QTabWidget;
class QTimer;
class QToolBar;
class QCheckBox;
class QSlider;
class QModelIndex;
class QTreeWidgetItem;

namespace vantrel {

class TChooser;
class TDeviceChange;
class TDisk;
// The wizard's pages.
class TCheckPage;
class TDiskDiagsPage;
class TDiskToolsPage;
class TResumeSessionsPage;
class TSaveVolPage;
class TScenarioPage;
class TSourcePage;
class TWelcomePage;
class TFolderTree;
class TResultsView;
class TRecoveryDrawGrid;
class TTextReaderWriter;
class TVolumeItemList;
enum class TDiskType : int32_t;
class TDiskManager;
class TImageList;
class TProgressForm;
class TQtMainThreadInvoker;
class TLogLineQueue;
class TRecovery;
class TRecoveryThread;
class TSystemImageList;
class TThumbBrowser;
class TThumbCollectorThread;
class TVolumeItem;
class TVolumeTableModel;
class TVolumeTreeModel;
class TVolumeTreeList;

// One action of the main window: its name, the translation ids of its caption
// and hint ("" none), its visibility key in section "main" ("" none) with the
// key's default, its picture ("" none) and its shortcut ("" none).
struct TMainActionSpec {
  const char* name;
  const char* caption;
  const char* hint;
  const char* visibilityKey;
  bool visibleByDefault;
  const char* picture;
  const char* shortcut;
};
const std::vector<TMainActionSpec>& MainActionTable();

class TMainForm : public QMainWindow, public IRecoveryEventListener {
  Q_OBJECT

 public:
  using TEngineFactory = std::function<std::unique_ptr<TRecovery>()>;

  // The main window's creation: registers the readers, makes the engine (a
  // plain TRecovery, or what makeEngine makes: tests stand in their jobs),
  // the log sink and the device watch.
  explicit TMainForm(QWidget* parent = nullptr, const TEngineFactory& makeEngine = {});
  ~TMainForm() override;

  // The window size for a screen: 70 % of it, at least 950 x 600.
  static QSize initialSize(const QSize& screen);

  // The first activation: options, texts, pictures and the disk list. Later calls do nothing.
  void FormActivate();
  void updateCaption();
  void loadMainSettings();
  void OnOptionsApplied();
  void initWizardPageContents();
  void setWizardContentPage(QWidget* page);

  // Small services.
  void TimerStatusTimer();
  // The swap panel's text: free of total, or that the machine has no swap.
  static std::string swapStatusText(int64_t available, int64_t total);
  void showSpinner(bool on);
  void TimerSpinnerTimer();
  void DevicePlugInOutEvent();
  // Answers the device event again once no modal dialog is open.
  void deferDeviceRefresh();
  void addDeviceUpdateTicks(int32_t n);
  void TimerUSBUpdateTimer();
  int32_t deviceUpdateCount() const { return fDeviceUpdateCount; }
  // The window's log sink calls it on whichever thread logs, with the
  // logger's lock held; the line is queued to the UI thread and handled there.
  void OnLogLine(TLogLevel level, const std::string& text);
  void DeleteTempPath();

  // The progress window of the engine's jobs.
  void setProgressText(int32_t line, const std::string& text);
  // Shows the progress window and returns once the job has ended
  // (RecoveryThreadFinished, or the worker is done without one).
  void showProgressModal();
  void showProgressWindow(bool noWait);
  void closeProgressWindow(bool close);
  void OnProgressFormPaused();
  void OnProgressFormResumed();
  void OnProgressFormCancelled();
  void OnProgressFormVisible();
  // The job launch every job start shares: the progress window prepared
  // (caption "gui_progress", picture, operation and status text), the worker
  // started by start(), the modal wait. False when no worker started.
  bool runJob(const std::string& imageName, const std::string& operationText, const std::string& statusText,
              const std::function<TRecoveryThread*()>& start);
  // The job of the last runJob was cancelled (Cancel of the window or of the
  // progress strip); stays set until the next job starts.
  bool jobCancelled() const { return fJobCancelled; }

  // IRecoveryEventListener
  bool recProgress(double percent) override;
  void recLogMsg(int32_t level, const std::string& text) override;
  void RecoveryThreadFinished(TRecoveryThread* thread) override;
  void recStatusText(const std::string& text) override;
  int32_t recAskOverwrite(const std::string& fileName) override;
  void diskListChanged() override;
  void recItemChanged(TVolumeItem* item) override;
  // Windows that hold result items let go of them.
  void recResultsReleased() override;
  void recTranslate(const std::string& key, std::string& text) override;
  void recInfoMsg(const std::string& text, int32_t flag) override;
  int32_t recDiskFull(const std::string& fileName, int64_t bytesNeeded) override;
  void recStatUpd(TRecoveryStatistic* statistic) override;

  // --- result views: the folder tree, the file list, the thumbnails tab, the
  // current item and the selection, and the save and report actions
  // (ui/main/mainformresults.cpp).
  // The models are owned by the window; installing one frees the one before.
  void setTreeModel(std::unique_ptr<TVolumeTreeModel> model);
  void setTableModel(std::unique_ptr<TVolumeTableModel> model);
  void setCurrItem(TVolumeItem* item);
  TVolumeItem* currItem() const;
  TVolumeTableModel* tableModel() const;
  // The views themselves: the tree, the grid, the thumbnails and their events.
  TResultsView* resultsView() const { return fResults; }
  void enableControls(bool enable = true);
  void UpdateActionStatus();
  // Appends the items the item actions work on (the second argument has no effect).
  void GetSelectionItemList(TVolumeItemList& list, bool unused = false);
  void FolderDblClick(TVolumeItem* item);
  void ReInitAndUpdateSelectedItems();
  TFolderTree* folderTree() const;
  TRecoveryDrawGrid* fileGrid() const;
  TThumbBrowser* thumbBrowser() const;
  // Sorts the file list by the column's header (a second click turns the order).
  void NewfileListGridHeaderClick(int32_t column);
  // Drops both models (the views stop reading the items) and waits until no
  // thumbnail read is in progress, so the engine may free its results.
  void releaseResultViews();
  // The results page with its tool bar, without starting a scenario (the
  // results exist already: tests, and views set from code).
  void showResultsPage();
  // True when no results are shown or the user agreed to discard them.
  bool confirmDiscardResults();
  // The key handler of the window: "h"/"H" on the source page only.
  void FormKeyPress(char32_t key);

  // The tree's node texts are being computed: the wait text and cursor, then the status back.
  void FolderTreeGetText();
  void FolderTreeAfterPaint();
  // Search box and thumbnail controls.
  void PopupMenuBrowsePopup();
  void EditSearchEnter();
  void EditSearchChange();
  void TimerSearchKeywordTimer();
  void ImageSearchClick();
  void ImageSearchPopupClick();
  // The search action; the item search job comes with the item actions.
  std::function<void()> ActionSearchExecute;

  // Save and report actions.
  void ActionSaveExecute();
  void ActionSaveOpenFPExecute();
  void ActionSaveFolderReportExecute();
  void CreateFolderReport(TTextReaderWriter* writer, bool htmlOrText);
  void ActionAddToScanReportExecute();
  void ActionViewScanReportExecute();
  void ActionOpenSavePathExecute();
  // The file and folder dialogs; tests answer them instead of a user. A file
  // dialog gets (title, proposed name, initial folder, default extension), a
  // folder dialog (title, initial folder); both answer "" for Cancel.
  std::function<std::string(const std::string&, const std::string&, const std::string&, const std::string&)>
      saveFileDialog;
  std::function<std::string(const std::string&, const std::string&)> folderDialog;
  // The disk-full question's new destination: a folder only, the items keep
  // their names. False when the user cancelled.
  std::function<bool()> chooseSaveFolder;

  // Asks for the save destination (a file path: its folder becomes the
  // engine's save path, its name the name the item is saved under); false for Cancel.
  // Tests may replace it.
  std::function<bool()> chooseSaveDestination;
  // The name typed in the save dialog for the one item saved ("" its own).
  std::string fSaveAsName;

  TRecovery* recovery() const { return fRecovery.get(); }
  TQtMainThreadInvoker* invoker() const { return fInvoker; }
  TProgressForm* progressForm() const;
  // The action, menu or widget of that object name; null when there is none.
  QAction* action(const std::string& name) const;
  QWidget* contentPage() const;
  bool firstActivationDone() const { return !fFirstActivation; }
  bool scanned() const { return fScanned; }
  bool treeModelSet() const { return treeModel() != nullptr; }
  TVolumeTreeModel* treeModel() const;
  TDiskManager* diskManager() const { return fDiskManager.get(); }
  bool silentSave() const { return fSilentSave; }
  void setSilentSave(bool on) { fSilentSave = on; }
  TChooser* scenarioChooser() const;
  TScenarioPage* scenarioPage() const { return fScenarioPage; }
  TChooser* diskToolsChooser() const;
  TDiskToolsPage* diskToolsPage() const { return fDiskToolsPage; }
  TImageList* imageList(const std::string& name) const;
  // The texts of the five status-bar panels.
  std::string statusPanelText(int index) const;

  // --- wizard: source and save volumes, navigation, scenarios, page contents
  // Source page.
  TVolumeTreeList* sourceTree() const;
  TVolumeTreeList* saveTree() const;
  TSourcePage* sourcePage() const { return fSourcePage; }
  TSaveVolPage* savePage() const { return fSavePage; }
  void SelectVolumeTreeListViewClick(QTreeWidgetItem* row);
  void selectSourceDisk(TDisk* disk);
  TDisk* selectedDisk() const { return fSelectedDisk; }
  TDisk* destDisk() const { return fDestDisk; }
  // The destination of a disk copy (chosen on the source page in copy mode).
  void setCopyDestination(TDisk* disk) { fDestDisk = disk; }
  bool copyDiskSelected() const { return fCopyDiskSelected; }
  void WizardSelectVolumeRaidDetailsClick();
  // Save page and the save-path tests (by devices: see platform/pathdevices.h).
  void updateDiskTreeSaveVol();
  bool isSavingPathSafe(const std::string& path);
  bool isSavingPathOnOSVol(const std::string& path);
  bool isSavingPathOnOSDisk(const std::string& path);
  // The three tests with "allowOSVolumeSave" and "allowOSDiskSave"; on the
  // first failure an information box names it. Every save job runs it first.
  bool checkSavePath(const std::string& path);
  // Asks for a folder of the user's choice (tests stand in for the dialog):
  // the chosen file's path, "" when cancelled.
  std::function<std::string(const std::string& initialFolder)> chooseSaveFile;
  // Navigation and pages.
  int32_t wizardStep() const { return fWizardStep; }
  void updateWizardStepNumber();
  // The page of the wizard graph a tab sheet is, and the tab sheet of a page.
  TWizardPage wizardPage(const QWidget* sheet) const;
  QWidget* wizardSheet(TWizardPage page) const;
  TWizardPage currentWizardPage() const { return wizardPage(contentPage()); }
  // Where the wizard stands, as the page graph reads it.
  TWizardState wizardState();
  // Scenarios and their check boxes.
  void updateScenarioChooserItem();
  void ChooserScenarioSelChange();
  void ChooserDiskToolsChange();
  TDiskType selectedDiskType();
  // A reader mounts a file system on the source disk.
  bool sourceHasFileSystem();
  // The note below the disk list: what to mind, or why the list is empty.
  std::string sourceListNote();
  TFileSystemSet getScenarioFileSystems(TDiskType mediaType, int32_t kind);
  void SetCheckBoxesToFSSet(TFileSystemSet set);
  void ApplyScenarioOptionsToRecovery();
  void processScenario();
  void clearResults();
  TFileSystemSet fileSystemSetFromCheckBoxes();
  void lockScenarioCheckBoxes(bool lock);
  int32_t selectedScenarioTag();
  int32_t currentScanKind();
  TScenario selectedScenario() { return ScenarioOfTag(selectedScenarioTag()); }
  TScenario currentScenario() { return ScenarioOfTag(currentScanKind()); }
  TDiskTool selectedDiskTool() const;
  bool anyFileSystemSupportsScanState(TFileSystemSet set, TScanType scanType);
  // A disk tool started from the Check page (its action; tests count them).
  std::function<void(const std::string& actionName)> onDiskToolStarted;

  // --- item actions (ui/main/mainformitems.cpp)
  void ActionOpenItemExecute();
  void ActionViewExecute();
  void ActionPropertiesExecute();
  void ActionParentFolderExecute();
  void ActionRenameItemExecute();
  void ActionResizeItemExecute();
  void ActionSkipItemExecute();
  void ActionWipeItemExecute();
  void ActionExportEFSExecute();
  void ActionImportEFSExecute();
  void ActionSelectAllExecute();
  void runItemSearch();
  void ActionFuzzySearchExecute();
  // The private folder (mkdtemp, 0700) into which opened items are saved,
  // made on the first open of the run; "" when it cannot be made.
  std::string openItemFolder();
  // Opens a saved file with the desktop's program by its kind (tests stand
  // in for the launch): (path, MIME type in upper case).
  std::function<void(const std::string& path, const std::string& mimeUpper)> launchOpenedFile;
  // The path the last open saved and launched ("" none).
  const std::string& lastOpenedPath() const { return fLastOpenedPath; }
  // The mount point of the folder holding the program, for the wipe refusal
  // on the program's own volume (tests move it).
  std::function<std::string()> programVolume;

  // --- disk tool actions (ui/main/mainformdisktools.cpp)
  void ActionWipeDiskExecute();
  void ActionCopyDiskExecute();
  void ActionCleanupDiskExecute();
  void ActionRefreshDiskExecute();
  void ActionCreateImageFileExecute();
  void ActionRestoreImageFileExecute();
  void ActionViewDiskExecute();
  void ActionLoadImageFileExecute();
  void ActionReconstructRAIDExecute();
  void ActionReconstructZFSExecute();
  // An open-file dialog: (title, filter, proposed name) -> path, "" for Cancel.
  std::function<std::string(const std::string&, const std::string&, const std::string&)> openFileDialog;
  // Why a write onto target would change what must stay: the running
  // system's disk, the disk the source lies on, or the file to read (image:
  // "" none); "" when the write may go ahead.
  std::string diskWriteRefusal(TDisk* target, TDisk* source, const std::string& imageFile);
  // The disk the running system lives on holds the target (by devices).
  bool diskHoldsRunningSystem(TDisk* disk);

  // --- other actions (ui/main/mainformother.cpp)
  void ActionHelpExecute();
  void ActionAboutExecute();
  std::string aboutText();
  void ActionOptionsExecute(bool keepStartPage);
  void ActionShowScanOptionsExecute();
  void ActionRemoteRecoveryExecute();
  void ActionCertMgrExecute();
  void ActionOSDiskAdminExecute();
  void ActionEmailRecExecute();
  void ActionOpenLogFileExecute();
  void ActionDiskInfoExecute();
  void ActionFSSpecialExecute();
  void ActionResumeSessionsExecute();
  void ActionResumeDeleteExecute();
  void ActionProgressShowLogExecute();
  void ActionSimulateCorruptDiskExecute();
  void ActionSimulateReadErrorsExecute();
  void ActionRefreshDiskTreeExecute();
  // The options dialog's start page asked for ("" first page).
  const std::string& optionsStartPage() const { return fOptionsStartPage; }
  // Starts a configured command (split once, no shell); tests record instead.
  std::function<int(const std::vector<std::string>& args)> runCommand;

  // --- the stored scans page
  TResumeSessionsPage* resumePage() const { return fResumePage; }
  // The engine's stored session opened for every file system, the check boxes locked to it.
  bool prepareResume();

  // --- the disk diagnostics page (its scanner, map and buttons)
  TDiskDiagsPage* diagsPage() const { return fDiagsPage; }

 protected:
  void closeEvent(QCloseEvent* e) override;
  void changeEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  // --- result views: the window's key handler (FormKeyPress)
  void keyPressEvent(QKeyEvent* e) override;

 private:
  // --- building the window
  void buildActions();
  void buildMenus();
  void buildUserMenus();
  void buildExpertAndDebugMenus();
  void buildPopupMenus();
  QMenu* addBarMenu(const char* name);
  // An entry of the window's own (not an action of the table), addressed by name.
  QAction* addOwnEntry(QMenu* menu, const char* name);
  void buildToolBar();
  void buildHeader();
  void buildPages();
  void buildNavigation();
  void buildStatusBar();
  void buildTimers();
  // The colours, tool buttons, state and size the configuration sets.
  void applyWindowSettings();
  // The disk manager, the engine (makeEngine's, or a plain one) and the log sink.
  void createEngine(const TEngineFactory& makeEngine);
  // The pages' signals and callbacks to the window.
  void wirePages();
  // The captions, hints, visibility and pictures of the actions and menus; the debug menu.
  void initActionTexts();
  void loadPictureLists();
  QWidget* addPage(const char* name);
  void setToolButtonAllowed(const std::string& name, bool allowed);
  void syncToolButton(const std::string& name);
  void applyChooserOrientation();
  void openDeviceChange();
  void readDeviceEvents();
  // --- parts that belong to the pages built next (each logs that it is not there yet)
  void updateToolbar();
  void updateWizardNavControls();
  void updateWizardPageContents();
  void refreshdiskTreeSelVol();
  void updateDiskTreeSelVol();
  void WizardContinue();
  void WizardGoBack();
  // --- jobs
  void handleLogLine(TLogLevel level, const std::string& text);
  void endModalWait();
  void showFinishedMessage(TRecoveryThread* thread);
  std::string zeroFilledNote(const std::string& className) const;
  std::string dialogCaption(const char* id) const;

  // --- result views (private)
  void buildResultViews();
  // The browse menu's own entries run the actions of the same meaning.
  void wireBrowseMenu();
  void makeSaveDialogs();
  bool resultViewsShown() const;
  TResultsView* fResults = nullptr;
  // The tree is computing node texts: the wait text and cursor are shown.
  bool fWaitingForTree = false;
  // The final path of the file saved last (written by the save worker).
  std::mutex fLastSavedLock;
  std::string fLastSavedPath;

  // Controls addressed by name.
  QToolBar* ToolBar1 = nullptr;
  QFrame* PanelSearch = nullptr;
  QLineEdit* EditSearch = nullptr;
  QLabel* ImageSearch = nullptr;
  QLabel* ImageSpinner = nullptr;
  QLabel* ImageSearchPopup = nullptr;
  QFrame* PanelWizardHeader = nullptr;
  QLabel* ImageWizardHeaderStep = nullptr;
  QLabel* LabelWizardHeaderStep = nullptr;
  QLabel* ImageWizardHeaderPanel = nullptr;
  QLabel* LabelWizardHeaderTitle = nullptr;
  QLabel* LabelWizardHeaderText = nullptr;
  QStackedWidget* PageControlWizardContent = nullptr;
  QStackedWidget* PageControlWizardNavigation = nullptr;
  QPushButton* BitBtnWizardBack = nullptr;
  QPushButton* BitBtnWizardContinue = nullptr;
  QPushButton* BitBtnWizardProgressLeft = nullptr;
  QPushButton* BitBtnWizardProgressRight = nullptr;
  QGroupBox* GroupBoxLegend = nullptr;
  std::vector<QLabel*> statusPanels_;
  QTimer* TimerStatus = nullptr;
  QTimer* TimerSpinner = nullptr;
  QTimer* TimerSearchKeyword = nullptr;
  QTimer* TimerUSBUpdate = nullptr;
  QMenu* MenuItemDebug = nullptr;
  QMenu* MenuItemExpert = nullptr;
  QMenu* PopupMenuBrowse = nullptr;
  QMenu* PopupMenuSearch = nullptr;
  QMenu* PopupMenuDiskSel = nullptr;
  QMenu* PopupResumeSessions = nullptr;
  std::map<std::string, QAction*> actions_;
  std::map<std::string, QAction*> toolButtons_;  // tool button name -> its place in the tool bar
  std::map<std::string, std::string> toolButtonAction_;
  std::map<std::string, bool> toolButtonAllowed_;
  std::map<std::string, std::unique_ptr<TImageList>> imageLists_;
  std::vector<QPixmap> spinnerFrames_;

  // The window's own state.
  // The chosen source disk and the destination of a disk copy (not owned).
  TDisk* fSelectedDisk = nullptr;
  TDisk* fDestDisk = nullptr;
  bool fFirstActivation = true;
  int32_t fSpinnerFrame = 0;
  bool fSearchTyping = false;
  bool fSearchHintShown = true;
  QWidget* fPrevContentPage = nullptr;
  int32_t fWizardStep = 0;
  bool fSilentSave = false;
  bool fExpertMode = false;
  bool fOpenFileInTempNoQuestion = false;
  bool fScanned = false;
  bool fBadBlksPopupEnabled = false;
  bool fCopyDiskSelected = false;
  int32_t fDeviceUpdateCount = 0;
  bool fDeviceRefreshDeferred = false;
  // A device event is being handled (its wait, its question, the re-read):
  // the events that come meanwhile are answered by it.
  bool fDeviceRefreshRunning = false;
  // A device came or went while the disk list was not shown (a later page, a
  // job): the list still shows what was there before, and is read again when
  // it is shown next.
  bool fDeviceEventMissed = false;
  std::string fSavedStatusText;
  int32_t fZfsPoolCount = 0;
  std::unique_ptr<TSystemImageList> ImageListRecoveryItem;
  std::unique_ptr<TSystemImageList> ImageListRecoveryItemLarge;
  std::unique_ptr<TSystemImageList> ImageListRecoveryItemJumbo;

  // The engine and its hand-over; the engine goes first.
  TQtMainThreadInvoker* fInvoker = nullptr;
  std::unique_ptr<TRecovery> fRecovery;
  TLogSink* fLogSink = nullptr;
  // The log lines on their way to the UI thread (a child of the window).
  TLogLineQueue* fLogLines = nullptr;
  // The process-wide disk list, freed after the engine.
  std::unique_ptr<TDiskManager> fDiskManager;
  std::unique_ptr<TDeviceChange> fDeviceChange;
  QSocketNotifier* fDeviceNotifier = nullptr;

  // The modal wait of the running job.
  QEventLoop* fModalLoop = nullptr;
  bool fModalJobActive = false;
  // Cancel was asked for the running job: kept apart from the progress
  // window, whose state is reset each time it is hidden.
  std::atomic<bool> fJobCancelled{false};
  // The engine's fatal-error count when the last job started: only the
  // errors of the job just run make its end an error.
  int64_t fFatalErrorsAtJobStart = 0;
  int64_t jobFatalErrors() const;
  // Set when the window goes away: reports still arriving are not shown.
  std::atomic<bool> fDestroying{false};

  // --- wizard
  void initWizardControls();
  void startDiskToolFromCheckPage();
  void showCheckPage();
  // The scenario's steps: the question before a new scan drops the results, the scenario's own work.
  bool confirmRescan(TScenario kind);
  void runScenario(TScenario kind);
  std::string fPendingSelectionID;  // the source row to select again after the disks were re-read

  // --- actions
  void connectActions();
  void fillPopupMenus();
  void makeOpenDialogAndCommand();
  bool runDiskJob(const char* picture, const char* operation, const std::function<TRecoveryThread*()>& start);
  bool confirm(const std::string& text);
  // The open action's steps: the question before saving into the private
  // folder, the silent save (the path it wrote, "" none), the launch by kind.
  bool confirmOpenInFolder(const std::string& folder);
  std::string saveForOpening(TVolumeItem* item, const std::string& folder);
  void launchSaved(const std::string& saved, const std::string& mime);
  // Shows a saved file in the file manager; when no file manager can be
  // started the user is told where the file lies.
  void showSavedFile(const std::string& saved);
  void reportCannotShow(const std::string& saved, const std::string& reason);
  void writeRefused(const std::string& reason);
  // The source list again with the added disk selected, so that what the
  // user does next is done to that disk.
  void addedDiskEnd(TDisk* added);
  std::string fOpenItemFolder;
  std::string fLastOpenedPath;
  std::string fOptionsStartPage;
  TWelcomePage* fWelcomePage = nullptr;
  TSourcePage* fSourcePage = nullptr;
  TSaveVolPage* fSavePage = nullptr;
  TCheckPage* fCheckPage = nullptr;
  TDiskDiagsPage* fDiagsPage = nullptr;
  TScenarioPage* fScenarioPage = nullptr;
  TDiskToolsPage* fDiskToolsPage = nullptr;
  TResumeSessionsPage* fResumePage = nullptr;
  // A stored session chosen on its page: its disk and scan picked; false when its scan is not offered.
  bool chooseStoredSession(TDisk* disk, TFileSystemSet fileSystems);
};

}  // namespace vantrel
