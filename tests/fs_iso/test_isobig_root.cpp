// An ISO 9660 disc of 13 GiB written by xorriso at level 3 (sparse, in a
// tmpfs; tests/fixtures/big_iso.sh): a file of 4 GiB - 1 byte (the largest
// one extent holds), files of 4 GiB + 1 byte and 5 GiB in two extents each
// (data at their start, across the 4 GiB mark and at their end), and a folder
// whose files lie past byte 13 GiB. Each file is listed with the size the
// source had (The Sleuth Kit lists each extent as a file of its own: the
// sizes of a name's extents add up to ours), shows the first data block
// xorriso reports, reads back with the source's SHA-256 and saves so, one
// at a time; no ERROR or WARNING line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "tests/common/bigmedia.h"
#include "tests/common/guestlist.h"
#include "isotestutil.h"

using namespace vantrel;
using namespace vantrel::isotest;

namespace {

struct Source {
  std::string sha256;
  int64_t size = 0;
};

class IsoBig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() == 0)
      media_ = std::make_unique<vantrel::testing::BigMedia>(
          std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/big_iso.sh", "7G");
  }
  static void TearDownTestSuite() { media_.reset(); }
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_TRUE(media_->failure.empty()) << media_->failure;
    image_ = media_->file("big.iso");
    std::istringstream in(readText(media_->file("big.sums")));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      Source s;
      fields >> s.sha256 >> s.size;
      std::string path;
      std::getline(fields >> std::ws, path);
      sources_[path] = s;
    }
    ASSERT_EQ(sources_.size(), 6u);
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  static std::unique_ptr<vantrel::testing::BigMedia> media_;
  std::string image_;
  std::map<std::string, Source> sources_;
};

std::unique_ptr<vantrel::testing::BigMedia> IsoBig::media_;

// fls's files with the sizes istat gives each of their extents added up.
std::map<std::string, int64_t> tskSizes(const std::string& image) {
  std::map<std::string, int64_t> sizes;
  std::istringstream in(unixkit::toolOutput({"fls", "-r", "-p", image}));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("r/r ", 0) != 0) continue;
    const size_t colon = line.find(":\t");
    const std::string inode = line.substr(4, colon - 4);
    std::istringstream stat(unixkit::toolOutput({"istat", image, inode}));
    std::string field;
    int64_t size = -1;
    while (std::getline(stat, field))
      if (field.rfind("Size: ", 0) == 0) size = std::stoll(field.substr(6));
    sizes[line.substr(colon + 2)] += size;
  }
  return sizes;
}

}  // namespace

TEST_F(IsoBig, FilesAroundAndPast4GiBReadAndSaveWhole) {
  vantrel::testing::ImageUntouched guard(image_);
  std::map<std::string, int64_t> want;
  for (const auto& [path, s] : sources_) want[path] = s.size;
  EXPECT_EQ(tskSizes(image_), want);

  const std::string saved = media_->scratch() + "/saved";
  ASSERT_NO_FATAL_FAILURE(vantrel::testing::visitOpenedDisk(
      image_, TReaderModule::ISO9660, &isovolume::registerFS, fsISO, [&](TVolumeItem* root) {
        std::map<std::string, TVolumeItem*> items;
        collect(root, "", items);
        std::map<std::string, int64_t> sizes;
        for (const auto& [path, item] : items)
          if (!item->isContainer()) sizes[path] = item->getFileSize();
        EXPECT_EQ(sizes, want);
        // The first data block Properties shows (in the disk's 512-byte
        // sectors) is where xorriso put the file's first extent.
        std::istringstream lba(readText(media_->file("big.lba")));
        int64_t block = 0;
        std::string where;
        int placed = 0;
        while (lba >> block && std::getline(lba >> std::ws, where)) {
          ASSERT_TRUE(items.count(where)) << where;
          EXPECT_EQ(items[where]->getDataOffset(), block * 4) << where;
          ++placed;
        }
        EXPECT_EQ(placed, 6);
        for (const auto& [path, s] : sources_) {
          if (!items.count(path)) continue;
          TVolumeItem* item = items[path];
          EXPECT_EQ(vantrel::testing::itemSha256(item), s.sha256) << path;
          // Saved alone and dropped again: the tmpfs holds one at a time.
          std::filesystem::create_directory(saved);
          EXPECT_EQ(saveFolder(item, saved), 0) << path;
          std::string file;  // where the save put it, below the folders it makes
          for (const auto& e : std::filesystem::recursive_directory_iterator(saved))
            if (e.is_regular_file()) file = e.path().string();
          EXPECT_EQ(std::filesystem::path(file).filename(), unixkit::savedName(std::filesystem::path(path).filename()));
          std::error_code ec;
          EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(file, ec)), s.size) << path;
          EXPECT_EQ(vantrel::testing::outputSha256({"cat", file}), s.sha256) << path;
          std::filesystem::remove_all(saved);
        }
      }));
}

// The disc with both volume descriptors zeroed (a copy, sparse as well): the
// lost-files scan finds the trees' roots as orphans, and the Joliet one
// holds every file at its size with the source's bytes, the files past
// 4 GiB in their extents; the scan logs no problem.
TEST_F(IsoBig, LostFilesScanRebuildsTheFilesPast4GiB) {
  const std::string copy = media_->scratch() + "/damaged.iso";
  ASSERT_EQ(vantrel::testing::runChecked({"cp", "--sparse=always", image_, copy}), 0);
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    const std::vector<char> zeros(2 * 2048, 0);
    f.seekp(16 * 2048);
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    ASSERT_TRUE(f.good());
  }
  vantrel::testing::scanVisit(copy, fsISO, isovolume::registerFS, scanLostFiles, [&](TVolumeItem* root) {
    std::map<std::string, TVolumeItem*> found;
    collect(root, "", found);
    std::string tree;  // the orphan whose tree holds the Joliet names
    for (const auto& [path, item] : found)
      if (path.size() > 14 && path.compare(path.size() - 13, 13, "/e late/x.bin") == 0)
        tree = path.substr(0, path.size() - 12);
    ASSERT_FALSE(tree.empty()) << "no Joliet tree among the orphans";
    for (const auto& [path, s] : sources_) {
      SCOPED_TRACE(path);
      ASSERT_TRUE(found.count(tree + path));
      TVolumeItem* item = found[tree + path];
      EXPECT_EQ(item->getFileSize(), s.size);
      EXPECT_EQ(vantrel::testing::itemSha256(item), s.sha256);
    }
  });
  std::filesystem::remove(copy);
}
