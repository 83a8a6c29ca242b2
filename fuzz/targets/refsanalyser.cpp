// The ReFS analyser's scans: the first byte picks the scan (deleted files,
// lost files or lost volumes), the rest is the disk; what the scan found is
// read, and a lost-volume scan's partitions are mounted and walked.
#include <cstdint>

#include "fs/refs/refsvolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"
#include "fuzz/sparsedisk.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  if (size < 1) return 0;
  static bool registered = false;
  if (!registered) {
    fuzz::registerReaders();
    refsvolume::registerFS();
    registered = true;
  }
  static const TScanType kTypes[] = {scanDeletedFiles, scanLostFiles, scanLostVolumes};
  const TScanType type = kTypes[data[0] % 3];
  const fuzz::TInputImageRelease release;
  const fuzz::TSparseImage& image = fuzz::inputImage(data + 1, size - 1);
  if (image.size() == 0) return 0;
  fuzz::TSparseDisk disk(image);
  disk.setWhole(true);
  fuzz::scanAndWalk(&disk, type, FileSystemBit(fsReFS));
  for (int32_t i = 0; i < disk.getPartitionCount(); ++i) {
    TReFSVolume volume(disk.getPartition(i), nullptr);
    if (!volume.mount(true, false) || !volume.RootItem()) continue;
    fuzz::WalkStats stats;
    fuzz::walkAndRead(volume.RootItem(), stats);
  }
  fuzz::readSample(&disk);
  return 0;
}
