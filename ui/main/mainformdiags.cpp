// The disk diagnostics page: its buttons and the scanner's five events. The
// scan runs on this thread inside the start (or resume) button's handler;
// Pause and Stop are handled from the scanner's idle event meanwhile.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include <cmath>

#include "disk/disks.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "ui/dialogs/pendingdialogs.h"
#include "ui/smart/smartfrm.h"
#include "ui/main/appforms.h"
#include "ui/main/diskdiags.h"
#include "ui/main/mainform.h"
#include "ui/common/pictures.h"
#include "ui/viewers/pendingviewers.h"

namespace vantrel {

namespace {

// Per cent of a position, as the stop and pause texts show it.
int64_t percentOf(int64_t position, int64_t blockCount) {
  // Without a known block count the share is 0, which also avoids a division by zero; both callers
  // pass 0 blocks when the scanner has no disk. Otherwise the result is rounded to the nearest
  // whole number, halves away from zero: position 335 of 1000 gives 33.5 and so 34.
  if (blockCount <= 0) return 0;
  return std::llround(static_cast<double>(position) * 100.0 / static_cast<double>(blockCount));
}

}  // namespace

// Adds the burst combo box and the progress bar to the sheet and wires the buttons. The handlers
// find these widgets again by object name and use the result unchecked, so a name changed here
// must be changed in every findChild call too, and this must have run before a handler or scanner
// event does.
void TMainForm::buildDiagsPage() {
  QWidget* diags = wizardSheet(TWizardPage::DiskDiags);
  auto* startStop = diags->findChild<QPushButton*>("ButtonStartStopScan");
  QWidget* buttonRow = startStop->parentWidget();
  auto* burst = new QComboBox(buttonRow);
  burst->setObjectName("ComboBoxScanBurst");
  // Stays locked until diagsLoopEnded unlocks it: the burst size is chosen between two loops, not
  // during one.
  burst->setEnabled(false);
  buttonRow->layout()->addWidget(burst);
  auto* bar = new QProgressBar(diags);
  bar->setObjectName("ProgressBar1");
  bar->setRange(0, 100);
  bar->setValue(0);
  // Below the buttons, above the status line.
  auto* column = static_cast<QVBoxLayout*>(diags->layout());
  // Inserting at the label's own index pushes the label down by one. With the label at index 2,
  // the bar takes 2 and the label moves to 3.
  column->insertWidget(column->indexOf(diags->findChild<QLabel*>("LabelStatus")), bar);
  diags->findChild<QLabel*>("LabelStatus")->setAlignment(Qt::AlignHCenter);
  connect(startStop, &QPushButton::clicked, this, [this] { ButtonStartStopScanClick(); });
  connect(diags->findChild<QPushButton*>("ButtonPauseResumeScan"), &QPushButton::clicked, this,
          [this] { ButtonPauseResumeScanClick(); });
  connect(diags->findChild<QPushButton*>("ButtonSMART"), &QPushButton::clicked, this, [this] { ButtonSMARTClick(); });
  connect(diags->findChild<QPushButton*>("ButtonBadBlocksList"), &QPushButton::clicked, this,
          [this] { ButtonBadBlocksListClick(); });
  for (const char* name : {"ButtonSMART", "ButtonBadBlocksList"}) diags->findChild<QPushButton*>(name)->setEnabled(true);
}

// Takes ownership of the scanner. Null is allowed and leaves the page inert, since the click
// handlers return early without one. The assignment destroys the previous scanner, so this must
// not be called while that one is still inside runScan. The callbacks capture this form and must
// not be called after it is gone.
void TMainForm::setDiagsScanner(std::unique_ptr<IDiskDiagsScanner> scanner) {
  fDiags = std::move(scanner);
  if (!fDiags) return;
  // 0 stands for "not configured"; zero and negative values leave the scanner's own burst size in
  // place.
  const int64_t burst = ConfigReadInt64("diskdiags", "defaultScanBurstSize", 0);
  if (burst > 0) fDiags->setScanBurstSize(burst);
  // The map pointer is tested at each call, not once here, so the map may be set or dropped after
  // the scanner was installed.
  fDiags->OnBlock = [this](int64_t block, int32_t blockClass) {
    if (fDiskMap) fDiskMap->markBlock(block, blockClass);
  };
  fDiags->OnLoopEnded = [this] { diagsLoopEnded(); };
  fDiags->OnFinished = [this] { diagsFinished(); };
  // A click handled here runs its handler nested inside runScan, on the same call stack. The
  // scanner must therefore still exist when that handler returns.
  fDiags->OnIdle = [] { QCoreApplication::processEvents(); };
  fDiags->OnProgress = [this](double speed, int64_t blockCount, int64_t position) {
    diagsProgress(speed, blockCount, position);
  };
}

bool TMainForm::diagnosticsScanRunning() const { return fDiags && fDiags->isRunning(); }

void TMainForm::setDiagsStatus(const std::string& inner) {
  wizardSheet(TWizardPage::DiskDiags)->findChild<QLabel*>("LabelStatus")->setText(qs(translateFmt("diskdiag_lblstatus", inner)));
}

void TMainForm::ButtonStartStopScanClick() {
  LogFmt(TLogLevel::INFO, "TMainForm.ButtonStartStopScanClick");
  if (!fDiags) return;
  QWidget* page = wizardSheet(TWizardPage::DiskDiags);
  auto* startStop = page->findChild<QPushButton*>("ButtonStartStopScan");
  auto* pauseResume = page->findChild<QPushButton*>("ButtonPauseResumeScan");
  auto* bar = page->findChild<QProgressBar*>("ProgressBar1");
  auto* burst = page->findChild<QComboBox*>("ComboBoxScanBurst");
  // A paused scan counts as active, so this button ends it instead of starting a new one. The
  // paused scan has already left its loop and no further loop end will tidy up, which is why the
  // texts, the Pause button and Go Back are all put back here.
  if (fDiags->isRunning() || fDiags->isPaused()) {
    fDiags->stopScan();
    bar->setValue(0);
    const int64_t blocks = fDiags->getDisk() ? fDiags->getDisk()->getBlockCount() : 0;
    setDiagsStatus(translateFmt("diskdiag_scanstopped", fDiags->position(),
                                std::to_string(percentOf(fDiags->position(), blocks))));
    startStop->setText(qs(translate("diskdiag_startscan")));
    pauseResume->setText(qs(translate("diskdiag_pausescan")));
    pauseResume->setEnabled(false);
    action("ActionGoBack")->setEnabled(true);
    return;
  }
  // Tested before any widget is touched, so a start without a disk leaves the page as it was.
  if (!fDiags->getDisk()) return;
  // Only a fresh start resets the scanner. The resume path calls runScan without this, so that it
  // carries on with the paused scan.
  fDiags->reset();
  fDiags->SetSelectedIdxScanBurstSize(burst->currentIndex());
  bar->setValue(0);
  burst->setEnabled(false);
  startStop->setText(qs(translate("diskdiag_stopscan")));
  pauseResume->setText(qs(translate("diskdiag_pausescan")));
  pauseResume->setEnabled(true);
  if (fDiskMap) {
    // Drops the marks of an earlier scan before the loop reports new blocks through OnBlock.
    fDiskMap->clearItems();
    fDiags->automountLogicalDisk();
    fDiskMap->update();
  }
  // The page cannot be left while the loop runs.
  action("ActionGoBack")->setEnabled(false);
  // Returns only when the loop has ended, so every button state has to be set before this call;
  // anything placed after it would take effect when the scan is over or paused. Go Back is
  // unlocked by a stop or by diagsFinished, and a pause keeps it locked.
  fDiags->runScan();
}

void TMainForm::ButtonPauseResumeScanClick() {
  LogFmt(TLogLevel::INFO, "TMainForm.ButtonPauseResumeScanClick");
  if (!fDiags) return;
  QWidget* page = wizardSheet(TWizardPage::DiskDiags);
  auto* pauseResume = page->findChild<QPushButton*>("ButtonPauseResumeScan");
  // The same button pauses or resumes depending on the scanner's state; in any other state the
  // click does nothing.
  if (fDiags->isRunning()) {
    fDiags->pauseScan();
    pauseResume->setText(qs(translate("diskdiag_resumescan")));
    pauseResume->setEnabled(true);
    const int64_t blocks = fDiags->getDisk() ? fDiags->getDisk()->getBlockCount() : 0;
    setDiagsStatus(
        translateFmt("diskdiag_paused", fDiags->position(), std::to_string(percentOf(fDiags->position(), blocks))));
  } else if (fDiags->isPaused()) {
    // Read again because diagsLoopEnded unlocked the combo box at the pause and the user may have
    // picked another size since.
    fDiags->SetSelectedIdxScanBurstSize(page->findChild<QComboBox*>("ComboBoxScanBurst")->currentIndex());
    pauseResume->setText(qs(translate("diskdiag_pausescan")));
    pauseResume->setEnabled(true);
    page->findChild<QComboBox*>("ComboBoxScanBurst")->setEnabled(false);
    LogFmt(TLogLevel::INFO, "Resuming disk diagnostic scan");
    // The rest of the scan now runs inside this click, up to the next pause, stop or end.
    fDiags->runScan();
  }
}

void TMainForm::ButtonSMARTClick() {
  LogFmt(TLogLevel::INFO, "TMainForm.ButtonSMARTClick");
  if (!fDiags || !fDiags->getDisk()) return;
  if (TFormSMART* smart = AppForms().FormSMART.get()) {
    smart->SetDisk(fDiags->getDisk());
    smart->show();
    smart->raise();
  }
}

void TMainForm::ButtonBadBlocksListClick() {
  LogFmt(TLogLevel::INFO, "TMainForm.ButtonBadBlocksListClick");
  if (!fDiags) return;
  // The start page has to be set before the options are opened. The bad blocks are marked and the
  // map repainted only after that call.
  fOptionsStartPage = "TabSheetBadBlockManager";
  ActionOptionsExecute(true);
  fDiags->markBadBlocks();
  if (fDiskMap) fDiskMap->update();
}

void TMainForm::diagsProgress(double speed, int64_t blockCount, int64_t position) {
  QWidget* page = wizardSheet(TWizardPage::DiskDiags);
  // A 1-block disk has no last-but-one block to divide by.
  const int64_t last = blockCount - 1;
  // Dividing by the last index lets the bar reach 100 on the last block: of 5 blocks, position 4
  // gives 4 * 100 / 4 = 100, where percentOf would give 80. The clamp holds a position past the
  // end at 100. A count of 0 or 1 also shows 100.
  const int32_t percent =
      last > 0 ? static_cast<int32_t>(std::clamp<int64_t>(std::llround(position * 100.0 / last), 0, 100)) : 100;
  setDiagsStatus(translateFmt("diskdiag_progress", position, blockCount, std::to_string(percent), speed));
  page->findChild<QProgressBar*>("ProgressBar1")->setValue(percent);
  if (fDiskMap) fDiskMap->update();
  // Paints the new values, but also delivers clicks: Pause or Stop may run in here and overwrite
  // the status text just set. Code added after this line must not assume that the scan is still
  // running.
  QCoreApplication::processEvents();
}

void TMainForm::diagsFinished() {
  QWidget* page = wizardSheet(TWizardPage::DiskDiags);
  TDisk* disk = fDiags ? fDiags->getDisk() : nullptr;
  const int64_t blocks = disk ? disk->getBlockCount() : 0;
  // Multiplied in 64 bits, as disk sizes exceed 32: 512 bytes times 1953525168 blocks is
  // 1000204886016. Without a disk both factors are 0.
  const int64_t size = disk ? static_cast<int64_t>(disk->getBlockSize()) * blocks : 0;
  setDiagsStatus(translateFmt("diskdiag_scanfinished", FormatSize(size), blocks));
  // The whole surface was read: the bar stays full until the next start.
  page->findChild<QProgressBar*>("ProgressBar1")->setValue(100);
  page->findChild<QPushButton*>("ButtonStartStopScan")->setText(qs(translate("diskdiag_startscan")));
  auto* pauseResume = page->findChild<QPushButton*>("ButtonPauseResumeScan");
  pauseResume->setText(qs(translate("diskdiag_pausescan")));
  pauseResume->setEnabled(false);
  // Has to happen here, because diagsLoopEnded does not unlock Go Back.
  action("ActionGoBack")->setEnabled(true);
  if (fDiskMap) fDiskMap->update();
  QCoreApplication::processEvents();
}

// Handles the end of a loop whatever ended it, and tells the cases apart by asking the scanner,
// whose paused state must therefore be set before it raises the event. After a pause the start
// button keeps its stop text, since the paused scan can still be stopped.
void TMainForm::diagsLoopEnded() {
  QWidget* page = wizardSheet(TWizardPage::DiskDiags);
  if (fDiskMap) fDiskMap->update();
  page->findChild<QComboBox*>("ComboBoxScanBurst")->setEnabled(true);
  auto* pauseResume = page->findChild<QPushButton*>("ButtonPauseResumeScan");
  if (fDiags && fDiags->isPaused()) {
    pauseResume->setText(qs(translate("diskdiag_resumescan")));
    pauseResume->setEnabled(true);
  } else {
    pauseResume->setText(qs(translate("diskdiag_pausescan")));
    pauseResume->setEnabled(false);
    page->findChild<QPushButton*>("ButtonStartStopScan")->setText(qs(translate("diskdiag_startscan")));
  }
  QCoreApplication::processEvents();
}

}  // namespace vantrel
