// Helpers of the HFS reader's tests: the fixture images (built once by
// tests/fixtures/hfs_fixtures.sh), the oracle's listings (fls paths with
// CNIDs, icat MD5s by CNID), disks over image bytes, and mounted trees by
// path.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/hfs/hfsitems.h"
#include "fs/hfs/hfsvolume.h"
#include "tests/common/filebytes.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"

namespace vantrel::hfstest {

using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;
using vantrel::testing::md5Hex;
using vantrel::testing::readBytes;
using vantrel::testing::readText;

inline const std::string& fixtureDir() {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/hfs_fixtures.sh", "hfs", failure);
  if (dir.empty()) ADD_FAILURE() << failure;
  return dir;
}

// Without its fixtures a test ends here (the exception fails it) rather than
// going on with empty images, whose byte offsets it would write through.
inline std::string fixture(const std::string& name) {
  if (fixtureDir().empty()) throw std::runtime_error("the HFS fixtures were not built");
  return fixtureDir() + "/" + name;
}

// The whole data of an item, read in pieces of the given size.
inline std::string readItem(TVolumeItem* item, int32_t piece = 65536) {
  std::string data;
  std::vector<char> buffer(static_cast<size_t>(piece));
  for (int64_t at = 0; at < item->getFileSize();) {
    const int32_t n = item->readFileAt(buffer.data(), piece, at);
    if (n <= 0) break;
    data.append(buffer.data(), static_cast<size_t>(n));
    at += n;
  }
  return data;
}

// One entry of a listing: folder or file, its CNID and (files) its MD5.
struct Entry {
  bool folder = false;
  int64_t cnid = 0;
  std::string md5;
};
using Tree = std::map<std::string, Entry>;

// fls -r -p output (paths and CNIDs) and the md5sum lines of the files
// tsk_recover extracted, as a tree; the file system's own files
// ($CatalogFile, ...) are left out.
inline Tree oracleTree(const std::string& flsFile, const std::string& md5File) {
  std::map<std::string, std::string> sums;
  {
    std::istringstream in(readText(md5File));
    std::string line;
    while (std::getline(in, line))
      if (line.size() > 34) sums[line.substr(34)] = line.substr(0, 32);
  }
  Tree tree;
  std::istringstream lines(readText(flsFile));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos || line.size() < 5) continue;
    const std::string path = line.substr(tab + 1);
    if (path.empty() || path[0] == '$') continue;
    Entry e;
    e.folder = line[0] == 'd';
    const size_t colon = line.find(':');
    e.cnid = std::stoll(line.substr(4, colon - 4));
    if (!e.folder) {
      auto it = sums.find(path);
      // tsk_recover writes no file for an empty one.
      e.md5 = it == sums.end() ? md5Hex("") : it->second;
    }
    tree[path] = e;
  }
  return tree;
}

// Every item below a folder by path, folders opened as a view opens them.
inline void collect(TVolumeItem* folder, const std::string& prefix, std::map<std::string, TVolumeItem*>& out,
                    int depth = 0) {
  if (depth > 32) return;
  if (folder->needsChildren()) folder->addChildren(0);
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* item = folder->children.get(i);
    std::string path = prefix.empty() ? item->Name : prefix + "/" + item->Name;
    if (out.count(path)) path += " (twice)";
    out[path] = item;
    if (item->isContainer()) collect(item, path, out, depth + 1);
  }
}

inline Tree itemTree(TVolumeItem* folder) {
  std::map<std::string, TVolumeItem*> items;
  collect(folder, "", items);
  Tree tree;
  for (const auto& [path, item] : items) {
    Entry e;
    e.folder = item->isContainer();
    e.cnid = item->getID();
    if (!e.folder) e.md5 = md5Hex(readItem(item));
    tree[path] = e;
  }
  return tree;
}

// Path for path: the same entries, kinds, CNIDs and bytes.
inline void expectSameTree(const Tree& got, const Tree& want, const std::string& what) {
  for (const auto& [path, w] : want) {
    auto it = got.find(path);
    if (it == got.end()) {
      ADD_FAILURE() << what << ": missing " << path;
      continue;
    }
    EXPECT_EQ(it->second.folder, w.folder) << what << ": " << path;
    EXPECT_EQ(it->second.cnid, w.cnid) << what << ": " << path;
    EXPECT_EQ(it->second.md5, w.md5) << what << ": " << path;
  }
  for (const auto& [path, g] : got)
    if (!want.count(path)) ADD_FAILURE() << what << ": not in the oracle: " << path;
}

// Warnings and errors of the reader and its analyser.
inline int readerProblems(const LogCapture& log) {
  int n = 0;
  for (const auto& [level, text] : log.lines())
    if ((level == TLogLevel::WARNING || level == TLogLevel::ERROR) && text.find("HFS") != std::string::npos) ++n;
  return n;
}

// A volume mounted on a memory disk over the bytes of an image.
struct Mounted {
  std::unique_ptr<TMemoryDisk> disk;
  std::unique_ptr<THFSVolume> volume;
  bool ok = false;
};

inline Mounted mountBytes(std::vector<uint8_t> bytes, uint32_t blockSize = 512, int64_t diskOffset = 0) {
  Mounted m;
  m.disk = std::make_unique<TMemoryDisk>(std::move(bytes), blockSize);
  m.disk->open(false);
  m.volume = std::make_unique<THFSVolume>(m.disk.get(), nullptr);
  if (diskOffset) m.volume->setDiskOffset(diskOffset);
  m.ok = m.volume->mount(true, false);
  return m;
}

inline Mounted mountImage(const std::string& name, uint32_t blockSize = 512) {
  return mountBytes(readBytes(fixture(name)), blockSize);
}

// A scan of a disk in memory for HFS volumes only, through the engine; the
// scan's kind set, not yet run.
struct HfsScan {
  HfsScan(std::vector<uint8_t> bytes, uint32_t blockSize, TScanType type)
      : disk(std::make_unique<TMemoryDisk>(std::move(bytes), blockSize)) {
    ClearFileSystemRegistry();
    // As the program does: the exFAT reader gives the scan its volume when nothing mounts.
    exfatvolume::registerFS();
    hfsvolume::registerFS();
    disk->setWhole(true);
    engine.setListener(&listener);
    ready = engine.setDisk(disk.get());
    EXPECT_TRUE(ready);
    engine.FAvailableFileSystems = FileSystemBit(fsHFS);
    engine.FScanType = type;
  }
  ~HfsScan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
  bool ready = false;  // the engine took the disk
  vantrel::testing::QuietListener listener;
  std::unique_ptr<TMemoryDisk> disk;
  TRecovery engine;
};

}  // namespace vantrel::hfstest
