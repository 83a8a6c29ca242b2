// Version-4 XFS volumes that the Linux kernel grew while mounted, written by
// its driver before and after (tests/fixtures/xfs_growfs.sh): the grow adds
// allocation groups, the last one shorter than the others, and a file of 40
// MiB, folders and inodes land in the new groups. The guest's own listing is
// the oracle (The Sleuth Kit reads no XFS): the live tree with inode
// numbers, sizes, times and every file's MD5; the names the kernel removed
// afterwards are listed as deleted with their old inodes; the lost-files
// scan, also with the primary superblock zeroed, rebuilds the tree; the
// lost-volumes scan offers the grown volume. No image changes, no ERROR or
// WARNING line.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "fs/xfs/xfsitems.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
#include "tests/common/unixkit.h"
#include "xfstestutil.h"

using namespace vantrel;
using namespace vantrel::unixkit;
using namespace vantrel::xfstest;

namespace {

const std::string& grownDir(std::string* error) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/xfs_growfs.sh", "xfs_growfs", failure);
  *error = failure;
  return dir;
}

struct GrownCase {
  const char* image;
  const char* label;
  uint32_t groups;       // after the grow
  int64_t volumeBytes;   // after the grow: the whole image
};
void PrintTo(const GrownCase& c, std::ostream* os) { *os << c.image; }

// The tree below root without deleted names, with each file's MD5 in the
// field the manifest's tree holds it.
Tree liveTreeWithMd5(TVolumeItem* root) {
  Tree tree;
  DumpOptions o;
  o.withData = false;
  dumpTree(root, tree, o);
  for (auto& [path, e] : tree) {
    if (e.folder) continue;
    bool ok = false;
    e.sha256 = vantrel::testing::md5Hex(readItem(itemAt(root, path), ok));
    EXPECT_TRUE(ok) << path;
  }
  return tree;
}

class XfsGrown : public ::testing::TestWithParam<GrownCase> {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = grownDir(&error);
    ASSERT_TRUE(error.empty()) << error;
    image_ = dir_ + "/" + GetParam().image + ".img";
    manifest_ = image_ + ".manifest";
    kernel_ = manifestTree(manifest_, "## entries after deletion");
    ASSERT_GT(kernel_.size(), 1500u);
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  // A sparse copy of the image in tmp whose primary superblock is zeros.
  std::string copyWithoutPrimary(const vantrel::testing::TempDir& tmp) {
    const std::string copy = tmp / "noprimary.img";
    EXPECT_EQ(vantrel::testing::runChecked({"cp", "--sparse=always", image_, copy}), 0);
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    f.write(std::string(512, '\0').data(), 512);
    return copy;
  }
  std::string dir_, image_, manifest_;
  Tree kernel_;
};

}  // namespace

// Mounted: the groups of the grown volume, and every path with its inode,
// size, time and MD5 as the kernel listed them.
TEST_P(XfsGrown, TreeAndBytesAreTheKernels) {
  const GrownCase& c = GetParam();
  ImageUnchanged guard(image_);
  vantrel::testing::LogCapture log;
  Mounted m = mountXfs(image_);
  ASSERT_NE(m.volume, nullptr);
  EXPECT_EQ(m.volume->Name, c.label);
  EXPECT_EQ(m.xfs()->sb.agCount, c.groups);
  EXPECT_EQ(compareTrees(liveTreeWithMd5(m.volume->RootItem()), kernel_), "");
  EXPECT_EQ(readerProblems(log), "");
}

// The names the kernel removed from the folder of directory blocks are
// listed there as deleted, each with the inode it had; a file read from its
// freed inode gives the bytes it had (then zeros to the end of its last
// block). (A folder kept in its inode, after/frag, closes up over a removed
// name: nothing of it stays.)
TEST_P(XfsGrown, RemovedNamesAreListedWithTheirOldInodes) {
  const Tree before = manifestTree(manifest_, "## entries before deletion");
  std::set<std::string> removed;
  for (const auto& [path, e] : before)
    if (!kernel_.count(path) && path.rfind("many/", 0) == 0) removed.insert(path);
  ASSERT_GT(removed.size(), 150u);
  vantrel::testing::LogCapture log;
  Mounted m = mountXfs(image_);
  ASSERT_NE(m.volume, nullptr);
  const int64_t bs = m.xfs()->blockSize;
  std::set<std::string> listed;
  std::vector<std::string> misread;
  TVolumeItem* many = itemAt(m.volume->RootItem(), "many");
  ASSERT_NE(many, nullptr);
  many->addChildren(0);
  {
    for (int32_t i = 0; i < many->getChildrenCount(true); ++i) {
      auto* item = dynamic_cast<TXFSVolumeItem*>(many->getChild(i, true));
      if (!item || !item->isDeleted()) continue;
      const std::string name = item->getName();
      ASSERT_EQ(name.rfind("[Deleted] ", 0), 0u) << name;
      const std::string path = "many/" + name.substr(10);
      listed.insert(path);
      ASSERT_TRUE(before.count(path)) << path;
      const TreeEntry& was = before.at(path);
      EXPECT_EQ(static_cast<int64_t>(item->inodeNumber), was.id) << path;
      bool ok = false;
      const std::string data = readItem(item, ok);
      if (!ok || static_cast<int64_t>(data.size()) != (was.size + bs - 1) / bs * bs ||
          vantrel::testing::md5Hex(data.substr(0, static_cast<size_t>(was.size))) != was.sha256 ||
          data.find_first_not_of('\0', static_cast<size_t>(was.size)) != std::string::npos)
        misread.push_back(path + " (" + std::to_string(data.size()) + " bytes read)");
    }
  }
  EXPECT_EQ(listed, removed);
  EXPECT_EQ(misread, std::vector<std::string>{});
  EXPECT_EQ(readerProblems(log), "");
}

// The deleted-files scan finds one folder outside the tree: "gone", which
// the kernel removed, at its old inode (in a group the grow added on the
// volume of 4 KiB blocks), with the names it held; and warns of nothing.
TEST_P(XfsGrown, DeletedFilesScanFindsTheRemovedFolder) {
  const Tree before = manifestTree(manifest_, "## entries before deletion");
  ASSERT_TRUE(before.count("gone"));
  ImageUnchanged guard(image_);
  vantrel::testing::LogCapture log;
  auto disk = openImage(image_);
  ASSERT_NE(disk, nullptr);
  XfsScan s(disk.get(), scanDeletedFiles);
  s.run();
  EXPECT_EQ(s.engine.FVolumeFS, fsXFS);
  const std::set<std::string> found = s.rootNames();
  ASSERT_EQ(found.size(), 1u);
  const std::string name = *found.begin();
  EXPECT_EQ(name.rfind("Inode Nr " + std::to_string(before.at("gone").id) + " ", 0), 0u) << name;
  TVolumeItem* folder = s.engine.getRootItem()->findChild(name);
  ASSERT_NE(folder, nullptr);
  folder->addChildren(0);
  std::set<std::string> children;
  for (int32_t i = 0; i < folder->getChildrenCount(true); ++i) children.insert(folder->getChild(i, true)->getName());
  EXPECT_EQ(children, (std::set<std::string>{"[Deleted] one.bin", "[Deleted] two.txt"}));
  EXPECT_EQ(readerProblems(log), "");
}

// The lost-files scan of the image, and of a copy whose primary superblock
// is zeros: one volume, placed at the image's start, with the kernel's live
// tree (folders of found objects aside).
TEST_P(XfsGrown, LostFilesScanRebuildsTheTreeWithAndWithoutThePrimary) {
  const GrownCase& c = GetParam();
  vantrel::testing::TempDir tmp;
  const std::string copy = copyWithoutPrimary(tmp);
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (const std::string& image : {image_, copy}) {
    SCOPED_TRACE(image == copy ? "primary superblock zeroed" : "healthy");
    ImageUnchanged guard(image);
    vantrel::testing::LogCapture log;
    auto disk = openImage(image);
    ASSERT_NE(disk, nullptr);
    XfsScan s(disk.get(), scanLostFiles);
    s.run();
    EXPECT_EQ(s.rootNames(), std::set<std::string>{c.label});
    TVolumeItem* root = s.engine.getRootItem()->findChild(c.label);
    ASSERT_NE(root, nullptr);
    std::string placing;
    for (const auto& [level, line] : log.lines())
      if (line.find("superblock") != std::string::npos || line.find("placed") != std::string::npos) placing += line + "\n";
    EXPECT_EQ(root->volume->DiskOffset, 0) << placing;
    Tree ours = liveTreeWithMd5(root);
    for (auto it = ours.begin(); it != ours.end();)
      it = it->first.rfind("Dir Block Nr ", 0) == 0 || it->first.rfind("Inode Nr ", 0) == 0 ? ours.erase(it)
                                                                                            : std::next(it);
    EXPECT_EQ(compareTrees(ours, kernel_), "");
    EXPECT_EQ(readerProblems(log), "");
  }
}

// The lost-volumes scan offers one partition over the grown volume, with or
// without its primary superblock.
TEST_P(XfsGrown, LostVolumesScanOffersTheGrownVolume) {
  const GrownCase& c = GetParam();
  vantrel::testing::TempDir tmp;
  const std::string copy = copyWithoutPrimary(tmp);
  ASSERT_FALSE(::testing::Test::HasFailure());
  for (const std::string& image : {image_, copy}) {
    SCOPED_TRACE(image == copy ? "primary superblock zeroed" : "healthy");
    vantrel::testing::LogCapture log;
    auto disk = openImage(image);
    ASSERT_NE(disk, nullptr);
    disk->setWhole(true);
    {
      XfsScan s(disk.get(), scanLostVolumes);
      s.run();
    }
    ASSERT_EQ(disk->getPartitionCount(), 1);
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->firstBlock, 0);
    EXPECT_EQ(p->lastBlock, c.volumeBytes / 512 - 1);
    EXPECT_EQ(readerProblems(log), "");
    ClearFileSystemRegistry();
    xfsvolume::registerFS();
    std::unique_ptr<TVolume> volume = mountAs(p, fsXFS);
    ASSERT_NE(volume, nullptr);
    Tree ours;
    DumpOptions o;
    o.withData = false;
    dumpTree(volume->RootItem(), ours, o);
    CompareOptions compare;
    compare.data = false;
    EXPECT_EQ(compareTrees(ours, kernel_, compare), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Grown, XfsGrown,
                         ::testing::Values(GrownCase{"grown4k", "GROWN4096", 13, 200ll << 20},
                                           GrownCase{"grown1k", "GROWN1024", 10, 152ll << 20}),
                         [](const auto& info) { return std::string(info.param.image); });
