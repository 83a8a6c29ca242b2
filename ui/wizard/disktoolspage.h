// The disk tools page: a tile per disk tool (create or restore an image,
// copy, clean up, wipe, view or refresh a disk) and the chosen tool's hint.
// The window starts the tool from the Check page.
#pragma once

#include "ui/wizard/wizardflow.h"
#include "ui/wizard/wizardsheet.h"

class QLabel;

namespace vantrel {

class TChooser;
class TImageList;

class TDiskToolsPage : public TWizardSheet {
 public:
  explicit TDiskToolsPage(QStackedWidget* stack);

  // The tiles the configuration shows, with their texts and pictures.
  void initContents(TImageList* pictures);
  // Null before initContents.
  TChooser* chooser() const { return fChooser; }
  TDiskTool selectedTool() const;
  void clearTool();
  // A tool is chosen and may be used.
  bool toolReady() const;
  // The hint of the tool under the mouse, else of the chosen one, else the
  // page's own; false when no tool is under the mouse or chosen.
  bool showHint();

 private:
  QWidget* fPanel = nullptr;
  QLabel* fHint = nullptr;
  TChooser* fChooser = nullptr;
};

}  // namespace vantrel
