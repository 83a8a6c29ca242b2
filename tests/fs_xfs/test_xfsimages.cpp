// The XFS reader on version-4 images made by mkfs.xfs -p
// (tests/fixtures/xfs_fixtures.sh) with xfs_db as the independent reader:
// the whole tree path for path against the source folder (sizes, SHA-256),
// a save through the engine against it too, the label, the data extents
// of files and folders against xfs_db's bmap, the three folder formats
// against xfs_db, and version-5 images refused. No image may change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/xfs/xfsitems.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "xfstestutil.h"

using namespace vantrel;
using namespace vantrel::xfstest;
using namespace vantrel::unixkit;

namespace {

struct ImageCase {
  const char* file;
  const char* label;
  uint32_t blockSize;
};

class XfsImages : public XfsFixture, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(XfsImages, TreeMatchesTheSourceFolderAndSavesWhole) {
  const std::string image = dir_ + "/" + GetParam().file;
  ImageUnchanged guard(image);
  vantrel::testing::LogCapture log;
  Mounted m = mountXfs(image);
  ASSERT_NE(m.volume, nullptr);
  EXPECT_EQ(m.volume->Name, GetParam().label);
  EXPECT_EQ(m.xfs()->blockSize, GetParam().blockSize);
  // The properties' cluster count: the file system's size in its blocks.
  EXPECT_EQ(m.volume->getVolumeSize() * GetParam().blockSize, m.xfs()->getPartitionBytes());
  ASSERT_NE(m.volume->RootItem(), nullptr);
  EXPECT_EQ(m.volume->RootItem()->getName(), "Root");

  const Tree expected = manifestOfFolder(dir_ + "/tree");
  Tree ours;
  dumpTree(m.volume->RootItem(), ours, DumpOptions{});
  CompareOptions o;
  o.times = false;  // mkfs gives every file the time it ran
  o.ids = false;
  EXPECT_EQ(compareTrees(ours, expected, o), "");
  EXPECT_EQ(ours.size(), expected.size());

  vantrel::testing::TempDir saved;
  EXPECT_EQ(saveTree(m.volume->RootItem(), saved.path), 0);
  EXPECT_EQ(compareTrees(manifestOfFolder(saved / "Root"), expected, o), "");
  EXPECT_EQ(readerProblems(log), "");
}

TEST_P(XfsImages, ExtentsAndFolderFormatsAgreeWithXfsDb) {
  const std::string image = dir_ + "/" + GetParam().file;
  Mounted m = mountXfs(image);
  ASSERT_NE(m.volume, nullptr);
  TVolumeItem* root = m.volume->RootItem();
  for (const char* path : {"/docs/big.bin", "/docs/report.txt", "/many", "/block", "/crowd"}) {
    auto* item = dynamic_cast<TXFSVolumeItem*>(itemAt(root, path));
    ASSERT_NE(item, nullptr) << path;
    TXFSInode* inode = item->getInode();
    ASSERT_NE(inode, nullptr) << path;
    inode->loadForks();
    std::vector<DbExtent> ours;
    for (const auto& e : inode->extents) ours.push_back({e.fileOffset, e.startBlock, e.blockCount});
    EXPECT_EQ(ours, xfsDbExtents(image, path)) << path;
    EXPECT_EQ(std::to_string(inode->core.size), xfsDbField(image, path, "core.size")) << path;
    EXPECT_EQ(item->getID(), std::stoll(xfsDbField(image, path, "core.ino").empty()
                                            ? std::to_string(item->getID())
                                            : xfsDbField(image, path, "core.ino")));
  }
  // Short-form, single-block and multi-block folders, and one whose extents
  // need a B-tree, as xfs_db names their forks.
  EXPECT_EQ(xfsDbField(image, "/small", "core.format"), "1 (local)");
  EXPECT_EQ(xfsDbField(image, "/block", "core.format"), "2 (extents)");
  EXPECT_EQ(xfsDbField(image, "/many", "core.format"), "2 (extents)");
  EXPECT_EQ(xfsDbField(image, "/crowd", "core.format"), "3 (btree)");
  auto* block = dynamic_cast<TXFSVolumeItem*>(itemAt(root, "/block"));
  ASSERT_NE(block, nullptr);
  ASSERT_NE(block->getInode()->firstDirBlock(), nullptr);
  EXPECT_EQ(block->getInode()->firstDirBlock()->magic(), "XD2B");
  auto* many = dynamic_cast<TXFSVolumeItem*>(itemAt(root, "/many"));
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(many->getInode()->firstDirBlock()->magic(), "XD2D");
  many->addChildren(0);
  EXPECT_EQ(many->getChildrenCount(true), 500);
  auto* crowd = dynamic_cast<TXFSVolumeItem*>(itemAt(root, "/crowd"));
  ASSERT_NE(crowd, nullptr);
  crowd->addChildren(0);
  EXPECT_EQ(crowd->getChildrenCount(true), 1600);
  auto* small = dynamic_cast<TXFSVolumeItem*>(itemAt(root, "/small"));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->getInode()->shortForm.size(), 3u);
  // The first data block of a file is where xfs_db puts its first extent.
  auto* big = dynamic_cast<TXFSVolumeItem*>(itemAt(root, "/docs/big.bin"));
  const std::vector<DbExtent> bigExtents = xfsDbExtents(image, "/docs/big.bin");
  ASSERT_FALSE(bigExtents.empty());
  const auto& sb = m.xfs()->sb;
  const uint64_t linear = (bigExtents[0].start >> sb.agBlockLog) * sb.agBlocks + (bigExtents[0].start & ((1ull << sb.agBlockLog) - 1));
  EXPECT_EQ(big->getDataOffset(), static_cast<int64_t>(linear));
}

INSTANTIATE_TEST_SUITE_P(Xfs, XfsImages,
                         ::testing::Values(ImageCase{"xfs4-4k.img", "XFSFOURK", 4096},
                                           ImageCase{"xfs4-1k.img", "XFSONEK", 1024},
                                           ImageCase{"xfs4-ftype.img", "XFSFTYPE", 4096}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST_F(XfsFixture, Version5IsRefusedCleanly) {
  const std::string image = dir_ + "/xfs5.img";
  ImageUnchanged guard(image);
  vantrel::testing::LogCapture log;
  ClearFileSystemRegistry();
  xfsvolume::registerFS();
  auto disk = openImage(image);
  TXFSVolume volume(disk.get(), nullptr);
  EXPECT_FALSE(volume.mount(true, false));
  EXPECT_FALSE(volume.hasFlag(flag_mountSuccess));
  EXPECT_EQ(volume.RootItem(), nullptr);
  EXPECT_EQ(volume.mountFailure, "version 5 (CRC) file system");
  EXPECT_TRUE(log.has(TLogLevel::INFO, "XFS version 5 (CRC) file system: not supported by this reader"));
  EXPECT_EQ(readerProblems(log), "");
}

TEST_F(XfsFixture, AutomountFindsTheVolume) {
  ClearFileSystemRegistry();
  xfsvolume::registerFS();
  auto disk = openImage(dir_ + "/xfs4-4k.img");
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(disk.get(), true, kind, volume, false));
  EXPECT_EQ(kind, fsXFS);
  EXPECT_EQ(volume->Name, "XFSFOURK");
}

}  // namespace
