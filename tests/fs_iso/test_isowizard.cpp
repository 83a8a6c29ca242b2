// The road a new user takes with an ISO image: the image file in the test
// root is listed as a disk, the explore scenario is chosen, and the results
// page shows the folders of the ISO volume, read through the views' model.
#include <algorithm>
#include <string>
#include <vector>

#include "fs/iso/isovolume.h"
#include "tests/fs_iso/isotestutil.h"
#include "tests/ui/explorewizard.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {
class IsoWizard : public ExploreWizardTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // The test root lists image files named "*.?mg".
    openWith(isotest::fixture("joliet.iso"), "joliet_iso.img", TReaderModule::ISO9660, &isovolume::registerFS);
  }
};
}  // namespace

TEST_F(IsoWizard, ExploreShowsTheFoldersOfTheISOVolume) {
  const std::vector<std::string> all = explore("CheckBoxScenarioISO", fsISO);
  // The tree shows each folder with the number of its entries.
  for (const char* folder : {"big (150)", "docs (2)", "deep (1)", "deeper (1)", "empty_folder (0)"})
    EXPECT_NE(std::find(all.begin(), all.end(), folder), all.end()) << folder << ": " << ::testing::PrintToString(all);
}
