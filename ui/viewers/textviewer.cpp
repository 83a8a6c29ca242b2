#include "ui/viewers/textviewer.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>

#include "foundation/stream.h"

namespace vantrel {

namespace {

// What a character shows as: controls as dots, a tab as a space. So are the
// characters that reorder or hide the text around them (bidirectional
// overrides, embeddings, isolates and marks) and the line and paragraph
// separators: a line reads in the order of its bytes, whatever they say.
QChar shown(char32_t c) {
  if (c == '\t') return QChar(' ');
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return QChar('.');
  if (c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
    return QChar('.');
  return c <= 0xFFFF ? QChar(static_cast<char16_t>(c)) : QChar(0xFFFD);
}

}  // namespace

TTextViewer::TTextViewer(QWidget* parent) : QAbstractScrollArea(parent) {
  setObjectName("TTextViewer");
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  verticalScrollBar()->setRange(0, kScrollMax);
  setFocusPolicy(Qt::StrongFocus);
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) { scrollBarMoved(v); });
}

void TTextViewer::setStream(TStream* stream) {
  stream_ = stream;
  top_ = 0;
  // A UTF-16 text that starts with the big-endian byte order mark (FE FF) is
  // read big-endian; any other stream little-endian, as Windows writes it.
  const std::vector<uint8_t> mark = readAt(0, 2);
  bigEndian_ = mark.size() == 2 && mark[0] == 0xFE && mark[1] == 0xFF;
  updateScrollBar();
  viewport()->update();
}

void TTextViewer::setMode(TViewerMode mode) {
  if (mode == TViewerMode::Hex || mode == mode_) return;
  mode_ = mode;
  if (stream_) top_ = lineStartAt(top_ - top_ % unit());
  updateScrollBar();
  viewport()->update();
}

int64_t TTextViewer::streamSize() const { return stream_ ? std::max<int64_t>(0, stream_->size()) : 0; }

int TTextViewer::columns() const {
  // The font's real advance: a character is often a fraction of a pixel wider
  // than its rounded width, and a line laid out by the rounded one ran past
  // the edge, its last characters hidden between one screen line and the next.
  const qreal w = QFontMetricsF(viewport()->font()).horizontalAdvance(QChar('M'));
  return std::max(8, static_cast<int>((viewport()->width() - 8) / std::max<qreal>(1.0, w)));
}

int TTextViewer::visibleLineCount() const {
  return std::max(1, viewport()->height() / std::max(1, fontMetrics().lineSpacing()));
}

std::vector<uint8_t> TTextViewer::readAt(int64_t offset, int64_t count) {
  std::vector<uint8_t> bytes;
  const int64_t size = streamSize();
  if (!stream_ || offset < 0 || offset >= size || count <= 0) return bytes;
  bytes.resize(static_cast<size_t>(std::min(count, size - offset)));
  stream_->seek(offset, TSeekOrigin::soBeginning);
  int64_t got = 0;
  while (got < static_cast<int64_t>(bytes.size())) {
    const int64_t n = stream_->read(bytes.data() + got, static_cast<int64_t>(bytes.size()) - got);
    if (n <= 0) break;
    got += n;
  }
  // Bytes the stream did not deliver show as zeros, never as stale data.
  std::fill(bytes.begin() + got, bytes.end(), 0);
  bytesRead_ += got;
  return bytes;
}

std::vector<TTextViewer::Line> TTextViewer::layout(int64_t offset, int64_t stop, int maxLines) {
  std::vector<Line> lines;
  const int cols = columns();
  const int u = unit();
  stop = std::min(stop, streamSize());
  if (offset >= stop) return lines;
  const int64_t want = std::min<int64_t>(stop - offset, static_cast<int64_t>(maxLines) * (cols + 2) * 4 * u + u);
  const std::vector<uint8_t> bytes = readAt(offset, want);
  const int64_t n = static_cast<int64_t>(bytes.size());
  int64_t i = 0;
  while (i < n && static_cast<int>(lines.size()) < maxLines) {
    Line line;
    line.start = offset + i;
    if (mode_ == TViewerMode::Binary) {
      const int64_t end = std::min(n, i + cols);
      for (int64_t k = i; k < end; ++k) line.text += shown(bytes[static_cast<size_t>(k)]);
      i = end;
    } else if (mode_ == TViewerMode::Unicode) {
      int chars = 0;
      while (i + 1 < n && chars < cols) {
        const uint8_t b0 = bytes[static_cast<size_t>(i)], b1 = bytes[static_cast<size_t>(i + 1)];
        const char16_t c = static_cast<char16_t>(bigEndian_ ? b0 << 8 | b1 : b0 | b1 << 8);
        i += 2;
        if (c == u'\n') break;
        if (c == u'\r') continue;
        // A pair of surrogates is one character: a wrap between its halves
        // would show two broken glyphs. A half without its partner is none.
        if (QChar::isHighSurrogate(c) && i + 1 < n) {
          const uint8_t c0 = bytes[static_cast<size_t>(i)], c1 = bytes[static_cast<size_t>(i + 1)];
          const char16_t low = static_cast<char16_t>(bigEndian_ ? c0 << 8 | c1 : c0 | c1 << 8);
          if (QChar::isLowSurrogate(low)) {
            i += 2;
            line.text += QChar(c);
            line.text += QChar(low);
            ++chars;
            continue;
          }
        }
        line.text += QChar::isSurrogate(c) ? QChar(QChar::ReplacementCharacter) : shown(c);
        ++chars;
      }
      if (i + 1 == n && chars < cols) i = n;  // an odd last byte
      // A line that fills the width takes its own line break (LF or CR LF)
      // with it: the break would otherwise start a blank screen line.
      if (chars == cols) {
        auto unitAt = [&](int64_t k) {
          const uint8_t b0 = bytes[static_cast<size_t>(k)], b1 = bytes[static_cast<size_t>(k + 1)];
          return static_cast<char16_t>(bigEndian_ ? b0 << 8 | b1 : b0 | b1 << 8);
        };
        if (i + 1 < n && unitAt(i) == u'\n')
          i += 2;
        else if (i + 3 < n && unitAt(i) == u'\r' && unitAt(i + 2) == u'\n')
          i += 4;
      }
    } else {
      // UTF-8 character by character, so a character is never split by a
      // wrap. A byte that does not start a whole sequence (Latin-1 text, a
      // sequence cut short) is one replacement character on its own: taken
      // with the bytes after it, it would swallow a line break or a letter.
      int64_t end = i;
      int chars = 0;
      bool newline = false;
      while (end < n && chars < cols) {
        const uint8_t b = bytes[static_cast<size_t>(end)];
        if (b == '\n' || (b == '\r' && end + 1 < n && bytes[static_cast<size_t>(end + 1)] == '\n')) {
          newline = true;
          break;
        }
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        if (end + len > n) len = 1;
        for (int k = 1; k < len; ++k)
          if ((bytes[static_cast<size_t>(end + k)] & 0xC0) != 0x80) len = 1;
        QString decoded;
        if (b >= 0x80) {
          decoded = QString::fromUtf8(reinterpret_cast<const char*>(bytes.data() + end), len);
          // An overlong form or an encoded surrogate is not a character either.
          const bool one = len > 1 && (decoded.size() == 1 || (decoded.size() == 2 && decoded[0].isHighSurrogate() &&
                                                               decoded[1].isLowSurrogate()));
          if (!one || decoded[0] == QChar(QChar::ReplacementCharacter)) decoded = QChar(QChar::ReplacementCharacter);
        }
        if (b < 0x80) {
          if (b != '\r') line.text += shown(b);
        } else if (decoded.size() == 2) {
          line.text += decoded;
        } else {
          line.text += shown(decoded[0].unicode());
        }
        end += len;
        ++chars;
      }
      // A line that fills the width takes its own line break with it, as at
      // any other length: the break would otherwise start a blank screen line.
      if (!newline && end < n && (bytes[static_cast<size_t>(end)] == '\n' ||
                                  (bytes[static_cast<size_t>(end)] == '\r' && end + 1 < n &&
                                   bytes[static_cast<size_t>(end + 1)] == '\n')))
        newline = true;
      // Past the break: LF, or CR LF.
      if (newline && bytes[static_cast<size_t>(end)] == '\r') ++end;
      i = end + (newline ? 1 : 0);
    }
    line.next = offset + i;
    lines.push_back(std::move(line));
  }
  return lines;
}

int64_t TTextViewer::lineStartAt(int64_t offset) {
  const int u = unit();
  const int64_t size = streamSize();
  if (offset <= 0 || size == 0) return 0;
  offset = std::min(offset, size - 1);
  offset -= offset % u;
  if (mode_ == TViewerMode::Binary) return offset - offset % columns();
  // The last line break before the offset starts the logical line; a line
  // longer than kMaxBack is taken up from there.
  const int64_t from = std::max<int64_t>(0, offset - kMaxBack);
  const std::vector<uint8_t> back = readAt(from, offset - from);
  int64_t segment = from;
  for (int64_t k = static_cast<int64_t>(back.size()) - u; k >= 0; k -= u) {
    const uint8_t first = back[static_cast<size_t>(k)];
    const bool lf = u == 1 ? first == '\n'
                    : bigEndian_ ? first == 0 && back[static_cast<size_t>(k + 1)] == '\n'
                                 : first == '\n' && back[static_cast<size_t>(k + 1)] == 0;
    if (lf && (from + k) % u == 0) {
      segment = from + k + u;
      break;
    }
  }
  segment -= segment % u;
  // The wrapped line of that logical line that holds the offset. A unit past
  // it is read too, so that a CR at the offset is seen with its LF.
  while (segment < offset) {
    const std::vector<Line> lines = layout(segment, offset + 2 * u, 256);
    if (lines.empty()) break;
    for (const Line& l : lines)
      if (l.next > offset) return l.start;
    segment = lines.back().next;
  }
  return std::min(segment, offset);
}

int64_t TTextViewer::previousLineStart(int64_t start) {
  if (start <= 0) return 0;
  const int64_t found = lineStartAt(start - 1);
  if (mode_ == TViewerMode::Binary) return found;
  // Within a line longer than kMaxBack, lineStartAt wraps from where its
  // search gave up, not from where the lines below were wrapped: its line
  // then runs past start. The whole screen line that ends at start is taken
  // instead when there is one (always so for single-byte text).
  const std::vector<Line> mine = layout(found, start + unit(), 1);
  if (mine.empty() || mine.front().next == start) return found;
  const int64_t whole = start - static_cast<int64_t>(columns()) * unit();
  if (whole < 0) return found;
  const std::vector<Line> above = layout(whole, start, 1);
  return !above.empty() && above.front().next == start ? whole : found;
}

void TTextViewer::moveTo(int64_t top) {
  top_ = std::clamp<int64_t>(top, 0, std::max<int64_t>(0, streamSize()));
  updateScrollBar();
  viewport()->update();
}

void TTextViewer::goStart() { moveTo(0); }

void TTextViewer::goEnd() {
  const int64_t size = streamSize();
  if (size == 0) return moveTo(0);
  int64_t top = lineStartAt(size - 1);
  for (int i = 1; i < visibleLineCount() && top > 0; ++i) top = previousLineStart(top);
  moveTo(top);
}

void TTextViewer::lineDown(int count) {
  if (!stream_) return;
  // Not past the point where the last line reaches the bottom.
  const std::vector<Line> lines = layout(top_, streamSize(), count + visibleLineCount());
  if (static_cast<int>(lines.size()) <= visibleLineCount()) return;
  const int step = std::min<int>(count, static_cast<int>(lines.size()) - visibleLineCount());
  moveTo(lines[static_cast<size_t>(step)].start);
}

void TTextViewer::lineUp(int count) {
  int64_t top = top_;
  for (int i = 0; i < count && top > 0; ++i) top = previousLineStart(top);
  moveTo(top);
}

void TTextViewer::gotoOffset(int64_t offset) { moveTo(lineStartAt(offset)); }

QStringList TTextViewer::visibleLines() {
  QStringList out;
  for (const Line& l : layout(top_, streamSize(), visibleLineCount())) out << l.text;
  return out;
}

void TTextViewer::updateScrollBar() {
  const int64_t size = streamSize();
  settingBar_ = true;
  verticalScrollBar()->setPageStep(std::max(1, kScrollMax / 50));
  verticalScrollBar()->setValue(
      size > 0 ? static_cast<int>(static_cast<double>(top_) / static_cast<double>(size) * kScrollMax) : 0);
  settingBar_ = false;
}

void TTextViewer::scrollBarMoved(int value) {
  if (settingBar_ || !stream_) return;
  const int64_t size = streamSize();
  if (value >= kScrollMax) return goEnd();
  const int64_t offset = static_cast<int64_t>(static_cast<double>(value) / kScrollMax * static_cast<double>(size));
  top_ = lineStartAt(offset);
  viewport()->update();
}

void TTextViewer::paintEvent(QPaintEvent*) {
  QPainter painter(viewport());
  painter.fillRect(viewport()->rect(), palette().color(QPalette::Base));
  if (!stream_) return;
  painter.setPen(palette().color(QPalette::Text));
  const QFontMetrics fm = fontMetrics();
  int y = fm.ascent();
  for (const Line& l : layout(top_, streamSize(), visibleLineCount())) {
    painter.drawText(4, y, l.text);
    y += fm.lineSpacing();
  }
}

void TTextViewer::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  if (stream_) top_ = lineStartAt(top_);
}

void TTextViewer::keyPressEvent(QKeyEvent* e) {
  const bool ctrl = e->modifiers() & Qt::ControlModifier;
  switch (e->key()) {
    case Qt::Key_Down: lineDown(1); break;
    case Qt::Key_Up: lineUp(1); break;
    case Qt::Key_PageDown: lineDown(visibleLineCount() - 1); break;
    case Qt::Key_PageUp: lineUp(visibleLineCount() - 1); break;
    case Qt::Key_Home:
      if (ctrl) goStart();
      break;
    case Qt::Key_End:
      if (ctrl) goEnd();
      break;
    default: QAbstractScrollArea::keyPressEvent(e); return;
  }
}

void TTextViewer::wheelEvent(QWheelEvent* e) {
  const int steps = e->angleDelta().y() / 40;
  if (steps < 0) lineDown(-steps);
  if (steps > 0) lineUp(steps);
}

}  // namespace vantrel
