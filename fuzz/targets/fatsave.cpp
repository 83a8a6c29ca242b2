// Saving the whole tree of a FAT volume image, as a user who ticks the root
// does: first the overall-size walk, then the save into a destination
// folder. Every saved file or folder stands for one directory entry of the
// volume, so the save never makes more entries than the volume has 32-byte
// slots, and nothing may land outside the destination folder. The input is
// the volume.
#include <cstdint>
#include <memory>

#include "fs/fat/fat.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::inputImage(data, size);
  if (image.size() == 0) return 0;
  const int64_t maxEntries = static_cast<int64_t>(image.size()) / 32 + 1;
  fuzz::TSparseDisk disk(image);
  auto volume = std::make_unique<TFATVolume>(&disk, nullptr);
  if (!volume->mount(true, true)) {
    volume = std::make_unique<TFATVolume>(&disk, nullptr);
    if (!volume->mountFAT(true, true, false)) return 0;
  }
  fuzz::saveWholeTree(volume->RootItem(), maxEntries);
  return 0;
}
