// A ZFS pool of one sparse member of 3 TiB that zfs-fuse wrote
// (tests/fixtures/big_zfs.sh; in a tmpfs; compression off): a file of 5 GiB
// with data at its start, across the 4 GiB mark and at its end, and forty
// folders with a file each. The pool mounts with every file listed at its
// size and read with the source's SHA-256, and the save writes the same
// bytes; no ERROR or WARNING line.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "disk/cacheddisk.h"
#include "disk/rawfiledisk.h"
#include "tests/common/bigmedia.h"
#include "tests/common/logcapture.h"
#include "tests/zfs/zfspools.h"

using namespace vantrel;
using namespace vantrel::unixkit;
using namespace vantrel::zfs::testing;

namespace {

class ZfsBig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() == 0)
      media_ = std::make_unique<vantrel::testing::BigMedia>(
          std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/big_zfs.sh", "7G");
  }
  static void TearDownTestSuite() { media_.reset(); }
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_TRUE(media_->failure.empty()) << media_->failure;
    zfsvolume::registerFS();
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  static std::unique_ptr<vantrel::testing::BigMedia> media_;
};

std::unique_ptr<vantrel::testing::BigMedia> ZfsBig::media_;

}  // namespace

TEST_F(ZfsBig, FileOf5GiBAndTheRestReadAndSaveWhole) {
  std::map<std::string, std::pair<int64_t, std::string>> listed;  // size, SHA-256
  {
    std::istringstream lines(readWholeFile(media_->file("big.list")));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      int64_t size = 0;
      std::string sha, path;
      f >> size >> sha;
      std::getline(f >> std::ws, path);
      listed[path] = {size, sha};
    }
  }
  ASSERT_EQ(listed.size(), 41u);
  ASSERT_EQ(listed["huge.bin"].first, int64_t{5} << 30);

  const std::string image = media_->file("big.img");
  vantrel::testing::ImageUntouched guard(image);
  vantrel::testing::LogCapture log;
  TRawFileDisk member(image, 512);
  ASSERT_TRUE(member.open(false));
  TCachedDisk cache(&member, 4 << 20, 64 << 10);
  TFileSystemKind kind = fsNone;
  auto volume = automountZfs(&cache, kind);
  ASSERT_TRUE(volume);
  EXPECT_EQ(kind, fsZFS);
  Tree tree;
  vantrel::testing::dumpTreeHashed(volume->RootItem(), tree);
  std::map<std::string, std::pair<int64_t, std::string>> ours;
  std::multiset<std::pair<int64_t, std::string>> wanted;
  for (const auto& [path, e] : tree) {
    if (e.folder) continue;
    ours[path] = {e.size, e.sha256};
    wanted.emplace(e.size, e.sha256);
  }
  EXPECT_EQ(ours, listed);

  const std::string saved = media_->scratch() + "/saved";
  std::filesystem::create_directory(saved);
  EXPECT_EQ(saveTree(volume->RootItem(), saved), 0);
  std::multiset<std::pair<int64_t, std::string>> got;
  for (const auto& [path, e] : manifestOfFolder(saved))
    if (!e.folder) got.emplace(e.size, e.sha256);
  EXPECT_EQ(got, wanted);
  std::filesystem::remove_all(saved);
  volume.reset();
  EXPECT_EQ(vantrel::testing::problemLines(log), "");
}
