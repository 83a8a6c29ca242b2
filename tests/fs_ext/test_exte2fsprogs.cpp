// The ext reader on damaged and old images from e2fsprogs's own test suite
// (tests/fs_ext/e2fsprogs, each the image of the test of that name): the
// tree, sizes and bytes as The Sleuth Kit reads them (fls, icat), or as
// debugfs dumps them where The Sleuth Kit reads nothing (revision 0 without
// an inode size). Each image holds what once kept a reader from its files:
// - f_dup: revision 0 of 1993, whose superblock holds no inode size;
// - f_filetype: entries of type 0 ("unknown") on a volume with file types;
// - f_readonly_fsck, f_uninit_inode_past_unused: free counts above the totals;
// - f_htree_bad_csum: a folder whose first block is damaged after its
//   second entry, its later blocks whole;
// and sizes no file can have, which a save would fill a disk with zeros for:
// - f_badsymlinks: links whose size's high half holds other bytes (it
//   counts for regular files only);
// - f_messy_inode: a file whose size lies beyond what a file may hold;
// - f_bad_inode_csum: inodes overwritten with ones (no type a file has).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "exttestutil.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

enum class Oracle { flsAndIcat, flsNames, debugfsDump };

std::string unpackedImage(const std::string& name, const std::string& folder) {
  const std::string image = folder + "/image.img";
  EXPECT_EQ(vantrel::testing::runChecked({"sh", "-c", "gzip -dc \"$0\" > \"$1\"",
                                          std::string(VANTREL_SOURCE_DIR) + "/tests/fs_ext/e2fsprogs/" + name + ".img.gz",
                                          image}),
            0);
  return image;
}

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
  const std::string image = unpackedImage(GetParam().name, tmp.path);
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

// The sizes fls -l gives every link; the damaged file holds at most the
// blocks its inode counts (18 sectors), and its first two blocks read as the
// image holds them there (blocks 41 and 42); the inodes of ones read as empty.
TEST(E2fsprogsSizes, NoSizeBeyondWhatTheInodeCanHold) {
  vantrel::testing::TempDir tmp;
  {
    const std::string image = unpackedImage("f_badsymlinks", tmp.path);
    Mounted m = mountExt(image);
    ASSERT_NE(m.volume, nullptr);
    std::istringstream lines(toolOutput({"fls", "-l", "-r", "-p", image}));
    int links = 0;
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string part; std::getline(fields, part, '\t');) f.push_back(part);
      if (f.size() < 7 || line.rfind("l/l ", 0) != 0) continue;
      TVolumeItem* item = itemAt(m.volume->RootItem(), f[1]);
      ASSERT_NE(item, nullptr) << f[1];
      EXPECT_EQ(item->getFileSize(), std::stoll(f[6])) << f[1];
      ++links;
    }
    EXPECT_EQ(links, 12);
  }
  {
    const std::string image = unpackedImage("f_messy_inode", tmp.path);
    Mounted m = mountExt(image);
    ASSERT_NE(m.volume, nullptr);
    TVolumeItem* item = itemAt(m.volume->RootItem(), "MAKEDEV");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getFileSize(), 18 * 512);
    std::string head(2048, '\0');
    ASSERT_EQ(item->readFileAt(head.data(), 2048, 0), 2048);
    EXPECT_TRUE(head == readWholeFile(image).substr(41 * 1024, 2048));
  }
  {
    const std::string image = unpackedImage("f_bad_inode_csum", tmp.path);
    Mounted m = mountExt(image);
    ASSERT_NE(m.volume, nullptr);
    Tree ours;
    DumpOptions o;
    o.withData = false;
    dumpTree(m.volume->RootItem(), ours, o);
    int empty = 0;
    for (const auto& [path, e] : ours) {
      EXPECT_LE(e.size, m.volume->getVolumeSize() * m.volume->getAllocBlockSize()) << path;
      empty += !e.folder && e.size == 0 && e.id >= 97 && e.id <= 112;
    }
    EXPECT_EQ(empty, 16);
  }
}

}  // namespace
