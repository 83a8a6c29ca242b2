// GPT partitions that start past sector 2^32 (byte 2 TiB) of a sparse disk
// of 3 TiB (tests/fixtures/big_partitions.sh; in a tmpfs), one for each of
// the readers whose volumes no other test puts there: JFS and ReiserFS
// volumes the kernel wrote (each with a sparse file of 5 GiB), the kernel's
// HFS Plus volume, an ISO 9660 disc of xorriso, UFS1 and UFS2 volumes of
// makefs and the member of a one-disk OpenZFS pool. Each partition mounts
// with the tree, inode numbers, times, sizes and bytes of its volume read
// from a bare image, and saves those bytes; no ERROR or WARNING line.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "fs/hfs/hfsvolume.h"
#include "fs/iso/isovolume.h"
#include "fs/jfs/jfs_volume.h"
#include "fs/reiserfs/reiservolume.h"
#include "fs/ufs/ufsvolume.h"
#include "fs/zfs/zfsvolume.h"
#include "tests/common/bigmedia.h"
#include "tests/common/logcapture.h"
#include "tests/common/unixkit.h"

using namespace vantrel;
using namespace vantrel::unixkit;

namespace {

struct Kind {
  const char* name;  // the bare image is <name>.img
  TFileSystemKind kind;
  void (*registration)();
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class BigPartitions : public vantrel::testing::BigMediaTest<Kind> {
 protected:
  static void SetUpTestSuite() { buildMedia(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/big_partitions.sh", "6G"); }
};

// The volume's tree with every file hashed, and its save checked file for
// file against that tree when a folder is given (one volume's save at a time: the tmpfs holds it).
Tree treeAndSave(TDisk* disk, TFileSystemKind kind, const std::string& saveFolder) {
  auto volume = mountAs(disk, kind);
  EXPECT_NE(volume, nullptr);
  if (!volume) return {};
  Tree tree;
  vantrel::testing::dumpTreeHashed(volume->RootItem(), tree);
  if (saveFolder.empty()) return tree;
  std::filesystem::create_directory(saveFolder);
  EXPECT_EQ(saveTree(volume->RootItem(), saveFolder), 0);
  // Sizes and bytes file for file, names aside (the save makes some names
  // fit the destination; the names' own tests check that).
  std::multiset<std::pair<int64_t, std::string>> wanted;
  std::multiset<std::pair<int64_t, std::string>> saved;
  for (const auto& [path, e] : tree)
    if (!e.folder) wanted.emplace(e.size, e.sha256);
  for (const auto& [path, e] : manifestOfFolder(saveFolder))
    if (!e.folder) saved.emplace(e.size, e.sha256);
  EXPECT_EQ(saved, wanted);
  std::filesystem::remove_all(saveFolder);
  return tree;
}

}  // namespace

TEST_P(BigPartitions, VolumePast2TiBReadsAsItsBareImage) {
  const Kind& k = GetParam();
  const std::string image = media_->file("disk.img");
  int64_t start = 0;
  size_t index = 0;
  {
    std::istringstream lines(readWholeFile(media_->file("disk.table")));
    std::string kind;
    for (size_t i = 0; lines >> start >> kind; ++i)
      if (kind == k.name) {
        index = i;
        break;
      }
    ASSERT_EQ(kind, k.name);
  }
  ASSERT_GT(start, int64_t{1} << 32);
  vantrel::testing::ImageUntouched guard(image);
  vantrel::testing::LogCapture log;

  TRawFileDisk bare(media_->file(std::string(k.name) + ".img"), 512);
  ASSERT_TRUE(bare.open(false));
  const Tree want = treeAndSave(&bare, k.kind, "");
  bare.close();
  ASSERT_GT(want.size(), 3u);

  TRawFileDisk disk(image, 512);
  ASSERT_TRUE(disk.open(false));
  disk.scanForPartitions();
  std::vector<TPartition*> partitions;
  for (int32_t i = 0; i < disk.getPartitionCount(); ++i)
    if (auto* p = dynamic_cast<TPartition*>(disk.getPartition(i)); p && (p->getFlags() & dfGUIDpart))
      partitions.push_back(p);
  ASSERT_EQ(partitions.size(), 7u);
  ASSERT_EQ(partitions[index]->firstBlock, start);
  const Tree got = treeAndSave(partitions[index], k.kind, media_->scratch() + "/saved");
  EXPECT_EQ(compareTrees(got, want), "");
  disk.close();
  EXPECT_EQ(vantrel::testing::problemLines(log), "");
}

INSTANTIATE_TEST_SUITE_P(Big, BigPartitions,
                         ::testing::Values(Kind{"jfs", fsJFS, &jfs_volume::registerFS},
                                           Kind{"reiserfs", fsReiser, &reiservolume::registerFS},
                                           Kind{"hfs", fsHFS, &hfsvolume::registerFS},
                                           Kind{"iso", fsISO, &isovolume::registerFS},
                                           Kind{"ufs1", fsUFS, &ufsvolume::registerFS},
                                           Kind{"ufs2", fsUFS, &ufsvolume::registerFS},
                                           Kind{"zfs", fsZFS, &zfsvolume::registerFS}),
                         [](const auto& info) { return std::string(info.param.name); });
