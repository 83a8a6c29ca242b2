// The information windows as the main window drives them: the properties
// window follows the current item and lets go of it when the results are
// cleared; the disk window shows the selected disk and, when the disk list
// is read again (its disks freed), the disk selected after it.
#include <QTableWidget>

#include "engine/recovery.h"
#include "engine/volumes.h"
#include "tests/ui/resultstestsupport.h"
#include "ui/info/diskinfofrm.h"
#include "ui/info/propertiesfrm.h"
#include "ui/main/appforms.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class MainWindowInfo : public ResultsTest {};

TEST_F(MainWindowInfo, PropertiesFollowTheCurrentItemAndLetGoOfClearedResults) {
  ASSERT_TRUE(openFixture());
  showResults();
  TVolumeItem* root = engine->getRootItem();
  ASSERT_NE(root, nullptr);
  if (root->needsChildren()) root->addChildren(0);
  ASSERT_GE(root->getChildrenCount(true), 2);
  TVolumeItem* first = root->getChild(0, true);
  TVolumeItem* second = root->getChild(1, true);
  TFormProperties* properties = AppForms().FormProperties.get();
  ASSERT_NE(properties, nullptr);
  window->setCurrItem(first);
  window->ActionPropertiesExecute();
  EXPECT_TRUE(properties->isVisible());
  EXPECT_EQ(properties->currentItem(), first);
  window->setCurrItem(second);
  EXPECT_EQ(properties->currentItem(), second) << "an open window follows the current item";
  window->clearResults();
  EXPECT_EQ(properties->currentItem(), nullptr);
  EXPECT_EQ(properties->StringGrid1->rowCount(), 0);
  properties->hide();
}

TEST_F(MainWindowInfo, DiskWindowShowsTheSelectedDiskAndFollowsAReadList) {
  std::string error;
  const std::string& dir = resultsFixtureDir(&error);
  ASSERT_FALSE(dir.empty()) << error;
  TDisk* disk = window->diskManager()->addImageDisk(dir + "/results.img", true, false);
  ASSERT_NE(disk, nullptr);
  window->selectSourceDisk(disk);
  window->ActionDiskInfoExecute();
  TFormDiskInfo* info = AppForms().FormDiskInfo.get();
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->isVisible());
  EXPECT_EQ(info->disk(), disk);
  EXPECT_GT(info->StringGrid1->rowCount(), 20);
  window->action("ActionRefreshDiskTree")->trigger();
  while (window->deviceUpdateCount() > 0) window->TimerUSBUpdateTimer();
  EXPECT_TRUE(log.contains("TMainForm.refreshdiskTreeSelVol"));
  // The old disk objects are gone: the window shows the disk selected again
  // after the re-read (a new object), never the freed one.
  EXPECT_EQ(info->disk(), window->selectedDisk());
  ASSERT_NE(info->disk(), nullptr);
  EXPECT_NE(info->GetDumpText().find("results.img"), std::string::npos);
  info->hide();
}

}  // namespace
