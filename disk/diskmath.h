// Block arithmetic the disk modules share: byte counts of block runs checked
// against 64 bits.
#pragma once

#include <cstdint>
#include <limits>

namespace vantrel::diskmath {

inline constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// cnt blocks as bytes, or -1 when that does not fit 64 bits.
inline int64_t blocksToBytes(int64_t cnt, int32_t shift) {
  if (cnt < 0 || cnt > (kInt64Max >> shift)) return -1;
  return cnt << shift;
}

// Where a disk position read from damaged data cannot be computed, it lies
// here: past every disk, so each read of it fails as any past the end does,
// with room left for the offsets added to it.
inline constexpr int64_t kPastEveryDisk = kInt64Max / 4;

// count units as a disk position, or kPastEveryDisk where the product
// overflows or lies beyond it.
inline int64_t positionOrPastEveryDisk(int64_t count, int64_t unit) {
  int64_t at = 0;
  if (__builtin_mul_overflow(count, unit, &at) || at > kPastEveryDisk) return kPastEveryDisk;
  return at;
}

}  // namespace vantrel::diskmath
