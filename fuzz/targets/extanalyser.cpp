// The ext analyser's scans through the engine: a deleted-files scan (every
// inode of the opened volume tested, deleted folders listed), a lost-files
// scan (superblock copies probed in every scan block, each volume's tree
// rebuilt from all its folders) and a lost-volumes scan (a lost partition
// for each volume found). The first input byte picks the scan (0 deleted
// files, 1 lost files, 2 lost volumes, by its value mod 3); the rest is the
// disk. Every file the scan found is then read.
#include <cstdint>
#include <memory>
#include <vector>

#include "disk/memorydisk.h"
#include "fs/ext/ext4volume.h"
#include "fs/ext/extformat.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  // Mutated inodes would fail their checksums and stop there.
  ext::gVerifyMetadataChecksums = false;
  static const bool registered = (ext4volume::registerFS(), true);
  (void)registered;
  fuzz::scanPickedByFirstByte(data, size, FileSystemBit(fsEXT));
  return 0;
}
