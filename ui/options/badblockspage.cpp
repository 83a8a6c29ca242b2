// The options dialog's bad-block page: the bad-block list of the source
// disk's innermost disk, edited in place, saved to and loaded from a text
// file. The list is no setting: OK and Cancel do not touch it.
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "disk/badblocks.h"
#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/recovery.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "ui/common/pictures.h"
#include "ui/dialogs/optionsform.h"

namespace vantrel {

namespace {

// A block number from a text: -1 for a text that is no 64-bit integer.
int64_t blockNumber(const QString& text) {
  bool ok = false;
  const qlonglong v = text.trimmed().toLongLong(&ok);
  return ok ? v : -1;
}

}  // namespace

// The list of the disk that reads the medium: a partition hands its reads to
// its disk, whose list the reads fill and skip, in the disk's block numbers;
// a list of the partition's own would be shown empty and never act.
TBadBlockMan* TOptionsForm::badBlockList() const {
  TDisk* disk = sourceDisk();
  if (!disk) return nullptr;
  int64_t shift = 0;
  TDisk* holder = BadBlockHolder(disk, shift);
  return holder ? &holder->getBadBlockMan() : nullptr;
}

void TOptionsForm::UpdateBadBlockList() {
  ListViewBadBlocks->clear();
  EditFrom->clear();
  EditTo->clear();
  const bool hasDisk = sourceDisk() != nullptr;
  for (QPushButton* b :
       {ButtonAddBadBlk, ButtonDelBadBlk, ButtonApplyBadBlk, ButtonLoadList, ButtonSaveList, ButtonClearList})
    b->setEnabled(hasDisk);
  TBadBlockMan* list = badBlockList();
  if (!list) return;
  list->sort();
  for (int64_t i = 0; i < list->getCount(); ++i) {
    const TBadBlockEntry* e = list->getEntry(i);
    if (!e) continue;
    new QTreeWidgetItem(ListViewBadBlocks, {QString::number(e->fromBlock), QString::number(e->toBlock)});
  }
}

void TOptionsForm::editRangeChange(QLineEdit* edit, std::string& lastValid) {
  const QString text = edit->text();
  bool ok = false;
  const qlonglong v = text.toLongLong(&ok);
  if (ok) {
    if (v >= 0) {
      lastValid = ss(text);
      return;
    }
  } else if (text.isEmpty()) {
    lastValid.clear();
  }
  // Anything but a number of at least 0 or an empty text goes back to the last good text.
  if (edit->text() != qs(lastValid)) {
    const QSignalBlocker block(edit);
    edit->setText(qs(lastValid));
  }
}

void TOptionsForm::EditFromChange() { editRangeChange(EditFrom, lastValidFromText); }

void TOptionsForm::EditToChange() { editRangeChange(EditTo, lastValidToText); }

void TOptionsForm::ListViewBadBlocksSelectItem(QTreeWidgetItem* item) {
  if (!item) return;
  EditFrom->setText(item->text(0));
  EditTo->setText(item->text(1));
}

bool TOptionsForm::acceptBadBlockRange(int64_t from, int64_t to) {
  TBadBlockMan* list = badBlockList();
  TDisk* base = list ? list->getOwner() : nullptr;
  const int64_t blocks = base ? base->getBlockCount() : 0;
  if (from <= to && to < blocks) return true;
  logFmt(TLogLevel::INFO, "TOptionsForm: bad-block range %d..%d refused (the disk has %d blocks)", from, to, blocks);
  MessageDlg(translate("gui_Error"),
             translateFmt("opt_tabSheetBadBlockMgr_invalidrange", std::to_string(from), std::to_string(to),
                          std::to_string(blocks > 0 ? blocks - 1 : 0)),
             TMsgDlgType::mtError, {{mrOk, translate("gui_OK")}});
  return false;
}

void TOptionsForm::ButtonAddBadBlkClick() {
  TBadBlockMan* list = badBlockList();
  if (!list) return;
  const int64_t from = blockNumber(EditFrom->text());
  const int64_t to = blockNumber(EditTo->text());
  if (from == -1 || to == -1) return;
  if (!acceptBadBlockRange(from, to)) return;
  list->addEntry(from, to);
  UpdateBadBlockList();
}

QTreeWidgetItem* TOptionsForm::selectedBadBlockRow(int64_t& from, int64_t& to) const {
  QTreeWidgetItem* item = ListViewBadBlocks->currentItem();
  if (!badBlockList() || !item || !item->isSelected()) return nullptr;
  from = blockNumber(item->text(0));
  to = blockNumber(item->text(1));
  return from == -1 || to == -1 ? nullptr : item;
}

void TOptionsForm::ButtonDelBadBlkClick() {
  int64_t from = 0;
  int64_t to = 0;
  QTreeWidgetItem* item = selectedBadBlockRow(from, to);
  if (!item) return;
  delete item;
  badBlockList()->deleteEntry(from, to);
}

void TOptionsForm::ButtonApplyBadBlkClick() {
  int64_t oldFrom = 0;
  int64_t oldTo = 0;
  if (!selectedBadBlockRow(oldFrom, oldTo)) return;
  TBadBlockMan* list = badBlockList();
  const int64_t from = blockNumber(EditFrom->text());
  const int64_t to = blockNumber(EditTo->text());
  if (from == -1 || to == -1) return;
  // Checked before the old range goes, so that a refused edit loses nothing.
  if (!acceptBadBlockRange(from, to)) return;
  list->deleteEntry(oldFrom, oldTo);
  list->addEntry(from, to);
  UpdateBadBlockList();
}

void TOptionsForm::ButtonClearListClick() {
  TBadBlockMan* list = badBlockList();
  if (!list) return;
  list->clear();
  UpdateBadBlockList();
}

void TOptionsForm::ButtonLoadListClick() {
  TBadBlockMan* list = badBlockList();
  if (!list) return;
  const std::string file = openFileDialog(translate("other_openbadblocklist"), GetHomeDir());
  if (file.empty()) return;
  list->loadFromFile(file);
  UpdateBadBlockList();
}

void TOptionsForm::ButtonSaveListClick() {
  TBadBlockMan* list = badBlockList();
  TDisk* disk = sourceDisk();
  if (!list || !disk) return;
  std::string home = GetHomeDir();
  if (!home.empty() && home.back() != '/') home += '/';
  const std::string proposed =
      home + MakeSafeFileName(translateFmt("other_badblocklist", disk->getName()) + ".txt", false);
  const std::string file = saveFileDialog(translate("other_savebadblocklist"), proposed);
  if (file.empty()) return;
  list->saveToFile(file);
}

}  // namespace vantrel
