// The disk diagnostics page: the surface map with its legend, the start,
// pause, S.M.A.R.T. and bad-block buttons, the read size, the progress bar,
// the status line and the log pane. It owns the surface scanner and handles
// the scanner's five events; the scan runs on this thread inside the start
// (or resume) button's handler, Pause and Stop are handled from the scanner's
// idle event meanwhile. The window hears of it through two signals.
#pragma once

#include <memory>
#include <string>

#include "foundation/logger.h"
#include "ui/wizard/wizardsheet.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace vantrel {

class IDiskDiagsScanner;
class TDisk;
class Tgraphmap;
class TgraphmapLegend;

class TDiskDiagsPage : public TWizardSheet {
  Q_OBJECT

 public:
  explicit TDiskDiagsPage(QStackedWidget* stack);
  ~TDiskDiagsPage() override;

  // The texts of the page in the current language.
  void initTexts();
  // The surface scanner; the page owns it (none: the page says so when entered).
  void setScanner(std::unique_ptr<IDiskDiagsScanner> scanner);
  IDiskDiagsScanner* scanner() const { return fDiags.get(); }
  Tgraphmap* diskMap() const { return fDiskMap; }
  // A pass is reading now.
  bool scanRunning() const;
  // A pass reads or is paused: the page is left by Stop first.
  bool scanActive() const;
  void stopScan();
  // The scanner lets go of its disk (the disk list is about to be re-read), unless it reads.
  void releaseDisk();
  // The page entered for a disk: the map, the read sizes and the buttons made ready.
  void prepare(TDisk* disk);
  // A log line, shown in the pane while a pass reads.
  void showLogLine(TLogLevel level, const std::string& text);

  void ButtonStartStopScanClick();
  void ButtonPauseResumeScanClick();
  void ButtonSMARTClick();
  void ButtonBadBlocksListClick();

 signals:
  // Back may be used (false while a pass reads).
  void goBackAllowed(bool allowed);
  // The bad-block list is to be shown (the options' bad-block manager).
  void badBlockListRequested();

 private:
  void build();
  void progress(double speed, int64_t blockCount, int64_t position);
  void finished();
  void loopEnded();
  void setStatus(const std::string& inner);

  std::unique_ptr<IDiskDiagsScanner> fDiags;
  Tgraphmap* fDiskMap = nullptr;
  TgraphmapLegend* fDiskMapLegend = nullptr;
  QLabel* fTop = nullptr;
  QLabel* fStatus = nullptr;
  QPushButton* fStartStop = nullptr;
  QPushButton* fPauseResume = nullptr;
  QComboBox* fBurst = nullptr;
  QProgressBar* fBar = nullptr;
  QPlainTextEdit* fMemoLog = nullptr;
};

}  // namespace vantrel
