/*
 * Shows one volume item and its volume as rows of a three-column grid, lets a few numbers be
 * edited in place, and walks the item's subtree to add up sizes and counts. ShowItemProperties
 * remembers the item, fills the grid, shows the window and then runs the walk on the same thread.
 * The walk handles Qt events from its cancel callback, so the other methods can run in the middle
 * of it. fWalkGeneration and fStop tell a walk that it was replaced or stopped, and fFilling keeps
 * the code's own cell writes from being taken for edits. The item is a bare pointer, so
 * ReleaseItem must come before it is freed.
 */
#include "ui/info/propertiesfrm.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "disk/disks.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatitems.h"
#include "fs/hfs/hfsvolume.h"
#include "fs/iso/isoformat.h"
#include "fs/iso/isovolume.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsrecords.h"
#include "fs/ntfs/ntfsattributes.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ui/common/pictures.h"
#include "ui/info/inforows.h"

namespace vantrel {

namespace {

// Role under which a name cell carries the row's language key, so that a row is recognized
// whatever language its visible name is in.
constexpr int kKeyRole = Qt::UserRole + 1;

// The time goes on as unsigned: a stored -1 is passed as 4294967295.
std::string timeText(int32_t unixTime) { return UnixTimeToLocalStr(static_cast<uint32_t>(unixTime)); }

// The same number twice, so 18 gives "18 / 0x12". The longest result has 23 characters and fits
// the buffer. parseNumber refuses this form, so an edit has to replace the whole text with one
// number.
std::string wordText(uint32_t word) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%u / 0x%X", word, word);
  return buf;
}

// A signed 64-bit number, decimal or "$" and hexadecimal; false unless the whole text is one.
bool parseNumber(const std::string& text, int64_t& value) {
  std::string t = text;
  int base = 10;
  bool negative = false;
  size_t i = 0;
  // The sign is taken off first, which lets it stand before the "$": "-$10" gives -16.
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
  if (i < t.size() && t[i] == '$') {
    base = 16;
    ++i;
  }
  const std::string digits = t.substr(i);
  // strtoull would itself skip a leading blank or take a second sign, so "--5" and "$ 5" have to
  // be refused here.
  if (digits.empty() || digits[0] == '-' || digits[0] == '+' || digits[0] == ' ') return false;
  // strtoull sets errno on overflow but does not clear it on success; an old value would make a
  // good number look overflowed.
  errno = 0;
  char* end = nullptr;
  const unsigned long long magnitude = std::strtoull(digits.c_str(), &end, base);
  // Unread characters refuse the text, as in "12abc". On this and the other refusals value keeps
  // what the caller put in it.
  if (errno != 0 || !end || *end != '\0') return false;
  if (negative) {
    if (magnitude > 9223372036854775808ull) return false;
    // 9223372036854775808 has no positive int64_t, so negating a cast of it would not do; it maps
    // directly to INT64_MIN.
    value = magnitude == 9223372036854775808ull ? INT64_MIN : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<unsigned long long>(INT64_MAX)) return false;
    value = static_cast<int64_t>(magnitude);
  }
  return true;
}

// A power of two has a single bit set, which v - 1 clears: 4096 & 4095 is 0, while 4608 & 4607
// leaves 4096. The test for v > 0 is needed because 0 would pass the bit test.
bool isPowerOfTwo(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

void showRangeError(const std::string& text) {
  MessageDlg(translate("gui_Error"), text, TMsgDlgType::mtError, {{mrOk, translate("gui_OK")}});
}

}  // namespace

// The widgets hang on this window through their parent, so Qt deletes them with it. The English
// texts set here stay in place where FormCreate cannot put a translation.
TFormProperties::TFormProperties(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("TFormProperties");
  resize(683, 389);
  auto* layout = new QVBoxLayout(this);
  StringGrid1 = new QTableWidget(0, 3, this);
  StringGrid1->setObjectName("StringGrid1");
  StringGrid1->setSelectionBehavior(QAbstractItemView::SelectRows);
  StringGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
  StringGrid1->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                               QAbstractItemView::AnyKeyPressed);
  StringGrid1->verticalHeader()->setVisible(false);
  StringGrid1->setHorizontalHeaderLabels({"", "Property", "Value"});
  StringGrid1->setColumnWidth(0, 12);
  StringGrid1->setColumnWidth(1, 250);
  StringGrid1->setColumnWidth(2, 800);
  StringGrid1->horizontalHeader()->setStretchLastSection(true);
  StringGrid1->setContextMenuPolicy(Qt::CustomContextMenu);
  layout->addWidget(StringGrid1, 1);
  auto* buttons = new QHBoxLayout();
  ButtonAdd = new QPushButton("Add to scan report", this);
  ButtonAdd->setObjectName("ButtonAdd");
  ButtonOk = new QPushButton("Ok", this);
  ButtonOk->setObjectName("ButtonOk");
  buttons->addStretch(1);
  buttons->addWidget(ButtonAdd);
  buttons->addWidget(ButtonOk);
  layout->addLayout(buttons);

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  MenuItemCopyAllToClipbrd = PopupMenu1->addAction("Copy all to clipboard");
  MenuItemCopyAllToClipbrd->setObjectName("MenuItemCopyAllToClipbrd");
  MenuItemCopyRowToClipbrd = PopupMenu1->addAction("Copy row to clipboard");
  MenuItemCopyRowToClipbrd->setObjectName("MenuItemCopyRowToClipbrd");
  MenuItemCopyToScanReport = PopupMenu1->addAction("Copy to scan report");
  MenuItemCopyToScanReport->setObjectName("MenuItemCopyToScanReport");

  connect(ButtonAdd, &QPushButton::clicked, this, [this] { ButtonAddClick(); });
  connect(ButtonOk, &QPushButton::clicked, this, [this] { ButtonOkClick(); });
  connect(MenuItemCopyAllToClipbrd, &QAction::triggered, this, [this] { MenuItemCopyAllToClipbrdClick(); });
  connect(MenuItemCopyRowToClipbrd, &QAction::triggered, this, [this] { MenuItemCopyRowToClipbrdClick(); });
  connect(MenuItemCopyToScanReport, &QAction::triggered, this, [this] { MenuItemCopyToScanReportClick(); });
  connect(StringGrid1, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { PopupMenu1->popup(StringGrid1->viewport()->mapToGlobal(at)); });
  // cellChanged fires for writes by the program as well as for edits by the user; fFilling tells
  // the two apart.
  connect(StringGrid1, &QTableWidget::cellChanged, this, [this](int row, int column) {
    if (!fFilling) StringGrid1EditingDone(row, column);
  });
  FormCreate();
}

void TFormProperties::FormCreate() {
  LogFmt(TLogLevel::INFO, "TFormProperties.FormCreate");
  hide();
  // An exception from a translation ends the relabelling but not the construction of the window:
  // captions not yet reached keep their English text, and the row numbers are still reset below.
  try {
    ButtonAdd->setText(qs(translate("prop_addtoscanreport")));
    ButtonOk->setText(qs(translate("gui_OK")));
    StringGrid1->setHorizontalHeaderLabels(
        {"", qs(translate("diskinfo_columnproperty")), qs(translate("diskinfo_columnvalue"))});
    setWindowTitle(qs(translate("prop_formcaption")));
    MenuItemCopyAllToClipbrd->setText(qs(translate("diskinfo_popup_copy")));
    MenuItemCopyRowToClipbrd->setText(qs(translate("diskinfo_popup_copyrow")));
    MenuItemCopyToScanReport->setText(qs(translate("prop_addtoscanreport")));
  } catch (const std::exception&) {
  }
  resetRows();
}

// These numbers index rows of the present grid, so they must be reset whenever its rows are
// dropped. With -1 setCellText does nothing, which lets a late total fall away instead of landing
// in a wrong row.
void TFormProperties::resetRows() {
  fOverallSizeRow = fFolderCountRow = fFileCountRow = fFirstClusterRow = -1;
}

// ---- rows ------------------------------------------------------------------------------------------

int TFormProperties::AddPropRow(const std::string& name, const std::string& value, const std::string& key) {
  // Appends a row and returns its number, which fillGrid keeps for rows that change later.
  // fFilling should be set during the call, because setItem fires cellChanged too.
  const int row = StringGrid1->rowCount();
  StringGrid1->setRowCount(row + 1);
  auto* indicator = new QTableWidgetItem();
  // The first two columns lose the editable flag, leaving the value column as the one that takes
  // edits.
  indicator->setFlags(indicator->flags() & ~Qt::ItemIsEditable);
  auto* nameCell = new QTableWidgetItem(qs(name));
  nameCell->setFlags(nameCell->flags() & ~Qt::ItemIsEditable);
  nameCell->setData(kKeyRole, qs(key));
  StringGrid1->setItem(row, 0, indicator);
  StringGrid1->setItem(row, 1, nameCell);
  StringGrid1->setItem(row, 2, new QTableWidgetItem(ShownName(value)));
  return row;
}

void TFormProperties::setCellText(int row, int column, const std::string& text) {
  if (row < 0 || row >= StringGrid1->rowCount()) return;
  // The earlier state is put back afterwards rather than plain false, so a call made while the
  // grid is being filled does not end the suppression early.
  const bool filling = std::exchange(fFilling, true);
  if (QTableWidgetItem* cell = StringGrid1->item(row, column))
    cell->setText(ShownName(text));
  else
    StringGrid1->setItem(row, column, new QTableWidgetItem(ShownName(text)));
  fFilling = filling;
}

std::string TFormProperties::rowKey(const QTableWidgetItem* nameCell) {
  return nameCell ? ss(nameCell->data(kKeyRole).toString()) : std::string();
}

// Returns the first match from the top, or -1. Keys need not be unique: two attributes of type 128
// both carry "prop_attr128", and the upper one is found.
int TFormProperties::rowOfKey(const std::string& key) const {
  for (int r = 0; r < StringGrid1->rowCount(); ++r)
    if (rowKey(StringGrid1->item(r, 1)) == key) return r;
  return -1;
}

// Rebuilds all rows from the item, then from its volume. The item is read throughout, so the
// caller holds the tree lock where there is one, as ShowItemProperties does.
void TFormProperties::fillGrid(TVolumeItem* item) {
  const bool filling = std::exchange(fFilling, true);
  // A destructor resets the flag because the function can leave early, for an item without volume
  // or by an exception; edits would otherwise stay ignored from then on.
  struct TRestore {
    bool& flag;
    bool value;
    ~TRestore() { flag = value; }
  } restore{fFilling, filling};
  StringGrid1->setRowCount(0);
  resetRows();
  // The key serves twice: its translation is the visible name, and the key itself is stored in the
  // row for the edit handler.
  auto add = [&](const char* key, const std::string& value) { return AddPropRow(translate(key), value, key); };
  const int64_t size = item->getSize();
  add("prop_itemname", item->getName());
  add("prop_itemsize", infoUDec(static_cast<uint64_t>(size)) + " (" + FormatSize(size) + ")");
  add("prop_itemId", infoDec(item->getID()));
  add("prop_itemParentId", infoDec(item->getParentID()));
  if (auto* ntfs = dynamic_cast<TNTFSVolumeItem*>(item)) {
    add("prop_itemVolIdx", infoDec(ntfs->GetItemVolIdx()));
    add("prop_itemMFTNo", infoDec(item->getID()));
    add("prop_itemParentMFTNo", infoDec(item->getParentID()));
    // An item listed from its folder's index holds no record yet: its own is read from the MFT.
    ntfs->resolveRecord();
    // If there is still no record after the attempt, its rows are left out.
    if (TFileRecord* rec = ntfs->GetFileRecord()) {
      add("prop_itemIsDir", infoFlag(rec->GetIsDir()));
      add("prop_itemRecStatusNo", infoDec(rec->status));
      add("prop_itemRecStatusStr", RecStatusToStr(rec->status));
      add("prop_itemHasIdxRoot", infoFlag(rec->GetHasIdxRoot()));
      add("prop_itemHasIdxAlloc", infoFlag(rec->GetHasIdxAlloc()));
      add("prop_itemAttrCount", infoDec(static_cast<int64_t>(rec->fAttributes.size())));
      for (const auto& attr : rec->fAttributes) {
        // Empty entries get no row but are included in the attribute count above, so that count
        // can exceed the rows that follow.
        if (!attr) continue;
        const uint32_t type = attr->attrType;
        // Type 128 shows as "Attr 128 (0x80)".
        AddPropRow(Format("Attr %d (0x%.2x)", type, type), attr->attrName, Format("prop_attr%d", type));
      }
    }
  }
  add("prop_itemFSRefOffset", infoDec(item->getEntryOffset()));
  add("prop_itemFSChainStart", infoDec(item->getAllocEntryOffset()));
  add("prop_itemClass", item->className());
  add("prop_dateCreated", timeText(item->getCreationTime()));
  add("prop_DateModified", timeText(item->getModifiedTime()));
  add("prop_DateLastWrite", timeText(item->getChangeTime()));
  add("prop_DateLastAccess", timeText(item->getAccessTime()));
  add("prop_firstdatablock", infoDec(item->getDataOffset()));
  const int64_t firstCluster = item->getFirstCluster();
  fFirstClusterRow = add("prop_firstdataCluster", infoDec(firstCluster));
  // The cluster number is split at bit 16: 332340 (0x51234) gives 5 as the high word and 4660
  // (0x1234) as the low word. The high word is the part StringGrid1EditingDone can change.
  add("prop_firstdataClusterhigh", wordText(static_cast<uint32_t>(static_cast<uint64_t>(firstCluster) >> 16)));
  add("prop_firstdataClusterLow", wordText(static_cast<uint32_t>(firstCluster & 0xFFFF)));
  add("prop_itemStatus", item->getStatusText());
  add("prop_MimeType", item->typeText);
  add("prop_ForkADSInfo", item->getStreamsText());
  add("prop_attributes", item->getAttributesText());
  // The three totals start empty and are filled through the remembered row numbers as the walk
  // reports.
  fOverallSizeRow = add("prop_overallsize", "");
  fFileCountRow = add("prop_file_count", "");
  fFolderCountRow = add("prop_folder_count", "");
  AddPropRow("", "", "");
  TVolume* volume = item->volume;
  if (!volume) return;
  add("prop_volClass", volume->className());
  add("prop_VolName", volume->Name);
  add("prop_VolDiskOfs", infoUDec(static_cast<uint64_t>(volume->DiskOffset)));
  add("prop_volClusSize", infoDec(volume->getAllocBlockSize()));
  add("prop_volTotalCluster", infoDec(volume->getVolumeSize()));
  const int64_t blockSize = volume->disk ? volume->disk->getBlockSize() : 0;
  // The volume's start counted in disk blocks: offset 1048576 with blocks of 512 bytes gives 2048.
  // Without a disk, or with a block size that is not positive, the row shows 0 and no division
  // takes place.
  add("prop_volBlkDiskOfs", infoUDec(static_cast<uint64_t>(blockSize > 0 ? volume->DiskOffset / blockSize : 0)));
  add("prop_volStatus", volume->flagsToText());
  add("prop_volPhysicalBlockOfs", infoDec(volume->disk ? volume->disk->physicalBlockOfs : 0));
  if (auto* ntfs = dynamic_cast<TNTFSVolume*>(volume)) {
    if (TNTFSParams* p = ntfs->ntfsparams.get()) {
      add("prop_volBytesPerFileRec", infoDec(p->BytesPerFileRecord));
      add("prop_volBytesPerIndxBlk", infoDec(p->BytesPerIndexBlock));
    }
    add("prop_volIdx", infoDec(ntfs->fVolIdx));
  }
  if (auto* fat = dynamic_cast<TFATVolume*>(volume)) {
    if (TFAT* table = fat->fat()) {
      add("prop_fattype", FatTypeName(table->fatType));
      add("prop_fat_usefatno", infoDec(table->useFat));
    }
  }
}

// ---- showing and the size walk -----------------------------------------------------------------

void TFormProperties::ShowItemProperties(TVolumeItem* item) {
  // A null item leaves the window and the item shown before as they are.
  if (!item) return;
  fCurrItem = item;
  {
    // The lock is held just for the filling and ends with this block. runSizeWalk takes it again
    // and gives it up with one unlock while events are handled; as the mutex is recursive, a
    // second hold kept here would shut out other threads all through the walk.
    std::unique_lock<std::recursive_mutex> lock;
    if (fTreeLock) lock = fTreeLock();
    fillGrid(item);
  }
  show();
  raise();
  activateWindow();
  // The window must already be visible, since walkStopped takes a hidden window as a request to
  // stop. This call returns when the walk has ended.
  runSizeWalk(item);
}

void TFormProperties::ReleaseItem() {
  // A walk can still be running when no item is current, so both are tested before there is
  // nothing to do.
  if (!fCurrItem && fWalksRunning == 0) return;
  LogFmt(TLogLevel::INFO, "TFormProperties.ReleaseItem");
  fCurrItem = nullptr;
  // Both marks are needed: the next runSizeWalk clears fStop, but the raised generation still ends
  // the older walk. Nothing waits here, because that walk may lie further down this same call
  // stack and can unwind only after control returns to it.
  fStop = true;
  ++fWalkGeneration;
  const bool filling = std::exchange(fFilling, true);
  StringGrid1->setRowCount(0);
  fFilling = filling;
  resetRows();
}

// A walk ends on Escape or ReleaseItem (fStop), when a newer walk has begun (generation), or when
// the window is hidden.
bool TFormProperties::walkStopped(uint64_t generation) const {
  return fStop || generation != fWalkGeneration || !isVisible();
}

void TFormProperties::runSizeWalk(TVolumeItem* item) {
  // If another item is opened while this walk handles events, the inner call takes a new number
  // and this walk finds its own outdated. Clearing fStop for the new walk therefore does not
  // revive the old one.
  const uint64_t generation = ++fWalkGeneration;
  fStop = false;
  // The lock stays a local of this function, and the cancel callback gets it by reference so that
  // it can release it for a while.
  std::unique_lock<std::recursive_mutex> lock;
  if (fTreeLock) lock = fTreeLock();
  auto params = std::make_unique<TCalcOverAllSizeParams>();
  params->recursive = true;
  params->onCheckCancel = [this, generation, &lock](TBaseObject*, TGeneralParams&) {
    return OnSizePassCancel(generation, lock);
  };
  params->onItemReport = [this, generation](TBaseObject*, TGeneralParams& p) {
    // Reports of an outdated walk are dropped, as the row numbers by then belong to another item's
    // grid.
    if (generation == fWalkGeneration) OnSizePassItem(static_cast<const TCalcOverAllSizeParams&>(p));
  };
  ++fWalksRunning;
  // Counting down in a destructor keeps fWalksRunning right if the walk throws. Walks can nest, so
  // this is a count and not a flag.
  struct TCount {
    int& n;
    ~TCount() { --n; }
  } count{fWalksRunning};
  // Runs synchronously: params, the lock and the counter are locals that must outlive the
  // callbacks.
  traverseItem(item, *params);
  // A stopped walk leaves the totals it reached (a walk that reported
  // nothing, such as that of an empty folder, leaves the rows empty).
  if (generation == fWalkGeneration && params->cancelled && params->overallCount + params->foldersWalked > 0)
    OnSizePassItem(*params);
}

// Called from inside the walk; true ends it. Handling events here keeps the window painted and
// lets Escape, the Ok button or a newly chosen item take effect. Any of these can change the
// state, which is why it is tested again at the end.
bool TFormProperties::OnSizePassCancel(uint64_t generation, std::unique_lock<std::recursive_mutex>& lock) {
  // Once stopped the walk only unwinds: no more events, so nothing can free
  // what it still stands on before it is out.
  if (walkStopped(generation)) return true;
  // The worker may change the tree while the window handles its messages.
  if (lock.owns_lock()) lock.unlock();
  QCoreApplication::processEvents();
  // Without fTreeLock the lock has no mutex, and lock() would throw. Otherwise it must be held
  // again before returning, since the walk goes on reading the tree.
  if (lock.mutex()) lock.lock();
  return walkStopped(generation);
}

// Each report replaces the totals shown so far. After ReleaseItem the row numbers are -1 and the
// writes have no effect.
void TFormProperties::OnSizePassItem(const TCalcOverAllSizeParams& totals) {
  setCellText(fOverallSizeRow, 2, FormatSize(totals.overallSize));
  setCellText(fFolderCountRow, 2, infoDec(totals.foldersWalked));
  setCellText(fFileCountRow, 2, infoDec(totals.overallCount));
}

void TFormProperties::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    // Escape stops the walk and leaves the window open, with the totals reached so far.
    fStop = true;
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TFormProperties::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  update();
}

// Hiding also ends a running walk, through the visibility test in walkStopped.
void TFormProperties::ButtonOkClick() { hide(); }

// ---- editing -------------------------------------------------------------------------------------

bool TFormProperties::acceptsAllocBlockSize(TVolume& volume, int64_t size) {
  // Tested before any file system is looked at, so it also binds the HFS and ISO cases below.
  if (!isPowerOfTwo(size)) return false;
  const int64_t diskBlock = volume.disk && volume.disk->getBlockSize() > 0 ? volume.disk->getBlockSize() : 512;
  // The general range runs from the larger of 512 and the disk's block size up to 67108864 bytes.
  // On a disk with blocks of 4096 bytes, 2048 is refused and 4096 accepted. The cases below narrow
  // or replace these bounds.
  int64_t low = std::max<int64_t>(512, diskBlock);
  int64_t high = int64_t{1} << 26;
  if (auto* fat = dynamic_cast<TFATVolume*>(&volume)) {
    // With a valid geometry the volume's own sector size is the lower bound, even where the disk's
    // blocks are larger.
    if (fat->geometry().valid()) low = fat->geometry().sectorSize();
    high = int64_t{1} << kFatMaxClusterLog;
  } else if (dynamic_cast<TExFATVolume*>(&volume)) {
    high = int64_t{1} << 25;
  } else if (dynamic_cast<TNTFSVolume*>(&volume)) {
    high = 65536;
  } else if (dynamic_cast<THFSVolume*>(&volume)) {
    return THFSVolume::isValidAllocBlockSize(size, volume.disk);
  } else if (dynamic_cast<TISOVolume*>(&volume)) {
    return size == kISOSectorSize;
  }
  return size >= low && size <= high;
}

// The number an editable row stands for now, and the text the row shows for it;
// false for a row no edit applies to (another key, the high word of an item
// that is no FAT item, a volume row without volume).
bool TFormProperties::valueInEffect(const std::string& key, int64_t& value, std::string& text) const {
  // The texts are built as in fillGrid, so a restored row looks as it did at first. A further
  // editable key needs a branch here as well as in StringGrid1EditingDone, or a refused number
  // would stay in the grid.
  if (!fCurrItem) return false;
  TVolume* volume = fCurrItem->volume;
  if (key == "prop_firstdataClusterhigh") {
    // The shift is done unsigned, so a negative cluster number brings in zeros from the left and
    // not copies of its sign.
    value = static_cast<int64_t>(static_cast<uint64_t>(fCurrItem->getFirstCluster()) >> 16);
    text = wordText(static_cast<uint32_t>(value));
  } else if (key == "prop_volClusSize" && volume) {
    value = volume->getAllocBlockSize();
    text = infoDec(value);
  } else if (key == "prop_VolDiskOfs" && volume) {
    value = volume->DiskOffset;
    text = infoUDec(static_cast<uint64_t>(value));
  } else {
    return false;
  }
  return true;
}

void TFormProperties::StringGrid1EditingDone(int row, int column) {
  if (!fCurrItem || row < 0 || row >= StringGrid1->rowCount()) return;
  const QTableWidgetItem* cell = StringGrid1->item(row, column);
  if (!cell) return;
  const std::string typed = cell->text().toStdString();
  const std::string key = rowKey(StringGrid1->item(row, 1));
  int64_t value = 0;
  // When parsing fails value stays 0, which is no typed number; showInEffect therefore tests
  // parsed before comparing.
  const bool parsed = parseNumber(ss(cell->text()), value);
  // A value the item or volume did not take leaves the row showing the one
  // still in effect, before any message, so the grid never shows a number
  // the repair does not use. A taken value keeps the text it was typed in.
  std::string refusal;
  auto showInEffect = [&] {
    int64_t now = 0;
    std::string text;
    // The number is read back after the attempt, so a setter that did not store it is noticed too.
    // With 5 in effect, typing 70000 brings back "5 / 0x5" and then the message, while typing "$5"
    // stays as typed. setCellText sets fFilling, so this write does not call the handler again.
    if (valueInEffect(key, now, text) && (!parsed || now != value)) setCellText(row, column, text);
    if (!refusal.empty()) showRangeError(refusal);
  };
  if (!parsed) {
    showInEffect();
    return;
  }
  TVolume* volume = fCurrItem->volume;
  if (key == "prop_firstdataClusterhigh") {
    auto* fatItem = dynamic_cast<TFATVolumeItem*>(fCurrItem);
    if (fatItem && (value < 0 || value > 0xFFFF)) {
      refusal = translateFmt("prop_rangeerror", typed);
    } else if (fatItem) {
      // Replaces the bits from 16 up and carries the low 16 over: typing 3 for cluster 332340
      // (0x51234) gives 201268 (0x31234).
      const int64_t first = (value << 16) | (fatItem->getFirstCluster() & 0xFFFF);
      fatItem->setFirstCluster(first);
      // The full number is shown in a row of its own, which has to follow; it is read back from
      // the item and not taken from the computed value.
      if (fFirstClusterRow >= 0) setCellText(fFirstClusterRow, 2, infoDec(fatItem->getFirstCluster()));
    }
  } else if (key == "prop_volClusSize" && volume) {
    // The size is tested against the volume's file system before the setter sees it.
    if (!acceptsAllocBlockSize(*volume, value))
      refusal = translateFmt("prop_clustersizeerror", typed);
    else
      volume->setAllocBlockSize(static_cast<int32_t>(value));
  } else if (key == "prop_VolDiskOfs" && volume) {
    // No bounds are tested here; showInEffect reads DiskOffset back and shows the offset the
    // volume then holds.
    volume->setDiskOffset(value);
  }
  showInEffect();
}

// ---- texts, copies and the scan report ------------------------------------------------------------

std::string TFormProperties::GetItemText(TVolumeItem* item) {
  // Reads the item and its volume anew instead of copying the grid, so the totals of the size walk
  // are not part of this text. A null item gives an empty text.
  if (!item) return {};
  const std::string dashes(40, '-');
  const int64_t size = item->getSize();
  std::string t = "\r\n" + dashes;
  // The line break goes before each line, so the text starts on a fresh line and ends without a
  // break after the closing dashes.
  auto line = [&t](const std::string& s) { t += "\r\n" + s; };
  // Texts from the medium go into the report as the window shows them: a
  // line break in a name must not start a line of its own there.
  auto shown = [](const std::string& s) { return ss(ShownName(s)); };
  line(Format("Item properties of %s, size: %d bytes (%s):", shown(item->getName()), size, FormatSize(size)));
  line(Format("ID=%d, Parent ID=%d", item->getID(), item->getParentID()));
  line(Format("Filsystem entry offset=%d, Classname=%s", item->getEntryOffset(), std::string(item->className())));
  line(Format("Creation date: %s, Modification date: %s", timeText(item->getCreationTime()),
              timeText(item->getModifiedTime())));
  line(Format("Date of last write operation: %s, Date of last access: %s", timeText(item->getChangeTime()),
              timeText(item->getAccessTime())));
  line(Format("First data block=%d", item->getDataOffset()));
  line(Format("Mime type: %s; Status=%s", shown(item->typeText), item->getStatusText()));
  line(Format("File Attributes: %s", item->getAttributesText()));
  line(Format("Forks / Alternative Data Streams: %s", shown(item->getStreamsText())));
  if (TVolume* v = item->volume) {
    line(Format("This item is located on volume: %s", shown(v->Name)));
    line(Format("Volume class: %s, volume disk offset=%d, byte offset/shifting=%d", std::string(v->className()),
                v->DiskOffset, static_cast<int64_t>(v->disk ? v->disk->physicalBlockOfs : 0)));
    line(Format("Allocation block size=%d, Allocation block count=%d", v->getAllocBlockSize(), v->getVolumeSize()));
    line(Format("Volume status: %s", v->flagsToText()));
  }
  line(dashes);
  return t;
}

// Takes the grid as it stands, with the totals reached so far and values as they were typed. A
// missing cell still gets its tab, so the columns stay aligned when pasted into a table.
std::string TFormProperties::GetGridText() {
  // The title row holds no text.
  std::string t = "\t\t\r\n";
  for (int r = 0; r < StringGrid1->rowCount(); ++r) {
    for (int c = 0; c < 3; ++c) {
      const QTableWidgetItem* cell = StringGrid1->item(r, c);
      if (c) t += '\t';
      if (cell) t += ss(cell->text());
    }
    t += "\r\n";
  }
  return t;
}

// Without a current item the header is built with an empty name, so the copy commands still work
// after ReleaseItem.
std::string TFormProperties::copyHeader() {
  return translateFmt("prop_ofitem", fCurrItem ? ss(ShownName(fCurrItem->getName())) : std::string());
}

void TFormProperties::MenuItemCopyAllToClipbrdClick() {
  QApplication::clipboard()->setText(qs(copyHeader() + "\r\n" + GetGridText()));
}

void TFormProperties::MenuItemCopyRowToClipbrdClick() {
  const int row = StringGrid1->currentRow();
  // The current row is -1 when there is none, for instance in an empty grid.
  if (row < 0 || row >= StringGrid1->rowCount()) return;
  std::string t = copyHeader() + "\r\n";
  for (int c = 0; c < 3; ++c) {
    const QTableWidgetItem* cell = StringGrid1->item(row, c);
    if (c) t += '\t';
    if (cell) t += ss(cell->text());
  }
  QApplication::clipboard()->setText(qs(t + "\r\n"));
}

void TFormProperties::MenuItemCopyToScanReportClick() {
  LogFmt(TLogLevel::REPORT, "%s", copyHeader());
  // The text goes in as an argument and not as the format, so a percent sign in a file name is not
  // read as a directive.
  LogFmt(TLogLevel::REPORT, "%s", GetGridText());
}

// Unlike the menu command, which logs the grid, this logs the text of GetItemText and needs a
// current item. If building the text throws, no entry is written and the window carries on.
void TFormProperties::ButtonAddClick() {
  if (!fCurrItem) return;
  try {
    const std::string text = GetItemText(fCurrItem);
    LogFmt(TLogLevel::REPORT, "%s", text);
  } catch (const std::exception&) {
  }
}

}  // namespace vantrel
