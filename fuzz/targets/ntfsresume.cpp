// Resuming an NTFS lost-files scan from a stored session: the input is a
// disk and the NTFS analyser's scan store of that disk's session - a u32
// little-endian disk length, that many disk bytes, then the store file. The engine
// first makes the session (its index.ini entry and store name); the
// store bytes replace the store file; then it resumes the session
// (the volume lists, the INDX and record pools and the mounted MFT ranges
// are read back) and scans to the end, saving its state on the way. The
// rebuilt volumes' items are read. The disk ends at its last data (2 MiB at
// most) and both parts may be sparse (fuzz/sparse_seed.py): the seeds are a
// cut 329-block volume and a store of a few used blocks, and a volume the
// ntfs3 driver wrote without its boot sector and first MFT records whose
// store, stopped past $MFTMirr, holds the mirror's copy of $MFT's record.
#include <cstddef>
#include <cstdint>

#include "fs/ntfs/ntfsvolume.h"
#include "fuzz/enginesupport.h"
#include "fuzz/fuzzsupport.h"

using namespace vantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::init();
  static const bool registered = [] {
    fuzz::registerReaders();
    ntfsvolume::registerFS();
    return true;
  }();
  (void)registered;
  fuzz::resumeStoredScan(data, size, fsNTFS, scanLostFiles, "ntfssessions", true);
  return 0;
}
