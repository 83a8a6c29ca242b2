#include "foundation/datetime.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "foundation/format.h"
#include "foundation/logger.h"

namespace vantrel {

namespace {

std::atomic<int32_t> g_bias{0};

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMillisecondsPerDay = 86400000;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int64_t month;
  int64_t day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Seconds since 1970 split into floor days and the second of the day.
void splitSeconds(int64_t seconds, int64_t& days, int64_t& secondOfDay) {
  days = seconds / kSecondsPerDay;
  secondOfDay = seconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
}

bool isLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int64_t y, int64_t m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

int64_t checkedWord(int64_t v) {
  if (v < 0 || v > 0xFFFF) throw std::range_error("Date part out of range");
  return v;
}

int64_t checkedInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) throw std::overflow_error("Time of day overflows");
  return v;
}

uint32_t unixSecondsOrZero(TDateTime dt) {
  const int64_t s = DateTimeToUnix(dt);
  if (s < 0 || s > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return 0;
  return static_cast<uint32_t>(s);
}

}  // namespace

TDateTime GetDateTimeForBiasSystemTime(const TSystemTime& rule, int year) {
  if (rule.month == 0) return 0;
  try {
    if (rule.month > 12 || rule.dayOfWeek > 6 || rule.day < 1 || rule.day > 5 || year < 1 || year > 9999)
      throw std::range_error("Bad transition rule");
    const int64_t firstOfMonth = daysFromCivil(year, rule.month, 1);
    // 1970-01-01 was a Thursday (4).
    const int64_t weekdayOfFirst = ((firstOfMonth + 4) % 7 + 7) % 7;
    int64_t day = 1 + (rule.dayOfWeek - weekdayOfFirst + 7) % 7 + (rule.day - 1) * 7;
    while (day > daysInMonth(year, rule.month)) day -= 7;  // "last" in a month with four
    const double timeOfDay = (rule.hour * 3600000.0 + rule.minute * 60000.0 + rule.second * 1000.0 +
                              rule.milliseconds) /
                             kMillisecondsPerDay;
    return kUnixEpochDateTime + static_cast<double>(daysFromCivil(year, rule.month, day)) + timeOfDay;
  } catch (const std::exception&) {
    LogFmt(TLogLevel::ERROR, "GetDateTimeForBiasSystemTime: Exception occured!");
    return 0;
  }
}

int32_t GetBiasForDate(TDateTime localDateTime) {
  try {
    if (!std::isfinite(localDateTime)) throw std::range_error("Bad date-time");
    int64_t days = 0;
    int64_t secondOfDay = 0;
    splitSeconds(DateTimeToUnix(localDateTime), days, secondOfDay);
    const Civil c = civilFromDays(days);
    if (c.year < 1 || c.year > 9999) throw std::range_error("Year out of range");
    std::tm parts{};
    parts.tm_year = static_cast<int>(c.year - 1900);
    parts.tm_mon = static_cast<int>(c.month - 1);
    parts.tm_mday = static_cast<int>(c.day);
    parts.tm_hour = static_cast<int>(secondOfDay / 3600);
    parts.tm_min = static_cast<int>(secondOfDay / 60 % 60);
    parts.tm_sec = static_cast<int>(secondOfDay % 60);
    parts.tm_isdst = -1;  // let the zone say whether daylight time applies
    errno = 0;
    const time_t instant = std::mktime(&parts);
    std::tm resolved{};
    if (instant == static_cast<time_t>(-1) && errno == EOVERFLOW) throw std::range_error("mktime failed");
    if (!localtime_r(&instant, &resolved)) throw std::range_error("localtime failed");
    return static_cast<int32_t>(-resolved.tm_gmtoff / 60);
  } catch (const std::exception&) {
    LogFmt(TLogLevel::ERROR, "Exception in GetBiasForDate occured.");
    return 0;
  }
}

void InitTimeZoneBias() {
  // The offset at this instant, read directly: no local-time ambiguity.
  const time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) {
    g_bias.store(static_cast<int32_t>(-local.tm_gmtoff / 60), std::memory_order_relaxed);
  } else {
    g_bias.store(0, std::memory_order_relaxed);
  }
}

void InitTimeZoneBiasFor(TDateTime localDateTime) {
  g_bias.store(GetBiasForDate(localDateTime), std::memory_order_relaxed);
}

int32_t TimeZoneBias() { return g_bias.load(std::memory_order_relaxed); }

TDateTime UTCToLocal(TDateTime dt) { return dt - TimeZoneBias() / 1440.0; }
TDateTime LocalToUTC(TDateTime dt) { return dt + TimeZoneBias() / 1440.0; }

int64_t DateTimeToUnix(TDateTime dt) {
  const double seconds = (dt - kUnixEpochDateTime) * kSecondsPerDay;
  // Far outside any time a medium can hold; keeps the rounding defined.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) throw std::range_error("Date-time out of range");
  return std::llround(seconds);
}

TDateTime UnixToDateTime(int64_t seconds) {
  return kUnixEpochDateTime + static_cast<double>(seconds) / kSecondsPerDay;
}

uint32_t FileTimeToUnixTime(uint64_t fileTime) {
  if (fileTime >= (uint64_t{1} << 63)) return 0;
  const int64_t seconds = static_cast<int64_t>(fileTime / 10000000ULL);
  if (seconds < kFileTimeUnixEpochSeconds) return 0;
  return static_cast<uint32_t>(seconds - kFileTimeUnixEpochSeconds);
}

int32_t FileTimeForView(uint64_t fileTime) {
  if (fileTime >= (uint64_t{1} << 63)) return 0;
  return UnixTimeForView(static_cast<int64_t>(fileTime / 10000000ULL) - kFileTimeUnixEpochSeconds);
}

uint32_t FileTimeToLocalUnixTime(uint64_t fileTime) {
  const uint32_t utc = FileTimeToUnixTime(fileTime);
  // A missing time stays missing instead of turning into 1970 plus the offset.
  if (utc == 0) return 0;
  const int64_t local = static_cast<int64_t>(utc) - static_cast<int64_t>(TimeZoneBias()) * 60;
  if (local < 0) return 0;
  return static_cast<uint32_t>(local);
}

uint64_t UnixTimeToFileTime(uint32_t unixTime) {
  return (static_cast<uint64_t>(unixTime) + static_cast<uint64_t>(kFileTimeUnixEpochSeconds)) * 10000000ULL;
}

TDateTime EncodeDateTimeChecked(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                int64_t second) {
  year = checkedWord(year);
  month = checkedWord(month);
  day = checkedWord(day);
  hour = checkedWord(hour);
  minute = checkedWord(minute);
  second = checkedWord(second);
  int64_t m = 0;
  int64_t y = 0;
  if (month > 2) {
    m = month - 3;
    y = year;
  } else {
    if (year == 0) throw std::range_error("Year 0 before March");
    m = month + 9;
    y = year - 1;
  }
  const int64_t c = y / 100;
  const int64_t r = y % 100;
  const int64_t days = (146097 * c) / 4 + (1461 * r) / 4 + (153 * m + 2) / 5 + day - 693900;
  const int64_t ms = checkedInt32(checkedInt32(checkedInt32(hour * 3600000) + checkedInt32(minute * 60000)) +
                                  checkedInt32(second * 1000));
  const double result = static_cast<double>(days) + static_cast<double>(ms) / kMillisecondsPerDay;
  return result > 0 ? result : 0;
}

uint32_t EncodeUnixTime(int64_t day, int64_t month, int64_t year, int64_t hour, int64_t minute, int64_t second) {
  try {
    return unixSecondsOrZero(EncodeDateTimeChecked(year, month, day, hour, minute, second));
  } catch (const std::exception&) {
    return 0;
  }
}

uint32_t EncodeLocalUnixTime(int64_t day, int64_t month, int64_t year, int64_t hour, int64_t minute,
                             int64_t second) {
  try {
    return unixSecondsOrZero(LocalToUTC(EncodeDateTimeChecked(year, month, day, hour, minute, second)));
  } catch (const std::exception&) {
    return 0;
  }
}

uint32_t HFSTimeToUnixTime(uint32_t hfsTime) {
  return hfsTime > kHFSUnixEpochSeconds ? hfsTime - kHFSUnixEpochSeconds : 0;
}

TDateTime NowUTC() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  return kUnixEpochDateTime + (static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9) / kSecondsPerDay;
}

std::string UnixTimeToLocalStr(uint32_t unixTime) {
  if (unixTime == 0) return "N/A";
  try {
    const int64_t local = static_cast<int64_t>(unixTime) - static_cast<int64_t>(TimeZoneBias()) * 60;
    int64_t days = 0;
    int64_t secondOfDay = 0;
    splitSeconds(local, days, secondOfDay);
    const Civil c = civilFromDays(days);
    return Format("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, secondOfDay / 3600,
                  secondOfDay / 60 % 60, secondOfDay % 60);
  } catch (const std::exception&) {
    return "conv. error";
  }
}

namespace {
struct DosParts {
  int64_t day, month, year, hour, minute, second;
};
DosParts unpackDos(uint16_t dosDate, uint16_t dosTime) {
  return {dosDate & 0x1F,          (dosDate >> 5) & 0x0F,  (dosDate >> 9) + 1980,
          (dosTime >> 11) & 0x1F,  (dosTime >> 5) & 0x3F,  (dosTime & 0x1F) * 2};
}
}  // namespace

uint32_t DosDateTimeToUnixTime(uint16_t dosDate, uint16_t dosTime) {
  const DosParts p = unpackDos(dosDate, dosTime);
  return EncodeLocalUnixTime(p.day, p.month, p.year, p.hour, p.minute, p.second);
}

uint32_t UTCDosDateTimeToUnixTime(uint16_t dosDate, uint16_t dosTime) {
  const DosParts p = unpackDos(dosDate, dosTime);
  return EncodeUnixTime(p.day, p.month, p.year, p.hour, p.minute, p.second);
}

int64_t TimeSpanToMilliseconds(TDateTime span) {
  const double ms = std::fabs(span) * kMillisecondsPerDay;
  if (!std::isfinite(ms) || ms > 9e18) return 0;
  return std::llround(ms) % kMillisecondsPerDay;
}

}  // namespace vantrel
