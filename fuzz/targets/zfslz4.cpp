// The ZFS decompressor of LZ4 behind its 4-byte big-endian length, on a destination length and a source (see
// fuzz/zfsdecompress.h).
#include "fuzz/zfsdecompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vantrel::fuzz::runZfsDecompressor(vantrel::zfs::ZIO_COMPRESS_LZ4, data, size);
}
