// The road a new user takes with an ISO image: the image file in the test
// root is listed as a disk, the explore scenario is chosen, and the results
// page shows the folders of the ISO volume, read through the views' model.
#include <algorithm>
#include <string>
#include <vector>

#include "fs/exfat/exfatvolume.h"
#include "fs/iso/isovolume.h"
#include "tests/fs_iso/isotestutil.h"
#include "tests/ui/imagewizardtestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class IsoWizard : public ImageWizardTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    openWithImage(isotest::fixture("joliet.iso"), "joliet_iso.img",
                  {{TReaderModule::exFAT, &exfatvolume::registerFS}, {TReaderModule::ISO9660, &isovolume::registerFS}});
  }
};

}  // namespace

TEST_F(IsoWizard, ExploreShowsTheFoldersOfTheISOVolume) {
  exploreImage("joliet_iso.img", "CheckBoxScenarioISO");
  EXPECT_EQ(window->recovery()->FVolumeFS, fsISO);
  std::vector<std::string> all;
  names(window->treeModel()->getRoot(), 3, all);
  // The tree shows each folder with the number of its entries.
  for (const char* folder : {"big (150)", "docs (2)", "deep (1)", "deeper (1)", "empty_folder (0)"})
    EXPECT_NE(std::find(all.begin(), all.end(), folder), all.end()) << folder << ": " << ::testing::PrintToString(all);
}
