// Resuming a scan from a stored session: the input is a disk and the FAT
// analyser's scan store of that disk's session - a u32 little-endian disk
// length, that many disk bytes, then the store file. The engine first makes
// the session (its index.ini entry and store name); the store bytes replace
// the store file; then it resumes the session and scans to the end,
// saving its state on the way. The found files are read.
#include <cstddef>
#include <cstdint>

#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  fuzz::resumeStoredScan(data, size, fsFAT, scanDeletedFiles, "sessions");
  return 0;
}
