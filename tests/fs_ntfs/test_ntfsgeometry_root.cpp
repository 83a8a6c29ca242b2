// Lost-files scans of NTFS volumes of uncommon geometry whose boot sectors
// are gone (tests/fixtures/ntfs_geometry_fixtures.sh): 64 KiB clusters
// written by the kernel's ntfs3 driver, and 4 KiB sectors (4 KiB records)
// written by ntfs-3g and by ntfs3. The volume comes back with the geometry it
// was made with, its tree equals `fls -r -p` of the undamaged image path for
// path, and every file saves as `icat` reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "engine/recoveryoptions.h"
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

namespace {

void writeWholeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The unlabelled s4k.img mounted, with the items of its root by name.
struct MountedS4k {
  explicit MountedS4k(const std::string& image) : disk(std::make_unique<TMemoryDisk>(fileBytes(image))) {
    disk->open(false);
    volume = std::make_unique<TNTFSVolume>(disk.get(), nullptr);
    mounted = volume->mount(true, false);
  }
  TVolumeItem* child(const std::string& name) {
    TVolumeItem* root = volume->RootItem();
    if (!root) return nullptr;
    if (root->needsChildren()) root->addChildren(0);
    for (int32_t i = 0; i < root->getChildrenCount(true); ++i)
      if (TVolumeItem* c = root->getChild(i, true); c->getName() == name) return c;
    return nullptr;
  }
  std::unique_ptr<TMemoryDisk> disk;
  std::unique_ptr<TNTFSVolume> volume;
  bool mounted = false;
};

struct SaveAgainCase {
  const char* what;
  TRecoveryOptions options;
  int32_t answer;        // the answer to "overwrite?" when the save asks; 0: it never asks
  bool replaced;         // the earlier sidecar and file hold the volume's bytes again
  bool besideRenamed;    // the stream is saved beside them under a new name
};

class NtfsFolderStreamsSavedAgain : public ::testing::TestWithParam<SaveAgainCase> {};

void PrintTo(const SaveAgainCase& c, std::ostream* os) { *os << c.what; }

std::string saveAgainName(const ::testing::TestParamInfo<SaveAgainCase>& info) {
  static const char* const names[] = {"Overwrite", "Rename", "AskedSkip", "AskedOverwrite"};
  return names[info.index];
}

}  // namespace

// A folder saved again into the place of an earlier save is saved into the
// folder there, never replaced: the stream beside it goes by the overwrite
// choice the folder's files go by, and is dated as the folder is.
TEST_P(NtfsFolderStreamsSavedAgain, TheFoldersStreamFollowsTheOverwriteChoice) {
  const SaveAgainCase& c = GetParam();
  std::string error;
  const std::string dir = geometryFixtures(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/s4k.img";
  std::string noteAddress, d1Address;
  for (const FlsEntry& e : runFls(image)) {
    if (e.path == "docs:note") noteAddress = e.address;
    if (e.path == "docs/d1.txt") d1Address = e.address;
  }
  ASSERT_FALSE(noteAddress.empty() || d1Address.empty());
  const std::string note = toolOutput({"icat", image, noteAddress});
  const std::string d1 = toolOutput({"icat", image, d1Address});

  MountedS4k m(image);
  ASSERT_TRUE(m.mounted);
  TVolumeItemList list;
  list.push(m.child("docs"));
  ASSERT_NE(list.get(0), nullptr);
  vantrel::testing::TempDir tmp;
  std::vector<uint8_t> buffer(1 << 20);
  vantrel::testing::LogCapture log;
  {
    TSaveParams first(buffer.data(), static_cast<int32_t>(buffer.size()));
    first.destinationFolder = tmp.path;
    saveItemList(list, first);
    ASSERT_EQ(first.errorCounter, 0) << log.dump();
  }
  // The earlier save's stream is dated as its folder, to the nanosecond.
  struct stat folder {}, sidecar {};
  ASSERT_EQ(::stat(tmp.file("docs").c_str(), &folder), 0);
  ASSERT_EQ(::stat(tmp.file("docs:note").c_str(), &sidecar), 0);
  EXPECT_EQ(sidecar.st_mtim.tv_sec, folder.st_mtim.tv_sec);
  EXPECT_EQ(sidecar.st_mtim.tv_nsec, folder.st_mtim.tv_nsec);
  EXPECT_EQ(sidecar.st_atim.tv_sec, folder.st_atim.tv_sec);

  writeWholeFile(tmp.file("docs:note"), "earlier note");
  writeWholeFile(tmp.file("docs/d1.txt"), "earlier file");
  TSaveParams again(buffer.data(), static_cast<int32_t>(buffer.size()), c.options);
  again.destinationFolder = tmp.path;
  int asked = 0;
  if (c.answer != 0)
    again.onAskOverwrite = [&](TBaseObject*, TGeneralParams&) {
      ++asked;
      return c.answer;
    };
  saveItemList(list, again);
  EXPECT_EQ(again.errorCounter, 0) << log.dump();
  EXPECT_FALSE(again.cancelled);
  if (c.answer != 0) {
    EXPECT_GT(asked, 1);  // d1.txt's question, and the stream's too
  }
  EXPECT_EQ(readWholeFile(tmp.file("docs:note")), c.replaced ? note : "earlier note");
  EXPECT_EQ(readWholeFile(tmp.file("docs/d1.txt")), c.replaced ? d1 : "earlier file");
  EXPECT_EQ(std::filesystem::exists(tmp.file("docs:note0")), c.besideRenamed);
  if (c.besideRenamed) {
    EXPECT_EQ(readWholeFile(tmp.file("docs:note0")), note);
  }
  size_t sidecars = 0;
  for (const auto& f : std::filesystem::directory_iterator(tmp.path))
    sidecars += f.path().filename().string().find(':') != std::string::npos;
  EXPECT_EQ(sidecars, c.besideRenamed ? 2u : 1u);
  EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Choices, NtfsFolderStreamsSavedAgain,
    ::testing::Values(SaveAgainCase{"overwrite", TRecoveryOption::overwriteSilently, 0, true, false},
                      SaveAgainCase{"rename", TRecoveryOption::autoRename, 0, false, true},
                      SaveAgainCase{"asked, skip", 0, 2, false, false},
                      SaveAgainCase{"asked, overwrite", 0, 1, true, false}),
    saveAgainName);

// A volume without a label (fsstat names none) shows its root folder under
// the name the other readers give theirs, and saving the root makes a
// folder of that name holding the volume's tree: never the root record's
// own name ".", made safe as "_dot_".
TEST(NtfsUnlabelledRoot, TheRootIsNamedAndSavedAsRoot) {
  std::string error;
  const std::string dir = geometryFixtures(&error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string image = dir + "/s4k.img";
  const std::string fsstat = toolOutput({"fsstat", image});
  ASSERT_NE(fsstat.find("File System Type: NTFS"), std::string::npos) << fsstat;
  ASSERT_EQ(fsstat.find("Volume Name:"), std::string::npos) << fsstat;

  MountedS4k m(image);
  ASSERT_TRUE(m.mounted);
  EXPECT_EQ(m.volume->Name, "");
  TVolumeItem* root = m.volume->RootItem();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->getName(), "Root");
  TVolumeItemList list;
  list.push(root);
  vantrel::testing::TempDir tmp;
  std::vector<uint8_t> buffer(1 << 20);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = tmp.path;
  vantrel::testing::LogCapture log;
  saveItemList(list, params);
  EXPECT_EQ(params.errorCounter, 0) << log.dump();
  EXPECT_FALSE(std::filesystem::exists(tmp.file("_dot_")));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.file("Root/docs")));
  EXPECT_EQ(readWholeFile(tmp.file("Root/docs:note")), "a stream of the folder");
}
