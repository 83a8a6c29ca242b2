// The ZFS reader on one pool member: labels, uberblock choice with its
// fallback, the MOS, datasets, ZAP folders, links, the walk of every folder,
// a read of every file, the volume's dump, and a save of the whole tree into
// a destination folder. Nothing may land outside the destination. The input
// is the member disk (at most 32 MiB in the sparse form: the front labels and
// the blocks the pool wrote there).
#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/zfs/zfspool.h"
#include "fs/zfs/zfsvolume.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

// The pool reader's two 16 MiB block buffers live while any pool object
// does. Made and freed for every input, under the address sanitizer (which
// maps, poisons and quarantines them each time) they took nine tenths of
// the target's time; an object kept for the whole run holds them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const zfs::Tzfs_mount* const buffers = new zfs::Tzfs_mount;
  (void)buffers;
  fuzz::mountWalkDumpAndSave(
      data, size, [](TDisk* disk) { return std::make_unique<TZFSVolume>(disk, nullptr); }, 80000);
  return 0;
}
