/*
 * Decides from fixed fields at fixed offsets what a raw buffer holds, and cuts names out of a
 * block without reading past a given end. Nothing is kept between calls. The signature tests take
 * the number of readable bytes and answer false when there are too few. The bare header test and
 * the entry-head test get no size, so their callers must have 48 and 20 bytes ready.
 */
#include "fs/refs/refsformat.h"

namespace vantrel::refs {

bool isReFSBootSector(const uint8_t* s, size_t available, uint64_t* volumeBytes) {
  if (!s || available < 512) return false;
  static const char kOEM[8] = {'R', 'e', 'F', 'S', 0, 0, 0, 0};
  // Compared as a NUL-terminated text: the four letters and then a NUL.
  if (std::memcmp(s + 3, kOEM, 5) != 0) return false;
  const uint32_t bytesPerSector = le32(s + 32);
  if (bytesPerSector % 512 != 0) return false;
  // Written only once the tests above have passed, so a refused sector leaves the caller's value
  // alone. 2,097,152 sectors of 512 bytes give 1,073,741,824.
  if (volumeBytes) *volumeBytes = le64(s + 24) * bytesPerSector;
  return true;
}

bool isMetadataHeader(const uint8_t* b, uint64_t blockNr) {
  return le64(b) == blockNr && le64(b + 16) == 0 && le64(b + 32) == 1 && le64(b + 40) == 0;
}

bool isPartitionOffsetSignature(const uint8_t* b, size_t available) {
  if (!b || available < 512 || !isMetadataHeader(b, kPartitionOffsetBlock)) return false;
  return le32(b + 64) == 0 && le32(b + 68) == 0 && le32(b + 72) == 0 && le32(b + 80) == 160 && le32(b + 84) == 2 &&
         le32(b + 88) == 172 && le32(b + 92) == 24 && le16(b + 184) == 0 && b[186] == 2 && b[187] == 8 &&
         b[188] == 8;
}

bool isMasterOffsetSearchSignature(const uint8_t* b, size_t available, uint64_t blockNr) {
  if (!b || available < 60 || !isMetadataHeader(b, blockNr)) return false;
  return le32(b + 48) == 0 && le16(b + 52) == 1 && le16(b + 54) == 1 && le32(b + 56) == 128;
}

bool isMasterOffsetSignature(const uint8_t* b, size_t available) {
  // The header's block number is not compared here, unlike in the search test above.
  if (!b || available < 72) return false;
  return le32(b + 48) == 0 && le16(b + 52) == 1 && le16(b + 54) == 1 && le32(b + 56) == 128 && le32(b + 60) == 24 &&
         le64(b + 64) == 10;
}

bool isMasterFileTableSignature(const uint8_t* b, size_t available) {
  if (!b || available < 80) return false;
  return le32(b + 48) == 240 && le32(b + 52) == 40 && le32(b + 56) == 0 && le32(b + 60) == 0xE030 &&
         le32(b + 64) == 0xE030 && le32(b + 68) == 2 && le64(b + 72) == 0;
}

std::u16string readTerminatedName(const uint8_t* data, size_t start, size_t end) {
  std::u16string name;
  // A lone last byte before end is not read as half a unit.
  for (size_t p = start; p + 2 <= end; p += 2) {
    const char16_t c = le16(data + p);
    if (isNameTerminator(c)) break;
    name.push_back(c);
  }
  return name;
}

std::u16string readFileEntryName(const uint8_t* data, size_t start, size_t end) {
  std::u16string name;
  for (size_t p = start; p + 2 <= end; p += 2) {
    const char16_t c = le16(data + p);
    if (c == 0 || c == 0x00A8) break;
    name.push_back(c);
  }
  return name;
}

std::u16string readUnits(const uint8_t* data, size_t start, size_t count, size_t end) {
  std::u16string name;
  // With start 100, count 5 and end 106 only three units are taken.
  for (size_t i = 0; i < count && start + 2 * i + 2 <= end; ++i) name.push_back(le16(data + start + 2 * i));
  return name;
}

bool isPlausibleEntryHead(const uint8_t* p) {
  const uint16_t type = le16(p + 18);
  // Both flag bytes at 8 must be 0, so an entry with any flag set is no place to resume.
  return p[2] == 0 && p[3] == 0 && p[4] == 16 && p[5] == 0 && p[8] == 0 && p[9] == 0 && p[14] == 0 && p[15] == 0 &&
         (type == kEntryFile || type == kEntryFolder || type == kEntryName);
}

size_t adjustReferenceListStart(const uint8_t* block, size_t start, size_t end) {
  // The 4 covers the step back below, the 12 the three numbers read next.
  if (start < 4 || start + 12 > end) return start;
  const uint32_t b = le32(block + start);
  const uint32_t c = le32(block + start + 4);
  const uint32_t d = le32(block + start + 8);
  if (b == 0x2F) return start + 8;
  if (b == 0 && c == 0) return start + 4;
  // Must stand before the next test, which also matches this c. From start 200, d = 8 gives 196,
  // any other d gives 204.
  if (b == 0 && c == 0x08020000 && d == 8) return start - 4;
  if (b == 0 && c != 0) return start + 4;
  if (b == 0x08020000 && c == 8) return start >= 8 ? start - 8 : start;
  return start;
}

}  // namespace vantrel::refs
