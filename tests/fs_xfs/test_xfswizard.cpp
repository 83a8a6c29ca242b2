// The road a new user takes with an XFS image: the image file in the test
// root is listed as a disk, the explore scenario is chosen (the trial mount
// ticks XFS), and the results page shows the folders of the XFS volume with
// their entry counts, read through the views' model.
#include <QAction>
#include <QCheckBox>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/imagedisk.h"
#include "engine/filesystems.h"
#include "engine/volumemodel.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/xfs/xfsvolume.h"
#include "tests/fs_xfs/xfstestutil.h"
#include "tests/ui/eventtestsupport.h"
#include "ui/main/appforms.h"
#include "ui/main/chooser.h"
#include "ui/wizard/volumetreelist.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class XfsWizard : public MainWindowTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    std::string error;
    const std::string dir = xfstest::xfsFixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
    const std::string images = root + "/testroot/images";
    std::filesystem::create_directories(images);
    // The test root lists image files named "*.?mg".
    std::filesystem::copy_file(dir + "/xfs4-1k.img", images + "/xfs4.img");
    testRoot_ = std::make_unique<ScopedEnv>("VNTTESTROOT", (root + "/testroot/").c_str());
    InitItemStatusNames();
    SetReaderRegistration(TReaderModule::exFAT, &exfatvolume::registerFS);
    SetReaderRegistration(TReaderModule::XFS, &xfsvolume::registerFS);
    window = std::make_unique<TMainForm>();
    CreateOtherForms(window.get());
    window->show();
    window->FormActivate();
    while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  }
  void TearDown() override {
    MainWindowTest::TearDown();
    SetReaderRegistration(TReaderModule::exFAT, {});
    SetReaderRegistration(TReaderModule::XFS, {});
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

TEST_F(XfsWizard, ExploreShowsTheFoldersOfTheXFSVolume) {
  press("ActionContinue");
  QTreeWidgetItem* row = imageRow("xfs4.img");
  ASSERT_NE(row, nullptr);
  window->sourceTree()->setCurrentItem(row);
  row->setSelected(true);
  press("ActionContinue");
  TChooser* chooser = window->scenarioChooser();
  for (int i = 0; i < chooser->count(); ++i)
    if (chooser->getItem(i)->Tag == 0) chooser->setSelected(chooser->getItem(i));
  EXPECT_TRUE(window->findChild<QCheckBox*>("CheckBoxScenarioXFS")->isChecked()) << "the trial mount ticks XFS";
  press("ActionContinue");
  ASSERT_EQ(ss(window->contentPage()->objectName()), "TabSheetWizardRecover");
  ASSERT_NE(window->treeModel(), nullptr);
  EXPECT_EQ(window->recovery()->FVolumeFS, fsXFS);
  std::vector<std::string> all;
  names(window->treeModel()->getRoot(), 3, all);
  for (const char* folder : {"many (500)", "block (30)", "small (3)", "docs (4)", "inner (0)"})
    EXPECT_NE(std::find(all.begin(), all.end(), folder), all.end()) << folder << ": " << ::testing::PrintToString(all);
}
