// The road a new user takes with an XFS image: the image file in the test
// root is listed as a disk, the explore scenario is chosen (the trial mount
// ticks XFS), and the results page shows the folders of the XFS volume with
// their entry counts, read through the views' model.
#include <algorithm>
#include <string>
#include <vector>

#include "fs/xfs/xfsvolume.h"
#include "tests/fs_xfs/xfstestutil.h"
#include "tests/ui/readerwizardtest.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class XfsWizard : public ReaderWizardTest {
 protected:
  void SetUp() override {
    std::string error;
    const std::string dir = xfstest::xfsFixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
    openWith(dir + "/xfs4-1k.img", "xfs4.img", TReaderModule::XFS, &xfsvolume::registerFS);
  }
};

}  // namespace

TEST_F(XfsWizard, ExploreShowsTheFoldersOfTheXFSVolume) {
  chooseImageAndExplore();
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
