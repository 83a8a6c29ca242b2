// The source page: the disks and partitions to recover from (in expert mode
// by partition-table tabs), the chosen disk's main fields beside them, the
// note below the list and the RAID details button. What choosing a row means
// (a source, or the destination of a disk copy) is the window's: it hears of
// it through rowChosen.
#pragma once

#include <string>
#include <vector>

#include "ui/wizard/wizardsheet.h"

class QLabel;
class QMenu;
class QPushButton;
class QTabBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace vantrel {

class TDisk;
class TDiskManager;
class TImageList;
class TVolumeTreeList;
enum class TDiskType : int32_t;

class TSourcePage : public TWizardSheet {
  Q_OBJECT

 public:
  explicit TSourcePage(QStackedWidget* stack);

  void initTexts();
  // The disk list, the information list and the RAID button (once); the
  // list's context menu is the window's.
  void initControls(TImageList* volumePictures, QMenu* contextMenu);
  // Null before initControls.
  TVolumeTreeList* tree() const { return fTree; }
  // The partition-table tabs: shown in expert mode only, the current one kept.
  void setTabs(bool expertMode);
  const std::vector<std::string>& tabNames() const { return fTabNames; }
  // The listed disks again (the tab's in expert mode); the disk of
  // rememberedID, else the selected one, is selected again.
  void fillList(TDiskManager* disks, bool expertMode, std::string rememberedID);
  // In expert mode, a tab that lists the disk when the current one does not:
  // the tab of its kind (images, RAID sets), else the tab of all disks.
  void showTabListing(TDisk* disk);
  // The note below the list: what to mind, or why the list is empty.
  std::string listNote(TDiskManager* disks) const;
  void setNote(const std::string& text);
  // The main fields of the disk (none: empty).
  void showDiskInformation(TDisk* disk);
  // The RAID details button, for a RAID disk only.
  void showRaidButton(bool show);

  // The medium of a disk or partition: a partition's is its disk's, an image
  // file of an unknown medium is an image file.
  static TDiskType mediumOf(TDisk* disk);

 signals:
  void rowChosen(QTreeWidgetItem* row);
  void tabChanged();
  void raidDetailsClicked();

 private:
  QTabBar* fTabs = nullptr;
  QLabel* fNote = nullptr;
  QPushButton* fScanOptions = nullptr;
  TVolumeTreeList* fTree = nullptr;
  QTreeWidget* fInfo = nullptr;
  QPushButton* fRaid = nullptr;
  std::vector<std::string> fTabNames;
};

}  // namespace vantrel
