// The JFS analyser through the engine's scans of the kernel-written fixture:
// the files the kernel deleted found by their inodes (the kernel's delete
// leaves an inode's extent-tree root in place, which the first test pins),
// a lost-files scan rebuilding the tree from inode 2 down (and without inode
// 2 under "$Lost Folders"), in a partition too, and lost partitions found by
// their superblocks. The manifest the guest recorded is the oracle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "disk/disks.h"
#include "engine/analyser.h"
#include "engine/recovery.h"
#include "foundation/bytes.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/jfs/jfs_items.h"
#include "jfstestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::jfstest;
using namespace vantrel::unixkit;

namespace {

class JfsAnalyser : public JfsFixture {
 protected:
  std::string image() { return dir_ + "/" + imageName_; }
  std::string imageName_ = "kernel.img";
  Tree before() { return manifestTree(image() + ".manifest", "## entries before deletion"); }
  Tree after() { return manifestTree(image() + ".manifest", "## entries after deletion"); }
  // The deleted files of the manifest by inode number.
  std::map<int64_t, TreeEntry> deletedFiles() {
    const Tree a = after();
    std::map<int64_t, TreeEntry> out;
    for (const auto& [path, e] : before())
      if (!a.count(path) && !e.folder) out[e.id] = e;
    return out;
  }
  // A volume's tree without the folders of lost items.
  static Tree liveTree(TVolumeItem* root) {
    Tree t = dumpWithMd5(root);
    for (auto it = t.begin(); it != t.end();)
      it = it->first.rfind("$Lost ", 0) == 0 ? t.erase(it) : std::next(it);
    return t;
  }
};

// What the kernel leaves of a deleted file: its inode keeps the root of its
// extent tree (entries in use and allocated blocks) with the link count 0.
TEST_F(JfsAnalyser, KernelDeleteLeavesTheExtentTreeRoot) {
  Mounted m = mountJfs(image());
  ASSERT_NE(m.volume, nullptr);
  const auto deleted = deletedFiles();
  ASSERT_EQ(deleted.size(), 4u);
  for (const auto& [number, e] : deleted) {
    SCOPED_TRACE(number);
    auto inode = m.jfs()->getInode(0, number, false);
    ASSERT_NE(inode, nullptr);
    uint8_t raw[512] = {};
    ASSERT_TRUE(inode->readRaw(raw));
    EXPECT_EQ(Get32(raw + 40), 0u);                  // links
    EXPECT_EQ(Get64(raw + 24), uint64_t(e.size));    // size kept
    EXPECT_EQ(Get16(raw + 224 + 18), 3);             // one extent still in use
    inode->load();
    EXPECT_EQ(inode->Extents.size(), 1u);
  }
}

// The scans over the kernel's Linux volume and its OS/2-compatible one
// (folder entries without an index, 13 name characters in the first slot).
class JfsAnalyserImages : public JfsAnalyser, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    JfsAnalyser::SetUp();
    imageName_ = GetParam();
  }
};

INSTANTIATE_TEST_SUITE_P(Jfs, JfsAnalyserImages, ::testing::Values("kernel.img", "kernel-os2.img"),
                         [](const auto& info) { return info.param == std::string("kernel.img") ? "Linux" : "Os2"; });

TEST_P(JfsAnalyserImages, DeletedFilesAreFoundWithTheirData) {
  const auto deleted = deletedFiles();
  ImageUnchanged guard(image());
  auto disk = openImage(image());
  ASSERT_NE(disk, nullptr);
  JfsScan s(disk.get(), scanDeletedFiles);
  vantrel::testing::LogCapture log;
  s.run();
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  ASSERT_NE(root->findChild("$Lost Folders"), nullptr);
  TVolumeItem* files = root->findChild("$Lost Files");
  ASSERT_NE(files, nullptr);
  // The deleted folders are empty (the kernel removed their entries first): no lost folder.
  EXPECT_EQ(root->findChild("$Lost Folders")->getChildrenCount(true), 0);
  // No folder names the deleted files any more: they share group 0.
  ASSERT_EQ(files->getChildrenCount(true), 1);
  TVolumeItem* group = files->getChild(0, true);
  EXPECT_EQ(group->getName(), "$Lost Folder #0");
  ASSERT_EQ(group->getChildrenCount(true), static_cast<int32_t>(deleted.size()));
  int i = 1;
  for (const auto& [number, e] : deleted) {
    TVolumeItem* item = group->getChild(i - 1, true);
    EXPECT_EQ(item->getName(), "$File " + std::to_string(i++));
    EXPECT_EQ(item->getID(), number);
    EXPECT_EQ(item->getFileSize(), e.size);
    bool ok = false;
    EXPECT_EQ(md5Hex(readItem(item, ok)), e.sha256) << number;
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0);
  EXPECT_EQ(log.count(TLogLevel::WARNING), 0);
  // Folders of the live tree listed after the scan still list through the inode map.
  auto* volume = dynamic_cast<TJFSVolume*>(s.engine.FVolume.get());
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->unlinkedFiles.size(), deleted.size());
  TJFSVolumeItem live("Root", volume, 2, 0, true);
  EXPECT_EQ(compareTrees(dumpWithMd5(&live), after()), "");
}

TEST_P(JfsAnalyserImages, LostFilesScanRebuildsTheTree) {
  ImageUnchanged guard(image());
  auto disk = openImage(image());
  ASSERT_NE(disk, nullptr);
  JfsScan s(disk.get(), scanLostFiles);
  s.run();
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  TVolumeItem* volume = root->findChild("Volume 1");
  ASSERT_NE(volume, nullptr);
  // Inodes 4 and 16 of the files, not the aggregate's inodes of the same numbers.
  EXPECT_EQ(compareTrees(liveTree(volume), after()), "");
  // The deleted files have no folder: they are lost files.
  TVolumeItem* group = itemAt(volume, "$Lost Files/$Lost Folder #0");
  ASSERT_NE(group, nullptr);
  std::set<int64_t> ids;
  for (int32_t i = 0; i < group->getChildrenCount(true); ++i) ids.insert(group->getChild(i, true)->getID());
  std::set<int64_t> want;
  for (const auto& [number, e] : deletedFiles()) want.insert(number);
  EXPECT_EQ(ids, want);
}

// The kernel's symbolic links (jfs_kernel_links.sh) rebuilt by the
// lost-files scan: each with its target's length and bytes, those kept in
// the inode as those in a block, with nothing lost or warned about.
TEST_F(JfsAnalyser, LostFilesScanReadsSymbolicLinks) {
  imageName_ = "links.img";
  ImageUnchanged guard(image());
  auto disk = openImage(image());
  ASSERT_NE(disk, nullptr);
  JfsScan s(disk.get(), scanLostFiles);
  vantrel::testing::LogCapture log;
  s.run();
  TVolumeItem* volume = itemAt(s.engine.getRootItem(), "Volume 1");
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(compareTrees(liveTree(volume), after()), "");
  const std::map<std::string, std::string> targets = manifestLinks(image() + ".manifest", "## entries after deletion");
  ASSERT_EQ(targets.size(), 8u);
  for (const auto& [path, target] : targets) {
    SCOPED_TRACE(path);
    TVolumeItem* link = itemAt(volume, path);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->getFileSize(), static_cast<int64_t>(target.size()));
    bool ok = false;
    EXPECT_EQ(readItem(link, ok), target);
  }
  EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
}

// What the 6.12 driver deleted (jfs_kernel_deleted.sh): every third file of
// a folder of 600, a folder with subfolders, a file, links kept in the
// inode and in a block, and both names of a file with two. The deleted-files
// scan lists exactly those files and links among its lost files, each with
// its bytes; an empty file leaves nothing to find, and a hard link to a file
// that stays is no deleted file. The inline log after the aggregate holds
// copies of live inodes that no folder names: they are no deleted files.
TEST_F(JfsAnalyser, DeletedScanListsOnlyWhatTheKernelDeleted) {
  imageName_ = "deleted.img";
  const Tree gone = before();
  const Tree live = after();
  const std::map<std::string, std::string> targets = manifestLinks(image() + ".manifest", "## entries before deletion");
  std::map<int64_t, std::pair<int64_t, std::string>> want;  // inode: size, MD5
  std::set<int64_t> liveInodes;
  for (const auto& [path, e] : live) liveInodes.insert(e.id);
  for (const auto& [path, e] : gone)
    if (!live.count(path) && !e.folder && e.size > 0 && !liveInodes.count(e.id))
      want[e.id] = {e.size, targets.count(path) ? md5Hex(targets.at(path)) : e.sha256};
  ASSERT_EQ(want.size(), 205u);
  ImageUnchanged guard(image());
  auto disk = openImage(image());
  ASSERT_NE(disk, nullptr);
  JfsScan s(disk.get(), scanDeletedFiles);
  vantrel::testing::LogCapture log;
  s.run();
  // The files of every group of lost files (one group a folder that named them).
  TVolumeItem* files = itemAt(s.engine.getRootItem(), "$Lost Files");
  ASSERT_NE(files, nullptr);
  std::map<int64_t, std::pair<int64_t, std::string>> got;
  for (int32_t g = 0; g < files->getChildrenCount(true); ++g) {
    TVolumeItem* group = files->getChild(g, true);
    for (int32_t i = 0; i < group->getChildrenCount(true); ++i) {
      TVolumeItem* item = group->getChild(i, true);
      bool ok = false;
      const std::string data = readItem(item, ok);
      EXPECT_TRUE(ok) << item->getID();
      got[item->getID()] = {item->getFileSize(), md5Hex(data)};
    }
  }
  // The deleted folder with names left: its entries as the manifest had them,
  // the folders emptied before their own deletion as folders.
  TVolumeItem* folders = itemAt(s.engine.getRootItem(), "$Lost Folders");
  ASSERT_NE(folders, nullptr);
  TVolumeItem* doomed = nullptr;
  for (int32_t i = 0; i < folders->getChildrenCount(true); ++i)
    if (folders->getChild(i, true)->getID() == gone.at("doomed").id) doomed = folders->getChild(i, true);
  ASSERT_NE(doomed, nullptr);
  doomed->addChildren(0);
  std::map<std::string, bool> kinds;
  for (int32_t i = 0; i < doomed->getChildrenCount(true); ++i)
    kinds["doomed/" + doomed->getChild(i, true)->getName()] = doomed->getChild(i, true)->isContainer();
  EXPECT_EQ(kinds.size(), 6u);
  for (const auto& [path, folder] : kinds) {
    ASSERT_TRUE(gone.count(path)) << path;
    EXPECT_EQ(folder, gone.at(path).folder) << path;
  }
  for (const auto& [inode, sizeAndMd5] : want) {
    auto it = got.find(inode);
    EXPECT_TRUE(it != got.end() && it->second == sizeAndMd5) << "missing or different: inode " << inode;
  }
  for (const auto& [inode, sizeAndMd5] : got) EXPECT_TRUE(want.count(inode)) << "not deleted: inode " << inode;
  EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
}

// Where no JFS inode turns up, the lost-files scan adds no volume: a disk of
// zeros and the disk of another file system (an ext4 image) list none.
TEST_F(JfsAnalyser, LostFilesScanWithoutJfsGivesNoVolume) {
  vantrel::testing::TempDir tmp;
  const std::string zeros = tmp / "zeros.img";
  { std::ofstream(zeros, std::ios::binary); }
  std::filesystem::resize_file(zeros, 8 << 20);
  const std::string ext = tmp / "ext.img";
  ASSERT_EQ(vantrel::testing::runChecked({"mke2fs", "-q", "-F", "-t", "ext4", ext, "8M"}), 0);
  for (const std::string& image : {zeros, ext}) {
    SCOPED_TRACE(image);
    auto disk = openImage(image);
    JfsScan s(disk.get(), scanLostFiles);
    s.run();
    for (const auto& v : s.engine.FVolumes) EXPECT_EQ(dynamic_cast<TJFSVolume*>(v.get()), nullptr) << v->Name;
  }
}

TEST_F(JfsAnalyser, LostFilesWithoutTheRootInode) {
  vantrel::testing::TempDir tmp;
  const std::string copy = tmp / "noroot.img";
  std::filesystem::copy_file(image(), copy);
  int64_t rootPos = 0;
  {
    Mounted m = mountJfs(copy);
    ASSERT_NE(m.volume, nullptr);
    rootPos = m.jfs()->getInode(0, 2, false)->FDiskPos;
  }
  zeroBytes(copy, rootPos, 512);
  auto disk = openImage(copy);
  JfsScan s(disk.get(), scanLostFiles);
  s.run();
  TVolumeItem* volume = s.engine.getRootItem()->findChild("Volume 1");
  ASSERT_NE(volume, nullptr);
  EXPECT_NE(dynamic_cast<TDummyVolumeItem*>(volume), nullptr);
  TVolumeItem* folders = volume->findChild("$Lost Folders");
  ASSERT_NE(folders, nullptr);
  // The folders of the root, in inode order; "empty" names nothing and is left out.
  std::vector<std::string> names;
  for (int32_t i = 0; i < folders->getChildrenCount(true); ++i) {
    TVolumeItem* f = folders->getChild(i, true);
    f->addChildren(0);
    names.push_back(f->getName() + ":" + std::to_string(f->getID()));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"$Folder 1:32", "$Folder 2:4096", "$Folder 3:4111"}));
  EXPECT_NE(itemAt(folders, "$Folder 1/sub"), nullptr);
  EXPECT_NE(itemAt(folders, "$Folder 3/file number 01599.dat"), nullptr);
  // Files go into the group of the folder whose entry names them: the files
  // of "1first" (inode 32) into #20; the root's files, whose folder is gone, into #0.
  TVolumeItem* first = itemAt(volume, "$Lost Files/$Lost Folder #20");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getChildrenCount(true), 40);
  TVolumeItem* rootFiles = itemAt(volume, "$Lost Files/$Lost Folder #0");
  ASSERT_NE(rootFiles, nullptr);
  std::set<int64_t> ids;
  for (int32_t i = 0; i < rootFiles->getChildrenCount(true); ++i) ids.insert(rootFiles->getChild(i, true)->getID());
  EXPECT_TRUE(ids.count(4)) << "2big.bin";
  EXPECT_TRUE(ids.count(12)) << "short.txt";
}

// In a partition of a raw disk whose table lost its entry: the lost-files
// volume starts at the primary superblock's volume, and a lost-volumes scan
// adds the partition back.
TEST_F(JfsAnalyser, VolumeInsideADiskWithoutItsTableEntry) {
  vantrel::testing::TempDir tmp;
  const std::string raw = tmp / "disk.raw";
  const std::vector<int64_t> starts = assembleDisk(raw, {image(), dir_ + "/nolabel.img"});
  ASSERT_EQ(starts.size(), 2u);
  zeroBytes(raw, 446, 32);  // both entries gone
  {
    auto disk = openImage(raw);
    JfsScan s(disk.get(), scanLostVolumes);
    s.run();
    std::vector<std::pair<int64_t, int64_t>> found;
    for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
      if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i))) found.emplace_back(p->firstBlock, p->getSize());
    // Each partition holds its whole volume, the inline log and the check work space at its end included.
    EXPECT_EQ(found, (std::vector<std::pair<int64_t, int64_t>>{{starts[0], 64 << 20}, {starts[1], 16 << 20}}));
    // A found partition mounts as the volume it was.
    ClearFileSystemRegistry();
    jfs_volume::registerFS();
    ASSERT_GE(disk->getPartitionCount(), 1);
    auto volume = mountAs(disk->getPartition(0), fsJFS);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(compareTrees(dumpWithMd5(volume->RootItem()), after()), "");
  }
  {
    // Without its primary superblock, the first volume is placed by its secondary, 61440 bytes in.
    const std::string copy = tmp / "nosb.raw";
    std::filesystem::copy_file(raw, copy);
    zeroBytes(copy, starts[0] * 512 + 32768, 4096);
    auto disk = openImage(copy);
    JfsScan s(disk.get(), scanLostVolumes);
    s.run();
    ASSERT_GE(disk->getPartitionCount(), 1);
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->firstBlock, starts[0]);
    EXPECT_EQ(p->getSize(), 64 << 20);
  }
  {
    auto disk = openImage(raw);
    JfsScan s(disk.get(), scanLostFiles);
    s.run();
    TVolumeItem* volume = s.engine.getRootItem()->findChild("Volume 1");
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(compareTrees(liveTree(volume), after()), "");
  }
}

// Two kernel-written volumes on one disk whose table lost its entries, the
// lost-files scan run over the whole disk: each volume comes back as a
// volume of its own, at its own place, with the tree its manifest recorded
// (both hold inode 2 and files of the same numbers), the second one also
// when one of its superblocks is gone (its first inode then places it).
TEST_F(JfsAnalyser, LostFilesScanKeepsTwoVolumesOfOneDiskApart) {
  vantrel::testing::TempDir tmp;
  const std::string raw = tmp / "disk.raw";
  const std::string second = dir_ + "/links.img";
  const std::vector<int64_t> starts = assembleDisk(raw, {image(), second});
  ASSERT_EQ(starts.size(), 2u);
  zeroBytes(raw, 446, 32);
  const Tree firstTree = after();
  const Tree secondTree = manifestTree(second + ".manifest", "## entries after deletion");
  const struct {
    const char* what;
    int64_t zeroed;  // the second volume's superblock zeroed, from its start (0: none)
  } cases[] = {{"both volumes whole", 0},
               {"second volume without its primary superblock", 32768},
               {"second volume without its secondary superblock", 61440}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = tmp / "copy.raw";
    std::filesystem::remove(copy);
    std::filesystem::copy_file(raw, copy);
    if (c.zeroed > 0) zeroBytes(copy, starts[1] * 512 + c.zeroed, 4096);
    auto disk = openImage(copy);
    JfsScan s(disk.get(), scanLostFiles);
    vantrel::testing::LogCapture log;
    s.run();
    std::vector<TJFSVolume*> found;
    for (const auto& v : s.engine.FVolumes)
      if (auto* j = dynamic_cast<TJFSVolume*>(v.get())) found.push_back(j);
    ASSERT_EQ(found.size(), 2u) << log.dump();
    EXPECT_EQ(found[0]->DiskOffset, starts[0] * 512);
    EXPECT_EQ(found[1]->DiskOffset, starts[1] * 512);
    TVolumeItem* one = s.engine.getRootItem()->findChild("Volume 1");
    TVolumeItem* two = s.engine.getRootItem()->findChild("Volume 2");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(one->volume, found[0]);
    EXPECT_EQ(two->volume, found[1]);
    EXPECT_EQ(compareTrees(liveTree(one), firstTree), "");
    EXPECT_EQ(compareTrees(liveTree(two), secondTree), "");
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
  }
}

}  // namespace
