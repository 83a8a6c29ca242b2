// The ZFS analyser's scans through the engine: a lost-files scan (16 KiB
// blocks of LZ4 or LZJB dnodes at every 512-byte position past the front
// labels, their regular files kept and read back through their block
// pointers); the other scan types, in which it adds nothing. The first input
// byte picks the scan (0 deleted files, 1 lost files, 2 lost volumes, by its
// value mod 3); the rest is the disk. Every file the scan found is then read.
#include <cstdint>

#include "fs/zfs/zfspool.h"
#include "fs/zfs/zfsvolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

// The pool reader's two 16 MiB block buffers live while any pool object
// does. Made and freed for every input, under the address sanitizer (which
// maps, poisons and quarantines them each time) they took nine tenths of
// the target's time; an object kept for the whole run holds them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  static const bool registered = (zfsvolume::registerFS(), true);
  (void)registered;
  static const zfs::Tzfs_mount* const buffers = new zfs::Tzfs_mount;
  (void)buffers;
  fuzz::scanPickedByFirstByte(data, size, FileSystemBit(fsZFS));
  return 0;
}
