// The wizard's page graph: which page Continue and Back lead to from each
// page for the chosen scenario and disk tool, what the form does on the way,
// and the step number each page shows. Plain C++ without Qt, so the graph is
// tested without a window; TMainForm maps the pages to its tab sheets.
#pragma once

#include <cstdint>

#include "engine/scantype.h"

namespace vantrel {

enum class TWizardPage : int32_t {
  none = -1,  // no page: the move stays where it is
  Welcome,
  SelectVolume,
  SelectSaveVol,
  Scenario,
  Check,
  Recover,
  DiskDiags,
  DiskTools,
  ResumeSessions,
};

// The scenario tiles; a tile's tag is the scan type it starts.
enum class TScenario : int32_t {
  Browse = scanBrowse,
  DeletedFiles = scanDeletedFiles,
  LostFiles = scanLostFiles,
  LostVolumes = scanLostVolumes,
  Wipe = scanWipe,
  DiskDiags = scanDiskDiags,
  DiskTools = scanDiskTools,
  Resume = scanResume,
};
constexpr int32_t kScenarioCount = 8;

// The disk tool tiles, by tag; none when no tool is chosen.
enum class TDiskTool : int32_t {
  none = -1,
  CreateImage,
  RestoreImage,
  CopyDisk,
  CleanupDisk,
  WipeDisk,
  ViewDisk,
  RefreshDisk,
};

// The scenario of a tile tag, Browse for a tag outside the range.
TScenario ScenarioOfTag(int32_t tag);
TDiskTool DiskToolOfTag(int32_t tag);

// What the form does when it takes a move, before it shows the next page.
enum class TWizardAction {
  none,
  applySavePath,           // the save folder of the settings goes to the engine and is checked
  applySavePathExplorer,   // the same, then the first scenario is chosen (disk explorer mode)
  acceptSaveFolder,        // the chosen save folder is checked; a refused one cancels the move
  startDiskTool,           // the chosen disk tool starts; the page stays
  selectResumeScenario,    // the resume tile is chosen
  clearDiskTool,           // the chosen disk tool is forgotten
  stopDiskDiags,           // the disk diagnostics stop
};

struct TWizardState {
  TWizardPage page = TWizardPage::Welcome;
  TScenario scenario = TScenario::Browse;
  // The search a resume continues (its stored scan type); Browse otherwise.
  TScenario resumed = TScenario::Browse;
  TDiskTool tool = TDiskTool::none;
  bool copyDisk = false;          // a disk copy is chosen and its source known
  bool savePageUsed = false;      // [save] disableSaveDialog: the save page is part of the road
  bool diskExplorerMode = false;  // [main] diskExplorerMode: no scenario page
};

struct TWizardMove {
  TWizardPage next = TWizardPage::none;
  TWizardAction action = TWizardAction::none;
};

// Whether the scenario is a lost-volume search, fresh or resumed: it runs
// on the volume page and lists its volumes there.
bool WizardSearchesLostVolumes(const TWizardState& state);

TWizardMove WizardContinueMove(const TWizardState& state);
TWizardMove WizardBackMove(const TWizardState& state);

// Whether a page reached by a move is passed over at once ([main]
// wiz_skip_scenario and wiz_skip_check).
bool WizardSkipsPage(TWizardPage page, bool skipScenario, bool skipCheck);

// The step number a page shows (basis shifts the steps after the save
// page); -1 for the welcome page, which shows none.
int32_t WizardStepNumber(TWizardPage page, TScenario scanKind, bool copyDisk, int32_t basis);

}  // namespace vantrel
