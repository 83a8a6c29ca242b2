// Disks past the 32-bit sector limits (tests/fixtures/big_disks.sh; sparse,
// in a tmpfs): a GPT disk of 12 TiB with partitions at sector 2^32 + 2048,
// at 3 * 2^32 and at the disk's end; an MBR disk of 2 TiB with a partition
// ending just short of sector 2^32; a GPT disk of 17 TiB in 4 KiB sectors
// with a partition at sector 2^32 + 256 (byte 16 TiB + 1 MiB), read in that
// sector size. The partitions are listed where sgdisk and sfdisk put them,
// and each one's ext4 volume lists what fls -o reads there, path for path
// with inode numbers and icat's bytes; no ERROR or WARNING line.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "disk/disks.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "fs/ext/ext4volume.h"
#include "tests/common/bigmedia.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/unixkit.h"

using namespace vantrel;
using namespace vantrel::unixkit;

namespace {

struct BigDisk {
  const char* image;
  uint32_t sectorSize;
  TDiskFlags partitionFlag;
};
void PrintTo(const BigDisk& d, std::ostream* os) { *os << d.image; }

class BigDisks : public ::testing::TestWithParam<BigDisk> {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() == 0)
      media_ = std::make_unique<vantrel::testing::BigMedia>(
          std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/big_disks.sh", "2G");
  }
  static void TearDownTestSuite() { media_.reset(); }
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_TRUE(media_->failure.empty()) << media_->failure;
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  static std::unique_ptr<vantrel::testing::BigMedia> media_;
};

std::unique_ptr<vantrel::testing::BigMedia> BigDisks::media_;

// fls's tree of the volume at the sector with the bytes tsk_recover writes
// of each file (one run for the volume: icat per file takes a tenth of a
// second on a disk of many TiB).
Tree flsWithTskBytes(const std::string& image, int64_t sector, uint32_t sectorSize) {
  const int64_t b = sectorSize == 512 ? 0 : sectorSize;
  Tree tree = flsTree(image, false, sector, "", b);
  vantrel::testing::TempDir out;
  std::vector<std::string> args = {"tsk_recover", "-a", "-o", std::to_string(sector)};
  if (b) args.insert(args.end(), {"-b", std::to_string(b)});
  args.insert(args.end(), {image, out.path});
  toolOutput(args);
  for (auto& [path, e] : tree) {
    if (e.folder || e.link) continue;
    const std::string bytes = readWholeFile(out.path + "/" + path);
    e.size = static_cast<int64_t>(bytes.size());
    e.sha256 = sha256Of(bytes);
  }
  return tree;
}

}  // namespace

TEST_P(BigDisks, PartitionsAndTheirVolumesAreWhereTheToolsPutThem) {
  const BigDisk& d = GetParam();
  const std::string image = media_->file(std::string(d.image) + ".img");
  std::vector<std::pair<int64_t, int64_t>> table;  // start, size in the disk's sectors
  {
    std::istringstream lines(readWholeFile(media_->file(std::string(d.image) + ".table")));
    for (int64_t start, size; lines >> start >> size;) table.emplace_back(start, size);
  }
  ASSERT_FALSE(table.empty());
  vantrel::testing::ImageUntouched guard(image);
  ClearFileSystemRegistry();
  ext4volume::registerFS();
  vantrel::testing::LogCapture log;
  TRawFileDisk disk(image, d.sectorSize);
  ASSERT_TRUE(disk.open(false));
  disk.scanForPartitions();
  std::vector<TPartition*> partitions;
  std::vector<std::pair<int64_t, int64_t>> listed;
  for (int32_t i = 0; i < disk.getPartitionCount(); ++i)
    if (auto* p = dynamic_cast<TPartition*>(disk.getPartition(i)); p && (p->getFlags() & d.partitionFlag)) {
      partitions.push_back(p);
      listed.emplace_back(p->firstBlock, p->lastBlock - p->firstBlock + 1);
    }
  ASSERT_EQ(listed, table);
  for (size_t i = 0; i < partitions.size(); ++i) {
    SCOPED_TRACE("partition at sector " + std::to_string(table[i].first));
    EXPECT_EQ(partitions[i]->getSize(), table[i].second * d.sectorSize);
    auto volume = mountAs(partitions[i], fsEXT);
    ASSERT_NE(volume, nullptr);
    Tree ours;
    DumpOptions o;
    o.skipNames = {"lost+found"};
    dumpTree(volume->RootItem(), ours, o);
    Tree oracle = flsWithTskBytes(image, table[i].first, d.sectorSize);
    for (auto it = oracle.begin(); it != oracle.end();)
      it = it->first.rfind("lost+found", 0) == 0 ? oracle.erase(it) : std::next(it);
    EXPECT_GT(oracle.size(), 300u);
    EXPECT_EQ(compareTrees(ours, oracle), "");
  }
  disk.close();
  EXPECT_EQ(vantrel::testing::problemLines(log), "");
}

INSTANTIATE_TEST_SUITE_P(Big, BigDisks,
                         ::testing::Values(BigDisk{"gpt", 512, dfGUIDpart}, BigDisk{"mbr", 512, dfMBRpart},
                                           BigDisk{"gpt4k", 4096, dfGUIDpart}),
                         [](const auto& info) { return std::string(info.param.image); });
