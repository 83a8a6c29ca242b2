// The ZFS analyser's scans through the engine: a lost-files scan (16 KiB
// blocks of LZ4 or LZJB dnodes at every 512-byte position past the front
// labels, their regular files kept and read back through their block
// pointers); the other scan types, in which it adds nothing. The first input
// byte picks the scan (0 deleted files, 1 lost files, 2 lost volumes, by its
// value mod 3); the rest is the disk. Every file the scan found is then read.
#include <cstdint>

#include "fs/zfs/zfsvolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/zfsbuffers.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  static const bool registered = (zfsvolume::registerFS(), true);
  (void)registered;
  fuzz::keepZfsBlockBuffers();
  fuzz::scanPickedByFirstByte(data, size, FileSystemBit(fsZFS));
  return 0;
}
