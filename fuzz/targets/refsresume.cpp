// Resuming a ReFS lost-files scan from a stored session: the input is a u32
// little-endian disk length, that many disk bytes, then the ReFS analyser's
// scan store (its positions and the found volumes with their block caches,
// tables and found blocks). The resumed scan runs to its end and the rebuilt
// volumes' items are read.
#include <cstddef>
#include <cstdint>

#include "fs/refs/refsvolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  static bool registered = false;
  if (!registered) {
    fuzz::registerReaders();
    refsvolume::registerFS();
    registered = true;
  }
  fuzz::resumeStoredScan(data, size, fsReFS, scanLostFiles, "refssessions");
  return 0;
}
