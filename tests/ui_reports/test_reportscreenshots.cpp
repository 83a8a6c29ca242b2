// Pictures of the report windows for people to look at (<build>/screenshots),
// on the offscreen platform or, with VANTREL_UI_TEST_PLATFORM=xcb, on an X server.
#include <QListWidget>
#include <QPrinter>
#include <QTimer>

#include "foundation/logger.h"
#include "foundation/stream.h"
#include "foundation/unicodestream.h"
#include "tests/ui/uitestsupport.h"
#include "ui/reports/badblkspopup.h"
#include "ui/reports/reportfrm.h"
#include "ui/reports/scanlogfrm.h"
#include "ui/reports/wipereport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

// Fills four report windows in turn with sample content, renders each and stores the picture; the
// scan report is also printed to a PDF. Pending events are processed before a window is grabbed,
// so that its layout and painting are up to date. The pictures are meant for the eye: the one
// thing asserted is that the PDF exists.
class ReportScreenshots : public UiTest {};

TEST_F(ReportScreenshots, EachWindowWithContent) {
  const std::string logFile = root + "/vantrel_log.txt";
  {
    // The block ends the logger before the window reads the file. The INFO and ERROR lines do not
    // belong to the report and should be absent from the picture.
    TLogger writer;
    writer.addSink(std::make_unique<TTextFileLogSink>(TLogLevel::DEBUG, true, false, logFile));
    writer.setLogLevel(TLogLevel::DEBUG);
    writer.log(TLogLevel::REPORT, "-----------------------logger started--------------------------");
    writer.log(TLogLevel::REPORT, "Vantrel 1.0 on Linux x86_64, 15.6 GB memory");
    writer.log(TLogLevel::INFO, "TRecovery > scan started");
    writer.log(TLogLevel::REPORT, "Disk: fat_sample.img, 64.00Mb, 131072 blocks of 512 bytes");
    writer.log(TLogLevel::REPORT, "Scan for deleted files: 3 volumes tried, FAT mounted");
    writer.log(TLogLevel::ERROR, "TDisk > read error at block 4711");
    writer.log(TLogLevel::REPORT, "Found 14 files in 4 folders, 2 deleted");
  }
  TFormReport report;
  report.ShowReport(logFile);
  waitFor([&] { return report.isVisible(); });
  QCoreApplication::processEvents();
  saveScreenshot(report.grab().toImage(), "report_scanreport");
  // The printed report beside the pictures, as a PDF.
  const char* dir = std::getenv("VANTREL_SCREENSHOT_DIR");
  // An empty variable counts as unset and falls back to the build folder.
  const std::string pdf = (dir && *dir ? std::string(dir) : buildDir() + "/screenshots") + "/report_printed.pdf";
  report.printDialog = [&](QPrinter& printer) {
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(qs(pdf));
    printer.setPageSize(QPageSize(QPageSize::A4));
    return true;
  };
  report.PrintReport();
  EXPECT_TRUE(FileExistsUNC(pdf));

  TFormScanLog scanLog;
  // Rows 3 and 8 get level 2, the other ten level 4. Row 3, made current below, names block 3 *
  // 4096 = 12288.
  for (int i = 0; i < 12; ++i)
    scanLog.addLogLine(i % 5 == 3 ? 2 : 4, "TRecovery > block " + std::to_string(i * 4096) + " read");
  scanLog.show();
  scanLog.list()->setCurrentRow(3);
  QCoreApplication::processEvents();
  saveScreenshot(scanLog.grab().toImage(), "report_scanlog");

  TFormWipeReport wipe;
  TMemoryStream stream;
  stream.writeString(
      "Vantrel, Wipe report\r\n\r\nVolume: FAT volume\r\nWiped on: 12/13/2026 13:40:00\r\n\r\n"
      "Wipe method: toggled bits (0xAA)\r\n\r\n\r\nFile: /Documents/LETTER.TXT; size: 1234 bytes; wiped\r\n");
  QImage wipeShot;
  // ShowModalReport returns only after the window is closed, so the grab is queued beforehand and
  // runs in the modal event loop. The click on Close at its end is what lets the test go on.
  QTimer::singleShot(0, &wipe, [&] {
    QCoreApplication::processEvents();
    wipeShot = wipe.grab().toImage();
    wipe.ButtonCloseClick();
  });
  wipe.ShowModalReport(&stream, "12-13-2026 13-40-00");
  saveScreenshot(wipeShot, "report_wipereport");

  TBadBlksFrm popup;
  popup.show();
  QCoreApplication::processEvents();
  saveScreenshot(popup.grab().toImage(), "report_badblockpopup");
}

}  // namespace
