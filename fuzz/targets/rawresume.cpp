// Resuming a raw signature scan from a stored session: the input is a disk
// and the raw analyser's scan store of that disk's session - a u32
// little-endian disk length, that many disk bytes, then the store file. The engine
// first makes the session; the store bytes replace the store file; then
// it resumes it (the found files and their folders, the skip past
// a known end) and scans to the end, saving its state on the way. Every found
// file is read.
#include <cstddef>
#include <cstdint>

#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"
#include "rawscan/rawanalyser.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  static const bool registered = [] {
    fuzz::registerReaders();
    raw::registerFS();
    return true;
  }();
  (void)registered;
  fuzz::resumeStoredScan(data, size, fsRaw, scanLostFiles, "rawsessions");
  return 0;
}
