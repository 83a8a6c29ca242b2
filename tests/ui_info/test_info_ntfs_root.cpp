// The information windows on an NTFS image written by ntfs-3g (root: a FUSE
// mount builds it): the disk window's NTFS rows against fsstat, a file
// with a named stream in the properties window, its attribute rows against
// istat, and the size, ID, dates and attribute word of a timed, a sparse, a
// compressed and a hard-linked file against what the mount showed of them.
#include <QTableWidget>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>

#include "disk/disks.h"
#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "infotestsupport.h"
#include "propertiesfstest.h"
#include "tests/common/utcenvironment.h"
#include "ui/info/diskinfofrm.h"
#include "ui/info/propertiesfrm.h"

using namespace vantrel;
using namespace vantrel::infotest;
using vantrel::uitest::UiTest;

namespace {

class InfoNtfs : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // As the program starts: the item status names first, then the readers,
    // one of which adds a name of its own after them.
    InitItemStatusNames();
    registerReaders();
    std::string failure;
    dir = fixtureDir("info_ntfs_fixtures.sh", failure);
    if (dir.empty()) GTEST_SKIP() << failure;
  }
  void TearDown() override {
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
    UiTest::TearDown();
  }
  std::string dir;
  TDiskManager manager;
};

TEST_F(InfoNtfs, DiskRowsEqualFsstat) {
  TDisk* disk = manager.addImageDisk(dir + "/ntfs.img", true, false);
  ASSERT_NE(disk, nullptr);
  TFormDiskInfo form;
  log.clear();
  form.SetDisk(disk);
  const auto rows = gridRows(form.StringGrid1);
  const std::string fsstat = readText(dir + "/ntfs.fsstat");
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].second, "NTFS");
  EXPECT_EQ(valueOf(rows, "diskinfo_NTFSBytesPerClus"), std::to_string(numberAfter(fsstat, "Cluster Size:")));
  EXPECT_EQ(valueOf(rows, "diskinfo_NTFSMetaMftStartLcn"), std::to_string(numberAfter(fsstat, "First Cluster of MFT:")));
  EXPECT_EQ(valueOf(rows, "diskinfo_NTFSMetaMftMirrorStartLcn"),
            std::to_string(numberAfter(fsstat, "First Cluster of MFT Mirror:")));
  EXPECT_EQ(valueOf(rows, "diskinfo_NTFSCountOfClusters"),
            std::to_string(numberAfter(fsstat, "Total Cluster Range:", true) + 1));
  EXPECT_EQ(valueOf(rows, "diskinfo_NTFSTotalSectors"),
            std::to_string(numberAfter(fsstat, "Total Sector Range:", true) + 1));
  EXPECT_EQ(valueOf(rows, "diskinfo_NTFSBootSeecValid"), "1");
  EXPECT_EQ(valueOf(rows, "diskinfo_volumename"), "INFONTFS");
  for (const auto& [level, line] : log.lines())
    EXPECT_TRUE(level != TLogLevel::WARNING && level != TLogLevel::ERROR) << line;
}

TEST_F(InfoNtfs, NamedStreamShowsItsAttributeRows) {
  TDisk* disk = manager.addImageDisk(dir + "/ntfs.img", true, false);
  ASSERT_NE(disk, nullptr);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(disk, true, kind, volume, false));
  TVolumeItem* root = volume->RootItem();
  if (root->needsChildren()) root->addChildren(0);
  TVolumeItem* file = root->findChild("streams.txt");
  ASSERT_NE(file, nullptr);
  TFormProperties form;
  form.ShowItemProperties(file);
  auto value = [&](const std::string& key) {
    const int row = form.rowOfKey(key);
    return row < 0 ? std::string("<none>") : form.StringGrid1->item(row, 2)->text().toStdString();
  };
  const std::string inode = readText(dir + "/streams.inode");
  EXPECT_EQ(value("prop_itemMFTNo"), std::to_string(std::stoll(inode)));
  EXPECT_EQ(value("prop_itemId"), std::to_string(std::stoll(inode)));
  EXPECT_EQ(value("prop_itemIsDir"), "0");
  EXPECT_NE(value("prop_ForkADSInfo").find("ads"), std::string::npos) << value("prop_ForkADSInfo");
  EXPECT_EQ(value("prop_volClass"), "TNTFSVolume");
  EXPECT_EQ(value("prop_volBytesPerFileRec"), "1024");

  // istat's attributes: "Type: $DATA (128-4)   Name: ads".
  std::vector<std::pair<std::string, std::string>> expected;
  const std::string istat = readText(dir + "/streams.istat");
  const std::regex line(R"(Type: \S+ \((\d+)-\d+\)\s+Name: (\S+))");
  for (auto it = std::sregex_iterator(istat.begin(), istat.end(), line); it != std::sregex_iterator(); ++it) {
    char name[32];
    const int type = std::stoi((*it)[1]);
    // The reader keeps the attributes it reads; a security descriptor it skips.
    if (type == 0x50) continue;
    std::snprintf(name, sizeof name, "Attr %d (0x%.2x)", type, type);
    expected.emplace_back(name, (*it)[2] == "N/A" ? std::string() : std::string((*it)[2]));
  }
  ASSERT_EQ(expected.size(), 4u) << istat;
  EXPECT_EQ(value("prop_itemAttrCount"), std::to_string(expected.size()));
  std::vector<std::pair<std::string, std::string>> shown;
  const int first = form.rowOfKey("prop_itemAttrCount") + 1;
  for (int r = first; r < form.StringGrid1->rowCount(); ++r) {
    const std::string key = TFormProperties::rowKey(form.StringGrid1->item(r, 1));
    if (key.rfind("prop_attr", 0) != 0) break;
    shown.emplace_back(form.StringGrid1->item(r, 1)->text().toStdString(),
                       form.StringGrid1->item(r, 2)->text().toStdString());
    EXPECT_EQ(key, "prop_attr" + shown.back().first.substr(5, shown.back().first.find(' ', 5) - 5));
  }
  std::sort(expected.begin(), expected.end());
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, expected);
  EXPECT_NE(std::find(shown.begin(), shown.end(), std::make_pair(std::string("Attr 128 (0x80)"), std::string("ads"))),
            shown.end());
  volume.reset();
  disk->close();
}

// Each file as ntfs-3g's mount showed it (items.stat: path, record number,
// size, modified, accessed and record-changed seconds, attribute word in
// hexadecimal). The dates are shown in a zone half an hour off the hour, so a
// time taken for local the wrong way shows; a fraction of a second is cut, not
// rounded; both names of the hard link show the one record.
TEST_F(InfoNtfs, ItemRowsEqualTheMountsView) {
  vantrel::testing::TimeZoneScope zone("Asia/Kolkata");
  TDisk* disk = manager.addImageDisk(dir + "/ntfs.img", true, false);
  ASSERT_NE(disk, nullptr);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(disk, true, kind, volume, false));
  TFormProperties form;
  auto value = [&](const std::string& key) {
    const int row = form.rowOfKey(key);
    return row < 0 ? std::string("<none>") : form.StringGrid1->item(row, 2)->text().toStdString();
  };
  std::istringstream lines(readText(dir + "/items.stat"));
  std::string line;
  int checked = 0;
  log.clear();
  while (std::getline(lines, line)) {
    std::istringstream cells(line);
    std::string path, attrib;
    int64_t id = 0, size = 0, mtime = 0, atime = 0, ctime = 0;
    ASSERT_TRUE(static_cast<bool>(cells >> path >> id >> size >> mtime >> atime >> ctime >> attrib)) << line;
    SCOPED_TRACE(path);
    TVolumeItem* item = volume->RootItem();
    std::istringstream parts(path);
    std::string part;
    while (item && std::getline(parts, part, '/')) {
      if (item->needsChildren()) item->addChildren(0);
      item = item->findChild(part);
    }
    ASSERT_NE(item, nullptr);
    form.ShowItemProperties(item);
    EXPECT_EQ(value("prop_itemname"), part);
    EXPECT_EQ(value("prop_itemsize"), std::to_string(size) + " (" + FormatSize(size) + ")");
    EXPECT_EQ(value("prop_itemId"), std::to_string(id));
    EXPECT_EQ(value("prop_itemMFTNo"), std::to_string(id));
    EXPECT_EQ(value("prop_DateModified"), UnixTimeToLocalStr(static_cast<uint32_t>(mtime)));
    EXPECT_EQ(value("prop_DateLastAccess"), UnixTimeToLocalStr(static_cast<uint32_t>(atime)));
    EXPECT_EQ(value("prop_DateLastWrite"), UnixTimeToLocalStr(static_cast<uint32_t>(ctime)));
    const int32_t flags = static_cast<int32_t>(std::stoul(attrib, nullptr, 16));
    EXPECT_EQ(value("prop_attributes").substr(0, value("prop_attributes").find(')') + 1),
              "(" + std::to_string(flags) + ")");
    EXPECT_EQ(value("prop_overallsize"), FormatSize(size));
    ++checked;
  }
  EXPECT_EQ(checked, 5);
  form.ReleaseItem();
  volume.reset();
  disk->close();
  for (const auto& [level, text] : log.lines())
    EXPECT_TRUE(level != TLogLevel::WARNING && level != TLogLevel::ERROR) << text;
}

// Files ntfs-3g deleted, as the search for deleted files lists them: size,
// record number and modified time as the mount showed them before.
class InfoNtfsDeleted : public PropertiesFs {};

TEST_F(InfoNtfsDeleted, TheSearchShowsWhatNtfs3gDeleted) {
  checkDeletedSearch("info_ntfs_fixtures.sh", "ntfs.img");
}

}  // namespace
