// The FAT reader on a volume image: mount (strict, then tolerant), the walk
// of every folder with its deleted entries, and a read of every file -
// deleted ones through the reverse lookup table. The input is the volume.
#include <cstdint>
#include <memory>
#include <vector>

#include "disk/ranges.h"
#include "fs/fat/fat.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::inputImage(data, size);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image);
  for (const bool tolerant : {false, true}) {
    TFATVolume volume(&disk, nullptr);
    const bool mounted = tolerant ? volume.mountFAT(true, true, false) : volume.mount(true, true);
    if (!mounted || !volume.RootItem()) continue;
    std::vector<std::string> lines;
    volume.dumpProperties(lines);
    TRangeCollection ranges;
    volume.addMetadataRanges(ranges);
    for (int64_t c = 0; c < 64; ++c) volume.isAllocationBlockUsed(c);
    fuzz::WalkStats stats;
    fuzz::walkAndRead(volume.RootItem(), stats);
    break;
  }
  return 0;
}
