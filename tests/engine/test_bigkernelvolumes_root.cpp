// Volumes the Linux kernel's own drivers filled in a QEMU guest
// (tests/fixtures/big_kernel_volumes.sh; sparse, in a tmpfs): JFS and
// ReiserFS volumes of 3 TiB whose later files lie past byte 2 TiB, and an
// HFS Plus volume of 8 GiB with a file of 5 GiB across the 4 GiB mark and a
// file past byte 5 GiB. Every file the guest listed is listed with its size
// and bytes (MD5 as the guest read it; the 5 GiB file's SHA-256 rebuilt on
// the host) and saves with them; a ReiserFS file's first data block, as
// Properties shows it, is where its bytes lie; no ERROR or WARNING line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "fs/hfs/hfsvolume.h"
#include "fs/jfs/jfs_volume.h"
#include "fs/reiserfs/reiservolume.h"
#include "tests/common/bigmedia.h"
#include "tests/common/guestlist.h"
#include "tests/common/filebytes.h"
#include "tests/common/logcapture.h"
#include "tests/common/unixkit.h"

using namespace vantrel;
using namespace vantrel::unixkit;

namespace {

struct Kind {
  const char* name;  // <name>.img, <name>.list, <name>.where
  TFileSystemKind kind;
  void (*registration)();
  int farFiles;  // how many files at least lie past the mark
  int64_t mark;
  int64_t dataBlockSize;  // of the first data block Properties shows; 0: the reader shows none
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class BigKernelVolumes : public vantrel::testing::BigMediaTest<Kind> {
 protected:
  static void SetUpTestSuite() { buildMedia(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/big_kernel_volumes.sh", "8G", "big_kernel_volumes"); }
};

// The MD5 of a file item read in pieces ("" after a short read).
std::string itemMd5(TVolumeItem* item) {
  bool ok = false;
  const std::string data = readItem(item, ok);
  return ok ? vantrel::testing::md5Hex(data) : "";
}

// The guest's list of its files, "<size> <md5> ./<path>" a line: size and
// MD5 ("-" for the 5 GiB file) by path.
std::map<std::string, std::pair<int64_t, std::string>> guestFiles(const std::string& list) {
  std::map<std::string, std::pair<int64_t, std::string>> files;
  std::istringstream lines(readWholeFile(list));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    int64_t size = 0;
    std::string md5, path;
    f >> size >> md5;
    std::getline(f >> std::ws, path);
    files[path.substr(2)] = {size, md5};
  }
  return files;
}

}  // namespace

TEST_P(BigKernelVolumes, FilesFarIntoTheVolumeListReadAndSave) {
  const Kind& k = GetParam();
  const std::string image = media_->file(std::string(k.name) + ".img");
  // The guest's files: size and MD5 ("-" for the 5 GiB one).
  const auto listed = guestFiles(media_->file(std::string(k.name) + ".list"));
  ASSERT_GT(listed.size(), 1u);
  int far = 0;
  std::map<std::string, int64_t> where;  // of each file's first bytes in the image
  {
    std::istringstream lines(readWholeFile(media_->file(std::string(k.name) + ".where")));
    int64_t offset = 0;
    std::string path;
    while (lines >> offset && std::getline(lines >> std::ws, path)) {
      far += offset > k.mark;
      where[path] = offset;
    }
  }
  EXPECT_GE(far, k.farFiles) << "the writer put fewer files far into the volume than the test needs";
  const std::string bigSha256 = readWholeFile(media_->file("big.sha256")).substr(0, 64);

  vantrel::testing::ImageUntouched guard(image);
  vantrel::testing::LogCapture log;
  TRawFileDisk disk(image, 512);
  ASSERT_TRUE(disk.open(false));
  auto volume = mountAs(&disk, k.kind);
  ASSERT_NE(volume, nullptr);
  Tree tree;
  vantrel::testing::dumpTreeHashed(volume->RootItem(), tree);
  std::map<std::string, std::pair<int64_t, std::string>> ours;
  std::multiset<std::pair<int64_t, std::string>> wanted;
  for (const auto& [path, e] : tree) {
    if (e.folder || path.rfind(".reiserfs_priv", 0) == 0) continue;
    wanted.emplace(e.size, e.sha256);
    if (e.size > (int64_t{1} << 30)) {
      EXPECT_EQ(e.sha256, bigSha256) << path;
      ours[path] = {e.size, "-"};
    } else {
      ours[path] = {e.size, itemMd5(itemAt(volume->RootItem(), path))};
    }
  }
  EXPECT_EQ(ours, listed);
  // The first data block Properties shows is where the file's bytes lie.
  if (k.dataBlockSize > 0)
    for (const auto& [path, offset] : where) {
      TVolumeItem* item = itemAt(volume->RootItem(), path);
      ASSERT_NE(item, nullptr) << path;
      EXPECT_EQ(item->getDataOffset() * k.dataBlockSize, offset) << path;
    }

  // The save, file for file by size and bytes (the names' own tests check
  // the names).
  const std::string saved = media_->scratch() + "/saved";
  std::filesystem::create_directory(saved);
  EXPECT_EQ(saveTree(volume->RootItem(), saved), 0);
  std::multiset<std::pair<int64_t, std::string>> got;
  for (const auto& [path, e] : manifestOfFolder(saved))
    if (!e.folder && path.find(".reiserfs_priv") == std::string::npos) got.emplace(e.size, e.sha256);
  EXPECT_EQ(got, wanted);
  std::filesystem::remove_all(saved);
  volume.reset();
  disk.close();
  EXPECT_EQ(vantrel::testing::problemLines(log), "");
}

INSTANTIATE_TEST_SUITE_P(
    Big, BigKernelVolumes,
    ::testing::Values(Kind{"jfs", fsJFS, &jfs_volume::registerFS, 20, int64_t{2} << 40, 0},
                      Kind{"reiserfs", fsReiser, &reiservolume::registerFS, 20, int64_t{2} << 40, 4096},
                      Kind{"hfs", fsHFS, &hfsvolume::registerFS, 1, int64_t{5} << 30, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The HFS Plus volume with its primary header zeroed (a copy, sparse as
// well): the lost-files scan places the volume by the alternate header and
// rebuilds from the catalog's leaf nodes the 5 GiB file and the file past
// byte 5 GiB with their bytes; the scan logs no problem.
TEST_P(BigKernelVolumes, LostFilesScanOfTheHfsVolumeWithoutItsHeader) {
  if (GetParam().kind != fsHFS) GTEST_SKIP() << "the scan reads the whole volume: 3 TiB take minutes";
  const std::string copy = media_->scratch() + "/damaged.img";
  ASSERT_EQ(vantrel::testing::runChecked({"cp", "--sparse=always", media_->file("hfs.img"), copy}), 0);
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    const std::vector<char> zeros(512, 0);
    f.seekp(1024);
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(f.good());
  }
  const std::string bigSha256 = readWholeFile(media_->file("big.sha256")).substr(0, 64);
  const auto listed = guestFiles(media_->file("hfs.list"));
  ASSERT_EQ(listed.size(), 2u);
  vantrel::testing::scanVisit(copy, fsHFS, hfsvolume::registerFS, scanLostFiles, [&](TVolumeItem* root) {
    Tree tree;
    vantrel::testing::dumpTreeHashed(root, tree);
    std::map<std::string, std::pair<int64_t, std::string>> ours;
    for (const auto& [path, e] : tree) {
      if (e.folder) continue;
      const std::string name = path.substr(path.rfind('/') + 1);
      if (e.size > (int64_t{1} << 30)) {
        EXPECT_EQ(e.sha256, bigSha256) << path;
        ours[name] = {e.size, "-"};
      } else {
        ours[name] = {e.size, itemMd5(itemAt(root, path))};
      }
    }
    EXPECT_EQ(ours, listed);
  });
  std::filesystem::remove(copy);
}
