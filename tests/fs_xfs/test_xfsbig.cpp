// An XFS volume (version 4) of 12 TiB, 12 groups of 1 TiB, written by the
// Linux kernel's own driver (tests/fixtures/big_xfs.sh, through make-image):
// a folder in each group, the last one's inode numbers past 2^34 and its
// blocks past byte 11 TiB, with a folder of 1,500 names, and a file and a
// folder the kernel removed there. The kernel's manifest is the oracle (The
// Sleuth Kit 4.11 reads no XFS): the tree equals it path for path with inode
// numbers, sizes, times and MD5, and saves so; no ERROR or WARNING line.
// (A deleted-files scan reads every block of the 12 TiB: half an hour, too
// long for a test.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/common/bigmedia.h"
#include "tests/common/fixturecache.h"
#include "tests/common/tempdir.h"
#include "xfstestutil.h"

using namespace vantrel;
using namespace vantrel::unixkit;
using namespace vantrel::xfstest;

namespace {

class XfsBig : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::string failure;
    static const std::string dir = vantrel::testing::buildFixturesOnce(
        std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/big_xfs.sh", "big_xfs", failure);
    ASSERT_TRUE(failure.empty()) << failure;
    image_ = dir + "/big.img";
    manifest_ = manifestTree(dir + "/big.img.manifest", "## entries after deletion");
    ASSERT_GT(manifest_.size(), 1500u);
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string image_;
  Tree manifest_;
};

}  // namespace

TEST_F(XfsBig, TreeAndSaveEqualTheKernelsInTheLastGroup) {
  vantrel::testing::ImageUntouched guard(image_);
  EXPECT_GT(manifest_["ag12"].id, int64_t{1} << 34);
  vantrel::testing::TempDir saved;
  Tree ours;
  ASSERT_NO_FATAL_FAILURE(vantrel::testing::visitOpenedDisk(
      image_, TReaderModule::XFS, &xfsvolume::registerFS, fsXFS, [&](TVolumeItem* root) {
        DumpOptions o;
        o.withData = false;
        dumpTree(root, ours, o);
        for (auto& [path, e] : ours) {
          if (e.folder) continue;
          bool ok = false;
          e.sha256 = vantrel::testing::md5Hex(readItem(itemAt(root, path), ok));
          EXPECT_TRUE(ok) << path;
        }
        EXPECT_EQ(saveTree(root, saved.path), 0);
      }));
  EXPECT_EQ(compareTrees(ours, manifest_), "");
  std::string savedRoot;
  for (const auto& e : std::filesystem::directory_iterator(saved.path)) savedRoot = e.path().string();
  ASSERT_FALSE(savedRoot.empty());
  Tree savedTree;
  for (auto [path, e] : manifestOfFolder(savedRoot)) {
    if (!e.folder) e.sha256 = vantrel::testing::md5Hex(readWholeFile(savedRoot + "/" + path));
    savedTree[path] = e;
  }
  const Tree want = savedNames(manifest_);
  CompareOptions o;
  o.ids = false;
  o.times = false;
  EXPECT_EQ(compareTrees(savedTree, want, o), "");
}
