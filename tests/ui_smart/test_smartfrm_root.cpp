// The SMART window on a loop device: no physical drive, so no rows, and the
// memo tells why.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTableWidget>

#include <fstream>

#include "disk/disks.h"
#include "disk/rawfiledisk.h"
#include "disk/smartdb.h"
#include "tests/common/testtools.h"
#include "tests/ui/uitestsupport.h"
#include "ui/smart/smartfrm.h"

using namespace vantrel;
using namespace vantrel::uitest;

// Opens the SMART window on a loop device over a 1 MiB file of zeros and checks that the table
// stays empty while the memo names the device and the reason.
class SmartFormRoot : public UiTest {};

TEST_F(SmartFormRoot, LoopDeviceHasNoPhysicalDrive) {
  REQUIRE_ROOT();
  const std::string image = root + "/loop.img";
  // The temporary stream closes at the end of this statement, so the image has its full size
  // before the loop device is attached.
  std::ofstream(image, std::ios::binary).write(std::string(1 << 20, '\0').data(), 1 << 20);
  vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::Plain);
  ASSERT_FALSE(loop.path().empty());
  TRawFileDisk disk(loop.path(), 512);
  {
    // The inner block destroys the window before the attribute types are freed.
    TFormSMART form;
    form.SetDisk(&disk);
    const QString memo = form.MemoDiskInfo->toPlainText();
    EXPECT_EQ(form.StringGrid1->rowCount(), 0);
    EXPECT_TRUE(memo.contains(QString("Devicepath=\"%1\"  is a loop device over a file - no SMART data available")
                                  .arg(QString::fromStdString(loop.path()))))
        << memo.toStdString();
  }
  FreeSmartAttrTypes();
}
