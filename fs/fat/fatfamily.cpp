#include "fs/fat/fatfamily.h"

#include <cstdint>

#include "foundation/datetime.h"
#include "foundation/logger.h"
#include "foundation/unicodestream.h"

namespace vantrel {

int32_t fatSizeLog(uint64_t size, uint32_t minLog, uint32_t maxLog) {
  if (size == 0 || (size & (size - 1)) != 0) return -1;
  uint32_t log = 0;
  while ((uint64_t{1} << log) < size) ++log;
  return log >= minLog && log <= maxLog ? static_cast<int32_t>(log) : -1;
}

bool TClusterGeometry::set(uint32_t sectorSize, uint32_t clusterSize, uint32_t clusterCount, int64_t dataOfs,
                           uint32_t maxClusterLog) {
  const int32_t sectorLog = fatSectorSizeLog(sectorSize);
  if (sectorLog < 0) return false;
  const int32_t clusterLog = fatSizeLog(clusterSize, static_cast<uint32_t>(sectorLog), maxClusterLog);
  if (clusterLog < 0 || dataOfs < 0) return false;
  sectorLog_ = static_cast<uint32_t>(sectorLog);
  clusterLog_ = static_cast<uint32_t>(clusterLog);
  clusterCount_ = clusterCount;
  dataOfs_ = dataOfs;
  return true;
}

// ---------------------------------------------------------------------------
// DOS dates and times

bool isValidDosDate(uint16_t date) {
  if (date == 0) return true;
  const int month = (date >> 5) & 0x0F;
  return (date & 0x1F) != 0 && month >= 1 && month <= 12;
}

bool isValidDosTime(uint16_t time) {
  return time == 0 || ((time & 0x1F) < 30 && ((time >> 5) & 0x3F) < 60 && time <= 0xBFFF);
}

uint32_t dosStampToUnix(uint16_t date, uint16_t time, bool utc) {
  return utc ? UTCDosDateTimeToUnixTime(date, time) : DosDateTimeToUnixTime(date, time);
}

uint32_t dosDayToUnix(uint16_t date, bool utc) { return date ? dosStampToUnix(date, 0x6000, utc) : 0; }

uint32_t addTenMilliseconds(uint32_t unixTime, uint8_t tenMs) {
  if (unixTime == 0 || tenMs < 100 || tenMs > 199 || unixTime == UINT32_MAX) return unixTime;
  return unixTime + 1;
}

void restoreFamilyFileTimes(const std::string& targetPath, uint32_t modified, uint32_t created, uint32_t accessed,
                            uint16_t attributes, const char* who) {
  LogFmt(TLogLevel::DEBUG, "%s.PostSave", std::string(who));
  try {
    // 0 is an entry without that time, or one past 2106 that the seconds
    // cannot hold (FAT dates run to 2107): the saved file keeps the time
    // of the save there rather than 1970-01-01. Linux sets no creation time.
    static_cast<void>(created);
    SetFileDateKnownUnix(targetPath, modified, accessed);
    SetFileAttrWIN(targetPath, attributes);
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "%s.PostSave: %s", std::string(who), std::string(e.what()));
  }
  LogFmt(TLogLevel::DEBUG, "%s.PostSave: done", std::string(who));
}

}  // namespace vantrel
