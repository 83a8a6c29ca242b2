// The compression table of ZFS block pointers and the decompressors behind
// it: LZJB, zero-length encoding, gzip (zlib) and LZ4 with its 4-byte length
// prefix (liblz4). Whole blocks in memory, no streaming.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vantrel::zfs {

enum : int {
  ZIO_COMPRESS_INHERIT = 0,
  ZIO_COMPRESS_ON = 1,
  ZIO_COMPRESS_OFF = 2,
  ZIO_COMPRESS_LZJB = 3,
  ZIO_COMPRESS_EMPTY = 4,
  ZIO_COMPRESS_GZIP_1 = 5,
  ZIO_COMPRESS_GZIP_9 = 13,
  ZIO_COMPRESS_ZLE = 14,
  ZIO_COMPRESS_LZ4 = 15,
  ZIO_COMPRESS_FUNCTIONS = 16,
};

// One decompressor: source, destination, their lengths and the level; the
// bytes produced go to `produced`; 0 for success.
using TZfsDecompressFn = int (*)(const uint8_t* src, uint8_t* dst, size_t srcLen, size_t dstLen, int level,
                                 size_t& produced);

struct TZfsCompressInfo {
  TZfsDecompressFn decompress;  // none for the kinds stored as they are
  int level;
  const char* name;
};

// The entry of a compression number 0..15; none outside.
const TZfsCompressInfo* zfs_compress_info(int number);

int lzjb_decompress(const uint8_t* src, uint8_t* dst, size_t srcLen, size_t dstLen, int level, size_t& produced);
int zle_decompress(const uint8_t* src, uint8_t* dst, size_t srcLen, size_t dstLen, int level, size_t& produced);
int gzip_decompress(const uint8_t* src, uint8_t* dst, size_t srcLen, size_t dstLen, int level, size_t& produced);
int lz4_decompress(const uint8_t* src, uint8_t* dst, size_t srcLen, size_t dstLen, int level, size_t& produced);

// Runs the table's decompressor of the number; 22 when it has none.
int zfs_decompress_into(int number, const uint8_t* src, size_t srcLen, uint8_t* dst, size_t dstLen,
                        size_t& produced);

// Decompresses into a new destination of expectedLen bytes (ten times the
// source, zero-filled, when expectedLen is 0), plus a zero byte after the
// produced bytes with zeroTerminate; `size` gets the produced length.
// Returns the decompressor's result.
int zfs_decompress_alloc(int number, const uint8_t* src, size_t srcLen, size_t expectedLen, bool zeroTerminate,
                         std::unique_ptr<uint8_t[]>& result, size_t& size);

// Two upper-case hexadecimal digits and a blank per byte; with lineBreaks a
// CR LF after every 32 bytes.
std::string zfs_hex_text(const uint8_t* bytes, size_t length, bool lineBreaks);

}  // namespace vantrel::zfs
