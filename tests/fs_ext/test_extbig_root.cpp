// An ext4 volume of 20 TiB (mke2fs -O 64bit -T huge, flex_bg; sparse, in a
// tmpfs) whose files the kernel put past block 2^32, with a folder of 1,500
// names, files appended to in turns, a sparse file of 4 GiB + 123 bytes with
// data at its end, files and a folder removed, and a file debugfs wrote
// (tests/fixtures/big_ext.sh). The kernel and debugfs are the oracles: The
// Sleuth Kit (4.11) cuts block numbers past 2^32 and lists nothing in such a
// folder. The tree equals the kernel's read-only mount path for path with
// inode numbers, sizes and bytes, and saves so; the deleted-files scan lists
// what debugfs lists as deleted whose inode keeps a size; no ERROR or
// WARNING line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "extscantestutil.h"
#include "exttestutil.h"
#include "tests/common/bigmedia.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

class ExtBig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() == 0)
      media_ = std::make_unique<vantrel::testing::BigMedia>(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/big_ext.sh",
                                                            "8G");
  }
  static void TearDownTestSuite() { media_.reset(); }
  void SetUp() override {
    REQUIRE_ROOT();
    ASSERT_TRUE(media_->failure.empty()) << media_->failure;
    image_ = media_->file("big.img");
    struct stat st {};
    ASSERT_EQ(::stat(image_.c_str(), &st), 0);
    before_ = st.st_ctim;
  }
  // The image is never written (its bytes are too many to hash: its change time stands for them).
  void TearDown() override {
    struct stat st {};
    if (!image_.empty() && ::stat(image_.c_str(), &st) == 0) {
      EXPECT_TRUE(st.st_ctim.tv_sec == before_.tv_sec && st.st_ctim.tv_nsec == before_.tv_nsec) << "image changed";
    }
    ClearFileSystemRegistry();
  }

  // The kernel's read-only mount of the image: paths, inode numbers, sizes, times and bytes.
  static Tree kernelTree(const std::string& image) {
    vantrel::testing::TempDir point("big-ext-oracle");
    vantrel::testing::Mount m(image, point.path, "loop,ro,noload");
    EXPECT_TRUE(m.ok());
    Tree tree = manifestOfFolder(point.path);
    for (auto& [path, e] : tree) {
      struct stat st {};
      ::lstat((point.path + "/" + path).c_str(), &st);
      e.id = static_cast<int64_t>(st.st_ino);
    }
    return tree;
  }

  static std::unique_ptr<vantrel::testing::BigMedia> media_;
  std::string image_;
  timespec before_{};
};

std::unique_ptr<vantrel::testing::BigMedia> ExtBig::media_;

}  // namespace

// Opened as the program opens a disk: every path, inode number, size, time
// and byte as the kernel gives them, and the save of the whole tree writes
// the same bytes under the same paths.
TEST_F(ExtBig, TreeAndSaveEqualTheKernelsPastBlock2To32) {
  Tree kernel = kernelTree(image_);
  ASSERT_TRUE(kernel.count("high/huge.bin"));
  EXPECT_EQ(kernel["high/huge.bin"].size, (int64_t{4} << 30) + 123);
  EXPECT_GT(kernel.size(), 1500u);
  const std::string saved = media_->scratch() + "/saved";
  std::filesystem::create_directory(saved);
  Tree ours;
  ASSERT_NO_FATAL_FAILURE(visitAutomountedRoot(image_, [&](TVolumeItem* root) {
    DumpOptions o;
    o.withData = false;
    dumpTree(root, ours, o);
    for (auto& [path, e] : ours)
      if (!e.folder) e.sha256 = vantrel::testing::itemSha256(itemAt(root, path));
    EXPECT_EQ(saveTree(root, saved), 0);
  }));
  EXPECT_EQ(compareTrees(ours, kernel), "");
  std::string savedRoot;
  for (const auto& e : std::filesystem::directory_iterator(saved)) savedRoot = e.path().string();
  ASSERT_FALSE(savedRoot.empty());
  Tree savedTree = manifestOfFolder(savedRoot);
  CompareOptions o;
  o.ids = false;
  o.times = false;
  EXPECT_EQ(compareTrees(savedTree, savedNames(kernel), o), "");
  std::filesystem::remove_all(saved);
}

// The deleted-files scan lists, by inode, each name debugfs lists as deleted
// in "high" whose inode still has a size, and warns of nothing.
TEST_F(ExtBig, DeletedFilesScanListsWhatDebugfsLists) {
  std::set<std::string> expected;
  std::istringstream lines(toolOutput({"debugfs", "-R", "ls -d -l /high", image_}));
  for (std::string line; std::getline(lines, line);) {
    const size_t open = line.find('<');
    if (open == std::string::npos) continue;
    const std::string inode = line.substr(open + 1, line.find('>') - open - 1);
    std::istringstream stat(toolOutput({"debugfs", "-R", "stat <" + inode + ">", image_}));
    for (std::string s; std::getline(stat, s);) {
      const size_t at = s.find("Size: ");
      if (at != std::string::npos && std::stoll(s.substr(at + 6)) > 0) expected.insert("inode " + inode);
    }
  }
  auto disk = openImage(image_);
  ASSERT_NE(disk, nullptr);
  ExtScan s(disk.get(), scanDeletedFiles);
  s.runQuietly();
  EXPECT_EQ(s.rootNames(), expected);
}
