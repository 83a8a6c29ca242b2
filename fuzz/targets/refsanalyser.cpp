// The ReFS analyser's scans: the first byte picks the scan (deleted files,
// lost files or lost volumes), the rest is the disk; what the scan found is
// read, and a lost-volume scan's partitions are mounted and walked.
#include <cstdint>
#include <vector>

#include "disk/memorydisk.h"
#include "fs/refs/refsvolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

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
  std::vector<uint8_t> bytes = fuzz::diskBytes(data + 1, size - 1);
  if (bytes.empty()) return 0;
  TMemoryDisk disk(std::move(bytes));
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
