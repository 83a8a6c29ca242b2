// The HFS Plus analyser's scans through the engine: a lost-volumes scan
// (volume headers anywhere on the disk, each proved by a mount; a lost
// partition for each, mounted and walked afterwards as the user would open
// it) and a lost-files scan (catalog leaf nodes anywhere, their records
// placed under the volumes their headers show, primary or alternate). The
// first input byte picks the scan (even: lost files, odd: lost volumes) and
// the block size of the device (bit 1 set: 2048 bytes, else 512); the rest
// is the disk. Every item the scan found is then read.
#include <cstdint>
#include <memory>
#include <vector>

#include "disk/memorydisk.h"
#include "fs/hfs/hfsvolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  if (size < 1) return 0;
  static bool registered = false;
  if (!registered) {
    fuzz::registerReaders();
    hfsvolume::registerFS();
    registered = true;
  }
  const TScanType type = (data[0] & 1) ? scanLostVolumes : scanLostFiles;
  const uint32_t blockSize = (data[0] & 2) ? 2048 : 512;
  std::vector<uint8_t> bytes(data + 1, data + size);
  bytes.resize((bytes.size() + blockSize - 1) / blockSize * blockSize);
  if (bytes.empty()) return 0;
  TMemoryDisk disk(std::move(bytes), blockSize);
  disk.setWhole(true);
  fuzz::scanAndWalk(&disk, type, FileSystemBit(fsHFS));
  for (int32_t i = 0; i < disk.getPartitionCount(); ++i) {
    THFSVolume volume(disk.getPartition(i), nullptr);
    if (!volume.mount(true, false) || !volume.RootItem()) continue;
    fuzz::WalkStats stats;
    fuzz::walkAndRead(volume.RootItem(), stats);
  }
  fuzz::readSample(&disk);
  return 0;
}
