/*
 * Checks conversions between TDateTime day counts, Unix seconds, Windows file times, HFS seconds
 * and packed DOS dates. The first tests are mostly tables of fixed inputs whose expected values
 * don't depend on the machine's time zone. The PinnedZone tests run once per zone case: the
 * fixture sets TZ, then fixes the start-up bias that the local conversions share, and the tests
 * compute what they expect from that bias. TZ and the bias are process-wide, so the fixture puts
 * both back after each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "foundation/datetime.h"

using namespace vantrel;

namespace {

// File times count 100 ns ticks from 1601-01-01, so this is 11644473600 seconds times 10000000
// ticks, the file time of 1970-01-01.
constexpr uint64_t kEpochFileTime = 116444736000000000ULL;

TDateTime utcDateTime(int64_t unixSeconds) { return UnixToDateTime(unixSeconds); }

TEST(TimeStamps, FileTimeConversions) {
  struct Case {
    uint64_t fileTime;
    uint32_t unix;
  };
  // Times before 1970 give 0, and a part of a second is cut off, not rounded: 9999999 ticks past
  // the epoch are still 0. Results past 32 bits wrap instead of saturating, so the largest
  // accepted input, 2^63 - 1, gives 910692730085 modulo 2^32, which is 159663333.
  const Case cases[] = {
      {0, 0},
      {kEpochFileTime - 1, 0},  // one tick before 1970
      {kEpochFileTime, 0},      // the epoch itself
      {kEpochFileTime + 9999999, 0},
      {kEpochFileTime + 10000000, 1},
      {(1593604800ULL + 11644473600ULL) * 10000000ULL, 1593604800},
      {(0x100000000ULL + 5 + 11644473600ULL) * 10000000ULL, 5},  // low 32 bits kept
      {0x7FFFFFFFFFFFFFFFULL, static_cast<uint32_t>(0x7FFFFFFFFFFFFFFFULL / 10000000ULL - 11644473600ULL)},
      {0x8000000000000000ULL, 0},  // 2^63 and above is no time
      {0xFFFFFFFFFFFFFFFFULL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileTime);
    EXPECT_EQ(FileTimeToUnixTime(c.fileTime), c.unix);
  }
  EXPECT_EQ(UnixTimeToFileTime(0), kEpochFileTime);
  EXPECT_EQ(UnixTimeToFileTime(1), kEpochFileTime + 10000000);
  // The largest 32-bit time must survive the round trip, which needs the multiplication by
  // 10000000 done in 64 bits.
  EXPECT_EQ(FileTimeToUnixTime(UnixTimeToFileTime(0xFFFFFFFFu)), 0xFFFFFFFFu);
}

TEST(TimeStamps, HFSSeconds) {
  // HFS counts from 1904-01-01, which is 2082844800 seconds before 1970. An input of 0 gives 0
  // rather than wrapping below zero.
  EXPECT_EQ(HFSTimeToUnixTime(0), 0u);
  EXPECT_EQ(HFSTimeToUnixTime(2082844800u), 0u);
  EXPECT_EQ(HFSTimeToUnixTime(2082844801u), 1u);
  EXPECT_EQ(HFSTimeToUnixTime(0xFFFFFFFFu), 0xFFFFFFFFu - 2082844800u);
}

TEST(TimeStamps, EncodeDateTimeChecked) {
  // 2017-02-24 21:11:47 keeps its seconds both ways.
  const TDateTime dt = EncodeDateTimeChecked(2017, 2, 24, 21, 11, 47);
  // A second is no exact binary fraction of a day, so plain truncation on the way back could lose
  // one.
  EXPECT_EQ(DateTimeToUnix(dt), 1487970707);
  EXPECT_DOUBLE_EQ(UnixToDateTime(1487970707), dt);
  EXPECT_DOUBLE_EQ(EncodeDateTimeChecked(1970, 1, 1, 0, 0, 0), kUnixEpochDateTime);
  EXPECT_DOUBLE_EQ(EncodeDateTimeChecked(1899, 12, 30, 0, 0, 0), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDateTimeChecked(1899, 12, 29, 0, 0, 0), 0.0);  // not above 0
  // Day and month are not range-checked: the 31st of April is the 1st of May.
  EXPECT_DOUBLE_EQ(EncodeDateTimeChecked(2020, 4, 31, 0, 0, 0), EncodeDateTimeChecked(2020, 5, 1, 0, 0, 0));
  // Month 13 carries into January of the next year.
  EXPECT_DOUBLE_EQ(EncodeDateTimeChecked(2020, 13, 1, 0, 0, 0), EncodeDateTimeChecked(2021, 1, 1, 0, 0, 0));

  EXPECT_THROW(EncodeDateTimeChecked(0, 1, 1, 0, 0, 0), std::range_error);
  EXPECT_THROW(EncodeDateTimeChecked(0, 2, 1, 0, 0, 0), std::range_error);
  // A part that doesn't fit 16 unsigned bits, such as 70000 or -1, raises range_error, unlike the
  // day and month overruns above, which carry over.
  EXPECT_THROW(EncodeDateTimeChecked(2020, 1, 70000, 0, 0, 0), std::range_error);
  EXPECT_THROW(EncodeDateTimeChecked(2020, -1, 1, 0, 0, 0), std::range_error);
  // In milliseconds, 600 hours are 2160000000, past the signed 32-bit maximum of 2147483647, while
  // 596 hours are 2145600000 and fit.
  EXPECT_THROW(EncodeDateTimeChecked(2020, 1, 1, 600, 0, 0), std::overflow_error);
  EXPECT_NO_THROW(EncodeDateTimeChecked(2020, 1, 1, 596, 0, 0));
}

TEST(TimeStamps, EncodeUnixTimeGivesZeroForWhatDoesNotEncode) {
  struct Case {
    const char* name;
    // Day comes first here, as in EncodeUnixTime's arguments; EncodeDateTimeChecked takes the year
    // first.
    int64_t day, month, year, hour, minute, second;
    uint32_t unix;
  };
  const Case cases[] = {
      {"epoch plus one", 1, 1, 1970, 0, 0, 1, 1},
      {"a date", 24, 2, 2017, 21, 11, 47, 1487970707},
      {"year 0 month 1", 1, 1, 0, 0, 0, 0, 0},
      {"before 1970", 31, 12, 1969, 23, 59, 59, 0},
      {"after 2106", 1, 1, 2107, 0, 0, 0, 0},
      {"part beyond 16 bits", 1, 1, 70000, 0, 0, 0, 0},
      {"negative part", -1, 1, 2000, 0, 0, 0, 0},
      {"hours overflow", 1, 1, 2000, 65535, 0, 0, 0},
      {"DOS-style day 0 month 0", 0, 0, 1980, 0, 0, 0, 312768000},  // 1979-11-30
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeUnixTime(c.day, c.month, c.year, c.hour, c.minute, c.second), c.unix);
  }
}

TEST(TimeStamps, TimeSpanToMilliseconds) {
  // TDateTime counts days, so a second is 1/86400. The sign and whole days are dropped from the
  // result, and an infinite span gives 0.
  const TDateTime second = 1.0 / 86400.0;
  EXPECT_EQ(TimeSpanToMilliseconds(1.5 * second), 1500);
  EXPECT_EQ(TimeSpanToMilliseconds(-0.25 * second), 250);
  EXPECT_EQ(TimeSpanToMilliseconds(0), 0);
  EXPECT_EQ(TimeSpanToMilliseconds(1.0 + 0.005 * second), 5);  // modulo one day
  EXPECT_EQ(TimeSpanToMilliseconds(1.0 / 0.0), 0);
}

TEST(TimeStamps, TransitionRuleDates) {
  struct Case {
    const char* name;
    TSystemTime rule;
    int year;
    int64_t unix;  // of the expected date-time read as UTC; -1: result 0
  };
  auto rule = [](uint16_t month, uint16_t week, uint16_t dow, uint16_t hour) {
    TSystemTime r;
    r.month = month;
    // In a transition rule the day field holds the week's number in the month, where 5 means the
    // last one: October 2020 has only four Sundays, and week 5 gives the 25th.
    r.day = week;
    r.dayOfWeek = dow;
    r.hour = hour;
    return r;
  };
  const Case cases[] = {
      {"last Sunday of October with four Sundays", rule(10, 5, 0, 3), 2020, 1603594800},
      {"last Sunday of October with five Sundays", rule(10, 5, 0, 3), 2021, 1635649200},
      {"second Sunday of March", rule(3, 2, 0, 2), 2020, 1583632800},
      {"no rule", rule(0, 5, 0, 3), 2020, -1},
      {"month out of range", rule(13, 1, 0, 0), 2020, -1},
      {"weekday out of range", rule(3, 1, 7, 0), 2020, -1},
      {"week 0", rule(3, 0, 0, 0), 2020, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TDateTime got = GetDateTimeForBiasSystemTime(c.rule, c.year);
    if (c.unix < 0) {
      EXPECT_EQ(got, 0.0);
    } else {
      EXPECT_EQ(DateTimeToUnix(got), c.unix);
    }
  }
}

TEST(TimeStamps, NowAndEmptyTimeText) {
  EXPECT_EQ(UnixTimeToLocalStr(0), "N/A");
  const int64_t now = DateTimeToUnix(NowUTC());
  // The two clocks are read one after the other, so a few seconds of difference are allowed.
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(std::time(nullptr)), 5.0);
}

// ---- Under a pinned time zone ----

struct ZoneCase {
  const char* zone;
  int startYear, startMonth;  // the moment the program "starts"
  // Minutes to add to local time to get UTC, hence negative east of Greenwich: Berlin has -60 in
  // winter and -120 in summer.
  int32_t bias;               // the bias that start gives
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ZoneCase's namespace;
// without it, failures would show the parameter as raw bytes.
void PrintTo(const ZoneCase& c, std::ostream* os) { *os << c.zone << " from month " << c.startMonth; }

class PinnedZone : public ::testing::TestWithParam<ZoneCase> {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadTZ_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned. hadTZ_ keeps an
    // unset TZ apart from an empty one.
    if (old) oldTZ_ = old;
    setenv("TZ", GetParam().zone, 1);
    tzset();
    const TDateTime start = EncodeDateTimeChecked(GetParam().startYear, GetParam().startMonth, 15, 12, 0, 0);
    // Must follow tzset, so that the bias is taken from the pinned zone.
    InitTimeZoneBiasFor(start);
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    // Recomputed only once the old zone is back, or later tests would inherit the pinned bias.
    // This also covers tests that change TZ themselves.
    InitTimeZoneBias();
  }
  int64_t biasSeconds() const { return static_cast<int64_t>(GetParam().bias) * 60; }

  bool hadTZ_ = false;
  std::string oldTZ_;
};

TEST_P(PinnedZone, StartUpBiasComesFromTheZone) {
  EXPECT_EQ(TimeZoneBias(), GetParam().bias);
  // The zone database's own offsets, whatever the start-up season.
  const std::string zone = GetParam().zone;
  // GetBiasForDate follows the date it is given, so a July start in Berlin must still give -60 for
  // January.
  const int32_t winter = GetBiasForDate(EncodeDateTimeChecked(2020, 1, 15, 12, 0, 0));
  const int32_t summer = GetBiasForDate(EncodeDateTimeChecked(2020, 7, 15, 12, 0, 0));
  EXPECT_EQ(winter, zone == "UTC" ? 0 : -60);
  EXPECT_EQ(summer, zone == "UTC" ? 0 : -120);
  // The southern hemisphere has its summer at the year's end.
  setenv("TZ", "Australia/Sydney", 1);
  tzset();
  EXPECT_EQ(GetBiasForDate(EncodeDateTimeChecked(2020, 12, 15, 12, 0, 0)), -660);
  EXPECT_EQ(GetBiasForDate(EncodeDateTimeChecked(2020, 6, 15, 12, 0, 0)), -600);
  // Re-initialising reads the current zone's offset of this moment.
  setenv("TZ", "UTC", 1);
  tzset();
  // UTC has one offset all year, so the expected 0 doesn't depend on the day the test runs.
  InitTimeZoneBias();
  EXPECT_EQ(TimeZoneBias(), 0);
}

TEST_P(PinnedZone, ConversionsAtTheEpochs) {
  const int64_t b = biasSeconds();
  // 0 is no time in every zone.
  EXPECT_EQ(FileTimeToLocalUnixTime(kEpochFileTime), 0u);
  EXPECT_EQ(FileTimeToLocalUnixTime(0), 0u);
  // Local time is UTC minus the bias: 1 in UTC, 3601 for Berlin started in January, 7201 for a
  // July start.
  EXPECT_EQ(FileTimeToLocalUnixTime(kEpochFileTime + 10000000), static_cast<uint32_t>(1 - b));
  // A July time shifted by the start-up bias only, not by the summer offset.
  const uint64_t july = (1593604800ULL + 11644473600ULL) * 10000000ULL;
  EXPECT_EQ(FileTimeToLocalUnixTime(july), static_cast<uint32_t>(1593604800 - b));

  EXPECT_DOUBLE_EQ(UTCToLocal(utcDateTime(0)), utcDateTime(-b));
  EXPECT_DOUBLE_EQ(LocalToUTC(UTCToLocal(utcDateTime(1000))), utcDateTime(1000));

  // Local midnight of 1970-01-01 is before the epoch east of Greenwich.
  EXPECT_EQ(EncodeLocalUnixTime(1, 1, 1970, 0, 0, 0), b > 0 ? static_cast<uint32_t>(b) : 0u);
  // The other direction adds the bias: 03:00 local is 10800 in UTC, 7200 for the January start and
  // 3600 for the July one.
  EXPECT_EQ(EncodeLocalUnixTime(1, 1, 1970, 3, 0, 0), static_cast<uint32_t>(3 * 3600 + b));
  EXPECT_EQ(EncodeUnixTime(1, 1, 1970, 3, 0, 0), 3u * 3600u);

  const std::string expectedFirst[] = {"1970-01-01 00:00:01", "1970-01-01 01:00:01", "1970-01-01 02:00:01"};
  // The index is the hours east of Greenwich, so the array serves only whole-hour zones from 0 to
  // 2; a new zone outside that range needs more entries.
  EXPECT_EQ(UnixTimeToLocalStr(1), expectedFirst[-GetParam().bias / 60]);
  EXPECT_EQ(UnixTimeToLocalStr(0), "N/A");
}

TEST_P(PinnedZone, DosDates) {
  const int64_t b = biasSeconds();
  // 2020-01-01 00:00 local.
  EXPECT_EQ(DosDateTimeToUnixTime(0x5021, 0), static_cast<uint32_t>(1577836800 + b));
  EXPECT_EQ(UTCDosDateTimeToUnixTime(0x5021, 0), 1577836800u);
  // Date word 0: day 0, month 0, 1980 encodes as 1979-11-30, not as "no time".
  EXPECT_EQ(DosDateTimeToUnixTime(0, 0), static_cast<uint32_t>(312768000 + b));
  EXPECT_EQ(UTCDosDateTimeToUnixTime(0, 0), 312768000u);
  // Every field at its maximum still gives a defined time: 2107 is past 32 bits.
  EXPECT_EQ(DosDateTimeToUnixTime(0xFFFF, 0xFFFF), 0u);
  // 23:59:58 on 2000-02-29: time word 10111 111011 11101.
  const uint16_t time = (23 << 11) | (59 << 5) | 29;
  // Seven bits of years since 1980, four of month, five of day. The time word's low five bits
  // count two-second steps, so 29 stands for 58 seconds.
  const uint16_t date = ((2000 - 1980) << 9) | (2 << 5) | 29;
  EXPECT_EQ(UTCDosDateTimeToUnixTime(date, time), 951868798u);
  EXPECT_EQ(DosDateTimeToUnixTime(date, time), static_cast<uint32_t>(951868798 + b));
}

INSTANTIATE_TEST_SUITE_P(Zones, PinnedZone,
                         ::testing::Values(ZoneCase{"UTC", 2020, 1, 0}, ZoneCase{"Europe/Berlin", 2020, 1, -60},
                                           ZoneCase{"Europe/Berlin", 2020, 7, -120}),
                         [](const ::testing::TestParamInfo<ZoneCase>& info) {
                           // The month keeps the two Berlin cases apart, since test names must be
                           // unique. GoogleTest allows only letters, digits and underscores in
                           // them, so the slash is replaced: Europe_Berlin_month7.
                           std::string name = std::string(info.param.zone) + "_month" +
                                              std::to_string(info.param.startMonth);
                           for (char& c : name)
                             if (c == '/') c = '_';
                           return name;
                         });

}  // namespace
