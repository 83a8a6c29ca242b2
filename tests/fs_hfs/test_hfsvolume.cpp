// The volume on real images: xorriso's HFS Plus (bare and in its Apple
// partition map), hfsutils' plain HFS, and the hand-built volumes for the
// cases no Linux tool writes (overflow extents, a resource fork, an HFS
// wrapper). The Sleuth Kit lists and extracts each; the trees are compared
// path for path with CNIDs and contents.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <tuple>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recoverysave.h"
#include "foundation/bytes.h"
#include "fs/hfs/hfsitems.h"
#include "fs/iso/isovolume.h"
#include "tests/common/utcenvironment.h"
#include "tests/fs_hfs/hfstestutil.h"

namespace vantrel {
namespace {

using namespace hfstest;

TVolumeItem* child(TVolumeItem* folder, const std::string& name) {
  if (folder->needsChildren()) folder->addChildren(0);
  return folder->findChild(name);
}

TEST(HfsVolume, BareXorrisoVolumeEqualsTheOracle) {
  LogCapture log;
  Mounted m = mountImage("bare.hfs");
  ASSERT_TRUE(m.ok);
  EXPECT_TRUE(m.volume->hasFlag(flag_mountSuccess));
  EXPECT_EQ(m.volume->Name, "HFS Test Volume");
  EXPECT_TRUE(m.volume->VolumeNameFound);
  EXPECT_EQ(m.volume->allocBlockSize, 2048);
  ASSERT_NE(m.volume->RootItem(), nullptr);
  EXPECT_EQ(m.volume->RootItem()->getID(), 2);
  const Tree got = itemTree(m.volume->RootItem());
  EXPECT_GT(got.size(), 1600u);
  // The catalog holds "time 12/30.txt"; the name is the one written, with its colon.
  EXPECT_EQ(got.count("time 12:30.txt"), 1u);
  expectSameTree(got, oracleTree(fixture("apm.fls"), fixture("apm.md5")), "bare.hfs");
  EXPECT_EQ(readerProblems(log), 0);
  // The allocation bitmap: the volume header's block is in use, the last
  // block past the bitmap is not asked about.
  EXPECT_TRUE(m.volume->isAllocationBlockUsed(0));
  EXPECT_FALSE(m.volume->isAllocationBlockUsed(m.volume->AllocFileContentsSize * 8));
  EXPECT_TRUE(log.contains("isAllocationBlockUsed error: index out of range!"));
}

// HFS Plus keeps UTC: in UTC, three hours east and five west, every file of
// xorriso's volume shows the instant the file written had (its mtime on the
// host), and its save dates the file with it.
TEST(HfsVolume, TimesAreTheSameInstantsInEveryTimeZone) {
  const std::string tree = fixture("tree");
  for (const char* zone : {"UTC", "XST-3", "YST+5"}) {
    SCOPED_TRACE(zone);
    vantrel::testing::TimeZoneScope tz(zone);
    Mounted m = mountImage("bare.hfs");
    ASSERT_TRUE(m.ok);
    std::map<std::string, TVolumeItem*> items;
    collect(m.volume->RootItem(), "", items);
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tree)) {
      if (!e.is_regular_file()) continue;
      const std::string path = std::filesystem::relative(e.path(), tree).string();
      // HFS Plus keeps names decomposed; the others are looked up as written.
      if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) continue;
      SCOPED_TRACE(path);
      struct stat source {};
      ASSERT_EQ(::stat(e.path().c_str(), &source), 0);
      ASSERT_EQ(items.count(path), 1u);
      EXPECT_EQ(static_cast<uint32_t>(items.at(path)->getModifiedTime()), source.st_mtime);
      ++files;
    }
    EXPECT_GT(files, 1600);
    TempDir out;
    std::vector<uint8_t> buffer(1 << 16);
    for (const char* path : {"README.TXT", "docs/guide.txt"}) {
      SCOPED_TRACE(path);
      TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
      params.destinationFolder = out.path;
      params.onAskOverwrite = [](TBaseObject*, TGeneralParams&) { return 4; };
      TVolumeItemList list;
      list.push(items.at(path));
      saveItemList(list, params);
      EXPECT_EQ(params.errorCounter, 0);
      struct stat source {};
      struct stat saved {};
      ASSERT_EQ(::stat((tree + "/" + path).c_str(), &source), 0);
      ASSERT_EQ(::stat((out / std::filesystem::path(path).filename().string()).c_str(), &saved), 0);
      EXPECT_EQ(saved.st_mtime, source.st_mtime);
    }
  }
}

// The image opened as a disk: 2048-byte blocks (an ISO image), an Apple
// partition map of 512-byte entries. The HFS Plus partition lies where the
// map says and mounts through the automount, after ISO 9660 took the disk.
TEST(HfsVolume, ApmPartitionOfAHybridImage) {
  ClearFileSystemRegistry();
  isovolume::registerFS();
  hfsvolume::registerFS();
  int64_t startSector = 0;
  int64_t sectors = 0;
  std::istringstream(readText(fixture("apm.start"))) >> startSector >> sectors;
  for (const char* image : {"apm.iso", "apm2048.iso"}) {
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(fixture(image), true, false);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->getBlockSize(), 2048u) << image;
    TDisk* hfs = nullptr;
    for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
      if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i)); p && p->partitionType == TPartitionType::Apple_HFS)
        hfs = p;
    ASSERT_NE(hfs, nullptr) << image;
    auto* part = dynamic_cast<TPartition*>(hfs);
    if (std::string(image) == "apm.iso") {
      EXPECT_EQ(part->firstBlock * 2048, startSector * 512);
      EXPECT_EQ(part->getBlockCount() * 2048, sectors * 512);
    }
    TRecoveryMounter mounter(nullptr);
    TFileSystemKind kind = fsNone;
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.automount(hfs, true, kind, volume, false)) << image;
    EXPECT_EQ(kind, fsHFS);
    if (std::string(image) == "apm.iso") {
      EXPECT_EQ(volume->Name, "HFS Test Volume");
      expectSameTree(itemTree(volume->RootItem()), oracleTree(fixture("apm.fls"), fixture("apm.md5")), image);
    } else {
      EXPECT_EQ(volume->Name, "HFS2048");
      EXPECT_NE(child(volume->RootItem(), "big"), nullptr);
    }
    volume.reset();
    hfs->close();
  }
  ClearFileSystemRegistry();
}

// A hybrid image of more than 640 MiB: its allocation bitmap is larger than
// the size up to which it is loaded unchecked, and its HFS Plus volume fills
// the Apple partition in 2 KiB blocks, as many as the disk's blocks. With a
// block count that is no multiple of 8 the bitmap's last byte is partly
// used; the volume mounts without a problem and loads the whole bitmap. The
// file's bytes at known places, the last ones 700 MiB in, are as written.
TEST(HfsVolume, BitmapOfALargeHybridImageWithAPartlyUsedLastByte) {
  ClearFileSystemRegistry();
  isovolume::registerFS();
  hfsvolume::registerFS();
  TempDir dir("vantrel-hfsbig");
  std::filesystem::create_directories(dir.path + "/tree/dir");
  const std::string file = dir.path + "/tree/dir/big.bin";
  constexpr int64_t kSize = 700ll * 1024 * 1024 + 12345;
  const std::vector<std::pair<int64_t, std::string>> places = {
      {0, std::string(5000, 'a')}, {kSize / 2 + 7, std::string(3000, 'b')}, {kSize - 4000, std::string(4000, 'c')}};
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& [at, bytes] : places) {
      out.seekp(at);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  const std::string image = dir.path + "/big.iso";
  // The block count follows from the tree: a small file more moves it on by a block.
  TDiskManager manager;
  TPartition* hfs = nullptr;
  for (int pad = 0; pad < 8 && !hfs; ++pad) {
    if (pad) std::ofstream(dir.path + "/tree/pad" + std::to_string(pad)) << "x";
    std::filesystem::remove(image);
    ASSERT_EQ(vantrel::testing::runChecked({"xorriso", "-as", "mkisofs", "-quiet", "-hfsplus", "-iso-level", "3", "-V", "Big", "-o",
                          image, dir.path + "/tree"}),
              0);
    TDisk* disk = manager.addImageDisk(image, true, false);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(disk->getBlockSize(), 2048u);
    for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
      if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i)); p && p->partitionType == TPartitionType::Apple_HFS)
        hfs = p;
    ASSERT_NE(hfs, nullptr);
    if (hfs->getBlockCount() % 8 == 0) {
      hfs = nullptr;
      manager.removeLastDisk();
    }
  }
  ASSERT_NE(hfs, nullptr) << "every image had a block count that is a multiple of 8";
  LogCapture log;
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> mounted;
  ASSERT_TRUE(mounter.automount(hfs, true, kind, mounted, false));
  ASSERT_EQ(kind, fsHFS);
  auto* volume = dynamic_cast<THFSVolume*>(mounted.get());
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(readerProblems(log), 0);
  EXPECT_FALSE(log.contains("mount error"));
  ASSERT_EQ(volume->AllocFileContentsSize, (hfs->getBlockCount() + 7) / 8);
  // The bitmap as The Sleuth Kit extracts the allocation file (CNID 6).
  std::string oracle;
  ASSERT_EQ(vantrel::testing::runChecked(
                {"icat", "-f", "hfs", "-o", std::to_string(hfs->firstBlock * 2048 / 512), image, "6"}, &oracle),
            0);
  EXPECT_TRUE(std::string(volume->allocFileContents.begin(), volume->allocFileContents.end()) == oracle);
  // The volume header's block is in use; the last block is the alternate header's.
  EXPECT_TRUE(volume->isAllocationBlockUsed(0));
  EXPECT_TRUE(volume->isAllocationBlockUsed(hfs->getBlockCount() - 1));
  TVolumeItem* big = child(child(volume->RootItem(), "dir"), "big.bin");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->getFileSize(), kSize);
  for (const auto& [at, bytes] : places) {
    std::string got(bytes.size(), '\0');
    EXPECT_EQ(big->readFileAt(got.data(), static_cast<int32_t>(got.size()), at), static_cast<int32_t>(got.size()));
    EXPECT_TRUE(got == bytes) << "at " << at;
  }
  mounted.reset();
  hfs->close();
  ClearFileSystemRegistry();
}

// Hard links as Mac OS X makes them: empty files of type 'hlnk' naming the
// CNID of a file in the private folder "\0\0\0\0HFS+ Private Data". Each
// link reads that file's data; the Sleuth Kit's listing (which gives a link
// the CNID of the file it names) and tsk_recover's bytes are the oracle. The
// private folder stays hidden, as the Finder hides it (The Sleuth Kit shows
// it, its NULs as '^'): a name with NULs can name no saved folder.
TEST(HfsVolume, HardLinksReadTheFileTheyName) {
  LogCapture log;
  Mounted m = mountImage("hl.img");
  ASSERT_TRUE(m.ok);
  const Tree ours = itemTree(m.volume->RootItem());
  const Tree oracle = oracleTree(fixture("hl.fls"), fixture("hl.md5"));
  for (const auto& [path, want] : oracle) {
    SCOPED_TRACE(path);
    if (path.rfind("^^^^", 0) == 0) continue;
    auto it = ours.find(path);
    ASSERT_NE(it, ours.end());
    EXPECT_EQ(it->second.folder, want.folder);
    EXPECT_EQ(it->second.md5, want.md5);
    const bool link = path == "link1.txt" || path == "dir/link2.txt";
    if (!link) {
      EXPECT_EQ(it->second.cnid, want.cnid);
    }
  }
  EXPECT_EQ(ours.size(), oracle.size() - 2);  // the private folder and its file
  for (const char* path : {"link1.txt", "dir/link2.txt"}) {
    SCOPED_TRACE(path);
    TVolumeItem* folder = m.volume->RootItem();
    if (std::string(path).rfind("dir/", 0) == 0) folder = child(folder, "dir");
    ASSERT_NE(folder, nullptr);
    auto* item = dynamic_cast<THFSVolumeItem*>(child(folder, std::string(path).substr(std::string(path).rfind('/') + 1)));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getFileSize(), 1500);
    EXPECT_EQ(item->forkCNID, oracle.at(path).cnid);
    EXPECT_NE(item->CNID, item->forkCNID);
  }
  EXPECT_EQ(readerProblems(log), 0);
}

TEST(HfsVolume, HandBuiltVolumeWithOverflowExtentsAndResourceFork) {
  LogCapture log;
  Mounted m = mountImage("hb.img");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.volume->Name, "HandBuilt");
  EXPECT_EQ(m.volume->allocBlockSize, 1024);
  expectSameTree(itemTree(m.volume->RootItem()), oracleTree(fixture("hb.fls"), fixture("hb.md5")), "hb.img");
  EXPECT_EQ(readerProblems(log), 0);

  auto* frag = dynamic_cast<THFSVolumeItem*>(child(m.volume->RootItem(), "frag.bin"));
  ASSERT_NE(frag, nullptr);
  EXPECT_EQ(frag->dataFork->extents->size(), 8u);
  EXPECT_EQ(frag->dataFork->totalBlocks, 8u);
  // A read crossing from the eighth extent into the overflow extents.
  const std::string whole = readItem(frag);
  std::vector<char> piece(2048);
  ASSERT_EQ(frag->readFileAt(piece.data(), 2048, 7 * 1024 + 512), 2048);
  EXPECT_EQ(std::string(piece.data(), 2048), whole.substr(7 * 1024 + 512, 2048));

  auto* rsrc = dynamic_cast<THFSVolumeItem*>(child(m.volume->RootItem(), "rsrc.txt"));
  ASSERT_NE(rsrc, nullptr);
  EXPECT_EQ(rsrc->getStreamsText(), "Data fork (3000 bytes), Resource fork (5000 bytes)");
  std::vector<char> fork(5000);
  ASSERT_EQ(rsrc->readResourceForkAt(fork.data(), 5000, 0), 5000);
  EXPECT_EQ(std::string(fork.data(), 5000), readText(fixture("hb.img.rsrc")));
  // The dates of the record (attributes modified: the Modified column).
  EXPECT_EQ(rsrc->getModifiedTime(), 1672531200);
  EXPECT_EQ(rsrc->getChangeTime(), 1614834367);
  EXPECT_EQ(rsrc->getAccessTime(), 1651820889);
}

// Every read looks the overflow extents up from the tree's root, wherever
// the previous lookup left the volume's node; a cyclic tree and a nesting
// past 20 end the read instead of running on.
TEST(HfsVolume, ExtentsOverflowLookups) {
  {
    Mounted m = mountImage("hb.img");
    ASSERT_TRUE(m.ok);
    auto* frag = dynamic_cast<THFSVolumeItem*>(child(m.volume->RootItem(), "frag.bin"));
    const std::string whole = readItem(frag);
    ASSERT_EQ(md5Hex(whole), oracleTree(fixture("hb.fls"), fixture("hb.md5"))["frag.bin"].md5);
    // Leave the lookup node on the header node: the next read still finds the extents.
    ASSERT_TRUE(m.volume->FExtentsFileRootNode->read(0));
    std::vector<char> tail(1024);
    ASSERT_EQ(frag->readFileAt(tail.data(), 1024, 9 * 1024), 1024);
    EXPECT_EQ(std::string(tail.data(), 1024), whole.substr(9 * 1024, 1024));

    LogCapture log;
    m.volume->RFARecursiveCounter = kHFSMaxReadNesting + 1;
    EXPECT_EQ(frag->readFileAt(tail.data(), 1024, 9 * 1024), 0);
    EXPECT_TRUE(log.contains("RFARecursiveCounter has maximum recursion reached"));
    m.volume->RFARecursiveCounter = 0;
    // The first eight extents need no lookup.
    EXPECT_EQ(frag->readFileAt(tail.data(), 1024, 0), 1024);
  }
  {
    // The extents leaf names file 15 and links to itself: every record sorts
    // before file 16, so the search walks the same node forward.
    std::vector<uint8_t> bytes = readBytes(fixture("hb.img"));
    uint8_t* leaf = bytes.data() + 4 * 1024;
    PutBe32(leaf, 1);                      // fLink: itself
    PutBe32(leaf + 14 + 2 + 2, 15);        // the record's fileID
    Mounted m = mountBytes(bytes);
    ASSERT_TRUE(m.ok);
    auto* frag = dynamic_cast<THFSVolumeItem*>(child(m.volume->RootItem(), "frag.bin"));
    LogCapture log;
    std::vector<char> tail(1024);
    EXPECT_EQ(frag->readFileAt(tail.data(), 1024, 9 * 1024), 0);
    EXPECT_TRUE(log.contains("findLeafRecord - max. nodeCounter reached"));
    EXPECT_EQ(frag->readFileAt(tail.data(), 1024, 0), 1024);
  }
}

// Overflow records in two leaves under an index node (blocks 8-15 and
// 16-23 in the first leaf, 24-31 in the second): a read starting in the
// first leaf's last record finds it, though the search that looks for the
// nearest record at or below the block passes on to the second leaf before
// it knows. Whole reads in pieces of any size, starting at every block or
// across blocks, give the oracle's bytes.
TEST(HfsVolume, OverflowRecordsInTwoLeaves) {
  LogCapture log;
  Mounted m = mountImage("ov.img");
  ASSERT_TRUE(m.ok);
  ASSERT_EQ(m.volume->extentsTree->treeDepth, 2);
  const Tree oracle = oracleTree(fixture("ov.fls"), fixture("ov.md5"));
  expectSameTree(itemTree(m.volume->RootItem()), oracle, "ov.img");
  auto* frag = dynamic_cast<THFSVolumeItem*>(child(m.volume->RootItem(), "frag.bin"));
  ASSERT_NE(frag, nullptr);
  EXPECT_EQ(frag->getFileSize(), 32 * 1024 - 100);
  for (int32_t piece : {512, 1024, 3000, 7 * 1024, 65536}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(md5Hex(readItem(frag, piece)), oracle.at("frag.bin").md5);
  }
  EXPECT_EQ(readerProblems(log), 0);
}

// A catalog leaf linked to itself: listing the folder whose records end the
// leaf would meet the same records for ever; the listing stops instead.
TEST(HfsVolume, CyclicCatalogLeavesEndTheListing) {
  std::vector<uint8_t> bytes = readBytes(fixture("hb.img"));
  PutBe32(bytes.data() + 5 * 1024 + 4096, 1);  // the catalog leaf's fLink: itself
  Mounted m = mountBytes(bytes);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(itemTree(m.volume->RootItem()).size(), 5u);
  LogCapture log;
  THFSVolumeItem last("last", 20, true, m.volume.get());
  EXPECT_TRUE(last.addChildren(0));
  EXPECT_EQ(last.children.count(), 0u);
  EXPECT_TRUE(log.contains("again while listing"));
}

TEST(HfsVolume, WrapperWithEmbeddedHfsPlus) {
  Mounted m = mountImage("wr.img");
  ASSERT_TRUE(m.ok);
  // drAlBlSt 16, embedded at block 3 of 1536 bytes.
  EXPECT_EQ(m.volume->DiskOffset, 12800);
  EXPECT_EQ(m.volume->DiskOffset + m.volume->VolumeHeaderOfs, 13824);
  EXPECT_EQ(m.volume->Name, "HandBuilt");
  expectSameTree(itemTree(m.volume->RootItem()), oracleTree(fixture("wr.fls"), fixture("wr.md5")), "wr.img");
}

// Its name is the master directory block's, as hformat -l wrote it.
TEST(HfsVolume, PlainHfsShowsItsRootOnly) {
  Mounted m = mountImage("plain.hfs");
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.volume->Name, "Plain HFS");
  EXPECT_EQ(m.volume->catalogTree, nullptr);
  ASSERT_NE(m.volume->RootItem(), nullptr);
  EXPECT_EQ(m.volume->RootItem()->Name, "Plain HFS");
  EXPECT_FALSE(m.volume->RootItem()->addChildren(0));
  EXPECT_EQ(m.volume->RootItem()->children.count(), 0u);
  EXPECT_GT(m.volume->AllocBlockCount, 0);
  EXPECT_EQ(m.volume->AllocFileContentsSize, (m.volume->AllocBlockCount + 7) / 8);
  EXPECT_TRUE(m.volume->isAllocationBlockUsed(0));
  // Allocation block 0 starts drAlBlSt sectors into the volume, not at its
  // start: a scan asks about the blocks under its bytes counted from there.
  // The kept file's bytes lie in blocks in use, the deleted one's in free
  // blocks, wherever hfsutils put them.
  const std::vector<uint8_t> bytes = readBytes(fixture("plain.hfs"));
  const std::string image(bytes.begin(), bytes.end());
  EXPECT_EQ(m.volume->allocBlockBaseOffset, static_cast<int64_t>(GetBe16(bytes.data() + 1024 + 28)) * 512);
  for (const auto& [seed, length, used] :
       {std::tuple<std::string, int64_t, bool>{"kept-00000000", 3000, true}, {"gone-00000000", 6000, false}}) {
    SCOPED_TRACE(seed);
    const size_t at = image.find(seed);
    ASSERT_NE(at, std::string::npos);
    for (int64_t ofs = static_cast<int64_t>(at); ofs < static_cast<int64_t>(at) + length; ofs += 512) {
      const int64_t block = (ofs - m.volume->DiskOffset - m.volume->allocBlockBaseOffset) / m.volume->allocBlockSize;
      EXPECT_EQ(m.volume->isAllocationBlockUsed(block), used) << "byte " << ofs << ", block " << block;
    }
  }
}

// util-linux's blkid images (tests/fs_hfs/data/util-linux), opened as the
// program opens an image file: a plain HFS volume of macOS tools named
// "BBB" (hfsutils' hmount reads it so) and an empty HFS Plus volume of
// Mac OS X 10.0 (fls lists its metadata files only) mount with their names
// and log no ERROR or WARNING.
TEST(HfsVolume, UtilLinuxImagesMountWithTheirNames) {
  ClearFileSystemRegistry();
  isovolume::registerFS();
  hfsvolume::registerFS();
  for (const auto& [image, name] : {std::pair<std::string, std::string>{"hfs.img", "BBB"}, {"hfsplus.img", "123456789ABCDE"}}) {
    SCOPED_TRACE(image);
    TempDir dir;
    std::string output;
    ASSERT_EQ(vantrel::testing::runProgram({"sh", "-c",
                          "xz -d -c '" + std::string(VANTREL_SOURCE_DIR) + "/tests/fs_hfs/data/util-linux/" + image +
                              ".xz' > '" + dir.file(image) + "'"},
                         output),
              0)
        << output;
    LogCapture log;
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(dir.file(image), true, false);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->getPartitionCount(), 0);
    TRecoveryMounter mounter(nullptr);
    TFileSystemKind kind = fsNone;
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.automount(disk, true, kind, volume, false));
    EXPECT_EQ(kind, fsHFS);
    EXPECT_EQ(volume->Name, name);
    ASSERT_NE(volume->RootItem(), nullptr);
    EXPECT_EQ(volume->RootItem()->Name, name);
    EXPECT_TRUE(itemTree(volume->RootItem()).empty());
    volume.reset();
    disk->close();
    EXPECT_EQ(readerProblems(log), 0) << log.dump();
  }
  ClearFileSystemRegistry();
}

TEST(HfsVolume, WhatDoesNotMount) {
  LogCapture log;
  // No signature.
  EXPECT_FALSE(mountBytes(std::vector<uint8_t>(65536)).ok);
  // An HFS Plus header with an allocation block size of 1000.
  std::vector<uint8_t> bytes = readBytes(fixture("hb.img"));
  PutBe32(bytes.data() + 1024 + 40, 1000);
  Mounted bad = mountBytes(bytes);
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.volume->hasFlag(flag_mountSuccess));
  EXPECT_TRUE(log.contains("invalid allocBlockSize"));
  // A disk nothing mounts on: the automount tries HFS and goes on.
  ClearFileSystemRegistry();
  isovolume::registerFS();
  hfsvolume::registerFS();
  TMemoryDisk zeros(std::vector<uint8_t>(1 << 20), 512);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsHFS;
  std::unique_ptr<TVolume> volume;
  EXPECT_FALSE(mounter.automount(&zeros, true, kind, volume, false));
  EXPECT_EQ(kind, fsNone);
  ClearFileSystemRegistry();
}

// A file whose writer kept no last-access date (0) is saved with its
// modification time as its access time, not with 1970; one that kept no
// modification date takes its access date for both.
TEST(HfsVolume, ADateLeftAtZeroTakesTheOtherOne) {
  constexpr uint32_t kHfsToUnix = 2082844800;
  struct Case {
    uint32_t modified, accessed;  // HFS dates
    time_t mtime, atime;          // expected
  };
  const Case cases[] = {{kHfsToUnix + 1614834367, 0, 1614834367, 1614834367},
                        {0, kHfsToUnix + 1651820889, 1651820889, 1651820889},
                        {kHfsToUnix + 1614834367, kHfsToUnix + 1651820889, 1614834367, 1651820889}};
  TempDir dir("vantrel-hfstimes");
  std::vector<uint8_t> buffer(4096);
  for (const Case& c : cases) {
    const std::string path = dir / "f.txt";
    std::ofstream(path) << "x";
    THFSVolumeItem item("f.txt", 20, false, nullptr);
    item.contentModDate = c.modified;
    item.accessDate = c.accessed;
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
    item.PostSaveWithParams(path, params);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, c.mtime) << c.modified << " " << c.accessed;
    EXPECT_EQ(st.st_atime, c.atime) << c.modified << " " << c.accessed;
  }
}

// The save of the hand-built volume: the contents of the oracle, the
// resource fork beside its file, the times given back; a fork that cannot be
// written counts as a failure, a cancel while it is written does not.
TEST(HfsVolume, SaveWritesForksAndTimes) {
  Mounted m = mountImage("hb.img");
  ASSERT_TRUE(m.ok);
  TVolumeItemList items;
  items.push(m.volume->RootItem());
  TempDir out;
  std::vector<uint8_t> buffer(1 << 20);
  bool cancelled = false;
  auto save = [&](TRecoveryOptions options, std::function<bool()> cancel = {}) {
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), options);
    params.destinationFolder = out.path;
    params.recursive = true;
    if (cancel) params.onCheckCancel = [&](TBaseObject*, TGeneralParams&) { return cancel(); };
    saveItemList(items, params);
    cancelled = params.cancelled;
    return params.errorCounter;
  };
  EXPECT_EQ(save(0), 0);
  const std::string root = out.path + "/HandBuilt/";
  // Times before the contents: reading a file moves its access time.
  struct stat st {};
  ASSERT_EQ(::stat((root + "rsrc.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834367);
  EXPECT_EQ(st.st_atime, 1651820889);
  ASSERT_EQ(::stat((root + "dir/inner.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834367);
  const Tree oracle = oracleTree(fixture("hb.fls"), fixture("hb.md5"));
  for (const char* name : {"frag.bin", "hello.txt", "rsrc.txt", "dir/inner.txt"})
    EXPECT_EQ(md5Hex(readText(root + name)), oracle.at(name).md5) << name;
  EXPECT_EQ(readText(root + "rsrc.txt.rsrc"), readText(fixture("hb.img.rsrc")));
  EXPECT_FALSE(std::filesystem::exists(root + "hello.txt.rsrc"));

  // Again with automatic renaming: the fork goes to a free name of its own.
  EXPECT_EQ(save(TRecoveryOption::autoRename), 0);
  int forks = 0;
  for (const auto& e : std::filesystem::directory_iterator(root))
    if (e.path().filename().string().find(".rsrc") != std::string::npos) ++forks;
  EXPECT_EQ(forks, 2);

  // A fork that cannot be written is a failure of the save.
  std::filesystem::remove(root + "rsrc.txt.rsrc");
  std::filesystem::create_directory(root + "rsrc.txt.rsrc");
  EXPECT_EQ(save(TRecoveryOption::overwriteSilently), 1);

  // A cancel while the fork is written stops the save there: the fork keeps
  // what it holds under an incomplete name, and no failure is counted.
  std::filesystem::remove(root + "rsrc.txt.rsrc");
  LogCapture log;
  EXPECT_EQ(save(TRecoveryOption::overwriteSilently,
                 [&] { return std::filesystem::exists(root + "rsrc.txt.rsrc"); }),
            0);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(std::filesystem::exists(root + "rsrc.txt.rsrc"));
  EXPECT_TRUE(std::filesystem::exists(root + "rsrc.txt.rsrc.incomplete"));
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "file saved incompletely, renamed to " + root + "rsrc.txt.rsrc.incomplete"));
  EXPECT_FALSE(log.contains("error writing resource file"));
}

}  // namespace
}  // namespace vantrel
