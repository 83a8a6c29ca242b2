// ext volumes converted or resized in place by e2fsprogs and written by the
// Linux kernel before and after (tests/fixtures/ext_resized.sh): ext2 made
// ext3 (tune2fs -j) and then ext4 (tune2fs -O extents,uninit_bg,dir_index,
// e2fsck -fD), so that files mapped by blocks and by extents lie side by
// side and the big folder became hashed; ext4 shrunk by resize2fs (blocks
// and inodes moved out of the groups it drops); ext4 grown by resize2fs
// (new groups, a file across the old end). Each holds a folder of 1,500
// names or more, files appended to in turns, and files and a folder removed
// at the end. The Sleuth Kit is the oracle: the tree equals fls path for
// path with inode numbers and tsk_recover's bytes, and saves so; the
// deleted-files scan lists what fls lists as deleted whose inode keeps a
// size; the lost-files scan with the primary superblock zeroed rebuilds the
// tree. No image changes, no ERROR or WARNING line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "extscantestutil.h"
#include "exttestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

const std::string& resizedDir(std::string* error) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ext_resized.sh", "ext_resized", failure);
  *error = failure;
  return dir;
}

class ExtResized : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    std::string failure;
    dir_ = resizedDir(&failure);
    if (failure.find("(77)") != std::string::npos) GTEST_SKIP() << failure;
    ASSERT_TRUE(failure.empty()) << failure;
    image_ = dir_ + "/" + GetParam() + ".img";
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string dir_;
  std::string image_;
};

}  // namespace

// Opened as the program opens a disk: every path, inode number, size and
// byte as fls and tsk_recover give them, and the save of the whole tree
// writes the same bytes under the same paths.
TEST_P(ExtResized, TreeAndSaveEqualFlsAndTskRecover) {
  ImageUnchanged guard(image_);
  Tree ours;
  vantrel::testing::TempDir out;
  ASSERT_NO_FATAL_FAILURE(visitAutomountedRoot(image_, [&](TVolumeItem* root) {
    dumpTree(root, ours, DumpOptions{});
    EXPECT_EQ(saveTree(root, out.path), 0);
  }));
  ours.erase("lost+found");
  for (auto it = ours.begin(); it != ours.end();) it = it->first.rfind("lost+found/", 0) == 0 ? ours.erase(it) : std::next(it);
  EXPECT_GT(ours.size(), 1300u);
  Tree fls = flsTreeWithTskBytes(image_);
  fls.erase("lost+found");
  EXPECT_EQ(compareTrees(ours, fls), "");
  std::string savedRoot;
  for (const auto& e : std::filesystem::directory_iterator(out.path)) savedRoot = e.path().string();
  ASSERT_FALSE(savedRoot.empty());
  Tree saved = manifestOfFolder(savedRoot);
  saved.erase("lost+found");
  CompareOptions o;
  o.ids = false;
  o.times = false;
  EXPECT_EQ(compareTrees(saved, savedNames(fls), o), "");
}

// The deleted-files scan lists, by inode, each file or folder fls lists as
// deleted whose inode still has a size (ils), the fixture's removed paths
// among them where their inodes kept one, and warns of nothing. The
// lost-files scan with the primary superblock zeroed rebuilds the tree from
// a backup copy.
TEST_P(ExtResized, ScansListTheRecoverableAndRebuildWithoutThePrimary) {
  const std::set<std::string> expectedDeleted = deletedInodesWithASize(image_);
  {
    ImageUnchanged guard(image_);
    auto disk = openImage(image_);
    ASSERT_NE(disk, nullptr);
    ExtScan s(disk.get(), scanDeletedFiles);
    s.runQuietly();
    EXPECT_EQ(s.rootNames(), expectedDeleted);
  }

  Tree live;
  ASSERT_NO_FATAL_FAILURE(mountedTree(image_, live));
  ASSERT_NO_FATAL_FAILURE(expectQuietLostFilesRebuildWithoutPrimary(image_, live));
}

INSTANTIATE_TEST_SUITE_P(Resized, ExtResized, ::testing::Values("e2to4", "shrunk", "grown"),
                         [](const auto& info) { return std::string(info.param); });
