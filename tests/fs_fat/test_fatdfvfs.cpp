// FAT volumes of dfvfs' test data (tests/fs_fat/data/dfvfs), written by
// Windows and mkfs: a FAT12 floppy image, a FAT12 partition (of type 0x0E) of a fixed VHD
// read as the image file it is (its footer after the disk), and the disk a
// differencing VHD makes of it (more files, a deleted label entry). Each is
// opened as the program opens an image file; the label, the tree path for
// path as fls lists it, every file's bytes as icat gives them, a quiet log,
// and the deleted-files scan rebuilding the same files.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "disk/rawfiledisk.h"
#include "fattestutil.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "tests/fs_exfat/exfatscantestutil.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

struct DfvfsImage {
  const char* image;
  TFatType type;
  const char* label;
  int64_t firstSector;  // of the volume on the disk
  int32_t files;        // what fls lists live below the root
};
void PrintTo(const DfvfsImage& c, std::ostream* os) { *os << c.image; }

std::string unpacked(const std::string& image, const TempDir& dir) {
  const std::string packed = std::string(VANTREL_SOURCE_DIR) + "/tests/fs_fat/data/dfvfs/" + image + ".xz";
  const std::string out = dir.file(image);
  std::string output;
  EXPECT_EQ(runProgram({"sh", "-c", "xz -d -c '" + packed + "' > '" + out + "'"}, output), 0) << output;
  return out;
}

using FatDfvfsImages = FatFamilyImages<DfvfsImage>;

}  // namespace

TEST_P(FatDfvfsImages, LabelTreeBytesAndQuietLog) {
  const DfvfsImage& c = GetParam();
  TempDir dir;
  const std::string image = unpacked(c.image, dir);
  std::map<std::string, FlsEntry> fls = runFls(image, c.firstSector);
  // The only deleted entry is a label entry Windows removed ("\xE5_LINK",
  // attribute 0x08), which fls shows as a file: no file.
  for (auto it = fls.begin(); it != fls.end();) {
    if (!it->second.deleted) {
      ++it;
      continue;
    }
    EXPECT_EQ(it->first, "__link");
    it = fls.erase(it);
  }
  ASSERT_EQ(static_cast<int32_t>(fls.size()), c.files);
  std::map<std::string, std::string> icat;
  for (const auto& [path, e] : fls) {
    if (e.folder) continue;
    std::vector<std::string> args{"icat"};
    if (c.firstSector) args.insert(args.end(), {"-o", std::to_string(c.firstSector)});
    args.insert(args.end(), {image, std::to_string(e.inode)});
    ASSERT_EQ(runProgram(args, icat[path]), 0) << path;
  }

  ProgramResources resources;
  LogCapture log;
  {
    ImageSession session(image);
    ASSERT_NE(session.volume, nullptr);
    ASSERT_NE(session.volume->fat(), nullptr);
    EXPECT_EQ(session.volume->fat()->fatType, c.type);
    // The VHD's disk has one partition, which automount opens.
    EXPECT_EQ(session.disk->getPartitionCount(), c.firstSector ? 1 : 0);
    EXPECT_EQ(session.volume->DiskOffset, 0);
    EXPECT_EQ(session.volume->Name, c.label);
    TVolumeItem* root = session.engine().getRootItem();
    ASSERT_NE(root, nullptr);
    const PathTable ours = mountedPathTable(root);
    const PathTable want = pathTable(fls);
    EXPECT_EQ(ours, want) << pathDifferences(ours, want);
    std::map<std::string, TFATVolumeItem*> items;
    collectMounted(root, "", items);
    for (const auto& [path, bytes] : icat) {
      SCOPED_TRACE(path);
      ASSERT_EQ(items.count(path), 1u);
      TMemoryStream data;
      EXPECT_TRUE(items.at(path)->SaveFileToStream(data));
      EXPECT_EQ(data.text(), bytes);
    }
  }
  EXPECT_EQ(problemLines(log), "");

  // The deleted-files scan of the volume's bytes finds the same files.
  vantrel::exfattest::ScanPlan plan;
  vantrel::exfattest::registerPlannedReader(plan);
  fat::registerFS();
  auto disk = std::make_unique<TRawFileDisk>(image, 512);
  ASSERT_TRUE(disk->open(false));
  vantrel::exfattest::ExfatScan scan(std::move(disk), scanDeletedFiles, plan);
  scan.engine.FAvailableFileSystems = FileSystemBit(fsFAT);
  scan.run();
  const std::vector<TVolumeItem*> roots = scan.volumeRoots();
  ASSERT_EQ(roots.size(), 1u);
  std::map<std::string, TVolumeItem*> found;
  vantrel::exfattest::collectOpened(roots[0], "", found);
  for (const auto& [path, bytes] : icat) {
    SCOPED_TRACE(path);
    ASSERT_EQ(found.count(path), 1u);
    TMemoryStream data;
    EXPECT_TRUE(found.at(path)->SaveFileToStream(data));
    EXPECT_EQ(data.text(), bytes);
  }
  EXPECT_EQ(found.size(), fls.size());
}

INSTANTIATE_TEST_SUITE_P(Dfvfs, FatDfvfsImages,
                         ::testing::Values(DfvfsImage{"fat12.raw", TFatType::FAT12, "FAT12_TEST", 0, 4},
                                           DfvfsImage{"fat-parent.vhd", TFatType::FAT12, "TESTVOLUME", 128, 2},
                                           DfvfsImage{"fat-differential.raw", TFatType::FAT12, "TESTVOLUME", 128, 7}),
                         [](const auto& info) {
                           std::string name = info.param.image;
                           for (char& ch : name)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// What dfvfs' own tests (tests/vfs/fat_file_entry.py) state of fat12.raw:
// the root holds a_directory and passwords.txt, a_directory holds a_file and
// another_file, the latter 22 bytes.
TEST(FatDfvfsFat12, AsDfvfsTestsStateIt) {
  ClearFileSystemRegistry();
  InitItemStatusNames();
  fat::registerFS();
  ProgramResources resources;
  {
    TempDir dir;
    ImageSession session(unpacked("fat12.raw", dir));
    ASSERT_NE(session.volume, nullptr);
    TVolumeItem* root = session.engine().getRootItem();
    ASSERT_NE(root, nullptr);
    std::map<std::string, TFATVolumeItem*> items;
    collectMounted(root, "", items);
    std::vector<std::string> paths;
    for (const auto& [path, item] : items) paths.push_back(path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a_directory", "a_directory/a_file", "a_directory/another_file",
                                               "passwords.txt"}));
    EXPECT_EQ(items.at("a_directory/another_file")->getSize(), 22);
  }
  ClearFileSystemRegistry();
  ReleaseItemStatusNames();
}
