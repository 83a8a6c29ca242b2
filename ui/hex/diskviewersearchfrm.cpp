/*
 * Turns the typed text into a byte string and drives the grid's search with it. Edits and option
 * changes go through EditSearchChange, which rebuilds searchBytes_; ButtonSearchClick then copies
 * the options into the grid and calls its search, which returns only when it has ended or been
 * stopped. Meanwhile the grid calls back into onFound and onProgress, which process pending
 * events, so a second click can arrive inside the first one. searchState_ tells the two clicks
 * apart, and StopSearch carries the stop to the grid's loop.
 */
#include "ui/hex/diskviewersearchfrm.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/stream.h"
#include "foundation/utils.h"
#include "ui/common/pictures.h"
#include "ui/common/spinedit64.h"
#include "ui/hex/diskviewerofsfrm.h"
#include "ui/hex/hexeditor.h"

namespace vantrel {

namespace {
constexpr int64_t kMaxByteOffset = int64_t(1) << 60;
}

TFormSearch::TFormSearch(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint) {
  setObjectName("FormSearch");
  setWindowTitle(qs(translate("diskviewer_searchfrm_caption")));
  resize(192, 322);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  auto* labelFor = new QLabel(qs(translate("diskviewer_labelsearchfor")), this);
  EditSearch = new QLineEdit(this);
  EditSearch->setObjectName("EditSearch");
  EditSearch->setToolTip(qs(translate("diskviewer_editSearchHint")));
  auto* group = new QGroupBox(qs(translate("diskviewer_rgType")), this);
  auto* groupLayout = new QVBoxLayout(group);
  RadioButtonHex = new QRadioButton(qs(translate("diskviewer_rbHex")), group);
  RadioButtonString = new QRadioButton(qs(translate("diskviewer_rbString")), group);
  RadioButtonString->setChecked(true);
  groupLayout->addWidget(RadioButtonHex);
  groupLayout->addWidget(RadioButtonString);
  CheckBoxIgnoreCase = new QCheckBox(qs(translate("diskviewer_cbIgnoreCase")), this);
  CheckBoxIgnoreCase->setChecked(true);
  LabelSearchStr = new QLabel(this);
  LabelSearchStr->setObjectName("LabelSearchStr");
  auto* labelPos = new QLabel(qs(translate("diskviewer_searchpos")), this);
  SpinEditSearchPos = new TSpinEdit64(this);
  SpinEditSearchPos->setObjectName("SpinEditSearchPos");
  SpinEditSearchPos->setMaxValue(kMaxByteOffset);
  CheckBoxSearchAtBlkOfs = new QCheckBox(qs(translate("diskviewer_cbOnlyAtBlkOfs")), this);
  SpinEditBlkOfs = new QSpinBox(this);
  SpinEditBlkOfs->setObjectName("SpinEditBlkOfs");
  // A wide fixed range; SpinEditBlkOfsChange narrows the value to the grid's block size.
  SpinEditBlkOfs->setRange(0, 32768);
  SpinEditBlkOfs->setEnabled(false);
  ButtonSearch = new QPushButton(qs(translate("diskviewer_btnSearch")), this);
  ButtonSearch->setObjectName("ButtonSearch");
  ProgressBarSearch = new QProgressBar(this);
  ProgressBarSearch->setRange(0, 100);
  for (QWidget* w : std::initializer_list<QWidget*>{labelFor, EditSearch, group, CheckBoxIgnoreCase, LabelSearchStr, labelPos,
                                                     SpinEditSearchPos, CheckBoxSearchAtBlkOfs, SpinEditBlkOfs, ButtonSearch,
                                                     ProgressBarSearch})
    layout->addWidget(w);
  layout->addStretch(1);

  connect(EditSearch, &QLineEdit::textChanged, this, [this] { EditSearchChange(); });
  // The two radio buttons exclude each other, so this one's toggled signal covers changes in both
  // directions.
  connect(RadioButtonHex, &QRadioButton::toggled, this, [this] { RadioButtonHexChange(); });
  connect(CheckBoxIgnoreCase, &QCheckBox::toggled, this, [this] { EditSearchChange(); });
  connect(CheckBoxSearchAtBlkOfs, &QCheckBox::toggled, this, [this](bool on) {
    SpinEditBlkOfs->setEnabled(on);
    SpinEditBlkOfsChange();
  });
  connect(SpinEditBlkOfs, &QSpinBox::valueChanged, this, [this] { SpinEditBlkOfsChange(); });
  connect(SpinEditSearchPos, &TSpinEdit64::valueChanged, this, [this] { SpinEditSearchPosChange(); });
  connect(ButtonSearch, &QPushButton::clicked, this, [this] { ButtonSearchClick(); });
}

// The grid's callbacks capture this window, so they are removed before it goes, and a search still
// running is told to stop. The grid must still exist at this point.
TFormSearch::~TFormSearch() {
  if (editor_) {
    editor_->StopSearch = true;
    editor_->OnSearchFound = nullptr;
    editor_->OnSearchProgress = nullptr;
  }
}

void TFormSearch::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Left of the offset list, both at the viewer's lower right corner.
  if (viewer_) {
    const QRect v = viewer_->frameGeometry();
    // Leaves room for a second window of the same width and a gap of 15. With a viewer at left 100
    // and 1000 wide and windows 200 wide, this one starts at 685 and ends at 885, and the offset
    // list starts at 900.
    move(std::max(0, v.left() + v.width() - 2 * frameGeometry().width() - 15),
         std::max(0, v.top() + v.height() - frameGeometry().height()));
  }
}

void TFormSearch::setHexEditor(THexEditor* editor) {
  editor_ = editor;
  if (!editor_) return;
  editor_->OnSearchFound = [this](THexEditor*, int32_t length, int64_t offset) { onFound(length, offset); };
  // The percentage is ignored here: onProgress moves the position edit, whose change handler asks
  // the grid for it.
  editor_->OnSearchProgress = [this](THexEditor*, int32_t, int64_t position) { onProgress(position); };
}

int64_t TFormSearch::SearchOfs() const { return editor_ ? editor_->searchPos() : 0; }

void TFormSearch::setSearchOfs(int64_t offset) {
  if (!editor_) return;
  editor_->setSearchPos(offset);
  SpinEditSearchPos->setValue(offset);
}

void TFormSearch::setSearchState(int32_t state) {
  searchState_ = state;
  // State 1 does not clear StopSearch; ButtonSearchClick does that before it starts the grid's
  // search.
  if (state != 1 && editor_) editor_->StopSearch = true;
  ButtonSearch->setText(qs(translate(state == 1 ? "diskviewer_btnStopSearch" : "diskviewer_btnSearch")));
}

void TFormSearch::RadioButtonHexChange() {
  if (RadioButtonHex->isChecked()) CheckBoxIgnoreCase->setChecked(false);
  CheckBoxIgnoreCase->setEnabled(!RadioButtonHex->isChecked());
  // Needed although unchecking the box above also triggers it: when the box was already off, no
  // signal comes. Going back to text leaves the box unchecked.
  EditSearchChange();
}

void TFormSearch::EditSearchChange() {
  // Turns away a call that comes in while one is under way, so searchBytes_ is not cleared halfway
  // through.
  if (interpreting_) return;
  interpreting_ = true;
  searchBytes_.clear();
  QString text = EditSearch->text();
  text.erase(std::remove_if(text.begin(), text.end(), [](QChar c) { return c.unicode() <= 31; }), text.end());
  // Written back only if control characters were removed, because setText moves the caret to the
  // end and would disturb normal typing.
  if (text != EditSearch->text()) {
    const QSignalBlocker block(EditSearch);
    EditSearch->setText(text);
  }
  std::string shown;
  if (RadioButtonHex->isChecked()) {
    QString pair;
    for (QChar c : text) {
      c = c.toUpper();
      // A colon ends the hex input. Spaces are skipped even inside a pair, so "4 1" gives the byte
      // 41h, and an unpaired last digit is dropped: "41 4" gives one byte.
      if (c == ':') break;
      if (c == ' ') continue;
      if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
        pair += c;
      } else {
        MessageDlg(translate("gui_Error"), translateFmt("diskviewer_msgwrongchar", QString(c).toStdString()),
                   TMsgDlgType::mtError, {{mrOk, translate("gui_OK")}});
        // The wrong character is skipped without ending the pair: "4G1" shows one message and
        // still gives 41h.
        continue;
      }
      if (pair.size() == 2) {
        bool ok = false;
        const int v = pair.toInt(&ok, 16);
        if (ok && v >= 0 && v <= 255) searchBytes_.push_back(static_cast<char>(v));
        pair.clear();
      }
    }
    shown = ReplaceControlChars(searchBytes_, '?');
  } else {
    // The text becomes UTF-8, so a character outside ASCII gives several bytes. The folding below
    // changes only A to Z ('A', 65, becomes 'a', 97); bytes of multibyte characters are above that
    // range.
    searchBytes_ = text.toStdString();
    if (CheckBoxIgnoreCase->isChecked())
      for (char& ch : searchBytes_)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    shown = searchBytes_;
  }
  QString display = QString::fromUtf8(shown.data(), static_cast<qsizetype>(shown.size()));
  LabelSearchStr->setText(display.size() > 15 ? display.left(15) + "..." : display);
  interpreting_ = false;
}

void TFormSearch::SpinEditBlkOfsChange() {
  if (!editor_) return;
  int v = SpinEditBlkOfs->value();
  // A place inside a block runs from 0 to the block size less one: with blocks of 512, an input of
  // 512 becomes 511. A block size of -1 sets no limit.
  if (editor_->BlockSize() > 0 && v >= editor_->BlockSize()) v = editor_->BlockSize() - 1;
  if (v < 0) v = 0;
  if (v != SpinEditBlkOfs->value()) {
    const QSignalBlocker block(SpinEditBlkOfs);
    SpinEditBlkOfs->setValue(v);
  }
  // -1 turns the grid's block filter off.
  editor_->searchBlockOfs = CheckBoxSearchAtBlkOfs->isChecked() ? v : -1;
}

void TFormSearch::SpinEditSearchPosChange() {
  if (!editor_ || !editor_->stream()) return;
  const int64_t size = editor_->stream()->size();
  if (size <= 0) return;
  // During a search onProgress gets here through the edit and writes the grid's own position back.
  // A position entered at that moment is where the next chunk starts.
  editor_->setSearchPos(SpinEditSearchPos->Value());
  ProgressBarSearch->setValue(editor_->getSearchPercent());
}

void TFormSearch::ButtonSearchClick() {
  LogFmt(TLogLevel::INFO, "TFormDiskViewer.ButtonSearchClick");
  if (!editor_) return;
  // A click during a search is handled inside the outer call, from processEvents. It only sets the
  // stop; the outer call finishes once the grid's loop has returned.
  if (searchState_ == 1) {
    setSearchState(0);
    return;
  }
  if (searchBytes_.empty()) return;
  if (!CheckBoxSearchAtBlkOfs->isChecked()) {
    editor_->searchBlockOfs = -1;
  } else {
    // Applied again because the block size may have changed since the place was entered.
    SpinEditBlkOfsChange();
  }
  editor_->caseSensitive = !(CheckBoxIgnoreCase->isChecked() && !RadioButtonHex->isChecked());
  LogFmt(TLogLevel::INFO,
         "Searching for: \"%s\" interpreted as \"%s\", searchBlockOfs=%d; searchPos=%d (%d%%); caseSensitive=%d",
         EditSearch->text().toStdString(), ReplaceControlChars(searchBytes_, '?'), editor_->searchBlockOfs,
         editor_->searchPos(), editor_->getSearchPercent(), editor_->caseSensitive ? 1 : 0);
  editor_->StopSearch = false;
  setSearchState(1);
  // An exception from the search is logged and goes no further, so the state and the button's text
  // are reset below.
  try {
    editor_->search(searchBytes_);
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TFormSearch.ButtonSearchClick: %s", std::string(e.what()));
  }
  setSearchState(editor_->SearchFinished ? 2 : 0);
  if (onSearchEnded) onSearchEnded();
}

void TFormSearch::onFound(int32_t length, int64_t offset) {
  if (ofs_) {
    ofs_->addEntry(offset, length);
    ofs_->updateCountLabel();
  }
  // Keeps the window responsive and lets a stop click in; the grid tests StopSearch as soon as
  // this returns.
  QApplication::processEvents();
}

void TFormSearch::onProgress(int64_t position) {
  if (editor_ && editor_->stream()) SpinEditSearchPos->setValue(position);
  QApplication::processEvents();
}

}  // namespace vantrel
