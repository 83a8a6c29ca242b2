// The ReiserFS analyser's scans through the engine: a deleted-files scan
// (leaves of the opened volume gathered, objects rebuilt, what the live tree
// reaches dropped), a lost-files scan (volumes found by their superblocks,
// each rebuilt from its leaves) and a lost-volumes scan (a lost partition for
// each superblock). The first input byte picks the scan (0 deleted files, 1
// lost files, 2 lost volumes, by its value mod 3); the rest is the disk.
// Every file the scan found is then read.
#include <cstdint>

#include "fs/reiserfs/reiservolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  static const bool registered = (reiservolume::registerFS(), true);
  (void)registered;
  fuzz::scanPickedByFirstByte(data, size, FileSystemBit(fsReiser));
  return 0;
}
