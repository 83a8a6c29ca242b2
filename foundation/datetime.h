// Time stamps. Every item time is kept as 32-bit Unix seconds (0: no time);
// file systems store FILETIME, HFS seconds, packed DOS words and plain date
// fields, converted here. Local time is UTC shifted by one bias taken when
// the program starts and never changed: a summer time read in winter is
// shifted by the winter offset, and the other way round.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

// Date-time: days since 1899-12-30 00:00, the time of day as fraction.
using TDateTime = double;
constexpr TDateTime kUnixEpochDateTime = 25569.0;
constexpr int64_t kFileTimeUnixEpochSeconds = 11644473600LL;
constexpr uint32_t kHFSUnixEpochSeconds = 2082844800U;

// A time-zone transition: the week-th (1-5, 5 = last) day of the week
// (0 = Sunday) of the month, at the time of day. month 0: no rule.
struct TSystemTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t dayOfWeek = 0;
  uint16_t day = 0;  // the week number in a rule
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};

// The date-time at which the rule takes effect in the year; 0 without a rule.
TDateTime GetDateTimeForBiasSystemTime(const TSystemTime& rule, int year);

// Minutes, UTC = local + bias (east of Greenwich is negative), that the local
// zone applies at the given local date-time. Taken from the system's zone
// database (TZ), which knows every year's transitions in both hemispheres.
int32_t GetBiasForDate(TDateTime localDateTime);

// Module initialisation: the bias of the moment the program starts.
void InitTimeZoneBias();
// The same for a given start moment (local date-time); tests pin the season.
void InitTimeZoneBiasFor(TDateTime localDateTime);
// The start-up bias in minutes.
int32_t TimeZoneBias();

TDateTime UTCToLocal(TDateTime dt);
TDateTime LocalToUTC(TDateTime dt);

// Whole seconds between the date-time and 1970-01-01, to the nearest second.
int64_t DateTimeToUnix(TDateTime dt);
TDateTime UnixToDateTime(int64_t seconds);
// Seconds since 1970 as the views show a time, unsigned 32-bit seconds as a
// signed word: 0 (none) for a time before 1970 or past 2106.
inline int32_t UnixTimeForView(int64_t seconds) {
  return seconds >= 0 && seconds <= static_cast<int64_t>(UINT32_MAX) ? static_cast<int32_t>(static_cast<uint32_t>(seconds))
                                                                     : 0;
}

// Seconds since 1970 of a FILETIME (100 ns ticks since 1601), low 32 bits; 0
// before 1970 and for values of 2^63 and above.
uint32_t FileTimeToUnixTime(uint64_t fileTime);
// The Unix seconds of the local wall-clock time; 0 stays 0 (no time).
uint32_t FileTimeToLocalUnixTime(uint64_t fileTime);
uint64_t UnixTimeToFileTime(uint32_t unixTime);
// A FILETIME as the views show a time: 0 (none) before 1970 and past 2106,
// where FileTimeToUnixTime's low 32 bits would name another date.
int32_t FileTimeForView(uint64_t fileTime);

// Raises std::range_error / std::overflow_error when the parts do not encode;
// month and day are not checked (day 31 of a 30-day month is the next 1st).
TDateTime EncodeDateTimeChecked(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                int64_t second);
// The parts as UTC / as local time, in Unix seconds; 0 when they do not encode
// or fall outside 1970..2106.
uint32_t EncodeUnixTime(int64_t day, int64_t month, int64_t year, int64_t hour, int64_t minute, int64_t second);
uint32_t EncodeLocalUnixTime(int64_t day, int64_t month, int64_t year, int64_t hour, int64_t minute,
                             int64_t second);

uint32_t HFSTimeToUnixTime(uint32_t hfsTime);

// The current UTC date-time; 0 when the clock cannot be read.
TDateTime NowUTC();

// "N/A" for 0, otherwise the local time as "YYYY-MM-DD hh:mm:ss".
std::string UnixTimeToLocalStr(uint32_t unixTime);

// Packed FAT words: date day 0-4, month 5-8, years since 1980 9-15; time
// seconds/2 0-4, minutes 5-10, hours 11-15. DosDateTimeToUnixTime reads them
// as local time (FAT), UTCDosDateTimeToUnixTime as UTC (exFAT stamps in UTC).
uint32_t DosDateTimeToUnixTime(uint16_t dosDate, uint16_t dosTime);
uint32_t UTCDosDateTimeToUnixTime(uint16_t dosDate, uint16_t dosTime);

// The span in whole milliseconds, without sign, modulo one day.
int64_t TimeSpanToMilliseconds(TDateTime span);

}  // namespace vantrel
