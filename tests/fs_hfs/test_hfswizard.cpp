// The road a new user takes with an HFS Plus image: the image file in the
// test root is listed as a disk, the explore scenario is chosen, and the
// results page shows the folders of the HFS Plus volume, read through the
// views' model.
#include <QAction>
#include <QCheckBox>
#include <QTreeWidget>

#include <filesystem>
#include <string>
#include <vector>

#include "disk/imagedisk.h"
#include "engine/filesystems.h"
#include "engine/volumemodel.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/hfs/hfsvolume.h"
#include "tests/fs_hfs/hfstestutil.h"
#include "tests/ui/eventtestsupport.h"
#include "ui/main/appforms.h"
#include "ui/main/chooser.h"
#include "ui/wizard/volumetreelist.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class HfsWizard : public MainWindowTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    const std::string images = root + "/testroot/images";
    std::filesystem::create_directories(images);
    // The test root lists image files named "*.?mg".
    std::filesystem::copy_file(hfstest::fixture("bare.hfs"), images + "/bare_hfs.img");
    testRoot_ = std::make_unique<ScopedEnv>("VNTTESTROOT", (root + "/testroot/").c_str());
    InitItemStatusNames();
    SetReaderRegistration(TReaderModule::exFAT, &exfatvolume::registerFS);
    SetReaderRegistration(TReaderModule::HFS, &hfsvolume::registerFS);
    window = std::make_unique<TMainForm>();
    CreateOtherForms(window.get());
    window->show();
    window->FormActivate();
    while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  }
  void TearDown() override {
    MainWindowTest::TearDown();
    SetReaderRegistration(TReaderModule::exFAT, {});
    SetReaderRegistration(TReaderModule::HFS, {});
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
    testRoot_.reset();
  }
  void makeWindow() override {}
  QTreeWidgetItem* imageRow(const std::string& file) {
    TVolumeTreeList* tree = window->sourceTree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      auto* d = dynamic_cast<TImageDisk*>(TVolumeTreeList::getTreeItemDisk(tree->topLevelItem(i)));
      if (d && std::filesystem::path(d->getFileName()).filename() == file) return tree->topLevelItem(i);
    }
    return nullptr;
  }
  void press(const char* actionName) { window->action(actionName)->trigger(); }
  void names(TBaseObject* node, int depth, std::vector<std::string>& out) {
    TVolumeTreeModel* model = window->treeModel();
    for (int32_t i = 0; model && depth > 0 && i < model->getChildCount(node); ++i) {
      TBaseObject* child = model->getChild(node, i);
      std::string text;
      model->getText(child, text);
      out.push_back(text);
      names(child, depth - 1, out);
    }
  }

  std::unique_ptr<ScopedEnv> testRoot_;
};

}  // namespace

TEST_F(HfsWizard, ExploreShowsTheFoldersOfTheHFSVolume) {
  press("ActionContinue");
  QTreeWidgetItem* row = imageRow("bare_hfs.img");
  ASSERT_NE(row, nullptr);
  window->sourceTree()->setCurrentItem(row);
  row->setSelected(true);
  press("ActionContinue");
  TChooser* chooser = window->scenarioChooser();
  for (int i = 0; i < chooser->count(); ++i)
    if (chooser->getItem(i)->Tag == 0) chooser->setSelected(chooser->getItem(i));
  EXPECT_TRUE(window->findChild<QCheckBox*>("CheckBoxScenarioHFS")->isChecked()) << "the trial mount ticks HFS";
  press("ActionContinue");
  ASSERT_EQ(ss(window->contentPage()->objectName()), "TabSheetWizardRecover");
  ASSERT_NE(window->treeModel(), nullptr);
  EXPECT_EQ(window->recovery()->FVolumeFS, fsHFS);
  std::vector<std::string> all;
  names(window->treeModel()->getRoot(), 3, all);
  // The tree shows each folder with the number of its entries.
  for (const char* folder : {"big (1600)", "docs (2)", "deep (1)", "deeper (1)", "empty_folder (0)"})
    EXPECT_NE(std::find(all.begin(), all.end(), folder), all.end()) << folder << ": " << ::testing::PrintToString(all);
}
