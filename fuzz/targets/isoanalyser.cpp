// The ISO 9660 analyser's scans through the engine: a lost-volumes scan
// (volume descriptors anywhere on the disk, each lost partition mounted and
// read afterwards) and a lost-files scan (directories found by their self
// and parent records, placed at the end). The first input byte picks the
// scan (even: lost files, odd: lost volumes) and the block size of the
// device (bit 1 set: 2048 bytes, else 512); the rest is the disk. Every item
// the scan found is then read.
#include <cstdint>
#include <memory>
#include <vector>

#include "fs/iso/isovolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  if (size < 1) return 0;
  static bool registered = false;
  if (!registered) {
    fuzz::registerReaders();
    isovolume::registerFS();
    registered = true;
  }
  fuzz::scanLostWithBlockSize(data, size, FileSystemBit(fsISO), [](TDisk* partition) -> std::unique_ptr<TVolume> {
    return std::make_unique<TISOVolume>(partition, nullptr, nullptr);
  });
  return 0;
}
