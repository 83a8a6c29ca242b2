/*
 * Turns the names and packed time stamps of exFAT entries into values that can be compared. The
 * run list is expanded once into a shared default table, while a volume's own table is built from
 * its compressed bytes; both are filled through set, which stores a page of 256 units at the first
 * unit that changes. The name hash uses whichever table it is handed. The stamp functions split
 * the 32-bit value into its DOS date and time and then apply the UTC offset.
 */
#include "fs/exfat/exfatformat.h"

#include "foundation/bytes.h"
#include "fs/fat/fatfamily.h"

namespace vantrel {

namespace {

// The published default up-case table as runs: count units from first on,
// step apart, each mapping to itself plus delta. Every unit not named maps
// to itself.
struct TUpcaseRun {
  uint16_t first;
  uint16_t count;
  // Step 2 serves ranges where capitals and small letters alternate: first 0x0101, count 24, delta
  // -1 covers 0x0101, 0x0103 and so on to 0x012F, and maps 0x0101 to 0x0100.
  uint8_t step;
  int32_t delta;
};
constexpr TUpcaseRun kDefaultUpcaseRuns[] = {
    {0x0061, 26, 1, -32},
    {0x00E0, 23, 1, -32},
    {0x00F8, 7, 1, -32},
    {0x00FF, 1, 1, 121},
    {0x0101, 24, 2, -1},
    {0x0133, 3, 2, -1},
    {0x013A, 8, 2, -1},
    {0x014B, 23, 2, -1},
    {0x017A, 3, 2, -1},
    {0x0180, 1, 1, 195},
    {0x0183, 2, 2, -1},
    {0x0188, 1, 1, -1},
    {0x018C, 1, 1, -1},
    {0x0192, 1, 1, -1},
    {0x0195, 1, 1, 97},
    {0x0199, 1, 1, -1},
    {0x019A, 1, 1, 163},
    {0x019E, 1, 1, 130},
    {0x01A1, 3, 2, -1},
    {0x01A8, 1, 1, -1},
    {0x01AD, 1, 1, -1},
    {0x01B0, 1, 1, -1},
    {0x01B4, 2, 2, -1},
    {0x01B9, 1, 1, -1},
    {0x01BD, 1, 1, -1},
    {0x01BF, 1, 1, 56},
    {0x01C6, 1, 1, -2},
    {0x01C9, 1, 1, -2},
    {0x01CC, 1, 1, -2},
    {0x01CE, 8, 2, -1},
    {0x01DD, 1, 1, -79},
    {0x01DF, 9, 2, -1},
    {0x01F3, 1, 1, -2},
    {0x01F5, 1, 1, -1},
    {0x01F9, 20, 2, -1},
    {0x0223, 9, 2, -1},
    {0x023A, 1, 1, 10795},
    {0x023C, 1, 1, -1},
    {0x023E, 1, 1, 10792},
    {0x0242, 1, 1, -1},
    {0x0247, 5, 2, -1},
    {0x0253, 1, 1, -210},
    {0x0254, 1, 1, -206},
    {0x0256, 2, 1, -205},
    {0x0259, 1, 1, -202},
    {0x025B, 1, 1, -203},
    {0x0260, 1, 1, -205},
    {0x0263, 1, 1, -207},
    {0x0268, 1, 1, -209},
    {0x0269, 1, 1, -211},
    {0x026B, 1, 1, 10743},
    {0x026F, 1, 1, -211},
    {0x0272, 1, 1, -213},
    {0x0275, 1, 1, -214},
    {0x027D, 1, 1, 10727},
    {0x0280, 1, 1, -218},
    {0x0283, 1, 1, -218},
    {0x0288, 1, 1, -218},
    {0x0289, 1, 1, -69},
    {0x028A, 2, 1, -217},
    {0x028C, 1, 1, -71},
    {0x0292, 1, 1, -219},
    {0x037B, 3, 1, 130},
    {0x03AC, 1, 1, -38},
    {0x03AD, 3, 1, -37},
    {0x03B1, 17, 1, -32},
    {0x03C2, 1, 1, -31},
    {0x03C3, 9, 1, -32},
    {0x03CC, 1, 1, -64},
    {0x03CD, 2, 1, -63},
    {0x03D9, 12, 2, -1},
    {0x03F2, 1, 1, 7},
    {0x03F8, 1, 1, -1},
    {0x03FB, 1, 1, -1},
    {0x0430, 32, 1, -32},
    {0x0450, 16, 1, -80},
    {0x0461, 17, 2, -1},
    {0x048B, 27, 2, -1},
    {0x04C2, 7, 2, -1},
    {0x04CF, 1, 1, -15},
    {0x04D1, 34, 2, -1},
    {0x0561, 38, 1, -48},
    {0x1D7D, 1, 1, 3814},
    {0x1E01, 75, 2, -1},
    {0x1EA1, 45, 2, -1},
    {0x1F00, 8, 1, 8},
    {0x1F10, 6, 1, 8},
    {0x1F20, 8, 1, 8},
    {0x1F30, 8, 1, 8},
    {0x1F40, 6, 1, 8},
    {0x1F51, 4, 2, 8},
    {0x1F60, 8, 1, 8},
    {0x1F70, 2, 1, 74},
    {0x1F72, 4, 1, 86},
    {0x1F76, 2, 1, 100},
    {0x1F78, 2, 1, 128},
    {0x1F7A, 2, 1, 112},
    {0x1F7C, 2, 1, 126},
    {0x1F80, 8, 1, 8},
    {0x1F90, 8, 1, 8},
    {0x1FA0, 8, 1, 8},
    {0x1FB0, 2, 1, 8},
    {0x1FB3, 1, 1, 9},
    {0x1FCC, 1, 1, -9},
    {0x1FD0, 2, 1, 8},
    {0x1FE0, 2, 1, 8},
    {0x1FE5, 1, 1, 7},
    {0x1FFC, 1, 1, -9},
    {0x214E, 1, 1, -28},
    {0x2170, 16, 1, -16},
    {0x2184, 1, 1, -1},
    {0x24D0, 26, 1, -26},
    {0x2C30, 47, 1, -48},
    {0x2C61, 1, 1, -1},
    {0x2C68, 3, 2, -1},
    {0x2C76, 1, 1, -1},
    {0x2C81, 50, 2, -1},
    {0x2D00, 38, 1, -7264},
    {0xFF41, 26, 1, -32},};

}  // namespace

TExFATUpcaseTable::TExFATUpcaseTable() { reset(); }

void TExFATUpcaseTable::reset() {
  pageOf_.fill(0);
  pages_.clear();
}

// The unit must be below 65536, since its high byte indexes the 256 entries of pageOf_. In an
// empty table set(0x61, 0x41) makes page 1 and writes 0x41 at pages_[0x61].
void TExFATUpcaseTable::set(uint32_t unit, uint16_t upper) {
  const uint32_t high = unit >> 8;
  if (pageOf_[high] == 0) {
    if (upper == unit) return;  // no page: the unit maps to itself already
    pages_.resize(pages_.size() + 256);
    pageOf_[high] = static_cast<uint16_t>(pages_.size() >> 8);
    // Taken after the resize, which may move the storage. The new page holds zeros, so it is
    // filled with the identity first; otherwise its other units would map to 0.
    uint16_t* page = &pages_[pages_.size() - 256];
    for (uint32_t u = 0; u < 256; ++u) page[u] = static_cast<uint16_t>(high << 8 | u);
  }
  pages_[size_t{pageOf_[high] - 1u} << 8 | (unit & 0xFF)] = upper;
}

// Built at the first call and shared from then on; concurrent first callers wait until the one
// building it is done.
const TExFATUpcaseTable& TExFATUpcaseTable::defaultTable() {
  static const TExFATUpcaseTable table = [] {
    TExFATUpcaseTable t;
    for (const TUpcaseRun& r : kDefaultUpcaseRuns)
      for (uint32_t i = 0; i < r.count; ++i) {
        const uint32_t u = r.first + i * r.step;
        t.set(u, static_cast<uint16_t>(static_cast<int32_t>(u) + r.delta));
      }
    return t;
  }();
  return table;
}

// The units 0xFFFF, 0x0061, 0x0041 skip 0x61 units and then map 0x61 to 0x41. An odd last byte is
// ignored, and a 0xFFFF with no unit after it is stored as a plain mapping. A run that carries
// next past 65535 ends the loop.
bool TExFATUpcaseTable::decompress(const uint8_t* data, int64_t length) {
  if (!data || length < 2) return false;
  reset();
  uint32_t next = 0;
  const int64_t units = length / 2;
  for (int64_t i = 0; i < units && next < 65536; ++i) {
    const uint16_t u = Get16(data + 2 * i);
    if (u == 0xFFFF && i + 1 < units) {
      // A run of units that map to themselves: what reset left there.
      next += Get16(data + 2 * (i + 1));
      ++i;
      continue;
    }
    set(next++, u);
  }
  // Units the data does not reach map to themselves, as reset left them.
  return true;
}

int32_t TExFATUpcaseTable::changedCount() const {
  int32_t n = 0;
  // The counter is wider than a unit: a 16-bit one would wrap to 0 and the loop would not end.
  for (uint32_t u = 0; u < 65536; ++u)
    if (upcase(static_cast<uint16_t>(u)) != u) ++n;
  return n;
}

// The sum is cut to 16 bits after each byte. For "a", up-cased to 0x0041, the low byte gives
// 0x0041; rotating that moves its lowest bit to the top, and adding the high byte 0 gives 0x8020.
uint16_t exfatNameHash(const std::u16string& name, const TExFATUpcaseTable& table) {
  uint16_t hash = 0;
  for (const char16_t c : name) {
    const uint16_t u = table.upcase(static_cast<uint16_t>(c));
    for (const uint8_t b : {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)})
      hash = static_cast<uint16_t>(((hash & 1) ? 0x8000 : 0) + (hash >> 1) + b);
  }
  return hash;
}

bool exfatTimestampValid(uint32_t stamp) {
  return isValidDosTime(static_cast<uint16_t>(stamp & 0xFFFF)) && isValidDosDate(static_cast<uint16_t>(stamp >> 16));
}

bool exfatUtcOffsetValid(uint8_t offset) { return offset == 0 || ((offset & 0x80) != 0 && offset <= 0xFC); }

uint32_t exfatStampToUnixTime(uint32_t stamp, uint8_t utcOffset) {
  if (stamp == 0) return 0;  // no time, whatever the offset says
  const auto date = static_cast<uint16_t>(stamp >> 16);
  const auto time = static_cast<uint16_t>(stamp & 0xFFFF);
  if (utcOffset == 0) return dosStampToUnix(date, time, false);
  // Bits 0-6: a signed count of quarter hours east of UTC.
  int32_t quarters = utcOffset & 0x7F;
  // Sign extension of the 7-bit count: 0x7C is 124 and becomes -4, one hour west of UTC.
  if (quarters & 0x40) quarters -= 0x80;
  const uint32_t utc = dosStampToUnix(date, time, true);
  // A zero result means no time; subtracting the offset from it would turn it into a date.
  if (utc == 0) return 0;
  // Offset byte 0x84 is four quarters east, so 3600 seconds are taken off. The 64-bit step keeps a
  // negative count from being mixed into unsigned arithmetic.
  return static_cast<uint32_t>(static_cast<int64_t>(utc) - quarters * 900);
}

}  // namespace vantrel
