// The road a new user takes with a ReiserFS image: the image file in the test
// root is listed as a disk, the explore scenario is chosen (the trial mount
// ticks ReiserFS), and the results page shows the folders of the volume with
// their entry counts, read through the views' model.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/reiserfs/reiservolume.h"
#include "tests/fs_reiser/reisertestutil.h"
#include "tests/ui/readerwizardtest.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class ReiserWizard : public ReaderWizardTest {
 protected:
  void SetUp() override {
    std::string error;
    const std::string image = reisertest::reiserFixtureDir(&error) + "/kernel-36-4k.img";
    ASSERT_TRUE(error.empty()) << error;
    if (!std::filesystem::exists(image)) GTEST_SKIP() << "no kernel-written image committed";
    openWith(image, "reiser.img", TReaderModule::ReiserFS, &reiservolume::registerFS);
  }
};

}  // namespace

TEST_F(ReiserWizard, ExploreShowsTheFoldersOfTheReiserFSVolume) {
  chooseImageAndExplore();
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
