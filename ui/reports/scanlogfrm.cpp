/*
 * Shows log lines in a list from which the user can copy, jump to the next error, stop the
 * scrolling or open the log file's folder. Lines enter through addLogLine, which leaves adding and
 * selecting to static helpers of TProgressForm. Two fields tie the methods together:
 * rememberedIndex is the row to hold while scrolling is stopped, and selecting_ marks selection
 * changes made by the code, so that the list's row signal does not overwrite that row.
 */
#include "ui/reports/scanlogfrm.h"

#include <QShowEvent>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>

#include "foundation/language.h"
#include "foundation/logger.h"
#include "platform/processes.h"
#include "ui/common/pictures.h"
#include "ui/reports/placement.h"
#include "ui/main/progressfrm.h"

namespace vantrel {

TFormScanLog::TFormScanLog(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint) {
  setObjectName("FormScanLog");
  resize(600, 384);
  ListBoxLog = new QListWidget(this);
  ListBoxLog->setObjectName("ListBoxLog");
  ListBoxLog->setSelectionMode(QAbstractItemView::SingleSelection);
  ListBoxLog->setUniformItemSizes(true);
  ListBoxLog->setToolTip("Use arrow keys or page up and down to navigate.");
  ListBoxLog->setContextMenuPolicy(Qt::CustomContextMenu);
  ListBoxLog->installEventFilter(this);
  ButtonCopy = new QPushButton(this);
  ButtonCopy->setObjectName("ButtonCopy");
  ButtonClose = new QPushButton(this);
  ButtonClose->setObjectName("ButtonClose");

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  MenuItemNextError = PopupMenu1->addAction("Go to next error entry");
  MenuItemNextError->setObjectName("MenuItemNextError");
  MenuItemCopyToClipboard = PopupMenu1->addAction("Copy to clipboard");
  MenuItemCopyToClipboard->setObjectName("MenuItemCopyToClipboard");
  MenuItemCopyToClipboard->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_C));
  MenuItemCopyToClipboard->setShortcutContext(Qt::WidgetShortcut);
  // A widget shortcut works only while a widget that owns the action has the focus, so the list
  // gets the action as well as the menu.
  ListBoxLog->addAction(MenuItemCopyToClipboard);
  MenuItemScrolling = PopupMenu1->addAction("Stop/Restart scrolling");
  MenuItemScrolling->setObjectName("MenuItemScrolling");
  MenuItemOpenLogPath = PopupMenu1->addAction("Open logfile path");
  MenuItemOpenLogPath->setObjectName("MenuItemOpenLogPath");

  connect(ButtonClose, &QPushButton::clicked, this, [this] { ButtonCloseClick(); });
  connect(ButtonCopy, &QPushButton::clicked, this, [this] { ButtonCopyClick(); });
  connect(MenuItemNextError, &QAction::triggered, this, [this] { MenuItemNextErrorClick(); });
  connect(MenuItemCopyToClipboard, &QAction::triggered, this, [this] { ButtonCopyClick(); });
  connect(MenuItemScrolling, &QAction::triggered, this, [this] { MenuItemScrollingClick(); });
  connect(MenuItemOpenLogPath, &QAction::triggered, this, [this] { MenuItemOpenLogPathClick(); });
  connect(ListBoxLog, &QListWidget::customContextMenuRequested, this,
          [this](const QPoint& p) { PopupMenu1->popup(ListBoxLog->viewport()->mapToGlobal(p)); });
  connect(ListBoxLog, &QListWidget::currentRowChanged, this, [this](int row) {
    // Only a selection the user makes is remembered.
    if (!selecting_) rememberedIndex = row;
  });
  FormCreate();
}

TFormScanLog::~TFormScanLog() = default;

void TFormScanLog::FormCreate() {
  setWindowTitle(qs(translate("frmscanlog_caption")));
  ButtonClose->setText(qs(translate("gui_Close")));
  ButtonCopy->setText(qs(translate("popupmenuprogress_copy")));
  ListBoxLog->clear();
}

void TFormScanLog::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // The list is anchored on all sides, the buttons to the bottom.
  const int w = width(), h = height();
  // At 600 x 384 the list is 584 x 312 and ends at y 320, with the buttons from 336 to 369. The
  // lower limit of 0 keeps a very small window from giving a negative size.
  ListBoxLog->setGeometry(8, 8, std::max(0, w - 16), std::max(0, h - 72));
  ButtonCopy->setGeometry(64, h - 48, 203, 33);
  ButtonClose->setGeometry(328, h - 48, 203, 33);
}

void TFormScanLog::addLogLine(int32_t level, const std::string& text) {
  // Set before the append, which may move the current row, and reset after the catch so that a
  // failed append cannot leave it on.
  selecting_ = true;
  try {
    // The oldest line goes when the list is full: the held line moves up with the rest.
    const bool dropsOldest = ListBoxLog->count() > TProgressForm::kLogCap;
    TProgressForm::appendLogLine(level, text, ListBoxLog, scrollingStopped ? rememberedIndex : -1);
    // With row 5 held and a full list, the same line is in row 4 after the append. Rows 0 and -1
    // stay as they are, so the index does not slip from the first row to "none". The count has to
    // be taken before the append changes it.
    if (dropsOldest && scrollingStopped && rememberedIndex >= 1) --rememberedIndex;
  } catch (...) {
    // A line that cannot be added is dropped.
  }
  selecting_ = false;
}

void TFormScanLog::ButtonCloseClick() { close(); }

// Copies the whole list, whatever is selected, with line ends between the entries but none after
// the last.
void TFormScanLog::ButtonCopyClick() {
  QString all;
  for (int i = 0; i < ListBoxLog->count(); ++i) {
    if (i) all += '\n';
    all += ListBoxLog->item(i)->text();
  }
  QApplication::clipboard()->setText(all);
  // Gives up the held row: -1 is also what addLogLine passes while scrolling runs.
  rememberedIndex = -1;
}

void TFormScanLog::MenuItemNextErrorClick() {
  // The jump counts as a selection by the code, so rememberedIndex keeps its value.
  selecting_ = true;
  TProgressForm::selectNextErrorLine(ListBoxLog);
  selecting_ = false;
}

void TFormScanLog::MenuItemScrollingClick() {
  scrollingStopped = !scrollingStopped;
  // Rows selected by arriving lines were not remembered, so the row to hold is read from the list
  // now; it is -1 when no row is current. On restart the old value may stay, as addLogLine then
  // passes -1 instead.
  if (scrollingStopped) rememberedIndex = ListBoxLog->currentRow();
}

void TFormScanLog::MenuItemOpenLogPathClick() {
  LogFmt(TLogLevel::INFO, "TFormScanLog.MenuItemOpenLogPathClick");
  TLogger* logger = GetLogger();
  if (!logger) return;
  // Lines still buffered are written out first, so the file the user is led to holds the latest
  // entries.
  logger->flushFileSinks();
  // The cast answers null for a null pointer as well as for another sink type, so one test covers
  // both.
  auto* sink = dynamic_cast<TTextFileLogSink*>(logger->getSinkByClassName("TTextFileLogSink"));
  if (!sink) return;
  try {
    ShowFileInExplorer(sink->fileName());
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TFormScanLog.MenuItemOpenLogPathClick: %s", std::string(e.what()));
  }
}

bool TFormScanLog::eventFilter(QObject* watched, QEvent* e) {
  // The hint is refreshed before the event goes on to the list, which then shows the new text.
  if (watched == ListBoxLog && e->type() == QEvent::ToolTip) TProgressForm::updateLogHint(ListBoxLog);
  return QWidget::eventFilter(watched, e);
}

void TFormScanLog::showEvent(QShowEvent* e) {
  // Only a show requested by the program centres the window; a restore by the window system leaves
  // it where the user put it.
  if (!e->spontaneous()) centreOnActiveWindow(this);
  QWidget::showEvent(e);
}

}  // namespace vantrel
