// The scan log window, the wipe report window and the bad-block pop-up.
#include <QClipboard>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTimer>

#include "foundation/logger.h"
#include "foundation/stream.h"
#include "tests/ui/uitestsupport.h"
#include "ui/reports/badblkspopup.h"
#include "ui/reports/scanlogfrm.h"
#include "ui/reports/wipereport.h"

using namespace vantrel;
using namespace vantrel::uitest;
using vantrel::testing::readFile;

namespace {

// The window takes the level as an int and stores it that way in the item data, so the tests
// compare ints.
constexpr int kError = static_cast<int>(TLogLevel::ERROR);
constexpr int kInfo = static_cast<int>(TLogLevel::INFO);

// ---- scan log --------------------------------------------------------------------

class ScanLog : public UiTest {};

TEST_F(ScanLog, LinesCarryTheirLevelAndCopyGoesToTheClipboard) {
  TFormScanLog w;
  EXPECT_EQ(ss(w.windowTitle()), translate("frmscanlog_caption"));
  // Old text is put there first, so that copying an empty list can be told apart from not copying
  // at all.
  QApplication::clipboard()->setText("old");
  w.ButtonCopyClick();
  EXPECT_EQ(QApplication::clipboard()->text(), QString()) << "an empty list copies an empty text";

  w.addLogLine(kInfo, "scan started");
  w.addLogLine(kError, "read error at block 7");
  ASSERT_EQ(w.list()->count(), 2);
  EXPECT_EQ(ss(w.list()->item(0)->text()), "INFO: scan started");
  EXPECT_EQ(w.list()->item(1)->data(Qt::UserRole).toInt(), kError);
  w.rememberedIndex = 1;
  w.ButtonCopyClick();
  // The copy holds the whole list, not just the remembered line, with a line break between entries
  // and none after the last.
  EXPECT_EQ(ss(QApplication::clipboard()->text()), "INFO: scan started\nERROR: read error at block 7");
  // Copying also drops the remembered line; -1 stands for none.
  EXPECT_EQ(w.rememberedIndex, -1);
}

// Log lines name what the disk holds: what would turn the rest of a line
// around or break it shows as "?", as in the views; other letters stay.
TEST_F(ScanLog, NamesInLinesShowAsInTheViews) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"saving photo\u202Egpj.exe to /out", "INFO: saving photo?gpj.exe to /out"},
      {"found nel\u0085next\u2028line\u2029para.txt", "INFO: found nel?next?line?para.txt"},
      {"found lrm\u200F\u2066iso\u2069.txt", "INFO: found lrm??iso?.txt"},
      {"found \u05E9\u05DC\u05D5\u05DD.txt \u5199\u771F.jpg", "INFO: found \u05E9\u05DC\u05D5\u05DD.txt \u5199\u771F.jpg"},
  };
  TFormScanLog w;
  for (const auto& c : cases) w.addLogLine(kInfo, c.text);
  ASSERT_EQ(w.list()->count(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ss(w.list()->item(i)->text()), cases[i].shown);
}

TEST_F(ScanLog, NextErrorWrapsAndLeavesTheSelectionWithoutOne) {
  TFormScanLog w;
  // The errors are in rows 1 and 3. From row 2 the next one is 3, and from 3 the search goes round
  // the end to 1.
  for (int level : {kInfo, kError, kInfo, kError, kInfo}) w.addLogLine(level, "line");
  w.MenuItemNextErrorClick();
  // The window was never shown, so adding lines has not moved the current row from -1.
  EXPECT_EQ(w.list()->currentRow(), -1) << "nothing selected: nothing moves";
  w.list()->setCurrentRow(2);
  w.MenuItemNextErrorClick();
  EXPECT_EQ(w.list()->currentRow(), 3);
  w.MenuItemNextErrorClick();
  EXPECT_EQ(w.list()->currentRow(), 1) << "wraps to the first error";

  TFormScanLog noErrors;
  for (int i = 0; i < 3; ++i) noErrors.addLogLine(kInfo, "line");
  noErrors.list()->setCurrentRow(1);
  noErrors.MenuItemNextErrorClick();
  // Without an error in the list the search has to end after one round and leave row 1 selected.
  EXPECT_EQ(noErrors.list()->currentRow(), 1);
}

TEST_F(ScanLog, StoppedScrollingStaysOnTheRememberedLine) {
  TFormScanLog w;
  // Needed for the following to work: a list that is not shown does not move to new lines, as the
  // test above relies on.
  w.show();
  for (int i = 0; i < 5; ++i) w.addLogLine(kInfo, "line " + std::to_string(i));
  EXPECT_EQ(w.list()->currentRow(), 4) << "the shown list follows the newest line";
  w.list()->setCurrentRow(1);  // the user's choice
  // Changing the current row is enough to set the remembered line; there is no separate call for
  // it.
  EXPECT_EQ(w.rememberedIndex, 1);
  w.MenuItemScrollingClick();
  EXPECT_TRUE(w.scrollingStopped);
  // A sixth line arrives while scrolling is stopped, and both the selection and the remembered
  // line must stay at 1.
  w.addLogLine(kInfo, "line 5");
  EXPECT_EQ(w.list()->currentRow(), 1);
  EXPECT_EQ(w.rememberedIndex, 1);
  // The same menu item switches scrolling on again. Seven lines are in the list after the next
  // one, so the newest is row 6.
  w.MenuItemScrollingClick();
  w.addLogLine(kInfo, "line 6");
  EXPECT_EQ(w.list()->currentRow(), 6);
}

TEST_F(ScanLog, WithoutALogFileTheLogPathItemDoesNothing) {
  TFormScanLog w;
  w.MenuItemOpenLogPathClick();
  // The log entry proves that the click was handled, so the missing error below is not just a
  // click that went nowhere.
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TFormScanLog.MenuItemOpenLogPathClick"));
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
}

// ---- wipe report ----------------------------------------------------------------

class WipeReport : public UiTest {
 protected:
  // Shows the report and closes the window once it is up, as a user would.
  int showAndClose(TFormWipeReport& w, TStream* stream, const std::string& date) {
    // Has to be queued before the call below, which returns only when the window closes. A delay
    // of 0 runs it as soon as the window's event loop turns.
    QTimer::singleShot(0, &w, [&w] { w.ButtonCloseClick(); });
    return w.ShowModalReport(stream, date);
  }
  // The stream belongs to the calling test, which keeps it until after any save, since the window
  // is given only a pointer.
  TMemoryStream streamOf(const std::string& text) {
    TMemoryStream s;
    s.writeString(text);
    return s;
  }
};

TEST_F(WipeReport, ShowsOnlyTheLastReportAndAnswersOk) {
  TFormWipeReport w;
  EXPECT_EQ(ss(w.windowTitle()), translate("wipe_reportformcaption"));
  TMemoryStream first = streamOf("Wipe report\r\nFile: /a.txt; wiped\r\n");
  EXPECT_EQ(showAndClose(w, &first, "12-13-2026 10-00-00"), 1);
  EXPECT_EQ(ss(w.memo()->toPlainText()), "Wipe report\nFile: /a.txt; wiped\n");
  TMemoryStream second = streamOf("Second report\r\n");
  showAndClose(w, &second, "12-13-2026 11-00-00");
  // The same window is used twice, and nothing of the first report may be left in front of the
  // second.
  EXPECT_EQ(ss(w.memo()->toPlainText()), "Second report\n");
  // The size counts the stream's bytes and not the memo's text: "Second report" is 13 and \r\n
  // adds 2, which gives 15.
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TFormWipeReport.ShowModalReport: Stream.size=15; wipeDate=12-13-2026 11-00-00"));
}

// A wiped file's name that would turn the rest of its line around or break it
// shows as "?", as in the views; the lines stay as many as the report has.
TEST_F(WipeReport, NamesThatTurnTextAroundShowAsInTheViews) {
  TFormWipeReport w;
  TMemoryStream report = streamOf(
      "Wipe report\r\nFile: /photo\u202Egpj.exe; wiped\r\nFile: /nel\u0085x\u2028y\u2029z \u05E9\u05DC\u05D5\u05DD; wiped\r\n");
  showAndClose(w, &report, "12-13-2026 10-00-00");
  EXPECT_EQ(ss(w.memo()->toPlainText()),
            "Wipe report\nFile: /photo?gpj.exe; wiped\nFile: /nel?x?y?z \u05E9\u05DC\u05D5\u05DD; wiped\n");
  // Three report lines and the empty block after the last line break make 4. A paragraph separator
  // left in the name would start a fifth.
  EXPECT_EQ(w.memo()->document()->blockCount(), 4);
}

TEST_F(WipeReport, SavingWritesTheStreamNotTheEditedMemo) {
  TFormWipeReport w;
  TMemoryStream report = streamOf("Wipe report\r\nFile: /a.txt; wiped\r\n");
  // A wipe date of other callers may hold characters no file name can.
  showAndClose(w, &report, "12/13/2026 10:00:00");
  // Typed text differs from the stream, so the file content shows which of the two was saved.
  w.memo()->setPlainText("typed by the user");
  std::string title, folder, name, shown;
  const std::string target = root + "/home/saved_report.txt";
  // Takes the place of the file dialog: it keeps what the window proposes and answers with the
  // path a user would have chosen.
  w.saveFileDialog = [&](const std::string& t, const std::string& f, const std::string& n) {
    title = t;
    folder = f;
    name = n;
    return target + "/";  // a trailing delimiter is dropped
  };
  w.showSavedFile = [&](const std::string& p) { shown = p; };
  w.ButtonSaveReportClick();
  EXPECT_EQ(title, translate("other_choosedestfolder"));
  EXPECT_EQ(folder, GetHomeDir());
  // A search limited to position 0 tests for a prefix. It makes sure the home folder lies inside
  // the test's own root, so no real home folder is written to.
  EXPECT_EQ(folder.rfind(root + "/home", 0), 0u) << folder;
  // The date holds "/" and ":", which would split the name into folders, so the proposed name must
  // have passed through MakeSafeFileName.
  EXPECT_EQ(name, MakeSafeFileName(translateFmt("wipe_report_filename", std::string("12/13/2026 10:00:00")), false));
  EXPECT_EQ(name.find_first_of("/:"), std::string::npos) << name;
  // The \r\n line ends are still there, since the bytes come from the stream; the memo would have
  // given \n.
  EXPECT_EQ(readFile(target), "Wipe report\r\nFile: /a.txt; wiped\r\n");
  EXPECT_EQ(shown, target);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(WipeReport, AnUnwritableTargetGivesAMessageAndKeepsTheWindow) {
  TFormWipeReport w;
  TMemoryStream report = streamOf("Wipe report\r\n");
  showAndClose(w, &report, "12-13-2026 10-00-00");
  bool shown = false;
  w.showSavedFile = [&](const std::string&) { shown = true; };
  // Two ways to fail: the folder of the first target doesn't exist, and the second is itself an
  // existing folder.
  for (const std::string& target : {root + "/no_folder/report.txt", root + "/home"}) {
    // Emptied for each target, so that the count of 1 below means one message per failed save.
    boxes.clear();
    w.saveFileDialog = [&](const std::string&, const std::string&, const std::string&) { return target; };
    w.ButtonSaveReportClick();
    ASSERT_EQ(boxes.size(), 1u) << target;
    EXPECT_EQ(boxes[0].caption, translate("gui_Error"));
    EXPECT_EQ(boxes[0].type, TMsgDlgType::mtError);
    EXPECT_NE(boxes[0].text.find(target), std::string::npos) << boxes[0].text;
  }
  // Checked after both targets: a failed save must not go on to show a file.
  EXPECT_FALSE(shown);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TFormWipeReport.ButtonSaveReportClick: Error saving files to"));
}

TEST_F(WipeReport, AnEmptyReportSavesAnEmptyFileAndSaysSo) {
  TFormWipeReport w;
  TMemoryStream empty;
  showAndClose(w, &empty, "d");
  const std::string target = root + "/home/empty.txt";
  bool shown = false;
  w.saveFileDialog = [&](const std::string&, const std::string&, const std::string&) { return target; };
  w.showSavedFile = [&](const std::string&) { shown = true; };
  w.ButtonSaveReportClick();
  EXPECT_TRUE(FileExistsUNC(target));
  // The file is created even though there is nothing to write. Zero copied bytes still count as an
  // error, so it is logged and the file is not shown.
  EXPECT_EQ(FileSizeUNC(target), 0);
  EXPECT_FALSE(shown);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Error saving files to " + target + ", bytesCopied=0"));

  // A cancelled dialog writes nothing.
  w.saveFileDialog = [&](const std::string&, const std::string&, const std::string&) { return std::string(); };
  log.clear();
  w.ButtonSaveReportClick();
  EXPECT_FALSE(log.contains("saving wipe report"));
}

// ---- bad-block pop-up ---------------------------------------------------------

class BadBlockPopup : public UiTest {};

TEST_F(BadBlockPopup, TextsAndAddressComeFromTranslationAndConfiguration) {
  {
    // Built before the address is configured, to see the fallback text. The address is read when
    // the window is made, so the second window has to come after writeValue.
    TBadBlksFrm w;
    EXPECT_EQ(w.ClickURL, "no URL in cfg defined!");
    EXPECT_EQ(ss(w.clickLine()->toolTip()), "no URL in cfg defined!");
    EXPECT_TRUE(w.fPopupArmed);
  }
  config->writeValue("badblkspopup", "clickHereURL", std::string("https://example.org/bad-blocks"));
  TBadBlksFrm w;
  EXPECT_EQ(ss(w.windowTitle()), translate("gui_Information"));
  EXPECT_EQ(ss(w.infoText()->text()), translate("badblocks_popup"));
  EXPECT_EQ(ss(w.clickLine()->text()), translate("badblocks_clickhere"));
  EXPECT_EQ(w.ClickURL, "https://example.org/bad-blocks");
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TBadBlksFrm.FormCreate: ClickURL = https://example.org/bad-blocks"));
  w.show();
  EXPECT_FALSE(w.fPopupArmed) << "showing the window disarms it";
}

TEST_F(BadBlockPopup, TheClickLineOpensOnlyWebAddresses) {
  struct Case {
    std::string url;
    bool opened;
  };
  // Only http and https pass, in capitals or not, and something must follow the "//". A blank in
  // the address is refused, as are local paths, other schemes and the fallback text for a missing
  // setting.
  const std::vector<Case> cases = {
      {"https://example.org/help", true},
      {"HTTP://example.org/", true},
      {"no URL in cfg defined!", false},
      {"", false},
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https://example.org/a b", false},
      {"ftp://example.org/", false},
  };
  TBadBlksFrm w;
  for (const Case& c : cases) {
    std::string opened;
    // Set again in each round because opened is a new variable every time and the lambda holds a
    // reference to it.
    w.openWebPage = [&](const std::string& url) { opened = url; };
    w.ClickURL = c.url;
    w.lblclickhereClick();
    EXPECT_EQ(!opened.empty(), c.opened) << c.url;
    if (c.opened) {
      EXPECT_EQ(opened, c.url);
    }
  }
}

}  // namespace
