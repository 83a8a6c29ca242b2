#include "fs/iso/isoformat.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "foundation/bytes.h"
#include "foundation/datetime.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

// A both-endian 32-bit field: the little-endian half, and whether the
// big-endian half says the same.
bool bothEndian32(const uint8_t* p, uint32_t& value) {
  value = Get32(p);
  return value == GetBe32(p + 4);
}

// The parts of a date the calendar knows; anything else is no date.
bool validParts(int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour <= 23 && minute >= 0 &&
         minute <= 59 && second >= 0 && second <= 59;
}

int32_t clampUnix(int64_t seconds) {
  if (seconds < 0 || seconds > 0xFFFFFFFFLL) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(seconds));
}

// A recording time: its fields are the writer's local time, offset quarter
// hours east of GMT. The offset comes off before the range is checked: a
// disc written west of GMT in the first hours of 1970 (UTC) dates it on
// 1969-12-31, and one written east of it just before 2106-02-07 06:28:15
// UTC dates it after.
int32_t recordingTimeToUnix(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                            uint8_t offset) {
  try {
    const int64_t local = DateTimeToUnix(EncodeDateTimeChecked(year, month, day, hour, minute, second));
    return clampUnix(local - static_cast<int64_t>(static_cast<int8_t>(offset)) * 900);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

TISORecordParse parseDirRecord(const uint8_t* p, int64_t avail, TISODirRecord& record) {
  if (avail < 1) return TISORecordParse::end;
  const uint8_t length = p[0];
  if (length == 0) return TISORecordParse::end;
  if (length < kISORecordHeaderSize || length > avail) return TISORecordParse::bad;
  record.length = length;
  if (!bothEndian32(p + 2, record.extent) || !bothEndian32(p + 10, record.dataLength)) return TISORecordParse::bad;
  record.date = p + 18;
  record.flags = p[25];
  record.idLength = p[32];
  if (record.idLength == 0 || record.idLength > length - kISORecordHeaderSize) return TISORecordParse::bad;
  record.id = p + kISORecordHeaderSize;
  return TISORecordParse::ok;
}

bool isPlausibleDirRecord(const uint8_t* p, int64_t avail) {
  TISODirRecord r;
  if (parseDirRecord(p, avail, r) != TISORecordParse::ok) return false;
  if (Get16(p + 28) != GetBe16(p + 30)) return false;
  const uint8_t* d = r.date;
  const bool unset = std::all_of(d, d + 7, [](uint8_t b) { return b == 0; });
  return unset || validParts(d[1], d[2], d[3], d[4], d[5]);
}

std::string dirRecordName(const TISODirRecord& record, bool ucs2) {
  std::string name;
  const bool wide = record.idLength > 1 && (ucs2 || record.id[0] == 0);
  if (wide)
    name = UTF16BufferToString(record.id, record.idLength / 2, record.idLength, true);
  else
    name.assign(reinterpret_cast<const char*>(record.id), record.idLength);
  // The version number closes the identifier (";1"). A name may hold a ";"
  // of its own where the writer allows any character (ISO 9660:1999 names,
  // xorriso's untranslated ones): "a;b.txt;1" is "a;b.txt", and "a;b.txt"
  // without a version stays whole.
  const size_t semicolon = name.rfind(';');
  if (semicolon != std::string::npos && name.find_first_not_of("0123456789", semicolon + 1) == std::string::npos)
    name.erase(semicolon);
  // An ISO name always carries the period before its extension, also when
  // the extension is empty ("NOEXT.;1"); the file was called "NOEXT".
  if (!wide && name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

bool isDirectoryStart(const uint8_t* p, int64_t count, uint32_t& selfLBA, uint32_t& parentLBA,
                      uint32_t& selfLength) {
  TISODirRecord self;
  if (!p || parseDirRecord(p, count, self) != TISORecordParse::ok) return false;
  if (self.length >= count || !self.isDirectory() || !self.isSelf()) return false;
  TISODirRecord parent;
  if (parseDirRecord(p + self.length, count - self.length, parent) != TISORecordParse::ok) return false;
  if (!parent.isDirectory() || !parent.isParent()) return false;
  selfLBA = self.extent;
  parentLBA = parent.extent;
  selfLength = self.dataLength;
  return true;
}

bool isDirectoryStart(const uint8_t* p, int64_t count, uint32_t& selfLBA, uint32_t& parentLBA) {
  uint32_t length = 0;
  return isDirectoryStart(p, count, selfLBA, parentLBA, length);
}

bool isVolumeDescriptor(const uint8_t* sector) { return std::memcmp(sector + 1, "CD001", 5) == 0; }

bool isValidLogicalBlockSize(uint32_t size) { return size == 512 || size == 1024 || size == 2048; }

TISODescriptor readDescriptor(const uint8_t* s) {
  TISODescriptor d;
  d.type = s[0];
  d.version = s[6];
  d.volumeSpaceSize = Get32(s + 80);
  d.volumeSetSize = Get16(s + 120);
  d.volumeSequenceNumber = Get16(s + 124);
  d.logicalBlockSize = Get16(s + 128);
  d.pathTableSize = Get32(s + 132);
  d.pathTableSizeBE = GetBe32(s + 136);
  d.typeLPathTable = Get32(s + 140);
  d.optTypeLPathTable = Get32(s + 144);
  d.typeMPathTable = GetBe32(s + 148);
  d.optTypeMPathTable = GetBe32(s + 152);
  d.fileStructureVersion = s[881];
  if (d.type == isoSupplementary && s[88] == '%' && s[89] == '/') {
    if (s[90] == '@') d.jolietLevel = 1;
    if (s[90] == 'C') d.jolietLevel = 2;
    if (s[90] == 'E') d.jolietLevel = 3;
  }
  return d;
}

int32_t ISODirRecordDateToUnixTime(const uint8_t* d) {
  if (!validParts(d[1], d[2], d[3], d[4], d[5])) return 0;
  return recordingTimeToUnix(1900 + static_cast<int64_t>(d[0]), d[1], d[2], d[3], d[4], d[5], d[6]);
}

int32_t ISOVolDescDateToUnixTime(const uint8_t* d) {
  // A field that is not a number counts as 0; the year stops at a zero byte.
  auto number = [](const uint8_t* p, int width) -> int64_t {
    int64_t v = 0;
    for (int i = 0; i < width; ++i) {
      if (p[i] == 0) break;
      if (p[i] < '0' || p[i] > '9') return 0;
      v = v * 10 + (p[i] - '0');
    }
    return v;
  };
  const int64_t year = number(d, 4);
  const int64_t month = number(d + 4, 2);
  const int64_t day = number(d + 6, 2);
  const int64_t hour = number(d + 8, 2);
  const int64_t minute = number(d + 10, 2);
  const int64_t second = number(d + 12, 2);
  if (!validParts(month, day, hour, minute, second)) return 0;
  return recordingTimeToUnix(year, month, day, hour, minute, second, d[16]);
}

}  // namespace vantrel
