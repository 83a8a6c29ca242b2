/*
 * Shows a stream as rows of 16 bytes and searches it, reading only what it needs. topOffset_ and
 * rowBuffer_ hold the visible window; loadBuffer fills it, and scrolling, paging and jumps all end
 * there. Cells are computed from that window when painted, so the cursor's row and column stay put
 * while the byte beneath them changes, and cursorFollowsWindow brings the cursor's offset up to
 * date. Selection ends are stream offsets, with -1 for none. The search reads through its own
 * buffer and leaves the window alone, while getText borrows the window and puts it back.
 */
#include "ui/hex/hexeditor.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cstring>

#include "foundation/logger.h"
#include "foundation/stream.h"
#include "ui/hex/hexmatch.h"

namespace vantrel {

namespace {

// The largest offset shown needs 12 hex and 15 decimal places (100 TiB).
constexpr const char* kWidestHexOffset = "640000000000";
constexpr const char* kWidestDecOffset = "109951162777600";

// Rounds down to a multiple of 16 rather than returning a quotient: 35 gives 32, and -1 gives -16.
int64_t floorDiv16(int64_t v) { return v >= 0 ? v / 16 * 16 : -((-v + 15) / 16 * 16); }

}  // namespace

THexEditor::THexEditor(QWidget* parent) : QAbstractScrollArea(parent) {
  QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  fontOffset_ = fixed;
  fontHex_ = fixed;
  fontData_ = fixed;
  SelectedColor = palette().color(QPalette::Highlight);
  searchBuffer_.resize(kSearchChunk);
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setMouseTracking(false);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The range is the same for every stream, since a bar's int positions could not hold large byte
  // offsets. updateScrollBar and scrollBarAction convert between the two.
  verticalScrollBar()->setRange(0, kScrollMax);
  verticalScrollBar()->setValue(0);
  // actionTriggered tells a line step, a page step and a drag apart. The bar's value alone could
  // not, because one of its places may stand for many rows.
  connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this](int a) { scrollBarAction(a); });
  measureFonts();
}

THexEditor::~THexEditor() = default;

// ---- layout ------------------------------------------------------------------------

void THexEditor::measureFonts() {
  const QFontMetrics mo(fontOffset_), mh(fontHex_), md(fontData_);
  colWidths_[0] = mo.horizontalAdvance(kWidestHexOffset) + 2 + mo.horizontalAdvance("h") + 4;
  colWidths_[1] = mo.horizontalAdvance(kWidestDecOffset) + 2 + mo.horizontalAdvance("d") + 4;
  const int hexW = mh.horizontalAdvance("AA") + 4;
  const int charW = md.horizontalAdvance("W") + 4;
  for (int c = kFirstHexCol; c < kGapCol; ++c) colWidths_[static_cast<size_t>(c)] = hexW;
  for (int c = kGapCol; c < kColCount; ++c) colWidths_[static_cast<size_t>(c)] = charW;
  // The tallest font decides, so no column is cut off. The added 4 also keeps the height above
  // zero, which the divisions by rowHeight_ rely on.
  rowHeight_ = std::max({mo.height(), mh.height(), md.height(), QFontMetrics(font()).height()}) + 4;
}

int THexEditor::totalWidth() const {
  int w = 0;
  for (int c : colWidths_) w += c;
  return w;
}

void THexEditor::layoutGrid() {
  if (stream_) {
    // Row 0 is the header, so the data rows are one fewer. A viewport 404 high with rows of 20
    // gives 20 rows, 19 of them data, and 304 visible bytes.
    rowCount_ = std::max(1, (viewport()->height() - 4) / rowHeight_);
    visibleBytes_ = (rowCount_ - 1) * 16;
    // The number of pages a Ctrl+Page key jumps, about a hundredth of the stream: 1000000 bytes at
    // 304 a page make 3289 pages, so the jump is 32. It is at least 1.
    pageJump_ = visibleBytes_ > 0 ? static_cast<int32_t>(std::max<int64_t>(1, streamSize() / visibleBytes_ / 100)) : 1;
  } else {
    rowCount_ = 1;
    visibleBytes_ = 0;
    topOffset_ = 0;
  }
  // After shrinking, the cursor's row might no longer exist; it is brought back onto a data row.
  row_ = std::clamp(row_, 1, std::max(1, rowCount_ - 1));
  QScrollBar* h = horizontalScrollBar();
  const int scrollable = std::max(0, viewport()->width() - fixedWidth());
  // Only the columns right of the offset columns scroll, so the range is the width of those that
  // does not fit.
  h->setRange(0, std::max(0, totalWidth() - fixedWidth() - scrollable));
  h->setPageStep(std::max(1, scrollable));
  h->setSingleStep(colWidths_[kFirstHexCol]);
}

void THexEditor::setFontOffset(const QFont& font) {
  fontOffset_ = font;
  measureFonts();
  layoutGrid();
  viewport()->update();
}

void THexEditor::setFontHex(const QFont& font) {
  fontHex_ = font;
  measureFonts();
  layoutGrid();
  viewport()->update();
}

void THexEditor::setFontData(const QFont& font) {
  fontData_ = font;
  measureFonts();
  layoutGrid();
  viewport()->update();
}

void THexEditor::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  layoutGrid();
  if (stream_) {
    // Sized after layoutGrid and before loadBuffer, which reads up to visibleBytes_ bytes into
    // this buffer. 0x23 is "#", the sign for a byte that was not read.
    rowBuffer_.assign(static_cast<size_t>(std::max(0, visibleBytes_)), 0x23);
    loadBuffer(topOffset_);
    cursorFollowsWindow(false, false);
  }
}

void THexEditor::setStream(TStream* stream) {
  stream_ = stream;
  if (!stream_) {
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->update();
    return;
  }
  stream_->seek(0, TSeekOrigin::soBeginning);
  topOffset_ = 0;
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  verticalScrollBar()->setValue(0);
  layoutGrid();
  rowBuffer_.assign(static_cast<size_t>(std::max(0, visibleBytes_)), 0x23);
  loadBuffer(0);
  needsLayout_ = false;
  // Set directly, so attaching a stream does not call OnCursorChange.
  cursorOffset_ = cellOffset(row_, col_);
  viewport()->update();
}

void THexEditor::setBlockSize(int32_t size) {
  // -1 means no blocks; 0 and other negative sizes are ignored, so the tests for a positive size
  // guard each modulo by it.
  if (size != -1 && size <= 0) return;
  blockSize_ = size;
  viewport()->update();
}

// ---- the window of bytes ---------------------------------------------------------

int64_t THexEditor::streamSize() const { return stream_ ? stream_->size() : 0; }

// The top offset that puts the last byte in the last row, or 0 if all the data fits. With 1000
// bytes and 304 visible it is 696, so a row need not start at a multiple of 16.
int64_t THexEditor::lastTop() const { return std::max<int64_t>(streamSize() - visibleBytes_, 0); }

void THexEditor::loadBuffer(int64_t offset) {
  if (!stream_ || visibleBytes_ <= 0 || rowBuffer_.empty()) return;
  const int64_t size = streamSize();
  if (offset >= size) offset = size - 1;
  if (offset < 0) offset = 0;
  // Set before the read, so the window moves even if nothing can be read. For an empty stream the
  // two limits above give 0, and the buffer keeps its "#" filling.
  topOffset_ = offset;
  std::fill(rowBuffer_.begin(), rowBuffer_.end(), 0x23);
  const int64_t count = std::min<int64_t>(visibleBytes_, size - topOffset_);
  if (count <= 0) return;
  try {
    // A failed read leaves "#" where nothing came; the viewer is no place to stop on a bad sector.
    if (stream_->seek(topOffset_, TSeekOrigin::soBeginning) == topOffset_) {
      const int64_t got = stream_->read(rowBuffer_.data(), count);
      // A stream may have put something (a disk puts zeros) where its read
      // failed: bytes it did not answer for must not pass for the disk's own.
      if (got < count)
        std::fill(rowBuffer_.begin() + static_cast<std::ptrdiff_t>(std::max<int64_t>(got, 0)), rowBuffer_.end(), 0x23);
    }
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::DEBUG, "THexEditor.loadBuffer: %s at %d", std::string(e.what()), topOffset_);
  }
}

// Returns -1 outside the buffer or past the end of the data. A byte that could not be read still
// returns its 0x23 filling, so its hex cell shows 23, while cells past the end show ##.
int THexEditor::byteAt(int64_t index) const {
  if (index < 0 || index >= static_cast<int64_t>(rowBuffer_.size())) return -1;
  if (topOffset_ + index >= streamSize()) return -1;
  return rowBuffer_[static_cast<size_t>(index)];
}

void THexEditor::updateScrollBar() {
  const int64_t size = streamSize();
  int pos = 0;
  if (size > 0) {
    // The product can exceed 64 bits for large offsets, hence the 128-bit type. Adding size / 2
    // rounds to the nearest place.
    const auto scaled = static_cast<__int128>(topOffset_) * kScrollMax;
    pos = static_cast<int>(std::clamp<__int128>((scaled + size / 2) / size, 0, kScrollMax));
  }
  // Setting the bar reports a slider move; that one is ours, not the user's.
  settingBar_ = true;
  verticalScrollBar()->setSliderPosition(pos);
  settingBar_ = false;
}

// Leaves the cursor's offset alone; callers follow up with cursorFollowsWindow or setCurrentCell.
// The bar is set even if the window stays, which undoes the step Qt has already given the slider.
void THexEditor::moveWindow(int64_t top) {
  if (!stream_) return;
  if (top != topOffset_) loadBuffer(top);
  updateScrollBar();
  viewport()->update();
}

void THexEditor::lineDown() { moveWindow(std::min(topOffset_ + 16, lastTop())); }
void THexEditor::lineUp() { moveWindow(std::max<int64_t>(topOffset_ - 16, 0)); }

void THexEditor::pageDown(int64_t pages) {
  int64_t top = 0;
  // A jump too large for 64 bits ends at the last page instead of wrapping to a wrong offset.
  if (__builtin_mul_overflow(pages, static_cast<int64_t>(visibleBytes_), &top) ||
      __builtin_add_overflow(top, topOffset_, &top))
    top = lastTop();
  moveWindow(std::min(top, lastTop()));
}

void THexEditor::pageUp(int64_t pages) {
  moveWindow(std::max<int64_t>(topOffset_ - pages * visibleBytes_, 0));
}

void THexEditor::goStart() {
  if (topOffset_ != 0) moveWindow(0);
}

// For data shorter than the window the difference is negative, and loadBuffer turns it into 0.
void THexEditor::goEnd() { moveWindow(streamSize() - visibleBytes_); }

void THexEditor::scrollBarAction(int action) {
  // Qt sends the action after moving the slider but before changing the bar's value, so the
  // position updateScrollBar sets replaces Qt's own step.
  if (!stream_ || settingBar_) return;
  switch (action) {
    case QAbstractSlider::SliderSingleStepAdd: lineDown(); break;
    case QAbstractSlider::SliderSingleStepSub: lineUp(); break;
    case QAbstractSlider::SliderPageStepAdd: pageDown(1); break;
    case QAbstractSlider::SliderPageStepSub: pageUp(1); break;
    case QAbstractSlider::SliderToMinimum: goStart(); break;
    case QAbstractSlider::SliderToMaximum: goEnd(); break;
    case QAbstractSlider::SliderMove: {
      // The bar's 65536 places map linearly onto the stream, whatever its size.
      const int64_t span = streamSize() - visibleBytes_;
      const int pos = verticalScrollBar()->sliderPosition();
      int64_t top = 0;
      // Rounding down to 16 starts rows at multiples of 16 after a drag. With a span of 696, the
      // bar's far end gives 688, while goEnd goes to 696.
      if (span > 0) top = floorDiv16(static_cast<int64_t>((static_cast<__int128>(pos) * span + kScrollMax / 2) / kScrollMax));
      if (top != topOffset_) loadBuffer(top);
      viewport()->update();
      cursorFollowsWindow(false, false);
      return;  // the bar keeps the position the user dragged it to
    }
    default: return;
  }
  cursorFollowsWindow(false, false);
}

// cellRect reads the horizontal bar while painting, so a repaint is enough and no pixels are
// moved.
void THexEditor::scrollContentsBy(int, int) { viewport()->update(); }

// ---- cells -----------------------------------------------------------------------

int64_t THexEditor::cellOffset(int row, int col) const {
  // The header, the offset columns and the gap have no byte and give -1. A byte's hex and
  // character cells give the same offset: index 5 in row 3 is topOffset_ + 37. The end of the data
  // is not tested, so cells past it give offsets beyond the last byte.
  if (row < 1 || col < kFirstHexCol || col == kGapCol || col >= kColCount) return -1;
  const int index = col < kGapCol ? col - kFirstHexCol : col - kFirstCharCol;
  return topOffset_ + static_cast<int64_t>(row - 1) * 16 + index;
}

QString THexEditor::cellText(int row, int col) const {
  if (col == kGapCol) return QStringLiteral(" ");
  if (row == 0) {
    if (col < kFirstHexCol) return {};
    return QString::number(col < kGapCol ? col - kFirstHexCol : col - kFirstCharCol);
  }
  const int64_t rowOffset = topOffset_ + static_cast<int64_t>(row - 1) * 16;
  // Both offset columns are padded on the left to a fixed width, which lines the digits up. For
  // row 3 of a window at 0 they end in 20h and 32d.
  if (col == 0) return QString::asprintf("%12llXh", static_cast<long long>(rowOffset));
  if (col == 1) return QString::asprintf("%15lldd", static_cast<long long>(rowOffset));
  const bool hex = col < kGapCol;
  const int index = hex ? col - kFirstHexCol : col - kFirstCharCol;
  const int b = byteAt(static_cast<int64_t>(row - 1) * 16 + index);
  if (hex) return b < 0 ? QStringLiteral("##") : QString::asprintf("%02X", b);
  if (b < 0) return QStringLiteral("#");
  // One byte is one character only in ASCII: the program's code page is UTF-8.
  if (b >= 0x7F) return QStringLiteral(".");
  // Control characters below 32 come out as they are; paintEvent and getText turn them into
  // spaces.
  return QString(QChar(b));
}

bool THexEditor::isCellSelected(int row, int col) const {
  // Both ends must be set. They may be in either order, as a selection extended backwards has its
  // end before its start, and both belong to it.
  if (selStart_ < 0 || selEnd_ < 0) return false;
  const int64_t o = cellOffset(row, col);
  if (o < 0) return false;
  return o >= std::min(selStart_, selEnd_) && o <= std::max(selStart_, selEnd_);
}

QRect THexEditor::cellRect(int row, int col) const {
  int x = 0;
  for (int c = 0; c < col; ++c) x += colWidths_[static_cast<size_t>(c)];
  // The offset columns stay in place; only the others move with the horizontal bar.
  if (col >= kFirstHexCol) x -= horizontalScrollBar()->value();
  return QRect(x, row * rowHeight_, colWidths_[static_cast<size_t>(col)], rowHeight_);
}

// Finds the cell under a point and returns false where there is none to pick. With clampRows, used
// for dragging, a point above or below the data counts as the nearest data row, and one right of
// the last column as that column. Over the offset columns col is left as the caller set it.
bool THexEditor::cellAt(const QPoint& pos, int& row, int& col, bool clampRows) const {
  row = pos.y() / rowHeight_;
  if (pos.y() < 0) row = -1;
  if (clampRows) row = std::clamp(row, 1, std::max(1, rowCount_ - 1));
  if (row < 1 || row >= rowCount_) return false;
  int x = pos.x();
  if (x < fixedWidth()) return false;
  x += horizontalScrollBar()->value();
  int left = 0;
  for (int c = 0; c < kColCount; ++c) {
    left += colWidths_[static_cast<size_t>(c)];
    if (x < left) {
      col = c;
      return c >= kFirstHexCol;
    }
  }
  col = kColCount - 1;
  return clampRows;
}

void THexEditor::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  if (needsLayout_) {
    layoutGrid();
    rowBuffer_.assign(static_cast<size_t>(std::max(0, visibleBytes_)), 0x23);
    loadBuffer(topOffset_);
    needsLayout_ = false;
  }
  const QPalette& pal = palette();
  p.fillRect(viewport()->rect(), pal.color(QPalette::Base));
  const QColor gridLine = pal.color(QPalette::Mid);
  const bool focused = hasFocus();
  auto paintCell = [&](int r, int c) {
    const QRect rc = cellRect(r, c);
    const bool fixed = r == 0 || c < kFirstHexCol;
    const bool current = !fixed && r == row_ && c == col_;
    // The current cell is painted as selected even when no selection end is set.
    const bool selected = !fixed && (isCellSelected(r, c) || current);
    if (fixed) {
      p.fillRect(rc, pal.color(QPalette::Button));
    } else {
      if (selected) p.fillRect(rc, SelectedColor);
      p.setPen(gridLine);
      p.drawLine(rc.topRight(), rc.bottomRight());
      p.drawLine(rc.bottomLeft(), rc.bottomRight());
    }
    QString text = cellText(r, c);
    if (c >= kFirstCharCol && text.size() == 1 && text[0].unicode() < 32) text = QStringLiteral(" ");
    if (!text.isEmpty()) {
      p.setFont(r == 0 ? (c >= kFirstCharCol ? fontOffset_ : font()) : (c < kFirstHexCol ? fontOffset_ : c < kGapCol ? fontHex_ : fontData_));
      p.setPen(selected ? pal.color(QPalette::HighlightedText) : QColor(Qt::black));
      // A header wider than its narrow character cell ("10" to "15") keeps its last digit in view.
      const bool fits = QFontMetrics(p.font()).horizontalAdvance(text) <= rc.width() - 2;
      p.drawText(rc.adjusted(2, 0, fits ? 0 : -1, 0), (fits ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter, text);
    }
    if (r >= 1 && blockSize_ > 0) {
      const int64_t rowOffset = topOffset_ + static_cast<int64_t>(r - 1) * 16;
      // Marks a block's start with a red line on top: with blocks of 512, the rows at 0, 512 and
      // 1024 get one.
      if (rowOffset % blockSize_ == 0) {
        p.setPen(QColor(0xFF, 0, 0));
        p.drawLine(rc.topLeft(), rc.topRight());
      }
    }
    if (current && focused) {
      p.setPen(QPen(pal.color(QPalette::Text), 1, Qt::DotLine));
      p.drawRect(rc.adjusted(0, 0, -1, -1));
    }
  };
  const int rows = stream_ ? rowCount_ : 1;
  for (int r = 0; r < rows; ++r) {
    // Scrolled cells can reach under the offset columns, so they are clipped to the area on the
    // right and painted first; the offset columns follow without the clip.
    p.setClipRect(QRect(fixedWidth(), 0, viewport()->width(), viewport()->height()));
    for (int c = kFirstHexCol; c < kColCount; ++c) paintCell(r, c);
    p.setClipping(false);
    paintCell(r, 0);
    paintCell(r, 1);
  }
}

// ---- cursor and selection ------------------------------------------------------

void THexEditor::selectionChanged(int64_t selStart, int64_t selEnd) {
  if (OnSelectionChange) OnSelectionChange(this, selStart, selEnd);
}

// Moves the cursor to the offset's cell, staying in the hex or character half it was in. With the
// window at 0 and the cursor in the hex half, offset 37 is row 3, index 5. An offset outside the
// window only sets cursorOutside_ and does not scroll.
void THexEditor::putCursorOn(int64_t offset) {
  if (offset < topOffset_ || offset >= topOffset_ + visibleBytes_ || col_ == kGapCol) {
    cursorOutside_ = true;
    return;
  }
  // Compared before the move, because afterCursorMove already overwrites cursorOffset_.
  const bool moved = cursorOffset_ != offset;
  const int row = static_cast<int>((offset - topOffset_) / 16) + 1;
  const int col = static_cast<int>((offset - topOffset_) % 16) + (col_ < kGapCol ? kFirstHexCol : kFirstCharCol);
  if (row != row_ || col != col_) {
    // Keeps afterCursorMove from changing the selection. Without it, setSelStart, which calls this
    // method, would have its selection extended by its own cursor move.
    internalMove_ = true;
    row_ = row;
    col_ = col;
    afterCursorMove(false);
    internalMove_ = false;
  }
  cursorOffset_ = offset;
  cursorOutside_ = false;
  // The cursor's labels follow it when the program moves it as well.
  if (moved && OnCursorChange) OnCursorChange(this, cursorOffset_);
  viewport()->update();
}

void THexEditor::setCurrentCell(int row, int col, bool extend) {
  if (row < 1 || row >= rowCount_ || col < kFirstHexCol || col >= kColCount) return;
  // The cell may become current: a plain move starts a new selection at it.
  cursorOffset_ = cellOffset(row, col);
  // Extending, or SelectActive, keeps the existing start. Otherwise the start moves here and the
  // end becomes -1, which leaves no range selected.
  if (!SelectActive && !internalMove_ && !extend) {
    if (cursorOffset_ >= 0) selStart_ = cursorOffset_;
    selEnd_ = -1;
    // In the gap column there is no byte, so the selection's start, which was kept, is reported
    // instead.
    if (OnCursorChange) OnCursorChange(this, cursorOffset_ >= 0 ? cursorOffset_ : selStart_);
  }
  row_ = row;
  col_ = col;
  afterCursorMove(extend);
}

void THexEditor::afterCursorMove(bool extend) {
  cursorOffset_ = cellOffset(row_, col_);
  if ((SelectActive || extend) && !internalMove_ && cursorOffset_ >= 0) {
    // The first extending move sets the start if there is none, and later ones move the end, so
    // the start stays as the anchor.
    if (selStart_ == -1) {
      setSelStart(cursorOffset_);
    } else {
      setSelEnd(cursorOffset_);
    }
    if (extend && OnCursorChange) OnCursorChange(this, cursorOffset_);
  }
  viewport()->update();
}

// Called once the window has moved under an unmoved cell. For a key it counts as a cursor move and
// changes the selection; for the bar, the wheel or a jump only the offset is updated and reported,
// and the selection stays on its bytes.
void THexEditor::cursorFollowsWindow(bool keyMove, bool extend) {
  if (keyMove) {
    // The cursor's cell now shows other data: a key moved the cursor there.
    setCurrentCell(row_, col_, extend);
    return;
  }
  const int64_t offset = cellOffset(row_, col_);
  if (offset == cursorOffset_) return;
  cursorOffset_ = offset;
  if (OnCursorChange && stream_) OnCursorChange(this, cursorOffset_);
}

void THexEditor::setSelStart(int64_t offset) {
  if (offset == selStart_) return;
  selStart_ = offset;
  // Moves the cursor only if the offset is visible, so a caller that wants it in view calls
  // gotoOffset as well. setSelEnd leaves the cursor alone.
  putCursorOn(offset);
  selectionChanged(selStart_, selEnd_);
  viewport()->update();
}

void THexEditor::setSelEnd(int64_t offset) {
  if (offset == selEnd_) return;
  selEnd_ = offset;
  selectionChanged(selStart_, selEnd_);
  viewport()->update();
}

void THexEditor::gotoOffset(int64_t offset) {
  if (!stream_) return;
  // An offset already in view does not move the window. Otherwise its row becomes the first data
  // row: 1000 loads the window at 992 and puts the cursor in row 1, index 8.
  if (offset >= topOffset_ && offset < topOffset_ + visibleBytes_) return;
  loadBuffer(floorDiv16(offset));
  updateScrollBar();
  putCursorOn(offset);
  cursorFollowsWindow(false, false);
  viewport()->update();
}

// ---- keys and mouse ------------------------------------------------------------

bool THexEditor::event(QEvent* e) {
  // Tab jumps between a byte's hex and character cells instead of leaving the grid.
  if (e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Caught here because QWidget's event handling uses Tab to move the focus before keyPressEvent
    // could see it. Shift+Tab usually arrives as Backtab, which never extends the selection.
    if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
      if (stream_) {
        int col = col_;
        if (col < kGapCol) col += kFirstCharCol - kFirstHexCol;
        else if (col > kGapCol) col -= kFirstCharCol - kFirstHexCol;
        else col = kFirstCharCol;
        setCurrentCell(row_, col, (k->modifiers() & Qt::ShiftModifier) && k->key() != Qt::Key_Backtab);
      }
      return true;
    }
  }
  return QAbstractScrollArea::event(e);
}

void THexEditor::keyPressEvent(QKeyEvent* e) {
  if (!stream_) {
    QAbstractScrollArea::keyPressEvent(e);
    return;
  }
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  const bool extend = e->modifiers() & Qt::ShiftModifier;
  const int lastRow = std::max(1, rowCount_ - 1);
  switch (e->key()) {
    case Qt::Key_PageUp:
      pageUp(ctrl ? pageJump_ : 1);
      cursorFollowsWindow(true, extend);
      break;
    case Qt::Key_PageDown:
      pageDown(ctrl ? pageJump_ : 1);
      cursorFollowsWindow(true, extend);
      break;
    case Qt::Key_Home:
      // The window moves before the cell is set, because setCurrentCell works out the offset from
      // topOffset_.
      if (ctrl) goStart();
      setCurrentCell(ctrl ? 1 : row_, kFirstHexCol, extend);
      break;
    case Qt::Key_End:
      if (ctrl) goEnd();
      // End goes to the row's last character cell, while Home goes to its first hex cell.
      setCurrentCell(ctrl ? lastRow : row_, kColCount - 1, extend);
      break;
    case Qt::Key_Up:
      if (row_ <= 1) {
        const int64_t before = topOffset_;
        lineUp();
        // In the first row the window scrolls and the cursor stays, now on another byte. At the
        // start of the data nothing moved, so the selection is left as it was.
        if (topOffset_ != before) cursorFollowsWindow(true, extend);
      } else {
        setCurrentCell(row_ - 1, col_, extend);
      }
      break;
    case Qt::Key_Down:
      if (row_ >= lastRow) {
        const int64_t before = topOffset_;
        lineDown();
        if (topOffset_ != before) cursorFollowsWindow(true, extend);
      } else {
        setCurrentCell(row_ + 1, col_, extend);
      }
      break;
    case Qt::Key_Left:
      // Left and Right stop at the ends of the row and do not go on to the next one.
      if (col_ > kFirstHexCol) setCurrentCell(row_, col_ - 1, extend);
      break;
    case Qt::Key_Right:
      if (col_ < kColCount - 1) setCurrentCell(row_, col_ + 1, extend);
      break;
    default:
      QAbstractScrollArea::keyPressEvent(e);
      return;
  }
  e->accept();
}

void THexEditor::mousePressEvent(QMouseEvent* e) {
  setFocus(Qt::MouseFocusReason);
  if (!stream_ || e->button() != Qt::LeftButton) {
    QAbstractScrollArea::mousePressEvent(e);
    return;
  }
  int row = 0, col = 0;
  // A press on the header or the offset columns takes the focus but starts no drag.
  if (!cellAt(e->position().toPoint(), row, col, false)) return;
  setCurrentCell(row, col, e->modifiers() & Qt::ShiftModifier);
  mouseSelecting_ = true;
}

void THexEditor::mouseMoveEvent(QMouseEvent* e) {
  if (!mouseSelecting_ || !stream_) return;
  const QPoint pos = e->position().toPoint();
  // Dragging past the first or last data row scrolls the bytes under the pointer.
  if (pos.y() < rowHeight_) lineUp();
  else if (pos.y() >= rowCount_ * rowHeight_) lineDown();
  int row = 0, col = 0;
  cellAt(pos, row, col, true);
  // Over the offset columns cellAt gives no data column, so the drag goes on in the row's first
  // byte.
  if (col < kFirstHexCol) col = kFirstHexCol;
  setCurrentCell(row, col, true);
}

void THexEditor::mouseReleaseEvent(QMouseEvent* e) {
  mouseSelecting_ = false;
  QAbstractScrollArea::mouseReleaseEvent(e);
}

void THexEditor::wheelEvent(QWheelEvent* e) {
  if (!stream_) {
    QAbstractScrollArea::wheelEvent(e);
    return;
  }
  const int steps = e->angleDelta().y() / 40;  // three lines a notch
  // Each step moves the window by one row; the cursor's offset is updated and reported once, after
  // the last step.
  for (int i = 0; i < std::abs(steps); ++i) steps > 0 ? lineUp() : lineDown();
  cursorFollowsWindow(false, false);
  e->accept();
}

// ---- search --------------------------------------------------------------------

void THexEditor::setSearchPos(int64_t offset) {
  // An offset outside the data is ignored and the old position stays.
  if (offset >= 0 && offset < streamSize()) searchPos_ = offset;
}

int32_t THexEditor::getSearchPercent() const {
  const int64_t size = streamSize();
  if (size <= 0) return 0;
  // Rounded to the nearest percent, so 996 of 1000 already counts as 100.
  return static_cast<int32_t>((static_cast<__int128>(searchPos_) * 100 + size / 2) / size);
}

// Searches from searchPos_ in chunks of up to kSearchChunk bytes, reporting each hit, until the
// data ends or a callback sets StopSearch. SearchFinished tells the caller which it was. The
// caller clears StopSearch first, or the loop does not run at all.
void THexEditor::search(const std::string& pattern) {
  // Set first, so a search with nothing to do counts as ended.
  SearchFinished = true;
  if (pattern.empty() || searchBuffer_.empty() || !stream_) return;
  const int64_t total = streamSize();
  if (searchPos_ < 0 || searchPos_ >= total) searchPos_ = 0;
  SearchFinished = false;
  const THexMatcher matcher(pattern, caseSensitive);
  const int64_t n = matcher.length();
  const bool filtered = searchBlockOfs >= 0 && blockSize_ >= 1;
  uint8_t* const buf = searchBuffer_.data();
  while (!SearchFinished && !StopSearch) {
    const int64_t chunkStart = searchPos_;
    const int64_t want = std::min<int64_t>(total - chunkStart, kSearchChunk);
    int64_t got = 0;
    if (want > 0 && stream_->seek(chunkStart, TSeekOrigin::soBeginning) == chunkStart) got = stream_->read(buf, want);
    if (got < n) {
      if (want >= n) {
        // Data is left but could not be read: not the end of the data, so a
        // next search tries here again rather than starting over.
        LogFmt(TLogLevel::WARNING, "THexEditor.search: the data at %d could not be read", chunkStart);
        SearchFinished = false;
        StopSearch = true;
        return;
      }
      // Fewer bytes are left than the pattern is long, so no further hit can fit.
      SearchFinished = true;
      break;
    }
    const uint8_t* const end = buf + got;
    auto report = [&](const uint8_t* hit) {
      const int64_t offset = chunkStart + (hit - buf);
      if (OnSearchFound) OnSearchFound(this, static_cast<int32_t>(n), offset);
      if (StopSearch) searchPos_ = offset + 1;  // a next search goes on after this hit
      return StopSearch;
    };
    bool stopped = false;
    if (filtered && searchBlockOfs >= blockSize_) {
      // No start can lie at a place beyond the block's end.
    } else if (filtered) {
      // Only starts at the chosen place of each block count: test just those.
      int64_t first = chunkStart + ((searchBlockOfs - chunkStart % blockSize_) % blockSize_ + blockSize_) % blockSize_;
      for (int64_t at = first; at + n <= chunkStart + got && !stopped; at += blockSize_) {
        const uint8_t* p = buf + (at - chunkStart);
        if (matcher.matchesAt(p)) stopped = report(p);
      }
    } else {
      // Goes on one byte after each hit, so overlapping ones count too: "aa" is found twice in
      // "aaa".
      for (const uint8_t* p = matcher.find(buf, end); p && !stopped; p = matcher.find(p + 1, end)) stopped = report(p);
    }
    // Leaves before searchPos_ is moved to the next chunk, which would skip the rest of this one.
    if (stopped) return;
    // The last n - 1 bytes are read again with the next chunk: a start there
    // cannot be whole in this one, so every start is found exactly once.
    searchPos_ = chunkStart + got - (n - 1);
    if (chunkStart + got >= total) SearchFinished = true;
    if (!StopSearch && OnSearchProgress) OnSearchProgress(this, getSearchPercent(), searchPos_);
  }
}

// ---- text ----------------------------------------------------------------------

std::string THexEditor::getText(bool visibleOnly) {
  // Builds a text table of the visible window or of the selection: a header row, a line of "=" and
  // the data rows, repeated for each window's worth of bytes.
  int64_t pos = topOffset_;
  int64_t count = visibleBytes_;
  if (!visibleOnly) {
    if (selStart_ < 0 || selEnd_ < 0) return {};
    if (stream_) {
      const int64_t size = streamSize();
      if (selStart_ >= size || selEnd_ >= size) return {};
    }
    // Both ends belong to the selection: 512 and 515 make 4 bytes.
    count = std::abs(selEnd_ - selStart_) + 1;
    if (count > kMaxTextBytes) return {};
    pos = std::min(selStart_, selEnd_);
  }
  // Without a data row count would never fall, and the loop below would not end.
  if (rowCount_ < 2 || count <= 0) return {};
  std::array<int, kColCount> widths{};
  int lineWidth = 0;
  for (int c = 0; c < kColCount; ++c) {
    // Turns pixels into a number of characters, so 54 pixels become 10. Longer text is not cut.
    widths[static_cast<size_t>(c)] = colWidths_[static_cast<size_t>(c)] / 5;
    lineWidth += widths[static_cast<size_t>(c)];
  }
  const int64_t keptTop = topOffset_;
  std::string out;
  out.reserve(static_cast<size_t>(std::min<int64_t>(count / 16 + rowCount_, 1 << 20)) * static_cast<size_t>(lineWidth + 4));
  bool done = false;
  while (!done) {
    // cellText reads through the window, so each page is loaded into it. loadBuffer is used rather
    // than moveWindow, which leaves the scroll bar alone.
    if (!visibleOnly) loadBuffer(pos);
    out += "\r\n";
    for (int r = 0; r < rowCount_ && !done; ++r) {
      for (int c = 0; c < kColCount; ++c) {
        std::string t = cellText(r, c).toStdString();
        if (c >= kFirstCharCol)
          for (char& ch : t)
            if (static_cast<unsigned char>(ch) < 32) ch = ' ';
        const auto w = static_cast<size_t>(widths[static_cast<size_t>(c)]);
        if (t.size() < w) t.append(w - t.size(), ' ');
        out += t;
      }
      out += "\r\n";
      if (r == 0) {
        out.append(static_cast<size_t>(lineWidth), '=');
        out += "\r\n";
        continue;
      }
      // Rows are written whole: a selection of 20 bytes gives two rows, 32 bytes from its start.
      count -= 16;
      pos += 16;
      if (count <= 0) done = true;
    }
  }
  // Puts back the window the user was looking at; a visible-only text never moved it.
  if (!visibleOnly && topOffset_ != keptTop) loadBuffer(keptTop);
  return out;
}

}  // namespace vantrel
