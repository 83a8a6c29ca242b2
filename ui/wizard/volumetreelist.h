// The wizard's disk trees: the source volumes and the save volumes. A tree
// with four columns (name, type, size, free space), a picture per row and the
// disk each row shows kept as the row's data. Which disks and partitions the
// source tree lists in expert mode is decided by the filters below.
#pragma once

#include <QTreeWidget>

#include <cstdint>
#include <string>

#include "disk/disks.h"

namespace vantrel {

class TImageList;

class TVolumeTreeList : public QTreeWidget {
  Q_OBJECT

 public:
  // Pictures of the rows (ImageListVolumeTypes order).
  enum Picture : int { picVolume = 0, picHardDisk = 1, picVolumeLost = 2, picCD = 3, picRemovable = 4, picHardDiskLost = 5 };

  TVolumeTreeList(QWidget* parent, TImageList* images);

  // A new row under parent (top level when null) with its four texts.
  QTreeWidgetItem* addRow(QTreeWidgetItem* parent, TDisk* disk, int picture, const std::string& type,
                          const std::string& size, const std::string& freeSpace);
  static TDisk* getTreeItemDisk(QTreeWidgetItem* row);
  static void setTreeItemDisk(QTreeWidgetItem* row, TDisk* disk);
  static int rowPicture(QTreeWidgetItem* row);
  // The selected row and its disk (none when nothing is selected).
  QTreeWidgetItem* selectedRow() const;
  TDisk* selectedDisk() const { return getTreeItemDisk(selectedRow()); }
  // Every row, depth first (tests and the selection search).
  std::vector<QTreeWidgetItem*> allRows() const;

 private:
  TImageList* images_;
};

// The expert tabs of the source page: 0 OS ... 9 All; -1 when not in expert
// mode or no tab is current.
bool SourceDiskListed(TDiskFlags flags, int tab);
bool SourcePartitionListed(TDiskFlags flags, int tab);
// The picture of a top-level row of the source tree.
int SourceRowPicture(TDisk* disk);

}  // namespace vantrel
