// The JFS reader on volumes written by the Linux kernel's jfs driver (the
// committed fixtures of jfs_kernel_tree.sh: a Linux and an OS/2-compatible
// volume) and on empty volumes by mkfs.jfs:
// the tree path for path against the manifest the guest recorded (inode
// numbers, sizes, times, MD5) and every folder against `jfs_debugfs dir`;
// every file saved through the engine identical; the volume mounted from the
// secondary superblock; an inode extent freed in the map's table; the label.
// No image may change, and a healthy image logs no ERROR or WARNING.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/jfs/jfs_items.h"
#include "jfstestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::jfstest;
using namespace vantrel::unixkit;

namespace {

class JfsImages : public JfsFixture {
 protected:
  std::string image() { return dir_ + "/kernel.img"; }
  Tree expected() { return manifestTree(image() + ".manifest", "## entries after deletion"); }
};

// The kernel's volumes of the Linux kind and of the OS/2-compatible kind,
// whose directory entries hold 13 name characters in their first slot
// where the Linux kind holds 11 and an index.
class JfsKernelImages : public JfsFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string image() { return dir_ + "/" + GetParam(); }
  Tree expected() { return manifestTree(image() + ".manifest", "## entries after deletion"); }
};

INSTANTIATE_TEST_SUITE_P(Jfs, JfsKernelImages, ::testing::Values("kernel.img", "kernel-os2.img"),
                         [](const auto& info) { return info.param == std::string("kernel.img") ? "Linux" : "Os2"; });

TEST_P(JfsKernelImages, KernelTreeReadsAsTheGuestRecordedIt) {
  vantrel::testing::LogCapture log;
  ImageUnchanged guard(image());
  Mounted m = mountJfs(image());
  ASSERT_NE(m.volume, nullptr);
  const Tree want = expected();
  ASSERT_GT(want.size(), 1600u);
  const Tree ours = dumpWithMd5(m.volume->RootItem());
  EXPECT_EQ(compareTrees(ours, want), "");
  // The names that need one and two continuation slots, outside ASCII too.
  for (const char* path : {"abcdefghijk", "twelve_chars", "a name of twenty-six chars",
                           "a much longer name that needs three slots – ünïcødé ✓ Ωmega.txt", "eight/entry 11.txt",
                           "many/file number 01599.dat"})
    EXPECT_TRUE(ours.count(path)) << path;
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
  EXPECT_EQ(log.count(TLogLevel::WARNING), 0);
}

TEST_F(JfsImages, EveryFolderListsAsJfsDebugfs) {
  Mounted m = mountJfs(image());
  ASSERT_NE(m.volume, nullptr);
  const Tree want = expected();
  std::vector<std::pair<std::string, int64_t>> folders = {{"", 2}};
  for (const auto& [path, e] : want)
    if (e.folder) folders.emplace_back(path, e.id);
  for (const auto& [path, inode] : folders) {
    SCOPED_TRACE(path);
    TVolumeItem* folder = path.empty() ? m.volume->RootItem() : itemAt(m.volume->RootItem(), path);
    ASSERT_NE(folder, nullptr);
    folder->addChildren(0);
    std::map<int64_t, std::string> ours;
    for (int32_t i = 0; i < folder->getChildrenCount(true); ++i)
      ours[folder->getChild(i, true)->getID()] = folder->getChild(i, true)->getName();
    const std::map<std::string, int64_t> theirs = debugfsDir(image(), inode);
    EXPECT_EQ(ours.size(), theirs.size());
    for (const auto& [name, number] : theirs) {
      auto it = ours.find(number);
      ASSERT_NE(it, ours.end()) << name;
      // jfs_debugfs cuts long names short.
      if (name.size() < 50)
        EXPECT_EQ(it->second, name);
      else
        EXPECT_EQ(it->second.substr(0, name.size()), name);
    }
  }
}

TEST_P(JfsKernelImages, EveryFileSavesIdentical) {
  ImageUnchanged guard(image());
  Mounted m = mountJfs(image());
  ASSERT_NE(m.volume, nullptr);
  vantrel::testing::TempDir tmp;
  EXPECT_EQ(saveTree(m.volume->RootItem(), tmp.path), 0);
  Tree saved;
  for (auto& [path, e] : manifestOfFolder(tmp.path + "/" + m.volume->RootItem()->getName())) {
    TreeEntry& s = saved[path];
    s = e;
    if (!e.folder) s.sha256 = md5Hex(readWholeFile(tmp.path + "/" + m.volume->RootItem()->getName() + "/" + path));
  }
  // Saved names are made safe: blanks become "_".
  Tree want;
  for (const auto& [path, e] : expected()) {
    std::string safe = path;
    std::replace(safe.begin(), safe.end(), ' ', '_');
    want[safe] = e;
  }
  CompareOptions o;
  o.ids = false;
  EXPECT_EQ(compareTrees(saved, want, o), "");
  // Each folder with its own modification time, which writing its files into it changed.
  int folders = 0;
  for (const auto& [path, e] : want) {
    if (!e.folder || !saved.count(path)) continue;
    EXPECT_EQ(saved.at(path).mtime, e.mtime) << path;
    ++folders;
  }
  EXPECT_GT(folders, 1);
}

TEST_F(JfsImages, PrimarySuperblockZeroedMountsFromTheSecondary) {
  vantrel::testing::TempDir tmp;
  const std::string copy = tmp / "nosb.img";
  std::filesystem::copy_file(image(), copy);
  zeroBytes(copy, 32768, 4096);
  vantrel::testing::LogCapture log;
  Mounted m = mountJfs(copy);
  ASSERT_NE(m.volume, nullptr);
  EXPECT_TRUE(log.contains("mounted from the secondary superblock"));
  EXPECT_EQ(m.jfs()->foundSuperblocks.back()->relativePos, 61440);
  EXPECT_EQ(compareTrees(dumpWithMd5(m.volume->RootItem()), expected()), "");
  // Both copies gone: no volume.
  zeroBytes(copy, 61440, 4096);
  EXPECT_EQ(mountJfs(copy).volume, nullptr);
}

// The kernel frees an inode extent whose 32 inodes are all free and clears
// its entry in the group page; the inodes of the extents after it are still
// there and must still be found.
TEST_F(JfsImages, InodesAfterAnEmptyExtentEntryAreFound) {
  Mounted m = mountJfs(image());
  ASSERT_NE(m.volume, nullptr);
  ASSERT_TRUE(m.jfs()->filesetInodeMaps[0]->selectIAG(1));
  const int64_t groupPage = m.jfs()->filesetInodeMaps[0]->FDiskPos;
  m = Mounted{};
  vantrel::testing::TempDir tmp;
  const std::string copy = tmp / "hole.img";
  std::filesystem::copy_file(image(), copy);
  // Extent 10 of group 1 holds inodes 4416..4447, all files of "many".
  zeroBytes(copy, groupPage + 3072 + 8 * 10, 8);
  Mounted h = mountJfs(copy);
  ASSERT_NE(h.volume, nullptr);
  Tree want = expected();
  Tree ours = dumpWithMd5(h.volume->RootItem());
  int gone = 0;
  for (auto it = want.begin(); it != want.end();) {
    if (it->second.id >= 4416 && it->second.id < 4448) {
      ++gone;
      ASSERT_TRUE(ours.count(it->first)) << it->first;
      EXPECT_EQ(ours.at(it->first).size, 0) << it->first;  // an entry whose inode cannot be found
      ours.erase(it->first);
      it = want.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(gone, 32);
  // The inodes of extents 11 and on are all there.
  EXPECT_EQ(compareTrees(ours, want), "");
}

TEST_F(JfsImages, KernelWriterLeftAFileInSeveralExtents) {
  Mounted m = mountJfs(image());
  ASSERT_NE(m.volume, nullptr);
  auto* big = dynamic_cast<TJFSVolumeItem*>(itemAt(m.volume->RootItem(), "2big.bin"));
  ASSERT_NE(big, nullptr);
  ASSERT_NE(big->inode, nullptr);
  big->inode->load();
  EXPECT_GT(big->inode->Extents.size(), 1u);
}

// Symbolic links the kernel wrote (jfs_kernel_links.sh): a target shorter
// than 256 bytes lies in the inode, a longer one in a data block; each link
// reads as its target, byte for byte, as the manifest records it.
TEST_F(JfsImages, SymbolicLinksReadAsTheirTargets) {
  const std::string links = dir_ + "/links.img";
  ImageUnchanged guard(links);
  vantrel::testing::LogCapture log;
  Mounted m = mountJfs(links);
  ASSERT_NE(m.volume, nullptr);
  const std::map<std::string, std::string> targets = manifestLinks(links + ".manifest", "## entries after deletion");
  // Lengths 1, 8, 127, 128, 200, 255 in the inode; 256 and 900 in a block.
  ASSERT_EQ(targets.size(), 8u);
  for (const auto& [path, target] : targets) {
    SCOPED_TRACE(path);
    TVolumeItem* link = itemAt(m.volume->RootItem(), path);
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(link->isContainer());
    EXPECT_EQ(link->getFileSize(), static_cast<int64_t>(target.size()));
    bool ok = false;
    EXPECT_EQ(readItem(link, ok), target);
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(compareTrees(dumpWithMd5(m.volume->RootItem()), manifestTree(links + ".manifest", "## entries after deletion")),
            "");
  EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0);
}

TEST_F(JfsImages, EmptyVolumesOfMkfs) {
  struct Case {
    const char* image;
    const char* name;
    int64_t bytes;
  } cases[] = {
      {"label16.img", "sixteen-chars-ok", 16 << 20},
      {"nolabel.img", "", 16 << 20},
      {"nolabel-64m.img", "", 64 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    vantrel::testing::LogCapture log;
    Mounted m = mountJfs(dir_ + "/" + c.image);
    ASSERT_NE(m.volume, nullptr);
    EXPECT_EQ(m.volume->Name, c.name);
    EXPECT_EQ(m.jfs()->blockSize, 4096);
    // The aggregate: the image less the inline log and the check work space at its end.
    const int64_t bytes = m.volume->getVolumeSize() * m.volume->getAllocBlockSize();
    EXPECT_GT(bytes, c.bytes * 9 / 10);
    EXPECT_LT(bytes, c.bytes);
    EXPECT_EQ(m.jfs()->getPartitionBytes(), c.bytes);
    TVolumeItem* root = m.volume->RootItem();
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->isContainer());
    EXPECT_EQ(root->getID(), 2);
    root->addChildren(0);
    EXPECT_EQ(root->getChildrenCount(true), 0);
    EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0);
  }
}

}  // namespace

namespace {

// The road of the explore scenario: the engine opens the disk and its
// automount finds the JFS volume among the registered readers.
TEST_F(JfsImages, AutomountOfTheEngineFindsTheVolume) {
  ImageUnchanged guard(image());
  ClearFileSystemRegistry();
  SetReaderRegistration(TReaderModule::exFAT, &exfatvolume::registerFS);
  SetReaderRegistration(TReaderModule::JFS, &jfs_volume::registerFS);
  registerFileSystems();
  {
    TRecovery engine;
    TRawFileDisk disk(image(), 512);
    engine.setDisk(&disk);
    engine.openDiskAsVolume(true, false);
    ASSERT_NE(engine.FVolume, nullptr);
    EXPECT_EQ(engine.FVolumeFS, fsJFS);
    ASSERT_NE(engine.FVolume->RootItem(), nullptr);
    EXPECT_NE(itemAt(engine.FVolume->RootItem(), "many/file number 00042.dat"), nullptr);
    engine.setDisk(nullptr);
  }
  SetReaderRegistration(TReaderModule::exFAT, {});
  SetReaderRegistration(TReaderModule::JFS, {});
}

}  // namespace

namespace {

// The inode maps are walked in 4096-byte pages of whole blocks: a volume
// whose superblocks name smaller blocks is refused, whatever the check of
// the superblock itself accepts.
TEST_F(JfsImages, BlocksSmallerThanAPageAreRefused) {
  for (uint32_t size : {512u, 1024u, 2048u}) {
    SCOPED_TRACE(size);
    vantrel::testing::TempDir tmp;
    const std::string copy = tmp / "small-blocks.img";
    std::filesystem::copy_file(dir_ + "/nolabel.img", copy);
    {
      std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
      for (int64_t at : {32768 + 16, 61440 + 16}) {
        f.seekp(at);
        uint8_t le[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), 0, 0};
        f.write(reinterpret_cast<const char*>(le), 4);
      }
    }
    vantrel::testing::LogCapture log;
    EXPECT_EQ(mountJfs(copy).volume, nullptr);
    EXPECT_TRUE(log.contains("is not supported"));
  }
}

}  // namespace
