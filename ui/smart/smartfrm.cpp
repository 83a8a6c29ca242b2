/*
 * Shows a disk's SMART attributes in a dialog, with a log memo above and an attribute table with a
 * description box below. The constructor builds the widgets, then FormCreate sets the texts, hooks
 * a sink into the logger and loads the attribute database. SetDisk starts the real work: it opens
 * the log mirror, has the reader fetch the drive's data and passes that on to be decoded into
 * table rows. The memo's text arrives only as log lines coming back through the sink, so the
 * mirror must be on before anything is logged for it. Hiding the dialog turns the mirror off.
 */
#include "ui/smart/smartfrm.h"

#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

#include "disk/disks.h"
#include "disk/smartfunc.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "ui/common/pictures.h"

namespace vantrel {

namespace {

const QColor kFailureBackground(255, 128, 128);
const QColor kBadText(255, 0, 0);

// The attribute's database entry; null for an id the database does not hold.
const TSmartAttrType* entryOf(const QTableWidget* grid, int row) {
  // A cell without the id role reads as 0, so a row still being filled and an id of 0 both end in
  // null. The table keeps ids rather than entry pointers, and the entry is looked up afresh on
  // each call.
  const QTableWidgetItem* cell = grid->item(row, TFormSMART::colID);
  if (!cell) return nullptr;
  const int id = cell->data(TFormSMART::kIdRole).toInt();
  return id != 0 ? getSmartAttrTypeByID(id) : nullptr;
}

// A failure indicator's row on light red; a Bad row's text in red.
class TSmartDelegate : public QStyledItemDelegate {
 public:
  // The grid is also the parent, because setItemDelegate takes no ownership; the delegate is thus
  // deleted with the grid it reads.
  explicit TSmartDelegate(QTableWidget* grid) : QStyledItemDelegate(grid), grid_(grid) {}

  // The base call comes first since it fills the option from the model and would overwrite the
  // colours set here. A row whose status cell does not exist yet keeps its normal text colour.
  void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
    QStyledItemDelegate::initStyleOption(option, index);
    const TSmartAttrType* type = entryOf(grid_, index.row());
    if (type && type->failureIndicator > 0) option->backgroundBrush = kFailureBackground;
    const QTableWidgetItem* status = grid_->item(index.row(), TFormSMART::colStatus);
    if (status && !status->data(TFormSMART::kGoodRole).toBool()) {
      option->palette.setColor(QPalette::Text, kBadText);
      // A selected row is drawn with this colour instead of Text, so without it a Bad row would
      // lose its red while selected.
      option->palette.setColor(QPalette::HighlightedText, kBadText);
    }
  }

 private:
  QTableWidget* grid_;
};

}  // namespace

TFormSMART::TFormSMART(QWidget* parent) : TFormSMART(parent, nullptr) {}

// A null reader is allowed: FormCreate then makes the default one. The mirror flag is a shared
// object, so the log callback can hold a weak reference to it and notice when the dialog is gone.
TFormSMART::TFormSMART(QWidget* parent, std::unique_ptr<TWinSMART> reader)
    : QDialog(parent), fReader(std::move(reader)), fMirrorOn(std::make_shared<std::atomic<bool>>(false)) {
  setObjectName("TFormSMART");
  resize(851, 480);
  auto* layout = new QVBoxLayout(this);
  Splitter1 = new QSplitter(Qt::Vertical, this);
  Splitter1->setObjectName("Splitter1");
  layout->addWidget(Splitter1);

  GroupBoxDiskInfo = new QGroupBox(Splitter1);
  GroupBoxDiskInfo->setObjectName("GroupBoxDiskInfo");
  auto* infoLayout = new QVBoxLayout(GroupBoxDiskInfo);
  MemoDiskInfo = new QPlainTextEdit(GroupBoxDiskInfo);
  MemoDiskInfo->setObjectName("MemoDiskInfo");
  MemoDiskInfo->setReadOnly(true);
  MemoDiskInfo->setLineWrapMode(QPlainTextEdit::NoWrap);
  MemoDiskInfo->setFont(QFont("Monospace", 9));
  infoLayout->addWidget(MemoDiskInfo);

  GroupBoxSMARTList = new QGroupBox(Splitter1);
  GroupBoxSMARTList->setObjectName("GroupBoxSMARTList");
  auto* listLayout = new QVBoxLayout(GroupBoxSMARTList);
  StringGrid1 = new QTableWidget(0, colCount, GroupBoxSMARTList);
  StringGrid1->setObjectName("StringGrid1");
  StringGrid1->verticalHeader()->hide();
  StringGrid1->setAlternatingRowColors(true);
  StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGrid1->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StringGrid1->setItemDelegate(new TSmartDelegate(StringGrid1));
  // The row height follows the font but never drops below 20 pixels: a font height of 14 gives 18,
  // so 20 is used, while 22 gives 26.
  StringGrid1->verticalHeader()->setDefaultSectionSize(std::max(20, fontMetrics().height() + 4));
  // One width per column, in column order; a new column needs an entry here, a title in FormCreate
  // and a cell in ShowSMARTData.
  const int widths[colCount] = {80, 250, 110, 110, 110, 70, 100};
  for (int c = 0; c < colCount; ++c) StringGrid1->setColumnWidth(c, widths[c]);
  listLayout->addWidget(StringGrid1, 3);
  MemoDescr = new QPlainTextEdit(GroupBoxSMARTList);
  MemoDescr->setObjectName("MemoDescr");
  MemoDescr->setReadOnly(true);
  listLayout->addWidget(MemoDescr, 1);
  Splitter1->setStretchFactor(0, 1);
  Splitter1->setStretchFactor(1, 2);

  PopupMenuSMART = new QMenu(this);
  PopupMenuSMART->setObjectName("PopupMenuSMART");
  MenuItemCopy = PopupMenuSMART->addAction(QString());
  MenuItemCopy->setObjectName("MenuItemCopy");
  StringGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
  // The position arrives in the viewport's coordinates, which start below the header, so it is
  // mapped through the viewport and not the grid.
  connect(StringGrid1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopupMenuSMART->popup(StringGrid1->viewport()->mapToGlobal(at)); });
  connect(MenuItemCopy, &QAction::triggered, this, [this] { MenuItemCopyClick(); });
  connect(StringGrid1, &QTableWidget::currentCellChanged, this,
          [this](int row, int, int, int) { StringGrid1SelectCell(row); });
  // Comes last because it writes into the widgets and the menu action made above.
  FormCreate();
}

TFormSMART::~TFormSMART() {
  // After this no thread calls the sink's callback any more.
  fMirrorOn->store(false);
  // The logger owns the sink, so it is removed and not deleted here. The comparison avoids using
  // the stored pointer when another logger, or none, is installed by now.
  if (fLogger && fLogSink && GetLogger() == fLogger) fLogger->removeSink(fLogSink);
}

void TFormSMART::FormCreate() {
  LogText(TLogLevel::INFO, "TFormSMART.FormCreate");
  setWindowTitle(qs(translate("smart_formcaption")));
  MenuItemCopy->setText(qs(translate("smart_popup_copy")));
  GroupBoxDiskInfo->setTitle(qs(translate("smart_diskinfo")));
  GroupBoxSMARTList->setTitle(qs(translate("smart_attrlist")));
  QStringList titles;
  for (const char* key : {"smart_idvalue", "smart_name", "smart_currentvalue", "smart_worstvalue", "smart_treshold",
                          "smart_status", "smart_rawvalue"})
    titles << qs(translate(key));
  StringGrid1->setHorizontalHeaderLabels(titles);
  MemoDiskInfo->clear();
  MemoDescr->clear();
  if (!fReader) fReader = std::make_unique<TWinSMART>();
  if (TLogger* logger = GetLogger()) {
    // The callback queues a line of another thread to the window's thread;
    // it never waits for it (that thread may be logging itself).
    std::weak_ptr<std::atomic<bool>> alive = fMirrorOn;
    // The callback tests the shared flag before it touches the dialog, so a line arriving after
    // the flag is cleared or freed is dropped.
    auto sink = std::make_unique<TCallbackLogSink>(logger->level(),
                                                   [this, alive](TLogLevel, const std::string& line) {
                                                     if (auto on = alive.lock(); on && on->load()) OnLogLine(line);
                                                   });
    // Stays off until SetDisk, so the start-up lines logged below do not reach the memo.
    sink->enabled = false;
    // The plain pointer is taken before the move, which leaves the local one null; it serves to
    // switch the sink on and off and to remove it.
    fLogSink = sink.get();
    fLogger = logger;
    logger->addSink(std::move(sink));
  }
  FreeSmartAttrTypes();
  LogText(TLogLevel::INFO, "Reading smart.db...");
  ReadsmartAttrsListFromFile();
  LogText(TLogLevel::INFO, "..done!");
}

bool TFormSMART::mirroring() const { return fMirrorOn->load(); }

void TFormSMART::OnLogLine(const std::string& line) {
  const QString text = qs(line);
  // Widgets may be touched only in their own thread. Lines logged there are appended at once, so
  // they keep their order during an analysis; the others wait for the event loop.
  if (QThread::currentThread() == thread()) {
    appendToMemo(text);
    return;
  }
  std::weak_ptr<std::atomic<bool>> alive = fMirrorOn;
  QMetaObject::invokeMethod(
      this,
      [this, text, alive] {
        // The flag is tested again on delivery, because the dialog may have been hidden while the
        // line was queued.
        if (auto on = alive.lock(); on && on->load()) appendToMemo(text);
      },
      Qt::QueuedConnection);
}

void TFormSMART::appendToMemo(const QString& line) { MemoDiskInfo->appendPlainText(line); }

void TFormSMART::clearGrid() {
  StringGrid1->setRowCount(0);
  MemoDescr->clear();
}

// A null disk is only remembered: the memo and the table keep their content and no read starts.
// Otherwise the old content is cleared before the mirror opens, so the new log lines start in an
// empty memo.
void TFormSMART::SetDisk(TDisk* disk) {
  fDisk = disk;
  if (!disk) return;
  MemoDiskInfo->clear();
  clearGrid();
  fMirrorOn->store(true);
  // Both switches are needed: the sink's own one lets lines through to the callback, and the
  // shared flag lets the callback pass them on.
  if (fLogSink) fLogSink->enabled = true;
  LogFmt(TLogLevel::INFO, "TFormSMART.SetDisk: disk.name=%s ; devicePath=%s; disk.ParentBaseBlock=%d",
         disk->getName(), disk->getDevicePath(), disk->parentBaseBlock);
  if (auto* part = dynamic_cast<TPartition*>(disk))
    LogFmt(TLogLevel::INFO, "TFormSMART.SetDisk: disk is TPartition; firstBlock=%d, lastBlock=%d", part->firstBlock,
           part->lastBlock);
  StartSMARTAnalysis();
}

void TFormSMART::StartSMARTAnalysis() {
  if (!fDisk) return;
  std::string path = fDisk->getDevicePath();
  // SMART data belongs to the whole drive, so a partition such as /dev/sda1 is read through its
  // parent, /dev/sda. A partition without a parent keeps its own path.
  if (dynamic_cast<TPartition*>(fDisk) && fDisk->parentDisk) {
    path = fDisk->parentDisk->getDevicePath();
    LogText(TLogLevel::INFO, "TFormSMART.StartSMARTAnalysis: disk has a parentDisk - using physical parentDisk");
  }
  fReader->ReadSMARTInfo(path);
  // Without a physical drive the table stays as SetDisk left it, empty. The buffers remain the
  // reader's; the values are copied into cells as text.
  if (fReader->fPhysicalDrive)
    ShowSMARTData(fReader->fAttrData.data(), fReader->fThresholdData.data(), fReader->fModelNumber,
                  fReader->fThresholdDataLen, fReader->fAttrDataLen);
  // Appending lines can leave the memo scrolled to its end, so it is set back to show the start of
  // the report.
  MemoDiskInfo->verticalScrollBar()->setValue(0);
}

void TFormSMART::ShowSMARTData(const uint8_t* attrData, const uint8_t* thresholdData, const std::string& modelNumber,
                               int32_t thresholdLength, int32_t attrLength) {
  LogFmt(TLogLevel::INFO, "SMART information for drive \"%s\"", modelNumber);
  // The revision is the page's first two bytes, low byte first: 0x10 0x00 gives 16 and 0x01 0x01
  // gives 257. A null page or one shorter than two bytes gives 0.
  const auto revision = [](const uint8_t* page, int32_t length) {
    return page && length >= 2 ? static_cast<uint32_t>(page[0] | page[1] << 8) : 0u;
  };
  LogFmt(TLogLevel::INFO, "Attribute Structure Revision: %5u   Threshold Structure Revision: %5u",
         revision(attrData, attrLength), revision(thresholdData, thresholdLength));
  // Negative lengths are raised to 0 before the cast, as -1 would otherwise print as 4294967295.
  LogFmt(TLogLevel::INFO, "Attribute Structure Length: %5u     Threshold Structure Length: %5u",
         static_cast<uint32_t>(std::max(0, attrLength)), static_cast<uint32_t>(std::max(0, thresholdLength)));
  LogText(TLogLevel::INFO, "");
  for (const char* note :
       {"Note: Attributes with a red background are potential indicators of imminent electromechanical failure. If "
        "their treshold value is underrun, your drive health is at risk.",
        "Typically the current- and treshold values are normalized to 100%. 100 = very good, 0 = total failure.",
        "However the normalization can be also 254=very good. All values are vendor specific and are subject to "
        "change.",
        "The worst value indicates show worst value of the attribute ever occured.",
        "If the current value falls under the treshold value the table shows 'bad' status, else 'good' status",
        "The raw value is vendor specific and must be re-calculated via formula to get a human readable value."})
    LogText(TLogLevel::INFO, note);

  // Thresholds belong to the attribute of the same id wherever the drive
  // lists them; an id the database lacks is "unknown", never another's entry.
  const TSmartAttributeTable table = DecodeSMARTAttributes(attrData, attrLength, thresholdData, thresholdLength);
  // Rows are appended below, so the old ones must go first or a repeated analysis would list each
  // attribute twice.
  StringGrid1->setRowCount(0);
  for (const TSmartAttribute& a : table.attributes) {
    const int row = StringGrid1->rowCount();
    StringGrid1->insertRow(row);
    // The comparison is strict: 100 against a threshold of 36 is Good, but 36 against 36 is
    // already Bad.
    const bool good = a.current > a.threshold;
    const std::string name = SmartAttributeName(a);
    // The table takes ownership of the cell; the pointer is returned so that the caller can attach
    // a role value to it.
    const auto put = [&](int column, const std::string& text, bool right) {
      auto* cell = new QTableWidgetItem(qs(text));
      cell->setTextAlignment(Qt::AlignVCenter | (right ? Qt::AlignRight : Qt::AlignLeft));
      StringGrid1->setItem(row, column, cell);
      return cell;
    };
    // Id 194 shows as "0xC2/194". The bare number goes into the role, so lookups need not parse
    // that text.
    put(colID, Format("0x%.2X/%3d", a.id, a.id), true)->setData(kIdRole, static_cast<int>(a.id));
    put(colName, name, false);
    put(colCurrent, Format("%d", a.current), true);
    put(colWorst, Format("%d", a.worst), true);
    // The cell is left blank when the drive gave no threshold, which keeps that apart from a
    // threshold of 0.
    put(colThreshold, a.hasThreshold ? Format("%d", a.threshold) : std::string(), true);
    // The delegate colours the row by this role and not by the word shown.
    put(colStatus, good ? "Good" : "Bad", true)->setData(kGoodRole, good);
    put(colRaw, Format("%d", a.raw), true);
    LogFmt(TLogLevel::INFO, "0x%.2X/%3d  %-35s %3d %10s %3d %20s %3d %10s %s %7d", a.id, a.id, name, a.current, " ",
           a.worst, " ", a.threshold, " ", good ? "Good" : "Bad", a.raw);
  }
}

// The description is cleared first, so a row without a database entry, or no current row (-1),
// leaves the box empty.
void TFormSMART::StringGrid1SelectCell(int row) {
  MemoDescr->clear();
  if (row < 0) return;
  const QTableWidgetItem* cell = StringGrid1->item(row, colID);
  if (!cell || cell->data(kIdRole).toInt() == 0) return;
  if (const TSmartAttrType* type = entryOf(StringGrid1, row)) {
    MemoDescr->appendPlainText(qs(type->description));
    MemoDescr->verticalScrollBar()->setValue(0);
  }
}

// Copies the whole table whatever is selected, titles first, with tabs between cells and CRLF
// after each row. A missing cell becomes an empty string, so later columns keep their place.
void TFormSMART::MenuItemCopyClick() {
  QString text;
  const auto addRow = [&text](const QStringList& cells) { text += cells.join('\t') + "\r\n"; };
  QStringList titles;
  for (int c = 0; c < colCount; ++c) {
    const QTableWidgetItem* h = StringGrid1->horizontalHeaderItem(c);
    titles << (h ? h->text() : QString());
  }
  addRow(titles);
  for (int r = 0; r < StringGrid1->rowCount(); ++r) {
    QStringList cells;
    for (int c = 0; c < colCount; ++c) {
      const QTableWidgetItem* cell = StringGrid1->item(r, c);
      cells << (cell ? cell->text() : QString());
    }
    addRow(cells);
  }
  QApplication::clipboard()->setText(text);
}

// Showing the dialog again does not resume the mirror; the next SetDisk with a disk does.
void TFormSMART::FormHide() {
  fMirrorOn->store(false);
  if (fLogSink) fLogSink->enabled = false;
}

void TFormSMART::hideEvent(QHideEvent* e) {
  FormHide();
  QDialog::hideEvent(e);
}

}  // namespace vantrel
