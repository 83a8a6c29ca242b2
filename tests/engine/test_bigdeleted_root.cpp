// The deleted-files scan of sparse FAT32, exFAT and NTFS volumes of 10 GiB
// (tests/fixtures/big_deleted.sh, in a tmpfs) whose removed files lie past
// byte 4 GiB (one across it on FAT32 and exFAT): the removed files listed
// are those fls -d lists, path for path with the sizes fls shows, and each
// reads and saves as icat reads it; no ERROR or WARNING line.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "foundation/paths.h"
#include "fs/ntfs/ntfsvolume.h"
#include "quietscantestutil.h"
#include "tests/common/bigmedia.h"
#include "tests/common/logcapture.h"
#include "tests/common/unixkit.h"
#include "tsksavetestutil.h"

using namespace vantrel;

namespace {

struct BigDeleted {
  const char* image;
  TFileSystemKind fs;
  void (*registration)();
};
void PrintTo(const BigDeleted& d, std::ostream* os) { *os << d.image; }

class BigDeletedScan : public vantrel::testing::BigMediaTest<BigDeleted> {
 protected:
  static void SetUpTestSuite() {
    buildMedia(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/big_deleted.sh", "1G");
  }
};

// Every file below item by path ("/"-separated), deleted or not.
void collectFiles(TVolumeItem* item, const std::string& prefix, std::map<std::string, TVolumeItem*>& out,
                  int depth = 0) {
  if (depth > 12) return;
  if (item->needsChildren()) item->addChildren(0);
  for (uint32_t i = 0; i < item->children.count(); ++i) {
    TVolumeItem* c = item->children.get(i);
    const std::string path = prefix + "/" + c->getName();
    if (c->isContainer())
      collectFiles(c, path, out, depth + 1);
    else
      out[path] = c;
  }
}

// The removed files fls -d lists (not folders), by path: inode and size.
std::map<std::string, std::pair<std::string, int64_t>> flsRemovedFiles(const std::string& image) {
  std::map<std::string, int64_t> sizes;
  for (const auto& [path, row] : enginetest::tsksave::flsRows(image, "", ""))
    if (row.deleted) sizes[path] = row.size;
  std::map<std::string, std::pair<std::string, int64_t>> out;
  std::istringstream lines(vantrel::unixkit::toolOutput({"fls", "-r", "-d", "-p", image}));
  for (std::string line; std::getline(lines, line);) {
    // "r/r * 65-128-2:\tpath"; "-/r" where the name no longer says what it is.
    const size_t tab = line.find(":\t");
    if (line.size() < 4 || line[2] != 'r' || tab == std::string::npos) continue;
    const std::string path = line.substr(tab + 2);
    if (path.find('$') != std::string::npos) continue;
    std::string inode = line.substr(4, tab - 4);
    if (inode.rfind("* ", 0) == 0) inode = inode.substr(2);
    out[path] = {inode, sizes.count(path) ? sizes[path] : -1};
  }
  return out;
}

}  // namespace

TEST_P(BigDeletedScan, RemovedFilesPast4GiBListWithFlsSizesAndSaveIcatBytes) {
  const BigDeleted& d = GetParam();
  const std::string image = media_->file(d.image);
  vantrel::unixkit::ImageUnchanged unchanged(image);
  const auto fls = flsRemovedFiles(image);
  ASSERT_EQ(fls.size(), 4u);
  // The program's resources lie beside it.
  SetExePath(std::string(VANTREL_BINARY_DIR) + "/app/vantrel");
  vantrel::testing::LogCapture log;
  TRawFileDisk disk(image);
  ASSERT_TRUE(disk.open(false));
  enginetest::QuietScan scan;
  ASSERT_NO_FATAL_FAILURE(scan.run(&disk, FileSystemBit(d.fs), scanDeletedFiles));
  TVolumeItem* root = scan.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  std::map<std::string, TVolumeItem*> files;
  collectFiles(root, "", files);
  // Below the volume's own folder, the removed ones.
  std::map<std::string, TVolumeItem*> removed;
  for (const auto& [path, item] : files)
    if (item->isDeleted()) removed[path.substr(path.find('/', 1) + 1)] = item;
  std::map<std::string, int64_t> ours, theirs;
  for (const auto& [path, item] : removed) ours[path] = item->getFileSize();
  for (const auto& [path, row] : fls) theirs[path] = row.second;
  EXPECT_EQ(ours, theirs);
  for (const auto& [path, row] : fls) {
    SCOPED_TRACE(path);
    const auto it = removed.find(path);
    if (it == removed.end()) continue;
    const std::string want = vantrel::unixkit::toolOutput({"icat", image, row.first});
    ASSERT_EQ(static_cast<int64_t>(want.size()), row.second);
    const std::string folder = media_->scratch() + "/saved";
    std::filesystem::create_directory(folder);
    vantrel::unixkit::expectReadAndSaved(it->second, want, folder);
    std::filesystem::remove_all(folder);
  }
  EXPECT_EQ(vantrel::testing::problemLines(log), "");
  scan.release();
  disk.close();
  SetExePath("");
}

INSTANTIATE_TEST_SUITE_P(Volumes, BigDeletedScan,
                         ::testing::Values(BigDeleted{"fat32.img", fsFAT, [] { fat::registerFS(); }},
                                           BigDeleted{"exfat.img", fsExFAT, [] { exfatvolume::registerFS(); }},
                                           BigDeleted{"ntfs.img", fsNTFS, [] { ntfsvolume::registerFS(); }}),
                         [](const ::testing::TestParamInfo<BigDeleted>& i) {
                           return std::string(i.param.image).substr(0, std::string(i.param.image).find('.'));
                         });
