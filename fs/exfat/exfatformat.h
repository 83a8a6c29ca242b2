// exFAT on-disk details that need no volume: the entry types, the up-case
// table and the name hash built on it, and the packed time stamps of file
// entries (DOS dates and times of the FAT family with a UTC offset).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

inline constexpr int64_t kExFATEntrySize = 32;
// Entry types after the in-use bit of deleted file, stream and name entries is folded back in.
inline constexpr uint8_t exfatEndOfDirectory = 0x00;
inline constexpr uint8_t exfatAllocationBitmap = 0x81;
inline constexpr uint8_t exfatUpcaseTable = 0x82;
inline constexpr uint8_t exfatVolumeLabel = 0x83;
inline constexpr uint8_t exfatFile = 0x85;
inline constexpr uint8_t exfatStreamExtension = 0xC0;
inline constexpr uint8_t exfatFileName = 0xC1;
// GeneralSecondaryFlags of the stream extension: the data has no FAT chain.
inline constexpr uint8_t exfatNoFatChain = 0x02;
inline constexpr uint16_t exfatDirectoryAttr = 0x10;
// FAT values with a meaning of their own.
inline constexpr uint32_t exfatEndOfChain = 0xFFFFFFFFu;
inline constexpr uint32_t exfatBadCluster = 0xFFFFFFF7u;
// The longest up-case table an entry may name, in bytes.
inline constexpr int64_t kExFATMaxUpcaseBytes = 131070;

// Maps each UTF-16 code unit to its upper case for the name hash.
class TExFATUpcaseTable {
 public:
  // The published default table, which every formatter writes unless told otherwise.
  static const TExFATUpcaseTable& defaultTable();
  // A table from a volume's compressed form (a unit 0xFFFF followed by a
  // count maps that many units to themselves); units the data does not
  // reach map to themselves. False (and the table unchanged) for empty data.
  bool decompress(const uint8_t* data, int64_t length);
  uint16_t upcase(uint16_t unit) const {
    const uint16_t page = pageOf_[unit >> 8];
    return page == 0 ? unit : pages_[size_t{page - 1u} << 8 | (unit & 0xFF)];
  }
  // Units that map elsewhere than to themselves.
  int32_t changedCount() const;

  // The identity: every unit maps to itself.
  TExFATUpcaseTable();

 private:
  // Kept in pages of 256 units: only pages that change a unit are stored, a
  // page where every unit maps to itself is none (0). A
  // table changes a few dozen pages at most, so a mount fills a few KiB, not
  // 128 KiB, and the compressed form's long identity runs cost nothing.
  void reset();
  void set(uint32_t unit, uint16_t upper);

  std::array<uint16_t, 256> pageOf_{};  // page number of each high byte, 0 for none
  std::vector<uint16_t> pages_;          // page n at (n - 1) * 256
};

// The 16-bit hash of a name as its stream extension stores it: each unit
// up-cased by the table, low byte then high byte, rotated in.
uint16_t exfatNameHash(const std::u16string& name, const TExFATUpcaseTable& table);

// A packed stamp: double seconds 0-4, minutes 5-10, hours 11-15, day 16-20,
// month 21-24, years since 1980 25-31. A stamp is valid when its time and
// date parts are each zero or in range.
bool exfatTimestampValid(uint32_t stamp);
// The UTC offset byte of a stamp: 0 (none given) or bit 7 set with a signed
// 7-bit count of 15-minute steps up to +15:00.
bool exfatUtcOffsetValid(uint8_t offset);
// Unix seconds of a stamp: local time when no offset is given, else UTC less
// the offset; 0 for the stamp 0.
uint32_t exfatStampToUnixTime(uint32_t stamp, uint8_t utcOffset);

}  // namespace vantrel
