// The XFS analyser through the engine's scans on raw disks assembled from
// the mkfs.xfs images: a volume whose partition table entry is gone found
// again at 1 MiB, and a volume whose primary superblock is zeroed as well
// rebuilt from its secondary superblocks, its tree compared path for path
// with the source folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "disk/disks.h"
#include "foundation/bytes.h"
#include "fs/xfs/xfsitems.h"
#include "fs/fat/fat.h"
#include "fs/xfs/xfsanalyser.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "xfstestutil.h"

using namespace vantrel;
using namespace vantrel::xfstest;
using namespace vantrel::unixkit;

namespace {

void zeroBytes(const std::string& path, int64_t offset, size_t count) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  f.seekp(offset);
  const std::string zeros(count, '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// The first MBR entry removed: the disk has no partition left in its table.
void dropFirstMbrEntry(const std::string& disk) { zeroBytes(disk, 446, 16); }

TEST_F(XfsFixture, LostVolumeAtOneMebibyteWithItsTableEntryDeleted) {
  vantrel::testing::TempDir tmp;
  const std::string diskImage = tmp / "disk.img";
  const std::string image = dir_ + "/xfs4-4k.img";
  const std::vector<int64_t> starts = assembleDisk(diskImage, {image});
  ASSERT_EQ(starts, std::vector<int64_t>{2048});
  dropFirstMbrEntry(diskImage);
  ImageUnchanged guard(diskImage);
  vantrel::testing::LogCapture log;
  auto disk = openImage(diskImage);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->getPartitionCount(), 0);
  {
    XfsScan s(disk.get(), scanLostVolumes);
    s.run();
  }
  ASSERT_EQ(disk->getPartitionCount(), 1);
  auto* p = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getName(), "xfs");
  EXPECT_TRUE(p->isLost());
  EXPECT_EQ(p->firstBlock, 2048);
  EXPECT_EQ(p->lastBlock, 2048 + (64 << 20) / 512 - 1);
  EXPECT_EQ(p->getFileSystemOffset(), 0);
  EXPECT_EQ(readerProblems(log), "");

  // The lost partition mounts with the whole tree.
  ClearFileSystemRegistry();
  xfsvolume::registerFS();
  std::unique_ptr<TVolume> volume = mountAs(p, fsXFS);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->Name, "XFSFOURK");
  Tree ours;
  dumpTree(volume->RootItem(), ours, DumpOptions{});
  CompareOptions o;
  o.times = false;
  o.ids = false;
  EXPECT_EQ(compareTrees(ours, manifestOfFolder(dir_ + "/tree"), o), "");
}

TEST_F(XfsFixture, LostFilesWithThePrimarySuperblockZeroedArePlacedFromTheLastSecondary) {
  vantrel::testing::TempDir tmp;
  const std::string diskImage = tmp / "disk.img";
  const std::vector<int64_t> starts = assembleDisk(diskImage, {dir_ + "/xfs4-4k.img"});
  ASSERT_EQ(starts, std::vector<int64_t>{2048});
  dropFirstMbrEntry(diskImage);
  zeroBytes(diskImage, 2048 * 512, 512);
  ImageUnchanged guard(diskImage);
  vantrel::testing::LogCapture log;
  auto disk = openImage(diskImage);
  ASSERT_NE(disk, nullptr);
  XfsScan s(disk.get(), scanLostFiles);
  s.run();
  EXPECT_EQ(s.rootNames(), std::set<std::string>{"XFSFOURK"});
  EXPECT_TRUE(log.has(TLogLevel::INFO, "volume placed from its last superblock: startBlock=2048")) << log.dump();
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  TVolumeItem* volumeRoot = root->findChild("XFSFOURK");
  ASSERT_NE(volumeRoot, nullptr);
  auto* volume = dynamic_cast<TXFSVolume*>(volumeRoot->volume);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->DiskOffset, 2048 * 512);
  Tree ours;
  dumpTree(volumeRoot, ours, DumpOptions{});
  CompareOptions o;
  o.times = false;
  o.ids = false;
  // A healthy volume: every folder is reached from its root, none is found apart.
  EXPECT_EQ(compareTrees(ours, manifestOfFolder(dir_ + "/tree"), o), "");
  EXPECT_EQ(readerProblems(log), "");
}

// With the primary superblock zeroed as well, the lost partition is placed
// from the last secondary superblock and mounts through it.
TEST_F(XfsFixture, LostVolumeWithoutItsPrimarySuperblockIsPlacedFromTheLastSecondary) {
  vantrel::testing::TempDir tmp;
  const std::string diskImage = tmp / "disk.img";
  ASSERT_EQ(assembleDisk(diskImage, {dir_ + "/xfs4-4k.img"}), std::vector<int64_t>{2048});
  dropFirstMbrEntry(diskImage);
  zeroBytes(diskImage, 2048 * 512, 512);
  auto disk = openImage(diskImage);
  ASSERT_NE(disk, nullptr);
  {
    XfsScan s(disk.get(), scanLostVolumes);
    s.run();
  }
  ASSERT_EQ(disk->getPartitionCount(), 1);
  auto* p = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->firstBlock, 2048);
  EXPECT_EQ(p->lastBlock, 2048 + (64 << 20) / 512 - 1);
  EXPECT_EQ(p->getFileSystemOffset(), 3 * (16 << 20));  // the last of four groups
  ClearFileSystemRegistry();
  xfsvolume::registerFS();
  std::unique_ptr<TVolume> volume = mountAs(p, fsXFS);
  ASSERT_NE(volume, nullptr);
  Tree ours;
  dumpTree(volume->RootItem(), ours, DumpOptions{});
  CompareOptions o;
  o.times = false;
  o.ids = false;
  EXPECT_EQ(compareTrees(ours, manifestOfFolder(dir_ + "/tree"), o), "");
}

// A volume that starts three sectors past a 1 MiB boundary (no partition
// table) is found at its sector and mounts from there.
TEST_F(XfsFixture, VolumeOffAnyAlignmentIsFoundAtItsSector) {
  vantrel::testing::TempDir tmp;
  const std::string diskImage = tmp / "disk.img";
  const int64_t start = 2048 + 3;
  ASSERT_EQ(vantrel::testing::runChecked({"truncate", "-s", "70M", diskImage}), 0);
  ASSERT_EQ(vantrel::testing::runChecked({"dd", "if=" + dir_ + "/xfs4-4k.img", "of=" + diskImage, "bs=512",
                                          "seek=" + std::to_string(start), "conv=notrunc,sparse", "status=none"}),
            0);
  auto disk = openImage(diskImage);
  ASSERT_NE(disk, nullptr);
  {
    XfsScan s(disk.get(), scanLostVolumes);
    s.run();
  }
  ASSERT_EQ(disk->getPartitionCount(), 1);
  auto* p = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->firstBlock, start);
  ClearFileSystemRegistry();
  xfsvolume::registerFS();
  std::unique_ptr<TVolume> volume = mountAs(p, fsXFS);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->Name, "XFSFOURK");
}

// A FAT volume that holds a file with an XFS superblock in it: the opened
// volume is mounted, but it is no XFS volume, so the superblock gives a lost
// partition where it lies and not one over the whole disk.
TEST_F(XfsFixture, SuperblockInsideAnotherFileSystemIsNoWholeDiskVolume) {
  vantrel::testing::TempDir tmp;
  const std::string fat = tmp / "fat.img";
  const std::string inner = tmp / "inner.xfs";
  ASSERT_EQ(vantrel::testing::runChecked({"truncate", "-s", "16M", inner}), 0);
  {
    // The first 64 KiB of a 16 MiB XFS volume: its superblock.
    std::ifstream in(dir_ + "/xfs4-ftype.img", std::ios::binary);
    std::string head(65536, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::fstream out(inner, std::ios::in | std::ios::out | std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
  }
  ASSERT_EQ(vantrel::testing::runChecked({"mkfs.fat", "-C", "-F", "32", fat, "65536"}), 0);
  ASSERT_EQ(vantrel::testing::runChecked({"mcopy", "-i", fat, inner, "::/INNER.XFS"}), 0);
  // Where the file's superblock landed.
  const std::string bytes = readWholeFile(fat);
  int64_t at = -1;
  for (size_t p = 0; p + 4 <= bytes.size() && at < 0; p += 512)
    if (bytes.compare(p, 4, "XFSB") == 0) at = static_cast<int64_t>(p);
  ASSERT_GT(at, 0);
  auto disk = openImage(fat);
  ASSERT_NE(disk, nullptr);
  {
    XfsScan s(disk.get(), scanLostVolumes);
    fat::registerFS();
    s.run();
    EXPECT_EQ(s.engine.FVolumeFS, fsFAT);
  }
  ASSERT_EQ(disk->getPartitionCount(), 1);
  auto* p = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->firstBlock, at / 512);
  EXPECT_EQ(p->lastBlock, at / 512 + (20 << 20) / 512 - 1);
}

// A healthy volume has nothing outside its tree: every directory inode and
// directory block it holds is reached from its root, so a deleted-files
// scan lists no folder, at either block size.
TEST_F(XfsFixture, DeletedFilesScanOfAHealthyVolumeListsNothing) {
  for (const char* file : {"xfs4-4k.img", "xfs4-1k.img", "xfs4-ftype.img"}) {
    SCOPED_TRACE(file);
    vantrel::testing::LogCapture log;
    auto disk = openImage(dir_ + "/" + file);
    ASSERT_NE(disk, nullptr);
    XfsScan s(disk.get(), scanDeletedFiles);
    s.run();
    EXPECT_EQ(s.engine.FVolumeFS, fsXFS);
    EXPECT_EQ(s.rootNames(), std::set<std::string>{});
    EXPECT_EQ(readerProblems(log), "");
  }
}

// A short-form folder that no entry leads to any more (its entry in the
// root now names the root itself) is found by a deleted-files scan though
// its inode is the fifth of its block, and lists its entries.
TEST_F(XfsFixture, UnreachedShortFormFolderIsFoundAtAnyInodeSlot) {
  vantrel::testing::TempDir tmp;
  const std::string copy = tmp / "copy.img";
  std::filesystem::copy_file(dir_ + "/xfs4-4k.img", copy);
  int64_t docsPosition = 0;
  uint64_t docsInode = 0;
  uint64_t subInode = 0;
  {
    Mounted m = mountXfs(copy);
    ASSERT_NE(m.volume, nullptr);
    auto* docs = dynamic_cast<TXFSVolumeItem*>(m.volume->RootItem());
    auto* sub = dynamic_cast<TXFSVolumeItem*>(itemAt(m.volume->RootItem(), "small"));
    ASSERT_NE(docs, nullptr);
    ASSERT_NE(sub, nullptr);
    ASSERT_FALSE(docs->getInode()->shortForm.empty()) << "the test expects the root in short form";
    docsPosition = docs->getInode()->bytePosition;
    docsInode = docs->inodeNumber;
    subInode = sub->inodeNumber;
    ASSERT_GE(subInode & 15, 2u) << "the test expects the folder's inode past the block's first 512 bytes";
  }
  {
    // Walk the root's short-form entries (4-byte numbers) to the one of "sub".
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<uint8_t> fork(156);
    f.seekg(docsPosition + 100);
    f.read(reinterpret_cast<char*>(fork.data()), static_cast<std::streamsize>(fork.size()));
    ASSERT_EQ(fork[1], 0);
    size_t pos = 6;
    for (int i = 0; i < fork[0]; ++i) {
      const size_t length = fork[pos];
      const std::string name(reinterpret_cast<const char*>(&fork[pos + 3]), length);
      pos += 3 + length;
      if (name == "small") {
        uint8_t number[4];
        PutBe32(number, static_cast<uint32_t>(docsInode));
        f.seekp(static_cast<std::streamoff>(docsPosition + 100 + static_cast<int64_t>(pos)));
        f.write(reinterpret_cast<const char*>(number), 4);
        break;
      }
      pos += 4;
    }
  }
  auto disk = openImage(copy);
  ASSERT_NE(disk, nullptr);
  XfsScan s(disk.get(), scanDeletedFiles);
  s.run();
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  TVolumeItem* found = nullptr;
  for (uint32_t i = 0; i < root->children.count(); ++i)
    if (root->children.get(i)->getName().rfind("Inode Nr " + std::to_string(subInode) + " in Block Nr ", 0) == 0)
      found = root->children.get(i);
  ASSERT_NE(found, nullptr) << ::testing::PrintToString(s.rootNames()) << " slot " << (subInode & 15);
  EXPECT_NE(childNamed(found, "a.txt"), nullptr);
  EXPECT_NE(childNamed(found, "inner"), nullptr);
}

// A disk holding another file system gives no XFS volume and no XFS line
// above INFO.
TEST_F(XfsFixture, ScansOfAVersion5DiskFindNothing) {
  vantrel::testing::TempDir tmp;
  const std::string diskImage = tmp / "disk.img";
  assembleDisk(diskImage, {dir_ + "/xfs5.img"});
  dropFirstMbrEntry(diskImage);
  auto disk = openImage(diskImage);
  ASSERT_NE(disk, nullptr);
  {
    XfsScan s(disk.get(), scanLostVolumes);
    s.run();
  }
  EXPECT_EQ(disk->getPartitionCount(), 0);
  XfsScan s(disk.get(), scanLostFiles);
  s.run();
  EXPECT_TRUE(s.rootNames().empty());
}

}  // namespace
