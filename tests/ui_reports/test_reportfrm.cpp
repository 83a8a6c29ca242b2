// The scan report window: the report body taken from a real log file, saving
// and opening again, copying, and printing to PDF read back with pdftotext.
#include <QClipboard>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QProcess>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <chrono>
#include <fstream>

#include "foundation/logger.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"
#include "tests/ui/uitestsupport.h"
#include "ui/reports/reportfrm.h"

using namespace vantrel;
using namespace vantrel::uitest;
using vantrel::testing::readFile;
using vantrel::testing::writeFile;

namespace {

// Runs TFormReport against log files written in the test's own folder and checks what comes out:
// the lines shown, the saved text file, the clipboard and the printed PDF. The fixture names the
// log, fills it through the program's own logger, and cuts header and footer off the result so
// that the report body can be compared alone. The open, save and print dialogs are callbacks on
// the window; a test sets them before the action, so nothing waits for a user. PDFs are turned
// back into text and split into pages. Expected wording is taken from the translation table, not
// spelled out.
std::string text(const std::string& id) { return translate(id); }

class ReportWindow : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    logFile = root + "/vantrel_log.txt";
  }

  // A log file as the program writes it: one line of every level, a folder
  // report appended as it stands, and short lines.
  void writeLogOfEveryLevel() {
    // The logger lives only inside this function, so it is gone before a test opens the file. Sink
    // and logger are both given DEBUG2, the level of the most detailed line below, because the
    // tests need lines of the other levels in the file to see that the report leaves them out.
    TLogger writer;
    writer.addSink(std::make_unique<TTextFileLogSink>(TLogLevel::DEBUG2, true, false, logFile));
    writer.setLogLevel(TLogLevel::DEBUG2);
    writer.log(TLogLevel::REPORT, "Disk: image.img, 64 MB");
    writer.log(TLogLevel::ERROR, "TDisk > read error at block 7");
    writer.log(TLogLevel::WARNING, "TFATVolume > FAT copies differ");
    writer.log(TLogLevel::INFO, "TRecovery > scan started");
    writer.log(TLogLevel::DEBUG, "TCachedDisk > read-ahead 8 blocks");
    writer.log(TLogLevel::DEBUG2, "Created (TFATVolumeItem)");
    writer.log(TLogLevel::REPORT, "Found 12 files in 3 folders");
    writer.appendToFileSinks("Folder report of /docs\r\n  a.txt 12 bytes\r\n\r\nshort\r\n");
  }

  // The body: the report lines between the four header lines and the footer.
  std::vector<std::string> body(const TFormReport& r) {
    // A report of exactly five lines gives an empty body. With fewer, begin() + 4 would lie past
    // end() - 1 and the range would be invalid, so the size is checked first.
    const auto& l = r.lines();
    if (l.size() < 5) return {};
    return {l.begin() + 4, l.end() - 1};
  }

  std::string logFile;
};

// The size test must come first: with a tail longer than s the subtraction would wrap around and
// compare would throw.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(ReportWindow, ALogOfEveryLevelGivesTheReportLinesBetweenHeaderAndFooter) {
  writeLogOfEveryLevel();
  TFormReport r;
  r.ShowReport(logFile);
  EXPECT_TRUE(r.isVisible());
  const auto& l = r.lines();
  // Header and footer make five lines, so six means at least one body line. The assertion also
  // guards the indexing that follows.
  ASSERT_GE(l.size(), 6u);
  EXPECT_EQ(l[0], text("frmreport_header1"));
  // Should translate give back the key itself for a missing text, the comparison above would still
  // pass with both sides equal; this one would not.
  EXPECT_NE(l[0], "frmreport_header1") << "the key has an English text";
  // The rest of this line changes from run to run, so only the first eight characters of its fixed
  // text are compared. rfind from position 0 can match only at the very start.
  EXPECT_EQ(l[1].rfind(translateFmt("frmreport_header2", "").substr(0, 8), 0), 0u) << l[1];
  EXPECT_EQ(l[2], "");
  EXPECT_EQ(l[3], translateFmt("frmreport_header3", logFile));
  EXPECT_EQ(l.back(), text("frmreport_footer1"));

  const std::vector<std::string> b = body(r);
  // Six lines are two REPORT messages and the four lines of the folder report, the empty one
  // counted.
  ASSERT_EQ(b.size(), 6u) << ::testing::PrintToString(b);
  EXPECT_EQ(b[0].rfind("REPORT  : ", 0), 0u);
  EXPECT_TRUE(endsWith(b[0], "Disk: image.img, 64 MB"));
  EXPECT_TRUE(endsWith(b[1], "Found 12 files in 3 folders"));
  // The folder report added to the log stays, short lines included.
  EXPECT_EQ(b[2], "Folder report of /docs");
  EXPECT_EQ(b[3], "  a.txt 12 bytes");
  EXPECT_EQ(b[4], "");
  EXPECT_EQ(b[5], "short");
  for (const std::string& line : r.lines())
    for (const char* other : {"read error", "FAT copies differ", "scan started", "read-ahead", "Created ("})
      EXPECT_EQ(line.find(other), std::string::npos) << line;

  EXPECT_EQ(ss(r.windowTitle()), text("frmreport_caption") + " - " + ShortenPath(logFile, 40));
  EXPECT_EQ(ss(r.memo()->toPlainText()).find(text("frmreport_footer1")) != std::string::npos, true);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TFormReport.ExtractReport: done. Error=0"));
}

TEST_F(ReportWindow, WhichLinesBelongToTheReport) {
  struct Case {
    std::string line;
    bool kept;
  };
  // A level mark is the name padded to eight characters, then a colon and a space. The second case
  // shows that a REPORT mark further along the line keeps it even when the line starts with
  // another level. A line with no level mark and no leading time is kept too, which is how
  // appended folder reports survive.
  const std::vector<Case> cases = {
      {"REPORT  : 10:11:12 0000abcd Disk found", true},
      {"ERROR   : 10:11:12 0000abcd REPORT  : quoted in an error", true},
      {"ERROR   : 10:11:12 0000abcd read error", false},
      {"WARNING : 10:11:12 0000abcd odd", false},
      {"INFO    : 10:11:12 0000abcd started", false},
      {"DEBUG   : 10:11:12 0000abcd detail", false},
      {"DEBUG2  : 10:11:12 0000abcd detail", false},
      {"NONE    : 10:11:12 0000abcd silent", false},
      {"10:11:12 a line led by the time of day", false},
      {"ERROR   :", true},  // fewer than 11 characters
      {"", true},
      {"Folder report of /docs", true},
      {"INFORMATION: not a level of the log", true},
  };
  for (const Case& c : cases) EXPECT_EQ(TFormReport::isReportLine(c.line), c.kept) << '"' << c.line << '"';
}

// The lines of the body are the text reader's lines, whatever the line ends.
TEST_F(ReportWindow, LineEndsSplitTheLogAsTheTextReaderDoes) {
  // Mixes CR LF, a bare LF, a CR inside a line, LF followed by CR, a doubled CR before LF, and a
  // last line without LF.
  writeFile(logFile,
            "a\r\nshort\nREPORT  : one\rstill one\r\n\r\n\n\rlone\r\r\nDEBUG   : 12:00:00 00000001 left out\n"
            "INFO    : 12:00:00 00000001 left out too\r\nREPORT  : last, no line end\r");
  // The expected lines come from reading one line at a time with the same filter, so this test
  // pins down how the window splits the file, not which lines it keeps.
  std::vector<std::string> oracle;
  {
    TTextReaderWriter reader(logFile, fmShareDenyNone);
    ASSERT_FALSE(reader.CreationError);
    std::string line;
    while (!reader.eof()) {
      reader.readLine(line);
      if (TFormReport::isReportLine(line)) oracle.push_back(line);
    }
  }
  // Only LF ends a line here: "a", "short", the REPORT line with a CR inside, two empty lines, the
  // one around "lone" and the last line make seven. Without this count, two empty lists would also
  // compare equal.
  ASSERT_EQ(oracle.size(), 7u);
  TFormReport r;
  r.ShowReport(logFile);
  EXPECT_EQ(body(r), oracle);
}

// The log of a long scan with debug lines: the window shows its report in
// moments, not after minutes of reading a line at a time.
TEST_F(ReportWindow, ALogOfHalfAMillionLinesIsShownQuickly) {
  {
    std::ofstream out(logFile, std::ios::binary);
    for (int i = 0; i < 500000; ++i) {
      // One line in a thousand is a REPORT line: 500000 / 1000 gives 500 of them, the last at i =
      // 499000. The other lines must be read and dropped, and that is the work being timed.
      if (i % 1000 == 0)
        out << "REPORT  : 12:00:00 00001234 found file " << i << "\r\n";
      else
        out << "DEBUG   : 12:00:00 00001234 TCachedDisk > read-ahead of 8 blocks at block " << i << "\r\n";
    }
  }
  TFormReport r;
  // A steady clock, so that a change of the system time during the run cannot falsify the
  // duration.
  const auto start = std::chrono::steady_clock::now();
  r.ShowReport(logFile);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto lines = body(r);
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.back(), "REPORT  : 12:00:00 00001234 found file 499000");
  // Reading a line at a time took about 15 s here; the whole file now takes
  // well under one.
  EXPECT_LT(seconds, 5.0);
}

TEST_F(ReportWindow, AMissingFileLeavesTheWindowAsItWas) {
  TFormReport r;
  r.ShowReport(root + "/no_such_log.txt");
  EXPECT_FALSE(r.isVisible());
  // Not even header and footer are built: ShowReport logs the missing file and leaves the list
  // empty.
  EXPECT_TRUE(r.lines().empty());
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TFormReport.ShowReport: " + root + "/no_such_log.txt does not exist!"));
}

TEST_F(ReportWindow, SavedReportWritesEveryLineAndOpensAgainBetweenANewHeaderAndFooter) {
  writeLogOfEveryLevel();
  TFormReport r;
  r.ShowReport(logFile);
  // A copy, not a reference: Openreport replaces the window's lines further down, and the old ones
  // are still needed for comparison.
  const std::vector<std::string> shown = r.lines();
  const std::string saved = root + "/home/report.txt";
  std::string proposed, title;
  r.saveFileDialog = [&](const std::string& t, const std::string& name) {
    title = t;
    proposed = name;
    return saved;
  };
  r.SaveReport();
  EXPECT_EQ(title, text("frmreport_savedlg_title"));
  EXPECT_TRUE(endsWith(proposed, ".txt")) << proposed;
  EXPECT_EQ(proposed.find(':'), std::string::npos) << "the date is made safe for a file name: " << proposed;
  std::string expected;
  // The last line gets its CR LF as well, so the saved file ends with a line end.
  for (const std::string& line : shown) expected += line + "\r\n";
  EXPECT_EQ(readFile(saved), expected);

  r.openFileDialog = [&](const std::string& t) {
    EXPECT_EQ(t, text("frmreport_opendlg_title"));
    return saved;
  };
  r.Openreport();
  EXPECT_EQ(r.reportFile, saved);
  const auto& again = r.lines();
  // Five more lines: a new four-line header and a new footer around the old report.
  ASSERT_EQ(again.size(), shown.size() + 5);
  EXPECT_EQ(again[3], translateFmt("frmreport_header3", saved));
  // The whole saved report, its own header and footer included, is the body.
  EXPECT_EQ(std::vector<std::string>(again.begin() + 4, again.end() - 1), shown);
  EXPECT_EQ(again.back(), text("frmreport_footer1"));

  // A cancelled dialog and a file that is gone change nothing.
  r.openFileDialog = [](const std::string&) { return std::string(); };
  r.Openreport();
  r.openFileDialog = [&](const std::string&) { return root + "/gone.txt"; };
  r.Openreport();
  EXPECT_EQ(r.reportFile, saved);
}

// A report that could not be saved never passes for saved: the user is told
// where and why, whether the file could not be made or its writing failed.
TEST_F(ReportWindow, AnUnwritableTargetEndsTheSaveWithAMessage) {
  writeLogOfEveryLevel();
  TFormReport r;
  r.ShowReport(logFile);
  // No such folder, a folder in the file's place, a device that is always full.
  for (const std::string& target : {root + "/missing_folder/report.txt", root + "/home", std::string("/dev/full")}) {
    // Message boxes add up over the test; clearing them makes the count below belong to this
    // target alone.
    boxes.clear();
    r.saveFileDialog = [&](const std::string&, const std::string&) { return target; };
    r.SaveReport();
    ASSERT_EQ(boxes.size(), 1u) << target;
    EXPECT_EQ(boxes[0].caption, text("gui_Error"));
    EXPECT_EQ(boxes[0].type, TMsgDlgType::mtError);
    EXPECT_NE(boxes[0].text.find(target), std::string::npos) << boxes[0].text;
  }
  EXPECT_FALSE(FileExistsUNC(root + "/missing_folder/report.txt"));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TFormReport.SaveReport: ")) << log.dump();
}

TEST_F(ReportWindow, AnEmptyMemoNeitherSavesNorPrints) {
  TFormReport r;
  int asked = 0;
  r.saveFileDialog = [&](const std::string&, const std::string&) {
    ++asked;
    return root + "/x.txt";
  };
  r.printDialog = [&](QPrinter&) {
    ++asked;
    return false;
  };
  // ShowReport was never called, so the memo is empty. Both actions must give up before opening
  // their dialog, and either dialog would raise the shared counter.
  r.SaveReport();
  r.PrintReport();
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(log.contains("TFormReport.PrintReport: printing"));
}

TEST_F(ReportWindow, CopyTakesTheSelectionOrElseTheWholeText) {
  writeLogOfEveryLevel();
  TFormReport r;
  r.ShowReport(logFile);
  // Nothing is selected yet, so the whole text is expected.
  r.MenuItemCopyClick();
  EXPECT_EQ(QApplication::clipboard()->text(), r.memo()->toPlainText());
  // textCursor() returns a copy, so the selection takes effect only once setTextCursor hands it
  // back. Moving down from position 0 with the anchor kept ends at the start of the second line;
  // the line break is therefore part of the selection and of the expected text.
  QTextCursor c = r.memo()->textCursor();
  c.setPosition(0);
  c.movePosition(QTextCursor::Down, QTextCursor::KeepAnchor);
  r.memo()->setTextCursor(c);
  r.MenuItemCopyClick();
  EXPECT_EQ(ss(QApplication::clipboard()->text()), text("frmreport_header1") + "\n");
}

// ---- printing ------------------------------------------------------------------

std::string pdfText(const std::string& pdf) {
  const QString tool = QStandardPaths::findExecutable("pdftotext");
  if (tool.isEmpty()) {
    ADD_FAILURE() << "pdftotext is missing: install poppler-utils (scripts/setup)";
    return {};
  }
  const std::string txt = pdf + ".txt";
  EXPECT_EQ(QProcess::execute(tool, {qs(pdf), qs(txt)}), 0);
  return readFile(txt);
}

// pdftotext closes each page with a form feed, so the feeds are counted as ends, not separators:
// two pages give two entries and no empty third. Text after the last feed is dropped.
std::vector<std::string> pagesOf(const std::string& text) {
  std::vector<std::string> pages;
  size_t start = 0;
  for (size_t ff; (ff = text.find('\f', start)) != std::string::npos; start = ff + 1)
    pages.push_back(text.substr(start, ff - start));
  return pages;
}

TEST_F(ReportWindow, PrintedReportHasTheTitleTheBodyAndOnePageFooter) {
  writeLogOfEveryLevel();
  TFormReport r;
  r.ShowReport(logFile);
  const std::string pdf = root + "/report.pdf";
  // Plays the user's part: it directs the printer to a PDF file and returns true to accept. The
  // paper size is set here because the page count is checked below.
  r.printDialog = [&](QPrinter& printer) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(qs(pdf));
    printer.setPageSize(QPageSize(QPageSize::A4));
    return true;
  };
  r.PrintReport();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TFormReport.PrintReport: printing " + std::to_string(r.lines().size()) + " lines"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TFormReport.PrintReport: done"));
  const std::string t = pdfText(pdf);
  const auto pages = pagesOf(t);
  ASSERT_EQ(pages.size(), 1u) << t;
  EXPECT_NE(t.find(text("frmreport_header1")), std::string::npos) << t;
  EXPECT_NE(t.find("Found 12 files in 3 folders"), std::string::npos) << t;
  EXPECT_NE(t.find("Folder report of /docs"), std::string::npos) << t;
  EXPECT_NE(t.find(text("frmreport_footer1")), std::string::npos) << t;
  EXPECT_NE(t.find("1/1"), std::string::npos) << t;
  // The second header line (when the report was made) is not printed.
  EXPECT_EQ(t.find(r.lines()[1]), std::string::npos) << t;
}

// Printing to a file that cannot be made prints nothing and says so.
TEST_F(ReportWindow, PrintingToAFileThatCannotBeMadeSaysSo) {
  writeLogOfEveryLevel();
  TFormReport r;
  r.ShowReport(logFile);
  const std::string pdf = root + "/missing_folder/report.pdf";
  r.printDialog = [&](QPrinter& printer) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(qs(pdf));
    return true;
  };
  // The dialog was accepted, so unlike a cancelled one this must end in exactly one message box,
  // and the log must not claim that printing was done.
  r.PrintReport();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, text("gui_Error"));
  EXPECT_EQ(boxes[0].type, TMsgDlgType::mtError);
  EXPECT_NE(boxes[0].text.find(pdf), std::string::npos) << boxes[0].text;
  EXPECT_FALSE(log.contains("TFormReport.PrintReport: done"));
  EXPECT_FALSE(FileExistsUNC(pdf));
}

TEST_F(ReportWindow, CancelledPrintDialogPrintsNothing) {
  writeLogOfEveryLevel();
  TFormReport r;
  r.ShowReport(logFile);
  r.printDialog = [](QPrinter&) { return false; };
  r.PrintReport();
  EXPECT_FALSE(log.contains("TFormReport.PrintReport: done"));
}

TEST_F(ReportWindow, LongReportsNumberEveryPageOfTheirCount) {
  // printLines takes the report as a plain list, here the title, the date line it leaves out and
  // an empty line, then the body. It is called directly, without a window or a dialog.
  std::vector<std::string> lines = {"Title of the report", "date line, not printed", ""};
  for (int i = 0; i < 150; ++i) lines.push_back("body line " + std::to_string(i));
  const std::string pdf = root + "/long.pdf";
  auto writer = std::make_unique<QPdfWriter>(qs(pdf));
  writer->setPageSize(QPageSize(QPageSize::A4));
  writer->setResolution(300);
  QFont font("Courier New");
  font.setStyleHint(QFont::Monospace);
  font.setPointSize(10);
  const int drawn = TFormReport::printLines(*writer, lines, font);
  // With a single page neither the page break nor the numbering across pages would be tested.
  ASSERT_GE(drawn, 2);
  writer.reset();  // the file is complete once the writer goes
  const auto pages = pagesOf(pdfText(pdf));
  ASSERT_EQ(static_cast<int>(pages.size()), drawn);
  // Each footer holds the page and the total, with three pages "1/3", "2/3" and "3/3", so the
  // total has to be known before the first page is finished.
  for (int p = 0; p < drawn; ++p)
    EXPECT_NE(pages[p].find(std::to_string(p + 1) + "/" + std::to_string(drawn)), std::string::npos)
        << "page " << p + 1 << ":\n" << pages[p];
  EXPECT_NE(pages.back().find("body line 149"), std::string::npos);
  EXPECT_NE(pages.front().find("body line 0"), std::string::npos);
}

TEST_F(ReportWindow, APageTooSmallForTenLinesAndItsMarginsStaysEmpty) {
  const std::string pdf = root + "/small.pdf";
  QPdfWriter writer(qs(pdf));
  // At 72 dpi one device unit is one point, so the page is 40 by 30 units, while ten lines of
  // 10-point type need roughly 100 in height. No page is drawn and the count returned is 0.
  writer.setResolution(72);
  writer.setPageSize(QPageSize(QSizeF(40, 30), QPageSize::Point));
  writer.setPageMargins(QMarginsF(0, 0, 0, 0));
  QFont font("Courier New");
  font.setPointSize(10);
  EXPECT_EQ(TFormReport::printLines(writer, {"Title", "date", "", "body"}, font), 0);
}

// Names in report lines that would turn the rest of a line around or break it
// show and print as "?", as in the views; the saved report keeps the log's text.
TEST_F(ReportWindow, NamesThatTurnTextAroundShowAsInTheViews) {
  // Holds a right-to-left override, the next-line, line-separator and paragraph-separator
  // characters, an isolate pair and a CR within a line. The Hebrew letters are ordinary text and
  // must stay.
  writeFile(logFile,
            "REPORT  : Volume photo\u202Egpj.exe found\r\n"
            "REPORT  : Folder nel\u0085next\u2028line\u2029para.txt, iso\u2066x\u2069 \u05E9\u05DC\u05D5\u05DD\r\n"
            "REPORT  : lone\rcarriage return\r\n");
  TFormReport r;
  r.ShowReport(logFile);
  // Each such character becomes one "?", so nothing else in the line moves.
  const std::vector<std::string> want = {"REPORT  : Volume photo?gpj.exe found",
                                         "REPORT  : Folder nel?next?line?para.txt, iso?x? \u05E9\u05DC\u05D5\u05DD",
                                         "REPORT  : lone?carriage return"};
  ASSERT_EQ(body(r).size(), want.size());
  const QTextDocument* doc = r.memo()->document();
  // A paragraph separator or CR that reached the document would start a new block, and every later
  // line number would be off.
  ASSERT_EQ(doc->blockCount(), static_cast<int>(r.lines().size())) << "one line of the memo for each report line";
  // Blocks 0 to 3 are the header, so body line i is block 4 + i.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(ss(doc->findBlockByNumber(static_cast<int>(4 + i)).text()), want[i]);

  const std::string pdf = root + "/report.pdf";
  r.printDialog = [&](QPrinter& printer) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(qs(pdf));
    return true;
  };
  r.PrintReport();
  const std::string t = pdfText(pdf);
  EXPECT_NE(t.find("photo?gpj.exe"), std::string::npos) << t;
  EXPECT_EQ(t.find("\u202E"), std::string::npos) << t;

  const std::string saved = root + "/saved.txt";
  r.saveFileDialog = [&](const std::string&, const std::string&) { return saved; };
  r.SaveReport();
  EXPECT_NE(readFile(saved).find("photo\u202Egpj.exe"), std::string::npos);
}

}  // namespace
