// Files the kernel's ntfs3 driver compressed (tests/fixtures/
// ntfs_kernel_compressed.sh: mkntfs -C, so every file below the root is
// written compressed, at 4 KiB and 512-byte clusters). The user's road: the
// image opened in the disk manager, mounted by the engine's automount, its
// folders opened, everything saved by the engine's save. The listing equals
// fls path for path; every saved file equals icat and the bytes the volume was
// filled from; the files the driver deleted come back, by record number, from
// the deleted-files scan with those bytes too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "foundation/bytes.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ntfsscantestutil.h"
#include "ntfstestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using vantrel::testing::TempDir;

namespace {

const std::string& compressedFixtures(std::string* error = nullptr) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ntfs_kernel_compressed.sh", "ntfskernelcomp", failure);
  if (error) *error = failure;
  return dir;
}

// The log lines of level ERROR or WARNING, one a line.
std::string problems(const vantrel::testing::LogCapture& log) {
  std::string text;
  for (const auto& [level, line] : log.lines())
    if (level == TLogLevel::ERROR || level == TLogLevel::WARNING) text += line + "\n";
  return text;
}

class NtfsKernelCompressed : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = compressedFixtures(&error);
    ASSERT_TRUE(error.empty()) << error;
    image_ = dir_ + "/" + GetParam();
    if (std::filesystem::exists(image_ + ".skip")) GTEST_SKIP() << readWholeFile(image_ + ".skip");
    ASSERT_TRUE(std::filesystem::exists(image_)) << readWholeFile(image_ + ".err");
  }
  std::string source(const std::string& path) const { return readWholeFile(dir_ + "/compressed.tree/" + path); }
  std::string dir_;
  std::string image_;
};

TEST_P(NtfsKernelCompressed, ListAndSaveEqualFlsIcatAndTheTree) {
  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  {
    vantrel::testing::LogCapture log;
    TDiskManager manager;
    std::unique_ptr<TVolume> volume = automountImage(manager, image_);
    ASSERT_NE(volume, nullptr);
    std::map<std::string, TVolumeItem*> tree;
    collectOpened(volume->RootItem(), "", tree);
    std::map<std::string, FlsEntry> fls;
    for (const FlsEntry& e : runFls(image_))
      if (e.path[0] != '$' && !e.deleted && e.path.find(':') == std::string::npos) fls[e.path] = e;
    std::set<std::string> ours, theirs;
    for (const auto& [path, item] : tree) ours.insert(path);
    for (const auto& [path, e] : fls) theirs.insert(path);
    EXPECT_EQ(ours, theirs);
    // The driver wrote the files compressed, as the fixture means it to.
    auto* big = dynamic_cast<TNTFSVolumeItem*>(tree["comp/text_1000000.txt"]);
    ASSERT_NE(big, nullptr);
    EXPECT_NE(big->GetAttributeFlags() & 0x800, 0) << big->getAttributesText();

    TempDir tmp;
    int32_t errors = -1;
    saveAll(volume->RootItem(), tmp.path, errors);
    EXPECT_EQ(errors, 0);
    int compared = 0;
    for (const auto& [path, e] : fls) {
      SCOPED_TRACE(path);
      auto it = tree.find(path);
      if (it == tree.end()) continue;
      EXPECT_EQ(it->second->isContainer(), e.folder);
      if (e.folder) continue;
      EXPECT_EQ(it->second->getFileSize(), e.size);
      const std::string saved = readWholeFile(tmp.path + "/" + path);
      EXPECT_TRUE(saved == toolOutput({"icat", image_, e.address})) << saved.size() << " bytes saved";
      // The symbolic links are reparse points without data; the files have the tree's bytes.
      if (!std::filesystem::is_symlink(dir_ + "/compressed.tree/" + path)) {
        EXPECT_TRUE(saved == source(path)) << saved.size() << " bytes saved";
        ++compared;
      }
    }
    EXPECT_EQ(compared, 68);
    EXPECT_EQ(problems(log), "");
    volume.reset();
  }
  ClearFileSystemRegistry();
}

// ntfs3 takes the names out of the records it frees: the deleted-files scan
// lists them by number, each with the bytes of one file of gone/.
TEST_P(NtfsKernelCompressed, DeletedFilesComeBackWithTheirBytes) {
  NtfsScanLog scanLog;
  registerLoggedReader(scanLog);
  {
    TRawFileDisk disk(image_, 512);
    NtfsScan scan(&disk);
    // From here on: the engine looks for resources of other scans when it is made.
    vantrel::testing::LogCapture log;
    scan.run();
    const std::map<std::string, TNTFSVolumeItem*> items = deletedItems(scan);
    std::multiset<std::string> found;
    for (const auto& [path, item] : items)
      if (path.rfind("$Orphaned/MFT ", 0) == 0 && !item->isContainer()) found.insert(itemData(*item));
    for (const char* name : {"g1.txt", "g2.txt", "g3.txt", "small.txt"}) {
      const std::string bytes = source(std::string("gone/") + name);
      EXPECT_EQ(found.count(bytes), 1u) << name << " (" << bytes.size() << " bytes) not among " << found.size();
    }
    EXPECT_EQ(problems(log), "");
  }
  ClearFileSystemRegistry();
}

// The volume's first sixteen MFT records zeroed ($MFT's, the root folder's
// among them): the lost-files scan mounts it through $MFTMirr and meets the
// records of its files on the disk before that. ntfs3 writes the older
// record header, which holds no record number, so such a record is known by
// its place in the MFT; each file is listed once, as its folder's index
// lists it, never a second time as "<name>_0001" beside it. The tree equals
// fls of the undamaged image path for path, every file with icat's bytes.
TEST_P(NtfsKernelCompressed, LostFilesScanWithoutTheFirstMftRecordsListsEachFileOnce) {
  std::vector<uint8_t> bytes = fileBytes(image_);
  const int64_t clusterSize = static_cast<int64_t>(Get16(bytes.data() + 0x0B)) * bytes[0x0D];
  const int64_t mftAt = static_cast<int64_t>(Get64(bytes.data() + 0x30)) * clusterSize;
  ASSERT_LE(mftAt + 16 * 1024, static_cast<int64_t>(bytes.size()));
  // A record the driver wrote: the older header (update sequence at 0x2A), without a number.
  ASSERT_EQ(std::memcmp(&bytes[mftAt + 16 * 1024], "FILE", 4), 0);
  std::fill(bytes.begin() + mftAt, bytes.begin() + mftAt + 16 * 1024, 0);
  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  // The engine scans a disk nothing mounts on through an unmounted exFAT volume.
  exfatvolume::registerFS();
  {
    auto disk = std::make_unique<TMemoryDisk>(std::move(bytes));
    disk->setWhole(true);
    vantrel::testing::LogCapture log;
    NtfsScan scan(disk.get(), scanLostFiles);
    scan.run();
    const std::vector<TVolumeItem*> roots = scan.ntfsRoots();
    ASSERT_EQ(roots.size(), 1u) << log.dump();
    EXPECT_EQ(roots[0]->volume->DiskOffset, 0);
    expectTreeEqualsFls(roots[0], image_, 60);
  }
  ClearFileSystemRegistry();
}

INSTANTIATE_TEST_SUITE_P(Clusters, NtfsKernelCompressed, ::testing::Values("kc4k.img", "kc512.img"),
                         [](const auto& info) {
                           const std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
