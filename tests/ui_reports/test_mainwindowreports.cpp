// The report windows as the main window drives them: the scan report of the
// log file, the scan log fed with the log's lines, and the wipe report shown
// with the stream the main window made for the wipe.
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimer>

#include "disk/cacheddisk.h"

#include "foundation/stream.h"
#include "tests/ui/mainactionstestsupport.h"
#include "ui/reports/badblkspopup.h"
#include "ui/reports/reportfrm.h"
#include "ui/reports/scanlogfrm.h"
#include "ui/reports/wipereport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

// The wipe writes its report into the stream the wipe parameters carry, as
// the engine's wipe does.
class ReportingRecovery : public RecordingRecovery {
 public:
  void doWipe(const TVolumeItemList& items) override {
    // The base class records the call first, so checks on recorded wipes work with this engine
    // too.
    RecordingRecovery::doWipe(items);
    TWipeParams& p = *FWipeParams;
    // Stored before the early return, so the test can tell a missing stream from a report that was
    // not asked for.
    streamDuringWipe = p.reportStream;
    if (!p.createReport || !p.reportStream) return;
    // The date is set during the wipe, and the test later looks for it in the log, which shows
    // that the main window reads it after the wipe and not before.
    p.wipeDate = "12-13-2026 10-11-12";
    p.reportStream->writeString(p.reportHeading + "\r\nFile: LETTER.TXT; wiped\r\n");
  }
  // Only good for comparing with null once the action is over, since the stream no longer exists
  // then.
  TStream* streamDuringWipe = nullptr;
};

class MainWindowReports : public MainActions {
 protected:
  // reporting() casts without a check and relies on this factory having made the engine.
  TMainForm::TEngineFactory engineFactory() override {
    return [] { return std::make_unique<ReportingRecovery>(); };
  }
  ReportingRecovery* reporting() { return static_cast<ReportingRecovery*>(engine); }
};

TEST_F(MainWindowReports, AWipeWithReportShowsWhatTheWipeWrote) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  selectFile("Documents", "LETTER.TXT");
  engine->FWipeParams->createReport = true;
  answers = {mrYes};
  TFormWipeReport* form = AppForms().FormWipeReport.get();
  ASSERT_NE(form, nullptr);
  std::string shown;
  auto* timer = new QTimer(window.get());
  timer->setInterval(5);
  // The wipe action doesn't return while the report window is open, so the window has to be read
  // and closed from inside its event loop. The timer looks every 5 ms, and stops itself before
  // closing so that it acts once.
  QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
    if (!form->isVisible()) return;
    timer->stop();
    shown = ss(form->memo()->toPlainText());
    form->ButtonCloseClick();
  });
  timer->start();
  window->ActionWipeItemExecute();
  ASSERT_NE(reporting()->streamDuringWipe, nullptr) << "the main window hands the wipe a report stream";
  // The search starts at the ", " before the translated header, so whatever the main window puts
  // in front of it is not fixed here. The \r\n of the stream has become \n in the memo.
  EXPECT_NE(shown.find(", " + translate("wipe_reportheader") + "\nFile: LETTER.TXT; wiped"), std::string::npos)
      << shown;
  EXPECT_EQ(engine->FWipeParams->reportStream, nullptr) << "the stream went with the action";
  EXPECT_TRUE(log.has(TLogLevel::INFO, "wipeDate=12-13-2026 10-11-12"));

  // Without a report asked for, no window.
  engine->FWipeParams->createReport = false;
  selectFile("Documents", "BUDGET.CSV");
  answers = {mrYes};
  log.clear();
  window->ActionWipeItemExecute();
  EXPECT_FALSE(log.contains("TFormWipeReport.ShowModalReport"));
}

TEST_F(MainWindowReports, TheScanReportShowsTheLogFileWithAFolderAddedToIt) {
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  const std::string logFile = root + "/vantrel_log.txt";
  // The sink takes INFO lines as well, so the file does hold lines the report must leave out; with
  // a REPORT sink the last check would prove nothing.
  auto sink = std::make_unique<TTextFileLogSink>(TLogLevel::INFO, false, false, logFile);
  // The logger takes over ownership in the next step, and this pointer is kept only to name the
  // sink when it is removed.
  TLogSink* raw = sink.get();
  GetLogger()->addSink(std::move(sink));
  LogFmt(TLogLevel::REPORT, "Scan of the sample disk: 4 files found");
  showFolder("Documents");
  window->ActionAddToScanReportExecute();
  window->ActionViewScanReportExecute();
  GetLogger()->removeSink(raw);
  TFormReport* report = AppForms().FormReport.get();
  ASSERT_NE(report, nullptr);
  EXPECT_TRUE(report->isVisible());
  EXPECT_EQ(report->reportFile, logFile);
  std::string all;
  for (const std::string& line : report->lines()) all += line + "\n";
  EXPECT_NE(all.find("Scan of the sample disk: 4 files found"), std::string::npos) << all;
  EXPECT_NE(all.find("Content of folder Documents"), std::string::npos) << all;
  EXPECT_NE(all.find("LETTER.TXT"), std::string::npos) << all;
  EXPECT_EQ(all.find("TMainForm.ActionViewScanReport"), std::string::npos) << "INFO lines stay out: " << all;
}

TEST_F(MainWindowReports, TheScanLogShowsTheLogLines) {
  TFormScanLog* scanLog = AppForms().FormScanLog.get();
  ASSERT_NE(scanLog, nullptr);
  window->ActionProgressShowLogExecute();
  EXPECT_TRUE(scanLog->isVisible());
  LogFmt(TLogLevel::ERROR, "a line for the scan log");
  QListWidgetItem* found = nullptr;
  // The line need not be in the list as soon as LogFmt returns, so the test waits for it. Once
  // found is set the search stops, which keeps the first match.
  ASSERT_TRUE(waitFor([&] {
    for (int i = 0; i < scanLog->list()->count() && !found; ++i)
      if (scanLog->list()->item(i)->text().contains("a line for the scan log")) found = scanLog->list()->item(i);
    return found != nullptr;
  }));
  EXPECT_EQ(found->data(Qt::UserRole).toInt(), static_cast<int>(TLogLevel::ERROR));
  EXPECT_TRUE(found->text().startsWith("ERROR: "));
}

TEST_F(MainWindowReports, TheBadBlockPopupShowsOncePerRunOfErrorsAndOnlyWhenSwitchedOn) {
  config->writeValue("main", "badBlksPopupEnabled", true);
  // The changed setting is applied through this call, here and when it is switched off below.
  window->OnOptionsApplied();
  ASSERT_TRUE(openImage(sampleImage())) << log.dump();
  TBadBlksFrm* popup = AppForms().BadBlksFrm.get();
  ASSERT_NE(popup, nullptr);
  // The disk that counts the read errors: a partition counts its disk's.
  TDisk* source = engine->FDisk->getBaseDisk();
  while (source->parentDisk) source = source->parentDisk;
  window->TimerStatusTimer();
  EXPECT_FALSE(popup->isVisible()) << "no errors";
  source->incErrorCounter(2);
  // Makes sure that errors counted on the base disk are seen through the engine's disk; otherwise
  // the pop-up checks below would have no errors to react to.
  ASSERT_EQ(engine->FDisk->getErrorCounter(), 2);
  // The status timer's work is called directly, so each step sees exactly one tick and needs no
  // waiting.
  window->TimerStatusTimer();
  EXPECT_TRUE(popup->isVisible());
  EXPECT_FALSE(popup->fPopupArmed);
  // Hidden by the user while the errors last: it stays hidden.
  popup->hide();
  window->TimerStatusTimer();
  EXPECT_FALSE(popup->isVisible());
  // Errors back at 0 (another disk), then new ones: it comes again.
  source->incErrorCounter(-2);
  // This tick at 0 is what arms the pop-up again. Going from 2 errors to 1 without it would leave
  // the pop-up disarmed and hidden.
  window->TimerStatusTimer();
  EXPECT_TRUE(popup->fPopupArmed);
  source->incErrorCounter(1);
  window->TimerStatusTimer();
  EXPECT_TRUE(popup->isVisible());
  popup->hide();

  // Switched off, it never shows.
  config->writeValue("main", "badBlksPopupEnabled", false);
  window->OnOptionsApplied();
  // Repeats the sequence that brought the window back before: 1 - 1 = 0, a tick, then 5 new errors
  // and another tick. That leaves the setting as the reason it stays hidden.
  source->incErrorCounter(-1);
  window->TimerStatusTimer();
  source->incErrorCounter(5);
  window->TimerStatusTimer();
  EXPECT_FALSE(popup->isVisible());
}

}  // namespace
