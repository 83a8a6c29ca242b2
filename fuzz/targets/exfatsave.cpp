// Saving the whole tree of an exFAT volume image, deleted entry sets
// included, as a user who ticks the root does: the overall-size walk, then
// the save into a destination folder. Every saved file or folder stands for
// one entry set (at least three 32-byte entries) of the volume, and nothing
// may land outside the destination folder. The input is the volume.
#include <cstdint>

#include "fs/exfat/exfatvolume.h"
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
  TExFATVolume volume(&disk, nullptr, nullptr);
  if (!volume.mount(true, true)) return 0;
  fuzz::saveWholeTree(volume.RootItem(), maxEntries);
  return 0;
}
