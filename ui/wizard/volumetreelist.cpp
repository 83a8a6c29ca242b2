/*
 * Builds and reads the rows of a disk tree, and decides which disks and partitions a tab lists and
 * with which picture. Each row carries its disk's address and a picture number as data of column
 * 0, so a selected row leads straight back to its disk. The filters and the picture choice are
 * free functions that know nothing of the tree; their results reach a row only when a caller hands
 * them to addRow.
 */
#include "ui/wizard/volumetreelist.h"

#include <QHeaderView>

#include "ui/common/pictures.h"

namespace vantrel {

namespace {
// Both values live in column 0 of the same row, so the two roles must stay distinct.
constexpr int kDiskRole = Qt::UserRole + 1;
constexpr int kPictureRole = Qt::UserRole + 2;
}  // namespace

TVolumeTreeList::TVolumeTreeList(QWidget* parent, TImageList* images) : QTreeWidget(parent), images_(images) {
  setColumnCount(4);
  setRootIsDecorated(true);
  setUniformRowHeights(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setIconSize(QSize(images ? images->width() : 16, images ? images->height() : 16));
  setAllColumnsShowFocus(true);
  // Rows 32 pixels high: the style sheet decides the height of tree items.
  setStyleSheet("QTreeView::item { height: 32px; }");
  const int widths[] = {300, 120, 100, 70};
  for (int i = 0; i < 4; ++i) setColumnWidth(i, widths[i]);
  header()->setStretchLastSection(true);
}

QTreeWidgetItem* TVolumeTreeList::addRow(QTreeWidgetItem* parent, TDisk* disk, int picture, const std::string& type,
                                         const std::string& size, const std::string& freeSpace) {
  auto* row = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(this);
  row->setText(0, qs(disk ? disk->getName() : std::string()));
  row->setText(1, qs(type));
  row->setText(2, qs(size));
  row->setText(3, qs(freeSpace));
  row->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
  row->setTextAlignment(3, Qt::AlignRight | Qt::AlignVCenter);
  // Stored even without an image list, so rowPicture still answers for a row that has no icon.
  row->setData(0, kPictureRole, picture);
  if (images_) row->setIcon(0, QIcon(images_->get(picture)));
  setTreeItemDisk(row, disk);
  return row;
}

TDisk* TVolumeTreeList::getTreeItemDisk(QTreeWidgetItem* row) {
  if (!row) return nullptr;
  return static_cast<TDisk*>(row->data(0, kDiskRole).value<void*>());
}

// The address travels as void*, which QVariant holds without registering a type; getTreeItemDisk
// casts it back. The row does not own the disk, so it must be refilled or removed before the disk
// goes away.
void TVolumeTreeList::setTreeItemDisk(QTreeWidgetItem* row, TDisk* disk) {
  if (row) row->setData(0, kDiskRole, QVariant::fromValue(static_cast<void*>(disk)));
}

int TVolumeTreeList::rowPicture(QTreeWidgetItem* row) { return row ? row->data(0, kPictureRole).toInt() : -1; }

QTreeWidgetItem* TVolumeTreeList::selectedRow() const {
  const QList<QTreeWidgetItem*> rows = selectedItems();
  return rows.isEmpty() ? nullptr : rows.front();
}

std::vector<QTreeWidgetItem*> TVolumeTreeList::allRows() const {
  std::vector<QTreeWidgetItem*> out;
  // The iterator accepts only a non-const tree; the walk itself changes nothing.
  for (QTreeWidgetItemIterator it(const_cast<TVolumeTreeList*>(this)); *it; ++it) out.push_back(*it);
  return out;
}

bool SourceDiskListed(TDiskFlags flags, int tab) {
  switch (tab) {
    case 0: return (flags & dfOSdisk) != 0;
    case 1: return (flags & dfMBR) != 0;
    case 2: return (flags & dfGUID) != 0;
    case 3: return (flags & dfLDM) != 0;
    case 4: return (flags & dfAppleMAP) != 0;
    case 5: return (flags & dfIRIX) != 0;
    case 6: return (flags & (dfImage | dfVMDK)) != 0;
    case 7: return (flags & dfRAID) != 0;
    case 8: return (flags & dfisLost) != 0;
    case 9: return true;
    default: return (flags & dfFreeSpace) == 0;
  }
}

// Tabs 0 and 2 let lost partitions through beside their own kind. Free space is treated
// differently from the disk filter: with only dfFreeSpace set, tab 9 gives true in
// SourceDiskListed but false here.
bool SourcePartitionListed(TDiskFlags flags, int tab) {
  switch (tab) {
    case 0: return (flags & (dfOSpart | dfisLost)) != 0;
    case 2: return (flags & (dfGUIDpart | dfisLost)) != 0;
    case 1:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8: return true;
    default: return (flags & dfFreeSpace) == 0;  // tab 9 and no expert tab
  }
}

// Lost is tested before the medium: a lost removable disk gets picHardDiskLost (5) when whole,
// else picVolumeLost (2). The disk must not be null.
int SourceRowPicture(TDisk* disk) {
  const TDiskType type = disk->getDiskType();
  if (disk->isWhole()) {
    if (disk->isLost()) return TVolumeTreeList::picHardDiskLost;
    if (type == TDiskType::Removable) return TVolumeTreeList::picRemovable;
    if (type == TDiskType::CD_DVD) return TVolumeTreeList::picCD;
    return TVolumeTreeList::picHardDisk;
  }
  if (disk->isLost()) return TVolumeTreeList::picVolumeLost;
  if (type == TDiskType::Removable) return TVolumeTreeList::picRemovable;
  if (type == TDiskType::CD_DVD) return TVolumeTreeList::picCD;
  return TVolumeTreeList::picHardDisk;
}

}  // namespace vantrel
