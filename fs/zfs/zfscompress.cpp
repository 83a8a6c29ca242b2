#include "fs/zfs/zfscompress.h"

#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <limits>

#include "foundation/bytes.h"

namespace vantrel::zfs {

namespace {

const TZfsCompressInfo kTable[ZIO_COMPRESS_FUNCTIONS] = {
    {nullptr, 0, "inherit"},       {nullptr, 0, "on"},           {nullptr, 0, "uncompressed"},
    {lzjb_decompress, 0, "lzjb"},  {nullptr, 0, "empty"},        {gzip_decompress, 1, "gzip-1"},
    {gzip_decompress, 2, "gzip-2"}, {gzip_decompress, 3, "gzip-3"}, {gzip_decompress, 4, "gzip-4"},
    {gzip_decompress, 5, "gzip-5"}, {gzip_decompress, 6, "gzip-6"}, {gzip_decompress, 7, "gzip-7"},
    {gzip_decompress, 8, "gzip-8"}, {gzip_decompress, 9, "gzip-9"}, {zle_decompress, 64, "zle"},
    {lz4_decompress, 0, "lz4"},
};

}  // namespace

const TZfsCompressInfo* zfs_compress_info(int number) {
  return number >= 0 && number < ZIO_COMPRESS_FUNCTIONS ? &kTable[number] : nullptr;
}

// A copy-map byte governs the next eight items, lowest bit first: a clear bit
// is one literal byte, a set bit a two-byte back-reference (6 bits of length
// - 3, 10 bits of distance). Every read of the source and every copy is
// bounded: a stream that ends early, points before the output or copies past
// its end fails (the compressor never makes a match that passes the end).
int lzjb_decompress(const uint8_t* src, uint8_t* dst, size_t srcLen, size_t dstLen, int, size_t& produced) {
  size_t s = 0;
  size_t d = 0;
  unsigned copymap = 0;
  unsigned copymask = 1u << 7;
  produced = 0;
  while (d < dstLen) {
    if ((copymask <<= 1) == (1u << 8)) {
      copymask = 1;
      if (s >= srcLen) return -1;
      copymap = src[s++];
    }
    if (copymap & copymask) {
      if (srcLen - s < 2) return -1;
      const unsigned b0 = src[s];
      const unsigned b1 = src[s + 1];
      s += 2;
      size_t length = (b0 >> 2) + 3;
      const size_t distance = ((b0 << 8) | b1) & 0x3FF;
      if (distance > d || length > dstLen - d) return -1;
      size_t from = d - distance;
      while (length-- > 0) dst[d++] = dst[from++];
    } else {
      if (s >= srcLen) return -1;
      dst[d++] = src[s++];
    }
    produced = d;
  }
  produced = d;
  return 0;
}

// Zero-length encoding: a length byte L gives count = L + 1; up to the level
// that many literal bytes follow, above it count - level zero bytes are
// written. Each run is checked against both buffers before it is copied.
int zle_decompress(const uint8_t* src, uint8_t* dst, size_t srcLen, size_t dstLen, int level, size_t& produced) {
  size_t s = 0;
  size_t d = 0;
  const size_t n = static_cast<size_t>(level);
  while (s < srcLen && d < dstLen) {
    size_t count = static_cast<size_t>(src[s++]) + 1;
    if (count <= n) {
      if (srcLen - s < count || dstLen - d < count) {
        produced = d;
        return -1;
      }
      std::memcpy(dst + d, src + s, count);
      s += count;
      d += count;
    } else {
      count -= n;
      if (dstLen - d < count) {
        produced = d;
        return -1;
      }
      std::memset(dst + d, 0, count);
      d += count;
    }
  }
  produced = d;
  return d == dstLen ? 0 : -1;
}

int gzip_decompress(const uint8_t* src, uint8_t* dst, size_t srcLen, size_t dstLen, int, size_t& produced) {
  produced = 0;
  if (srcLen > std::numeric_limits<uLong>::max() || dstLen > std::numeric_limits<uLongf>::max()) return -1;
  uLongf outLen = static_cast<uLongf>(dstLen);
  if (uncompress(dst, &outLen, src, static_cast<uLong>(srcLen)) != Z_OK) return -1;
  produced = outLen;
  return 0;
}

// The block is prefixed with its length, big-endian. A length beyond the
// source is refused before decoding (1); one beyond the destination's logical
// size (+ the prefix) can only be damage and is refused too (5), so a wild
// length never reaches the decoder or sizes anything.
int lz4_decompress(const uint8_t* src, uint8_t* dst, size_t srcLen, size_t dstLen, int, size_t& produced) {
  produced = 0;
  if (srcLen < 4) return 1;
  const uint64_t length = GetBe32(src);
  if (length > static_cast<uint64_t>(dstLen) + 4) return 5;
  if (length + 4 > srcLen) return 1;
  if (dstLen > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      length > static_cast<uint64_t>(std::numeric_limits<int>::max()))
    return 1;
  const int result = LZ4_decompress_safe(reinterpret_cast<const char*>(src + 4), reinterpret_cast<char*>(dst),
                                         static_cast<int>(length), static_cast<int>(dstLen));
  if (result < 0) return 1;
  produced = static_cast<size_t>(result);
  return 0;
}

int zfs_decompress_into(int number, const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen,
                        size_t& produced) {
  produced = 0;
  const TZfsCompressInfo* info = zfs_compress_info(number);
  if (!info || !info->decompress) return 22;
  return info->decompress(src, dst, srcLen, dstLen, info->level, produced);
}

int zfs_decompress_alloc(int number, const uint8_t* src, size_t srcLen, size_t expectedLen, bool zeroTerminate,
                         std::unique_ptr<uint8_t[]>& result, size_t& size) {
  const size_t capacity = expectedLen != 0 ? expectedLen : srcLen * 10;
  const size_t extra = zeroTerminate ? 1 : 0;
  result.reset(new uint8_t[capacity + extra]());
  size_t produced = 0;
  const int rc = zfs_decompress_into(number, src, srcLen, result.get(), capacity, produced);
  if (produced > capacity) produced = capacity;
  if (zeroTerminate) result[produced] = 0;
  if (produced < capacity) {
    std::unique_ptr<uint8_t[]> shrunk(new uint8_t[produced + extra]);
    std::memcpy(shrunk.get(), result.get(), produced + extra);
    result = std::move(shrunk);
  }
  size = produced;
  return rc;
}

std::string zfs_hex_text(const uint8_t* bytes, size_t length, bool lineBreaks) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 3 + (lineBreaks ? length / 16 : 0));
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
    text += ' ';
    if (lineBreaks && (i + 1) % 32 == 0) text += "\r\n";
  }
  return text;
}

}  // namespace vantrel::zfs
