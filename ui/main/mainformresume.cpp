// The resume sessions page: the stored scan sessions, whether each one's
// disk is present and unchanged, how far each file system's scan got, and
// the preparation of a resumed scan.
#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>

#include <cmath>

#include "disk/disks.h"
#include "engine/jobparams.h"
#include "engine/recovery.h"
#include "engine/resumestorage.h"
#include "engine/scandataformat.h"
#include "engine/scandatamanager.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "ui/dialogs/pendingdialogs.h"
#include "ui/main/appforms.h"
#include "ui/main/chooser.h"
#include "ui/main/mainform.h"
#include "ui/common/pictures.h"

namespace vantrel {

namespace {

constexpr int kSessionRole = Qt::UserRole + 1;

std::vector<TDisk*> presentDisks(TDiskManager* manager) {
  std::vector<TDisk*> disks;
  for (int32_t i = 0; manager && i < manager->getDiskCount(); ++i)
    if (TDisk* d = manager->getDisk(i)) disks.push_back(d);
  return disks;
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

int32_t TMainForm::sessionIndexFromRow(QTreeWidgetItem* row) {
  if (!row) return -1;
  return row->data(0, kSessionRole).toInt() - 1;
}

void TMainForm::createResumeSessionTree(QWidget* owner) {
  fResumeTree = new QTreeWidget(owner);
  fResumeTree->setObjectName("ResumeSessionTreeListView");
  fResumeTree->setColumnCount(6);
  fResumeTree->setRootIsDecorated(false);
  fResumeTree->setUniformRowHeights(true);
  fResumeTree->setStyleSheet("QTreeWidget::item { height: 32px; }");
  fResumeTree->setContextMenuPolicy(Qt::CustomContextMenu);
  QStringList headers;
  const int widths[] = {400, 150, 200, 150, 100, 100};
  for (const char* id : {"resume_tab_col_0", "resume_tab_col_1", "resume_tab_col_2", "resume_tab_col_3",
                         "resume_tab_col_4", "resume_tab_col_5"})
    headers << qs(translate(id));
  fResumeTree->setHeaderLabels(headers);
  for (int c = 0; c < 6; ++c) fResumeTree->setColumnWidth(c, widths[c]);
  if (owner->layout()) owner->layout()->addWidget(fResumeTree);
  connect(fResumeTree, &QTreeWidget::itemSelectionChanged, this, [this] {
    const QList<QTreeWidgetItem*> rows = fResumeTree->selectedItems();
    ResumeSessionTreeListView_Select(rows.isEmpty() ? nullptr : rows.first());
  });
  connect(fResumeTree, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopupResumeSessions->popup(fResumeTree->viewport()->mapToGlobal(at)); });
}

void TMainForm::fillResumeSessionTree(QTreeWidget* tree, const std::string& folder, TDiskManager* manager) {
  const QSignalBlocker block(tree);
  tree->setUpdatesEnabled(false);
  tree->clear();
  TResumeStorageManager& storage = getResumeStorageManager();
  storage.readIndex(folder);
  storage.updateSessionSizes();
  const std::vector<TDisk*> disks = presentDisks(manager);
  for (int i = 0; i < storage.getSessionCount(); ++i) {
    const std::optional<TResumeSession> session = storage.getSession(i);
    if (!session) continue;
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
    row->setData(0, kSessionRole, i + 1);
  }
  tree->setUpdatesEnabled(true);
  tree->clearSelection();
  tree->setCurrentItem(nullptr);
}

void TMainForm::updateResumeSessionTree() {
  LogFmt(TLogLevel::INFO, "TMainForm.updateResumeSessionTree");
  if (!fResumeTree || !fRecovery) return;
  fResumeReady = false;
  fillResumeSessionTree(fResumeTree, fRecovery->FScanParams->resumeStorageFolder, fDiskManager.get());
  // With nothing stored the page says so; Back is the only way on.
  if (auto* details = wizardSheet(TWizardPage::ResumeSessions)->findChild<QLabel*>("LabelSessionDetails"))
    details->setText(fResumeTree->topLevelItemCount() == 0 ? qs(translate("resume_tab_no_sessions")) : QString());
}

std::string TMainForm::sessionDetailText(TResumeStorageManager& storage, int32_t index) {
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
    if (!TCustomScanDataManager::ReadHeaderFromFile(storage.getResumeFileName(index, kind), header)) {
      text += translateFmt("resume_tab_detail_fs_error", name);
      continue;
    }
    const int64_t offset = static_cast<int64_t>(std::min<uint64_t>(header.ScanCurOffset, INT64_MAX));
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

void TMainForm::ResumeSessionTreeListView_Select(QTreeWidgetItem* row) {
  LogFmt(TLogLevel::INFO, "TMainForm.ResumeSessionTreeListView_Select");
  QWidget* page = wizardSheet(TWizardPage::ResumeSessions);
  auto* red = page->findChild<QLabel*>("LabelResumeSessionsRed");
  auto* details = page->findChild<QLabel*>("LabelSessionDetails");
  action("ActionContinue")->setEnabled(false);
  fResumeReady = false;
  red->hide();
  details->clear();
  if (!row || !row->isSelected() || sessionIndexFromRow(row) < 0) return;
  fScanned = false;
  const int32_t index = sessionIndexFromRow(row);
  TResumeStorageManager& storage = getResumeStorageManager();
  if (!storage.getSession(index)) return;
  const TResumeSession session = *storage.getSession(index);
  details->setText(qs(sessionDetailText(storage, index)));
  TDisk* disk = nullptr;
  const int status = storage.findSessionDisk(index, presentDisks(fDiskManager.get()), disk);
  if (status == 1 || !disk) {
    red->setText(qs(translate("resume_tab_not_available_msg")));
    red->show();
    return;
  }
  if (status == 2) {
    red->setText(qs(translate("resume_tab_vol_was_modified_msg")));
    red->show();
  }
  selectSourceDisk(disk);
  updateScenarioChooserItem();
  fScenarioChooser->setSelected(nullptr);
  const int32_t scanType = fRecovery ? static_cast<int32_t>(fRecovery->FScanType) : -1;
  for (int i = 0; i < fScenarioChooser->count(); ++i)
    if (fScenarioChooser->getItem(i)->Tag == scanType) {
      fScenarioChooser->setSelected(fScenarioChooser->getItem(i));
      break;
    }
  if (fScenarioChooser->fSelected) {
    SetCheckBoxesToFSSet(session.AvailableFileSystems);
    fResumeReady = true;
    action("ActionContinue")->setEnabled(true);
  }
}

bool TMainForm::askDeleteOldSessions(const std::string& names, int64_t size) {
  bool dontAsk = !(fRecovery && fRecovery->hasOption(TRecoveryOption::resumeAskDeleteOldSessions));
  const int64_t limit = fRecovery ? fRecovery->FScanParams->resumeStorageLimit : 0;
  const bool answer = ConfirmWithCheckBox(
      translate("resume_del_sessions_msgbox_caption"),
      translateFmt("resume_del_sessions_msgbox_text", FormatSize(size), FormatSize(limit), names),
      translate("resume_del_sessions_msgbox_checkbox"), dontAsk, true);
  if (fRecovery) fRecovery->setOption(!dontAsk, TRecoveryOption::resumeAskDeleteOldSessions);
  if (TOptionsForm* options = AppForms().OptionsForm.get()) options->setAskDeleteResumeData(!dontAsk);
  return answer;
}

bool TMainForm::prepareResume() {
  LogFmt(TLogLevel::INFO, "TMainForm.prepareResume");
  if (!fRecovery) return false;
  fRecovery->checkResumeStorage(presentDisks(fDiskManager.get()),
                                [this](const std::string& names, int64_t size) { return askDeleteOldSessions(names, size); });
  TFileSystemSet set = 0;
  for (int k = 0; k <= 15; ++k) set |= TFileSystemSet{1} << k;
  const bool result = fRecovery->openResumeSession(set);
  SetCheckBoxesToFSSet(set);
  lockScenarioCheckBoxes(true);
  return result;
}

}  // namespace vantrel
