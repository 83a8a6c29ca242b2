// An exFAT volume of 3 TiB with 128 KiB clusters (mkfs.exfat; sparse, in a
// tmpfs) whose files exfat-fuse put past byte 2 TiB, sector 2^32
// (tests/fixtures/big_exfat.sh): a folder of 1,500 names, files appended to
// in turns, a file of 4 GiB + 123 bytes, and files and a folder removed. The
// tree equals fls path for path with sizes and the bytes tsk_recover writes,
// and saves so (the removed entries beside); no ERROR or WARNING line. (A
// deleted-files scan reads the whole 3 TiB, nearly four minutes: too long
// for a test; run once, it found what fls lists as deleted.)
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "exfatscantestutil.h"
#include "fs/exfat/exfatvolume.h"
#include "tests/common/bigmedia.h"
#include "tests/common/unixkit.h"

using namespace vantrel;
using namespace vantrel::unixkit;

namespace {

class ExfatBig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() == 0)
      media_ = std::make_unique<vantrel::testing::BigMedia>(
          std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/big_exfat.sh", "8G");
  }
  static void TearDownTestSuite() { media_.reset(); }
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_TRUE(media_->failure.empty()) << media_->failure;
    image_ = media_->file("big.img");
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  static std::unique_ptr<vantrel::testing::BigMedia> media_;
  std::string image_;
};

std::unique_ptr<vantrel::testing::BigMedia> ExfatBig::media_;

// A recursive fls from the root walks The Sleuth Kit's orphan search over
// the whole FAT, minutes on this volume: the oracle lists the root alone and
// each top-level folder by its inode, and tsk_recover writes each folder's
// files by its inode (icat the root's).
struct FlsEntry {
  bool folder = false;
  bool deleted = false;
  std::string inode;
};
std::map<std::string, FlsEntry> flsEntries(const std::string& image, const std::string& dir = "",
                                           const std::string& prefix = "") {
  std::map<std::string, FlsEntry> out;
  std::vector<std::string> args = {"fls", "-p"};
  if (!dir.empty()) args.push_back("-r");
  args.push_back(image);
  if (!dir.empty()) args.push_back(dir);
  std::istringstream lines(toolOutput(args));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line[0] == 'v' || line[0] == 'V') continue;
    const std::string path = line.substr(tab + 1);
    if (path[0] == '$' || path.find("(Volume Label Entry)") != std::string::npos) continue;
    FlsEntry e;
    e.folder = line[0] == 'd' || line[2] == 'd';
    e.deleted = line.find(" * ") != std::string::npos;
    const size_t colon = line.rfind(':', tab);
    const size_t space = line.rfind(' ', colon);
    e.inode = line.substr(space + 1, colon - space - 1);
    out[prefix + path] = e;
    if (dir.empty() && e.folder && !e.deleted) {
      auto below = flsEntries(image, e.inode, path + "/");
      out.insert(below.begin(), below.end());
    }
  }
  return out;
}

}  // namespace

TEST_F(ExfatBig, TreeAndSaveEqualFlsAndTskRecover) {
  vantrel::testing::ImageUntouched guard(image_);
  const auto fls = flsEntries(image_);
  Tree oracle;
  std::vector<std::string> deleted;
  for (const auto& [path, e] : fls) {
    if (e.deleted) {
      deleted.push_back(path);
      continue;
    }
    oracle[path].folder = e.folder;
    if (!e.folder && path.find('/') == std::string::npos) {
      int64_t length = 0;
      oracle[path].sha256 = vantrel::testing::outputSha256({"icat", image_, e.inode}, &length);
      oracle[path].size = length;
    }
  }
  ASSERT_GT(oracle.size(), 1500u);
  for (const auto& [path, e] : fls) {
    if (!e.folder || e.deleted || path.find('/') != std::string::npos) continue;
    const std::string out = media_->scratch() + "/recovered";
    std::filesystem::create_directory(out);
    toolOutput({"tsk_recover", "-a", "-d", e.inode, image_, out});
    const Tree recovered = manifestOfFolder(out);
    std::filesystem::remove_all(out);
    for (auto& [p, r] : oracle) {
      if (r.folder || p.rfind(path + "/", 0) != 0) continue;
      ASSERT_TRUE(recovered.count(p.substr(path.size() + 1))) << p;
      r.size = recovered.at(p.substr(path.size() + 1)).size;
      r.sha256 = recovered.at(p.substr(path.size() + 1)).sha256;
    }
  }
  EXPECT_EQ(oracle["high/huge.bin"].size, (int64_t{4} << 30) + 123);
  const std::string saved = media_->scratch() + "/saved";
  std::filesystem::create_directory(saved);
  Tree ours;
  ASSERT_NO_FATAL_FAILURE(vantrel::testing::visitOpenedDisk(
      image_, TReaderModule::exFAT, &exfatvolume::registerFS, fsExFAT, [&](TVolumeItem* root) {
        vantrel::testing::dumpTreeHashed(root, ours);
        EXPECT_EQ(saveTree(root, saved), 0);
      }));
  CompareOptions o;
  o.ids = false;
  o.times = false;
  EXPECT_EQ(compareTrees(ours, oracle, o), "");
  std::string savedRoot;
  for (const auto& e : std::filesystem::directory_iterator(saved)) savedRoot = e.path().string();
  ASSERT_FALSE(savedRoot.empty());
  const Tree want = savedNames(oracle);
  // The save writes the removed entries the tree lists beside the live ones.
  Tree savedTree = manifestOfFolder(savedRoot);
  for (const std::string& path : deleted) {
    EXPECT_EQ(savedTree.erase(savedName(path)), 1u) << path;
  }
  EXPECT_EQ(compareTrees(savedTree, want, o), "");
  std::filesystem::remove_all(saved);
}
