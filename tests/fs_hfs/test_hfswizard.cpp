// The road a new user takes with an HFS Plus image: the image file in the
// test root is listed as a disk, the explore scenario is chosen, and the
// results page shows the folders of the HFS Plus volume, read through the
// views' model.
#include <algorithm>
#include <string>
#include <vector>

#include "fs/hfs/hfsvolume.h"
#include "tests/fs_hfs/hfstestutil.h"
#include "tests/ui/readerwizardtest.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {
class HfsWizard : public ReaderWizardTest {
 protected:
  void SetUp() override {
    openWith(hfstest::fixture("bare.hfs"), "bare_hfs.img", TReaderModule::HFS, &hfsvolume::registerFS);
  }
};
}  // namespace

TEST_F(HfsWizard, ExploreShowsTheFoldersOfTheHFSVolume) {
  const std::vector<std::string> all = explore("CheckBoxScenarioHFS", fsHFS);
  // The tree shows each folder with the number of its entries.
  for (const char* folder : {"big (1600)", "docs (2)", "deep (1)", "deeper (1)", "empty_folder (0)"})
    EXPECT_NE(std::find(all.begin(), all.end(), folder), all.end()) << folder << ": " << ::testing::PrintToString(all);
}
