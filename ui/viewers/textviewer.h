// The text view of the file viewer: a window onto a seekable byte stream as
// text (UTF-8 lines, wrapped at the window's width), as binary text (rows of
// as many bytes as fit, one character each) or as Unicode text (UTF-16
// lines, wrapped; little-endian unless a big-endian byte order mark starts
// the stream). Only the bytes of the lines on screen, and a bounded piece
// before them when scrolling back, are read, so a jump to the end of a
// stream of many gigabytes costs no more than a page of it. The control never
// owns the stream.
#pragma once

#include <QAbstractScrollArea>

#include <cstdint>
#include <vector>

namespace vantrel {

class TStream;

enum class TViewerMode : int { Text = 0, Binary = 1, Hex = 2, Unicode = 3 };

class TTextViewer : public QAbstractScrollArea {
  Q_OBJECT

 public:
  static constexpr int kScrollMax = 65535;
  // How far back a line start is looked for; a longer line is cut there.
  static constexpr int64_t kMaxBack = 65536;

  explicit TTextViewer(QWidget* parent = nullptr);

  // Attaches the stream (not owned) and shows it from offset 0; null detaches.
  void setStream(TStream* stream);
  TStream* stream() const { return stream_; }
  // Text, Binary or Unicode; the top stays on its line as far as the mode allows.
  void setMode(TViewerMode mode);
  TViewerMode mode() const { return mode_; }

  int64_t topOffset() const { return top_; }
  void goStart();
  void goEnd();
  void lineDown(int lines);
  void lineUp(int lines);
  // Shows the line holding the offset at the top.
  void gotoOffset(int64_t offset);
  // The lines on screen as shown.
  QStringList visibleLines();
  int visibleLineCount() const;
  // Characters per line at the present width.
  int columns() const;
  // Bytes read from the stream so far (the tests' measure of laziness).
  int64_t bytesRead() const { return bytesRead_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;

 private:
  struct Line {
    int64_t start = 0;
    int64_t next = 0;  // the next line's start
    QString text;
  };
  int unit() const { return mode_ == TViewerMode::Unicode ? 2 : 1; }
  int64_t streamSize() const;
  // Up to count bytes at offset (fewer at the end).
  std::vector<uint8_t> readAt(int64_t offset, int64_t count);
  // Lays out lines from offset (a line start) to stop or until maxLines.
  std::vector<Line> layout(int64_t offset, int64_t stop, int maxLines);
  // The start of the line that holds offset.
  int64_t lineStartAt(int64_t offset);
  // The start of the screen line just above the one that starts at start.
  int64_t previousLineStart(int64_t start);
  void moveTo(int64_t top);
  void updateScrollBar();
  void scrollBarMoved(int value);

  TStream* stream_ = nullptr;
  TViewerMode mode_ = TViewerMode::Text;
  int64_t top_ = 0;
  int64_t bytesRead_ = 0;
  bool settingBar_ = false;
  // Unicode mode: the stream begins with the big-endian byte order mark.
  bool bigEndian_ = false;
};

}  // namespace vantrel
