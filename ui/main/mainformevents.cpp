// The engine's reports in the main window, and the progress window of its
// jobs. Every operation here runs on the UI thread: reports of a worker are
// handed over by the engine through the window's invoker.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>

#include <cstring>

#include "engine/recovery.h"
#include "engine/recoverystatistic.h"
#include "engine/recoverythread.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/unicodestream.h"
#include "ui/main/mainform.h"
#include "ui/results/foldertree.h"
#include "ui/results/resultsview.h"
#include "ui/common/pictures.h"
#include "ui/main/progressfrm.h"
#include "ui/info/propertiesfrm.h"
#include "ui/main/appforms.h"
#include "ui/ntfsinfo/ntfsinfofrm.h"
#include "ui/reports/scanlogfrm.h"
#include "ui/viewers/viewerfrm.h"

namespace vantrel {

namespace {

constexpr int kWaitLimitMs = 2000;

// Processes events until the condition holds or the limit has passed.
template <typename Condition>
void waitProcessing(Condition done, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

std::string lowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

// ---- the progress window ----------------------------------------------------------------

void TMainForm::setProgressText(int32_t line, const std::string& text) {
  TProgressForm* p = progressForm();
  if (!p) return;
  switch (line) {
    case 0: p->setOperationText(text); break;
    case 1: p->setStatusText(text); break;
    case 2: p->setDetailText(text); break;
    case 3: p->setDetailText2(text); break;
    default: break;
  }
}

bool TMainForm::runJob(const std::string& imageName, const std::string& operationText, const std::string& statusText,
                       const std::function<TRecoveryThread*()>& start) {
  fJobCancelled = false;
  fFatalErrorsAtJobStart = fRecovery ? fRecovery->getFatalErrorCounter() : 0;
  if (TProgressForm* p = progressForm()) {
    p->setWindowTitle(qs(translate("gui_progress")));
    p->fImageName = imageName;
    p->setOperationText(operationText);
    p->setStatusText(statusText);
  }
  TRecoveryThread* worker = start ? start() : nullptr;
  if (!worker) {
    LogFmt(TLogLevel::ERROR, "TMainForm.runJob: no worker was started");
    return false;
  }
  showProgressModal();
  return true;
}

void TMainForm::showProgressModal() {
  TProgressForm* p = progressForm();
  fModalJobActive = true;
  if (p) {
    p->setWindowModality(Qt::ApplicationModal);
    p->show();
  }
  // An event loop of its own: hiding the window for a question must not end
  // the wait, only the end of the job does. The watch also ends it when the
  // worker is done without a finished report (its listener was removed).
  QEventLoop loop;
  fModalLoop = &loop;
  QTimer watch;
  watch.setInterval(100);
  connect(&watch, &QTimer::timeout, &loop, [this, &loop] {
    TRecoveryThread* worker = fRecovery ? fRecovery->getActiveRecoveryThread() : nullptr;
    if (!fModalJobActive || !worker || worker->isDone()) {
      fModalJobActive = false;
      loop.quit();
    }
  });
  watch.start();
  if (fModalJobActive) loop.exec();
  fModalLoop = nullptr;
  fModalJobActive = false;
  if (p && (p->isVisible() || p->hiddenForQuestion())) {
    p->showAfterQuestion();
    p->Close();
  }
}

void TMainForm::endModalWait() {
  fModalJobActive = false;
  if (fModalLoop) fModalLoop->quit();
}

void TMainForm::showProgressWindow(bool noWait) {
  TProgressForm* p = progressForm();
  if (!p) return;
  if (p->hiddenForQuestion())
    p->showAfterQuestion();
  else
    p->show();
  if (!noWait) waitProcessing([p] { return p->isVisible(); }, kWaitLimitMs);
}

void TMainForm::closeProgressWindow(bool close) {
  TProgressForm* p = progressForm();
  if (!p) return;
  // A window shown by Qt is visible at once: there is no pending show to wait for.
  if (close) {
    if (p->hiddenForQuestion()) p->showAfterQuestion();
    p->Close();
  } else {
    p->hideForQuestion();
  }
  waitProcessing([p] { return !p->isVisible(); }, kWaitLimitMs);
}

void TMainForm::OnProgressFormPaused() {
  LogFmt(TLogLevel::INFO, "TMainForm.OnProgressFormPaused");
  if (TProgressForm* p = progressForm()) {
    p->restartStopWatch();
    p->stopStopWatch();
  }
  if (TRecoveryThread* w = fRecovery ? fRecovery->getActiveRecoveryThread() : nullptr) w->pauseWork();
}

void TMainForm::OnProgressFormResumed() {
  LogFmt(TLogLevel::INFO, "TMainForm.OnProgressFormResumed");
  if (TProgressForm* p = progressForm()) p->restartStopWatch();
  if (TRecoveryThread* w = fRecovery ? fRecovery->getActiveRecoveryThread() : nullptr) w->resumeWork();
}

void TMainForm::OnProgressFormCancelled() {
  LogFmt(TLogLevel::INFO, "TMainForm.OnProgressFormCancelled");
  // Kept here, not only in the window: the window forgets it when it is
  // hidden for a question, and the progress strip has no window at all.
  fJobCancelled = true;
  if (fRecovery) fRecovery->requestReadStop();
  TRecoveryThread* w = fRecovery ? fRecovery->getActiveRecoveryThread() : nullptr;
  if (w && w->isPaused()) OnProgressFormResumed();
}

void TMainForm::OnProgressFormVisible() { LogFmt(TLogLevel::INFO, "TMainForm.OnProgressFormVisible"); }

// ---- the engine's reports -----------------------------------------------------------------

bool TMainForm::recProgress(double percent) {
  TProgressForm* p = progressForm();
  if (fDestroying) return false;
  if (percent == -1) {
    if (!treeModel()) {
      LogFmt(TLogLevel::INFO, "TMainForm.RecoveryProgress - setting tree model...");
      setTreeModel(std::make_unique<TVolumeTreeModel>(fRecovery.get()));
      setTableModel(nullptr);
    }
    if (p) p->restartStopWatch();
  }
  if (p && p->isVisible()) p->setProgress(percent);
  const bool goOn = !(fJobCancelled || (p && p->isCancelled()));
  int64_t block = 0, diskErrors = 0;
  if (fRecovery) {
    block = fRecovery->FScanEngineBlock;
    if (fRecovery->FDisk) diskErrors = fRecovery->FDisk->getErrorCounter();
  }
  LogFmt(TLogLevel::INFO, "TMainForm.recProgress: %.2f%%, blk=%d, diskErrCnt=%d", percent, block, diskErrors);
  return goOn;
}

void TMainForm::recLogMsg(int32_t level, const std::string& text) {
  if (fDestroying) return;
  if (TProgressForm* p = progressForm()) p->addLogLine(level, text);
  if (TFormScanLog* log = AppForms().FormScanLog.get()) log->addLogLine(level, text);
}

void TMainForm::recStatusText(const std::string& text) {
  if (fDestroying) return;
  setProgressText(1, SplitLongPath(text));
}

void TMainForm::recInfoMsg(const std::string& text, int32_t) {
  if (fDestroying || !progressForm()) return;
  setProgressText(1, text);
  QCoreApplication::processEvents();
}

void TMainForm::recTranslate(const std::string& key, std::string& text) {
  const std::string id = "core_" + key;
  text = translate(id);
  // No text for it: the engine gets its own key back and uses its fallback.
  if (text == id) text = key;
}

void TMainForm::diskListChanged() {
  if (fDestroying) return;
  LogFmt(TLogLevel::INFO, "TMainForm.diskListChanged");
  updateDiskTreeSelVol();
}

void TMainForm::recItemChanged(TVolumeItem* item) {
  if (fDestroying || !treeModel() || !item) return;
  if (fRecovery && item == fRecovery->FSearchResultsFolder) {
    int64_t children = 0;
    {
      auto lock = fRecovery->lockTree();
      children = item->getChildrenCount(true);
    }
    setProgressText(1, translateFmt("search_itemsfound", children));
    return;
  }
  // The folder tree that shows the added volumes comes with the results views.
}

void TMainForm::recResultsReleased() {
  if (TFormProperties* properties = AppForms().FormProperties.get()) properties->ReleaseItem();
  // The viewer's stream reads a found file through its item, which is freed next.
  if (TViewerForm* viewer = AppForms().ViewerForm.get()) viewer->releaseStream();
  // The NTFS inspector reads the volume that goes with the results.
  if (TNTFSInfoFrm* inspector = AppForms().NTFSInfoFrm.get()) inspector->releaseVolume();
}

void TMainForm::recStatUpd(TRecoveryStatistic* statistic) {
  if (fDestroying || !progressForm() || !statistic) return;
  const auto files = static_cast<uint64_t>(statistic->TotalFilesFound);
  const auto folders = static_cast<uint64_t>(statistic->TotalFoldersFound);
  const auto volumes = static_cast<uint64_t>(statistic->TotalVolumesFound);
  const auto disks = static_cast<uint64_t>(statistic->TotalDisksFound);
  setProgressText(2, translateFmt("progressfrm_foundfilesfolders", files, folders));
  setProgressText(3, translateFmt("progressfrm_foundvolumesdisks", volumes, disks));
  LogFmt(TLogLevel::INFO, "TMainForm.recStatUpd: files=%d, folders=%d, vols=%d, disks=%d", files, folders, volumes,
         disks);
}

int32_t TMainForm::recAskOverwrite(const std::string& fileName) {
  if (fDestroying) return 3;
  // A Cancel pressed before the question came is the answer.
  if (fJobCancelled || (progressForm() && progressForm()->isCancelled())) return 3;
  closeProgressWindow(false);
  const int32_t result = MessageDlg(translate("other_fileexists"), translateFmt("other_confirmoverwrite", fileName),
                                    TMsgDlgType::mtConfirmation,
                                    {{mrYes, translate("gui_Yes")},
                                     {mrNo, translate("gui_No")},
                                     {mrYesToAll, translate("gui_YesToAll")},
                                     {mrNoToAll, translate("gui_NoToAll")},
                                     {mrCancel, translate("gui_Cancel")}});
  showProgressWindow(false);
  switch (result) {
    case mrYes: return 1;
    case mrNo: return 2;
    case mrYesToAll: return 4;
    case mrNoToAll: return 5;
    default: return 3;
  }
}

int32_t TMainForm::recDiskFull(const std::string& fileName, int64_t bytesNeeded) {
  if (fDestroying) return 1;
  if (fJobCancelled || (progressForm() && progressForm()->isCancelled())) return 1;
  int32_t answer = 1;
  closeProgressWindow(false);
  int64_t total = 0, free = 0;
  GetDiskFreeSpaceUNC(fileName, total, free);
  // Whole MB: what is needed rounds up and what is free rounds down, so a file
  // short of a few KB does not read as needing 0 MB.
  const int64_t neededMB = bytesNeeded > 0 ? (bytesNeeded - 1) / 1048576 + 1 : 0;
  const int32_t result =
      MessageDlg(translate("gui_Error"),
                 translateFmt("other_DiskFull", neededMB, free / 1048576, ShortenPath(fileName, 16)),
                 TMsgDlgType::mtConfirmation,
                 {{mrYes, translate("gui_Yes")}, {mrIgnore, translate("gui_Ignore")}, {mrCancel, translate("gui_Cancel")}});
  if (result == mrYes) {
    for (;;) {
      // A new folder only: the item being saved keeps its name.
      if (!chooseSaveFolder || !chooseSaveFolder()) {
        answer = 1;
        break;
      }
      int64_t t = 0, f = 0;
      GetDiskFreeSpaceUNC(fRecovery->FSavePath, t, f);
      if (f >= bytesNeeded) {
        answer = 0;
        break;
      }
    }
  } else if (result == mrIgnore) {
    answer = 0;
  }
  showProgressWindow(false);
  return answer;
}

std::string TMainForm::dialogCaption(const char* id) const { return translate(id); }

int64_t TMainForm::jobFatalErrors() const {
  if (!fRecovery) return 0;
  const int64_t now = fRecovery->getFatalErrorCounter();
  // A scan sets the count back to 0 when it starts: all it holds then is its own.
  return now >= fFatalErrorsAtJobStart ? now - fFatalErrorsAtJobStart : now;
}

// An image or copy that holds zeros for blocks it could not read says so.
std::string TMainForm::zeroFilledNote(const std::string& className) const {
  if (!fRecovery || (className != "TCreateImageFileRecoveryThread" && className != "TCopyDiskRecoveryThread"))
    return "";
  const int64_t errors = fRecovery->FZeroFilledReadErrors.load();
  return errors > 0 ? "\n" + translateFmt("other_zeroFilledBlocks_note", errors) : std::string();
}

void TMainForm::showFinishedMessage(TRecoveryThread* thread) {
  struct Message {
    const char* className;
    const char* key;
    const char* text;  // success text, or the only one
    const char* errorText;
    bool withCount;
    // Said instead of the finished text when the user stopped the job: a save
    // or wipe stopped half-way, or a report of part of the items, is not done.
    const char* cancelledText = nullptr;
  };
  static const Message messages[] = {
      {"TSaveRecoveryThread", "show_SaveThread_FinishedMsg", "other_savethread_finishedmsg", nullptr, true,
       "other_savethread_cancelledmsg"},
      {"TCreateFolderReportRecoveryThread", "show_CreateFolderReportThread_FinishedMsg",
       "other_CreateFolderReportThread_finishedmsg", nullptr, false, "other_CreateFolderReportThread_cancelledmsg"},
      {"TWipeRecoveryThread", "show_WipeThread_FinishedMsg", "other_wipeThread_finishedmsg", nullptr, true,
       "other_wipeThread_cancelledmsg"},
      {"TWipeDiskRecoveryThread", "show_WipeDiskThread_FinishedMsg", "other_wipediskThread_finishedmsg",
       "other_wipediskThread_finishedmsg_error", true},
      {"TCreateImageFileRecoveryThread", "show_CreateImageThread_FinishedMsg",
       "other_CreateImageThread_finishedmsg_success", "other_CreateImageThread_finishedmsg_error", false},
      {"TRestoreImageFileRecoveryThread", "show_RestoreImageThread_FinishedMsg",
       "other_RestoreImageThread_finishedmsg_success", "other_RestoreImageThread_finishedmsg_error", false},
      {"TCopyDiskRecoveryThread", "show_CopyDiskThread_FinishedMsg", "other_CopyDiskThread_finishedmsg_success",
       "other_CopyDiskThread_finishedmsg_error", false},
      {"TCleanupDiskRecoveryThread", "show_CleanupDiskThread_FinishedMsg",
       "other_CleanupDiskThread_finishedmsg_success", "other_CleanupDiskThread_finishedmsg_error", false},
      {"TRefreshDiskRecoveryThread", "show_RefreshDiskThread_FinishedMsg",
       "other_RefreshDiskThread_finishedmsg_success", "other_RefreshDiskThread_finishedmsg_error", false},
  };
  const std::string className = thread->className();
  auto inform = [](const std::string& text) {
    MessageDlg(translate("gui_Information"), text, TMsgDlgType::mtInformation, {{mrOk, translate("gui_OK")}});
  };
  if (className == "TScanRecoveryThread") {
    const std::string name = lowerAscii(fRecovery ? ScanTypeName(fRecovery->FScanType) : "");
    const std::string id = "other_" + name + "_finishedmsg";
    if (!ConfigReadBool("main", "show_" + name + "_finishedmsg", true)) return;
    // A stopped scan did not finish: the user learns that the results are partial.
    inform(translate(fJobCancelled ? "other_scan_cancelledmsg" : id));
    return;
  }
  for (const Message& m : messages) {
    if (className != m.className) continue;
    if (!ConfigReadBool("main", m.key, true)) break;
    // A job that failed or was stopped says so, counted or not: a wipe stopped
    // half-way is no wiped disk. One that raised is no success either; without
    // a text of its own for that, the error box after it is all it says.
    const bool raised = jobFatalErrors() > 0;
    if (raised && !m.errorText && !m.withCount) break;
    const bool failed = m.errorText && (!thread->jobResult() || raised);
    // Stopped through the window, or by a Cancel answered to a question of the job.
    bool stopped = fJobCancelled;
    if (fRecovery && className == "TSaveRecoveryThread" && fRecovery->FSaveParams)
      stopped = stopped || fRecovery->FSaveParams->cancelled;
    if (fRecovery && className == "TWipeRecoveryThread" && fRecovery->FWipeParams)
      stopped = stopped || fRecovery->FWipeParams->cancelled;
    const char* const text0 = stopped && m.cancelledText ? m.cancelledText : m.text;
    if (m.withCount && !failed) {
      const int64_t count = fRecovery ? fRecovery->FItemsProcessed.load() : 0;
      // A save stopped by its destination (read-only, unplugged, unmounted)
      // says where and why: nothing more could be written there.
      const TSaveParams* save =
          className == "TSaveRecoveryThread" && fRecovery ? fRecovery->FSaveParams.get() : nullptr;
      std::string text = save && save->destinationLost != 0
                             ? translateFmt("other_savethread_destinationmsg", save->destinationFolder,
                                            std::string(std::strerror(save->destinationLost)), count)
                             : translateFmt(text0, count);
      // The count takes in items written in part: a save that could not
      // write everything whole must not read as if all had come back.
      const int64_t unsaved = className == "TSaveRecoveryThread" && fRecovery && fRecovery->FSaveParams
                                  ? fRecovery->FSaveParams->errorCounter
                                  : 0;
      if (unsaved > 0) text += "\n" + translateFmt("other_savethread_errors_note", unsaved);
      inform(text);
    } else
      inform(translate(failed ? m.errorText : text0) + zeroFilledNote(className));
    break;
  }
  // Jobs that changed the disks end on the source page with the disks read again.
  if (className == "TCopyDiskRecoveryThread") fCopyDiskSelected = false;
  if (className == "TWipeDiskRecoveryThread" || className == "TRestoreImageFileRecoveryThread" ||
      className == "TCopyDiskRecoveryThread") {
    setWizardContentPage(wizardSheet(TWizardPage::SelectVolume));
    refreshdiskTreeSelVol();
  }
}

void TMainForm::RecoveryThreadFinished(TRecoveryThread* thread) {
  if (fDestroying) {
    endModalWait();
    return;
  }
  LogFmt(TLogLevel::INFO, "TMainForm.RecoveryThreadFinished");
  closeProgressWindow(true);
  enableControls();
  PageControlWizardNavigation->setCurrentWidget(findChild<QWidget*>("TabSheetWizardNavigation"));
  QCoreApplication::processEvents();
  const std::string className = thread ? thread->className() : "";
  if (className == "TSearchItemsThread") {
    LogFmt(TLogLevel::INFO, "TMainForm.RecoveryThreadFinished search finished");
    if (!fRecovery || !fResults->showTopChildFolder(fRecovery->getSearchResultsFolder()))
      LogFmt(TLogLevel::ERROR, "TMainForm.RecoveryThreadFinished error retrieving search node");
    QCoreApplication::processEvents();
    raise();
    activateWindow();
  }
  // Only a scan makes results; a save or report after it keeps them "scanned".
  if (className == "TScanRecoveryThread") {
    fScanned = true;
    // The folder tree kept the nodes it counted while the scan ran: it is
    // made afresh, so that the tree behind the "finished" message shows
    // what was found.
    if (treeModel()) folderTree()->folderModel()->setSource(treeModel());
  }
  if (!fSilentSave && thread) showFinishedMessage(thread);
  // The header follows a scan onto the page it shows (the results, or the
  // source list with the volumes found); a job run from another page (a disk
  // image made from the source list) leaves that page's header.
  const bool scan = className == "TScanRecoveryThread";
  const bool lostVolumes = scan && fRecovery && fRecovery->FScanType == scanLostVolumes;
  if (scan || wizardPage(contentPage()) == TWizardPage::Recover) {
    LabelWizardHeaderTitle->setText(qs(translate(lostVolumes ? "wiz_volume" : "wiz_save")));
    LabelWizardHeaderText->setText(qs(translate(lostVolumes ? "wiz_volume_hint" : "wiz_save_hint")));
  }
  if (jobFatalErrors() > 0)
    MessageDlg(translate("gui_Error"), translate("other_errorduringscan"), TMsgDlgType::mtError,
               {{mrOk, translate("gui_OK")}});
  endModalWait();
}

}  // namespace vantrel
