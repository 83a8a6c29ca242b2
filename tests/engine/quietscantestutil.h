// An engine that scans a disk or a partition as the program drives it, its
// listener one that keeps quiet; the lost-volume, lost-file and deleted-file
// tests over whole disk images share it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "fs/readermodules.h"
#include "fs/zfs/zfsvolume.h"
#include "tests/common/quietlistener.h"

namespace enginetest {

// Every reader the program has but the raw scan.
constexpr vantrel::TFileSystemSet kAllButRaw = 0xFFFF & ~vantrel::FileSystemBit(vantrel::fsRaw);

// Every reader registered, ZFS's too.
inline void registerAllReaders() {
  vantrel::ClearFileSystemRegistry();
  vantrel::setReaderModules();
  vantrel::registerFileSystems();
  vantrel::zfsvolume::registerFS();
}

// A volume of a whole-disk fixture as its script's "layout" file gives it, a
// line each: "<kind> <first sector> <sectors>", where the partitioning tools
// placed it.
struct Layout {
  std::string kind;
  int64_t first = 0;
  int64_t sectors = 0;
};

inline std::vector<Layout> readLayout(const std::string& path) {
  std::vector<Layout> rows;
  std::ifstream in(path);
  Layout l;
  while (in >> l.kind >> l.first >> l.sectors) rows.push_back(l);
  return rows;
}

struct QuietScan {
  QuietScan() { engine.setListener(&listener); }
  ~QuietScan() { release(); }

  // Scans disk for the file systems given; a failure is fatal to the caller
  // under ASSERT_NO_FATAL_FAILURE.
  void run(vantrel::TDisk* disk, vantrel::TFileSystemSet fileSystems, vantrel::TScanType type) {
    ASSERT_TRUE(engine.setDisk(disk));
    engine.FAvailableFileSystems = fileSystems;
    engine.FScanType = type;
    engine.doScan();
  }

  // Lets go of the disk (closing it) and of the listener; the results go with the disk.
  void release() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
  }

  vantrel::testing::QuietListener listener;
  vantrel::TRecovery engine;
};

}  // namespace enginetest
