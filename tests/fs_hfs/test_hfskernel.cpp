// Volumes the Linux kernel's hfsplus driver wrote (tests/fixtures/hfs_kernel.sh;
// hfsmkfs.py formats them, the driver fills them under QEMU and deletes some
// of what it wrote): allocation blocks of 512, 4096 and 65536 bytes, HFSX,
// a folder of 1,600 files with the catalog's own extents in the extents
// overflow file, files of dozens of extents, hard links and symbolic links.
// The oracle is what the guest saw in each volume after the deletions.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/recoverysave.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/hfs/hfsvolume.h"
#include "fs/iso/isovolume.h"
#include "tests/common/quietlistener.h"
#include "tests/fs_hfs/hfstestutil.h"

namespace vantrel {
namespace {

using namespace hfstest;

// One line of the guest's listing: kind ('d', 'f', 'l' or 'o' for a FIFO or
// device), size, the MD5 of a file, the target of a link or the node's type.
struct Seen {
  char kind = 0;
  int64_t size = 0;
  std::string md5OrTarget;
};

// The "## after" (or "## before") part of <image>.list: "<kind> <size>
// <md5|target|-> ./<path>".
std::map<std::string, Seen> kernelView(const std::string& list, const std::string& part = "## after") {
  std::map<std::string, Seen> out;
  std::istringstream lines(readText(list));
  std::string line;
  bool after = false;
  while (std::getline(lines, line)) {
    if (line.rfind("## ", 0) == 0) {
      after = line == part;
      continue;
    }
    if (!after || line.size() < 8) continue;
    std::istringstream fields(line);
    Seen s;
    std::string path;
    fields >> s.kind >> s.size >> s.md5OrTarget;
    std::getline(fields, path);
    out[path.substr(path.find("./") + 2)] = s;
  }
  return out;
}

// The image through the disk manager and the automount, as the program opens it.
struct Opened {
  TDiskManager manager;
  TDisk* disk = nullptr;
  std::unique_ptr<TVolume> volume;
};

void open(Opened& o, const std::string& image) {
  o.disk = o.manager.addImageDisk(image, true, false);
  ASSERT_NE(o.disk, nullptr) << image;
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  ASSERT_TRUE(mounter.automount(o.disk, true, kind, o.volume, false)) << image;
  EXPECT_EQ(kind, fsHFS) << image;
}

int warningsAndErrors(const LogCapture& log) {
  int n = 0;
  for (const auto& [level, text] : log.lines())
    if (level == TLogLevel::WARNING || level == TLogLevel::ERROR) ++n;
  return n;
}

const struct Case {
  const char* image;
  const char* volumeName;
} kCases[] = {
    // 512-byte blocks: the 1,600 files, three files written in turns a block
    // at a time, one of them under a second name.
    {"kernel-frag512", "HFSPlus"},
    // 4096-byte blocks: a file under three names of which the first is gone.
    {"kernel-plain4k", "HFSPlus"},
    // Case-sensitive names: README, Readme and readme side by side.
    {"kernel-hfsx", "HFSX"},
    // 65536-byte blocks: a bitmap of 64 bytes in an allocation file of 64 KiB.
    {"kernel-big64k", "HFSPlus"},
    // Links of every shape, a FIFO and devices, a file under three names in
    // three folders and one under 200 (hfs_kernel_special.sh).
    {"kernel-special", "HFSPlus"},
};

// Every path the kernel showed, and no other: folders, files with their sizes
// and bytes (a hard link the bytes of the file it names, a file written in
// turns its bytes from the extents overflow file), symbolic links with their
// target as their data. The log stays free of warnings and errors, and the
// bitmap says the first block of every file is in use.
TEST(HfsKernel, VolumesEqualTheKernelsView) {
  ClearFileSystemRegistry();
  isovolume::registerFS();
  hfsvolume::registerFS();
  for (const Case& c : kCases) {
    const std::map<std::string, Seen> want = kernelView(fixture(std::string(c.image) + ".list"));
    ASSERT_FALSE(want.empty()) << c.image;
    LogCapture log;
    Opened o;
    open(o, fixture(std::string(c.image) + ".img"));
    if (!o.volume) continue;
    auto* volume = dynamic_cast<THFSVolume*>(o.volume.get());
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->Name, c.volumeName) << c.image;
    std::map<std::string, TVolumeItem*> items;
    collect(volume->RootItem(), "", items);
    for (const auto& [path, seen] : want) {
      auto it = items.find(path);
      if (it == items.end()) {
        ADD_FAILURE() << c.image << ": missing " << path;
        continue;
      }
      TVolumeItem* item = it->second;
      EXPECT_EQ(item->isContainer(), seen.kind == 'd') << c.image << ": " << path;
      if (seen.kind == 'd') continue;
      const std::string bytes = readItem(item, 3000);
      EXPECT_EQ(item->getFileSize(), seen.size) << c.image << ": " << path;
      if (seen.kind == 'f') {
        EXPECT_EQ(md5Hex(bytes), seen.md5OrTarget) << c.image << ": " << path;
      } else if (seen.kind == 'l') {
        EXPECT_EQ(bytes, seen.md5OrTarget) << c.image << ": " << path;
      } else {  // a FIFO or a device node: an empty file
        EXPECT_EQ(bytes, "") << c.image << ": " << path;
      }
      auto* file = dynamic_cast<THFSVolumeItem*>(item);
      ASSERT_NE(file, nullptr);
      if (seen.size > 0 && file->dataFork && !file->dataFork->extents->empty()) {
        EXPECT_TRUE(volume->isAllocationBlockUsed(file->dataFork->extents->front().startBlock))
            << c.image << ": " << path;
      }
    }
    for (const auto& [path, item] : items)
      if (!want.count(path)) ADD_FAILURE() << c.image << ": not in the kernel's view: " << path;
    EXPECT_EQ(warningsAndErrors(log), 0) << c.image << "\n" << log.dump();
  }
  ClearFileSystemRegistry();
}

// The engine's save of the whole volume writes every file the kernel showed
// with its bytes, a hard link's as the file's.
TEST(HfsKernel, SaveWritesTheKernelsFiles) {
  ClearFileSystemRegistry();
  isovolume::registerFS();
  hfsvolume::registerFS();
  for (const Case& c : kCases) {
    const std::map<std::string, Seen> want = kernelView(fixture(std::string(c.image) + ".list"));
    Opened o;
    open(o, fixture(std::string(c.image) + ".img"));
    if (!o.volume) continue;
    TVolumeItemList items;
    items.push(o.volume->RootItem());
    TempDir out;
    std::vector<uint8_t> buffer(1 << 20);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), 0);
    params.destinationFolder = out.path;
    params.recursive = true;
    saveItemList(items, params);
    EXPECT_EQ(params.errorCounter, 0) << c.image;
    // Saved names are made safe for the destination (blanks become "_").
    auto saved = [&](const std::string& path) {
      std::string safe = out.path + "/" + SaveFileName(c.volumeName);
      for (size_t at = 0; at <= path.size();) {
        const size_t slash = std::min(path.find('/', at), path.size());
        safe += "/" + SaveFileName(path.substr(at, slash - at));
        at = slash + 1;
      }
      return safe;
    };
    int64_t files = 0;
    for (const auto& [path, seen] : want) {
      if (seen.kind != 'f') continue;
      EXPECT_EQ(md5Hex(readText(saved(path))), seen.md5OrTarget) << c.image << ": " << path;
      ++files;
    }
    EXPECT_GT(files, 0) << c.image;
  }
  ClearFileSystemRegistry();
}

// An HFSX volume in an Apple partition map, whose entry macOS (and parted)
// types Apple_HFSX: the disk manager lists it where mmls shows it, and it
// mounts with every path the kernel showed and its bytes.
TEST(HfsKernel, HfsxVolumeOfAnAppleHfsxMapEntry) {
  ClearFileSystemRegistry();
  isovolume::registerFS();
  hfsvolume::registerFS();
  const std::map<std::string, Seen> want = kernelView(fixture("kernel-hfsx.list"));
  ASSERT_NE(readText(fixture("apmhfsx.mmls")).find("0000002048   0000018431   0000016384   Apple_HFSX"),
            std::string::npos);
  LogCapture log;
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(fixture("apmhfsx.img"), true, false);
  ASSERT_NE(disk, nullptr);
  EXPECT_TRUE(disk->getFlags() & dfAppleMAP);
  ASSERT_EQ(disk->getPartitionCount(), 1);
  auto* part = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->firstBlock, 2048);
  EXPECT_EQ(part->lastBlock, 18431);
  EXPECT_EQ(part->getName(), "vol (Apple_HFS)");
  EXPECT_EQ(part->partitionType, TPartitionType::Apple_HFS);
  EXPECT_TRUE(part->getFlags() & dfAppleMapPart);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(part, true, kind, volume, false));
  EXPECT_EQ(kind, fsHFS);
  EXPECT_EQ(volume->Name, "HFSX");
  std::map<std::string, TVolumeItem*> items;
  collect(volume->RootItem(), "", items);
  for (const auto& [path, seen] : want) {
    auto it = items.find(path);
    if (it == items.end()) {
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    EXPECT_EQ(it->second->isContainer(), seen.kind == 'd') << path;
    if (seen.kind == 'f') {
      EXPECT_EQ(md5Hex(readItem(it->second)), seen.md5OrTarget) << path;
    }
  }
  EXPECT_EQ(items.size(), want.size());
  EXPECT_EQ(warningsAndErrors(log), 0) << log.dump();
  ClearFileSystemRegistry();
}

// The image with its primary header zeroed, 2 MiB into a disk of zeros, and
// the engine's lost-files scan over it: the catalog's leaf nodes, placed
// under the volume the alternate header shows, give every file the kernel
// showed with its bytes, under its own name (the engine tells names apart
// that differ in case only; an HFSX volume keeps each under its own). A
// deleted file the scan finds in a freed leaf node has the bytes the kernel
// wrote. The links' private folder has a name of NULs only, so its file
// comes out as an orphan; that is all the scan adds.
TEST(HfsKernel, LostFilesWithThePrimaryHeaderZeroed) {
  constexpr int64_t kAt = 2 * 1024 * 1024;
  for (const Case& c : kCases) {
    const std::map<std::string, Seen> want = kernelView(fixture(std::string(c.image) + ".list"));
    const std::map<std::string, Seen> before = kernelView(fixture(std::string(c.image) + ".list"), "## before");
    std::vector<uint8_t> image = readBytes(fixture(std::string(c.image) + ".img"));
    std::fill(image.begin() + 1024, image.begin() + 1536, 0);
    std::vector<uint8_t> bytes(kAt, 0);
    bytes.insert(bytes.end(), image.begin(), image.end());
    bytes.resize(bytes.size() + 1024 * 1024, 0);

    LogCapture log;
    HfsScan scan(std::move(bytes), 512, scanLostFiles);
    ASSERT_TRUE(scan.ready);
    TRecovery& engine = scan.engine;
    engine.doScan();
    ASSERT_EQ(engine.FVolumes.size(), 1u) << c.image << "\n" << log.dump();
    TVolume* lost = engine.FVolumes[0].get();
    EXPECT_EQ(lost->DiskOffset, kAt) << c.image;
    ASSERT_NE(lost->RootItem(), nullptr);
    std::map<std::string, TVolumeItem*> found;
    collect(lost->RootItem(), "", found);
    // Paths by the names before the engine made them unique.
    std::map<std::string, TVolumeItem*> items;
    for (const auto& [path, item] : found) {
      std::string own;
      for (const TVolumeItem* p = item; p && p != lost->RootItem(); p = p->parent)
        own = (p->uniqueFrom.empty() ? p->Name : p->uniqueFrom) + (own.empty() ? "" : "/" + own);
      items[own] = item;
    }
    int64_t deleted = 0;
    for (const auto& [path, item] : items) {
      const size_t orphan = path.rfind("HFS_OrphanedFolders/", 0) == 0 ? path.find('/', 20) : std::string::npos;
      if (orphan != std::string::npos && !item->isContainer()) {
        // Found in the private folder or in a deleted one: the name the
        // kernel gave it before the deletions, and its bytes.
        const std::string name = path.substr(orphan + 1);
        if (name.rfind("iNode", 0) == 0) continue;
        std::string was;
        for (const auto& [p, seen] : before) {
          const bool endsWithName = p.size() > name.size() && p.compare(p.size() - name.size() - 1, std::string::npos,
                                                                        "/" + name) == 0;
          if (seen.kind == 'f' && (p == name || endsWithName)) was = p;
        }
        ASSERT_FALSE(was.empty()) << c.image << ": " << path;
        EXPECT_FALSE(want.count(was)) << c.image << ": " << path;
        EXPECT_EQ(md5Hex(readItem(item)), before.at(was).md5OrTarget) << c.image << ": " << path;
        ++deleted;
        continue;
      }
      if (path.rfind("HFS_OrphanedFolders", 0) == 0) continue;
      auto it = want.find(path);
      if (it == want.end()) {
        ADD_FAILURE() << c.image << ": not in the kernel's view: " << path;
        continue;
      }
      if (it->second.kind == 'f') {
        EXPECT_EQ(md5Hex(readItem(item)), it->second.md5OrTarget) << c.image << ": " << path;
      }
    }
    for (const auto& [path, seen] : want) {
      if (seen.kind != 'd') {
        EXPECT_TRUE(items.count(path)) << c.image << ": missing " << path;
      }
    }
    // The deleted folder of 200 files left some of them in freed nodes.
    if (std::string(c.image) == "kernel-frag512") {
      EXPECT_GT(deleted, 0);
    }
    EXPECT_FALSE(log.contains("cannot assign")) << c.image;
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
}

}  // namespace
}  // namespace vantrel
