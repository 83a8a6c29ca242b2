// The disk and volume information window: what the disk layer knows about one
// disk and its partitions and, after mounting the disk for a moment, what the
// file system on it reports, as property and value rows. The same row builder
// fills the main window's name=value pane for a clicked partition; that text
// is built once per disk and kept with the disk.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QAction;
class QLabel;
class QMenu;
class QTableWidget;
class QTreeWidget;

namespace vantrel {

class TDisk;

// Where the row builder hands each row: position -1 appends it after all
// rows, a position p from 0 up puts it before data row p.
using TInfoRowSink = std::function<void(const std::string& name, const std::string& value, int32_t position)>;

class TFormDiskInfo : public QWidget {
  Q_OBJECT

 public:
  explicit TFormDiskInfo(QWidget* parent = nullptr);

  // Keeps the disk (not owned; never null) and refills the grid. Does not show the window.
  void SetDisk(TDisk* disk);
  // The disk leaves the disk list (it is freed next): the window forgets it
  // and its rows.
  void ClearDisk();
  TDisk* disk() const { return fDisk; }
  void UpdateDiskInfo();
  // The whole grid as "name: value" lines under a header; empty without a disk.
  std::string GetDumpText();

  static void ShowDiskInfoInGrid(TDisk* disk, QTableWidget* grid, bool withVolume);
  // Fills the pane's name and value columns. The first call for a disk builds
  // the name=value text and keeps it with the disk; later calls only show it.
  static void ShowDiskInfoInList(TDisk* disk, QTreeWidget* list, bool withVolume);
  // The name=value lines ("=" for a separator) of the disk, as the pane shows them.
  static std::vector<std::string> DiskInfoLines(TDisk* disk, bool withVolume);
  static void ShowDiskInfo(TDisk* disk, const TInfoRowSink& sink, bool withVolume);
  static void ShowVolumeInfo(TDisk* disk, const TInfoRowSink& sink, bool fsRowOnTop);

  static void AddGridRow(QTableWidget* grid, const std::string& name, const std::string& value, int32_t position);
  static void AddListRow(std::vector<std::string>& lines, const std::string& name, const std::string& value,
                         int32_t position);

  QLabel* LabelDiskInfo;
  QTableWidget* StringGrid1;
  QMenu* PopupMenu1;
  QAction* MenuItemCopyRow;
  QAction* MenuItemCopy;
  QAction* MenuItemDumpToLog;

  void MenuItemCopyRowClick();
  void MenuItemCopyClick();
  void MenuItemDumpToLogClick();

 private:
  void FormCreate();

  TDisk* fDisk = nullptr;  // not owned
};

}  // namespace vantrel
