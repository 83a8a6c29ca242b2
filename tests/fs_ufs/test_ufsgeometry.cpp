// The UFS reader on the layouts of makefs that the other UFS fixtures leave
// out (tests/fixtures/ufs_geometry.sh): 4 KiB blocks, blocks of one, two and
// four fragments, small cylinder groups, dense and sparse inodes, 4 KiB
// sectors, both byte orders and both versions. Each image is opened as the explore road opens
// it (the engine's automount), its tree compared path for path with the
// source folder (and with fls and icat where The Sleuth Kit reads it), saved
// through the engine, and its deleted-files and lost-files scans run: a
// healthy volume logs no WARNING or ERROR and the lost-files scan gives the
// same tree under "UFS Volume".
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ufs/ufsitems.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"
#include "ufstestutil.h"

using namespace vantrel;
using namespace vantrel::ufstest;
using namespace vantrel::unixkit;

namespace {

const std::string& geometryDir(std::string* error) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ufs_geometry.sh", "ufsgeometry", failure);
  *error = failure;
  return dir;
}

struct GeometryCase {
  const char* name;
  int version;
  bool bigEndian;
  uint32_t blockSize, fragmentSize;
  const char* tskType;  // "" where The Sleuth Kit does not read the image
};

class UfsGeometry : public ::testing::TestWithParam<GeometryCase> {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = geometryDir(&error);
    ASSERT_TRUE(error.empty()) << error;
    image_ = dir_ + "/" + GetParam().name + ".img";
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string dir_, image_;
};

TEST_P(UfsGeometry, ExploreAndSaveGiveTheSourceTree) {
  const GeometryCase& c = GetParam();
  ImageUnchanged guard(image_);
  vantrel::testing::LogCapture log;
  ClearFileSystemRegistry();
  SetReaderRegistration(TReaderModule::UFS, &ufsvolume::registerFS);
  registerFileSystems();
  TRecovery engine;
  TRawFileDisk disk(image_, 512);
  engine.setDisk(&disk);
  engine.openDiskAsVolume(true, false);
  SetReaderRegistration(TReaderModule::UFS, {});
  ASSERT_NE(engine.FVolume, nullptr);
  EXPECT_EQ(engine.FVolumeFS, fsUFS);
  auto* ufs = dynamic_cast<TUFSVolume*>(engine.FVolume.get());
  ASSERT_NE(ufs, nullptr);
  EXPECT_EQ(ufs->version, c.version);
  EXPECT_EQ(ufs->order.big, c.bigEndian);
  EXPECT_EQ(ufs->blockSize, c.blockSize);
  EXPECT_EQ(ufs->fragmentSize, c.fragmentSize);
  TVolumeItem* root = engine.FVolume->RootItem();
  ASSERT_NE(root, nullptr);

  const Tree expected = manifestOfFolder(dir_ + "/tree");
  Tree ours;
  dumpTree(root, ours, {});
  EXPECT_EQ(compareTrees(ours, expected, {true, true, true, false}), "");
  if (*c.tskType) {
    Tree fls = flsTree(image_, false, 0, c.tskType);
    EXPECT_EQ(compareTrees(ours, fls, {false, false, false, true}), "");
    for (auto& [path, e] : fls) {
      if (e.folder || e.link || path.rfind("crowd/", 0) == 0) continue;
      EXPECT_EQ(sha256Of(toolOutput({"icat", "-f", c.tskType, image_, std::to_string(e.id)})), ours.at(path).sha256)
          << path;
    }
  }
  vantrel::testing::TempDir saved;
  EXPECT_EQ(saveTree(root, saved.path), 0);
  CompareOptions o;
  o.ids = false;
  EXPECT_EQ(compareTrees(manifestOfFolder(saved / root->getName()), expected, o), "");
  EXPECT_EQ(log.problems(), "");
  engine.setDisk(nullptr);
}

TEST_P(UfsGeometry, ScansOfAHealthyVolumeAgreeWithIt) {
  ImageUnchanged guard(image_);
  vantrel::testing::LogCapture log;
  auto disk = openImage(image_);
  {
    UfsScan s(disk.get(), scanDeletedFiles);
    s.engine.doScan();
  }
  EXPECT_EQ(log.problems(), "") << "deleted-files scan";
  log.clear();
  UfsScan s(disk.get(), scanLostFiles);
  s.engine.doScan();
  ASSERT_NE(s.engine.getRootItem(), nullptr);
  TVolumeItem* volume = s.engine.getRootItem()->findChild("UFS Volume");
  ASSERT_NE(volume, nullptr) << log.dump();
  EXPECT_EQ(volume->findChild("Directory 1"), nullptr);
  Tree ours;
  dumpTree(volume, ours, {});
  EXPECT_EQ(compareTrees(ours, manifestOfFolder(dir_ + "/tree"), {true, true, false, false}), "");
  EXPECT_EQ(log.problems(), "") << "lost-files scan";
}

// The volume 1 MiB into a raw disk, its primary superblock zeroed: the
// lost-volumes scan places it from the copies in its cylinder groups where it
// was, with its size, and it mounts there with the whole tree (the lost-files
// scan rebuilds it from there as well); a volume of
// one group (32 KiB and 64 KiB blocks, 8 KiB blocks of 2 KiB or 4 KiB
// fragments on 64 MiB) from the copy of group 0 alone. The copies lie where
// their fragments put them, also on a volume made for 4 KiB sectors, whose
// fs_fsbtodb counts in those.
TEST_P(UfsGeometry, LostVolumeWithoutItsPrimarySuperblockIsPlacedWhereItWas) {
  vantrel::testing::TempDir tmp;
  const std::string path = tmp.path + "/disk.img";
  std::string volume = readWholeFile(image_);
  // The primary superblock (makefs writes it at 8192 for both versions); its
  // magic lies 1372 bytes in, in either byte order.
  const std::string magic = volume.substr(8192 + 1372, 4);
  ASSERT_TRUE(magic == std::string("\x54\x19\x01\x00", 4) || magic == std::string("\x00\x01\x19\x54", 4) ||
              magic == std::string("\x19\x01\x54\x19", 4) || magic == std::string("\x19\x54\x01\x19", 4));
  volume.replace(8192, 1536, std::string(1536, '\0'));
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(1 << 20, '\0') << volume << std::string(1 << 20, '\0');
  }
  vantrel::testing::LogCapture log;
  auto disk = openImage(path);
  ASSERT_NE(disk, nullptr);
  {
    UfsScan s(disk.get(), scanLostVolumes);
    s.engine.doScan();
  }
  ASSERT_EQ(disk->getPartitionCount(), 1) << log.dump();
  auto* p = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->firstBlock, 2048);
  EXPECT_EQ(p->getBlockCount() * 512, static_cast<int64_t>(volume.size()));
  ClearFileSystemRegistry();
  ufsvolume::registerFS();
  std::unique_ptr<TVolume> mounted = mountAs(p, fsUFS);
  ASSERT_NE(mounted, nullptr);
  Tree ours;
  dumpTree(mounted->RootItem(), ours, {});
  EXPECT_EQ(compareTrees(ours, manifestOfFolder(dir_ + "/tree"), {true, true, false, false}), "");
  // The lost-files scan of the same disk rebuilds the volume from there too.
  auto again = openImage(path);
  UfsScan s(again.get(), scanLostFiles);
  s.engine.doScan();
  ASSERT_NE(s.engine.getRootItem(), nullptr);
  TVolumeItem* lost = s.engine.getRootItem()->findChild("UFS Volume #1");
  ASSERT_NE(lost, nullptr) << log.dump();
  Tree rebuilt;
  dumpTree(lost, rebuilt, {});
  EXPECT_EQ(compareTrees(rebuilt, manifestOfFolder(dir_ + "/tree"), {true, true, false, false}), "");
}

INSTANTIATE_TEST_SUITE_P(Ufs, UfsGeometry,
                         ::testing::Values(GeometryCase{"ufs1-le-4k-512", 1, false, 4096, 512, "ufs1"},
                                           GeometryCase{"ufs1-le-4k-4k", 1, false, 4096, 4096, "ufs1"},
                                           GeometryCase{"ufs1-be-32k-16k", 1, true, 32768, 16384, "ufs1"},
                                           GeometryCase{"ufs1-le-space", 1, false, 8192, 1024, "ufs1"},
                                           GeometryCase{"ufs2-be-4k-1k", 2, true, 4096, 1024, ""},
                                           GeometryCase{"ufs2-le-16k-16k", 2, false, 16384, 16384, ""},
                                           GeometryCase{"ufs2-le-64k-16k", 2, false, 65536, 16384, "ufs2"},
                                           GeometryCase{"ufs2-be-8k-2k", 2, true, 8192, 2048, ""},
                                           GeometryCase{"ufs2-le-groups", 2, false, 4096, 512, ""},
                                           GeometryCase{"ufs2-be-sparse", 2, true, 8192, 1024, ""},
                                           GeometryCase{"ufs1-le-s4096", 1, false, 8192, 4096, "ufs1"},
                                           GeometryCase{"ufs2-be-s4096", 2, true, 8192, 4096, ""}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
