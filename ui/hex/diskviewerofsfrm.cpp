/*
 * Fills and reads a list widget whose entries hold a byte offset as decimal text and a length as
 * item data. Entries come in through addEntry, from the add button or from the search window, and
 * the text is parsed back when an entry is selected or dumped. Selecting one fills the offset
 * edit, then sets the grid's selection and scrolls to it. The grid, the viewer and the search
 * window are handed in by setters, not owned, and tested for null before use. Whoever calls
 * addEntry refreshes the count label afterwards.
 */
#include "ui/hex/diskviewerofsfrm.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "foundation/format.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/stream.h"
#include "foundation/utils.h"
#include "ui/common/pictures.h"
#include "ui/common/spinedit64.h"
#include "ui/hex/diskviewersearchfrm.h"
#include "ui/hex/hexeditor.h"

namespace vantrel {

namespace {

// The int64_t operand matters: a plain int 1 cannot be shifted by 60 places. The limit also leaves
// room to add a 32-bit length to an offset without overflowing.
constexpr int64_t kMaxByteOffset = int64_t(1) << 60;

// Reads decimal text, the form addEntry writes. On failure Qt returns 0, so value is overwritten
// even when the result is false.
bool parseOffset(const QString& text, int64_t& value) {
  bool ok = false;
  value = text.trimmed().toLongLong(&ok);
  return ok;
}

}  // namespace

TFormOfs::TFormOfs(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint) {
  setObjectName("FormOfs");
  setWindowTitle(qs(translate("diskviewer_ofsfrm_caption")));
  resize(192, 322);
  listLabel_ = translate("diskviewer_lblOffsets");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  LabelOffsets = new QLabel(qs(listLabel_), this);
  LabelOffsets->setObjectName("LabelOffsets");
  ListBoxOffsets = new QListWidget(this);
  ListBoxOffsets->setObjectName("ListBoxOffsets");
  ListBoxOffsets->setSelectionMode(QAbstractItemView::SingleSelection);
  ListBoxOffsets->setSortingEnabled(false);
  SpinEditOfs = new TSpinEdit64(this);
  SpinEditOfs->setObjectName("SpinEditOfs");
  SpinEditOfs->setMaxValue(kMaxByteOffset);
  LabelHexOfs = new QLabel(this);
  ButtonAddToList = new QPushButton(qs(translate("diskviewer_btnAddToList")), this);
  ButtonDeleteEntry = new QPushButton(qs(translate("diskviewer_btnDeleteEntry")), this);
  ButtonDeleteList = new QPushButton(qs(translate("diskviewer_btnDeleteList")), this);
  ButtonDumpToLog = new QPushButton(qs(translate("diskviewer_btnDumpToLog")), this);
  ButtonDumpToClipBrd = new QPushButton(qs(translate("diskviewer_btnDumpToClipBrd")), this);
  for (QWidget* w : std::initializer_list<QWidget*>{LabelOffsets, ListBoxOffsets, SpinEditOfs, LabelHexOfs, ButtonAddToList,
                                                     ButtonDeleteEntry, ButtonDeleteList, ButtonDumpToLog, ButtonDumpToClipBrd})
    layout->addWidget(w);
  connect(ButtonAddToList, &QPushButton::clicked, this, [this] { ButtonAddToListClick(); });
  connect(ButtonDeleteEntry, &QPushButton::clicked, this, [this] { ButtonDeleteEntryClick(); });
  connect(ButtonDeleteList, &QPushButton::clicked, this, [this] { ButtonDeleteListClick(); });
  connect(ButtonDumpToLog, &QPushButton::clicked, this, [this] { ButtonDumpToLogClick(); });
  connect(ButtonDumpToClipBrd, &QPushButton::clicked, this, [this] { ButtonDumpToClipBrdClick(); });
  connect(ListBoxOffsets, &QListWidget::itemSelectionChanged, this, [this] { ListBoxOffsetsSelectionChange(); });
  connect(SpinEditOfs, &TSpinEdit64::valueChanged, this, [this] { SpinEditOfsChange(); });
}

TFormOfs::~TFormOfs() = default;

void TFormOfs::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (viewer_) {
    const QRect v = viewer_->frameGeometry();
    // Lines up the lower right corners of both frames: a viewer at left 100 and 800 wide puts a
    // window 200 wide at x = 700. The lower bound of 0 applies when the viewer lies too far left
    // or too high.
    move(std::max(0, v.left() + v.width() - frameGeometry().width()),
         std::max(0, v.top() + v.height() - frameGeometry().height()));
  }
}

// Neither sorts nor drops duplicates, so entries stay in the order they were added.
void TFormOfs::addEntry(int64_t offset, int32_t length) {
  auto* item = new QListWidgetItem(QString::number(offset));
  item->setData(Qt::UserRole, length);
  ListBoxOffsets->addItem(item);
}

void TFormOfs::updateCountLabel() {
  LabelOffsets->setText(qs(listLabel_ + Format(" %d", ListBoxOffsets->count())));
}

void TFormOfs::ButtonAddToListClick() {
  addEntry(SpinEditOfs->Value(), 1);
  updateCountLabel();
}

void TFormOfs::ButtonDeleteEntryClick() {
  const int row = ListBoxOffsets->currentRow();
  // A list can keep a current row while nothing is selected, so both are tested before anything is
  // deleted.
  if (row < 0 || ListBoxOffsets->selectedItems().isEmpty()) return;
  // takeItem hands the item's ownership to the caller, hence the delete.
  delete ListBoxOffsets->takeItem(row);
  updateCountLabel();
}

void TFormOfs::ButtonDeleteListClick() {
  ListBoxOffsets->clear();
  updateCountLabel();
}

void TFormOfs::ListBoxOffsetsSelectionChange() {
  const QList<QListWidgetItem*> selected = ListBoxOffsets->selectedItems();
  if (selected.isEmpty()) return;
  int64_t offset = 0;
  if (!parseOffset(selected.front()->text(), offset)) return;
  SpinEditOfs->setValue(offset);
  const int32_t length = selected.front()->data(Qt::UserRole).toInt();
  if (length > 0 && editor_) {
    editor_->setSelStart(offset);
    // The end is inclusive: offset 512 with length 4 selects 512 to 515. An entry added by hand
    // has length 1 and so starts and ends on the same byte.
    editor_->setSelEnd(offset + length - 1);
    editor_->gotoOffset(offset);
  }
}

void TFormOfs::SpinEditOfsChange() {
  int64_t v = SpinEditOfs->Value();
  if (v < 0) v = 0;
  if (editor_ && editor_->stream()) {
    const int64_t size = editor_->stream()->size();
    // The last valid offset is size - 1: with 1000 bytes of data an input of 1000 becomes 999.
    // Empty data sets no upper limit here.
    if (size > 0 && v >= size) v = size - 1;
  }
  // Written only when it was changed, so a nested change event finds the value in range and does
  // not set it again.
  if (v != SpinEditOfs->Value()) SpinEditOfs->setValue(v);
  LabelHexOfs->setText(qs(Format("0x%xh", v)));
}

std::vector<std::string> TFormOfs::dumpLines() {
  std::vector<std::string> lines;
  const std::string bytes = search_ ? search_->searchBytes() : std::string();
  lines.push_back(translateFmt("diskviewer_ofsdump_title", diskDescription));
  lines.push_back(translateFmt("diskviewer_ofsdump_ansistr", ReplaceControlChars(bytes, '?')) +
                  Format(" (%d)", static_cast<int64_t>(bytes.size())));
  lines.push_back(translateFmt("diskviewer_ofsdump_hexstr", HexDump(bytes.data(), static_cast<int64_t>(bytes.size()))));
  const int n = ListBoxOffsets->count();
  lines.push_back(translateFmt("diskviewer_ofsdump_numEntries", n));
  for (int i = 0; i < n; ++i) {
    const QString text = ListBoxOffsets->item(i)->text();
    int64_t distance = 0, here = 0, next = 0;
    // The distance runs from this entry to the next in list order. Entries 512, 2048, 1024 give
    // 1536, -1024 and, for the last one, 0.
    if (i + 1 < n && parseOffset(text, here) && parseOffset(ListBoxOffsets->item(i + 1)->text(), next)) distance = next - here;
    lines.push_back(translateFmt("diskviewer_ofsdump_entry", i + 1, text.toStdString(), distance));
  }
  return lines;
}

void TFormOfs::ButtonDumpToClipBrdClick() {
  LogFmt(TLogLevel::INFO, "ButtonDumpToClipBrdClick");
  if (!search_) return;
  std::string text;
  // Each piece ends in CR LF, the last one included. The log dump passes the same pieces on as
  // separate entries.
  for (const std::string& line : dumpLines()) text += line + "\r\n";
  QApplication::clipboard()->setText(qs(text));
}

void TFormOfs::ButtonDumpToLogClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.ButtonDumpToLogClick");
  if (!search_) return;
  for (const std::string& line : dumpLines()) LogText(TLogLevel::REPORT, line);
}

}  // namespace vantrel
