// The ZFS decompressor of LZJB, bounded by the destination only in the format itself, on a destination length and a source (see
// fuzz/zfsdecompress.h).
#include "fuzz/zfsdecompress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vantrel::fuzz::runZfsDecompressor(vantrel::zfs::ZIO_COMPRESS_LZJB, data, size);
}
