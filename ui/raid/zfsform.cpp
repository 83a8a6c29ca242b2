/*
 * Lets the user build a ZFS pool from disks and partitions and fills a spanned disk with the
 * chosen members. Showing the dialog starts a short timer, whose scan reads one label per disk
 * into a summary, groups the summaries by pool guid and lists the pools. Selecting a pool sets the
 * member rows, which can also be set by hand; OK checks them and adds the members. Summaries, pool
 * members and combo entries are tied together by the disk's index in the disk manager. The scan
 * runs in the GUI thread and handles messages between disks, so other handlers can run in the
 * middle of it.
 */
#include "ui/raid/zfsform.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "disk/disks.h"
#include "disk/spanneddisk.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/paths.h"
#include "foundation/utils.h"
#include "fs/zfs/zfslabel.h"
#include "fs/zfs/zfsnvlist.h"
#include "platform/processes.h"
#include "ui/common/pictures.h"
#include "ui/common/waitcursor.h"
#include "ui/raid/dialogcommon.h"

namespace vantrel {

namespace {

// Item data role under which a pool row keeps its index in rowPools. Sorting moves the rows but
// not rowPools, so the row's position can't be used to find its pool.
constexpr int kPoolRole = Qt::UserRole + 1;

}  // namespace

// ---- label summaries and pools -------------------------------------------------------------

void TZFSDiskLabelOrPool::add_label(const TZFSDiskLabelOrPool& label) {
  // Each top-level vdev is held once, with the largest children count that its labels report.
  // Labels with counts 2 and 3 for the same topGuid leave one entry with 3.
  for (auto& [guid, count] : topGuids)
    if (guid == label.topGuid) {
      count = std::max(count, label.childrenCount);
      return;
    }
  // First label of this top-level vdev; the order of topGuids follows the order of the labels.
  topGuids.emplace_back(label.topGuid, label.childrenCount);
}

// Turns the collected top-level vdevs into the range of disk counts for the pool: the minimum
// takes one disk per vdev, the maximum all children. Two mirrors of two disks give 2 to 4, a
// single vdev with three children gives 1 to 3. Call it after the last add_label, as the range
// isn't updated by later ones.
void TZFSDiskLabelOrPool::finish() {
  minChildren = static_cast<int64_t>(topGuids.size());
  maxChildren = 0;
  // A top-level vdev without children (a plain disk) counts 0, not 1.
  for (const auto& t : topGuids) maxChildren += static_cast<int64_t>(t.second);
}

// Without withPoolFields just the fields that come from a single label are taken, and the range,
// topGuids and members of the target stay as they are. refresh_pool_list relies on this when it
// copies a summary over a pool that already has its members.
void TZFSDiskLabelOrPool::copy_from(const TZFSDiskLabelOrPool& other, bool withPoolFields) {
  poolName = other.poolName;
  poolGuid = other.poolGuid;
  poolState = other.poolState;
  vdevChildren = other.vdevChildren;
  childrenCount = other.childrenCount;
  topGuid = other.topGuid;
  deviceGuid = other.deviceGuid;
  noVdevTree = other.noVdevTree;
  devicePath = other.devicePath;
  if (withPoolFields) {
    minChildren = other.minChildren;
    maxChildren = other.maxChildren;
    topGuids = other.topGuids;
    members = other.members;
  }
}

// ---- the dialog --------------------------------------------------------------------------------

TZFSForm::TZFSForm(QWidget* parent) : QDialog(parent) { FormCreate(); }

TZFSForm::~TZFSForm() {
  // FormDestroy: the summaries, pools and row objects go with their vectors.
  cancelFlag = true;
}

// Builds the three columns without texts or member rows: FormShow sets the texts, and
// set_component_count makes the rows once it is called.
void TZFSForm::FormCreate() {
  LogFmt(TLogLevel::INFO, "TZFSForm.FormCreate");
  setObjectName("TZFSForm");
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setModal(true);
  resize(1000, 620);

  auto* outer = new QHBoxLayout(this);
  // --- left: the member disks
  auto* left = new QWidget(this);
  auto* l = new QVBoxLayout(left);
  l->setContentsMargins(0, 0, 0, 0);
  ImageRaid = new QLabel(left);
  LabelIntro = new QLabel(left);
  LabelIntro->setWordWrap(true);
  auto* head = new QHBoxLayout;
  head->addWidget(ImageRaid, 0, Qt::AlignTop);
  head->addWidget(LabelIntro, 1);
  l->addLayout(head);
  LabelSubtitle_Disks = boldLabel(left);
  l->addWidget(LabelSubtitle_Disks);
  ImageArrowRight = new QLabel(left);
  LabelNumberDisks = new QLabel(left);
  SpinEditComponentCount = new QSpinBox(left);
  SpinEditComponentCount->setRange(1, kMaxRows);
  SpinEditComponentCount->setValue(1);
  auto* count = new QHBoxLayout;
  count->addWidget(ImageArrowRight);
  count->addWidget(LabelNumberDisks);
  count->addSpacing(10);
  count->addWidget(SpinEditComponentCount);
  count->addStretch(1);
  l->addLayout(count);
  LabelDiskOrder = new QLabel(left);
  EditDiskOrder = new QLineEdit(left);
  EditDiskOrder->setReadOnly(true);
  auto* order = new QHBoxLayout;
  order->addWidget(LabelDiskOrder);
  order->addWidget(EditDiskOrder, 1);
  l->addLayout(order);
  auto* header = new QHBoxLayout;
  Label5 = boldLabel(left);
  Label5->setText("#");
  Label5->setFixedWidth(24);
  LabelChooseDisks = boldLabel(left);
  ImageArrowDown = new QLabel(left);
  LabelStartSectors = boldLabel(left);
  LabelStartSectors->setFixedWidth(80);
  header->addWidget(Label5);
  header->addWidget(LabelChooseDisks, 1);
  header->addWidget(ImageArrowDown);
  header->addWidget(LabelStartSectors);
  l->addLayout(header);
  auto* scroll = new QScrollArea(left);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  rowArea = new QWidget(scroll);
  rowLayout = new QVBoxLayout(rowArea);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(2);
  // The stretch stays the last item of the layout and pushes the rows to the top;
  // set_component_count inserts new rows in front of it.
  rowLayout->addStretch(1);
  scroll->setWidget(rowArea);
  l->addWidget(scroll, 1);
  left->setMinimumWidth(380);
  outer->addWidget(left, 0);

  // --- middle: the pools found
  auto* Panel1 = new QWidget(this);
  auto* m = new QVBoxLayout(Panel1);
  m->setContentsMargins(0, 0, 0, 0);
  LabelSubtitle_Scan = boldLabel(Panel1);
  LabelViewIntro = new QLabel(Panel1);
  LabelViewIntro->setWordWrap(true);
  LabelProgressStatus = new QLabel(Panel1);
  ProgressBar1 = new QProgressBar(Panel1);
  ProgressBar1->setRange(0, 100);
  ListViewPools = new QTreeWidget(Panel1);
  ListViewPools->setRootIsDecorated(false);
  ListViewPools->setSelectionBehavior(QAbstractItemView::SelectRows);
  ListViewPools->setSelectionMode(QAbstractItemView::SingleSelection);
  ListViewPools->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ListViewPools->setColumnCount(6);
  ListViewPools->header()->setSectionsClickable(true);
  LabelError = boldLabel(Panel1);
  LabelErrorText = new QLabel(Panel1);
  ImageError = new QLabel(Panel1);
  LabelEndInfo = new QLabel(Panel1);
  LabelEndInfo->setWordWrap(true);
  ButtonOK = new QPushButton(Panel1);
  ButtonOK->setDefault(true);
  ButtonCancel = new QPushButton(Panel1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(ButtonOK);
  buttons->addWidget(ButtonCancel);
  m->addWidget(LabelSubtitle_Scan);
  m->addWidget(LabelViewIntro);
  m->addWidget(LabelProgressStatus);
  m->addWidget(ProgressBar1);
  m->addWidget(ListViewPools, 1);
  m->addWidget(ImageError);
  m->addWidget(LabelError);
  m->addWidget(LabelErrorText);
  m->addWidget(LabelEndInfo);
  m->addLayout(buttons);
  outer->addWidget(Panel1, 1);

  // --- right: the label viewer
  auto* Panel3 = new QWidget(this);
  auto* v = new QVBoxLayout(Panel3);
  v->setContentsMargins(0, 0, 0, 0);
  LabelSubtitle_LabelViewer = boldLabel(Panel3);
  LabelLabelView_Intro = new QLabel(Panel3);
  LabelLabelView_Intro->setWordWrap(true);
  LabelZFSLabel_ChooseDisk = new QLabel(Panel3);
  ComboBoxLabelViewerDisk = new QComboBox(Panel3);
  MemoLabelDump = new QPlainTextEdit(Panel3);
  MemoLabelDump->setReadOnly(true);
  MemoLabelDump->setLineWrapMode(QPlainTextEdit::NoWrap);
  MemoLabelDump->setFont(QFont("DejaVu Sans Mono", 8));
  v->addWidget(LabelSubtitle_LabelViewer);
  v->addWidget(LabelLabelView_Intro);
  v->addWidget(LabelZFSLabel_ChooseDisk);
  v->addWidget(ComboBoxLabelViewerDisk);
  v->addWidget(MemoLabelDump, 1);
  outer->addWidget(Panel3, 1);

  TimerAutoScan = new QTimer(this);
  // Single shot, so each start in FormShow leads to one scan.
  TimerAutoScan->setSingleShot(true);
  TimerAutoScan->setInterval(10);

  // The signals are connected after the spin box got its range and value, so building the dialog
  // doesn't run the handlers.
  connect(TimerAutoScan, &QTimer::timeout, this, [this] { TimerAutoScanTimer(); });
  connect(SpinEditComponentCount, qOverload<int>(&QSpinBox::valueChanged), this,
          [this] { SpinEditComponentCountChange(); });
  connect(ListViewPools, &QTreeWidget::itemSelectionChanged, this, [this] { ListViewPoolsSelectItem(); });
  connect(ListViewPools->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { ListViewPoolsColumnClick(column); });
  connect(ComboBoxLabelViewerDisk, qOverload<int>(&QComboBox::currentIndexChanged), this,
          [this] { ComboBoxLabelViewerDiskChange(); });
  connect(ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
  connect(ButtonCancel, &QPushButton::clicked, this, [this] { reject(); });

  sortColumn = -1;
  sortDescending = false;
  // Must be set before updateGUIControls below, which shows or hides the progress widgets by it.
  scanning = false;
  diskManager = nullptr;
  spannedDisk = nullptr;
  LoadPNG4(ImageRaid, "raid");
  LoadPNG4(ImageArrowRight, "arrowright");
  LoadPNG4(ImageArrowDown, "arrowdown");
  LoadPNG4(ImageError, "warn");
  updateGUIControls();
  LogFmt(TLogLevel::INFO, "TZFSForm.FormCreate done");
}

// The pointer is kept but never deleted here. With withRows the dialog opens with as many rows as
// the disk has members, or with 3 when it has none yet.
void TZFSForm::SetSpannedDisk(TDisk* disk, bool withRows) {
  LogFmt(TLogLevel::INFO, "TZFSForm.SetSpannedDisk");
  spannedDisk = disk;
  if (withRows && disk) {
    const int32_t n = disk->getSubDiskCount();
    set_component_count(n > 0 ? n : 3, true);
  }
}

bool TZFSForm::execute(bool canCancel) {
  LogFmt(TLogLevel::INFO, "TZFSForm.execute canCancel=%d", canCancel ? 1 : 0);
  // Hiding the button doesn't force an OK: the window can still be closed, which ends in reject
  // and makes execute return false.
  ButtonCancel->setVisible(canCancel);
  if (parentWidget()) {
    const QRect p = parentWidget()->window()->geometry();
    move(p.center() - QPoint(width() / 2, height() / 2));
  }
  return exec() == QDialog::Accepted;
}

void TZFSForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FormShow();
}

// Runs at every show, so texts, disk lists and pools are made anew when the same dialog is opened
// again.
void TZFSForm::FormShow() {
  setWindowTitle(qs(translate("zfs_caption")));
  LabelIntro->setText(qs(translate("zfs_intro")));
  LabelSubtitle_Disks->setText(qs(translate("zfs_disks_subtitle")));
  LabelNumberDisks->setText(qs(translate("zfs_disk_label_nr")));
  LabelDiskOrder->setText(qs(translate("zfs_disk_label_order")));
  LabelChooseDisks->setText(qs(translate("zfs_disk_list_col_1")));
  LabelStartSectors->setText(qs(translate("zfs_disk_list_col_2")));
  LabelSubtitle_Scan->setText(qs(translate("zfs_auto_detect_subtitle")));
  LabelViewIntro->setText(qs(translate("zfs_view_intro")));
  LabelEndInfo->setText(qs(translate("zfs_okinfo")));
  LabelError->setText(qs(translate("gui_Error")));
  ButtonOK->setText(qs(translate("gui_OK")));
  ButtonCancel->setText(qs(translate("gui_Cancel")));
  QStringList columns{"#"};
  for (int c = 1; c <= 5; ++c) columns << qs(translate(Format("zfs_listview_col_%d", c)));
  ListViewPools->setHeaderLabels(columns);
  LabelSubtitle_LabelViewer->setText(qs(translate("zfs_label_viewer_subtitle")));
  LabelLabelView_Intro->setText(qs(translate("zfs_label_viewer_intro")));
  LabelZFSLabel_ChooseDisk->setText(qs(translate("zfs_label_viewer_disk")));
  // With spin false the count shown is kept and just the rows are brought in line with it; on a
  // first show without SetSpannedDisk this creates the first row.
  set_component_count(SpinEditComponentCount->value(), false);
  {
    // Filling a combo makes its first entry current. The index goes back to -1 so that no disk
    // counts as chosen, and the blocker keeps both changes from reading a label.
    const QSignalBlocker block(ComboBoxLabelViewerDisk);
    fill_disk_combo(ComboBoxLabelViewerDisk, false);
    ComboBoxLabelViewerDisk->setCurrentIndex(-1);
  }
  MemoLabelDump->clear();
  // Refills the rows that already existed too, since the disk list may differ from the one they
  // were filled with. This also resets their choice to the first entry.
  updateAvailableComponents(0);
  {
    const QSignalBlocker block(ListViewPools);
    ListViewPools->clear();
    rowPools.clear();
  }
  lastPoolIndex = -1;
  updateGUIControls();
  // The scan starts from the event loop, after this show event has been handled, and not from
  // within it.
  TimerAutoScan->start();
}

void TZFSForm::TimerAutoScanTimer() {
  TimerAutoScan->stop();
  scan_disks();
  // The last progress report still ran with scanning set, so the progress widgets are hidden only
  // by this call.
  updateGUIControls();
  if (ConfigReadBool("sounds", "enable", false)) PlaySoundFile(GetExeDir() + "sounds/complete.wav");
}

void TZFSForm::scan_disks() {
  // Closing the dialog leaves the flag set; without the reset the next scan would stop at its
  // first report.
  cancelFlag = false;
  scanning = true;
  summaries.clear();
  pools.clear();
  {
    TWaitCursor wait;
    const int32_t n = diskManager ? diskManager->getDiskCount() : 0;
    // One slot per disk, so the index of a summary is the index of its disk in the manager. A slot
    // stays null when the disk has no usable label, and the readers of summaries have to test for
    // that.
    summaries.resize(static_cast<size_t>(std::max(0, n)));
    bool cancel = false;
    for (int32_t i = 0; i < n; ++i) {
      // Reading the disks takes the first 80 percent of the bar: four disks report 0, 0.2, 0.4 and
      // 0.6, and the grouping ends with 1.0. The division is reached only with n above 0.
      report_progress(i * 0.8 / n, cancel);
      if (cancel) {
        LogFmt(TLogLevel::INFO, "TZFSForm.scan_disks: cancelled");
        // pools is still empty here, so after a cancel neither summaries nor pools hold a partial
        // result.
        summaries.clear();
        scanning = false;
        return;
      }
      // The list may have changed while messages ran: the disk is looked up again.
      if (!diskManager || i >= diskManager->getDiskCount()) break;
      read_disk_label(diskManager->getDisk(i), static_cast<size_t>(i));
    }
    for (const auto& s : summaries) {
      if (!s) continue;
      // The first summary with a new pool guid creates the pool, and the inner loop collects the
      // labels of all its disks at once; later disks of that pool are skipped. Guids A, B, A give
      // two pools, the first made from disks 0 and 2.
      const bool known = std::any_of(pools.begin(), pools.end(), [&](const auto& p) { return p->poolGuid == s->poolGuid; });
      if (known) continue;
      auto pool = std::make_unique<TZFSDiskLabelOrPool>();
      pool->copy_from(*s, false);
      for (const auto& t : summaries)
        if (t && t->poolGuid == s->poolGuid) pool->add_label(*t);
      pool->finish();
      pools.push_back(std::move(pool));
    }
    // During the reading pools was empty, so this report is the first that puts rows in the list.
    report_progress(1.0, cancel);
  }
  scanning = false;
}

// Fills the slot of one disk. Every early return leaves the slot null, which the rest of the
// dialog takes as a disk without a label.
void TZFSForm::read_disk_label(TDisk* disk, size_t index) {
  if (!disk || dynamic_cast<TSpannedDisk*>(disk) || disk->getSize() < kMinLabelDiskSize) return;
  if (!disk->open(false)) return;
  std::vector<uint8_t> area;
  const zfs::TZfsDevice device = zfs::zfsDeviceOf(*disk);
  const int label = zfs::label_read_first(device, area);
  // The disk can be closed already: the parsing below works on the bytes in area.
  disk->close();
  if (label < 0) return;
  // A damaged label may make the parser throw; caught here, it costs this one disk its summary and
  // the scan goes on with the next.
  try {
    const zfs::TNvBuffer buf{area.data(), area.size()};
    zfs::TNvValue tree;
    if (zfs::nv_find(buf, 4, "vdev_tree", zfs::DATA_TYPE_NVLIST, tree) != 0) return;
    zfs::TVdev* record = nullptr;
    std::unique_ptr<zfs::TVdev> orphan;
    if (zfs::vdev_from_config(nullptr, buf, tree.list, size_t{4}, {}, 0, false, record, &orphan) != 0 || !record)
      return;
    // record is a raw pointer into the parse result, so its fields go into a summary before orphan
    // leaves the scope.
    auto s = std::make_unique<TZFSDiskLabelOrPool>();
    s->poolName = record->poolName;
    s->poolGuid = record->poolGuid;
    s->poolState = record->labelState;
    s->vdevChildren = record->vdevChildren;
    // A negative count becomes 0 first, since the cast to an unsigned type would turn it into a
    // huge number of children and spoil maxChildren.
    s->childrenCount = static_cast<uint64_t>(std::max(0, record->childrenCount));
    s->topGuid = record->topGuid;
    s->deviceGuid = record->guid;
    s->devicePath = record->devicePath;
    if (index < summaries.size()) summaries[index] = std::move(s);
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::DEBUG, "TZFSForm: label of %s unreadable: %s", disk->getName(), std::string(e.what()));
  }
}

// Called between the disks of a scan. Besides moving the bar it rebuilds the pool list and handles
// waiting messages, so the caller must expect the disk list and the dialog's state to have changed
// on return.
void TZFSForm::report_progress(double fraction, bool& cancel) {
  LogFmt(TLogLevel::INFO, "progress %s", Format("%.2f", fraction));
  ProgressBar1->setValue(static_cast<int>(std::lround(fraction * 100)));
  cancel = cancelFlag;
  refresh_pool_list();
  updateGUIControls();
  QApplication::processEvents();
  // Read again because a click on Cancel is handled inside processEvents; with the first value
  // alone the scan would read one more disk before it stops.
  cancel = cancel || cancelFlag;
}

// Rebuilds the list from pools and summaries. Each row gets its own copy in rowPools, with the
// member disks found by comparing guids, so the entries in pools stay without members.
void TZFSForm::refresh_pool_list() {
  const QSignalBlocker block(ListViewPools);
  ListViewPools->setUpdatesEnabled(false);
  ListViewPools->clear();
  rowPools.clear();
  // The rows are new, so an old index must not keep the next selection from being applied.
  lastPoolIndex = -1;
  for (size_t k = 0; k < pools.size(); ++k) {
    auto copy = std::make_unique<TZFSDiskLabelOrPool>();
    copy->copy_from(*pools[k], true);
    copy->members.clear();
    const TZFSDiskLabelOrPool* first = nullptr;
    for (size_t i = 0; i < summaries.size(); ++i) {
      if (!summaries[i] || summaries[i]->poolGuid != pools[k]->poolGuid) continue;
      // The first number is the disk's index in the manager, the second is -1 for the whole disk,
      // as in the keys of entryMap.
      copy->add_member(static_cast<int32_t>(i), -1);
      if (!first) first = summaries[i].get();
    }
    // A pool without any summary gets no row, so the index in rowPools can be lower than k.
    if (!first) continue;
    copy->copy_from(*first, false);
    auto* row = new QTreeWidgetItem(ListViewPools);
    row->setText(0, QString::number(k));
    row->setText(1, qs(copy->poolName));
    row->setText(2, qs(Format("%d", copy->minChildren)));
    row->setText(3, qs(Format("%d", copy->maxChildren)));
    row->setText(4, qs(Format("%u", copy->poolGuid)));
    row->setText(5, zfs::vdev_state_name(copy->poolState));
    row->setData(0, kPoolRole, static_cast<qulonglong>(rowPools.size()));
    rowPools.push_back(std::move(copy));
  }
  // New rows come in scan order, so a sort the user chose has to be applied again after each
  // rebuild.
  if (sortColumn >= 0) sortPools();
  for (int c = 0; c < ListViewPools->columnCount(); ++c) ListViewPools->resizeColumnToContents(c);
  ListViewPools->setUpdatesEnabled(true);
}

void TZFSForm::ListViewPoolsColumnClick(int column) {
  LogFmt(TLogLevel::INFO, "TZFSForm.ListViewCombinationsColumnClick");
  toggleSortColumn(column, sortColumn, sortDescending);
  // Moving the rows must not count as a selection, which would overwrite the member rows the user
  // has set.
  const QSignalBlocker block(ListViewPools);
  sortPools();
  // After sorting, the same position may hold another pool, so the remembered index no longer says
  // what was applied last.
  lastPoolIndex = -1;
}

void TZFSForm::sortPools() {
  const int col = std::max(0, sortColumn);
  sortTreeRows(ListViewPools, [&](QTreeWidgetItem* a, QTreeWidgetItem* b) {
    int r;
    if (col == 1 || col == 4 || col == 5) {
      // The second row's text against the first's: the larger value first.
      r = QString::localeAwareCompare(b->text(col), a->text(col));
    } else {
      // The counts are compared as numbers: for 3 against 12 the result is 1, which puts the 12
      // first, while a text comparison would rank 3 above 12.
      const double va = a->text(col).toDouble(), vb = b->text(col).toDouble();
      r = vb > va ? 1 : (vb < va ? -1 : 0);
    }
    return sortDescending ? -r : r;
  });
}

// Applies the selected pool to the member rows: one row per member disk, in disk order. Choices
// made by hand in the rows are overwritten.
void TZFSForm::ListViewPoolsSelectItem() {
  LogFmt(TLogLevel::INFO, "TZFSForm.ListViewPoolsSelectItem");
  const QList<QTreeWidgetItem*> selected = ListViewPools->selectedItems();
  if (selected.isEmpty()) return;
  QTreeWidgetItem* row = selected.front();
  const int index = ListViewPools->indexOfTopLevelItem(row);
  const size_t poolIndex = row->data(0, kPoolRole).toULongLong();
  // The same row selected again changes nothing, which keeps later edits in the member rows.
  if (index == lastPoolIndex || poolIndex >= rowPools.size()) return;
  lastPoolIndex = index;
  LogFmt(TLogLevel::INFO, "TZFSForm.ListViewPoolsSelectItem => Changing");
  const TZFSDiskLabelOrPool& pool = *rowPools[poolIndex];
  // Must come before the combos are set, as it creates the missing rows. The count is clamped to
  // kMaxRows, hence the second condition of the loop below.
  set_component_count(static_cast<int>(pool.members.size()), true);
  for (size_t k = 0; k < pool.members.size() && k < rows.size(); ++k) {
    const EntryKey key{pool.members[k].first, -1};
    const auto it = std::find(entryMap.begin(), entryMap.end(), key);
    // A disk that isn't in the combo, such as a fixed disk while those are hidden, leaves the row
    // blank with -1 and not on the <missing> entry.
    rows[k].combo->setCurrentIndex(it == entryMap.end() ? -1 : static_cast<int>(it - entryMap.begin()));
  }
}

void TZFSForm::SpinEditComponentCountChange() {
  LogFmt(TLogLevel::INFO, "TZFSForm.SpinEditComponentCountChange");
  const int n = SpinEditComponentCount->value();
  EditDiskOrder->setText(qs(makeDefaultDiskOrder(n)));
  set_component_count(n, false);
  updateGUIControls();
}

// Brings the number of member rows to n, clamped to 1 to kMaxRows. Rows are added and removed at
// the end, so the rows that remain keep their disk and start sector.
void TZFSForm::set_component_count(int n, bool spin) {
  n = std::clamp(n, 1, kMaxRows);
  // When the value changes, the spin box signal runs SpinEditComponentCountChange, which calls
  // this method with spin false. The rows are then already right and the code below finds nothing
  // to do; it does the work itself when the value was the same.
  if (spin) SpinEditComponentCount->setValue(n);
  while (static_cast<int>(rows.size()) > n) {
    Row r = rows.back();
    rows.pop_back();
    // The parent is the row's line widget; deleting it also deletes the label, combo and edit and
    // takes the line out of the layout.
    delete r.label->parentWidget();
  }
  const int first = static_cast<int>(rows.size());
  for (int i = first; i < n; ++i) {
    auto* line = new QWidget(rowArea);
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(0, 0, 0, 0);
    Row r;
    r.label = new QLabel(qs(Format("%d.", i)), line);
    r.label->setFixedWidth(24);
    r.combo = new QComboBox(line);
    r.combo->setMinimumWidth(192);
    r.edit = new QLineEdit("0", line);
    r.edit->setFixedWidth(80);
    h->addWidget(r.label);
    h->addWidget(r.combo, 1);
    h->addWidget(r.edit);
    rowLayout->insertWidget(rowLayout->count() - 1, line);
    rows.push_back(r);
  }
  // Only the new rows are filled, as filling would reset the choices in the others.
  if (first < n) updateAvailableComponents(first);
}

void TZFSForm::updateAvailableComponents(int fromRow) {
  LogFmt(TLogLevel::INFO, "TZFSForm.updateAvailableComponents");
  for (size_t i = static_cast<size_t>(std::max(0, fromRow)); i < rows.size(); ++i) {
    fill_disk_combo(rows[i].combo, true);
    rows[i].edit->setText("0");
  }
}

// Lists the disks, each followed by its partitions. With missing set it serves the member rows:
// entry 0 is <missing>, and entryMap gets a (disk, partition) key for each entry. Disk 0 with two
// partitions and then disk 1 give the keys (-1,-1), (0,-1), (0,0), (0,1), (1,-1).
void TZFSForm::fill_disk_combo(QComboBox* combo, bool missing) {
  const QSignalBlocker block(combo);
  combo->clear();
  std::vector<EntryKey> map;
  if (missing) {
    combo->addItem("<missing>", diskVariant(nullptr));
    map.emplace_back(-1, -1);
  }
  const bool showFixed = ConfigReadBool("media", "showFixed", true);
  LogFmt(TLogLevel::INFO, "showFixed=%d", showFixed ? 1 : 0);
  const int32_t n = diskManager ? diskManager->getDiskCount() : 0;
  for (int32_t i = 0; i < n; ++i) {
    TDisk* disk = diskManager->getDisk(i);
    // A spanned disk (the pool being built among them) is never a member.
    if (!disk || dynamic_cast<TSpannedDisk*>(disk) || disk == spannedDisk) continue;
    // Skips the partitions of a hidden disk as well. The keys hold the index in the manager, so
    // gaps in the combo don't shift them.
    if (disk->getDiskType() == TDiskType::Fixed && !showFixed) continue;
    combo->addItem(qs(Format("%s, %s", disk->getName(), FormatSize(disk->getSize()))), diskVariant(disk));
    map.emplace_back(i, -1);
    for (int32_t j = 0; j < disk->getPartitionCount(); ++j) {
      TDisk* part = disk->getPartition(j);
      if (!part) continue;
      combo->addItem(qs(Format("   %s, %s", part->getName(), FormatSize(part->getSize()))), diskVariant(part));
      map.emplace_back(i, j);
    }
  }
  // The label viewer's list lacks the <missing> entry, so its positions are one lower; storing its
  // map would break the lookups for the member rows.
  if (missing) entryMap = std::move(map);
}

void TZFSForm::ComboBoxLabelViewerDiskChange() {
  LogFmt(TLogLevel::INFO, "TZFSForm.ComboBoxLabelViewerDiskChange");
  // Cleared first, so that no dump of another disk remains when this one can't be opened.
  MemoLabelDump->clear();
  TDisk* disk = diskOf(ComboBoxLabelViewerDisk);
  if (!disk || !disk->open(false)) return;
  std::vector<std::string> lines;
  zfs::label_dump_all(zfs::zfsDeviceOf(*disk), lines);
  disk->close();
  QString text;
  for (const std::string& line : lines) text += qs(line) + "\n";
  MemoLabelDump->setPlainText(text);
}

// The summary behind an entry of a member combo, or null for <missing>, no choice or a disk
// without a label. A partition gives the summary of the disk it lies on, since the scan keeps one
// per disk.
const TZFSDiskLabelOrPool* TZFSForm::summaryOfEntry(int entry) const {
  if (entry < 0 || static_cast<size_t>(entry) >= entryMap.size()) return nullptr;
  const int32_t disk = entryMap[static_cast<size_t>(entry)].first;
  if (disk < 0 || static_cast<size_t>(disk) >= summaries.size()) return nullptr;
  return summaries[static_cast<size_t>(disk)].get();
}

// Checks the rows in two steps, then hands over the members. The same entry chosen twice is
// refused, while a number of rows outside the expected range is only a warning that the user can
// accept.
void TZFSForm::ButtonOKClick() {
  LogFmt(TLogLevel::INFO, "TZFSForm.ButtonOKClick");
  const int r = static_cast<int>(rows.size());
  for (int i = 0; i < r; ++i)
    for (int j = i + 1; j < r; ++j) {
      const int e = rows[static_cast<size_t>(i)].combo->currentIndex();
      // Entry 0 (<missing>) and -1 (no choice) may occur in several rows. Comparing positions is
      // enough, as the member combos are filled from the same list.
      if (e > 0 && e == rows[static_cast<size_t>(j)].combo->currentIndex()) {
        MessageDlg(translate("zfs_caption"), translateFmt("zfs_error_samedisk", i, j), TMsgDlgType::mtError,
                   {{mrOk, translate("gui_OK")}});
        return;
      }
    }
  TZFSDiskLabelOrPool check;
  for (const Row& row : rows)
    if (const TZFSDiskLabelOrPool* s = summaryOfEntry(row.combo->currentIndex()))
      if (s->vdevChildren != 0) check.add_label(*s);
  check.finish();
  // r counts all rows, those set to <missing> too. With two mirrors of two disks the range is 2 to
  // 4, so 3 rows pass and 5 ask the user; anything but OK there leaves the dialog open.
  if (r < check.minChildren || r > check.maxChildren) {
    const std::string text =
        check.minChildren == check.maxChildren
            ? translateFmt("zfs_error_disk_count_missmatch", check.minChildren, static_cast<int64_t>(r))
            : translateFmt("zfs_error_disk_count_missmatch_mirror", check.minChildren, check.maxChildren,
                           static_cast<int64_t>(r));
    if (MessageDlg(translate("zfs_caption"), text, TMsgDlgType::mtWarning,
                   {{mrOk, translate("gui_OK")}, {mrCancel, translate("gui_Cancel")}}) != mrOk)
      return;
  }
  // Without a disk to fill there is no result to hand over, so the caller gets false although OK
  // was clicked.
  if (!spannedDisk) {
    done(QDialog::Rejected);
    return;
  }
  for (const Row& row : rows) {
    if (row.combo->currentIndex() <= 0) continue;
    TDisk* member = diskOf(row.combo);
    // The pool's own disk is never its member.
    if (!member || member == spannedDisk) continue;
    // Members are added in row order. A row without a disk adds nothing and leaves no gap in that
    // order.
    spannedDisk->addSubDisk(member, false);
  }
  // Accepted tells the caller that the disk has members; with every row on <missing> and none
  // there before, OK ends as a rejection.
  done(spannedDisk->getSubDiskCount() > 0 ? QDialog::Accepted : QDialog::Rejected);
}

// During a scan this runs inside the processEvents call of report_progress. The dialog closes at
// once, but scan_disks is still on the stack and returns only after it has seen the flag.
void TZFSForm::reject() {
  // A running scan stops at its next progress report.
  cancelFlag = true;
  QDialog::reject();
}

void TZFSForm::closeEvent(QCloseEvent* event) {
  cancelFlag = true;
  QDialog::closeEvent(event);
}

// Derives the visible state from scanning alone, so it has to be called after each change of that
// flag. The error widgets stay hidden; ButtonOKClick reports through message boxes.
void TZFSForm::updateGUIControls() {
  LogFmt(TLogLevel::INFO, "TZFSForm.updateGUIControls");
  LabelProgressStatus->setVisible(scanning);
  ProgressBar1->setVisible(scanning);
  LabelLabelView_Intro->setVisible(!scanning);
  LabelError->setVisible(false);
  LabelErrorText->setVisible(false);
  ImageError->setVisible(false);
  LabelProgressStatus->setText(qs(translate(scanning ? "zfs_scanning" : "zfs_scan_done")));
}

}  // namespace vantrel
