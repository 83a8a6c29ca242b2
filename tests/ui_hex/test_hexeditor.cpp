// The hex grid: the texts of its cells, the window moves and the scroll bar,
// selections in both directions, the text rendering and the search.
#include <QScrollBar>

#include <set>
#include <vector>

#include "tests/ui_hex/hextestsupport.h"

namespace vantrel {
namespace {

using hextest::memoryStream;
using hextest::patternByte;
using hextest::shownEditor;
using hextest::TPatternStream;

// Columns are addressed by number throughout: 0 is the hexadecimal offset, 1 the decimal offset, 2
// to 17 the sixteen byte cells, 18 a separator and 19 to 34 the character cells. Row 0 is the
// header, so data row r begins at TopOffset() + (r - 1) * 16.
TEST(HexEditor, CellTextsShowOffsetsBytesAndThePastTheEndMarks) {
  TPatternStream s(0x1234565);
  auto e = shownEditor(&s);
  ASSERT_GE(e->RowCount(), 4);
  EXPECT_EQ(e->visibleBytes(), (e->RowCount() - 1) * 16);
  // Header row.
  EXPECT_EQ(e->cellText(0, 0), "");
  EXPECT_EQ(e->cellText(0, 2), "0");
  EXPECT_EQ(e->cellText(0, 17), "15");
  EXPECT_EQ(e->cellText(0, 18), " ");
  EXPECT_EQ(e->cellText(0, 34), "15");
  // Offsets of a row near the end, hexadecimal in 12 places and decimal in 15.
  e->gotoOffset(0x1234560);
  // gotoOffset puts the row itself at the top even though most of the window then lies past the
  // end, unlike goEnd, which stops one full window before the size.
  EXPECT_EQ(e->TopOffset(), 0x1234560);
  EXPECT_EQ(e->cellText(1, 0), QString("     1234560h"));
  EXPECT_EQ(e->cellText(1, 1), QString("       19088736d"));
  EXPECT_EQ(e->cellText(1, 2), QString::asprintf("%02X", patternByte(0x1234560)));
  // Byte index 4 is the last one; 5 onward lie past the end.
  EXPECT_EQ(e->cellText(1, 2 + 4), QString::asprintf("%02X", patternByte(0x1234564)));
  // The size 0x1234565 makes 0x1234564 the last offset, which is index 4 of the row starting at
  // 0x1234560.
  EXPECT_EQ(e->cellText(1, 2 + 5), "##");
  EXPECT_EQ(e->cellText(1, 19 + 5), "#");
  EXPECT_EQ(e->cellText(2, 2), "##");
  EXPECT_EQ(e->cellOffset(1, 18), -1);
  EXPECT_EQ(e->cellOffset(1, 0), -1);
  // cellOffset is plain arithmetic on row and column and is not clipped to the stream: this cell
  // lies past the end and still gets an offset. Only cells outside the byte and character columns
  // answer -1.
  EXPECT_EQ(e->cellOffset(2, 19 + 3), 0x1234560 + 16 + 3);
}

TEST(HexEditor, CharacterCellsShowAsciiAndADotForOtherBytes) {
  // The explicit length keeps the count at six bytes, so column 24 holds the last one and column
  // 25 is the first past the end.
  auto s = memoryStream(std::string("Az \x01\x7f\xc3", 6));
  auto e = shownEditor(s.get());
  EXPECT_EQ(e->cellText(1, 19), "A");
  EXPECT_EQ(e->cellText(1, 20), "z");
  EXPECT_EQ(e->cellText(1, 21), " ");
  // The control byte 0x01 comes through as its own character; of the bytes here only 0x7f and 0xc3
  // turn into dots.
  EXPECT_EQ(e->cellText(1, 22), QString(QChar(1)));
  EXPECT_EQ(e->cellText(1, 23), ".");
  EXPECT_EQ(e->cellText(1, 24), ".");
  EXPECT_EQ(e->cellText(1, 25), "#");
}

TEST(HexEditor, SmallStreamShowsItsEndAndLineMovesDoNothing) {
  auto s = memoryStream("0123456789");
  auto e = shownEditor(s.get());
  e->lineDown();
  EXPECT_EQ(e->TopOffset(), 0);
  e->goEnd();
  EXPECT_EQ(e->TopOffset(), 0);
  e->pageDown(1);
  EXPECT_EQ(e->TopOffset(), 0);
  // Offset 9 sits in column 2 + 9 = 11, and its character '9' is the byte 0x39. The offset column
  // goes on counting on rows past the end, so row 2 still shows 10h.
  EXPECT_EQ(e->cellText(1, 11), "39");
  EXPECT_EQ(e->cellText(1, 12), "##");
  EXPECT_EQ(e->cellText(2, 0), QString("          10h"));
}

// A stream over a failing medium: a read that touches [badFrom, badTo)
// fills the buffer with zeros (as the disk does) and answers 0, or, with
// partial set, answers the bytes before the bad range.
class TFailingStream : public TPatternStream {
 public:
  TFailingStream(int64_t size, int64_t badFrom, int64_t badTo, bool partial)
      : TPatternStream(size), from_(badFrom), to_(badTo), partial_(partial) {}
  // A read fails as a whole as soon as its range overlaps the bad one; reads that end at from_ or
  // start at to_ pass through. The zeros go over the full count first, so a grid that ignored the
  // returned length would show "00" where nothing was read.
  int64_t read(void* buffer, int64_t count) override {
    const int64_t at = seek(0, TSeekOrigin::soCurrent);
    if (at + count <= from_ || at >= to_) return TPatternStream::read(buffer, count);
    std::memset(buffer, 0, static_cast<size_t>(count));
    // With partial set, a read that starts inside the bad range still answers 0, because there are
    // no good bytes before it to hand over.
    if (!partial_ || at >= from_) return 0;
    return TPatternStream::read(buffer, from_ - at);
  }

 private:
  int64_t from_, to_;
  bool partial_;
};

TEST(HexEditor, BytesAFailedReadDidNotAnswerForShowAsUnread) {
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "partial" : "nothing");
    // The bad range is 4128 up to 4160. A window read from 4096 overlaps it, so partial mode
    // answers the 32 bytes of the first two data rows and the other mode answers none. Bytes after
    // the bad range stay unread too, as the read stops there.
    TFailingStream s(1 << 20, 4096 + 32, 4096 + 64, partial);
    auto e = shownEditor(&s);
    e->gotoOffset(4096);
    ASSERT_EQ(e->TopOffset(), 4096);
    ASSERT_GE(e->RowCount(), 5);
    for (int64_t i = 0; i < 64; ++i) {
      const bool answered = partial && i < 32;
      // An unread byte counts as the character '#', whose code is 0x23: the byte cell shows "23"
      // and the character cell "#". That differs from "##" in a byte cell, which means past the
      // end.
      EXPECT_EQ(e->cellText(static_cast<int>(i / 16) + 1, static_cast<int>(i % 16) + 2),
                answered ? QString::asprintf("%02X", patternByte(4096 + i)) : QString("23"))
          << i;
      if (!answered) {
        EXPECT_EQ(e->cellText(static_cast<int>(i / 16) + 1, static_cast<int>(i % 16) + 19), "#") << i;
      }
    }
    // Away from the bad range the bytes show again.
    e->gotoOffset(8192);
    EXPECT_EQ(e->cellText(1, 2), QString::asprintf("%02X", patternByte(8192)));
  }
}

TEST(HexEditor, CtrlPageDownMovesAboutOnePercent) {
  const int64_t size = int64_t(1) << 40;  // 1 TiB, never read beyond the window
  TPatternStream big(size);
  auto e = shownEditor(&big);
  const int64_t vb = e->visibleBytes();
  ASSERT_GT(vb, 0);
  // The jump is counted in whole pages. With a window of 512 bytes, for example, 2^40 / 512 / 100
  // gives 21474836 pages, which is about 1 % of the stream.
  EXPECT_EQ(e->pageJump(), size / vb / 100);
  e->setFocus();
  QTest::keyClick(e->viewport(), Qt::Key_PageDown, Qt::ControlModifier);
  const double moved = static_cast<double>(e->TopOffset()) / static_cast<double>(size);
  EXPECT_NEAR(moved, 0.01, 0.0005);
  QTest::keyClick(e->viewport(), Qt::Key_PageUp, Qt::ControlModifier);
  EXPECT_EQ(e->TopOffset(), 0);
  // Fewer than 200 pages: one page.
  TPatternStream small(vb * 150);
  // 150 pages / 100 is 1 in integer division, so Ctrl+PageDown moves by exactly one window here.
  e->setStream(&small);
  EXPECT_EQ(e->pageJump(), 1);
  QTest::keyClick(e->viewport(), Qt::Key_PageDown, Qt::ControlModifier);
  EXPECT_EQ(e->TopOffset(), vb);
  QTest::keyClick(e->viewport(), Qt::Key_End, Qt::ControlModifier);
  EXPECT_EQ(e->TopOffset(), vb * 150 - vb);
  QTest::keyClick(e->viewport(), Qt::Key_Home, Qt::ControlModifier);
  EXPECT_EQ(e->TopOffset(), 0);
}

TEST(HexEditor, ScrollBarMapsLinearlyOntoTheStream) {
  const int64_t size = int64_t(3) << 40;
  TPatternStream big(size);
  auto e = shownEditor(&big);
  QScrollBar* bar = e->verticalScrollBar();
  EXPECT_EQ(bar->maximum(), THexEditor::kScrollMax);
  const int64_t span = size - e->visibleBytes();
  for (int pos : {1, 100, 32768, 65534, 65535}) {
    bar->setSliderPosition(pos);
    bar->triggerAction(QAbstractSlider::SliderMove);
    // Adding 32767, half of 65535, rounds to the nearest byte offset, and / 16 * 16 then drops to
    // the start of a row. On 3 TiB one bar position stands for about 48 MiB, so most offsets
    // cannot be reached by dragging.
    const int64_t expect = static_cast<int64_t>((static_cast<__int128>(pos) * span + 32767) / 65535) / 16 * 16;
    EXPECT_EQ(e->TopOffset(), expect) << pos;
    EXPECT_EQ(e->TopOffset() % 16, 0);
  }
  // A window move sets the bar from the offset.
  e->goStart();
  EXPECT_EQ(bar->sliderPosition(), 0);
  e->gotoOffset(size / 2);
  // Half the size is a little more than half the span, since the span is one window shorter. The
  // exact position is just above 32767.5 and rounds up to 32768.
  EXPECT_EQ(bar->sliderPosition(), 32768);
  e->goEnd();
  EXPECT_EQ(bar->sliderPosition(), 65535);
  bar->triggerAction(QAbstractSlider::SliderToMinimum);
  EXPECT_EQ(e->TopOffset(), 0);
  // Single and page steps move the window by a row or a page of bytes, not by a bar position,
  // which would skip about 48 MiB.
  bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(e->TopOffset(), 16);
  bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(e->TopOffset(), 16 + e->visibleBytes());
}

TEST(HexEditor, BackwardSelectionEqualsTheForwardOne) {
  TPatternStream s(100000);
  auto e = shownEditor(&s);
  std::vector<std::pair<int64_t, int64_t>> ranges = {{5, 70}, {0, 0}, {33, 34}, {1000, 9999}};
  for (auto [a, b] : ranges) {
    std::vector<int> changes;
    e->OnSelectionChange = [&](THexEditor*, int64_t, int64_t) { changes.push_back(1); };
    e->setSelStart(a);
    e->setSelEnd(b);
    std::vector<bool> forwardCells;
    for (int r = 1; r < e->RowCount(); ++r)
      for (int c = 0; c < THexEditor::kColCount; ++c) forwardCells.push_back(e->isCellSelected(r, c));
    const std::string forward = e->getText(false);
    // The end is unset before the start moves, so the old end b does not pair with the new start
    // b.
    e->setSelEnd(-1);
    e->setSelStart(b);
    e->setSelEnd(a);
    std::vector<bool> backwardCells;
    // Cells are asked for by window row, so the two lists compare only if both were taken with the
    // same top offset.
    e->gotoOffset(0);
    for (int r = 1; r < e->RowCount(); ++r)
      for (int c = 0; c < THexEditor::kColCount; ++c) backwardCells.push_back(e->isCellSelected(r, c));
    EXPECT_EQ(forward, e->getText(false)) << a << ".." << b;
    // Guards the comparison above, which two empty texts would also pass.
    EXPECT_FALSE(forward.empty());
    EXPECT_EQ(forwardCells, backwardCells) << a << ".." << b;
    EXPECT_FALSE(changes.empty());
    e->setSelStart(-1);
    e->setSelEnd(-1);
  }
}

TEST(HexEditor, TextOfASelectionHasHeaderedPagesAndWholeRows) {
  TPatternStream s(1000);
  auto e = shownEditor(&s);
  const int dataRows = e->RowCount() - 1;
  e->setSelStart(20);
  e->setSelEnd(20);
  const std::string one = e->getText(false);
  // One row: CR LF, header, "=" line, the data row starting at 20.
  EXPECT_EQ(one.rfind("\r\n", 0), 0u);
  EXPECT_NE(one.find("==="), std::string::npos);
  // Text rows start at the selection's first byte, not at a multiple of 16: 14h is 20.
  EXPECT_NE(one.find("          14h"), std::string::npos);
  EXPECT_NE(one.find(QString::asprintf("%02X", patternByte(20)).toStdString()), std::string::npos);
  size_t lines = 0;
  for (size_t p = one.find("\r\n"); p != std::string::npos; p = one.find("\r\n", p + 1)) ++lines;
  EXPECT_EQ(lines, 4u);
  // Two pages: the header comes again.
  e->setSelEnd(20 + int64_t(dataRows) * 16);
  const std::string two = e->getText(false);
  size_t headers = 0;
  // Each pass counts one "=" line, then looks for the next only after that line's end, so a long
  // run of "=" counts once.
  for (size_t p = two.find("==="); p != std::string::npos; p = two.find("\r\n", p)) {
    ++headers;
    p = two.find("===", two.find("\r\n", p));
    if (p == std::string::npos) break;
  }
  EXPECT_EQ(headers, 2u);
  // The last row runs past the end: "##" and "#".
  e->setSelStart(990);
  // The row runs from 990 to 1005, ten bytes of the stream and six cells past its end.
  e->setSelEnd(999);
  const std::string tail = e->getText(false);
  EXPECT_NE(tail.find("## ##"), std::string::npos);
  // The view stays where it was.
  EXPECT_EQ(e->TopOffset(), 0);
  // Out of range, unset, too large.
  e->setSelEnd(1000);
  EXPECT_EQ(e->getText(false), "");
  e->setSelEnd(-1);
  EXPECT_EQ(e->getText(false), "");
  EXPECT_FALSE(e->getText(true).empty());
}

TEST(HexEditor, TextIsCappedAtOneMebibyte) {
  TPatternStream s(THexEditor::kMaxTextBytes * 4);
  auto e = shownEditor(&s);
  e->setSelStart(7);
  // The end is inclusive, so this is one byte over the limit, and the text is refused rather than
  // cut short. One less selects exactly kMaxTextBytes.
  e->setSelEnd(7 + THexEditor::kMaxTextBytes);
  EXPECT_EQ(e->getText(false), "");
  e->setSelEnd(7 + THexEditor::kMaxTextBytes - 1);
  const std::string t = e->getText(false);
  EXPECT_GT(t.size(), size_t(THexEditor::kMaxTextBytes));
  EXPECT_LT(t.size(), size_t(THexEditor::kMaxTextBytes) * 20);
}

// ---- search ----

struct SearchRun {
  std::vector<int64_t> hits;
  std::vector<int32_t> percents;
};

// Runs one search from wherever the position stands; it does not rewind, so callers that want the
// whole stream again call setSearchPos(0). StopSearch is cleared because an earlier stopped run
// leaves it set. The callbacks refer to this call's run and must be replaced before another
// search.
SearchRun runSearch(THexEditor& e, const std::string& pattern, int stopAfter = -1) {
  SearchRun run;
  e.OnSearchFound = [&](THexEditor* ed, int32_t length, int64_t offset) {
    EXPECT_EQ(length, static_cast<int32_t>(pattern.size()));
    run.hits.push_back(offset);
    if (stopAfter >= 0 && static_cast<int>(run.hits.size()) >= stopAfter) ed->StopSearch = true;
  };
  e.OnSearchProgress = [&](THexEditor*, int32_t percent, int64_t) { run.percents.push_back(percent); };
  e.StopSearch = false;
  e.search(pattern);
  return run;
}

// The reference result: tries every start, so overlapping hits count, and folds only the letters A
// to Z.
std::vector<int64_t> naiveFind(const std::string& data, const std::string& pattern, bool ignoreCase) {
  std::vector<int64_t> out;
  auto fold = [&](char c) { return ignoreCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // Adding on the left avoids subtracting unsigned sizes, which would wrap for a pattern longer
  // than the data.
  for (size_t i = 0; i + pattern.size() <= data.size(); ++i) {
    bool ok = true;
    for (size_t j = 0; j < pattern.size() && ok; ++j) ok = fold(data[i + j]) == fold(pattern[j]);
    if (ok) out.push_back(static_cast<int64_t>(i));
  }
  return out;
}

TEST(HexEditorSearch, ReportsEveryStartOnceAcrossChunks) {
  const int64_t chunk = THexEditor::kSearchChunk;
  std::string data(static_cast<size_t>(chunk * 2 + 1000), 'x');
  // Overwrites in place, so later marks cut earlier ones. Around the first chunk end, chunk - 16
  // keeps "a" to "m", chunk - 3 only "ab", chunk - 1 "a" to "f", and chunk + 5 is whole. "abcd"
  // therefore still starts at chunk - 1 and crosses the boundary.
  auto put = [&](int64_t at, const std::string& p) { data.replace(static_cast<size_t>(at), p.size(), p); };
  // Starts on both sides of the chunk ends, one crossing each, overlapping ones.
  for (int64_t at : {int64_t(0), int64_t(100), chunk - 16, chunk - 3, chunk - 1, chunk + 5, 2 * chunk - 2 - 15 * 0})
    put(at, "abcdefghijklmnop");
  put(300, "aaaa");
  put(chunk * 2 + 990, "aab");
  // "aab" fails at 400 and matches at 401, so a search that skipped ahead after a partial match
  // would miss it.
  put(400, "aaab");
  struct Case {
    std::string pattern;
    bool caseSensitive;
  };
  // "ABCD" comes twice: the data is lower case, so it has hits when case is ignored and none when
  // it counts.
  const std::vector<Case> cases = {
      {"a", true}, {"abcd", true}, {"abcdefghijklmnop", true}, {"aa", true}, {"aab", true}, {"ABCD", false},
      {"A", false}, {"ABCD", true}, {"p", true}};
  for (const Case& c : cases) {
    auto s = memoryStream(data);
    auto e = shownEditor(s.get());
    e->caseSensitive = c.caseSensitive;
    const SearchRun run = runSearch(*e, c.pattern);
    EXPECT_EQ(run.hits, naiveFind(data, c.pattern, !c.caseSensitive)) << c.pattern << " cs=" << c.caseSensitive;
    EXPECT_TRUE(e->SearchFinished);
    EXPECT_FALSE(run.percents.empty());
    EXPECT_EQ(run.percents.back(), 100);
  }
}

TEST(HexEditorSearch, BlockOffsetKeepsOnlyStartsAtThatPlaceOfABlock) {
  std::string data(8192, '\0');
  for (int64_t at : {100, 1024, 1536 + 7, 4096})
    data.replace(static_cast<size_t>(at), 2, "MZ");
  auto s = memoryStream(data);
  auto e = shownEditor(s.get());
  e->setBlockSize(512);
  // The filter compares the start's remainder by the block size: 1024 and 4096 give 0, 1543 = 3 *
  // 512 + 7 gives 7, and 100 gives 100.
  e->searchBlockOfs = 0;
  EXPECT_EQ(runSearch(*e, "MZ").hits, (std::vector<int64_t>{1024, 4096}));
  // A finished search leaves its position near the end, so without this the next one would find
  // nothing.
  e->setSearchPos(0);
  e->searchBlockOfs = 7;
  EXPECT_EQ(runSearch(*e, "MZ").hits, (std::vector<int64_t>{1536 + 7}));
  e->setSearchPos(0);
  // No remainder of 512 reaches 600, so no start can qualify; -1 below turns the filter off.
  e->searchBlockOfs = 600;
  EXPECT_TRUE(runSearch(*e, "MZ").hits.empty());
  e->setSearchPos(0);
  e->searchBlockOfs = -1;
  EXPECT_EQ(runSearch(*e, "MZ").hits, (std::vector<int64_t>{100, 1024, 1543, 4096}));
}

TEST(HexEditorSearch, StopsAtAHitAndContinuesAfterIt) {
  std::string data(5000, '.');
  for (int64_t at : {10, 11, 12, 3000}) data[static_cast<size_t>(at)] = 'q';
  auto s = memoryStream(data);
  auto e = shownEditor(s.get());
  SearchRun first = runSearch(*e, "q", 2);
  EXPECT_EQ(first.hits, (std::vector<int64_t>{10, 11}));
  EXPECT_FALSE(e->SearchFinished);
  // A stopped search stands one past its last hit, 11 + 1, so the next run neither repeats that
  // hit nor misses the adjacent one at 12.
  EXPECT_EQ(e->searchPos(), 12);
  SearchRun rest = runSearch(*e, "q");
  EXPECT_EQ(rest.hits, (std::vector<int64_t>{12, 3000}));
  EXPECT_TRUE(e->SearchFinished);
  // One byte: the position stands at the size, so the next search starts over.
  EXPECT_EQ(e->searchPos(), 5000);
  EXPECT_EQ(runSearch(*e, "q").hits.size(), 4u);
  // Two bytes: the position stands one byte before the end; the next search ends at once.
  e->setSearchPos(0);
  runSearch(*e, "qq");
  // A finished search stands at the first start where the pattern no longer fits: 5000 - 2 + 1 =
  // 4999.
  EXPECT_EQ(e->searchPos(), 4999);
  SearchRun again = runSearch(*e, "qq");
  EXPECT_TRUE(again.hits.empty());
  EXPECT_TRUE(again.percents.empty());
  EXPECT_TRUE(e->SearchFinished);
}

TEST(HexEditorSearch, PositionRulesAndPercent) {
  auto s = memoryStream(std::string(1000, 'z'));
  auto e = shownEditor(s.get());
  e->setSearchPos(500);
  EXPECT_EQ(e->searchPos(), 500);
  EXPECT_EQ(e->getSearchPercent(), 50);
  e->setSearchPos(1000);
  // setSearchPos accepts offsets inside the stream only; the size itself and -1 are ignored and
  // the old position stays.
  EXPECT_EQ(e->searchPos(), 500);
  e->setSearchPos(-1);
  EXPECT_EQ(e->searchPos(), 500);
  // Empty pattern: nothing, finished.
  e->StopSearch = false;
  e->search("");
  EXPECT_TRUE(e->SearchFinished);
  // A pattern longer than what is left ends at once.
  e->setSearchPos(998);
  SearchRun r = runSearch(*e, "zzzz");
  EXPECT_TRUE(r.hits.empty());
  EXPECT_TRUE(r.percents.empty());
  EXPECT_TRUE(e->SearchFinished);
}

}  // namespace
}  // namespace vantrel
