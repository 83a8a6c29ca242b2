// The NTFS inspector beside the main window: the volume it reads goes with
// the results, when the user opens another disk or scans again, before or
// while the inspector scans its MFT (tests/fixtures/ntfsinfo_links.sh: an
// ntfs-3g volume whose MFT holds more than 4,096 records, so a scan lets the
// window's events run on its way).
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTimer>

#include "fs/ntfs/ntfsvolume.h"
#include "tests/common/fixturecache.h"
#include "tests/ui/mainactionstestsupport.h"
#include "ui/ntfsinfo/ntfsinfofrm.h"

namespace vantrel {
namespace {

class InspectorOverFreedResults : public uitest::MainActions {
 protected:
  void beforeWindow() override { SetReaderRegistration(TReaderModule::NTFS, &ntfsvolume::registerFS); }
  void TearDown() override {
    MainActions::TearDown();
    SetReaderRegistration(TReaderModule::NTFS, {});
  }
  // The links volume shown in the results, its sub/hard.txt selected and the
  // inspector opened on it.
  TNTFSInfoFrm* openInspector() {
    std::string failure;
    const std::string dir = vantrel::testing::buildFixturesOnce(
        uitest::sourceDir() + "/tests/fixtures/ntfsinfo_links.sh", "ntfsinfo_links", failure);
    EXPECT_FALSE(dir.empty()) << failure;
    if (dir.empty()) return nullptr;
    if (!links) links = window->diskManager()->addImageDisk(dir + "/links.img", true, false);
    if (!links) return nullptr;
    window->selectSourceDisk(links);
    engine->openDiskAsVolume(true, true);
    if (!engine->getRootItem()) return nullptr;
    showResults();
    selectFile("sub", "hard.txt");
    window->ActionFSSpecialExecute();
    TNTFSInfoFrm* inspector = AppForms().NTFSInfoFrm.get();
    EXPECT_TRUE(inspector && inspector->isVisible());
    return inspector;
  }
  // The user picks the sample FAT disk: the results and the NTFS volume go.
  void selectOtherDisk() {
    if (!other) other = window->diskManager()->addImageDisk(uitest::sampleImage(), true, false);
    ASSERT_NE(other, nullptr);
    window->selectSourceDisk(other);
    EXPECT_EQ(engine->FVolume, nullptr);
  }
  void find(TNTFSInfoFrm* inspector, const char* name) {
    inspector->Edit2->setText(name);
    inspector->ButtonFindNameClick();
  }
  TDisk* links = nullptr;
  TDisk* other = nullptr;
};

// Another disk picked frees the volume: the inspector lets go of it, of its
// rows and of what it copied into the search results; its buttons then do
// nothing, until it is opened on an item of the next volume.
TEST_F(InspectorOverFreedResults, LetsGoOfTheVolume) {
  REQUIRE_ROOT();
  TNTFSInfoFrm* inspector = openInspector();
  ASSERT_NE(inspector, nullptr) << log.dump();
  find(inspector, "readme.txt");
  ASSERT_EQ(inspector->resultCount(), 1);
  inspector->ButtonCopyToRecClick();
  ASSERT_NE(engine->getSearchResultsFolder(), nullptr);
  ASSERT_EQ(engine->getSearchResultsFolder()->getChildrenCount(true), 1);

  selectOtherDisk();
  EXPECT_EQ(inspector->resultCount(), 0);
  EXPECT_EQ(inspector->StringGrid1->rowCount(), 0);
  inspector->LabelInfo->setText("before");
  find(inspector, "readme.txt");
  inspector->Edit1->setText("5");
  inspector->ButtonGetInfoClick();
  inspector->ListChildrenClick();
  inspector->ButtonCopyToRecClick();
  EXPECT_EQ(inspector->resultCount(), 0);
  EXPECT_EQ(inspector->LabelInfo->text(), "before");
  EXPECT_EQ(engine->getSearchResultsFolder(), nullptr);

  // Opened on an NTFS item again, it reads that item's volume.
  TNTFSInfoFrm* again = openInspector();
  ASSERT_EQ(again, inspector);
  find(inspector, "hard.txt");
  EXPECT_EQ(inspector->resultCount(), 1);
  EXPECT_EQ(inspector->LabelInfo->text(), "Done!");
}

// The results freed while the inspector scans (its scan lets the main
// window's events run every 4,096 records): the scan ends there instead of
// reading on through the freed volume.
TEST_F(InspectorOverFreedResults, AScanEndsWhenTheVolumeGoes) {
  REQUIRE_ROOT();
  TNTFSInfoFrm* inspector = openInspector();
  ASSERT_NE(inspector, nullptr) << log.dump();
  auto* volume = dynamic_cast<TNTFSVolume*>(engine->FVolume.get());
  ASSERT_NE(volume, nullptr);
  ASSERT_GT(volume->fMFTEntriesCount, 4096 + 100);
  // The whole scan finds the last file of gone/ (deleted with its folder).
  find(inspector, "g2700");
  ASSERT_EQ(inspector->resultCount(), 1);
  EXPECT_EQ(inspector->scannedRecords(), volume->fMFTEntriesCount - TNTFSInfoFrm::kFirstScannedRecord);

  bool picked = false;
  QTimer::singleShot(0, window.get(), [&] {
    selectOtherDisk();
    picked = true;
  });
  find(inspector, "g2700");
  EXPECT_TRUE(picked);
  EXPECT_EQ(inspector->scannedRecords(), 4096 - TNTFSInfoFrm::kFirstScannedRecord);
  EXPECT_EQ(inspector->resultCount(), 0);
  EXPECT_EQ(inspector->StringGrid1->rowCount(), 0);
  EXPECT_NE(inspector->LabelInfo->text().toStdString(), "Done!");
}

}  // namespace
}  // namespace vantrel
