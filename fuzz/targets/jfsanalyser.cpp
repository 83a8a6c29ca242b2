// The JFS analyser's scans through the engine: a deleted-files scan (the
// live tree walked, every other plausible inode taken, lost folders and
// grouped lost files listed), a lost-files scan (every inode and superblock
// of the disk into one volume rebuilt from inode 2) and a lost-volumes scan
// (a lost partition for each superblock). The first input byte picks the
// scan (0 deleted files, 1 lost files, 2 lost volumes, by its value mod 3);
// the rest is the disk. Every file the scan found is then read.
#include <cstdint>

#include "fs/jfs/jfs_volume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  static const bool registered = (jfs_volume::registerFS(), true);
  (void)registered;
  fuzz::scanPickedByFirstByte(data, size, FileSystemBit(fsJFS));
  return 0;
}
