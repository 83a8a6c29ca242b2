// The XFS analyser's scans through the engine: a deleted-files scan (the
// opened volume's live tree loaded, every inode position and block examined
// for folders it does not reach), a lost-files scan (volumes placed at
// primary or from secondary superblocks, mounted and searched) and a
// lost-volumes scan (a lost partition for each volume found). The first
// input byte picks the scan (0 deleted files, 1 lost files, 2 lost volumes,
// by its value mod 3); the rest is the disk. Every file found is then read.
#include <cstdint>

#include "fs/xfs/xfsvolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  static const bool registered = (xfsvolume::registerFS(), true);
  (void)registered;
  fuzz::scanPickedByFirstByte(data, size, FileSystemBit(fsXFS));
  return 0;
}
