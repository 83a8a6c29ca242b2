/*
 * Shows the progress of a long job in front of the main window: texts, a percentage with the
 * estimated time left, a log list that folds out, and Pause and Cancel, which reach the owner
 * through callbacks. Texts and the picture name are set before a showing; showEvent puts them on
 * screen, then resets the state and the clock for the run. fCanClose blocks closing until Cancel
 * or Close() allows it. fQuestion marks a hide and show in the middle of a run, which must leave
 * the state alone.
 */
#include "ui/main/progressfrm.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QWindowStateChangeEvent>

#include <cmath>

#include "foundation/format.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"
#include "platform/processes.h"
#include "ui/common/pictures.h"

namespace vantrel {

TProgressForm::TProgressForm(QWidget* owner) : QDialog(owner) {
  LogFmt(TLogLevel::INFO, "TProgressForm.Create");
  setObjectName("ProgressForm");
  // Set first, because resetState() below calls setProgress(), which reads the clock.
  fClock = &NowDateTime;
  // Single border with the system menu and the minimise box; it stays on top.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);

  // The form is the parent of each widget made here, so Qt deletes them with it.
  auto label = [this](const char* name, QRect geometry) {
    auto* l = new QLabel(this);
    l->setObjectName(name);
    l->setGeometry(geometry);
    return l;
  };
  Image1 = label("Image1", QRect(12, 12, 64, 64));
  Image1->setAlignment(Qt::AlignCenter);
  Label1 = label("Label1", QRect(88, 10, 483, 26));
  QFont f1("Verdana");
  f1.setPixelSize(15);
  Label1->setFont(f1);
  Label1->setWordWrap(true);
  Label2 = label("Label2", QRect(88, 38, 483, 36));
  QFont f2 = font();
  f2.setPixelSize(13);
  Label2->setFont(f2);
  Label2->setWordWrap(true);
  Label2->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  LabelProgress = label("LabelProgress", QRect(88, 78, 483, 18));
  LabelProgress->setAlignment(Qt::AlignCenter);
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setGeometry(88, 98, 483, 20);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setTextVisible(false);
  Label3 = label("Label3", QRect(88, 122, 483, 18));
  Label4 = label("Label4", QRect(88, 144, 483, 18));
  Label5 = label("Label5", QRect(88, 164, 483, 18));
  CheckBoxLog = new QCheckBox(this);
  CheckBoxLog->setObjectName("CheckBoxLog");
  CheckBoxLog->setGeometry(12, 226, 250, 22);
  BitBtnPause = new QPushButton(this);
  BitBtnPause->setObjectName("BitBtnPause");
  BitBtnPause->setGeometry(326, 220, 118, 32);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then press
  // Pause or Cancel.
  BitBtnPause->setAutoDefault(false);
  BitBtnCancel = new QPushButton(this);
  BitBtnCancel->setObjectName("BitBtnCancel");
  BitBtnCancel->setGeometry(453, 220, 118, 32);
  BitBtnCancel->setAutoDefault(false);
  ListBoxLog = new QListWidget(this);
  ListBoxLog->setObjectName("ListBoxLog");
  // The top of the list is kDesignHeight - kLogListHeight - 10, the same value as
  // fCollapsedHeight, so the collapsed window ends exactly where the list begins. Change both
  // together.
  ListBoxLog->setGeometry(12, kDesignHeight - kLogListHeight - 10, kDesignWidth - 24, kLogListHeight);
  ListBoxLog->setSelectionMode(QAbstractItemView::SingleSelection);
  // Every line is one text line: the list need not measure each one, which
  // keeps an append fast while a scan reports many lines.
  ListBoxLog->setUniformItemSizes(true);
  ListBoxLog->setContextMenuPolicy(Qt::CustomContextMenu);
  ListBoxLog->installEventFilter(this);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  MenuItemNextError = PopupMenu1->addAction(QString());
  MenuItemNextError->setObjectName("MenuItemNextError");
  MenuItemCopyToClipboard = PopupMenu1->addAction(QString());
  MenuItemCopyToClipboard->setObjectName("MenuItemCopyToClipboard");
  MenuItemCopyToClipboard->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
  // A widget shortcut works only while a widget holding the action has the focus. That is why the
  // action is added to the list as well as to the menu.
  MenuItemCopyToClipboard->setShortcutContext(Qt::WidgetShortcut);
  ListBoxLog->addAction(MenuItemCopyToClipboard);
  MenuItemScrolling = PopupMenu1->addAction(QString());
  MenuItemScrolling->setObjectName("MenuItemScrolling");
  MenuItemOpenLogPath = PopupMenu1->addAction(QString());
  MenuItemOpenLogPath->setObjectName("MenuItemOpenLogPath");

  connect(BitBtnPause, &QPushButton::clicked, this, [this] { BitBtnPauseClick(); });
  connect(BitBtnCancel, &QPushButton::clicked, this, [this] { BitBtnCancelClick(); });
  connect(CheckBoxLog, &QCheckBox::toggled, this, [this] { CheckBoxLogClick(); });
  connect(ListBoxLog, &QListWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { PopupMenu1->popup(ListBoxLog->viewport()->mapToGlobal(p)); });
  connect(ListBoxLog, &QListWidget::currentRowChanged, this, [this](int row) {
    updateLogHint(ListBoxLog);
    // A selection the user makes is remembered while the log follows the user.
    if (!fSelecting && fFollowLog) fHeldLogIndex = row;
  });
  connect(MenuItemNextError, &QAction::triggered, this, [this] {
    if (isVisible()) selectNextErrorLine(ListBoxLog);
  });
  connect(MenuItemCopyToClipboard, &QAction::triggered, this, [this] { MenuItemCopyToClipboardClick(); });
  connect(MenuItemScrolling, &QAction::triggered, this, [this] { MenuItemScrollingClick(); });
  connect(MenuItemOpenLogPath, &QAction::triggered, this, [this] { MenuItemOpenLogPathClick(); });

  // Needs the labels, the bar, both buttons and the clock, so it comes after all of them are made.
  resetState();
  FormCreate();
  LogFmt(TLogLevel::INFO, "TProgressForm.Create done");
}

TProgressForm::~TProgressForm() = default;

void TProgressForm::FormCreate() {
  LoadPNG5(BitBtnCancel, "cancel");
  LoadPNG5(BitBtnPause, "pause");
  BitBtnCancel->setText(qs(translate("progressfrm_btncancel")));
  BitBtnPause->setText(qs(translate("progressfrm_btnpause")));
  CheckBoxLog->setText(qs(translate("progressfrm_checkboxlog")));
  ListBoxLog->setToolTip(qs(translate("progressfrm_listboxloghint")));
  MenuItemNextError->setText(qs(translate("popupmenuprogress_nexterr")));
  MenuItemOpenLogPath->setText(qs(translate("popupmenuprogress_openlogpath")));
  MenuItemScrolling->setText(qs(translate("popupmenuprogress_scrollstopstart")));
  MenuItemCopyToClipboard->setText(qs(translate("popupmenuprogress_copy")));
  // The window has a fixed size and only switches between these two heights, in CheckBoxLogClick.
  // It starts collapsed with the list hidden, to match the unchecked box.
  fExpandedHeight = kDesignHeight;
  fCollapsedHeight = kDesignHeight - kLogListHeight - 10;
  setFixedSize(kDesignWidth, fCollapsedHeight);
  ListBoxLog->hide();
}

// Runs in the constructor, at the start of a new showing and at its end. It empties the stored
// texts but not the labels, so showEvent can fill the labels first and call this afterwards. Texts
// for the next showing must be set after the last one was hidden, or they are lost here.
void TProgressForm::resetState() {
  fImageName.clear();
  fOperationText.clear();
  fStatusText.clear();
  fDetailText.clear();
  fDetailText2.clear();
  fPaused = false;
  fCancelled = false;
  // Besides showing 0.00 %, this reads the clock and may set the starting point for the estimate.
  setProgress(0);
  fCanClose = false;
  BitBtnPause->setEnabled(true);
  BitBtnCancel->setEnabled(true);
}

// ---- texts ------------------------------------------------------------------------

void TProgressForm::setOperationText(const std::string& text) {
  // Kept in the field as well as the label, because showEvent writes the label again from the
  // field. The three setters below work the same way.
  fOperationText = text;
  Label1->setText(qs(text));
}

void TProgressForm::setStatusText(const std::string& text) {
  fStatusText = text;
  Label2->setText(qs(text));
}

void TProgressForm::setDetailText(const std::string& text) {
  fDetailText = text;
  Label4->setText(qs(text));
}

void TProgressForm::setDetailText2(const std::string& text) {
  fDetailText2 = text;
  Label5->setText(qs(text));
}

// ---- progress and time ------------------------------------------------------------

void TProgressForm::setClock(std::function<double()> clock) { fClock = clock ? std::move(clock) : &NowDateTime; }

void TProgressForm::restartStopWatch() {
  // The clock counts in days, as the factor 86400000 for milliseconds in setProgress shows.
  fWatchStart = fClock();
  fStopWatch.setStamps(fWatchStart, fWatchStart);
  // A negative value means that no percentage has been reported yet; the next one becomes the
  // starting point of the rate.
  fPercentAtWatchStart = -1;
}

// Moves only the end stamp. A later setProgress() sets it again, so the watch is not held by this
// call.
void TProgressForm::stopStopWatch() { fStopWatch.setStamps(fWatchStart, fClock()); }

// Takes seconds and picks the largest unit that gives at least 1; below a minute it stays with
// seconds. 90 becomes 1.5 minutes, and 5400 becomes 1.5 hours.
std::string TProgressForm::durationText(double s) {
  if (s < 60) return translateFmt("progressfrm_seconds", s);
  if (s < 3600) return translateFmt("progressfrm_minutes", s / 60);
  if (s < 86400) return translateFmt("progressfrm_hours", s / 3600);
  return translateFmt("progressfrm_days", s / 86400);
}

// Exactly -1 means that the progress is unknown: the bar runs as a marquee, the texts are cleared
// and the watch starts again, so time spent in this state does not count in the later estimate.
// Other values update the label, the bar and the times.
void TProgressForm::setProgress(double percent) {
  if (percent == -1) {
    LabelProgress->clear();
    Label3->clear();
    ProgressBar1->setRange(0, 0);  // marquee
    restartStopWatch();
    return;
  }
  LabelProgress->setText(qs(Format("%.2f %%", percent)));
  ProgressBar1->setRange(0, 100);
  // The bar takes whole numbers within its range: 99.6 fills it to 100 while the label still says
  // 99.60 %.
  ProgressBar1->setValue(static_cast<int>(std::clamp<long>(std::lround(percent), 0, 100)));
  const double now = fClock();
  fStopWatch.setStamps(fWatchStart, now);
  const int64_t elapsed = fStopWatch.elapsedSeconds();
  // The rate is that of this run of the job: a resumed scan, or one paused
  // and resumed, did the part before its start at another time.
  if (fPercentAtWatchStart < 0 || percent < fPercentAtWatchStart) {
    fPercentAtWatchStart = percent;
    fStampAtWatchStart = now;
  }
  const double done = percent - fPercentAtWatchStart;
  double remaining = 0;
  // The time taken is counted in milliseconds: in whole seconds the progress
  // made within the second of the first report took none, and a scan at 8 %
  // said 0 seconds were left.
  const double took = std::round((now - fStampAtWatchStart) * 86400000.0) / 1000.0;
  if (done > 0 && took > 0) {
    // For a scan resumed at 40 % that reaches 45 % after 10 seconds, this gives 10 * 55 / 5 = 110
    // seconds. The lower bound keeps a percentage above 100 from giving a negative time.
    remaining = std::max(0.0, took * (100.0 - percent) / done);
  } else if (percent > 0) {
    // Nothing timed since the first report yet: the rate of the whole run.
    // A fresh scan's first report comes at a few percent after its start
    // (5 % at 2 s on a memory card), which said 0 seconds were left.
    const double all = std::round((now - fWatchStart) * 86400000.0) / 1000.0;
    // With 5 % after 2 seconds this gives 2 * 95 / 5 = 38 seconds. At 0 % neither branch runs,
    // which avoids a division by zero, and the time left shows as 0.
    remaining = std::max(0.0, all * (100.0 - percent) / percent);
  }
  Label3->setText(qs(translateFmt("progressfrm_estimatedelapsedtime", durationText(remaining),
                                  durationText(static_cast<double>(elapsed)))));
}

// ---- log list -----------------------------------------------------------------------

void TProgressForm::addLogLine(int32_t level, const std::string& text) {
  // Lines that arrive while the form is hidden, also for a question, or after Close() are dropped
  // and not kept for later.
  if (text.empty() || !isVisible() || fClosing) return;
  // -1 tells appendLogLine to select the newest line; otherwise it selects the held row again.
  const int32_t held = fFollowLog ? -1 : fHeldLogIndex;
  try {
    // Changing the current row emits currentRowChanged at once. The flag keeps that handler from
    // taking the change for a choice of the user, and it must be cleared on the failure path too.
    fSelecting = true;
    appendLogLine(level, text, ListBoxLog, held);
  } catch (...) {
    // A line that cannot be added is dropped.
  }
  fSelecting = false;
}

void TProgressForm::appendLogLine(int32_t level, const std::string& text, QListWidget* list, int32_t held) {
  if (!list) return;
  // Checked before the new line is added, so the list can reach kLogCap + 1 rows. takeItem gives
  // up ownership, hence the delete.
  if (list->count() > kLogCap) {
    delete list->takeItem(0);
    if (held >= 1) --held;
  }
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == '|') continue;
    // Compares with the last character kept, not the last one read, so "a | b" becomes "a b": the
    // bar is skipped and the second space then follows a space.
    if (c == ' ' && !clean.empty() && clean.back() == ' ') continue;
    clean += c;
  }
  // Only the name is looked up with the clamped level; the item stores the level as given, and
  // selectNextErrorLine compares that one.
  const TLogLevel l = static_cast<TLogLevel>(std::clamp(level, 0, 6));
  // Log lines name what was read from the disk; the log keeps such names
  // whole but for their control characters, so a right-to-left override in
  // one would turn the rest of its line around here, and a line separator
  // break it: they show as "?", as in the views.
  auto* item = new QListWidgetItem(qs(std::string(LogLevelName(l)) + ": ") + ShownName(clean));
  item->setData(Qt::UserRole, level);
  list->addItem(item);
  // Setting the current row also scrolls it into view.
  if (held >= 0 && held < list->count()) list->setCurrentRow(held);
  // A hidden list is not scrolled: its current row stays until a line arrives while it is shown.
  if (list->count() > 0 && list->isVisible() && held < 0) list->setCurrentRow(list->count() - 1);
}

// Goes to the first error below the current row and wraps round to the topmost one. With errors in
// rows 2 and 7, row 4 leads to 7 and row 7 leads to 2. Without a current row or an error nothing
// changes.
void TProgressForm::selectNextErrorLine(QListWidget* list) {
  if (!list || list->count() == 0 || list->currentRow() < 0) return;
  const int selected = list->currentRow();
  int first = -1;
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->data(Qt::UserRole).toInt() != static_cast<int>(TLogLevel::ERROR)) continue;
    if (first < 0) first = i;
    if (i > selected) {
      list->setCurrentRow(i);
      return;
    }
  }
  if (first >= 0) list->setCurrentRow(first);
}

// Shows the current line in full as the tool tip, and falls back to the general hint when no row
// is selected or its text is empty.
void TProgressForm::updateLogHint(QListWidget* list) {
  if (!list) return;
  const int row = list->currentRow();
  QString hint;
  if (row >= 0 && row < list->count()) hint = list->item(row)->text();
  if (hint.isEmpty()) hint = qs(translate("progressfrm_listboxloghint"));
  list->setToolTip(hint);
}

void TProgressForm::MenuItemCopyToClipboardClick() {
  try {
    QString all;
    // Copies the whole list, whatever row is selected.
    for (int i = 0; i < ListBoxLog->count(); ++i) all += ListBoxLog->item(i)->text() + "\n";
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(all);
  } catch (...) {
  }
}

void TProgressForm::MenuItemOpenLogPathClick() {
  LogFmt(TLogLevel::INFO, "TProgressForm.MenuItemOpenLogPathClick");
  TLogger* logger = GetLogger();
  if (!logger) return;
  // Flushed first, so that lines still in a buffer are in the file when the user opens it.
  logger->flushFileSinks();
  // The cast gives null when there is no such sink, and then nothing is opened.
  if (auto* sink = dynamic_cast<TTextFileLogSink*>(logger->getSinkByClassName("TTextFileLogSink"))) {
    try {
      ShowFileInExplorer(sink->fileName());
    } catch (const std::exception& e) {
      LogFmt(TLogLevel::ERROR, "TProgressForm.MenuItemOpenLogPathClick: %s", std::string(e.what()));
    }
  }
}

void TProgressForm::MenuItemScrollingClick() {
  fFollowLog = !fFollowLog;
  // Notes the row selected now. It is the row held when following is switched off again, unless
  // another selection replaces it before then.
  if (fFollowLog) fHeldLogIndex = ListBoxLog->currentRow();
}

void TProgressForm::CheckBoxLogClick() {
  if (CheckBoxLog->isChecked()) {
    setFixedSize(kDesignWidth, fExpandedHeight);
    ListBoxLog->show();
  } else {
    ListBoxLog->hide();
    setFixedSize(kDesignWidth, fCollapsedHeight);
  }
}

// Only watches the list: a key press there turns following on, and the tool tip is brought up to
// date before it shows. The event is passed on in both cases.
bool TProgressForm::eventFilter(QObject* watched, QEvent* e) {
  if (watched == ListBoxLog) {
    if (e->type() == QEvent::KeyPress) fFollowLog = true;
    if (e->type() == QEvent::ToolTip) updateLogHint(ListBoxLog);
  }
  return QDialog::eventFilter(watched, e);
}

// ---- buttons --------------------------------------------------------------------------

void TProgressForm::BitBtnPauseClick() {
  // One button serves for both pause and resume, and fPaused tells which. Cancel is disabled
  // during a pause, so a paused job has to be resumed before it can be cancelled. The callback
  // comes last, when the form already shows the new state.
  if (!fPaused) {
    fPaused = true;
    LoadPNG5(BitBtnPause, "play");
    BitBtnPause->setText(qs(translate("progressfrm_btnresume")));
    BitBtnCancel->setEnabled(false);
    if (OnPause) OnPause();
  } else {
    fPaused = false;
    LoadPNG5(BitBtnPause, "pause");
    BitBtnPause->setText(qs(translate("progressfrm_btnpause")));
    BitBtnCancel->setEnabled(true);
    if (OnResume) OnResume();
  }
}

// Does not close the window, but lets it be closed from now on. Both buttons stay disabled until
// resetState(), so OnCancel is called once for a click.
void TProgressForm::BitBtnCancelClick() {
  fCancelled = true;
  fCanClose = true;
  BitBtnPause->setEnabled(false);
  BitBtnCancel->setEnabled(false);
  if (OnCancel) OnCancel();
}

// ---- showing, hiding, closing ---------------------------------------------------------

void TProgressForm::hideForQuestion() {
  if (!isVisible()) return;
  // Set before hide(), because hideEvent runs inside that call and would otherwise reset the run.
  fQuestion = true;
  hide();
}

// Without a preceding hideForQuestion() that took effect, this is an ordinary showing that starts
// afresh. After one, the flag is cleared only behind show(), since showEvent reads it.
void TProgressForm::showAfterQuestion() {
  if (!fQuestion) {
    show();
    return;
  }
  show();
  fQuestion = false;
}

void TProgressForm::showEvent(QShowEvent* e) {
  if (!e->spontaneous() && !fQuestion) {
    LogFmt(TLogLevel::INFO, "TProgressForm.DoShow");
    QPixmap picture;
    const std::string path = fImageName.empty() ? std::string() : GetImageFilePath(fImageName);
    // Without a name, or when the file cannot be loaded, the picture is hidden instead of keeping
    // the last one.
    if (!path.empty() && picture.load(qs(path), "PNG")) {
      Image1->setPixmap(picture.scaled(Image1->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
      Image1->show();
    } else {
      Image1->hide();
    }
    // The labels must be filled before resetState() below, which empties these fields.
    Label1->setText(qs(fOperationText));
    Label2->setText(qs(fStatusText));
    Label4->setText(qs(fDetailText));
    Label5->setText(qs(fDetailText2));
    ListBoxLog->clear();
    // Comes before resetState(): its setProgress(0) then records 0 % at this moment as the
    // starting point of the estimate.
    restartStopWatch();
    resetState();
    // Centred over the main window, 30 pixels below its top.
    if (QWidget* main = parentWidget()) {
      const QRect m = main->frameGeometry();
      move(m.x() + (m.width() - width()) / 2, m.y() + 30);
    }
    // A window shown again takes log lines again, also where the window
    // system sends no activation (offscreen).
    fClosing = false;
    // Called last, so that what the owner sets from here on is not wiped by the reset above.
    if (OnVisible) OnVisible();
  }
  QDialog::showEvent(e);
}

void TProgressForm::hideEvent(QHideEvent* e) {
  QDialog::hideEvent(e);
  // A minimised window is hidden by the window system, and a window hidden
  // for a question comes back as it was: neither is the end of a showing.
  if (e->spontaneous() || fQuestion) return;
  LogFmt(TLogLevel::INFO, "TProgressForm.DoHide");
  // Also takes back fCanClose, so permission to close holds for one showing only.
  resetState();
}

// Refuses a close until fCanClose is set. QDialog::closeEvent then goes through reject(), which
// tests the same flag.
void TProgressForm::closeEvent(QCloseEvent* e) {
  LogFmt(TLogLevel::INFO, "TProgressForm.FormCloseQuery - canclose=%d", fCanClose ? 1 : 0);
  if (!fCanClose) {
    e->ignore();
    return;
  }
  QDialog::closeEvent(e);
}

void TProgressForm::reject() {
  // Escape and the close box obey the close query.
  if (fCanClose) QDialog::reject();
}

// The way for the program to end a showing. Both flags must be set before close(), as closeEvent
// tests fCanClose during that call.
void TProgressForm::Close() {
  fCanClose = true;
  fClosing = true;
  LogFmt(TLogLevel::INFO, "TProgressForm.Close");
  close();
}

// Ties the main window to this form: minimising the form minimises the main window, and restoring
// the form brings a minimised main window back.
void TProgressForm::changeEvent(QEvent* e) {
  if (e->type() == QEvent::WindowStateChange) {
    if (QWidget* main = parentWidget()) {
      if (windowState() & Qt::WindowMinimized)
        main->showMinimized();
      else if (main->windowState() & Qt::WindowMinimized)
        main->showNormal();
    }
  }
  // An active form is in use again, so it accepts log lines once more.
  if (e->type() == QEvent::ActivationChange && isActiveWindow()) fClosing = false;
  QDialog::changeEvent(e);
}

}  // namespace vantrel
