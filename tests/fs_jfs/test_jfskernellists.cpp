// JFS volumes that the Linux driver wrote in a guest job of its own
// (jfs_kernel_extents.sh): a file of 4,500 extents (an extent tree of three
// levels), a sparse file of 5 GiB, files appended to in turns, a small
// inline log, and a volume whose log lies on another device. The live tree
// is compared path for path with what the guest listed after its
// deletions, the sparse file by its pieces; the deleted-files scan must give
// back every deleted file with the bytes the guest listed before the
// deletion, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/jfs/jfs_inode.h"
#include "fs/jfs/jfs_items.h"
#include "jfstestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"

using namespace vantrel;
using namespace vantrel::jfstest;
using namespace vantrel::unixkit;
using vantrel::testing::LogCapture;
using vantrel::testing::describe;
using vantrel::testing::expectTreeAsGuestListed;
using vantrel::testing::deletedScanAsGuestList;
using vantrel::testing::listGuestTree;

namespace {

// Files over this size are compared by the guest's ranges, not whole.
constexpr int64_t kWholeLimit = 1ll << 30;

class JfsKernelLists : public JfsFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string image() { return dir_ + "/" + GetParam() + ".img"; }
  GuestList guest() { return readGuestList(dir_ + "/" + GetParam() + ".list"); }
};

TEST_P(JfsKernelLists, LiveTreeReadsAsTheGuestListedIt) {
  const GuestList g = guest();
  ASSERT_FALSE(g.after.empty());
  ImageUnchanged unchanged(image());
  LogCapture log;
  Mounted m = mountJfs(image());
  ASSERT_NE(m.volume, nullptr);
  std::map<std::string, GuestEntry> ours;
  listGuestTree(m.volume->RootItem(), ours, kWholeLimit);
  expectTreeAsGuestListed(ours, g.after);
  if (!g.ranges.empty()) {
    TVolumeItem* big = itemAt(m.volume->RootItem(), "sparse/big.bin");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->getFileSize(), 5ll << 30);
    for (const auto& [offset, length, md5] : g.ranges)
      EXPECT_EQ(md5Range(big, offset, length), md5) << "range at " << offset;
    // One extent for each block the guest wrote, found through two levels of pages.
    auto* many = dynamic_cast<TJFSVolumeItem*>(itemAt(m.volume->RootItem(), "sparse/many.bin"));
    ASSERT_NE(many, nullptr);
    ASSERT_NE(many->inode, nullptr);
    many->inode->load();
    EXPECT_EQ(many->inode->Extents.size(), 4500u);
  }
  EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0) << log.dump();
}

TEST_P(JfsKernelLists, DeletedScanGivesBackEveryDeletedFileWithItsBytes) {
  const GuestList g = guest();
  std::map<std::string, std::string> deletedByMd5;
  for (const auto& [path, e] : g.before)
    if (e.type == 'f' && !g.after.count(path)) deletedByMd5[e.md5] = path;
  ASSERT_EQ(deletedByMd5.size(), 4u);
  std::map<std::string, GuestEntry> found;
  deletedScanAsGuestList(image(), fsJFS, jfs_volume::registerFS, kWholeLimit, {}, found);
  std::set<std::string> recovered;
  for (const auto& [path, e] : found) {
    if (e.type == 'd') continue;
    auto it = deletedByMd5.find(e.md5);
    if (it == deletedByMd5.end()) {
      ADD_FAILURE() << "bytes of no deleted file: " << path << " (" << describe(e) << ")";
      continue;
    }
    recovered.insert(it->second);
  }
  EXPECT_EQ(recovered.size(), deletedByMd5.size());
}

// The lost-files scan rebuilds the one volume from its inodes: the live
// tree as the guest listed it after the deletions, and the deleted files,
// which no folder names any more, under the scan's own folders with the
// bytes the guest listed before the deletion. The scan takes no inode of a
// file without extents, nor one larger than the disk (the sparse file of
// 5 GiB): their folders' entries show them as empty files. Neither the scan
// nor the reads log a problem.
TEST_P(JfsKernelLists, LostFilesScanRebuildsTheTreeAsTheGuestListedIt) {
  GuestList g = guest();
  const auto diskBytes = static_cast<int64_t>(std::filesystem::file_size(image()));
  std::set<std::string> notTaken;
  for (const auto& [path, e] : g.after)
    if (e.type == 'f' && (e.size == 0 || e.size > diskBytes)) notTaken.insert(path);
  for (const std::string& path : notTaken) g.after.erase(path);
  ImageUnchanged unchanged(image());
  vantrel::testing::lostScanVisit(image(), fsJFS, jfs_volume::registerFS, [&](TVolumeItem* root) {
    TVolumeItem* volume = root->findChild("Volume 1");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(root->getChildrenCount(true), 1);
    std::map<std::string, GuestEntry> ours;
    listGuestTree(volume, ours, kWholeLimit);
    for (const std::string& path : notTaken) {
      ASSERT_EQ(ours.count(path), 1u) << path;
      EXPECT_EQ(describe(ours.at(path)), "f 0 0 " + md5Hex("")) << path;
      ours.erase(path);
    }
    EXPECT_EQ(vantrel::testing::expectRebuiltAsGuestListed(ours, g, {"$Lost Files", "$Lost Folders"}), 4u);
  });
}

INSTANTIATE_TEST_SUITE_P(Jfs, JfsKernelLists, ::testing::Values("extents", "extlog"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
