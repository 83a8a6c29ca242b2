// The road a new user takes with a ReiserFS image: the image file in the test
// root is listed as a disk, the explore scenario is chosen (the trial mount
// ticks ReiserFS), and the results page shows the folders of the volume with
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
#include "fs/reiserfs/reiservolume.h"
#include "tests/fs_reiser/reisertestutil.h"
#include "tests/ui/eventtestsupport.h"
#include "ui/main/appforms.h"
#include "ui/main/chooser.h"
#include "ui/wizard/volumetreelist.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

const char* const kImage = "kernel-36-4k.img";

class ReiserWizard : public MainWindowTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    std::string error;
    const std::string fixtures = reisertest::reiserFixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
    if (!std::filesystem::exists(fixtures + "/" + kImage)) GTEST_SKIP() << "no kernel-written image committed";
    const std::string images = root + "/testroot/images";
    std::filesystem::create_directories(images);
    // The test root lists image files named "*.?mg".
    std::filesystem::copy_file(fixtures + "/" + kImage, images + "/reiser.img");
    testRoot_ = std::make_unique<ScopedEnv>("VNTTESTROOT", (root + "/testroot/").c_str());
    InitItemStatusNames();
    SetReaderRegistration(TReaderModule::exFAT, &exfatvolume::registerFS);
    SetReaderRegistration(TReaderModule::ReiserFS, &reiservolume::registerFS);
    window = std::make_unique<TMainForm>();
    CreateOtherForms(window.get());
    window->show();
    window->FormActivate();
    while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  }
  void TearDown() override {
    MainWindowTest::TearDown();
    SetReaderRegistration(TReaderModule::exFAT, {});
    SetReaderRegistration(TReaderModule::ReiserFS, {});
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

TEST_F(ReiserWizard, ExploreShowsTheFoldersOfTheReiserFSVolume) {
  press("ActionContinue");
  QTreeWidgetItem* row = imageRow("reiser.img");
  ASSERT_NE(row, nullptr);
  window->sourceTree()->setCurrentItem(row);
  row->setSelected(true);
  press("ActionContinue");
  TChooser* chooser = window->scenarioChooser();
  for (int i = 0; i < chooser->count(); ++i)
    if (chooser->getItem(i)->Tag == 0) chooser->setSelected(chooser->getItem(i));
  EXPECT_TRUE(window->findChild<QCheckBox*>("CheckBoxScenarioReiser")->isChecked()) << "the trial mount ticks ReiserFS";
  press("ActionContinue");
  ASSERT_EQ(ss(window->contentPage()->objectName()), "TabSheetWizardRecover");
  ASSERT_NE(window->treeModel(), nullptr);
  EXPECT_EQ(window->recovery()->FVolumeFS, fsReiser);
  std::vector<std::string> all;
  names(window->treeModel()->getRoot(), 3, all);
  // The tree shows each folder with the number of its entries.
  for (const char* folder : {"docs (4)", "keep (5)", "many (1600)", "deep (1)", "er (1)"})
    EXPECT_NE(std::find(all.begin(), all.end(), folder), all.end()) << folder << ": " << ::testing::PrintToString(all);
}
