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
  fuzz::scanLostWithBlockSize(data, size, FileSystemBit(fsHFS), [](TDisk* partition) -> std::unique_ptr<TVolume> {
    return std::make_unique<THFSVolume>(partition, nullptr);
  });
  return 0;
}
