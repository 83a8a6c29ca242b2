// The exFAT reader on a volume image: mount with deleted entries, the used
// flag of the first clusters, the walk of every folder and a read of every
// file. The input is the volume.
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
  fuzz::TSparseDisk disk(image);
  TExFATVolume volume(&disk, nullptr, nullptr);
  if (!volume.mount(true, true) || !volume.RootItem()) return 0;
  for (int64_t c = 0; c < 64; ++c) volume.isAllocationBlockUsed(c);
  fuzz::WalkStats stats;
  fuzz::walkAndRead(volume.RootItem(), stats);
  return 0;
}
