// HFS Plus volumes macOS wrote, from dfvfs's and plaso's test images
// (tests/fixtures/hfs_dfvfs.sh unpacks them): a bare volume, one in an Apple
// partition map, one in the GPT of a Parallels disk and two in the GPT of
// zlib UDIF disks (both turned raw by qemu-img). The Sleuth Kit's fls, icat
// and istat are the oracle, path for path: CNIDs, kinds, sizes, the bytes of
// both forks and the four dates; dfvfs's own tests state the rest.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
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
#include "tests/common/unixkit.h"
#include "tests/fs_hfs/hfstestutil.h"

namespace vantrel {
namespace {

using namespace hfstest;

const std::string& dfvfsDir() {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/hfs_dfvfs.sh", "hfsdfvfs", failure);
  if (dir.empty()) ADD_FAILURE() << failure;
  return dir;
}

std::string dfvfs(const std::string& name) { return dfvfsDir() + "/" + name; }

// One line of <name>.meta: what fls, istat and icat say of an entry.
struct Meta {
  int64_t cnid = 0;
  char kind = 0;  // 'd', 'r' or 'l'
  int64_t size = 0;
  std::string md5;
  int64_t created = 0, content = 0, attributes = 0, accessed = 0;
  int64_t rsrcSize = 0;
  std::string rsrcMd5;
};

// The entries by fls's path, without the file system's own files ($...) and
// the folder of hard-link targets, whose name begins with four NULs: the
// reader leaves that one out of the tree (its files are read through their
// links).
std::map<std::string, Meta> oracle(const std::string& name) {
  std::map<std::string, Meta> out;
  std::istringstream lines(readText(dfvfs(name + ".meta")));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string v; std::getline(fields, v, '\t');) f.push_back(v);
    if (f.size() != 11) continue;
    const std::string& path = f[10];
    if (path.empty() || path[0] == '$' || path.rfind("^^^^HFS+ Private Data", 0) == 0) continue;
    Meta m;
    m.cnid = std::stoll(f[0]);
    m.kind = f[1][0];
    m.size = std::stoll(f[2]);
    m.md5 = f[3];
    m.created = std::stoll(f[4]);
    m.content = std::stoll(f[5]);
    m.attributes = std::stoll(f[6]);
    m.accessed = std::stoll(f[7]);
    m.rsrcSize = std::stoll(f[8]);
    m.rsrcMd5 = f[9];
    out[path] = m;
  }
  return out;
}

// fls shows a control character of a name as '^' (the folder of directory
// hard links ends in a carriage return).
std::string flsForm(std::string path) {
  for (char& c : path)
    if (static_cast<unsigned char>(c) < 0x20) c = '^';
  return path;
}

std::string resourceFork(THFSVolumeItem* item) {
  std::string bytes(static_cast<size_t>(item->resourceForkSize()), '\0');
  if (!bytes.empty()) {
    EXPECT_EQ(item->readResourceForkAt(bytes.data(), static_cast<int32_t>(bytes.size()), 0),
              static_cast<int32_t>(bytes.size()));
  }
  return bytes;
}

const struct Case {
  const char* name;
  int64_t sector;  // where the volume starts
  const char* partition;  // the partition the disk manager lists ("": the image itself)
  const char* volumeName;
} kCases[] = {
    {"hfsplus", 0, "", "hfsplus_test"},
    // Apple partition map: the map, the volume, free space.
    {"apm", 64, "disk image (Apple_HFS)", "hfsplus_test"},
    // GPT; the volume keeps a journal (.journal, .journal_info_block).
    {"hdd", 40, "Part00 (Apple_HFS)", "hfsplus_test"},
    {"zlib", 40, "Part00 (Apple_HFS)", "hfsplus_test"},
    {"plasozlib", 40, "Part00 (Apple_HFS)", "hfsplus_test"},
};

// The image through the disk manager and the automount, as the program opens it.
struct Opened {
  TDiskManager manager;
  TDisk* disk = nullptr;
  std::unique_ptr<TVolume> volume;
};

void open(Opened& o, const Case& c) {
  o.disk = o.manager.addImageDisk(dfvfs(std::string(c.name) + ".img"), true, false);
  ASSERT_NE(o.disk, nullptr) << c.name;
  TDisk* target = o.disk;
  if (*c.partition) {
    ASSERT_EQ(o.disk->getPartitionCount(), 1) << c.name;
    auto* p = dynamic_cast<TPartition*>(o.disk->getPartition(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getName(), c.partition) << c.name;
    EXPECT_EQ(p->firstBlock, c.sector) << c.name;
    EXPECT_EQ(p->partitionType, TPartitionType::Apple_HFS) << c.name;
    target = p;
  } else {
    EXPECT_EQ(o.disk->getPartitionCount(), 0) << c.name;
  }
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  ASSERT_TRUE(mounter.automount(target, true, kind, o.volume, false)) << c.name;
  EXPECT_EQ(kind, fsHFS) << c.name;
  EXPECT_EQ(o.volume->Name, c.volumeName) << c.name;
}

struct Registry {
  Registry() {
    ClearFileSystemRegistry();
    isovolume::registerFS();
    hfsvolume::registerFS();
  }
  ~Registry() { ClearFileSystemRegistry(); }
};

// Every entry the oracle lists and no other, with its CNID, kind, data fork
// size and bytes (a symbolic link's being its target), resource fork and
// dates: created, content modified (shown as the change time), attributes
// modified (shown as the modification time) and accessed. No warning or
// error is logged.
TEST(HfsDfvfs, VolumesEqualTheSleuthKitsView) {
  Registry registry;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, Meta> want = oracle(c.name);
    ASSERT_GE(want.size(), 5u);
    LogCapture log;
    Opened o;
    open(o, c);
    if (!o.volume) continue;
    std::map<std::string, TVolumeItem*> found;
    collect(o.volume->RootItem(), "", found);
    std::map<std::string, THFSVolumeItem*> items;
    for (const auto& [path, item] : found) items[flsForm(path)] = dynamic_cast<THFSVolumeItem*>(item);
    for (const auto& [path, m] : want) {
      auto it = items.find(path);
      if (it == items.end()) {
        ADD_FAILURE() << "missing " << path;
        continue;
      }
      THFSVolumeItem* item = it->second;
      ASSERT_NE(item, nullptr) << path;
      EXPECT_EQ(item->getID(), m.cnid) << path;
      EXPECT_EQ(item->isContainer(), m.kind == 'd') << path;
      EXPECT_EQ(item->getCreationTime(), m.created) << path;
      EXPECT_EQ(item->getChangeTime(), m.content) << path;
      EXPECT_EQ(item->getModifiedTime(), m.attributes) << path;
      EXPECT_EQ(item->getAccessTime(), m.accessed) << path;
      if (m.kind == 'd') continue;
      EXPECT_EQ(item->getFileSize(), m.size) << path;
      EXPECT_EQ(md5Hex(readItem(item, 7)), m.md5) << path;
      EXPECT_EQ(item->resourceForkSize(), m.rsrcSize) << path;
      if (m.rsrcSize) {
        EXPECT_EQ(md5Hex(resourceFork(item)), m.rsrcMd5) << path;
      }
    }
    for (const auto& [path, item] : items)
      if (!want.count(path)) ADD_FAILURE() << "not in the oracle: " << path;
    EXPECT_EQ(log.problems(), "");
  }
}

// What dfvfs's tests (hfs_file_entry.py) say of hfsplus.raw: a_directory is
// CNID 18 with three entries, another_file CNID 21 of 22 bytes,
// a_resourcefork CNID 25 with a resource fork of 17 bytes beside its empty
// data, a_link CNID 22 links to another_file, a_file CNID 19.
TEST(HfsDfvfs, WhatDfvfsStatesOfHfsPlusRaw) {
  Registry registry;
  Opened o;
  open(o, kCases[0]);
  ASSERT_TRUE(o.volume);
  std::map<std::string, TVolumeItem*> items;
  collect(o.volume->RootItem(), "", items);
  for (const auto& [path, cnid] : std::map<std::string, int64_t>{
           {"a_directory", 18}, {"a_directory/a_file", 19}, {"a_directory/another_file", 21}, {"a_link", 22},
           {"a_directory/a_resourcefork", 25}}) {
    ASSERT_TRUE(items.count(path)) << path;
    EXPECT_EQ(items[path]->getID(), cnid) << path;
  }
  EXPECT_EQ(items["a_directory"]->children.count(), 3u);
  EXPECT_EQ(items["a_directory/another_file"]->getFileSize(), 22);
  auto* fork = dynamic_cast<THFSVolumeItem*>(items["a_directory/a_resourcefork"]);
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->getFileSize(), 0);
  EXPECT_EQ(fork->resourceForkSize(), 17);
  EXPECT_EQ(readItem(items["a_link"]), "a_directory/another_file");
  EXPECT_TRUE(items.count(".HFS+ Private Directory Data\r"));
  EXPECT_TRUE(items.count(".fseventsd"));
}

// The engine's save of the whole volume: every file with the oracle's bytes,
// a resource fork beside its file, the content modification date as the
// modification time and the access date as the access time (a date left
// at 0 takes the other one).
TEST(HfsDfvfs, SaveWritesBytesForksAndTimes) {
  Registry registry;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, Meta> want = oracle(c.name);
    Opened o;
    open(o, c);
    if (!o.volume) continue;
    TempDir out;
    EXPECT_EQ(vantrel::unixkit::saveTree(o.volume->RootItem(), out.path), 0);
    int files = 0;
    for (const auto& [path, m] : want) {
      if (m.kind == 'd') continue;
      const std::string saved = out.path + "/" + c.volumeName + "/" + path;
      struct stat st {};
      ASSERT_EQ(::stat(saved.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mtime, m.content ? m.content : m.accessed) << path;
      EXPECT_EQ(st.st_atime, m.accessed ? m.accessed : m.content) << path;
      EXPECT_EQ(md5Hex(readText(saved)), m.md5) << path;
      if (m.rsrcSize) {
        EXPECT_EQ(md5Hex(readText(saved + THFSVolumeItem::kResourceForkSuffix)), m.rsrcMd5) << path;
      } else {
        EXPECT_NE(::stat((saved + THFSVolumeItem::kResourceForkSuffix).c_str(), &st), 0) << path;
      }
      ++files;
    }
    EXPECT_GE(files, 4);
  }
}

// The engine's scans of each image as a whole disk, and of a copy with the
// volume's primary header zeroed: a lost-volumes scan of the healthy image
// adds the partition where the volume starts; a lost-files scan builds the
// volume where it starts (from the alternate header when the primary one
// is gone) with every file of the oracle, each once, with its bytes, and
// no folder the oracle lacks. The healthy images log no HFS warning or error.
TEST(HfsDfvfs, ScansOfTheImagesAndOfCopiesWithoutTheirHeader) {
  for (const Case& c : kCases) {
    const std::map<std::string, Meta> want = oracle(c.name);
    const std::vector<uint8_t> healthy = readBytes(dfvfs(std::string(c.name) + ".img"));
    const int64_t at = c.sector * 512;
    std::vector<uint8_t> zeroed = healthy;
    std::fill(zeroed.begin() + at + 1024, zeroed.begin() + at + 1536, 0);
    for (const bool withHeader : {true, false}) {
      for (const TScanType type : {scanLostVolumes, scanLostFiles}) {
        if (!withHeader && type == scanLostVolumes) continue;
        SCOPED_TRACE(std::string(c.name) + (withHeader ? "" : " without its header") +
                     (type == scanLostFiles ? ", lost files" : ", lost volumes"));
        LogCapture log;
        HfsScan scan(withHeader ? healthy : zeroed, 512, type);
        ASSERT_TRUE(scan.ready);
        TRecovery& engine = scan.engine;
        engine.doScan();
        if (type == scanLostVolumes) {
          ASSERT_EQ(scan.disk->getPartitionCount(), 1);
          auto* part = dynamic_cast<TPartition*>(scan.disk->getPartition(0));
          ASSERT_NE(part, nullptr);
          EXPECT_EQ(part->firstBlock, c.sector);
          EXPECT_EQ(part->getName(), c.volumeName);
        } else {
          ASSERT_EQ(engine.FVolumes.size(), 1u) << log.dump();
          TVolume* lost = engine.FVolumes[0].get();
          EXPECT_EQ(lost->DiskOffset, at);
          ASSERT_NE(lost->RootItem(), nullptr);
          std::map<std::string, TVolumeItem*> items;
          collect(lost->RootItem(), "", items);
          std::map<std::string, TVolumeItem*> found;
          for (const auto& [path, item] : items) found[flsForm(path)] = item;
          for (const auto& [path, item] : found) {
            EXPECT_TRUE(item->uniqueFrom.empty()) << path;
            auto it = want.find(path);
            if (it == want.end()) {
              ADD_FAILURE() << "not in the oracle: " << path;
              continue;
            }
            EXPECT_EQ(item->getID(), it->second.cnid) << path;
            EXPECT_EQ(item->isContainer(), it->second.kind == 'd') << path;
            if (!item->isContainer()) {
              EXPECT_EQ(md5Hex(readItem(item)), it->second.md5) << path;
            }
          }
          for (const auto& [path, m] : want) {
            if (m.kind != 'd') {
              EXPECT_TRUE(found.count(path)) << "missing " << path;
            }
          }
        }
        if (withHeader) {
          EXPECT_EQ(readerProblems(log), 0) << log.dump();
        }
        engine.setDisk(nullptr);
        engine.setListener(nullptr);
        ClearFileSystemRegistry();
      }
    }
  }
}

// apm.dmg's Apple partition map as mmls shows it: of its three entries (the
// map, the HFS Plus volume, free space) the volume is the partition, with
// the start and length mmls gives and the entry's name "disk image"
// (dfvfs's apm_volume_system.py: offset 32768, 4,153,344 bytes).
TEST(HfsDfvfs, ApplePartitionMapAsMmlsShowsIt) {
  std::istringstream lines(readText(dfvfs("apm.mmls")));
  std::string line;
  std::vector<std::pair<int64_t, int64_t>> hfs;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, kind, description;
    int64_t start = 0, end = 0, length = 0;
    if (!(fields >> slot >> kind >> start >> end >> length >> description)) continue;
    if (description == "Apple_HFS") hfs.emplace_back(start, length);
  }
  ASSERT_EQ(hfs.size(), 1u);
  EXPECT_EQ(hfs[0].first * 512, 32768);
  EXPECT_EQ(hfs[0].second * 512, 4153344);
  LogCapture log;
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(dfvfs("apm.img"), true, false);
  ASSERT_NE(disk, nullptr);
  EXPECT_TRUE(disk->getFlags() & dfAppleMAP);
  ASSERT_EQ(disk->getPartitionCount(), 1);
  auto* p = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->firstBlock, hfs[0].first);
  EXPECT_EQ(p->lastBlock - p->firstBlock + 1, hfs[0].second);
  EXPECT_EQ(p->getName(), "disk image (Apple_HFS)");
  EXPECT_EQ(p->partitionType, TPartitionType::Apple_HFS);
  EXPECT_TRUE(p->getFlags() & dfAppleMapPart);
  EXPECT_EQ(log.problems(), "");
}

// dfvfs's plain HFS volume (hfs.raw) mounts under its name with nothing but
// its root and logs no warning or error.
TEST(HfsDfvfs, PlainHfsMountsWithItsName) {
  Registry registry;
  LogCapture log;
  TDiskManager manager;
  TDisk* disk = manager.addImageDisk(dfvfs("hfs.img"), true, false);
  ASSERT_NE(disk, nullptr);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  std::unique_ptr<TVolume> volume;
  ASSERT_TRUE(mounter.automount(disk, true, kind, volume, false));
  EXPECT_EQ(kind, fsHFS);
  EXPECT_EQ(volume->Name, "hfs_test");
  ASSERT_NE(volume->RootItem(), nullptr);
  EXPECT_TRUE(itemTree(volume->RootItem()).empty());
  EXPECT_EQ(log.problems(), "");
}

}  // namespace
}  // namespace vantrel
