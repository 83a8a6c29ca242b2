// The NTFS analyser's lost-volumes and lost-files scans through the engine:
// every boot sector that mounts becomes a lost partition; every INDX block
// and FILE record is examined in a copy and pooled, runs of system records
// rebuild their volumes, boot sectors mount theirs; then every item of the
// volumes handed to the engine is read. The first input byte picks the scan
// (odd: lost volumes, even: lost files); the rest is the disk.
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
  if (size < 1) return 0;
  const TScanType type = (data[0] & 1) ? scanLostVolumes : scanLostFiles;
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::scanImage(data + 1, size - 1);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image);
  disk.setWhole(true);
  fuzz::scanAndWalk(&disk, type, FileSystemBit(fsNTFS));
  return 0;
}
