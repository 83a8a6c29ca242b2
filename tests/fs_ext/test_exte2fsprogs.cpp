// The ext reader on damaged and old images from e2fsprogs's own test suite
// (tests/fs_ext/e2fsprogs, each the image of the test of that name): the
// tree, sizes and bytes as The Sleuth Kit reads them (fls, icat), or as
// debugfs dumps them where The Sleuth Kit reads nothing (revision 0 without
// an inode size). Each image holds what once kept a reader from its files:
// - f_dup: revision 0 of 1993, whose superblock holds no inode size;
// - f_filetype: entries of type 0 ("unknown") on a volume with file types;
// - f_readonly_fsck, f_uninit_inode_past_unused: free counts above the totals;
// - f_htree_bad_csum: a folder whose first block is damaged after its
//   second entry, its later blocks whole.
#include <gtest/gtest.h>

#include <string>

#include "exttestutil.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

enum class Oracle { flsAndIcat, flsNames, debugfsDump };

struct E2fsprogsCase {
  const char* name;
  // fls names only where icat cannot read the special files (devices
  // whose block map holds their numbers).
  Oracle oracle;
  size_t entries;  // paths below the root, lost+found and its contents included
};

class E2fsprogsImage : public ::testing::TestWithParam<E2fsprogsCase> {};

TEST_P(E2fsprogsImage, TreeAndBytesAsTheOracleReadsThem) {
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "image.img";
  ASSERT_EQ(vantrel::testing::runChecked({"sh", "-c",
                                          "gzip -dc \"$0\" > \"$1\"",
                                          std::string(VANTREL_SOURCE_DIR) + "/tests/fs_ext/e2fsprogs/" +
                                              GetParam().name + ".img.gz",
                                          image}),
            0);
  ImageUnchanged guard(image);
  Mounted m = mountExt(image);
  ASSERT_NE(m.volume, nullptr);
  Tree ours;
  dumpTree(m.volume->RootItem(), ours, DumpOptions{});
  EXPECT_EQ(ours.size(), GetParam().entries);
  if (GetParam().oracle != Oracle::debugfsDump) {
    EXPECT_EQ(compareTrees(ours, flsTree(image, GetParam().oracle == Oracle::flsAndIcat)), "");
    return;
  }
  const std::string dump = tmp / "dump";
  ASSERT_EQ(vantrel::testing::runChecked({"mkdir", dump}), 0);
  ASSERT_EQ(vantrel::testing::runChecked({"debugfs", "-R", "rdump / " + dump, image}), 0);
  CompareOptions o;
  o.ids = false;
  o.times = false;
  EXPECT_EQ(compareTrees(ours, manifestOfFolder(dump), o), "");
}

INSTANTIATE_TEST_SUITE_P(Ext, E2fsprogsImage,
                         ::testing::Values(E2fsprogsCase{"f_dup", Oracle::debugfsDump, 3},
                                           E2fsprogsCase{"f_filetype", Oracle::flsNames, 10},
                                           E2fsprogsCase{"f_readonly_fsck", Oracle::flsAndIcat, 1},
                                           E2fsprogsCase{"f_uninit_inode_past_unused", Oracle::flsAndIcat, 3},
                                           E2fsprogsCase{"f_htree_bad_csum", Oracle::flsAndIcat, 37}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
