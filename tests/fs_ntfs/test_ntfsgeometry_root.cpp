// Lost-files scans of NTFS volumes of uncommon geometry whose boot sectors
// are gone (tests/fixtures/ntfs_geometry_fixtures.sh): 64 KiB clusters
// written by the kernel's ntfs3 driver, and 4 KiB sectors (4 KiB records)
// written by ntfs-3g and by ntfs3. The volume comes back with the geometry it
// was made with, its tree equals `fls -r -p` of the undamaged image path for
// path, and every file saves as `icat` reads it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "fs/exfat/exfatvolume.h"
#include "ntfsscantestutil.h"
#include "ntfstestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::ntfstest;

namespace {

const std::string& geometryFixtures(std::string* error) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ntfs_geometry_fixtures.sh", "ntfsgeometry", failure);
  *error = failure;
  return dir;
}

int64_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  int64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return v;
}

struct GeometryCase {
  const char* what;
  const char* image;
  bool zeroBackup;  // the backup boot sector too
  uint32_t bytesPerClus;
  uint32_t bytesPerRecord;
  uint16_t bytesPerSector;
};

class NtfsGeometry : public ::testing::TestWithParam<GeometryCase> {};

std::string caseName(const ::testing::TestParamInfo<GeometryCase>& info) {
  static const char* const names[] = {"Clusters64KFromBackup", "Clusters64KFromRuns", "Sectors4KNtfs3g",
                                      "Sectors4KNtfs3"};
  return names[info.index];
}

}  // namespace

// Sector 0 zeroed: the volume is mounted through its backup boot sector (or,
// with the backup zeroed too, rebuilt from its system records) with the
// cluster, record and sector size it was formatted with, never a guess.
TEST_P(NtfsGeometry, LostFilesScanRebuildsTheVolumeWithItsOwnGeometry) {
  const GeometryCase& c = GetParam();
  std::string error;
  const std::string dir = geometryFixtures(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/" + c.image;
  if (!std::filesystem::exists(image)) GTEST_SKIP() << readWholeFile(image + ".err");
  std::vector<uint8_t> bytes = fileBytes(image);
  const int64_t sector = le(bytes, 0x0B, 2);
  const int64_t totalSec = le(bytes, 0x28, 8);
  ASSERT_EQ(sector, c.bytesPerSector);
  ASSERT_EQ(sector * bytes[0x0D], c.bytesPerClus);
  std::fill(bytes.begin(), bytes.begin() + sector, 0);
  if (c.zeroBackup) {
    const size_t backup = static_cast<size_t>(totalSec * sector);
    ASSERT_LE(backup + static_cast<size_t>(sector), bytes.size());
    std::fill(bytes.begin() + static_cast<long>(backup), bytes.begin() + static_cast<long>(backup + sector), 0);
  }

  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  exfatvolume::registerFS();
  vantrel::testing::LogCapture log;
  auto disk = std::make_unique<TMemoryDisk>(std::move(bytes));
  disk->setWhole(true);
  NtfsScan scan(disk.get(), scanLostFiles);
  scan.run();

  std::vector<TNTFSVolume*> shown;
  TVolumeItem* engineRoot = scan.engine.getRootItem();
  for (const auto& v : scan.engine.FVolumes)
    if (auto* n = dynamic_cast<TNTFSVolume*>(v.get()); n && n->RootItem() && engineRoot->hasChild(n->RootItem()))
      shown.push_back(n);
  ASSERT_EQ(shown.size(), 1u) << log.dump();
  TNTFSVolume* volume = shown[0];
  EXPECT_EQ(volume->DiskOffset, 0);
  EXPECT_EQ(volume->ntfsparams->BytesPerClus, c.bytesPerClus);
  EXPECT_EQ(volume->ntfsparams->BytesPerFileRecord, c.bytesPerRecord);
  EXPECT_EQ(volume->ntfsparams->BytesPerSectorBPB, c.bytesPerSector);
  expectTreeEqualsFls(volume->RootItem(), image, 60);
}

INSTANTIATE_TEST_SUITE_P(
    Writers, NtfsGeometry,
    ::testing::Values(GeometryCase{"ntfs3, 64 KiB clusters, sector 0 zeroed", "c64k.img", false, 65536, 1024, 512},
                      GeometryCase{"ntfs3, 64 KiB clusters, both boot sectors zeroed", "c64k.img", true, 65536, 1024, 512},
                      GeometryCase{"ntfs-3g, 4 KiB sectors, both boot sectors zeroed", "s4k.img", true, 4096, 4096, 4096},
                      GeometryCase{"ntfs3, 4 KiB sectors, both boot sectors zeroed", "s4k-ntfs3.img", true, 4096, 4096,
                                   4096}),
    caseName);

// A folder's named stream (written by ntfs-3g as a user.* extended
// attribute of the folder) is saved as a folder's times are, once its
// children are in it: beside the folder as "<folder>:<stream>", as a file's
// stream is beside the file, with the bytes icat reads.
TEST(NtfsFolderStreams, AFolderStreamIsSavedBesideTheFolder) {
  std::string error;
  const std::string dir = geometryFixtures(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/s4k.img";
  std::string address;
  for (const FlsEntry& e : runFls(image))
    if (e.path == "docs:note") address = e.address;
  ASSERT_FALSE(address.empty()) << "fls lists no stream docs:note";
  const std::string icat = toolOutput({"icat", image, address});
  ASSERT_EQ(icat, "a stream of the folder");

  auto disk = std::make_unique<TMemoryDisk>(fileBytes(image));
  disk->open(false);
  TNTFSVolume volume(disk.get(), nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  TVolumeItem* root = volume.RootItem();
  ASSERT_NE(root, nullptr);
  if (root->needsChildren()) root->addChildren(0);
  TVolumeItemList list;
  for (int32_t i = 0; i < root->getChildrenCount(true); ++i)
    if (TVolumeItem* child = root->getChild(i, true); child->getName() == "docs") list.push(child);
  ASSERT_EQ(list.count(), 1);
  vantrel::testing::TempDir tmp;
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = tmp.path;
  vantrel::testing::LogCapture log;
  saveItemList(list, params);
  EXPECT_EQ(params.errorCounter, 0) << log.dump();
  EXPECT_EQ(readWholeFile(tmp.file("docs:note")), icat);
  EXPECT_TRUE(std::filesystem::is_directory(tmp.file("docs")));
  EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
}
