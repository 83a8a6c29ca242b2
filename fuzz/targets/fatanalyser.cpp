// The FAT analyser's scans through the engine: a deleted-files scan (FAT
// copies and directory clusters found block by block, rebuilt volumes) and a
// lost-volumes scan (every block tried as a boot sector). The first input
// byte picks the scan (even: deleted files, odd: lost volumes); the rest is
// the disk. Every file the scan found is then read.
#include <cstdint>
#include <memory>

#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  if (size < 1) return 0;
  const TScanType type = (data[0] & 1) ? scanLostVolumes : scanDeletedFiles;
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::scanImage(data + 1, size - 1);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image);
  disk.setWhole(true);
  fuzz::scanAndWalk(&disk, type);
  fuzz::readSample(&disk);
  return 0;
}
