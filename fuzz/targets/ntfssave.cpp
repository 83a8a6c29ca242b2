// Saving the whole tree of an NTFS volume image, unused MFT records
// included, as a user who ticks the root does: the overall-size walk, then
// the save into a destination folder. Names come from the volume, named
// streams are saved as sidecar files and encrypted files in their raw form
// beside them: each saved file or folder still stands for an attribute or an
// index entry of at least 16 bytes, and nothing may land outside the
// destination folder. The input is the volume.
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
  const int64_t maxEntries = static_cast<int64_t>(image.size()) / 16 + 1;
  fuzz::TSparseDisk disk(image);
  disk.open(false);
  TNTFSVolume volume(&disk, nullptr);
  if (!volume.mount(true, true)) return 0;
  fuzz::saveWholeTree(volume.RootItem(), maxEntries);
  return 0;
}
