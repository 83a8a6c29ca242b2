// The UFS analyser's scans through the engine: a lost-files scan (the
// volume on the disk followed, its lost folders collected, superblocks of
// another geometry made "Formatted Volume"s, or volumes placed by the
// superblocks met) and a lost-volumes scan (a lost partition for each file
// system a superblock places). The first input byte picks the scan (0
// deleted files, which the analyser takes no part in, 1 lost files, 2 lost
// volumes, by its value mod 3); the rest is the disk. Every file the scan
// found is then read.
#include <cstdint>

#include "fs/ufs/ufsvolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  static const bool registered = (ufsvolume::registerFS(), true);
  (void)registered;
  fuzz::scanPickedByFirstByte(data, size, FileSystemBit(fsUFS));
  return 0;
}
