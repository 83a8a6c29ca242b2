// The exFAT analyser's scans through the engine: a deleted-files or a
// lost-files scan (FAT starts, bitmap runs, up-case tables and directory runs
// found sector by sector, volumes rebuilt at the end) and a lost-volumes scan
// (every sector tried as a boot sector). The first input byte picks the scan
// (0 deleted files, 1 lost files, 2 lost volumes, by its value mod 3); the
// rest is the disk. Every file the scan found is then read.
#include <cstdint>
#include <memory>
#include <vector>

#include "disk/memorydisk.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  fuzz::scanPickedByFirstByte(data, size, FileSystemBit(fsExFAT));
  return 0;
}
