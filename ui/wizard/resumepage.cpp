/*
 * Lists the stored scan sessions and decides whether the selected one can be continued. updateTree
 * reads the index through the shared TResumeStorageManager and fills the tree; each row keeps its
 * session's index, and the details, the disk lookup and the deletion go back to the storage with
 * it. Selecting a row runs sessionSelected, which finds the disk, shows a warning if needed and
 * asks onSessionChosen before it sets fReady and emits continueAllowed. Because the rows point
 * into the storage as last read, the tree has to be refilled after sessions are removed.
 */
#include "ui/wizard/resumepage.h"

#include <QLabel>
#include <QMenu>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>

#include "disk/disks.h"
#include "engine/jobparams.h"
#include "engine/recovery.h"
#include "engine/resumestorage.h"
#include "engine/scandataformat.h"
#include "engine/scandatamanager.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"
#include "ui/common/pictures.h"
#include "ui/dialogs/optionsform.h"
#include "ui/dialogs/pendingdialogs.h"
#include "ui/main/appforms.h"

namespace vantrel {

namespace {

// Holds the session index plus one, so a row without this data reads as 0 and sessionIndexFromRow
// gives -1 for it, the same as for a null row.
constexpr int kSessionRole = Qt::UserRole + 1;

// A null manager gives an empty list and null entries are dropped, so findSessionDisk is handed no
// null pointers.
std::vector<TDisk*> presentDisks(TDiskManager* manager) {
  std::vector<TDisk*> disks;
  for (int32_t i = 0; manager && i < manager->getDiskCount(); ++i)
    if (TDisk* d = manager->getDisk(i)) disks.push_back(d);
  return disks;
}

// Whether a scan file of the session is there: a session is made for a disk
// whenever a scenario opens its scan stores, exploring a volume too, but only
// a scan writes the files. One without any holds nothing to continue (the
// index drops it when it is next read from disk); listed, it read "Deleted
// files, not available" for a disk that was right there.
bool hasScanFile(TResumeStorageManager& storage, int index, TFileSystemSet kinds) {
  for (int k = 0; k < FileSystemKindCount; ++k) {
    const auto kind = static_cast<TFileSystemKind>(k);
    if (InFileSystemSet(kinds, kind) && FileExistsUNC(storage.getResumeFileName(index, kind))) return true;
  }
  return false;
}

// The status text of a session's disk (column 3): "" for an unknown status.
std::string diskStatusText(int status) {
  switch (status) {
    case 0: return translate("resume_tab_available");
    case 1: return translate("resume_tab_not_available");
    case 2: return translate("resume_tab_vol_was_modified");
    default: return "";
  }
}

}  // namespace

TResumeSessionsPage::TResumeSessionsPage(QStackedWidget* stack, QMenu* contextMenu)
    : TWizardSheet(stack, "TabSheetResumeSessions") {
  AddSheetLabel(this, "LabelResumeSessions");
  fTree = new QTreeWidget(this);
  fTree->setObjectName("ResumeSessionTreeListView");
  fTree->setColumnCount(6);
  fTree->setRootIsDecorated(false);
  fTree->setUniformRowHeights(true);
  fTree->setStyleSheet("QTreeWidget::item { height: 32px; }");
  fTree->setContextMenuPolicy(Qt::CustomContextMenu);
  QStringList headers;
  const int widths[] = {400, 150, 200, 150, 100, 100};
  for (const char* id : {"resume_tab_col_0", "resume_tab_col_1", "resume_tab_col_2", "resume_tab_col_3",
                         "resume_tab_col_4", "resume_tab_col_5"})
    headers << qs(translate(id));
  fTree->setHeaderLabels(headers);
  for (int c = 0; c < 6; ++c) fTree->setColumnWidth(c, widths[c]);
  // The list between the intro and the red warning.
  static_cast<QVBoxLayout*>(layout())->addWidget(fTree, 1);
  fRed = AddSheetLabel(this, "LabelResumeSessionsRed");
  fDetails = AddSheetLabel(this, "LabelSessionDetails");
  static_cast<QVBoxLayout*>(layout())->addStretch();
  QPalette warning = fRed->palette();
  warning.setColor(QPalette::WindowText, QColor(0xC6, 0x28, 0x28));
  fRed->setPalette(warning);
  connect(fTree, &QTreeWidget::itemSelectionChanged, this, [this] {
    const QList<QTreeWidgetItem*> rows = fTree->selectedItems();
    sessionSelected(rows.isEmpty() ? nullptr : rows.first());
  });
  // The position arrives in viewport coordinates, so it is mapped from the viewport and not from
  // the tree, whose origin lies above the header.
  connect(fTree, &QWidget::customContextMenuRequested, this,
          [this, contextMenu](const QPoint& at) { contextMenu->popup(fTree->viewport()->mapToGlobal(at)); });
}

void TResumeSessionsPage::initTexts() {
  findChild<QLabel*>("LabelResumeSessions")->setText(qs(translate("resume_tab_intro")));
  fRed->setText(qs(translate("resume_tab_error_not_avail")));
  fDetails->setText(qs(translate("resume_tab_detail_tip")));
}

int32_t TResumeSessionsPage::sessionIndexFromRow(QTreeWidgetItem* row) {
  if (!row) return -1;
  return row->data(0, kSessionRole).toInt() - 1;
}

void TResumeSessionsPage::fillTree(QTreeWidget* tree, const std::string& folder, TDiskManager* manager) {
  // Without the blocker, clear() and the selection reset below could fire itemSelectionChanged and
  // run sessionSelected on a half-built list. It lasts to the end of the function, so the callers
  // bring the page's own state up to date themselves.
  const QSignalBlocker block(tree);
  tree->setUpdatesEnabled(false);
  tree->clear();
  TResumeStorageManager& storage = getResumeStorageManager();
  // The index is read before the sizes are updated, and both before the loop, because the session
  // count, the entries and the size column depend on them.
  storage.readIndex(folder);
  storage.updateSessionSizes();
  const std::vector<TDisk*> disks = presentDisks(manager);
  for (int i = 0; i < storage.getSessionCount(); ++i) {
    const std::optional<TResumeSession> session = storage.getSession(i);
    if (!session || !hasScanFile(storage, i, session->AvailableFileSystems)) continue;
    TDisk* found = nullptr;
    const int status = storage.findSessionDisk(i, disks, found);
    auto* row = new QTreeWidgetItem(tree);
    row->setText(0, qs(session->DevicePath));
    row->setText(1, qs(translate(session->ScanType == scanLostFiles ? "resume_tab_scantype_formatted"
                                                                    : "resume_tab_scantype_deleted")));
    row->setText(2, qs(fileSystemSetToString(session->AvailableFileSystems)));
    row->setText(3, qs(diskStatusText(status)));
    row->setText(4, qs(FormatSize(session->Size)));
    row->setText(5, qs(FormatSize(session->total)));
    if (status == 1) row->setForeground(3, QBrush(QColor(0xC6, 0x28, 0x28)));
    // This is the index in the storage, not the row number: if session 1 of 0, 1 and 2 has no scan
    // file, the two rows store 1 and 3 and lead back to sessions 0 and 2.
    row->setData(0, kSessionRole, i + 1);
  }
  tree->setUpdatesEnabled(true);
  tree->clearSelection();
  tree->setCurrentItem(nullptr);
}

void TResumeSessionsPage::enter(TRecovery* recovery, TDiskManager* disks) {
  emit continueAllowed(false);
  fRed->hide();
  updateTree(recovery, disks);
}

void TResumeSessionsPage::updateTree(TRecovery* recovery, TDiskManager* disks) {
  LogFmt(TLogLevel::INFO, "TMainForm.updateResumeSessionTree");
  // Kept even when there is no engine, since sessionSelected later searches this manager for the
  // session's disk. The page does not own it, so it must stay alive while the page uses it.
  fDisks = disks;
  if (!recovery) return;
  fReady = false;
  fillTree(fTree, recovery->FScanParams->resumeStorageFolder, disks);
  // With nothing stored the page says so; Back is the only way on.
  fDetails->setText(fTree->topLevelItemCount() == 0 ? qs(translate("resume_tab_no_sessions")) : QString());
}

std::string TResumeSessionsPage::sessionDetailText(TResumeStorageManager& storage, int32_t index) {
  const std::optional<TResumeSession> session = storage.getSession(index);
  if (!session) return "";
  std::string text = translate("resume_tab_detail_text") + " ";
  bool first = true;
  for (int k = 0; k < FileSystemKindCount; ++k) {
    const auto kind = static_cast<TFileSystemKind>(k);
    if (!InFileSystemSet(session->AvailableFileSystems, kind)) continue;
    if (!first) text += "; ";
    first = false;
    TScanStoreHeader header;
    const std::string name = FileSystemKindName(kind);
    // Each kind's header is read from its own file. An unreadable one adds an error phrase under
    // its name and the loop goes on, so one bad file does not hide the state of the others.
    if (!TCustomScanDataManager::ReadHeaderFromFile(storage.getResumeFileName(index, kind), header)) {
      text += translateFmt("resume_tab_detail_fs_error", name);
      continue;
    }
    const int64_t offset = static_cast<int64_t>(std::min<uint64_t>(header.ScanCurOffset, INT64_MAX));
    // Stays 0 for a session of size 0, which avoids a division by zero. With a size of 1000, an
    // offset of 125 gives 12.5 and shows 12, while 135 gives 13.5 and shows 14. An offset far past
    // the end is cut to 1000 before the cast to an integer, then to 100.
    int64_t percent = 0;
    if (session->Size > 0) {
      // Half to the even neighbour, clamped to 0..100.
      const double exact = static_cast<double>(offset) * 100.0 / static_cast<double>(session->Size);
      percent = std::clamp<int64_t>(static_cast<int64_t>(std::nearbyint(std::min(exact, 1000.0))), 0, 100);
    }
    text += translateFmt("resume_tab_detail_fs", name, offset, percent,
                         translate(header.SaveInProgress == 1 ? "resume_tab_detail_not_valid" : "resume_tab_detail_valid"),
                         translate(header.ScanEnded == 1 ? "resume_tab_detail_ended" : "resume_tab_detail_not_ended"),
                         static_cast<int64_t>(header.NrOfItems));
  }
  return text;
}

void TResumeSessionsPage::sessionSelected(QTreeWidgetItem* row) {
  LogFmt(TLogLevel::INFO, "TMainForm.ResumeSessionTreeListView_Select");
  // Permission and texts of the former selection are withdrawn first, so an early return further
  // down leaves the page unable to continue.
  emit continueAllowed(false);
  fReady = false;
  fRed->hide();
  fDetails->clear();
  if (!row || !row->isSelected() || sessionIndexFromRow(row) < 0) return;
  emit sessionPicked();
  const int32_t index = sessionIndexFromRow(row);
  TResumeStorageManager& storage = getResumeStorageManager();
  if (!storage.getSession(index)) return;
  const TResumeSession session = *storage.getSession(index);
  fDetails->setText(qs(sessionDetailText(storage, index)));
  TDisk* disk = nullptr;
  const int status = storage.findSessionDisk(index, presentDisks(fDisks), disk);
  if (status == 1 || !disk) {
    fRed->setText(qs(translate("resume_tab_not_available_msg")));
    fRed->show();
    return;
  }
  // A modified volume is only warned about: unlike status 1 there is no return here, so the
  // session can still be continued with the red text showing.
  if (status == 2) {
    fRed->setText(qs(translate("resume_tab_vol_was_modified_msg")));
    fRed->show();
  }
  // The callback has the last word: with none set, or when it answers false, fReady stays false
  // although the disk was found.
  if (onSessionChosen && onSessionChosen(disk, session.AvailableFileSystems)) {
    fReady = true;
    emit continueAllowed(true);
  }
}

void TResumeSessionsPage::deleteSelectedSession(TRecovery* recovery) {
  LogFmt(TLogLevel::INFO, "TMainForm.ActionResumeDeleteExecute");
  QTreeWidgetItem* row = fTree->selectedItems().isEmpty() ? nullptr : fTree->selectedItems().first();
  if (!row) {
    LogFmt(TLogLevel::INFO, "error: lSelItem = nil");
    return;
  }
  const int32_t index = sessionIndexFromRow(row);
  if (index < 0) {
    LogFmt(TLogLevel::INFO, "error: lSelIndex < 0");
    return;
  }
  if (!ConfirmDlg(translate("resume_del_sessions_msgbox_caption"),
                  translateFmt("resume_del_sessions_msgbox_confirm", ss(row->text(0)))))
    return;
  TResumeStorageManager& storage = getResumeStorageManager();
  // deleteMarkedSessions takes no index, so the mark tells it which session to remove. The index
  // has to be written before updateTree, which reads it from the folder again and could otherwise
  // bring the session back.
  storage.setSessionMarked(index, true);
  storage.deleteMarkedSessions();
  storage.writeIndex();
  fTree->clearSelection();
  updateTree(recovery, fDisks);
  sessionSelected(nullptr);
}

bool TResumeSessionsPage::askDeleteOldSessions(TRecovery* recovery, const std::string& names, int64_t size) {
  // The option says whether to ask while the box says not to, hence the negation here and in both
  // writes below. Without an engine dontAsk starts true and the limit in the text is 0.
  bool dontAsk = !(recovery && recovery->hasOption(TRecoveryOption::resumeAskDeleteOldSessions));
  const int64_t limit = recovery ? recovery->FScanParams->resumeStorageLimit : 0;
  const bool answer = ConfirmWithCheckBox(
      translate("resume_del_sessions_msgbox_caption"),
      translateFmt("resume_del_sessions_msgbox_text", FormatSize(size), FormatSize(limit), names),
      translate("resume_del_sessions_msgbox_checkbox"), dontAsk, true);
  if (recovery) recovery->setOption(!dontAsk, TRecoveryOption::resumeAskDeleteOldSessions);
  if (TOptionsForm* options = AppForms().OptionsForm.get()) options->setAskDeleteResumeData(!dontAsk);
  return answer;
}

}  // namespace vantrel
