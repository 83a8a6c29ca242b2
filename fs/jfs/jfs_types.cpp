/*
 * Turns raw JFS bytes into plain values, without reading the disk or keeping state. The extent
 * decoders share two helpers for 24-bit and 40-bit fields, and the superblock check uses those
 * decoders to find where the areas behind the aggregate end. Functions given a byte pointer cannot
 * tell how long the buffer is, so the caller must supply enough bytes.
 */
#include "fs/jfs/jfs_types.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/bytes.h"

namespace vantrel::jfs {

namespace {
uint32_t get24(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)); }
// The top 8 bits lie apart from the low 32: high byte 0x02 and low word 0x10 give 0x200000010.
int64_t get40(const uint8_t* high, const uint8_t* low) {
  return static_cast<int64_t>((static_cast<uint64_t>(*high) << 32) | Get32(low));
}
}  // namespace

uint32_t pxdLength(const uint8_t* p) { return get24(p); }
int64_t pxdAddress(const uint8_t* p) { return get40(p + 3, p + 4); }
TMemXad pxdToMem(const uint8_t* p) { return {0, static_cast<int32_t>(pxdLength(p)), pxdAddress(p)}; }

int64_t xadOffset(const uint8_t* p) { return get40(p + 3, p + 4); }
uint32_t xadLength(const uint8_t* p) { return get24(p + 8); }
int64_t xadAddress(const uint8_t* p) { return get40(p + 11, p + 12); }
TMemXad xadToMem(const uint8_t* p) { return {xadOffset(p), static_cast<int32_t>(xadLength(p)), xadAddress(p)}; }

int64_t TSuperblock::sizeInBytes() const {
  // Testing for 0 first protects the division, and dividing first keeps the product below from
  // overflowing.
  if (hwBlockSize == 0 || aggregateBlocks > static_cast<uint64_t>(INT64_MAX) / hwBlockSize) return 0;
  return static_cast<int64_t>(aggregateBlocks * hwBlockSize);
}

// A false return leaves out untouched, since both tests come before the first assignment.
bool checkSuperblock(const uint8_t* bytes, TSuperblock& out) {
  const size_t magicLength = strnlen(reinterpret_cast<const char*>(bytes), 4);
  if (std::string(reinterpret_cast<const char*>(bytes), magicLength) != "JFS1") return false;
  const uint32_t blockSize = Get32(bytes + 16);
  if (blockSize < 512 || blockSize > 8192) return false;
  out.version = Get32(bytes + 4);
  out.aggregateBlocks = Get64(bytes + 8);
  out.blockSize = blockSize;
  out.hwBlockSize = Get32(bytes + 24);
  out.stamp = Get32(bytes + 88);
  out.dirIndex = (Get32(bytes + 36) & kFlagDirIndex) != 0;
  const char* label = reinterpret_cast<const char*>(bytes + 152);
  out.label.assign(label, strnlen(label, 16));
  out.areasEnd = 0;
  // The inline log, the check work space, and their extended forms.
  for (size_t at : {72, 80, 120, 128}) {
    const int64_t address = pxdAddress(bytes + at);
    const int64_t length = pxdLength(bytes + at);
    // Compared in blocks before multiplying: with 4096-byte blocks, address 1000 and length 24 end
    // at 1024 * 4096 = 4194304.
    if (address > 0 && address + length <= INT64_MAX / blockSize)
      out.areasEnd = std::max(out.areasEnd, (address + length) * blockSize);
  }
  return true;
}

std::u16string wideCharsToString(const uint8_t* bytes, int32_t highestIndex, int32_t count) {
  std::u16string out;
  for (int32_t i = 0; i < count && i <= highestIndex; ++i) {
    const char16_t c = Get16(bytes + 2 * i);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

bool isValidUTF16Name(const std::u16string& text) {
  // Written as i + 1 because size() - 1 would wrap for an empty text, which passes here; callers
  // must test for emptiness themselves.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == 0) return false;
    if (c >= 0xD800 && c <= 0xDBFF && !(text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace vantrel::jfs
