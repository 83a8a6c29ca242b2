// The disk and volume information window on images from real writers, its
// rows compared with The Sleuth Kit's fsstat and with the on-disk fields.
#include <QApplication>
#include <QClipboard>
#include <QTreeWidget>

#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>

#include "disk/disks.h"
#include "disk/imagedisk.h"
#include "foundation/datetime.h"
#include "foundation/language.h"
#include "foundation/logger.h"
#include "infotestsupport.h"
#include "tests/common/utcenvironment.h"
#include "ui/info/diskinfofrm.h"

using namespace vantrel;
using namespace vantrel::infotest;
using vantrel::uitest::UiTest;

namespace {

class DiskInfo : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    registerReaders();
    formPtr = std::make_unique<TFormDiskInfo>();
    std::string failure;
    dir = fixtureDir("info_fixtures.sh", failure);
    if (dir.empty()) GTEST_SKIP() << failure;
  }
  TDisk* open(const std::string& name) {
    TDisk* disk = manager.addImageDisk(dir + "/" + name, true, false);
    EXPECT_NE(disk, nullptr) << name;
    return disk;
  }
  std::vector<std::pair<std::string, std::string>> rowsOf(TDisk* disk) {
    form().SetDisk(disk);
    return gridRows(form().StringGrid1);
  }
  void TearDown() override {
    ClearFileSystemRegistry();
    formPtr.reset();
    UiTest::TearDown();
  }
  std::string dir;
  TDiskManager manager;
  std::unique_ptr<TFormDiskInfo> formPtr;
  TFormDiskInfo& form() { return *formPtr; }
};

struct FatCase {
  const char* image;
  const char* type;
};

class DiskInfoFat : public DiskInfo, public ::testing::WithParamInterface<FatCase> {};

// Row order and the FAT rows equal fsstat's layout; the file-system row leads
// the list and comes again among the volume rows; a healthy image logs no
// warning.
TEST_P(DiskInfoFat, RowsEqualFsstat) {
  const FatCase c = GetParam();
  TDisk* disk = open(c.image);
  ASSERT_NE(disk, nullptr);
  const uint32_t opens = disk->getLockCount();
  log.clear();
  const auto rows = rowsOf(disk);
  const std::string fsstat = readText(dir + "/" + std::string(c.image).substr(0, std::string(c.image).size() - 4) +
                                      ".fsstat");
  ASSERT_FALSE(fsstat.empty());
  ASSERT_GT(rows.size(), 40u);
  EXPECT_EQ(rows[0], std::make_pair(translate("diskinfo_volumefs"), std::string("FAT")));
  EXPECT_EQ(rows[1].first, translate("diskinfo_name"));
  // The disk rows in their order, the image file row, then the volume rows.
  const std::vector<const char*> order = {
      "diskinfo_name", "diskinfo_id", "diskinfo_guid", "diskinfo_diskflags", "diskinfo_disktype",
      "diskinfo_parttype", "diskinfo_disksize", "diskinfo_diskbytesize", "diskinfo_blockcount",
      "diskinfo_blocksize", "diskinfo_ParentBaseBlock", "diskinfo_physicalblockofs", "diskinfo_physicalblocksize",
      "diskinfo_devicepath", "diskinfo_mountpoint", "diskinfo_interface", "diskinfo_isfilteredDisk",
      "diskinfo_lockcount", "diskinfo_lost", "diskinfo_iswholePhysicalDisk", "diskinfo_errorcounter",
      "diskinfo_filesystemoffset", "diskinfo_AutoAddBadBlocks", "diskinfo_AutoSkipBadBlocks",
      "diskinfo_FastBadBlockSkipping", "diskinfo_badblockcount", "diskinfo_imagefilename", "diskinfo_volumename",
      "diskinfo_volumefs", "diskinfo_volumedisk", "diskinfo_volumeallocblocksize", "diskinfo_volumeDiskOffset",
      "diskinfo_volumeFirstAllocBlockOfs", "diskinfo_volumeUseMarkerBitmap", "diskinfo_FATBlockCount",
      "diskinfo_FATClusterCount", "diskinfo_FATRootDirSize", "diskinfo_FATRootDirCluster", "diskinfo_FATRootDirOfs",
      "diskinfo_FATDataOfs", "diskinfo_FATType", "diskinfo_FATUseNo", "diskinfo_FATenableReverseLookupTable"};
  ASSERT_GE(rows.size(), order.size() + 2);
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(rows[i + 1].first, translate(order[i])) << i;
  // The separator after the volume section ends the list: an image of one volume has no partitions.
  EXPECT_EQ(rows[order.size() + 1], std::make_pair(std::string(), std::string()));
  EXPECT_EQ(rows.size(), order.size() + 2);

  EXPECT_EQ(valueOf(rows, "diskinfo_isfilteredDisk"), "0");
  EXPECT_EQ(valueOf(rows, "diskinfo_FilteredDiskType"), "<none>");
  EXPECT_EQ(valueOf(rows, "diskinfo_imagefilename"), dir + "/" + c.image);
  EXPECT_EQ(valueOf(rows, "diskinfo_FATType"), c.type);
  EXPECT_NE(fsstat.find(std::string("File System Type: ") + c.type), std::string::npos);
  const int64_t sector = numberAfter(fsstat, "Sector Size:");
  const int64_t clusterSize = numberAfter(fsstat, "Cluster Size:");
  EXPECT_EQ(valueOf(rows, "diskinfo_volumeallocblocksize"), std::to_string(clusterSize));
  EXPECT_EQ(valueOf(rows, "diskinfo_FATClusterCount"),
            std::to_string(numberAfter(fsstat, "Total Cluster Range:", true) - 1));
  EXPECT_EQ(valueOf(rows, "diskinfo_FATDataOfs"), std::to_string(numberAfter(fsstat, "Cluster Area:") * sector));
  EXPECT_EQ(valueOf(rows, "diskinfo_FATBlockCount"),
            std::to_string(numberAfter(fsstat, "Total Range:", true) + 1));
  const int64_t rootFirst = numberAfter(fsstat, "Root Directory:");
  if (std::string(c.type) == "FAT32") {
    // fsstat names the root folder's sector inside the cluster area.
    const int64_t rootCluster =
        (rootFirst - numberAfter(fsstat, "Cluster Area:")) * sector / clusterSize + 2;
    EXPECT_EQ(valueOf(rows, "diskinfo_FATRootDirCluster"), std::to_string(rootCluster));
  } else {
    EXPECT_EQ(valueOf(rows, "diskinfo_FATRootDirOfs"), std::to_string(rootFirst * sector));
    // The root folder's size in bytes.
    const int64_t rootSectors = numberAfter(fsstat, "Root Directory:", true) - rootFirst + 1;
    EXPECT_EQ(valueOf(rows, "diskinfo_FATRootDirSize"), std::to_string(rootSectors * sector));
  }
  EXPECT_EQ(valueOf(rows, "diskinfo_FATUseNo"), "1");
  EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0);
  // The mount of the rows is over: the disk is not left open.
  EXPECT_EQ(disk->getLockCount(), opens);
}

INSTANTIATE_TEST_SUITE_P(Images, DiskInfoFat,
                         ::testing::Values(FatCase{"fat12.img", "FAT12"}, FatCase{"fat16.img", "FAT16"},
                                           FatCase{"fat32.img", "FAT32"}),
                         [](const auto& info) { return std::string(info.param.type); });

// exFAT: the offsets and clusters the boot sector names.
TEST_F(DiskInfo, ExFatRowsFollowTheBootSector) {
  TDisk* disk = open("exfat.img");
  ASSERT_NE(disk, nullptr);
  const auto rows = rowsOf(disk);
  const std::string image = readText(dir + "/exfat.img");
  auto le32 = [&](size_t at) {
    return static_cast<int64_t>(static_cast<uint8_t>(image[at]) | static_cast<uint8_t>(image[at + 1]) << 8 |
                                static_cast<uint8_t>(image[at + 2]) << 16 |
                                static_cast<uint32_t>(static_cast<uint8_t>(image[at + 3])) << 24);
  };
  const int sectorShift = static_cast<uint8_t>(image[108]);
  const int clusterShift = sectorShift + static_cast<uint8_t>(image[109]);
  const int64_t heap = le32(88) << sectorShift;
  EXPECT_EQ(rows[0].second, "ExFAT");
  EXPECT_EQ(valueOf(rows, "diskInfo_exfat_fatOfs"), std::to_string(le32(80) << sectorShift));
  EXPECT_EQ(valueOf(rows, "diskInfo_exfat_rootClus"), std::to_string(le32(96)));
  EXPECT_EQ(valueOf(rows, "diskInfo_exfat_rootOfs"), std::to_string(heap + ((le32(96) - 2) << clusterShift)));
  const int64_t bitmapClus = std::stoll(valueOf(rows, "diskInfo_exfat_BitmapClus"));
  EXPECT_GE(bitmapClus, 2);
  EXPECT_EQ(valueOf(rows, "diskInfo_exfat_BitmapOfs"), std::to_string(heap + ((bitmapClus - 2) << clusterShift)));
  EXPECT_NE(valueOf(rows, "diskInfo_exfat_UpcaseClus"), "0");
  EXPECT_EQ(valueOf(rows, "diskinfo_volumeallocblocksize"), std::to_string(int64_t{1} << clusterShift));
}

// HFS (hformat): the master directory block's allocation block count.
TEST_F(DiskInfo, HfsRowsFollowTheMasterDirectoryBlock) {
  TDisk* disk = open("hfs.img");
  ASSERT_NE(disk, nullptr);
  const auto rows = rowsOf(disk);
  const std::string image = readText(dir + "/hfs.img");
  auto be16 = [&](size_t at) { return static_cast<uint8_t>(image[at]) << 8 | static_cast<uint8_t>(image[at + 1]); };
  auto be32 = [&](size_t at) { return static_cast<int64_t>(static_cast<uint32_t>(be16(at)) << 16 | be16(at + 2)); };
  EXPECT_EQ(rows[0].second, "HFS");
  EXPECT_EQ(valueOf(rows, "diskinfo_HFSAllocBlockCount"), std::to_string(be16(1024 + 18)));
  EXPECT_EQ(valueOf(rows, "diskinfo_volumeallocblocksize"), std::to_string(be32(1024 + 20)));
  EXPECT_EQ(valueOf(rows, "diskinfo_HFSVolumeHeaderOfs"), "1024");
  // The reader takes the volume's name from the catalog only when it builds
  // the root item, which the information mount does not.
  EXPECT_EQ(valueOf(rows, "diskinfo_HFSVolumeNameFound"), "0");
}

// ISO 9660: the rows show the descriptor the mount kept. With Joliet that is
// the supplementary descriptor; a plain image's is the set terminator, whose
// dates are "N/A" and whose character fields keep their zero bytes.
TEST_F(DiskInfo, IsoRowsShowTheKeptDescriptor) {
  TDisk* joliet = open("joliet.iso");
  ASSERT_NE(joliet, nullptr);
  auto rows = rowsOf(joliet);
  EXPECT_EQ(rows[0].second, "ISO");
  EXPECT_EQ(valueOf(rows, "diskinfo_volumename"), "VOLID");
  EXPECT_EQ(valueOf(rows, "diskinfo_ISOstd_id"), "CD001");
  EXPECT_EQ(valueOf(rows, "diskinfo_ISOVD_typ"), "2");
  EXPECT_EQ(valueOf(rows, "diskinfo_ISOlog_blc_size"), "2048");
  EXPECT_EQ(valueOf(rows, "diskinfo_ISOvol_spc_size"),
            std::to_string(static_cast<int64_t>(readText(dir + "/joliet.iso").size()) / 2048));
  EXPECT_EQ(valueOf(rows, "diskinfo_ISOvol_set_id").size(), 128u);
  EXPECT_NE(valueOf(rows, "diskinfo_ISOvol_creat_datime"), "N/A");

  TDisk* plain = open("plain.iso");
  ASSERT_NE(plain, nullptr);
  rows = rowsOf(plain);
  EXPECT_EQ(valueOf(rows, "diskinfo_ISOVD_typ"), "255");
  EXPECT_EQ(valueOf(rows, "diskinfo_ISOstd_id"), "CD001");
  EXPECT_EQ(valueOf(rows, "diskinfo_ISOvol_spc_size"), "0");
  EXPECT_EQ(valueOf(rows, "diskinfo_ISOsys_id"), std::string(32, '\0'));
  for (const char* key : {"diskinfo_ISOvol_creat_datime", "diskinfo_ISOvol_mod_datime",
                          "diskinfo_ISOvol_expi_datime", "diskinfo_ISOvol_eff_datime"})
    EXPECT_EQ(valueOf(rows, key), "N/A") << key;
}

// The four descriptor dates, shown in a zone half an hour off the hour: those
// xorriso set (kept in UTC), and genisoimage's time of writing, which it keeps
// as local time 5:30 east of UTC with that offset beside it.
TEST_F(DiskInfo, IsoDatesAreTheInstantsWritten) {
  vantrel::testing::TimeZoneScope zone("America/St_Johns");
  TDisk* dated = open("dated.iso");
  ASSERT_NE(dated, nullptr);
  auto rows = rowsOf(dated);
  EXPECT_EQ(valueOf(rows, "diskinfo_ISOVD_typ"), "2");
  const std::pair<const char*, uint32_t> dates[] = {{"diskinfo_ISOvol_creat_datime", 1614834367},
                                                    {"diskinfo_ISOvol_mod_datime", 1657271411},
                                                    {"diskinfo_ISOvol_expi_datime", 1893553445},
                                                    {"diskinfo_ISOvol_eff_datime", 1588748889}};
  for (const auto& [key, seconds] : dates) EXPECT_EQ(valueOf(rows, key), UnixTimeToLocalStr(seconds)) << key;

  TDisk* kolkata = open("kolkata.iso");
  ASSERT_NE(kolkata, nullptr);
  rows = rowsOf(kolkata);
  const uint32_t before = static_cast<uint32_t>(std::stoul(readText(dir + "/kolkata.before")));
  for (const char* key : {"diskinfo_ISOvol_creat_datime", "diskinfo_ISOvol_mod_datime"}) {
    const std::string shown = valueOf(rows, key);
    bool near = false;
    for (uint32_t s = before; s <= before + 30 && !near; ++s) near = shown == UnixTimeToLocalStr(s);
    EXPECT_TRUE(near) << key << ": " << shown << ", written after " << UnixTimeToLocalStr(before);
  }
}

// A disk with a partition table: the list begins with nothing mounted on the
// whole disk, every partition block ends with an empty row; a partition whose
// file system does not mount has no file-system row at the top, but its
// volume section still ends with an empty row.
TEST_F(DiskInfo, PartitionsAndAPartitionWithoutFileSystem) {
  TDisk* disk = open("mbr.img");
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->getPartitionCount(), 2);
  auto rows = rowsOf(disk);
  const auto count = std::find(rows.begin(), rows.end(), std::make_pair(translate("diskinfo_numberofPartitions"),
                                                                        std::string("2")));
  ASSERT_NE(count, rows.end());
  EXPECT_EQ(*(count - 1), std::make_pair(std::string(), std::string())) << "the volume section's empty row";
  EXPECT_EQ(rows.back(), std::make_pair(std::string(), std::string()));
  auto* part = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(valueOf(rows, "diskinfo_FirstBlock"), std::to_string(part->firstBlock));
  EXPECT_EQ(valueOf(rows, "diskinfo_LastBlock"), "14335");

  rows = rowsOf(disk->getPartition(0));
  EXPECT_EQ(rows[0].second, "FAT");
  EXPECT_EQ(valueOf(rows, "diskinfo_volumename"), "MBRFAT");

  rows = rowsOf(disk->getPartition(1));
  EXPECT_EQ(rows[0].first, translate("diskinfo_name"));
  EXPECT_EQ(valueOf(rows, "diskinfo_volumefs"), "<none>");
  EXPECT_EQ(rows.back(), std::make_pair(std::string(), std::string()));
}

// Disks partitioned by sfdisk: the whole disk's rows give its size and one
// block of first and last block per partition, as sfdisk -d lists them (an
// extended partition holds the logical ones and is none itself), and on GPT
// the disk GUID of the header; each partition's own rows give its size, on
// GPT its type GUID (which the table reader keeps as the partition's GUID),
// and the label of the FAT volume on it.
struct TableCase {
  const char* image;
  int64_t fatStart;  // the partition holding the FAT volume
  const char* label;
};

class DiskInfoTable : public DiskInfo, public ::testing::WithParamInterface<TableCase> {};

TEST_P(DiskInfoTable, PartitionRowsEqualSfdisk) {
  const TableCase& c = GetParam();
  struct Entry {
    int64_t start, size;
    std::string type;
  };
  std::vector<Entry> entries;
  std::istringstream dump(readText(dir + "/" + std::string(c.image).substr(0, std::string(c.image).find('.')) +
                                   ".sfdisk"));
  std::string line;
  const std::regex fields(R"(start=\s*(\d+), size=\s*(\d+), type=([-0-9A-Fa-f]+))");
  std::string diskGuid;
  while (std::getline(dump, line)) {
    // A GPT disk's label is its GUID; an MBR disk's a 32-bit number.
    if (line.rfind("label-id: ", 0) == 0 && line.find('-', 10) != std::string::npos)
      diskGuid = "{" + line.substr(10) + "}";
    std::smatch m;
    if (!std::regex_search(line, m, fields)) continue;
    const std::string type = m[3];
    if (type == "5" || type == "f" || type == "85") continue;
    entries.push_back({std::stoll(m[1]), std::stoll(m[2]), type.size() == 36 ? "{" + type + "}" : ""});
  }
  ASSERT_GE(entries.size(), 3u);
  TDisk* disk = open(c.image);
  ASSERT_NE(disk, nullptr);
  log.clear();
  auto rows = rowsOf(disk);
  std::string shown;
  for (const auto& [n, v] : rows) shown += n + "=" + v + "\n";
  SCOPED_TRACE(shown);
  const int64_t bytes = static_cast<int64_t>(readText(dir + "/" + c.image).size());
  EXPECT_EQ(valueOf(rows, "diskinfo_diskbytesize"), std::to_string(bytes));
  EXPECT_EQ(valueOf(rows, "diskinfo_blockcount"), std::to_string(bytes / 512));
  EXPECT_EQ(valueOf(rows, "diskinfo_numberofPartitions"), std::to_string(entries.size()));
  if (!diskGuid.empty()) {
    EXPECT_EQ(valueOf(rows, "diskinfo_guid"), diskGuid);
  }
  std::vector<std::pair<int64_t, int64_t>> listed, expected;
  for (size_t r = 0; r + 1 < rows.size(); ++r)
    if (rows[r].first == translate("diskinfo_FirstBlock") && rows[r + 1].first == translate("diskinfo_LastBlock"))
      listed.emplace_back(std::stoll(rows[r].second), std::stoll(rows[r + 1].second));
  for (const Entry& e : entries) expected.emplace_back(e.start, e.start + e.size - 1);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);

  int fat = 0;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    TDisk* part = disk->getPartition(i);
    auto* p = dynamic_cast<TPartition*>(part);
    ASSERT_NE(p, nullptr);
    const auto e =
        std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.start == p->firstBlock; });
    ASSERT_NE(e, entries.end()) << p->firstBlock;
    rows = rowsOf(part);
    EXPECT_EQ(valueOf(rows, "diskinfo_diskbytesize"), std::to_string(e->size * 512)) << e->start;
    EXPECT_EQ(valueOf(rows, "diskinfo_blockcount"), std::to_string(e->size)) << e->start;
    if (!e->type.empty()) {
      EXPECT_EQ(valueOf(rows, "diskinfo_guid"), e->type) << e->start;
    }
    if (e->start == c.fatStart) {
      ++fat;
      EXPECT_EQ(rows[0].second, "FAT");
      EXPECT_EQ(valueOf(rows, "diskinfo_volumename"), c.label);
    } else {
      EXPECT_EQ(valueOf(rows, "diskinfo_volumefs"), "<none>") << e->start;
    }
  }
  EXPECT_EQ(fat, 1);
  for (const auto& [level, text] : log.lines())
    EXPECT_TRUE(level != TLogLevel::WARNING && level != TLogLevel::ERROR) << text;
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskInfoTable,
                         ::testing::Values(TableCase{"logical.img", 18432, "LOGFAT"},
                                           TableCase{"gpt.img", 2048, "GPTFAT"}),
                         [](const auto& info) {
                           const std::string name = info.param.image;
                           return name.substr(0, name.find('.'));
                         });

// The pane's name=value text is made once per disk: a second call mounts
// nothing and gives the same text.
TEST_F(DiskInfo, SecondListFillMountsNothing) {
  TDisk* disk = open("fat16.img");
  ASSERT_NE(disk, nullptr);
  QTreeWidget list;
  list.setColumnCount(2);
  log.clear();
  TFormDiskInfo::ShowDiskInfoInList(disk, &list, true);
  const int mounts = log.count("TFormDiskInfo.aDisk");
  EXPECT_EQ(mounts, 2) << "one try, one success";
  const std::string text = disk->diskInformation;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind(translate("diskinfo_volumefs") + "=FAT\n", 0), 0u) << text.substr(0, 80);
  EXPECT_EQ(text.substr(text.size() - 2), "\n=") << "a separator is the line \"=\"";
  const int shown = list.topLevelItemCount();
  TFormDiskInfo::ShowDiskInfoInList(disk, &list, true);
  EXPECT_EQ(log.count("TFormDiskInfo.aDisk"), mounts);
  EXPECT_EQ(disk->diskInformation, text);
  EXPECT_EQ(list.topLevelItemCount(), shown);
  EXPECT_EQ(list.topLevelItem(0)->text(1).toStdString(), "FAT");
}

// Copying: a row as "name: value"; the whole list under the dump header; with
// no disk (or after the disk left the list) an empty text; the title row copies nothing.
TEST_F(DiskInfo, CopyAndDump) {
  QApplication::clipboard()->setText("before");
  form().MenuItemCopyClick();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "");
  TDisk* disk = open("fat12.img");
  ASSERT_NE(disk, nullptr);
  form().SetDisk(disk);
  QApplication::clipboard()->setText("before");
  form().StringGrid1->setCurrentCell(-1, -1);
  form().MenuItemCopyRowClick();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "before");
  form().StringGrid1->setCurrentCell(0, 1);
  form().MenuItemCopyRowClick();
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), translate("diskinfo_volumefs") + ": FAT");
  const std::string dump = form().GetDumpText();
  EXPECT_EQ(dump.rfind(translateFmt("diskinfo_dumpheader", disk->getName()) + "\r\n\r\n\r\n" +
                           translate("diskinfo_volumefs") + ": FAT\r\n",
                       0),
            0u)
      << dump.substr(0, 200);
  EXPECT_NE(dump.find("\r\n\r\n", dump.size() - 4), std::string::npos) << "the last separator gives an empty line";
  log.clear();
  form().MenuItemDumpToLogClick();
  EXPECT_TRUE(log.has(TLogLevel::INFO, translate("diskinfo_FATType") + ": FAT12"));
  form().ClearDisk();
  EXPECT_EQ(form().GetDumpText(), "");
  EXPECT_EQ(form().StringGrid1->rowCount(), 0);
}

}  // namespace
