// The exFAT pieces that need no volume: cluster-size classes, the up-case
// table and the name hash, time stamps and their UTC offsets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exfatbuilder.h"
#include "foundation/datetime.h"
#include "fs/exfat/exfatformat.h"
#include "fs/exfat/extlists.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new fattest::UtcEnvironment);

uint32_t stamp(int year, int month, int day, int hour, int minute, int second) {
  return (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(month) << 21) |
         (static_cast<uint32_t>(day) << 16) | (static_cast<uint32_t>(hour) << 11) |
         (static_cast<uint32_t>(minute) << 5) | static_cast<uint32_t>(second / 2);
}

}  // namespace

TEST(ExfatClusterSizes, ClassesDefaultsAndCandidates) {
  EXPECT_TRUE(isValidClusterSize(4096));
  EXPECT_FALSE(isValidClusterSize(3000));
  EXPECT_FALSE(isValidClusterSize(67108864));
  EXPECT_FALSE(isValidClusterSize(0));
  EXPECT_FALSE(isValidClusterSize(-512));
  EXPECT_EQ(defaultClusterSize(268435455), 4096);
  EXPECT_EQ(defaultClusterSize(268435456), 32768);
  EXPECT_EQ(defaultClusterSize(34359738368LL), 131072);

  std::vector<int32_t> list;
  clusterSizeCandidates(&list, 4LL << 30);
  EXPECT_EQ(list, (std::vector<int32_t>{32768, 512, 1024, 2048, 4096, 8192, 16384, 65536, 131072, 262144, 524288,
                                        1048576, 2097152, 4194304, 8388608, 16777216, 33554432}));
  list.clear();
  clusterSizeCandidates(&list, 100LL << 20);
  ASSERT_EQ(list.size(), 17u);
  EXPECT_EQ(list[0], 4096);
  EXPECT_EQ(list[3], 2048);
  EXPECT_EQ(list[4], 8192);
  list.clear();
  clusterSizeCandidates(&list, 700);
  EXPECT_EQ(list, (std::vector<int32_t>{4096, 512}));
  clusterSizeCandidates(nullptr, 700);  // nothing to fill

  TExtList ext;
  EXPECT_EQ(ext.count(), 0);
  EXPECT_EQ(ext.total, 0);
}

TEST(ExfatNames, TheHashUpCasesThroughTheTable) {
  const TExFATUpcaseTable& table = TExFATUpcaseTable::defaultTable();
  // The published default table changes 874 units of the 65536.
  EXPECT_EQ(table.changedCount(), 874);
  EXPECT_EQ(table.upcase(u'a'), u'A');
  EXPECT_EQ(table.upcase(u'\u00E9'), u'\u00C9');  // é
  EXPECT_EQ(table.upcase(u'\u0438'), u'\u0418');  // и
  EXPECT_EQ(table.upcase(u'\u00FF'), u'\u0178');  // ÿ
  EXPECT_EQ(table.upcase(u'Z'), u'Z');

  // Lower and upper case hash alike, whatever the script.
  EXPECT_EQ(exfatNameHash(u"café.txt", table), exfatNameHash(u"CAFÉ.TXT", table));
  EXPECT_EQ(exfatNameHash(u"Привет.txt", table), exfatNameHash(u"ПРИВЕТ.TXT", table));
  // A table that up-cases only ASCII would hash é as itself: a different hash.
  TExFATUpcaseTable asciiOnly;
  std::vector<uint8_t> compressed;
  for (uint32_t u = 0; u < 128; ++u) {
    const uint16_t v = (u >= 'a' && u <= 'z') ? static_cast<uint16_t>(u - 32) : static_cast<uint16_t>(u);
    compressed.push_back(static_cast<uint8_t>(v));
    compressed.push_back(static_cast<uint8_t>(v >> 8));
  }
  ASSERT_TRUE(asciiOnly.decompress(compressed.data(), static_cast<int64_t>(compressed.size())));
  EXPECT_EQ(asciiOnly.changedCount(), 26);
  EXPECT_NE(exfatNameHash(u"café.txt", asciiOnly), exfatNameHash(u"café.txt", table));
  EXPECT_EQ(exfatNameHash(u"readme.txt", asciiOnly), exfatNameHash(u"readme.txt", table));

  // The compressed form: a run of identity units as 0xFFFF and a count.
  TExFATUpcaseTable runs;
  const uint8_t skipToA[] = {0xFF, 0xFF, 0x61, 0x00, 0x41, 0x00};  // 0x00..0x60 unchanged, then a -> A
  ASSERT_TRUE(runs.decompress(skipToA, sizeof skipToA));
  EXPECT_EQ(runs.upcase(u'a'), u'A');
  EXPECT_EQ(runs.upcase(u'`'), u'`');
  EXPECT_EQ(runs.upcase(u'b'), u'b');
  EXPECT_FALSE(runs.decompress(skipToA, 1));
  EXPECT_EQ(runs.upcase(u'a'), u'A');  // a refused table leaves the last one
  // A second table replaces the first everywhere: runs that reach the last
  // unit, a change there, and units the first changed but the second does not.
  const uint8_t lastUnit[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00};  // 0x0000..0xFFFE unchanged, 0xFFFF -> 0
  ASSERT_TRUE(runs.decompress(lastUnit, sizeof lastUnit));
  EXPECT_EQ(runs.upcase(u'a'), u'a');
  EXPECT_EQ(runs.upcase(0xFFFE), 0xFFFE);
  EXPECT_EQ(runs.upcase(0xFFFF), 0);
  EXPECT_EQ(runs.changedCount(), 1);
  // A run longer than what is left ends the table.
  const uint8_t tooLong[] = {0x61, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x41, 0x00};
  ASSERT_TRUE(runs.decompress(tooLong, sizeof tooLong));
  EXPECT_EQ(runs.changedCount(), 1);
  EXPECT_EQ(runs.upcase(0), u'a');
}

TEST(ExfatTimes, StampsAreCheckedAndConverted) {
  struct Case {
    uint32_t stamp;
    bool valid;
  };
  const Case cases[] = {
      {0, true},
      {stamp(2021, 3, 4, 5, 6, 8), true},
      {stamp(2021, 3, 4, 0, 0, 0), true},
      {stamp(2021, 3, 4, 5, 6, 8) | 30, false},          // 60 seconds
      {stamp(2021, 3, 4, 5, 6, 8) | (60u << 5), false},  // 60 minutes and more
      {stamp(2021, 3, 4, 24, 0, 2), false},
      {(stamp(2021, 3, 4, 5, 6, 8) & ~(0x1Fu << 16)), false},  // day 0
      {(stamp(2021, 3, 4, 5, 6, 8) & ~(0xFu << 21)), false},   // month 0
      {stamp(2021, 13, 4, 5, 6, 8), false},
  };
  for (const Case& c : cases) EXPECT_EQ(exfatTimestampValid(c.stamp), c.valid) << std::hex << c.stamp;

  EXPECT_TRUE(exfatUtcOffsetValid(0));
  EXPECT_TRUE(exfatUtcOffsetValid(0x84));
  EXPECT_TRUE(exfatUtcOffsetValid(0xFC));
  EXPECT_FALSE(exfatUtcOffsetValid(0xFD));
  EXPECT_FALSE(exfatUtcOffsetValid(0x04));  // an offset without its valid bit

  // 10:00 written at UTC+01:00 (offset byte 0x84: valid, four quarter hours) is 09:00 UTC.
  const uint32_t tenOClock = stamp(2021, 3, 4, 10, 0, 0);
  EXPECT_EQ(exfatStampToUnixTime(tenOClock, 0x84), EncodeUnixTime(4, 3, 2021, 9, 0, 0));
  // West of UTC: 0xF8 is -8 quarter hours (UTC-02:00), so 10:00 there is 12:00 UTC.
  EXPECT_EQ(exfatStampToUnixTime(tenOClock, 0xF8), EncodeUnixTime(4, 3, 2021, 12, 0, 0));
  // No offset: the stamp is local time (the tests run in UTC).
  EXPECT_EQ(exfatStampToUnixTime(tenOClock, 0), EncodeUnixTime(4, 3, 2021, 10, 0, 0));
  EXPECT_EQ(exfatStampToUnixTime(0, 0x84), 0u);
}
