// The FAT reader on a disk nobody here made: Debian's forensics-samples
// fs.vfat, an MBR disk whose FAT32 partition (mkfs.fat) a 2020 kernel's vfat
// driver filled, after which every folder whose name ends in "2" was
// removed. The Sleuth Kit is the oracle: every path, live or deleted, as fls
// lists it with its kind and size, every file's bytes as icat reads them.
// The tests skip when the package is not installed (scripts/setup installs it).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "disk/disks.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/scantype.h"
#include "fatscansession.h"
#include "fattestutil.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "tests/common/unixkit.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

const std::string kSample = "/usr/share/forensics-samples/fs.vfat.xz";
const std::string kOriginals = "/usr/share/forensics-samples/original-files";
constexpr int64_t kStart = 2048;  // the FAT32 partition's first sector

std::string dataOf(TVolumeItem& item) {
  TMemoryStream out;
  EXPECT_TRUE(item.SaveFileToStream(out)) << item.Name;
  return out.text();
}

class FatSampleDisk : public FatFamilyImages<int> {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kSample)) GTEST_SKIP() << kSample << " is not installed (forensics-samples-vfat)";
    FatFamilyImages<int>::SetUp();
    image_ = tmp_.file("disk.img");
    std::string out;
    ASSERT_EQ(runProgram({"sh", "-c", "xz -dc '" + kSample + "' > '" + image_ + "'"}, out), 0) << out;
    fls_ = runFls(image_, kStart);
    ASSERT_GT(fls_.size(), 40u);
  }
  std::string icatOf(const std::string& path) {
    std::string out;
    std::string err;
    runProgram({"icat", "-o", std::to_string(kStart), image_, std::to_string(fls_.at(path).inode)}, out, &err);
    return out;
  }
  // The rows of a tree that differ from fls's paths, or whose bytes differ
  // from icat's; every file of the live tree is the one shipped beside the
  // disk (but for the two PNG files, whose time chunks the package's build
  // rewrote after the disk was made).
  // With allowOrphans, a deleted file fls lists nowhere but among its
  // orphan files may stand at its path when it is the shipped file there
  // (counted in placedOrphans).
  std::string differences(TVolumeItem* root, bool allowOrphans = false) {
    std::map<std::string, TVolumeItem*> items;
    collectMounted(root, "", items);
    PathTable ours;
    std::ostringstream diff;
    for (const auto& [path, item] : items) {
      if (!fls_.count(path) && allowOrphans && item->isDeleted() && !item->isContainer()) {
        // fls finds these among its orphan files only (under their short
        // names): they must be the files the package ships at that path.
        const std::string original = kOriginals + "/" + path;
        if (!std::filesystem::exists(original) || dataOf(*item) != readFile(original))
          diff << "not the shipped file: " << path << "\n";
        ++placedOrphans;
        continue;
      }
      ours[path] = {item->isContainer(), item->isDeleted(), item->isContainer() ? 0 : item->getFileSize()};
      if (item->isContainer() || !fls_.count(path)) continue;
      const std::string bytes = dataOf(*item);
      if (bytes != icatOf(path)) diff << "not icat's bytes: " << path << "\n";
      const std::string original = kOriginals + "/" + path;
      if (!item->isDeleted() && path.find(".png") == std::string::npos &&
          (!std::filesystem::exists(original) || bytes != readFile(original)))
        diff << "not the shipped file: " << path << "\n";
    }
    return diff.str() + pathDifferences(ours, pathTable(fls_));
  }

  int placedOrphans = 0;
  TempDir tmp_;
  std::string image_;
  std::map<std::string, FlsEntry> fls_;
};

}  // namespace

// Opened as the program opens an image file (the table's one partition):
// FAT32 with mkfs.fat's name; every path and every file's bytes as fls and
// icat give them, the removed folders and their files among them; the live
// tree saved through the engine gives the shipped files back. The log holds
// no ERROR or WARNING line, and the image is left as it was.
TEST_F(FatSampleDisk, BrowsedAndSavedAsTheSleuthKitReadsThem) {
  ProgramResources resources;
  LogCapture log;
  unixkit::ImageUnchanged unchanged(image_);
  {
    ImageSession session(image_);
    ASSERT_NE(session.volume, nullptr);
    ASSERT_NE(session.volume->fat(), nullptr);
    EXPECT_EQ(session.volume->fat()->fatType, TFatType::FAT32);
    TVolumeItem* root = session.engine().getRootItem();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(differences(root), "");

    TempDir saved;
    int live = 0;
    for (uint32_t i = 0; i < root->children.count(); ++i) {
      TVolumeItem* child = root->children.get(i);
      if (child->isDeleted()) continue;
      ++live;
      EXPECT_EQ(unixkit::saveTree(child, saved.path), 0) << child->Name;
    }
    EXPECT_EQ(live, 4);
    std::ostringstream wrong;
    int files = 0;
    for (const auto& [path, e] : fls_) {
      if (e.folder || e.deleted) continue;
      ++files;
      const std::string file = saved.path + "/" + unixkit::savedName(path);
      if (!std::filesystem::exists(file) || readFile(file) != icatOf(path)) wrong << path << "\n";
    }
    EXPECT_EQ(wrong.str(), "");
    EXPECT_EQ(files, 18);
  }
  const std::string problems = problemLines(log);
  EXPECT_TRUE(problems.empty()) << problems;
}

// The deleted-files and lost-files scans of the whole disk rebuild the one
// volume with every path fls lists and icat's bytes; with the partition table
// wiped, the lost-files scan still finds it, the same tree below it. The
// removed folder pic2 had two clusters; fls reaches its first only and lists
// the entries of its second as orphan files of short names: the scans put
// them back under pic2 with their long names and the shipped bytes. The log
// holds no ERROR or WARNING line.
TEST_F(FatSampleDisk, ScansRebuildTheVolumeWithAndWithoutTheTable) {
  ProgramResources resources;
  const std::string wiped = tmp_.file("wiped.img");
  std::string out;
  ASSERT_EQ(runProgram({"cp", "--sparse=always", image_, wiped}, out), 0) << out;
  {
    std::fstream f(wiped, std::ios::in | std::ios::out | std::ios::binary);
    f.write(std::string(512, '\0').data(), 512);
  }
  struct Case {
    const char* what;
    std::string image;
    TScanType type;
  };
  for (const Case& c : {Case{"deleted-files scan", image_, scanDeletedFiles},
                        Case{"lost-files scan", image_, scanLostFiles},
                        Case{"lost-files scan without the table", wiped, scanLostFiles}}) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    TRawFileDisk disk(c.image);
    ASSERT_TRUE(disk.open(false));
    {
      FatScanSession scan(&disk, c.type);
      ASSERT_TRUE(scan.attached);
      TVolumeItem* root = scan.engine.getRootItem();
      ASSERT_NE(root, nullptr);
      ASSERT_EQ(root->children.count(), 1u);
      placedOrphans = 0;
      EXPECT_EQ(differences(root->children.get(0), true), "");
      EXPECT_EQ(placedOrphans, 2);
    }
    const std::string problems = problemLines(log);
    EXPECT_TRUE(problems.empty()) << problems;
  }
}
