// The read-only hex grid: a window onto a seekable byte stream, 16 bytes a
// row, each row with its offset in hexadecimal and decimal, each byte as two
// hex digits and as a character. It keeps a byte selection and a cursor,
// searches the stream for a byte string in 512 KiB chunks and renders the
// visible rows or the selection as text. Only the window of bytes on screen
// is held in memory, so disks of many terabytes show as fast as small files.
// The control never owns the stream and never writes to it.
#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vantrel {

class TStream;

class THexEditor : public QAbstractScrollArea {
  Q_OBJECT

 public:
  static constexpr int kColCount = 35;
  static constexpr int kFirstHexCol = 2;
  static constexpr int kGapCol = 18;
  static constexpr int kFirstCharCol = 19;
  static constexpr int32_t kSearchChunk = 524288;
  static constexpr int kScrollMax = 65535;
  // The largest selection rendered as text (1 MiB of bytes, some 7 MB of
  // text): larger ones would stall the window and fill the clipboard or the
  // log for no reader's benefit.
  static constexpr int64_t kMaxTextBytes = 1048576;

  explicit THexEditor(QWidget* parent = nullptr);
  ~THexEditor() override;

  // Attaches the stream (not owned) and shows it from offset 0; null detaches.
  void setStream(TStream* stream);
  TStream* stream() const { return stream_; }

  // The fonts of the offset columns, the hex cells and the character cells;
  // each is copied, measured and the columns laid out again.
  void setFontOffset(const QFont& font);
  void setFontHex(const QFont& font);
  void setFontData(const QFont& font);
  const QFont& fontOffset() const { return fontOffset_; }
  const QFont& fontHex() const { return fontHex_; }
  const QFont& fontData() const { return fontData_; }

  // Shows the offset: nothing when it is on screen, else the window starts at
  // its row and the cursor is put on it.
  void gotoOffset(int64_t offset);
  void setSelStart(int64_t offset);
  void setSelEnd(int64_t offset);
  int64_t SelStart() const { return selStart_; }
  int64_t SelEnd() const { return selEnd_; }
  int64_t CursorOffset() const { return cursorOffset_; }
  bool cursorOutside() const { return cursorOutside_; }

  // Moves of the window (no stream: nothing).
  void lineDown();
  void lineUp();
  void pageDown(int64_t pages);
  void pageUp(int64_t pages);
  void goStart();
  void goEnd();

  int64_t TopOffset() const { return topOffset_; }
  // -1 (no block lines) or a positive size; anything else is ignored.
  void setBlockSize(int32_t size);
  int32_t BlockSize() const { return blockSize_; }
  int32_t visibleBytes() const { return visibleBytes_; }
  int32_t pageJump() const { return pageJump_; }
  int RowCount() const { return rowCount_; }
  int Row() const { return row_; }
  int Col() const { return col_; }
  // Makes the cell current as a click would (rows from 1, columns from 2).
  void setCurrentCell(int row, int col, bool extend = false);

  // The search. setSearchPos accepts only 0 <= offset < stream size.
  void setSearchPos(int64_t offset);
  int64_t searchPos() const { return searchPos_; }
  int32_t getSearchPercent() const;
  // Reports every start of the pattern from searchPos on, through
  // OnSearchFound, until the data ends (SearchFinished) or StopSearch is set.
  // Starts are reported once each, also those crossing a chunk boundary; with
  // searchBlockOfs >= 0 only starts whose remainder by BlockSize equals it.
  void search(const std::string& pattern);
  bool StopSearch = true;
  bool SearchFinished = true;
  int32_t searchBlockOfs = -1;
  bool caseSensitive = true;

  // The visible rows (as on screen) or the selection as text, page by page,
  // each page headed by the column header and a line of "=". Empty for an
  // unset or out-of-range selection and for one above kMaxTextBytes.
  std::string getText(bool visibleOnly);

  // While set, cursor moves extend the selection.
  bool SelectActive = false;
  QColor SelectedColor;

  // The absolute offset of a cell, -1 for the offset columns, the gap and the header.
  int64_t cellOffset(int row, int col) const;
  // The cell's text as painted (the header row included).
  QString cellText(int row, int col) const;
  bool isCellSelected(int row, int col) const;
  int colWidth(int col) const { return colWidths_[static_cast<size_t>(col)]; }
  int rowHeight() const { return rowHeight_; }
  QRect cellRect(int row, int col) const;
  // The byte of the window at index i, or -1 beyond the stream's end.
  int byteAt(int64_t index) const;

  std::function<void(THexEditor* sender, int64_t offset)> OnCursorChange;
  std::function<void(THexEditor* sender, int64_t selStart, int64_t selEnd)> OnSelectionChange;
  std::function<void(THexEditor* sender, int32_t length, int64_t offset)> OnSearchFound;
  std::function<void(THexEditor* sender, int32_t percent, int64_t searchPos)> OnSearchProgress;

 protected:
  virtual void selectionChanged(int64_t selStart, int64_t selEnd);
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  bool event(QEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;

 private:
  void layoutGrid();
  void measureFonts();
  void loadBuffer(int64_t offset);
  // Loads the window at top when it differs, then scroll bar and repaint.
  void moveWindow(int64_t top);
  void updateScrollBar();
  void scrollBarAction(int action);
  int64_t streamSize() const;
  int64_t lastTop() const;
  // Puts the cursor on the offset when it is on screen (cursorOutside otherwise).
  void putCursorOn(int64_t offset);
  // The cursor's offset after the window moved under it; a key move makes it
  // a cursor move, a scroll only refreshes the offset.
  void cursorFollowsWindow(bool keyMove, bool extend);
  void afterCursorMove(bool extend);
  bool cellAt(const QPoint& pos, int& row, int& col, bool clampRows) const;
  int fixedWidth() const { return colWidths_[0] + colWidths_[1]; }
  int totalWidth() const;

  bool needsLayout_ = true;
  int32_t visibleBytes_ = 0;
  int32_t pageJump_ = 1;
  QFont fontOffset_, fontHex_, fontData_;
  TStream* stream_ = nullptr;
  std::vector<uint8_t> rowBuffer_;
  int64_t topOffset_ = 0;
  int32_t blockSize_ = 512;
  bool cursorOutside_ = false;
  int64_t cursorOffset_ = 0;
  int64_t searchPos_ = 0;
  std::vector<uint8_t> searchBuffer_;
  int64_t selStart_ = -1;
  int64_t selEnd_ = -1;
  bool internalMove_ = false;
  bool mouseSelecting_ = false;
  bool settingBar_ = false;
  int rowCount_ = 1;
  int row_ = 1;
  int col_ = kFirstHexCol;
  int rowHeight_ = 18;
  std::array<int, kColCount> colWidths_{};
};

}  // namespace vantrel
