// The source page's disk list as a user keeps it: images opened by the user
// and sets made of them stay through File > Refresh, a disk that went leaves
// no properties behind, and the bundled sample disks come without the test
// root's simulated disks.
#include <QAction>
#include <QTabBar>
#include <QTreeWidget>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "disk/disks.h"
#include "disk/imagedisk.h"
#include "disk/spanneddisk.h"
#include "eventtestsupport.h"
#include "tests/common/testtools.h"
#include "tests/fs_fat/fattestutil.h"
#include "ui/hex/diskviewer.h"
#include "ui/hex/hexeditor.h"
#include "ui/main/appforms.h"
#include "ui/wizard/volumetreelist.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class DiskList : public MainWindowTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    images = root + "/testroot/images";
    std::string out;
    ASSERT_EQ(vantrel::testing::runProgram({sourceDir() + "/tests/fixtures/wizard_fixtures.sh", images}, out), 0) << out;
    // The user's own image lies elsewhere.
    opened = root + "/home/mine.img";
    std::filesystem::copy_file(images + "/gpt.img", opened);
    beforeWindow();
    makeWindow();
    while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
    // From the welcome page to the disk list.
    window->action("ActionContinue")->trigger();
    ASSERT_EQ(window->currentWizardPage(), TWizardPage::SelectVolume);
  }
  void TearDown() override {
    MainWindowTest::TearDown();
    env_.clear();
  }
  virtual void beforeWindow() {
    env_.push_back(std::make_unique<ScopedEnv>("VNTTESTROOT", (root + "/testroot/").c_str()));
  }

  TVolumeTreeList* tree() { return window->sourceTree(); }
  // The file names of the listed image disks, in list order.
  std::vector<std::string> imageNames() {
    std::vector<std::string> names;
    for (int i = 0; i < tree()->topLevelItemCount(); ++i)
      if (auto* d = dynamic_cast<TImageDisk*>(TVolumeTreeList::getTreeItemDisk(tree()->topLevelItem(i))))
        names.push_back(std::filesystem::path(d->getFileName()).filename().string());
    return names;
  }
  std::vector<std::string> diskNames() {
    std::vector<std::string> names;
    for (int i = 0; i < tree()->topLevelItemCount(); ++i)
      names.push_back(TVolumeTreeList::getTreeItemDisk(tree()->topLevelItem(i))->getName());
    return names;
  }
  QTreeWidgetItem* rowOf(const std::string& file) {
    for (int i = 0; i < tree()->topLevelItemCount(); ++i)
      if (auto* d = dynamic_cast<TImageDisk*>(TVolumeTreeList::getTreeItemDisk(tree()->topLevelItem(i))))
        if (std::filesystem::path(d->getFileName()).filename() == file) return tree()->topLevelItem(i);
    return nullptr;
  }
  void select(QTreeWidgetItem* row) {
    ASSERT_NE(row, nullptr);
    tree()->setCurrentItem(row);
    row->setSelected(true);
  }
  void openImage(const std::string& path) {
    window->openFileDialog = [path](const std::string&, const std::string&, const std::string&) { return path; };
    window->action("ActionLoadImageFile")->trigger();
  }
  void refresh() {
    window->action("ActionRefreshDiskTree")->trigger();
    while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  }
  QTreeWidget* properties() { return window->findChild<QTreeWidget*>("DiskInformationList"); }

  std::string images, opened;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(DiskList, RefreshKeepsTheImagesTheUserOpened) {
  openImage(opened);
  QTreeWidgetItem* mine = rowOf("mine.img");
  ASSERT_NE(mine, nullptr) << log.dump();
  const int partitions = mine->childCount();
  ASSERT_GT(partitions, 0);
  for (int round = 0; round < 2; ++round) {
    refresh();
    const std::vector<std::string> names = imageNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "mine.img"), 1) << ::testing::PrintToString(names);
    for (const char* listed : {"mbr_fat.img", "gpt.img", "cd.img"})
      EXPECT_EQ(std::count(names.begin(), names.end(), listed), 1) << listed << ::testing::PrintToString(names);
    ASSERT_NE(rowOf("mine.img"), nullptr);
    EXPECT_EQ(rowOf("mine.img")->childCount(), partitions) << "no area listed twice after round " << round;
  }
  EXPECT_FALSE(log.has(TLogLevel::WARNING, "already exists"));
}

TEST_F(DiskList, ASetMadeOfAnOpenedImageStaysAndOneOfAListedDiskGoesWithIt) {
  TDiskManager* manager = window->diskManager();
  TDisk* mine = manager->addImageDisk(opened, true, false);
  ASSERT_NE(mine, nullptr);
  TDisk* kept = manager->addSpannedImageDisk({opened}, false);
  ASSERT_NE(kept, nullptr);
  kept->setName("kept set");
  auto* onListed = dynamic_cast<TSpannedDisk*>(manager->addSpannedImageDisk({}, false));
  ASSERT_NE(onListed, nullptr);
  onListed->setName("set on a listed disk");
  TDisk* listed = manager->getDiskByID("ImageDisk_mbr_fat.img");
  ASSERT_NE(listed, nullptr);
  onListed->addSubDisk(listed->getPartition(0), false);
  refresh();
  const std::vector<std::string> names = diskNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "kept set"), 1) << ::testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "set on a listed disk"), 0) << "its member was closed";
  // Gone from the manager too, not only from the view: it would close a freed member at exit.
  for (int32_t i = 0; i < manager->getDiskCount(); ++i)
    EXPECT_NE(manager->getDisk(i)->getName(), "set on a listed disk");
  EXPECT_EQ(manager->getDiskByID(mine->getID()), mine);
}

TEST_F(DiskList, TheSelectedDisksPropertiesGoWhenTheDiskGoes) {
  select(rowOf("cd.img"));
  ASSERT_GT(properties()->topLevelItemCount(), 0);
  std::filesystem::remove(images + "/cd.img");
  refresh();
  EXPECT_EQ(rowOf("cd.img"), nullptr);
  EXPECT_EQ(properties()->topLevelItemCount(), 0) << "the pane showed a disk that is no longer listed";
  // A disk listed again is selected again, with its properties.
  select(rowOf("gpt.img"));
  refresh();
  ASSERT_NE(tree()->currentItem(), nullptr);
  EXPECT_EQ(TVolumeTreeList::getTreeItemDisk(tree()->currentItem())->getID(), "ImageDisk_gpt.img");
  ASSERT_GT(properties()->topLevelItemCount(), 0);
  bool showsId = false;
  for (int i = 0; i < properties()->topLevelItemCount(); ++i)
    showsId |= properties()->topLevelItem(i)->text(1) == "ImageDisk_gpt.img";
  EXPECT_TRUE(showsId);
}

// The properties pane speaks the user's language: labels, the medium of a
// partition of an image file, the disk's properties as words.
TEST_F(DiskList, PropertiesOfAPartitionOfAnImageReadAsWords) {
  QTreeWidgetItem* mbr = rowOf("mbr_fat.img");
  ASSERT_NE(mbr, nullptr);
  ASSERT_GT(mbr->childCount(), 0);
  select(mbr->child(0));
  std::map<std::string, std::string> rows;
  for (int i = 0; i < properties()->topLevelItemCount(); ++i)
    rows[ss(properties()->topLevelItem(i)->text(0))] = ss(properties()->topLevelItem(i)->text(1));
  for (const char* key : {"vol_volumes", "vol_size", "vol_type", "vol_blocksize", "vol_blocks", "vol_device",
                          "vol_flags", "vol_id"})
    EXPECT_TRUE(rows.count(translate(key))) << key << " in " << ::testing::PrintToString(rows);
  EXPECT_EQ(rows[translate("vol_type")], translate("media_imagefile"));
  EXPECT_NE(rows[translate("vol_flags")].find(translate("diskflag_MBRpart")), std::string::npos)
      << rows[translate("vol_flags")];
  for (const auto& [label, value] : rows) {
    EXPECT_EQ(value.find("df"), std::string::npos) << label << ": " << value;
    EXPECT_EQ(label.find("vol_"), std::string::npos) << label;
  }
  select(mbr);
  rows.clear();
  for (int i = 0; i < properties()->topLevelItemCount(); ++i)
    rows[ss(properties()->topLevelItem(i)->text(0))] = ss(properties()->topLevelItem(i)->text(1));
  EXPECT_EQ(rows[translate("vol_type")], translate("media_imagefile"));
  EXPECT_NE(rows[translate("vol_flags")].find(translate("diskflag_MBR")), std::string::npos);
}

// Wiping an image file that is listed for reading says so, not that it holds
// the running system; the file stays as it was.
TEST_F(DiskList, WipingAnImageFileIsRefusedWithItsOwnReason) {
  openImage(opened);
  select(rowOf("mine.img"));
  ASSERT_NE(window->selectedDisk(), nullptr);
  std::ifstream before(opened, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(before)), std::istreambuf_iterator<char>());
  answers = {mrYes, mrYes};
  window->ActionWipeDiskExecute();
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back().text, translate("other_writingOnImageFileNotPossible"));
  std::ifstream after(opened, std::ios::binary);
  EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(after)), std::istreambuf_iterator<char>()) == bytes);
}

// In expert mode the list shows one partition-table tab at a time: an image
// opened while a tab that does not list it is shown is selected all the same,
// on a tab that lists it. Before, the last row of the tab shown became the
// selected disk, another disk than the one opened, and a job started next
// (an image made, a wipe) went to that disk.
class ExpertDiskList : public DiskList {
 protected:
  void beforeWindow() override {
    DiskList::beforeWindow();
    config->writeValue("optionsform", "expertMode", true);
  }
};

TEST_F(ExpertDiskList, AnOpenedImageIsTheSelectedDiskWhateverTabIsShown) {
  QTabBar* tabs = window->findChild<QTabBar*>("TabControlSelVol");
  ASSERT_EQ(tabs->count(), 10);
  for (const int tab : {0, 1, 6, 9}) {
    SCOPED_TRACE(tab);
    tabs->setCurrentIndex(tab);
    const std::string copy = root + "/home/mine" + std::to_string(tab) + ".img";
    std::filesystem::copy_file(opened, copy);
    openImage(copy);
    auto* disk = dynamic_cast<TImageDisk*>(window->selectedDisk());
    ASSERT_NE(disk, nullptr) << log.dump();
    EXPECT_EQ(disk->getFileName(), copy);
    QTreeWidgetItem* row = tree()->currentItem();
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isSelected());
    EXPECT_EQ(TVolumeTreeList::getTreeItemDisk(row), disk);
    EXPECT_TRUE(SourceDiskListed(disk->getFlags(), tabs->currentIndex()));
  }
}

// As scripts/run starts the program: the sample disks folder, no test root.
class SampleDisks : public DiskList {
 protected:
  void beforeWindow() override {
    std::filesystem::copy_file(buildDir() + "/app/samples/images/fat_sample.img", root + "/home/fat_sample.img");
    ::mkdir((root + "/samples").c_str(), 0755);
    std::filesystem::rename(root + "/home/fat_sample.img", root + "/samples/fat_sample.img");
    env_.push_back(std::make_unique<ScopedEnv>("VNTTESTROOT", nullptr));
    env_.push_back(std::make_unique<ScopedEnv>("VANTREL_SAMPLE_DISKS", (root + "/samples").c_str()));
  }
};

TEST_F(SampleDisks, TheSampleDiskIsListedWithoutSimulatedDisks) {
  EXPECT_EQ(imageNames(), std::vector<std::string>{"fat_sample.img"});
  for (const std::string& name : diskNames()) EXPECT_EQ(name.find("FSSIM"), std::string::npos) << name;
  for (const std::string& name : diskNames()) EXPECT_EQ(name.find("Sparse"), std::string::npos) << name;
}

// The hex viewer open on a listed disk while the list is read again (File >
// Refresh, or a stick plugged in): the re-read frees the disk, so the viewer
// lets go of it and closes instead of reading the freed object; the disk
// listed again opens in it and shows the image's bytes.
TEST_F(SampleDisks, ReadingTheListAgainClosesTheDiskViewerOfItsDisk) {
  const std::string image = root + "/samples/fat_sample.img";
  auto listed = [&]() -> TDisk* {
    for (int i = 0; i < window->diskManager()->getDiskCount(); ++i)
      if (auto* d = dynamic_cast<TImageDisk*>(window->diskManager()->getDisk(i)))
        if (d->getFileName() == image) return d;
    return nullptr;
  };
  TDisk* disk = listed();
  ASSERT_NE(disk, nullptr);
  window->selectSourceDisk(disk);
  window->ActionViewDiskExecute();
  TFormDiskViewer* viewer = AppForms().FormDiskViewer.get();
  ASSERT_NE(viewer, nullptr);
  ASSERT_TRUE(viewer->isVisible());
  ASSERT_EQ(viewer->disk(), disk);
  window->ActionRefreshDiskTreeExecute();
  EXPECT_EQ(viewer->disk(), nullptr);
  EXPECT_EQ(viewer->diskStream(), nullptr);
  EXPECT_EQ(viewer->hexEditor()->stream(), nullptr);
  EXPECT_FALSE(viewer->isVisible());
  TDisk* again = listed();
  ASSERT_NE(again, nullptr);
  window->selectSourceDisk(again);
  window->ActionViewDiskExecute();
  ASSERT_TRUE(viewer->isVisible());
  EXPECT_EQ(viewer->disk(), again);
  ASSERT_NE(viewer->diskStream(), nullptr);
  const std::string expected = fattest::readFile(image).substr(0, 512);
  std::string shown(512, '\0');
  ASSERT_TRUE(viewer->diskStream()->readAt(0, 512, shown.data()));
  EXPECT_EQ(shown, expected);
  viewer->close();
}

// The scripts/run start itself: the variable it sets names the sample folder.
TEST(RunScript, StartsTheSampleWithoutTheTestRoot) {
  std::ifstream in(sourceDir() + "/scripts/run");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("VANTREL_SAMPLE_DISKS="), std::string::npos);
  EXPECT_EQ(text.str().find("VNTTESTROOT="), std::string::npos) << "the test root adds the simulated disks";
}

}  // namespace
