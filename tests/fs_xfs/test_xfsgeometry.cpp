// The XFS reader on version-4 volumes of every geometry mkfs.xfs offers
// (tests/fixtures/xfs_geometry.sh): block sizes of 512 bytes to 64 KiB,
// directory blocks up to 64 KiB, inodes of 256 to 2048 bytes, one and 64
// allocation groups, 4 KiB sectors, version-1 attributes, a set log size.
// Each image is opened as the explore road opens it (automount), its tree
// compared path for path with the source folder and saved through the
// engine, the extents of a large file and of a 1,600-entry folder checked
// against xfs_db's bmap, and the deleted-files and lost-files scans run on
// it: a healthy volume gives no WARNING or ERROR and the lost-files scan
// rebuilds the same tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "fs/xfs/xfsitems.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "xfstestutil.h"

using namespace vantrel;
using namespace vantrel::xfstest;
using namespace vantrel::unixkit;

namespace {

const std::string& geometryDir(std::string* error) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/xfs_geometry.sh", "xfsgeometry", failure);
  *error = failure;
  return dir;
}

struct GeometryCase {
  const char* file;
  uint32_t blockSize;
  uint32_t dirBlockSize;
  uint32_t inodeSize;
  uint32_t agCount;
};

class XfsGeometry : public ::testing::TestWithParam<GeometryCase> {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = geometryDir(&error);
    ASSERT_TRUE(error.empty()) << error;
    image_ = dir_ + "/" + GetParam().file;
    o_.times = false;  // mkfs gives every file the time it ran
    o_.ids = false;
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string dir_, image_;
  CompareOptions o_;
};

TEST_P(XfsGeometry, ExploreSavesTheTreeWhole) {
  ImageUnchanged guard(image_);
  vantrel::testing::LogCapture log;
  // The geometry as xfs_db reads it, so a wrong row fails here and not below.
  const std::string sb = toolOutput({"xfs_db", "-r", "-c", "sb 0", "-c", "p blocksize dirblklog inodesize agcount", image_});
  const GeometryCase& c = GetParam();
  EXPECT_NE(sb.find("blocksize = " + std::to_string(c.blockSize) + "\n"), std::string::npos) << sb;
  EXPECT_NE(sb.find("inodesize = " + std::to_string(c.inodeSize) + "\n"), std::string::npos) << sb;
  EXPECT_NE(sb.find("agcount = " + std::to_string(c.agCount) + "\n"), std::string::npos) << sb;
  int dirLog = 0;
  while ((c.blockSize << dirLog) < c.dirBlockSize) ++dirLog;
  EXPECT_NE(sb.find("dirblklog = " + std::to_string(dirLog) + "\n"), std::string::npos) << sb;

  ClearFileSystemRegistry();
  xfsvolume::registerFS();
  auto disk = openImage(image_);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(disk.get(), true, kind, volume, false));
  ASSERT_EQ(kind, fsXFS);
  auto* xfs = dynamic_cast<TXFSVolume*>(volume.get());
  ASSERT_NE(xfs, nullptr);
  EXPECT_EQ(xfs->blockSize, c.blockSize);
  ASSERT_NE(volume->RootItem(), nullptr);

  const Tree expected = manifestOfFolder(dir_ + "/tree");
  Tree ours;
  dumpTree(volume->RootItem(), ours, DumpOptions{});
  EXPECT_EQ(compareTrees(ours, expected, o_), "");
  EXPECT_EQ(ours.size(), expected.size());
  vantrel::testing::TempDir saved;
  EXPECT_EQ(saveTree(volume->RootItem(), saved.path), 0);
  EXPECT_EQ(compareTrees(manifestOfFolder(saved / "Root"), expected, o_), "");

  for (const char* path : {"/docs/big.bin", "/docs/odd.bin", "/crowd", "/block"}) {
    auto* item = dynamic_cast<TXFSVolumeItem*>(itemAt(volume->RootItem(), path));
    ASSERT_NE(item, nullptr) << path;
    TXFSInode* inode = item->getInode();
    ASSERT_NE(inode, nullptr) << path;
    inode->loadForks();
    std::vector<DbExtent> extents;
    for (const auto& e : inode->extents) extents.push_back({e.fileOffset, e.startBlock, e.blockCount});
    EXPECT_EQ(extents, xfsDbExtents(image_, path)) << path;
  }
  EXPECT_EQ(log.problems(), "");
}

TEST_P(XfsGeometry, ScansOfAHealthyVolumeAgreeWithIt) {
  ImageUnchanged guard(image_);
  vantrel::testing::LogCapture log;
  auto disk = openImage(image_);
  {
    XfsScan s(disk.get(), scanDeletedFiles);
    s.run();
  }
  EXPECT_EQ(log.problems(), "") << "deleted-files scan";
  log.clear();
  XfsScan s(disk.get(), scanLostFiles);
  s.run();
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->children.count(), 1u) << log.dump();
  TVolumeItem* volumeRoot = root->children.get(0);
  Tree ours;
  dumpTree(volumeRoot, ours, DumpOptions{});
  EXPECT_EQ(compareTrees(ours, manifestOfFolder(dir_ + "/tree"), o_), "");
  EXPECT_EQ(log.problems(), "") << "lost-files scan";
}

// The volume at 1 MiB of a disk whose table entry is gone and whose primary
// superblock is zeroed: the lost-volumes scan places it from its last
// secondary superblock, at its start and with its size, and it mounts with
// the whole tree. (A volume of one group has no secondary superblock.)
TEST_P(XfsGeometry, LostVolumeWithoutItsPrimarySuperblockIsPlacedWhereItWas) {
  if (GetParam().agCount < 2) GTEST_SKIP() << "one allocation group: no secondary superblock";
  vantrel::testing::TempDir tmp;
  const std::string diskImage = tmp / "disk.img";
  ASSERT_EQ(assembleDisk(diskImage, {image_}), std::vector<int64_t>{2048});
  {
    std::fstream f(diskImage, std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(512, '\0');
    f.seekp(446);
    f.write(zeros.data(), 16);
    f.seekp(2048 * 512);
    f.write(zeros.data(), 512);
  }
  vantrel::testing::LogCapture log;
  auto disk = openImage(diskImage);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->getPartitionCount(), 0);
  {
    XfsScan s(disk.get(), scanLostVolumes);
    s.run();
  }
  ASSERT_EQ(disk->getPartitionCount(), 1) << log.dump();
  auto* p = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->firstBlock, 2048);
  EXPECT_EQ(p->getBlockCount() * 512, static_cast<int64_t>(std::filesystem::file_size(image_)));
  ClearFileSystemRegistry();
  xfsvolume::registerFS();
  std::unique_ptr<TVolume> volume = mountAs(p, fsXFS);
  ASSERT_NE(volume, nullptr);
  Tree ours;
  dumpTree(volume->RootItem(), ours, DumpOptions{});
  EXPECT_EQ(compareTrees(ours, manifestOfFolder(dir_ + "/tree"), o_), "");
}

INSTANTIATE_TEST_SUITE_P(Xfs, XfsGeometry,
                         ::testing::Values(GeometryCase{"b512.img", 512, 4096, 256, 4},
                                           GeometryCase{"b512-ftype.img", 512, 4096, 256, 2},
                                           GeometryCase{"b1024-n8k.img", 1024, 8192, 256, 4},
                                           GeometryCase{"b2048-n64k.img", 2048, 65536, 256, 4},
                                           GeometryCase{"b4k-n16k.img", 4096, 16384, 256, 4},
                                           GeometryCase{"b4k-n64k.img", 4096, 65536, 256, 4},
                                           GeometryCase{"b64k.img", 65536, 65536, 256, 4},
                                           GeometryCase{"i2048.img", 4096, 4096, 2048, 4},
                                           GeometryCase{"i512-maxpct.img", 4096, 4096, 512, 4},
                                           GeometryCase{"ag1.img", 4096, 4096, 256, 1},
                                           GeometryCase{"ag64.img", 4096, 4096, 256, 64},
                                           GeometryCase{"s4096.img", 4096, 4096, 256, 4},
                                           GeometryCase{"attr1.img", 4096, 4096, 256, 4},
                                           GeometryCase{"log.img", 4096, 4096, 256, 4}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           n = n.substr(0, n.size() - 4);
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
