// The scenario page: a tile per scan the engine offers for the chosen source
// (explore, deleted files, formatted media, lost volumes, wipe, diagnostics,
// disk tools, and a stored scan to resume), the chosen tile's hint, and a
// check box per file system the scan looks for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/filesystems.h"
#include "ui/wizard/wizardsheet.h"

class QCheckBox;
class QFrame;
class QLabel;

namespace vantrel {

class TChooser;
class TDisk;
class TImageList;
class TRecovery;
enum class TDiskType : int32_t;

// The key of a medium (by disk type): configuration key suffixes and the Check page's medium text.
const char* MediaKeyName(TDiskType type);

class TScenarioPage : public TWizardSheet {
 public:
  explicit TScenarioPage(QStackedWidget* stack);

  // The texts, the tiles' chooser (its pictures from the list) and the file-system check boxes.
  void initContents(TImageList* pictures);
  // Null before initContents.
  TChooser* chooser() const { return fChooser; }
  // The tiles of the scans the engine offers; the tile chosen before, else
  // the configured default, is chosen again (exploring only where the source
  // has a file system). False when no tile is chosen.
  bool fill(TRecovery* recovery, const std::function<bool()>& sourceHasFileSystem);
  // The hint of the tile under the mouse, else of the chosen one.
  void showHint();
  void setInfo(const std::string& text);
  // The chosen tile's scan (0 when none is chosen).
  int32_t selectedTag() const;

  void setFileSystems(TFileSystemSet set);
  TFileSystemSet fileSystems() const;
  // Locked: only the checked boxes stay enabled.
  void lockFileSystems(bool lock);
  // The file-system check boxes, made once when the wizard's controls are.
  void initCheckBoxes();

  static std::string scenarioName(int32_t scenario);
  // The file systems a scan looks for on a medium by the configuration, and
  // the one the chosen disk mounts (recovery's disk when it has one).
  static TFileSystemSet configuredFileSystems(TDiskType mediaType, int32_t kind, TDisk* selected, TRecovery* recovery);

 private:
  QFrame* fPanel = nullptr;
  QFrame* fDetails = nullptr;
  QLabel* fInfo = nullptr;
  TChooser* fChooser = nullptr;
  std::vector<std::pair<TFileSystemKind, QCheckBox*>> fCheckBoxes;
};

}  // namespace vantrel
