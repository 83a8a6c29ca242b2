// The UFS reader on a volume image: mount (either variant and byte order),
// the walk of every folder with the names removals left in their slack and
// the files the journal brings back, a read of every file, the volume's
// dump, and a save of the whole tree into a destination folder, as a user
// who ticks the root does. Nothing may land outside the destination, and no
// saved entry may be a link or a special file. The input is the volume.
#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/ufs/ufsvolume.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::mountWalkDumpAndSave(
      data, size, [](TDisk* disk) { return std::make_unique<TUFSVolume>(disk, nullptr); }, 80000);
  return 0;
}
