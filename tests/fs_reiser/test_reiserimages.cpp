// ReiserFS volumes written by the Linux driver (3.6, blocks of 4 KiB and
// 1 KiB, files deleted by the driver) listed, read and saved through the
// reader, and compared path for path with the make-image manifest; every
// folder entry compared with what debugreiserfs prints; and the mount's
// choice of superblock on volumes made by mkreiserfs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "engine/recoverysave.h"
#include "fs/reiserfs/reiseritems.h"
#include "reisertestutil.h"
#include "tests/common/countingdisk.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::reisertest;
using namespace vantrel::unixkit;
using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;

namespace {

// The kernel's hidden folder of extended attributes: on disk, not in the manifest.
const char* const kPrivate = ".reiserfs_priv";

class ReiserImages : public ReiserFixture {};

TEST_F(ReiserImages, KernelVolumesListAndReadAsTheirManifest) {
  const std::vector<std::string> images = kernelImages();
  if (images.empty()) GTEST_SKIP() << "no kernel-written image committed";
  for (const std::string& name : images) {
    SCOPED_TRACE(name);
    const std::string image = dir_ + "/" + name;
    ImageUnchanged guard(image);
    LogCapture log;
    Mounted m = mountReiser(image);
    ASSERT_NE(m.volume, nullptr);
    TVolumeItem* root = m.volume->RootItem();
    ASSERT_NE(root, nullptr);
    Tree ours;
    dumpWithMd5(root, ours);
    for (auto it = ours.begin(); it != ours.end();)
      it = it->first.rfind(kPrivate, 0) == 0 ? ours.erase(it) : std::next(it);
    const Manifest manifest = readManifest(image + ".manifest");
    ASSERT_GT(manifest.after.size(), 1600u);
    EXPECT_EQ(compareTrees(ours, manifestTree(manifest.after)), "");
    // The file of one full block and a tail, and the folder over several leaves.
    TVolumeItem* five = itemAt(root, "docs/five.bin");
    ASSERT_NE(five, nullptr);
    EXPECT_EQ(five->getFileSize(), 5000);
    EXPECT_NE(five->getDataOffset(), 0);
    TVolumeItem* many = itemAt(root, "many");
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->getChildrenCount(true), 1600);
    EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0) << log.dump();
  }
}

TEST_F(ReiserImages, EveryFolderEntryAsDebugreiserfsPrintsIt) {
  const std::vector<std::string> images = kernelImages();
  if (images.empty()) GTEST_SKIP() << "no kernel-written image committed";
  for (const std::string& name : images) {
    SCOPED_TRACE(name);
    const std::string image = dir_ + "/" + name;
    const DirEntrySet oracle = debugreiserfsEntries(image);
    // The "many" folder's entries fill several directory items in several leaves.
    ASSERT_GT(oracle.size(), 1600u);
    Mounted m = mountReiser(image);
    ASSERT_NE(m.volume, nullptr);
    DirEntrySet ours;
    readerEntries(m.volume->RootItem(), ours);
    EXPECT_EQ(ours, oracle);
  }
}

TEST_F(ReiserImages, SavedTreeHoldsTheManifestsBytes) {
  const std::vector<std::string> images = kernelImages();
  if (images.empty()) GTEST_SKIP() << "no kernel-written image committed";
  const std::string name = images.front();
  const std::string image = dir_ + "/" + name;
  ImageUnchanged guard(image);
  Mounted m = mountReiser(image);
  ASSERT_NE(m.volume, nullptr);
  TempDir target;
  TVolumeItem* root = m.volume->RootItem();
  root->addChildren(0);
  for (const char* top : {"docs", "keep", "many"}) {
    TVolumeItem* item = childNamed(root, top);
    ASSERT_NE(item, nullptr) << top;
    EXPECT_EQ(saveTree(item, target.path), 0) << top;
  }
  const Manifest manifest = readManifest(image + ".manifest");
  int files = 0;
  int folders = 0;
  namespace fs = std::filesystem;
  for (const auto& [path, e] : manifest.after) {
    // Saved names are made safe: blanks become "_".
    std::string safe = path;
    std::replace(safe.begin(), safe.end(), ' ', '_');
    const fs::path saved = fs::path(target.path) / safe;
    if (e.type == 'd') {
      EXPECT_TRUE(fs::is_directory(saved)) << path;
      // Its own modification time, which writing its files into it changed.
      struct stat st {};
      ASSERT_EQ(::stat(saved.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mtime, e.mtime) << path;
      ++folders;
    } else if (e.type == 'f') {
      ++files;
      // The times before the check below reads the file.
      struct stat st {};
      ASSERT_EQ(::stat(saved.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mtime, e.mtime) << path;
      EXPECT_EQ(md5Hex(readWholeFile(saved.string())), e.md5) << path;
    }
  }
  EXPECT_GT(files, 1600);
  EXPECT_GT(folders, 2);
}

TEST_F(ReiserImages, MkreiserfsVolumesOfBothFormatsMountEmpty) {
  for (const char* name : {"empty35.img", "empty36.img"}) {
    SCOPED_TRACE(name);
    const std::string image = dir_ + "/" + name;
    ImageUnchanged guard(image);
    Mounted m = mountReiser(image);
    ASSERT_NE(m.volume, nullptr);
    EXPECT_EQ(m.volume->Name, "");
    EXPECT_EQ(m.rfs()->blockSize(), 4096u);
    EXPECT_EQ(m.volume->getVolumeSize() * m.volume->getAllocBlockSize(), 8 << 20);
    EXPECT_TRUE(m.volume->isAllocationBlockUsed(0));
    TVolumeItem* root = m.volume->RootItem();
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->isContainer());
    root->addChildren(0);
    EXPECT_EQ(root->getChildrenCount(true), 0);
    // The same block through the cache is one block.
    EXPECT_EQ(m.rfs()->getBlock(m.rfs()->superBlock.rootBlock), m.rfs()->getBlock(m.rfs()->superBlock.rootBlock));
    EXPECT_EQ(m.rfs()->getBlock(m.rfs()->blockCount()), nullptr);
  }
}

// Copies an image to a new file in the folder.
std::string copyImage(const std::string& from, const std::string& folder, const std::string& name) {
  const std::string to = folder + "/" + name;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

TEST_F(ReiserImages, SuperBlockAt8KiBWinsAndLabelsAreCut) {
  TempDir tmp;
  const std::string image = copyImage(dir_ + "/empty36.img", tmp.path, "two-sb.img");
  // A copy of the superblock at 8 KiB with a 16-byte label and no zero byte.
  std::string sb(204, '\0');
  {
    std::ifstream in(image, std::ios::binary);
    in.seekg(65536);
    in.read(sb.data(), 204);
  }
  patch(image, 8192, sb.substr(0, 100) + "0123456789abcdef" + sb.substr(116));
  Mounted m = mountReiser(image);
  ASSERT_NE(m.volume, nullptr);
  EXPECT_EQ(m.rfs()->superBlockPos, 8192);
  EXPECT_EQ(m.volume->Name, "0123456789abcdef");
}

TEST_F(ReiserImages, VolumesOf4GiBAndMoreKeepTheirSize) {
  TempDir tmp;
  const std::string image = copyImage(dir_ + "/empty36.img", tmp.path, "big.img");
  std::filesystem::resize_file(image, 5ll << 30);  // sparse
  const uint32_t blocks = static_cast<uint32_t>((5ll << 30) / 4096);
  patch(image, 65536, std::string(reinterpret_cast<const char*>(&blocks), 4));
  Mounted m = mountReiser(image);
  ASSERT_NE(m.volume, nullptr);
  EXPECT_EQ(m.volume->getVolumeSize() * m.volume->getAllocBlockSize(), 5ll << 30);
}

TEST_F(ReiserImages, NoSuperBlockOrAnUnreadableRootDoesNotMount) {
  TempDir tmp;
  const std::string noSb = copyImage(dir_ + "/empty36.img", tmp.path, "nosb.img");
  patch(noSb, 65536 + 52, "XXXXXXXXX");
  EXPECT_EQ(mountReiser(noSb).volume, nullptr);
  const std::string badRoot = copyImage(dir_ + "/empty36.img", tmp.path, "badroot.img");
  const uint32_t beyond = 1u << 30;
  patch(badRoot, 65536 + 8, std::string(reinterpret_cast<const char*>(&beyond), 4));
  EXPECT_EQ(mountReiser(badRoot).volume, nullptr);
}

// A tree block is read once while it stays in the cache, and the names,
// stat data and tails in it come from that one read: listing the folder of
// 1,600 files and reading every one of them costs a read per tail and a
// few for the tree, not one per byte of a name.
TEST_F(ReiserImages, TreeBlocksAreReadOnceForNamesStatDataAndTails) {
  const std::vector<std::string> images = kernelImages();
  if (images.empty()) GTEST_SKIP() << "no kernel-written image committed";
  const std::string name = images.front();
  const std::string bytes = readWholeFile(dir_ + "/" + name);
  vantrel::testing::CountingDisk<TMemoryDisk> disk(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  ASSERT_TRUE(disk.open(false));
  TRFSVolume volume(&disk, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  TVolumeItem* many = itemAt(volume.RootItem(), "many");
  ASSERT_NE(many, nullptr);
  const int64_t before = disk.reads;
  many->addChildren(0);
  ASSERT_EQ(many->getChildrenCount(true), 1600);
  const int64_t listing = disk.reads - before;
  for (int32_t i = 0; i < many->getChildrenCount(true); ++i) {
    bool ok = false;
    ASSERT_EQ(readItem(many->getChild(i, true), ok).size(), 11u);
  }
  const int64_t reading = disk.reads - before - listing;
  EXPECT_LT(listing, 100);
  EXPECT_LE(reading, 1600);
}

}  // namespace
