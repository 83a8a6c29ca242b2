// The JFS reader on a volume image: mount (from the primary or the
// secondary superblock), the walk of every folder, a read of every file,
// the properties dump, and the save of the whole tree into a destination
// folder, as a user who ticks the root does. The input is the volume.
// Nothing may land outside the destination, and no saved entry may be a
// link or a special file.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/jfs/jfs_volume.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::mountWalkDumpAndSave(
      data, size, [](TDisk* disk) { return std::make_unique<TJFSVolume>(disk, nullptr); }, 20000);
  return 0;
}
