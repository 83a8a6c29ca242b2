// The ISO 9660 structures over crafted bytes: both date forms, directory
// records sound and damaged, names, and the start of a directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fs/iso/isoformat.h"
#include "tests/fs_iso/isobuilder.h"

using namespace vantrel;
using namespace vantrel::isotest;

// A directory record's date is seven bytes: years since 1900, month, day, hour, minute, second and
// a signed offset from UTC in quarter hours. The offset is taken off the local time: 22 is 5 h 30
// min, so 10:36:07 on 4 March 2021 is 05:06:07 UTC, 1614834367. A date out of range, or one whose
// instant falls outside unsigned 32-bit seconds, is expected to give 0, the same value as the
// epoch itself.
TEST(IsoDates, DirectoryRecordDates) {
  struct Case {
    uint8_t d[7];
    int64_t want;
    const char* what;
  } cases[] = {
      {{70, 1, 1, 0, 0, 0, 4}, 0, "the epoch one hour east: before 1970"},
      {{70, 1, 1, 0, 0, 0, static_cast<uint8_t>(-4)}, 3600, "the epoch one hour west"},
      {{70, 1, 1, 0, 0, 0, 0}, 0, "the epoch itself"},
      {{121, 3, 4, 10, 36, 7, 22}, 1614834367, "+05:30 local time"},
      {{99, 12, 31, 23, 59, 59, 0}, 946684799, "the last second of 1999"},
      {{135, 6, 7, 8, 9, 10, 0}, 2064816550, "a date past 2038 as unsigned seconds"},
      {{121, 13, 4, 5, 6, 7, 0}, 0, "month 13"},
      {{121, 0, 4, 5, 6, 7, 0}, 0, "month 0"},
      {{121, 3, 0, 5, 6, 7, 0}, 0, "day 0"},
      {{121, 3, 4, 24, 6, 7, 0}, 0, "hour 24"},
      {{0, 0, 0, 0, 0, 0, 0}, 0, "all zero"},
      {{255, 12, 31, 23, 59, 59, 0}, 0, "year 2155: beyond 32-bit seconds"},
  };
  // The cast to uint32_t comes before the widening, so a result with its top bit set would compare
  // as a large positive count and not as a sign-extended negative one.
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<int64_t>(static_cast<uint32_t>(ISODirRecordDateToUnixTime(c.d))), c.want) << c.what;
}

// The descriptor's form is sixteen ASCII digits, YYYYMMDDhhmmss and hundredths, then the same
// quarter-hour offset as one binary byte. Hundredths are dropped, not rounded: 10:36:07.99 at
// +05:30 still gives 1614834367.
TEST(IsoDates, VolumeDescriptorDates) {
  struct Case {
    const char* digits;
    int8_t offset;
    int64_t want;
    const char* what;
  } cases[] = {
      {"1999123123595900", 0, 946684799, "the last second of 1999"},
      {"2000010100000000", 0, 946684800, "the first second of 2000"},
      {"2021030410360799", 22, 1614834367, "+05:30, hundredths ignored"},
      {"0000000000000000", 0, 0, "unset"},
      {"19991231235959", 0, 946684799, "hundredths missing (zero bytes)"},
      {"1999x23123595900", 0, 0, "a month that is no number"},
      {"1970010100000000", -4, 3600, "the epoch one hour west"},
      {"1970010100000000", 4, 0, "the epoch one hour east"},
  };
  for (const Case& c : cases) {
    // The array starts as zeros and strlen leaves out the terminator, so the 14-digit case reaches
    // the parser with two zero bytes where its hundredths would be.
    uint8_t d[17] = {};
    std::memcpy(d, c.digits, std::strlen(c.digits));
    d[16] = static_cast<uint8_t>(c.offset);
    EXPECT_EQ(static_cast<int64_t>(static_cast<uint32_t>(ISOVolDescDateToUnixTime(d))), c.want) << c.what;
  }
}

// Each case spoils one thing in a sound record. Numbers are stored twice, little-endian and then
// big-endian: the extent in bytes 2 to 9, the data length in bytes 10 to 17. Flipping a bit of
// byte 9 or 17 therefore changes one half alone. An identifier starts at byte 33, so a length of
// r[0] - 32 ends it one byte past the record. A zero length byte is told apart from damage: it
// means end, not bad.
TEST(IsoRecords, SoundAndDamagedRecords) {
  const std::vector<uint8_t> good = dirRecord("README.TXT;1", 30, 1234, 0);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    int64_t avail;  // -1: the record's length
    TISORecordParse want;
  } cases[] = {
      {"sound", [](std::vector<uint8_t>&) {}, -1, TISORecordParse::ok},
      {"length 0: padding", [](std::vector<uint8_t>& r) { r[0] = 0; }, -1, TISORecordParse::end},
      {"extent halves disagree", [](std::vector<uint8_t>& r) { r[9] ^= 1; }, -1, TISORecordParse::bad},
      {"length halves disagree", [](std::vector<uint8_t>& r) { r[17] ^= 1; }, -1, TISORecordParse::bad},
      {"identifier overruns the record", [](std::vector<uint8_t>& r) { r[32] = static_cast<uint8_t>(r[0] - 32); }, -1,
       TISORecordParse::bad},
      {"identifier length 0", [](std::vector<uint8_t>& r) { r[32] = 0; }, -1, TISORecordParse::bad},
      {"shorter than its header", [](std::vector<uint8_t>& r) { r[0] = 20; }, -1, TISORecordParse::bad},
      {"runs past the sector", [](std::vector<uint8_t>&) {}, 40, TISORecordParse::bad},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one case's damage out of the next.
    std::vector<uint8_t> r = good;
    c.spoil(r);
    TISODirRecord rec;
    EXPECT_EQ(parseDirRecord(r.data(), c.avail < 0 ? static_cast<int64_t>(r.size()) : c.avail, rec), c.want)
        << c.what;
  }
  TISODirRecord rec;
  ASSERT_EQ(parseDirRecord(good.data(), static_cast<int64_t>(good.size()), rec), TISORecordParse::ok);
  EXPECT_EQ(rec.extent, 30u);
  EXPECT_EQ(rec.dataLength, 1234u);
  EXPECT_FALSE(rec.isDirectory());
}

// Past a damaged record a directory is searched for the next record: only a
// sound one whose volume sequence number and date also hold up is taken.
TEST(IsoRecords, BelievableAfterDamage) {
  // Offsets spoiled below: the date is bytes 18 to 24, with the month at 19 and the hour at 21,
  // and byte 31 ends the big-endian half of the volume sequence number. A date of all zeros counts
  // as unset and is accepted, while one that is set must be in range.
  const std::vector<uint8_t> good = dirRecord("README.TXT;1", 30, 1234, 0);
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    bool want;
  } cases[] = {
      {"sound", [](std::vector<uint8_t>&) {}, true},
      {"date unset", [](std::vector<uint8_t>& r) { std::fill(r.begin() + 18, r.begin() + 25, 0); }, true},
      {"volume sequence halves disagree", [](std::vector<uint8_t>& r) { r[31] ^= 2; }, false},
      {"month 13", [](std::vector<uint8_t>& r) { r[19] = 13; }, false},
      {"hour 24", [](std::vector<uint8_t>& r) { r[21] = 24; }, false},
      {"extent halves disagree", [](std::vector<uint8_t>& r) { r[9] ^= 1; }, false},
      {"padding", [](std::vector<uint8_t>& r) { r[0] = 0; }, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> r = good;
    c.spoil(r);
    EXPECT_EQ(isPlausibleDirRecord(r.data(), static_cast<int64_t>(r.size())), c.want) << c.what;
  }
  // A run of one byte value passes every check of halves but no date.
  for (const uint8_t fill : {0x20, 0x2F, 0x82, 0xFF}) {
    // With all bytes equal the two halves of each number agree, but the month byte reads 32, 47,
    // 130 or 255, never 1 to 12.
    const std::vector<uint8_t> run(64, fill);
    EXPECT_FALSE(isPlausibleDirRecord(run.data(), 64)) << static_cast<int>(fill);
  }
}

TEST(IsoRecords, Names) {
  // Builds the big-endian bytes Joliet stores, high byte first: "a" becomes 00 61, and U+65E5
  // becomes 65 E5. Only the first of these shows by its leading zero that it is no single-byte
  // name.
  auto ucs2 = [](const std::u16string& s) {
    std::string b;
    for (char16_t c : s) {
      b += static_cast<char>(c >> 8);
      b += static_cast<char>(c & 0xFF);
    }
    return b;
  };
  struct Case {
    std::string id;
    bool joliet;
    std::string want;
  } cases[] = {
      {"README.TXT;1", false, "README.TXT"},
      {"NOVERSION", false, "NOVERSION"},
      // The period before an empty extension is no part of the name.
      {"NOEXT.;1", false, "NOEXT"},
      {"NOEXT.", false, "NOEXT"},
      {"A.B.;1", false, "A.B"},
      // A ";" of the name itself (ISO 9660:1999 and untranslated names):
      // only a version number at the end is cut.
      {"semi;colon.txt", false, "semi;colon.txt"},
      {"semi;colon.txt;1", false, "semi;colon.txt"},
      {"two;semi;colons", false, "two;semi;colons"},
      {"TRACK;12", false, "TRACK"},
      {ucs2(u"a;b.txt;1"), true, "a;b.txt"},
      {ucs2(u"caf\u00e9.txt;1"), false, "caf\u00e9.txt"},       // first byte 0: read as UCS-2 without the hint
      {ucs2(u"\u65e5\u672c\u8a9e.txt;1"), true, "\u65e5\u672c\u8a9e.txt"},  // first byte not 0: needs the volume's hint
      {ucs2(u"plain"), true, "plain"},
  };
  // The name is taken from a parsed record, so parsing has to succeed first; c.joliet is the hint
  // that the volume's names are UCS-2.
  for (const Case& c : cases) {
    const std::vector<uint8_t> r = dirRecord(c.id, 40, 1, 0);
    TISODirRecord rec;
    ASSERT_EQ(parseDirRecord(r.data(), static_cast<int64_t>(r.size()), rec), TISORecordParse::ok);
    EXPECT_EQ(dirRecordName(rec, c.joliet), c.want);
  }
}

// A directory opens with a record for itself, named by the single byte 0x00, and one for its
// parent, named 0x01. Each is 33 fixed bytes and a one-byte name, 34 in all, so the parent record
// starts at byte 34 and the first entry at byte 68.
TEST(IsoRecords, DirectoryStart) {
  std::vector<uint8_t> bytes;
  auto append = [&](const std::vector<uint8_t>& r) { bytes.insert(bytes.end(), r.begin(), r.end()); };
  append(selfRecord(25, 4096));
  append(parentRecord(20, 2048));
  append(dirRecord("A.TXT;1", 30, 5, 0));
  bytes.resize(2048, 0);
  uint32_t self = 0;
  uint32_t parent = 0;
  uint32_t length = 0;
  // The length reported is the one in the self record, 4096, not the parent's 2048 nor the bytes
  // passed in: the first sector is enough to recognise a longer directory.
  ASSERT_TRUE(isDirectoryStart(bytes.data(), 2048, self, parent, length));
  EXPECT_EQ(self, 25u);
  EXPECT_EQ(parent, 20u);
  EXPECT_EQ(length, 4096u);

  // Byte 25 holds the flags, with the folder bit, and byte 33 the name; adding 34 gives the same
  // field in the parent record. There, byte 5 ends the little-endian half of the extent. A count
  // of 34 covers the self record exactly and leaves nothing of the parent.
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    int64_t count;
  } cases[] = {
      {"self is no folder", [](std::vector<uint8_t>& b) { b[25] = 0; }, 2048},
      {"self named 0x01", [](std::vector<uint8_t>& b) { b[33] = 1; }, 2048},
      {"parent named 0x00", [](std::vector<uint8_t>& b) { b[34 + 33] = 0; }, 2048},
      {"parent halves disagree", [](std::vector<uint8_t>& b) { b[34 + 5] ^= 1; }, 2048},
      {"cut after the self record", [](std::vector<uint8_t>&) {}, 34},
      {"zeros", [](std::vector<uint8_t>& b) { std::fill(b.begin(), b.end(), 0); }, 2048},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = bytes;
    c.spoil(b);
    EXPECT_FALSE(isDirectoryStart(b.data(), c.count, self, parent)) << c.what;
  }
}
