// The NTFS reader on a volume image: mount with the unused MFT records, the
// used flag of the first clusters, the walk of every folder (index entries,
// unused records) and a read of every file. The input is the volume.
#include <cstdint>

#include "fs/ntfs/ntfsvolume.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::inputImage(data, size);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image);
  disk.open(false);
  TNTFSVolume volume(&disk, nullptr);
  if (!volume.mount(true, true) || !volume.RootItem()) return 0;
  for (int64_t c = 0; c < 64; ++c) volume.isAllocationBlockUsed(c);
  fuzz::WalkStats stats;
  fuzz::walkAndRead(volume.RootItem(), stats);
  return 0;
}
