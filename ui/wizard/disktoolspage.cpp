/*
 * Builds the disk tool tiles from one constant table and answers which tool is chosen. The
 * constructor makes only the panel and the hint label; initContents adds the chooser, and until it
 * has run the queries see a null chooser and answer none or false. A tile's tag links it back to
 * its table row, its picture and its TDiskTool.
 */
#include "ui/wizard/disktoolspage.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "foundation/config.h"
#include "foundation/language.h"
#include "ui/common/pictures.h"
#include "ui/main/chooser.h"

namespace vantrel {

namespace {

struct TToolSpec {
  int tag;
  const char* caption;
  const char* hint;
  const char* visibleKey;  // "" always shown
};
// The tag is both the picture index and the number DiskToolOfTag turns into a TDiskTool, so
// renumbering a row changes its picture and the tool it selects.
const TToolSpec kTools[] = {
    {0, "op_diskTools_CreateImg", "op_disktools_createimage_hint", ""},
    {1, "op_diskTools_RestoreImg", "op_disktools_restoreimage_hint", ""},
    {2, "op_diskTools_CopyDisk", "op_disktools_copydisk_hint", "actionCopyDiskVisible"},
    {3, "op_diskTools_CleanUpDisk", "op_disktools_cleanupdisk_hint", "actionCleanUpDiskVisible"},
    {4, "op_diskTools_WipeDisk", "op_disktools_wipedisk_hint", "actionWipeDiskVisible"},
    {5, "op_diskTools_ViewDisk", "op_disktools_viewdisk_hint", "actionViewDiskVisible"},
    {6, "op_diskTools_RefreshDisk", "op_disktools_refreshdisk_hint", "actionRefreshDiskVisible"},
};

}  // namespace

TDiskToolsPage::TDiskToolsPage(QStackedWidget* stack) : TWizardSheet(stack, "TabSheetWizardDiskTools") {
  fPanel = AddSheetPanel(this, "PanelWizardDiskTools");
  new QVBoxLayout(fPanel);
  fPanel->layout()->setContentsMargins(8, 8, 8, 8);
  fHint = AddSheetLabel(this, "LabelWizardDiskTools");
}

void TDiskToolsPage::initContents(TImageList* pictures) {
  fChooser = AddSheetChooser(fPanel, "DiskToolsChooser");
  fChooser->fImages = pictures;
  for (const TToolSpec& t : kTools) {
    // A key absent from the configuration counts as shown. A hidden tool leaves a gap: with only
    // actionCopyDiskVisible false, the third tile carries tag 3, so a tile's position must not
    // stand in for its tag.
    if (*t.visibleKey && !ConfigReadBool("main", t.visibleKey, true)) continue;
    TChooserItem* item = fChooser->addItem();
    item->Caption = translate(t.caption);
    item->Hint = translate(t.hint);
    item->ImageIndex = t.tag;
    item->Tag = t.tag;
  }
  fChooser->update();
}

TDiskTool TDiskToolsPage::selectedTool() const {
  TChooserItem* tool = fChooser ? fChooser->fSelected : nullptr;
  return tool ? DiskToolOfTag(tool->Tag) : TDiskTool::none;
}

void TDiskToolsPage::clearTool() {
  if (fChooser) fChooser->setSelected(nullptr);
}

// Unlike selectedTool this also asks for Enabled: a disabled tile may be the selected one and
// still not be ready.
bool TDiskToolsPage::toolReady() const { return fChooser && fChooser->fSelected && fChooser->fSelected->Enabled; }

bool TDiskToolsPage::showHint() {
  TChooserItem* item = !fChooser ? nullptr : fChooser->fHover ? fChooser->fHover : fChooser->fSelected;
  if (!item) {
    // No tool chosen: no tool's hint.
    fHint->setText(qs(translate("wiz_disktools_subtext")));
    return false;
  }
  std::string text;
  for (const TToolSpec& t : kTools)
    if (t.tag == item->Tag) text = translate(t.hint);
  if (!item->Enabled) text += "\r\n" + translate("op_not_avail_hint");
  fHint->setText(qs(text));
  return true;
}

}  // namespace vantrel
