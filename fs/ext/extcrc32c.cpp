/*
 * Runs a CRC-32C register over a buffer and returns it, so that a caller can feed pieces in turn.
 * One entry point takes the SSE 4.2 instruction when the build has it and the processor reports
 * it, and otherwise steps through lookup tables; the portable one goes straight to the tables.
 * Both paths must give the same register for the same bytes.
 */
#include "fs/ext/extcrc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <nmmintrin.h>
#define VANTREL_EXT_CRC32C_SSE42 1
#endif

namespace vantrel::ext {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli polynomial

// Slicing by eight: table k gives the register after a byte followed by k zero bytes.
struct TTables {
  std::array<std::array<uint32_t, 256>, 8> t{};
  TTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Each step shifts one bit out and folds the polynomial in if that bit was 1: i = 128
      // reaches 1 after seven steps, and the eighth leaves 0x82F63B78.
      for (int b = 0; b < 8; ++b) c = (c >> 1) ^ ((c & 1) ? kPolynomial : 0);
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
};

uint32_t crc32cTables(uint32_t crc, const uint8_t* p, size_t n) {
  static const TTables tables;
  const auto& t = tables.t;
  while (n >= 8) {
    // Little-endian assembly, whatever the host.
    const uint32_t lo = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
    const uint32_t hi = static_cast<uint32_t>(p[4]) | static_cast<uint32_t>(p[5]) << 8 |
                        static_cast<uint32_t>(p[6]) << 16 | static_cast<uint32_t>(p[7]) << 24;
    // The old register touches only the first four bytes, through lo. p[0] has seven bytes after
    // it, hence t[7]; p[7] has none, hence t[0].
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#ifdef VANTREL_EXT_CRC32C_SSE42
// The processor's own instruction (SSE 4.2) computes the same register update.
__attribute__((target("sse4.2"))) uint32_t crc32cSse42(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    // Copied rather than read through a cast pointer, since p may have any alignment.
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}

bool haveSse42() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}
#endif

}  // namespace

uint32_t crc32c(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (!p || size == 0) return crc;
#ifdef VANTREL_EXT_CRC32C_SSE42
  if (haveSse42()) return crc32cSse42(crc, p, size);
#endif
  return crc32cTables(crc, p, size);
}

uint32_t crc32cPortable(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return p ? crc32cTables(crc, p, size) : crc;
}

}  // namespace vantrel::ext
