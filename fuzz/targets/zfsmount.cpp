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
#include "fs/zfs/zfsvolume.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/zfsbuffers.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::keepZfsBlockBuffers();
  fuzz::mountWalkDumpAndSave(
      data, size, [](TDisk* disk) { return std::make_unique<TZFSVolume>(disk, nullptr); }, 80000);
  return 0;
}
