// The file viewer: the four modes over a stream, lazy paging (a jump to the
// end of a 4 GiB stream reads a page of it), the stream's ownership across
// files and closing, and the mode kept for the next file.
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QRadioButton>

#include <atomic>
#include <cstring>

#include "foundation/stream.h"
#include "tests/ui/uitestsupport.h"
#include "ui/hex/hexeditor.h"
#include "ui/viewers/textviewer.h"
#include "ui/viewers/viewerfrm.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

// A read-only stream over bytes in memory, or a sparse one of a given size
// (zeros but for a text at its end); it counts its reads and instances.
class TTestStream : public TStream {
 public:
  static inline std::atomic<int> alive{0};
  explicit TTestStream(std::string bytes, int64_t size = -1, std::string tail = {})
      : bytes_(std::move(bytes)), tail_(std::move(tail)), size_(size < 0 ? static_cast<int64_t>(bytes_.size()) : size) {
    ++alive;
  }
  ~TTestStream() override { --alive; }
  int64_t read(void* buffer, int64_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min(count, size_ - position_));
    auto* out = static_cast<uint8_t*>(buffer);
    for (int64_t i = 0; i < n; ++i) out[i] = byteAt(position_ + i);
    position_ += n;
    read_ += n;
    return n;
  }
  int64_t write(const void*, int64_t) override { return 0; }
  int64_t seek(int64_t offset, TSeekOrigin origin) override {
    position_ = origin == TSeekOrigin::soBeginning ? offset : origin == TSeekOrigin::soCurrent ? position_ + offset : size_ + offset;
    return position_;
  }
  int64_t size() override { return size_; }
  int64_t bytesRead() const { return read_; }

 private:
  uint8_t byteAt(int64_t at) const {
    if (at < static_cast<int64_t>(bytes_.size())) return static_cast<uint8_t>(bytes_[static_cast<size_t>(at)]);
    const int64_t fromEnd = size_ - at;
    if (fromEnd <= static_cast<int64_t>(tail_.size())) return static_cast<uint8_t>(tail_[tail_.size() - fromEnd]);
    return 0;
  }
  std::string bytes_, tail_;
  int64_t size_;
  int64_t position_ = 0;
  int64_t read_ = 0;
};

std::string utf16le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

class FileViewer : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    form = std::make_unique<TViewerForm>();
    form->resize(841, 635);
    form->show();
    ASSERT_TRUE(waitFor([&] { return form->isVisible(); }));
  }
  void TearDown() override {
    form.reset();
    EXPECT_EQ(TTestStream::alive, 0) << "a stream the window owned was not freed";
    UiTest::TearDown();
  }
  std::unique_ptr<TViewerForm> form;
};

}  // namespace

TEST_F(FileViewer, FourModes) {
  EXPECT_EQ(form->mode(), TViewerMode::Hex) << "hex at first";
  EXPECT_TRUE(form->RadioButtonHex->isChecked());
  std::string text = "first line\r\nsecond line\nWei\xC3\x9F und \xE2\x82\xAC\n\x01\x02tail";
  form->setStream(std::make_unique<TTestStream>(text));
  EXPECT_EQ(form->hexView()->stream(), form->stream());
  EXPECT_EQ(form->hexView()->cellText(1, THexEditor::kFirstHexCol).toStdString(), "66");
  saveScreenshot(form->grab().toImage(), "viewer_hex");

  form->RadioButtonText->click();
  EXPECT_EQ(form->mode(), TViewerMode::Text);
  EXPECT_EQ(form->hexView()->stream(), nullptr);
  const QStringList lines = form->textView()->visibleLines();
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines[0], "first line");
  EXPECT_EQ(lines[1], "second line");
  EXPECT_EQ(lines[2], QString::fromUtf8("Wei\xC3\x9F und \xE2\x82\xAC"));
  EXPECT_EQ(lines[3], "..tail");
  saveScreenshot(form->grab().toImage(), "viewer_text");

  form->RadioButtonBinary->click();
  const int cols = form->textView()->columns();
  const QStringList rows = form->textView()->visibleLines();
  ASSERT_FALSE(rows.isEmpty());
  EXPECT_EQ(rows[0].left(12), "first line..");
  EXPECT_EQ(rows[0].size(), std::min<int>(cols, static_cast<int>(text.size())));
  saveScreenshot(form->grab().toImage(), "viewer_binary");

  const std::string wide = utf16le(u"Unicode line\nzweite Zeile \u00e4\u20ac\r\nend");
  form->setStream(std::make_unique<TTestStream>(wide));
  EXPECT_EQ(form->mode(), TViewerMode::Binary) << "the mode stays for the next file";
  form->RadioButtonUnicode->click();
  const QStringList ulines = form->textView()->visibleLines();
  ASSERT_GE(ulines.size(), 3);
  EXPECT_EQ(ulines[0], "Unicode line");
  EXPECT_EQ(ulines[1], QString::fromUtf8("zweite Zeile \xC3\xA4\xE2\x82\xAC"));
  EXPECT_EQ(ulines[2], "end");
  saveScreenshot(form->grab().toImage(), "viewer_unicode");
}

// Characters that reorder or hide the text around them show as dots, as the
// other control characters do: a line of source code whose override reverses
// what follows it ("Trojan Source") reads in the order of its bytes, and a
// line separator does not break the line. Letters of right-to-left scripts
// are left to the text layout.
TEST_F(FileViewer, BidirectionalControlsShowAsDots) {
  const std::u16string text =
      u"if (admin) { \u202E} \u2066// ok\u2069 {\n"
      u"lrm\u200Erlm\u200Falm\u061Cend\n"
      u"emb\u202Aed\u202Bpd\u202Clro\u202D\u2067\u2068x\n"
      u"line\u2028para\u2029next\n"
      u"\u05E9\u05DC\u05D5\u05DD x\n";
  const QStringList want = {"if (admin) { .} .// ok. {", "lrm.rlm.alm.end", "emb.ed.pd.lro...x",
                            "line.para.next", QString::fromStdU16String(u"\u05E9\u05DC\u05D5\u05DD x")};
  for (TViewerMode m : {TViewerMode::Text, TViewerMode::Unicode}) {
    SCOPED_TRACE(static_cast<int>(m));
    form->setMode(m);
    form->setStream(std::make_unique<TTestStream>(m == TViewerMode::Unicode ? utf16le(text)
                                                                              : QString::fromStdU16String(text).toStdString()));
    const QStringList lines = form->textView()->visibleLines();
    ASSERT_GE(lines.size(), want.size());
    EXPECT_EQ(lines.mid(0, want.size()).join('|').toStdString(), want.join('|').toStdString());
  }
}

// Bytes that are not UTF-8 (a Latin-1 or code-page text, a lead byte whose
// sequence is cut short) show as one replacement each and never take a line
// break, or the character after them, with them: every line of the text
// stays a line of its own with its other characters in place.
TEST_F(FileViewer, BytesThatAreNotUtf8KeepTheLinesAndCharactersAfterThem) {
  const QString bad(QChar(0xFFFD));
  struct Case {
    const char* name;
    std::string bytes;
    QStringList want;
  };
  const Case cases[] = {
      {"Latin-1 letters before line ends", "caf\xE9\nna\xEFve\r\n\xE0 la\n\xFC" "ber\nend",
       {"caf" + bad, "na" + bad + "ve", bad + " la", bad + "ber", "end"}},
      {"lead byte of four before a break", "ab\xF0\ncd\xF0\x9F\nef", {"ab" + bad, "cd" + bad + bad, "ef"}},
      {"lead byte of three then ASCII", "x\xE2" "AB\ny", {"x" + bad + "AB", "y"}},
      {"overlong form and encoded surrogate", "a\xC0\xAF" "b\n\xED\xA0\x80" "c\n\xF0\x9F\x98\x80",
       {"a" + bad + "b", bad + "c", QString::fromUtf8("\xF0\x9F\x98\x80")}},
      {"stray continuation bytes", "\x80\x80z\n\xBFq", {bad + bad + "z", bad + "q"}},
      {"valid text around a bad byte", "\xC3\xA4\xE9\xE2\x82\xAC\n!", {QString::fromUtf8("\xC3\xA4") + bad + QString::fromUtf8("\xE2\x82\xAC"), "!"}},
  };
  form->setMode(TViewerMode::Text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form->setStream(std::make_unique<TTestStream>(c.bytes));
    const QStringList lines = form->textView()->visibleLines();
    EXPECT_EQ(lines.mid(0, c.want.size()).join('|').toStdString(), c.want.join('|').toStdString());
  }
}

// Unicode text in either byte order: a file that starts with the big-endian
// mark (FE FF, as iconv and Java write UTF-16) reads as text, not as CJK
// noise; the little-endian mark and a text without mark stay little-endian.
// Scrolling back finds the line starts in the file's own byte order.
TEST_F(FileViewer, UnicodeFollowsTheByteOrderMark) {
  auto utf16be = [](const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
      out += static_cast<char>(c >> 8);
      out += static_cast<char>(c & 0xFF);
    }
    return out;
  };
  std::u16string body;
  for (int i = 0; i < 60; ++i) body += u"Gr\u00fc\u00dfe " + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) + u"\n";
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"big-endian with mark", utf16be(u"\ufeff" + body)},
                        {"little-endian with mark", utf16le(u"\ufeff" + body)},
                        {"little-endian without mark", utf16le(body)}};
  form->setMode(TViewerMode::Unicode);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    form->setStream(std::make_unique<TTestStream>(c.bytes));
    TTextViewer* view = form->textView();
    QStringList lines = view->visibleLines();
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines[0].right(7), QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e 0"));
    EXPECT_EQ(lines[1], QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e 1"));
    view->lineDown(12);
    view->lineUp(1);
    lines = view->visibleLines();
    EXPECT_EQ(lines[0], QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e 1")) << "line 11 on top";
    view->goEnd();
    EXPECT_EQ(view->visibleLines().back(), QString::fromUtf8("Gr\xC3\xBC\xC3\x9F" "e 9"));
  }
}

// A wrapped line fits the window: no character of a long line is drawn
// under the scroll bar or past the edge, where it would be lost to the eye
// between one screen line and the next. Checked in every text mode at several
// widths, with the font's real (fractional) character widths.
TEST_F(FileViewer, WrappedLinesFitTheWindow) {
  std::string ascii;
  for (int i = 0; i < 3000; ++i) ascii += static_cast<char>('a' + i % 10);
  struct Case {
    TViewerMode mode;
    std::string bytes;
  };
  const Case cases[] = {{TViewerMode::Text, ascii}, {TViewerMode::Binary, ascii},
                        {TViewerMode::Unicode, utf16le(std::u16string(ascii.begin(), ascii.end()))}};
  TTextViewer* view = form->textView();
  for (const Case& c : cases) {
    form->setMode(c.mode);
    form->setStream(std::make_unique<TTestStream>(c.bytes));
    for (int width : {841, 703, 1234, 977}) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode) << ", width " << width);
      form->resize(width, 635);
      QCoreApplication::processEvents();
      const QFontMetricsF metrics(view->viewport()->font());
      const QStringList lines = view->visibleLines();
      ASSERT_GE(lines.size(), 2);
      EXPECT_EQ(lines[0].size(), view->columns());
      // Drawn from x = 4, as the view paints.
      EXPECT_LE(4 + metrics.horizontalAdvance(lines[0]), view->viewport()->width());
    }
  }
}

// A character outside the basic plane (an emoji, a historic script) is one
// character, whatever the mode: a wrap never falls between its two halves,
// which would show as two broken glyphs on two lines; an unpaired half in
// UTF-16 text shows as the replacement character.
TEST_F(FileViewer, CharactersOutsideTheBasicPlaneAreNeverSplitByAWrap) {
  TTextViewer* view = form->textView();
  const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80");
  const QString bad(QChar(0xFFFD));
  for (TViewerMode m : {TViewerMode::Text, TViewerMode::Unicode}) {
    form->setMode(m);
    form->setStream(std::make_unique<TTestStream>("x"));
    const int cols = view->columns();
    for (int before : {cols - 1, cols - 2, cols}) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(m) << ", " << before << " letters first");
      const QString text = QString(before, QChar('a')) + smile + "b\n" + smile + "\n";
      form->setStream(std::make_unique<TTestStream>(m == TViewerMode::Unicode ? utf16le(text.toStdU16String())
                                                                              : text.toStdString()));
      const QStringList lines = view->visibleLines();
      ASSERT_GE(lines.size(), 2);
      const QString whole = lines.mid(0, 3).join(QString());
      EXPECT_EQ(whole, QString(before, QChar('a')) + smile + "b" + smile);
      for (const QString& line : lines.mid(0, 3)) {
        EXPECT_FALSE(line.isEmpty()) << "no blank line";
        EXPECT_FALSE(!line.isEmpty() && line.front().isLowSurrogate()) << line.toStdString();
        EXPECT_FALSE(!line.isEmpty() && line.back().isHighSurrogate()) << line.toStdString();
      }
    }
  }
  form->setMode(TViewerMode::Unicode);
  form->setStream(std::make_unique<TTestStream>(utf16le(u"a\xD83D" u"b\n\xDE00" u"c\n\xD83D")));
  const QStringList lines = view->visibleLines();
  ASSERT_GE(lines.size(), 3);
  EXPECT_EQ(lines.mid(0, 3).join('|'), "a" + bad + "b|" + bad + "c|" + bad);
}

// A line that fills the width exactly, or ends with a CR LF one column
// short of it, is followed by the next line: its line break adds no blank
// screen line that the file does not hold. Scrolling keeps to the same lines.
TEST_F(FileViewer, ALineThatFillsTheWidthAddsNoBlankLine) {
  TTextViewer* view = form->textView();
  for (TViewerMode m : {TViewerMode::Text, TViewerMode::Unicode}) {
    form->setMode(m);
    form->setStream(std::make_unique<TTestStream>("x"));
    const int cols = view->columns();
    const QString full(cols, QChar('f')), almost(cols - 1, QChar('a'));
    struct Case {
      const char* name;
      QString text;
      QStringList want;
    };
    const Case cases[] = {
        {"full, LF", full + "\nnext\n", {full, "next"}},
        {"full, CR LF", full + "\r\nnext\r\n", {full, "next"}},
        {"one short, CR LF", almost + "\r\nnext", {almost, "next"}},
        {"two widths, LF", full + full + "\nnext", {full, full, "next"}},
        {"full, then a blank line", full + "\n\nnext", {full, "", "next"}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(m) << ", " << c.name);
      form->setStream(std::make_unique<TTestStream>(m == TViewerMode::Unicode ? utf16le(c.text.toStdU16String())
                                                                              : c.text.toStdString()));
      const QStringList lines = view->visibleLines();
      EXPECT_EQ(lines.mid(0, c.want.size() + 1).join('|').toStdString(), c.want.join('|').toStdString());
    }
    // Screen lines of exactly the width, one after another: a step down and
    // a step up go one line each way.
    QString many;
    for (int i = 0; i < 200; ++i) many += QString(cols, QChar('a' + i % 26)) + (i % 2 ? "\r\n" : "\n");
    form->setStream(std::make_unique<TTestStream>(m == TViewerMode::Unicode ? utf16le(many.toStdU16String())
                                                                            : many.toStdString()));
    view->lineDown(5);
    EXPECT_EQ(view->visibleLines().front(), QString(cols, QChar('f')));
    view->lineUp(1);
    EXPECT_EQ(view->visibleLines().front(), QString(cols, QChar('e')));
    // A jump to any byte shows the screen line that holds it on top, never
    // the blank rest of a line break.
    const int u = m == TViewerMode::Unicode ? 2 : 1;
    for (int64_t at = 0; at < 4 * (cols + 2) * u; ++at) {
      view->gotoOffset(at);
      const QString top = view->visibleLines().front();
      ASSERT_EQ(top.size(), cols) << at;
      ASSERT_TRUE(top == QString(cols, top.front())) << at;
    }
    view->goEnd();
    EXPECT_EQ(view->visibleLines().back(), QString(cols, QChar('a' + 199 % 26)));
    view->lineUp(1);
    EXPECT_EQ(view->visibleLines().back(), QString(cols, QChar('a' + 198 % 26)));
  }
}

// Lines wrap at the width; scrolling down and back up returns to the same lines.
TEST_F(FileViewer, WrapAndScrollBack) {
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + (i % 10 == 0 ? std::string(300, 'x') : "") + "\n";
  form->setMode(TViewerMode::Text);
  form->setStream(std::make_unique<TTestStream>(text));
  TTextViewer* view = form->textView();
  const int cols = view->columns();
  QStringList first = view->visibleLines();
  EXPECT_EQ(first[0].size(), cols) << "the long line wraps";
  EXPECT_TRUE(first[0].startsWith("line 0x"));
  view->lineDown(25);
  const int64_t down = view->topOffset();
  EXPECT_GT(down, 0);
  view->lineDown(7);
  view->lineUp(7);
  EXPECT_EQ(view->topOffset(), down);
  view->lineUp(25);
  EXPECT_EQ(view->topOffset(), 0);
  view->goEnd();
  const QStringList last = view->visibleLines();
  EXPECT_EQ(last.back(), "line 399");
  EXPECT_EQ(last.size(), view->visibleLineCount()) << "the end fills the window";
}

// A file of one line far longer than the stretch searched back for a line's
// start (a minified script, a log without line breaks, a run of zeros): going
// up moves one screen line at a time, the lines above keep the wrap of the
// lines below, and the end fills the window. Before, each step up wrapped the
// line from where the search gave up: the text moved sideways, a step went
// back only part of a line, and the end left blank rows under the last line.
TEST_F(FileViewer, OneLineLongerThanTheSearchBackScrollsLineByLine) {
  std::string text;
  for (int i = 0; text.size() < 3 * TTextViewer::kMaxBack; ++i) text += "<" + std::to_string(i) + ">";
  for (TViewerMode m : {TViewerMode::Text, TViewerMode::Unicode}) {
    SCOPED_TRACE(static_cast<int>(m));
    std::string bytes = text;
    if (m == TViewerMode::Unicode) {
      bytes.clear();
      for (char c : text) bytes += std::string{c, '\0'};
    }
    form->setMode(m);
    form->setStream(std::make_unique<TTestStream>(bytes));
    TTextViewer* view = form->textView();
    const int64_t step = static_cast<int64_t>(view->columns()) * (m == TViewerMode::Unicode ? 2 : 1);
    const int rows = view->visibleLineCount();
    view->goEnd();
    const QStringList last = view->visibleLines();
    ASSERT_EQ(last.size(), rows) << "the end fills the window";
    EXPECT_TRUE(QString::fromStdString(text).endsWith(last.back()));
    for (int i = 0; i + 1 < rows; ++i) EXPECT_EQ(last[i].size(), view->columns()) << i;
    // Up one line at a time from the end: the screen moves down by one whole line.
    QStringList before = last;
    for (int i = 0; i < 40; ++i) {
      const int64_t top = view->topOffset();
      view->lineUp(1);
      ASSERT_EQ(view->topOffset(), top - step) << i;
      const QStringList now = view->visibleLines();
      ASSERT_EQ(now.mid(1), before.mid(0, rows - 1)) << i;
      before = now;
    }
    // Down and up again come back to the same place.
    const int64_t there = view->topOffset();
    view->lineDown(7);
    view->lineUp(7);
    EXPECT_EQ(view->topOffset(), there);
  }
}

// A 4 GiB stream of zeros with a text at its end: the jump to the end reads a
// few pages, in every mode.
TEST_F(FileViewer, JumpToTheEndOfA4GiBStreamIsLazy) {
  constexpr int64_t kSize = int64_t{4} << 30;
  for (TViewerMode m : {TViewerMode::Text, TViewerMode::Binary, TViewerMode::Unicode, TViewerMode::Hex}) {
    SCOPED_TRACE(static_cast<int>(m));
    const std::string tail = m == TViewerMode::Unicode ? utf16le(u"\nthe end") : std::string("\nthe end");
    auto owned = std::make_unique<TTestStream>(std::string(), kSize, tail);
    TTestStream* stream = owned.get();
    form->setMode(m);
    form->setStream(std::move(owned));
    QElapsedTimer t;
    t.start();
    if (m == TViewerMode::Hex) {
      form->hexView()->goEnd();
      EXPECT_GE(form->hexView()->TopOffset(), kSize - form->hexView()->visibleBytes() - 16);
    } else {
      form->textView()->goEnd();
      const QStringList lines = form->textView()->visibleLines();
      EXPECT_TRUE(lines.back().endsWith("the end")) << lines.back().toStdString();
      EXPECT_GT(form->textView()->topOffset(), kSize - (int64_t{1} << 20));
    }
    QCoreApplication::processEvents();
    EXPECT_LT(stream->bytesRead(), int64_t{16} << 20) << "read far more than the window";
    EXPECT_LT(t.elapsed(), 2000);
  }
  saveScreenshot(form->grab().toImage(), "viewer_hex_end");
}

// A second file frees the first when the window owns it, closing frees the
// held one, and a borrowed stream is never freed.
TEST_F(FileViewer, StreamOwnership) {
  form->setStream(std::make_unique<TTestStream>("one"));
  EXPECT_EQ(TTestStream::alive, 1);
  EXPECT_TRUE(form->ownsStream());
  form->setStream(std::make_unique<TTestStream>("two"));
  EXPECT_EQ(TTestStream::alive, 1) << "the first freed when the second came";
  form->close();
  EXPECT_EQ(TTestStream::alive, 0) << "closing frees the held stream";
  EXPECT_EQ(form->stream(), nullptr);
  EXPECT_EQ(form->hexView()->stream(), nullptr) << "no view keeps a freed stream";
  EXPECT_EQ(form->textView()->stream(), nullptr);
  form->show();
  QCoreApplication::processEvents();  // paints with no stream

  {
    TTestStream borrowed("borrowed");
    form->setStream(&borrowed);
    EXPECT_FALSE(form->ownsStream());
    form->setMode(TViewerMode::Text);
    form->close();
    EXPECT_EQ(TTestStream::alive, 1) << "a borrowed stream stays the caller's";
  }
  form->setStream(std::make_unique<TTestStream>("three"));
  form->setMode(TViewerMode::Hex);
  form->show();
  QCoreApplication::processEvents();
}
