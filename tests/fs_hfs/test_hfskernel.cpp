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
#include "engine/filesystems.h"
#include "engine/recoverysave.h"
#include "fs/hfs/hfsvolume.h"
#include "fs/iso/isovolume.h"
#include "tests/fs_hfs/hfstestutil.h"

namespace vantrel {
namespace {

using namespace hfstest;

// One line of the guest's listing: kind ('d', 'f' or 'l'), size, the MD5 of
// a file or the target of a link.
struct Seen {
  char kind = 0;
  int64_t size = 0;
  std::string md5OrTarget;
};

// The "## after" part of <image>.list: "<kind> <size> <md5|target|-> ./<path>".
std::map<std::string, Seen> kernelView(const std::string& list) {
  std::map<std::string, Seen> out;
  std::istringstream lines(readText(list));
  std::string line;
  bool after = false;
  while (std::getline(lines, line)) {
    if (line.rfind("## ", 0) == 0) {
      after = line == "## after";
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
      } else {
        EXPECT_EQ(bytes, seen.md5OrTarget) << c.image << ": " << path;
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

}  // namespace
}  // namespace vantrel
