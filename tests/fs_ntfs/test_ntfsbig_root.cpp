// An NTFS volume of 3 TiB with 1 KiB clusters (mkntfs -Q; sparse, in a
// tmpfs) whose files ntfs-3g put past byte 2^41, past cluster 2^31
// (tests/fixtures/big_ntfs.sh): a folder of 1,500 names, files appended to in
// turns, a sparse file of 4 GiB + 123 bytes with data at its end, and files
// and a folder removed. The tree equals fls path for path with MFT numbers
// and sizes; the bytes of every file equal those tsk_recover writes, and
// icat's for the files past 2^31 clusters; the save writes the
// same; the deleted-files scan lists what fls lists as deleted; no ERROR or
// WARNING line.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "foundation/paths.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ntfsscantestutil.h"
#include "ntfstestutil.h"
#include "tests/common/bigmedia.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using namespace vantrel::unixkit;

namespace {

class NtfsBig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() == 0)
      media_ = std::make_unique<vantrel::testing::BigMedia>(
          std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/big_ntfs.sh", "8G");
  }
  static void TearDownTestSuite() { media_.reset(); }
  void SetUp() override {
    REQUIRE_ROOT();
    // The signature file of the raw scan, as the program finds it beside itself.
    SetExePath(std::string(VANTREL_BINARY_DIR) + "/app/vantrel");
    ASSERT_TRUE(media_->failure.empty()) << media_->failure;
    image_ = media_->file("big.img");
  }
  void TearDown() override {
    ClearFileSystemRegistry();
    SetExePath("");
  }

  // The bytes tsk_recover writes of every allocated file, written into the
  // tmpfs (the sparse file of 4 GiB among them) and hashed there.
  static Tree tskRecoverTree(const std::string& image) {
    const std::string out = media_->scratch() + "/recovered";
    std::filesystem::create_directory(out);
    ntfstest::toolOutput({"tsk_recover", "-a", image, out});
    Tree tree = manifestOfFolder(out);
    std::filesystem::remove_all(out);
    return tree;
  }
  static std::unique_ptr<vantrel::testing::BigMedia> media_;
  std::string image_;
};

std::unique_ptr<vantrel::testing::BigMedia> NtfsBig::media_;

}  // namespace

TEST_F(NtfsBig, TreeBytesAndSaveEqualFlsAndIcat) {
  vantrel::testing::ImageUntouched guard(image_);
  Tree oracle;
  for (const FlsEntry& e : runFls(image_)) {
    if (e.path[0] == '$' || e.path.find(':') != std::string::npos || e.deleted) continue;
    TreeEntry& t = oracle[e.path];
    t.folder = e.folder;
    t.id = e.mftNo;
    if (!e.folder) t.size = e.size;
  }
  ASSERT_GT(oracle.size(), 1500u);
  const Tree mounted = tskRecoverTree(image_);
  for (auto& [path, e] : oracle)
    if (!e.folder && mounted.count(path)) e.sha256 = mounted.at(path).sha256;
  // The files past cluster 2^31, by icat.
  for (const std::string path : {"high/huge.bin", "high/a.bin", "high/frag/a.bin", "high/frag/b.bin"}) {
    ASSERT_TRUE(oracle.count(path)) << path;
    int64_t length = 0;
    const std::string icat = vantrel::testing::outputSha256({"icat", image_, std::to_string(oracle[path].id)}, &length);
    EXPECT_EQ(icat, oracle[path].sha256) << path;
    EXPECT_EQ(length, oracle[path].size) << path;
  }
  EXPECT_EQ(oracle["high/huge.bin"].size, (int64_t{4} << 30) + 123);

  const std::string saved = media_->scratch() + "/saved";
  std::filesystem::create_directory(saved);
  Tree ours;
  ASSERT_NO_FATAL_FAILURE(vantrel::testing::visitOpenedDisk(
      image_, TReaderModule::NTFS, &ntfsvolume::registerFS, fsNTFS, [&](TVolumeItem* root) {
        vantrel::testing::dumpTreeHashed(root, ours);
        EXPECT_EQ(saveTree(root, saved), 0);
      }));
  for (auto it = ours.begin(); it != ours.end();) it = it->first[0] == '$' ? ours.erase(it) : std::next(it);
  CompareOptions noTimes;
  noTimes.times = false;
  EXPECT_EQ(compareTrees(ours, oracle, noTimes), "");
  std::string savedRoot;
  for (const auto& e : std::filesystem::directory_iterator(saved)) savedRoot = e.path().string();
  ASSERT_FALSE(savedRoot.empty());
  Tree savedTree = manifestOfFolder(savedRoot);
  for (auto it = savedTree.begin(); it != savedTree.end();)
    it = it->first[0] == '$' ? savedTree.erase(it) : std::next(it);
  const Tree want = savedNames(oracle);
  CompareOptions o;
  o.ids = false;
  o.times = false;
  EXPECT_EQ(compareTrees(savedTree, want, o), "");
  std::filesystem::remove_all(saved);
}

// The deleted-files scan lists, below their folders, the names fls lists as
// deleted, and warns of nothing.
TEST_F(NtfsBig, DeletedFilesScanListsWhatFlsListsAsDeleted) {
  vantrel::testing::ImageUntouched guard(image_);
  std::map<std::string, int64_t> fls;
  for (const FlsEntry& e : runFls(image_))
    if (e.deleted && e.path[0] != '$' && e.path.find(':') == std::string::npos) fls[e.path] = e.mftNo;
  EXPECT_TRUE(fls.count("high/gone/inner.bin"));
  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  vantrel::testing::LogCapture log;
  TRawFileDisk disk(image_, 512);
  ASSERT_TRUE(disk.open(false));
  NtfsScan scan(&disk, scanDeletedFiles);
  scan.run();
  TVolumeItem* root = scan.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  TVolumeItem* deletedRoot = nullptr;
  for (const auto& v : scan.engine.FVolumes)
    if (v->RootItem() && root->hasChild(v->RootItem()) && v.get() != scan.engine.FVolume.get())
      deletedRoot = v->RootItem();
  ASSERT_NE(deletedRoot, nullptr) << log.dump().substr(0, 4000);
  std::map<std::string, TNTFSVolumeItem*> items;
  collectTree(deletedRoot, "", items);
  std::map<std::string, int64_t> ours;
  for (const auto& [path, item] : items)
    if (item->isDeleted()) ours[path] = item->getID();
  EXPECT_EQ(ours, fls);
  EXPECT_EQ(vantrel::testing::problemLines(log), "");
  // The removed file's bytes, as icat reads them.
  ASSERT_TRUE(items.count("high/gone/inner.bin"));
  EXPECT_TRUE(itemData(*items["high/gone/inner.bin"]) ==
              ntfstest::toolOutput({"icat", image_, std::to_string(fls["high/gone/inner.bin"])}));
}
