// The partition-table reader on disks nobody in this project made: the test
// images of util-linux's blkid (tests/disk/data/util-linux, and the Windows
// XP FAT32 volume of tests/fs_fat/data/util-linux). Opened as the program
// opens an image file, a disk that starts with a volume's boot record (FAT32
// by Windows XP, exFAT by Windows, HPFS by OS/2, whose boot code runs over
// the place of a table) lists no partition and logs no WARNING; the tables
// this program reads list the partitions The Sleuth Kit's mmls (or, for the
// IRIX volume header it does not read, blkid) lists, those it does not read
// (Sun, BSD, Atari) none, all without a WARNING.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "disk/disks.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"

using namespace vantrel;

namespace {

struct Part {
  int64_t first;
  int64_t blocks;
  bool operator==(const Part& o) const { return first == o.first && blocks == o.blocks; }
};
void PrintTo(const Part& p, std::ostream* os) { *os << "{" << p.first << ", " << p.blocks << "}"; }

struct TableCase {
  const char* image;  // below tests/
  std::vector<Part> parts;
};
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.image; }

class UtilLinuxTables : public ::testing::TestWithParam<TableCase> {};

}  // namespace

TEST_P(UtilLinuxTables, PartitionsAsTheOraclesListThemAndNoWarning) {
  const TableCase& c = GetParam();
  vantrel::testing::TempDir dir;
  const std::string image = dir.file("disk.img");
  std::string output;
  ASSERT_EQ(vantrel::testing::runProgram({"sh", "-c",
                                          "xz -d -c '" + std::string(VANTREL_SOURCE_DIR) + "/tests/" + c.image +
                                              "' > '" + image + "'"},
                                         output),
            0)
      << output;
  vantrel::testing::LogCapture log;
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(image, true, false);
  ASSERT_NE(disk, nullptr);
  std::vector<Part> parts;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(i));
    ASSERT_NE(p, nullptr);
    parts.push_back({p->firstBlock, p->lastBlock - p->firstBlock + 1});
  }
  EXPECT_EQ(parts, c.parts);
  EXPECT_EQ(log.count(TLogLevel::WARNING), 0);
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Images, UtilLinuxTables,
    ::testing::Values(
        // Volumes on the whole disk.
        TableCase{"fs_fat/data/util-linux/fat32_xp_label1.img.xz", {}},
        TableCase{"disk/data/util-linux/exfat.img.xz", {}}, TableCase{"disk/data/util-linux/hpfs.img.xz", {}},
        // Tables: GPT by parted, MBR with a FreeBSD slice (its inner label is
        // not read), an IRIX volume header whose partitions reach past the
        // cut-short image, and tables of kinds not read.
        TableCase{"disk/data/util-linux/gpt.img.xz",
                  {{34, 2014}, {2048, 2048}, {4096, 2048}, {6144, 2048}, {8192, 2048}}},
        TableCase{"disk/data/util-linux/dos+bsd.img.xz", {{32, 7648}, {7680, 8704}}},
        TableCase{"disk/data/util-linux/sgi.img.xz", {{63, 1606437}, {1606500, 30523500}}},
        TableCase{"disk/data/util-linux/sun.img.xz", {}}, TableCase{"disk/data/util-linux/bsd.img.xz", {}},
        TableCase{"disk/data/util-linux/atari-xgm.img.xz", {}}),
    [](const auto& info) {
      std::string name = info.param.image;
      name = name.substr(name.rfind('/') + 1);
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });
