/*
 * Runs a disk surface scan from a wizard page: button clicks go to the scanner, and the scanner's
 * callbacks paint the map, the bar and the status line. A scanner is handed over with setScanner,
 * prepare then gives it and the map a disk, and only then can a scan start. Whether the scanner is
 * running or paused decides what the start and pause buttons do, so the page keeps no scan state
 * of its own. Several callbacks process pending events, so a click may be handled while a callback
 * is still in progress.
 */
#include "ui/wizard/diagspage.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTime>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "disk/disks.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/utils.h"
#include "ui/common/pictures.h"
#include "ui/main/appforms.h"
#include "ui/main/diskdiags.h"
#include "ui/smart/smartfrm.h"
#include "ui/viewers/graphmap.h"
#include "ui/viewers/pendingviewers.h"

namespace vantrel {

namespace {

// Per cent of a position, as the stop and pause texts show it.
int64_t percentOf(int64_t position, int64_t blockCount) {
  // With no disk the callers pass a count of 0, which gives 0 per cent instead of a division by
  // zero.
  if (blockCount <= 0) return 0;
  // Measures against the block count, not the last block: position 4 of 5 gives 80. The
  // multiplication is done in double, so a large position cannot overflow an integer.
  return std::llround(static_cast<double>(position) * 100.0 / static_cast<double>(blockCount));
}

}  // namespace

TDiskDiagsPage::TDiskDiagsPage(QStackedWidget* stack) : TWizardSheet(stack, "TabSheetWizardDiskDiags") { build(); }

TDiskDiagsPage::~TDiskDiagsPage() = default;

void TDiskDiagsPage::build() {
  fTop = AddSheetLabel(this, "LabelDiskDiagsTop");
  for (const char* name : {"PanelDiskMap", "PanelDiskMapLegend"}) {
    QFrame* p = AddSheetPanel(this, name);
    new QVBoxLayout(p);
    p->layout()->setContentsMargins(0, 0, 0, 0);
  }
  auto* mapPanel = findChild<QWidget*>("PanelDiskMap");
  auto* legendPanel = findChild<QWidget*>("PanelDiskMapLegend");
  mapPanel->setMinimumHeight(160);
  fDiskMap = new Tgraphmap(mapPanel);
  mapPanel->layout()->addWidget(fDiskMap);
  fDiskMapLegend = new TgraphmapLegend(legendPanel);
  legendPanel->layout()->addWidget(fDiskMapLegend);

  auto* buttons = new QWidget(this);
  auto* row = new QHBoxLayout(buttons);
  for (const char* name : {"ButtonStartStopScan", "ButtonPauseResumeScan", "ButtonSMART", "ButtonBadBlocksList"}) {
    auto* b = new QPushButton(buttons);
    b->setObjectName(name);
    // Every button starts disabled. The last two are enabled at the end of build, while start
    // waits for prepare and pause for a started scan.
    b->setEnabled(false);
    row->addWidget(b);
  }
  AddSheetLabel(buttons, "LabelBurstSize");
  fBurst = new QComboBox(buttons);
  fBurst->setObjectName("ComboBoxScanBurst");
  fBurst->setEnabled(false);
  row->addWidget(fBurst);
  layout()->addWidget(buttons);
  fBar = new QProgressBar(this);
  fBar->setObjectName("ProgressBar1");
  fBar->setRange(0, 100);
  fBar->setValue(0);
  layout()->addWidget(fBar);
  fStatus = AddSheetLabel(this, "LabelStatus");
  fStatus->setAlignment(Qt::AlignHCenter);
  fMemoLog = new QPlainTextEdit(this);
  fMemoLog->setObjectName("MemoLog");
  fMemoLog->setReadOnly(true);
  layout()->addWidget(fMemoLog);

  // The buttons are fetched back by object name, so these strings must match the list in the loop
  // above.
  fStartStop = buttons->findChild<QPushButton*>("ButtonStartStopScan");
  fPauseResume = buttons->findChild<QPushButton*>("ButtonPauseResumeScan");
  auto* smart = buttons->findChild<QPushButton*>("ButtonSMART");
  auto* badBlocks = buttons->findChild<QPushButton*>("ButtonBadBlocksList");
  connect(fStartStop, &QPushButton::clicked, this, [this] { ButtonStartStopScanClick(); });
  connect(fPauseResume, &QPushButton::clicked, this, [this] { ButtonPauseResumeScanClick(); });
  connect(smart, &QPushButton::clicked, this, [this] { ButtonSMARTClick(); });
  connect(badBlocks, &QPushButton::clicked, this, [this] { ButtonBadBlocksListClick(); });
  smart->setEnabled(true);
  badBlocks->setEnabled(true);
}

// Start and pause get their idle captions whatever the scanner is doing, so this belongs before a
// scan. The top line gets its plain text here, and prepare later adds the block figure to it.
void TDiskDiagsPage::initTexts() {
  fTop->setText(qs(translate("diskdiag_disksurface")));
  for (const auto& [name, id] : std::vector<std::pair<const char*, const char*>>{
           {"ButtonStartStopScan", "diskdiag_startscan"},
           {"ButtonPauseResumeScan", "diskdiag_pausescan"},
           {"ButtonSMART", "diskdiag_runsmart"},
           {"ButtonBadBlocksList", "diskdiag_badblocks"}})
    findChild<QPushButton*>(name)->setText(qs(translate(id)));
  findChild<QLabel*>("LabelBurstSize")->setText(qs(translate("diskdiag_scanburstsize")));
}

// Takes ownership and frees any earlier scanner. The callbacks capture this page, which owns the
// scanner they are stored in. A null scanner is accepted, and the other methods check for it.
void TDiskDiagsPage::setScanner(std::unique_ptr<IDiskDiagsScanner> scanner) {
  fDiags = std::move(scanner);
  if (!fDiags) return;
  const int64_t burst = ConfigReadInt64("diskdiags", "defaultScanBurstSize", 0);
  // A missing or non-positive setting leaves the scanner's own burst size in place.
  if (burst > 0) fDiags->setScanBurstSize(burst);
  fDiags->OnBlock = [this](int64_t block, int32_t blockClass) { fDiskMap->markBlock(block, blockClass); };
  fDiags->OnLoopEnded = [this] { loopEnded(); };
  fDiags->OnFinished = [this] { finished(); };
  // Keeps the window responsive, and lets clicks on stop and pause through, while the scanner
  // waits.
  fDiags->OnIdle = [] { QCoreApplication::processEvents(); };
  fDiags->OnProgress = [this](double speed, int64_t blockCount, int64_t position) {
    progress(speed, blockCount, position);
  };
}

bool TDiskDiagsPage::scanRunning() const { return fDiags && fDiags->isRunning(); }

// A paused scan counts as active but not as running.
bool TDiskDiagsPage::scanActive() const { return fDiags && (fDiags->isRunning() || fDiags->isPaused()); }

void TDiskDiagsPage::stopScan() {
  if (fDiags) fDiags->stopScan();
}

void TDiskDiagsPage::releaseDisk() {
  // Does nothing while a scan runs, so the scan must be stopped first. Once the disk is cleared,
  // the start button has no effect until prepare supplies another.
  if (fDiags && !fDiags->isRunning()) fDiags->setDisk(nullptr);
}

void TDiskDiagsPage::prepare(TDisk* disk) {
  // A null disk leaves the page exactly as it was.
  if (!disk) return;
  fDiskMap->setDisk(disk);
  fDiskMap->clearItems();
  if (fDiags) {
    fDiags->setDisk(disk);
    std::vector<std::string> sizes;
    // Fills the list of sizes and returns the index of the one to select, so the combo box must
    // hold the entries before that index is set.
    const int32_t current = fDiags->fillScanBurstSizeList(sizes);
    fBurst->clear();
    for (const std::string& size : sizes) fBurst->addItem(qs(size));
    fBurst->setCurrentIndex(current);
    fBurst->setEnabled(true);
    fDiags->automountLogicalDisk();
    fStartStop->setEnabled(true);
    fStartStop->setText(qs(translate("diskdiag_startscan")));
  } else {
    LogNotThereYet("TRecoveryDiags", "disk diagnostics page");
  }
  fDiskMap->update();
  fBar->setValue(0);
  fPauseResume->setText(qs(translate("diskdiag_pausescan")));
  fPauseResume->setEnabled(false);
  fStatus->clear();
  fMemoLog->clear();
  // blocksPerCell is read from the map, so this comes after the map has received its disk.
  fTop->setText(qs(translate("diskdiag_disksurface") + ", " + translateFmt("diskdiag_blsize", fDiskMap->blocksPerCell())));
}

void TDiskDiagsPage::showLogLine(TLogLevel level, const std::string& text) {
  // Lines that arrive while the scan is paused or stopped are not shown.
  if (!scanRunning()) return;
  // Bounds the pane by emptying it whole: once it holds 1001 text blocks, the next line clears it
  // and becomes the first.
  if (fMemoLog->blockCount() > 1000) fMemoLog->clear();
  // The level is padded to eight characters, so a four-letter name gets four spaces and the
  // messages line up.
  fMemoLog->appendPlainText(QTime::currentTime().toString(Qt::TextDate) + qs(Format(" %-8s:  ", LogLevelName(level))) +
                            qs(text));
  // The pane follows the newest line.
  fMemoLog->verticalScrollBar()->setValue(fMemoLog->verticalScrollBar()->maximum());
}

void TDiskDiagsPage::setStatus(const std::string& inner) {
  fStatus->setText(qs(translateFmt("diskdiag_lblstatus", inner)));
}

void TDiskDiagsPage::ButtonStartStopScanClick() {
  LogFmt(TLogLevel::INFO, "TMainForm.ButtonStartStopScanClick");
  if (!fDiags) return;
  // One button both starts and stops. A paused scan takes the stop branch too, so it has to be
  // ended before a new one can start.
  if (fDiags->isRunning() || fDiags->isPaused()) {
    fDiags->stopScan();
    fBar->setValue(0);
    // With no disk the count is 0, and percentOf turns that into 0 per cent.
    const int64_t blocks = fDiags->getDisk() ? fDiags->getDisk()->getBlockCount() : 0;
    setStatus(translateFmt("diskdiag_scanstopped", fDiags->position(),
                           std::to_string(percentOf(fDiags->position(), blocks))));
    fStartStop->setText(qs(translate("diskdiag_startscan")));
    fPauseResume->setText(qs(translate("diskdiag_pausescan")));
    fPauseResume->setEnabled(false);
    emit goBackAllowed(true);
    return;
  }
  if (!fDiags->getDisk()) return;
  // A start begins afresh: the scanner is reset here and the map is cleared below. Resuming from a
  // pause does neither.
  fDiags->reset();
  fDiags->SetSelectedIdxScanBurstSize(fBurst->currentIndex());
  fBar->setValue(0);
  // Locked for as long as the loop runs; loopEnded opens it again.
  fBurst->setEnabled(false);
  fStartStop->setText(qs(translate("diskdiag_stopscan")));
  fPauseResume->setText(qs(translate("diskdiag_pausescan")));
  fPauseResume->setEnabled(true);
  fDiskMap->clearItems();
  fDiags->automountLogicalDisk();
  fDiskMap->update();
  // The page cannot be left while the loop runs.
  emit goBackAllowed(false);
  // Comes last, so that the buttons, the map and the back lock are already in their running state
  // when the first callback arrives.
  fDiags->runScan();
}

void TDiskDiagsPage::ButtonPauseResumeScanClick() {
  LogFmt(TLogLevel::INFO, "TMainForm.ButtonPauseResumeScanClick");
  if (!fDiags) return;
  if (fDiags->isRunning()) {
    // Pausing does not emit goBackAllowed, so the page stays locked until the scan is stopped or
    // finishes.
    fDiags->pauseScan();
    fPauseResume->setText(qs(translate("diskdiag_resumescan")));
    fPauseResume->setEnabled(true);
    const int64_t blocks = fDiags->getDisk() ? fDiags->getDisk()->getBlockCount() : 0;
    setStatus(translateFmt("diskdiag_paused", fDiags->position(), std::to_string(percentOf(fDiags->position(), blocks))));
  } else if (fDiags->isPaused()) {
    // loopEnded leaves the burst box open during a pause, so a size chosen in the meantime takes
    // effect here. The map is not cleared and keeps the blocks marked so far.
    fDiags->SetSelectedIdxScanBurstSize(fBurst->currentIndex());
    fPauseResume->setText(qs(translate("diskdiag_pausescan")));
    fPauseResume->setEnabled(true);
    fBurst->setEnabled(false);
    LogFmt(TLogLevel::INFO, "Resuming disk diagnostic scan");
    fDiags->runScan();
  }
}

void TDiskDiagsPage::ButtonSMARTClick() {
  LogFmt(TLogLevel::INFO, "TMainForm.ButtonSMARTClick");
  if (!fDiags || !fDiags->getDisk()) return;
  // If the form has not been created, the click does nothing. raise brings a window that is
  // already open to the front.
  if (TFormSMART* smart = AppForms().FormSMART.get()) {
    smart->SetDisk(fDiags->getDisk());
    smart->show();
    smart->raise();
  }
}

void TDiskDiagsPage::ButtonBadBlocksListClick() {
  LogFmt(TLogLevel::INFO, "TMainForm.ButtonBadBlocksListClick");
  if (!fDiags) return;
  // Directly connected receivers finish before the scanner marks the blocks and the map is
  // repainted.
  emit badBlockListRequested();
  fDiags->markBadBlocks();
  fDiskMap->update();
}

void TDiskDiagsPage::progress(double speed, int64_t blockCount, int64_t position) {
  // A 1-block disk has no last-but-one block to divide by.
  const int64_t last = blockCount - 1;
  // Divides by the last block's index so that the final block reads as full: with 5 blocks,
  // position 2 gives 50 and position 4 gives 100. Position 5 would give 125 and is clamped to 100,
  // the top of the bar's range.
  const int32_t percent =
      last > 0 ? static_cast<int32_t>(std::clamp<int64_t>(std::llround(position * 100.0 / last), 0, 100)) : 100;
  setStatus(translateFmt("diskdiag_progress", position, blockCount, std::to_string(percent), speed));
  fBar->setValue(percent);
  fDiskMap->update();
  // A click on stop or pause can be handled inside this call, before control returns to the
  // scanner. Nothing after it relies on the scan still running.
  QCoreApplication::processEvents();
}

void TDiskDiagsPage::finished() {
  // Without a disk both the size and the block count are reported as 0.
  TDisk* disk = fDiags ? fDiags->getDisk() : nullptr;
  const int64_t blocks = disk ? disk->getBlockCount() : 0;
  const int64_t size = disk ? static_cast<int64_t>(disk->getBlockSize()) * blocks : 0;
  setStatus(translateFmt("diskdiag_scanfinished", FormatSize(size), blocks));
  // The whole surface was read: the bar stays full until the next start.
  fBar->setValue(100);
  fStartStop->setText(qs(translate("diskdiag_startscan")));
  fPauseResume->setText(qs(translate("diskdiag_pausescan")));
  fPauseResume->setEnabled(false);
  emit goBackAllowed(true);
  fDiskMap->update();
  QCoreApplication::processEvents();
}

// Serves both a pause and a real end, told apart by isPaused. After a pause the start button keeps
// its stop caption, since the scan can still be ended. Unlocking the way back is left to finished
// and to the stop click.
void TDiskDiagsPage::loopEnded() {
  fDiskMap->update();
  fBurst->setEnabled(true);
  if (fDiags && fDiags->isPaused()) {
    fPauseResume->setText(qs(translate("diskdiag_resumescan")));
    fPauseResume->setEnabled(true);
  } else {
    fPauseResume->setText(qs(translate("diskdiag_pausescan")));
    fPauseResume->setEnabled(false);
    fStartStop->setText(qs(translate("diskdiag_startscan")));
  }
  QCoreApplication::processEvents();
}

}  // namespace vantrel
