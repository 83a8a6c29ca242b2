// HFS Plus volumes of 512- and 2048-byte allocation blocks that xorriso
// writes in Apple partition maps of 512- and 2048-byte entries
// (tests/fixtures/hfs_layouts.sh): the image opened as the disk manager opens
// it, its Apple_HFS partition automounted, the tree compared path for path
// with fls (CNIDs) and tsk_recover (bytes), a save through the engine with
// tsk_recover's files, and a lost-files scan of the partition giving the
// same tree. A healthy volume leaves no warning or error in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include "disk/disks.h"
#include "engine/jobparams.h"
#include "engine/recovery.h"
#include "engine/recoverysave.h"
#include "fs/hfs/hfsvolume.h"
#include "fs/iso/isovolume.h"
#include "tests/fs_hfs/hfstestutil.h"

using namespace vantrel;
using namespace vantrel::hfstest;

namespace {

const std::string& layoutsDir() {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/hfs_layouts.sh", "hfs_layouts", failure);
  if (dir.empty()) ADD_FAILURE() << failure;
  return dir;
}

struct LayoutCase {
  const char* image;
  const char* volumeName;
  uint32_t allocationBlock;
};

class HfsLayouts : public ::testing::TestWithParam<LayoutCase> {
 protected:
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string path(const std::string& suffix) const { return layoutsDir() + "/" + GetParam().image + suffix; }
};

TEST_P(HfsLayouts, ExploreSaveAndLostFilesGiveTheSleuthKitsTree) {
  const LayoutCase& c = GetParam();
  LogCapture log;
  const Tree oracle = oracleTree(path(".fls"), path(".md5"));
  ASSERT_GT(oracle.size(), 1600u);
  int64_t startSector = 0, sectors = 0;
  std::istringstream(readText(path(".start"))) >> startSector >> sectors;
  ASSERT_GT(startSector, 0);

  ClearFileSystemRegistry();
  isovolume::registerFS();
  hfsvolume::registerFS();
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(path(".iso"), true, false);
  ASSERT_NE(disk, nullptr);
  TPartition* hfs = nullptr;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
    if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i)); p && p->partitionType == TPartitionType::Apple_HFS)
      hfs = p;
  ASSERT_NE(hfs, nullptr);
  EXPECT_EQ(hfs->firstBlock * disk->getBlockSize(), startSector * 512);
  EXPECT_EQ(hfs->getBlockCount() * disk->getBlockSize(), sectors * 512);
  {
    TRecoveryMounter mounter(nullptr);
    TFileSystemKind kind = fsNone;
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.automount(hfs, true, kind, volume, false));
    EXPECT_EQ(kind, fsHFS);
    EXPECT_EQ(volume->Name, c.volumeName);
    expectSameTree(itemTree(volume->RootItem()), oracle, c.image);

    TempDir out;
    TVolumeItemList items;
    items.push(volume->RootItem());
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
    params.destinationFolder = out.path;
    params.recursive = true;
    saveItemList(items, params);
    EXPECT_EQ(params.errorCounter, 0);
    int files = 0;
    const std::string savedRoot = out.path + "/" + SaveFileName(c.volumeName);
    for (const auto& [p, e] : oracle) {
      if (e.folder) continue;
      std::string safe;
      for (size_t at = 0; at <= p.size();) {
        const size_t slash = std::min(p.find('/', at), p.size());
        safe += (safe.empty() ? "" : "/") + SaveFileName(p.substr(at, slash - at));
        at = slash + 1;
      }
      EXPECT_EQ(md5Hex(readText(savedRoot + "/" + safe)), e.md5) << p;
      ++files;
    }
    EXPECT_GT(files, 1600);
    volume.reset();
    hfs->close();
  }
  EXPECT_EQ(readerProblems(log), 0) << log.dump();

  std::vector<uint8_t> bytes = readBytes(path(".iso"));
  bytes = std::vector<uint8_t>(bytes.begin() + startSector * 512, bytes.begin() + (startSector + sectors) * 512);
  // A deleted-files scan of the partition on a device of 2048-byte blocks
  // (the disc it came from) finds nothing and warns of nothing.
  log.clear();
  {
    HfsScan scan(bytes, 2048, scanDeletedFiles);
    scan.engine.doScan();
  }
  EXPECT_EQ(log.problems(), "");
  // The lost-files scan of the partition alone rebuilds the same tree.
  log.clear();
  HfsScan scan(std::move(bytes), 512, scanLostFiles);
  scan.engine.doScan();
  ASSERT_EQ(scan.engine.FVolumes.size(), 1u) << log.dump();
  TVolumeItem* root = scan.engine.FVolumes[0]->RootItem();
  ASSERT_NE(root, nullptr);
  expectSameTree(itemTree(root), oracle, std::string("lost files of ") + c.image);
  EXPECT_EQ(readerProblems(log), 0) << log.dump();
}

// The image with its Apple partition map (and the ISO 9660 descriptors)
// zeroed, on a device of 2048-byte blocks: the lost-volumes scan finds the
// HFS Plus volume where the map had it, with its size, and it mounts there.
TEST_P(HfsLayouts, LostVolumeOnADiscIsPlacedWhereTheMapHadIt) {
  int64_t startSector = 0, sectors = 0;
  std::istringstream(readText(path(".start"))) >> startSector >> sectors;
  std::vector<uint8_t> bytes = readBytes(path(".iso"));
  std::fill(bytes.begin(), bytes.begin() + 65536, 0);
  LogCapture log;
  HfsScan scan(bytes, 2048, scanLostVolumes);
  scan.engine.doScan();
  ASSERT_EQ(scan.disk->getPartitionCount(), 1) << log.dump();
  auto* p = dynamic_cast<TPartition*>(scan.disk->getPartition(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->firstBlock * 2048, startSector * 512);
  EXPECT_EQ(p->getBlockCount() * 2048, sectors * 512);
  ClearFileSystemRegistry();
  hfsvolume::registerFS();
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(p, true, kind, volume, false));
  EXPECT_EQ(volume->Name, GetParam().volumeName);
  expectSameTree(itemTree(volume->RootItem()), oracleTree(path(".fls"), path(".md5")), "found partition");
  EXPECT_EQ(readerProblems(log), 0) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Hfs, HfsLayouts,
                         ::testing::Values(LayoutCase{"h512", "H512", 512}, LayoutCase{"h512a2048", "H512A2048", 512},
                                           LayoutCase{"h2048", "H2048", 2048}),
                         [](const auto& info) { return std::string(info.param.image); });

}  // namespace
