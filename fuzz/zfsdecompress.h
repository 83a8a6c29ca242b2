// One ZFS decompressor on an input: the first three bytes are the
// destination's length (big-endian, at most 1 MiB), the rest is the source,
// copied into a buffer of its exact size so that any read past it is seen.
// The decoder must stay inside both buffers and report no more bytes than
// the destination holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fs/zfs/zfscompress.h"
#include "fuzz/fuzzsupport.h"

namespace vantrel::fuzz {

inline int runZfsDecompressor(int number, const uint8_t* data, size_t size) {
  init();
  if (size < 3) return 0;
  const size_t dstLen = ((size_t{data[0]} << 16) | (size_t{data[1]} << 8) | data[2]) & 0xFFFFF;
  std::vector<uint8_t> src(data + 3, data + size);
  // Not zeroed: a decoder writes what it produces, and zeroing up to 1 MiB
  // an input cost more than most decodes.
  const auto dst = std::make_unique_for_overwrite<uint8_t[]>(dstLen);
  size_t produced = 0;
  const int rc = zfs::zfs_decompress_into(number, src.data(), src.size(), dst.get(), dstLen, produced);
  FUZZ_CHECK(produced <= dstLen, "produced more bytes than the destination holds");
  FUZZ_CHECK(rc != 0 || number == zfs::ZIO_COMPRESS_LZ4 ||
                 (number >= zfs::ZIO_COMPRESS_GZIP_1 && number <= zfs::ZIO_COMPRESS_GZIP_9) || produced == dstLen,
             "success without a full destination");
  return 0;
}

}  // namespace vantrel::fuzz
