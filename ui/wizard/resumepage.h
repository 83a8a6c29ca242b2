// The stored scans page: the stored scan sessions, whether each one's disk is
// present and unchanged, and how far each file system's scan got. Choosing a
// session hands its disk and file systems to the window (onSessionChosen),
// which picks them on the source and scenario pages.
#pragma once

#include <functional>
#include <string>

#include "engine/filesystems.h"
#include "ui/wizard/wizardsheet.h"

class QLabel;
class QMenu;
class QTreeWidget;
class QTreeWidgetItem;

namespace vantrel {

class TDisk;
class TDiskManager;
class TRecovery;
class TResumeStorageManager;

class TResumeSessionsPage : public TWizardSheet {
  Q_OBJECT

 public:
  // The list's context menu is the window's (its actions are the window's).
  TResumeSessionsPage(QStackedWidget* stack, QMenu* contextMenu);

  void initTexts();
  QTreeWidget* tree() const { return fTree; }
  // The selected session can be continued.
  bool ready() const { return fReady; }
  // The page entered: the red warning hidden, the list read again.
  void enter(TRecovery* recovery, TDiskManager* disks);
  // Re-reads the stored sessions of the engine's resume folder into the list.
  void updateTree(TRecovery* recovery, TDiskManager* disks);
  // The selected session goes (after the user agreed).
  void deleteSelectedSession(TRecovery* recovery);
  // A row chosen (null: none): its details, its warning, and the window told.
  void sessionSelected(QTreeWidgetItem* row);

  static void fillTree(QTreeWidget* tree, const std::string& folder, TDiskManager* disks);
  static std::string sessionDetailText(TResumeStorageManager& storage, int32_t session);
  static int32_t sessionIndexFromRow(QTreeWidgetItem* row);
  // Asks whether old sessions over the storage limit may go (with a "do not ask again" box).
  static bool askDeleteOldSessions(TRecovery* recovery, const std::string& names, int64_t size);

  // The window picks the session's disk and its scan; true when the session can be continued.
  std::function<bool(TDisk* disk, TFileSystemSet fileSystems)> onSessionChosen;

 signals:
  // A stored session was picked (the window forgets that it scanned).
  void sessionPicked();
  void continueAllowed(bool allowed);

 private:
  QTreeWidget* fTree = nullptr;
  QLabel* fRed = nullptr;
  QLabel* fDetails = nullptr;
  TDiskManager* fDisks = nullptr;
  bool fReady = false;
};

}  // namespace vantrel
