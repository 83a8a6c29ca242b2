// The NTFS analyser's deleted-files scan through the engine: the volume is
// mounted, its $MFT bitmap read, every unused record parsed as a deleted item
// and linked under its parent folders (placeholders for unreadable ones);
// then every item found is read. The input is the volume.
#include <cstdint>

#include "fs/ntfs/ntfsvolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  static const bool registered = [] {
    fuzz::registerReaders();
    ntfsvolume::registerFS();
    return true;
  }();
  (void)registered;
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::scanImage(data, size);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image);
  disk.setWhole(true);
  fuzz::scanAndWalk(&disk, scanDeletedFiles, FileSystemBit(fsNTFS));
  return 0;
}
