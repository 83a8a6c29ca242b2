// The save page: the mounted volumes that can take the recovered files (none
// of the source's), the save folder proposed on the chosen one, and a button
// to choose another folder. Whether a path spares the source is the window's
// test (pathSafe); the folder dialog is the window's as well (chooseFile).
#pragma once

#include <functional>
#include <string>

#include "ui/wizard/wizardsheet.h"

class QLineEdit;
class QTreeWidgetItem;

namespace vantrel {

class TDisk;
class TDiskManager;
class TImageList;
class TRecovery;
class TVolumeTreeList;

class TSaveVolPage : public TWizardSheet {
  Q_OBJECT

 public:
  explicit TSaveVolPage(QStackedWidget* stack);

  // The volume list, its captions and the folder button (once).
  void initControls(TImageList* volumePictures);
  // Null before initControls.
  TVolumeTreeList* tree() const { return fTree; }
  QLineEdit* pathEdit() const { return fEdit; }
  std::string path() const;
  // The volume chosen last (null: none, or the disks were re-read).
  TDisk* saveDisk() const { return fSaveDisk; }
  void forgetDisk() { fSaveDisk = nullptr; }
  // The volumes that can take files; the source (recovery's disk) and what lies on it are left out.
  void fillList(TDiskManager* disks, TRecovery* recovery);
  // A row chosen: the default save folder on it (in the home folder when that lies on it).
  void rowChosen(QTreeWidgetItem* row);
  // The folder dialog, asked again until the user cancels or chooses a folder that spares the source.
  void chooseFolder();
  // The save folder is cleared when its volume has less free space than the configuration asks.
  void checkFreeSpace();
  // The save folder made when the page is used, and given to the engine.
  void applyPath(TRecovery* recovery, bool pageUsed);

  // The configured folder name under base, with the date and time when the configuration asks.
  static std::string defaultSavePath(const std::string& base);

  // The window's test whether a path spares the source.
  std::function<bool(const std::string& path)> pathSafe;
  // The window's folder dialog: the chosen file's path, "" when cancelled.
  std::function<std::string(const std::string& initialFolder)> chooseFile;

 signals:
  // The path changed: Continue follows it.
  void pathChanged();
  // A volume row was double-clicked.
  void continueAsked();

 private:
  TVolumeTreeList* fTree = nullptr;
  QLineEdit* fEdit = nullptr;
  TDisk* fSaveDisk = nullptr;
};

}  // namespace vantrel
