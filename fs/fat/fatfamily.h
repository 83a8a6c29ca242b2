// What the FAT family (FAT12/16/32 and exFAT) has in common below the
// directory level: a volume's sector and cluster geometry, kept as base-2
// logarithms so that an impossible size cannot be represented, the one test
// of a valid cluster number, and the packed DOS dates and times of directory
// entries.
//
// The table-sector cache (fattablecache.h) and the chain walks with the
// reverse lookup table (fatchain.h) are the other family pieces.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

// Sector sizes of the family: 512, 1024, 2048 or 4096 bytes.
inline constexpr uint32_t kFatMinSectorLog = 9;
inline constexpr uint32_t kFatMaxSectorLog = 12;
// FAT12/16/32: at most 128 sectors a cluster, so 512 KiB clusters with 4096-byte sectors.
inline constexpr uint32_t kFatMaxClusterLog = kFatMaxSectorLog + 7;

// log2 of size when it is a power of two between 2^minLog and 2^maxLog; -1 otherwise.
int32_t fatSizeLog(uint64_t size, uint32_t minLog, uint32_t maxLog);
// log2 of a sector size of the family; -1 for any other size.
inline int32_t fatSectorSizeLog(uint64_t size) { return fatSizeLog(size, kFatMinSectorLog, kFatMaxSectorLog); }

// Where the clusters of a volume lie. Clusters are numbered from 2; cluster
// 2 starts dataOfs bytes after the volume's first byte.
class TClusterGeometry {
 public:
  // False, leaving the geometry as it was, unless the sector size is one of
  // the family's and the cluster size a power of two from one sector up to
  // 2^maxClusterLog bytes.
  bool set(uint32_t sectorSize, uint32_t clusterSize, uint32_t clusterCount, int64_t dataOfs,
           uint32_t maxClusterLog = kFatMaxClusterLog);
  // Whether set has succeeded.
  bool valid() const { return sectorLog_ != 0; }

  uint32_t sectorLog() const { return sectorLog_; }
  uint32_t clusterLog() const { return clusterLog_; }
  uint32_t sectorSize() const { return valid() ? 1u << sectorLog_ : 0; }
  uint32_t clusterSize() const { return valid() ? 1u << clusterLog_ : 0; }
  uint32_t sectorsPerCluster() const { return valid() ? 1u << (clusterLog_ - sectorLog_) : 0; }
  uint32_t clusterCount() const { return clusterCount_; }
  int64_t dataOfs() const { return dataOfs_; }
  // The highest cluster number of the data area (the count + 1); 1 when it has none.
  uint64_t lastCluster() const { return static_cast<uint64_t>(clusterCount_) + 1; }
  // 2 to the last cluster: the only numbers a chain may lead to.
  bool isValidCluster(uint64_t cluster) const { return cluster >= 2 && cluster <= lastCluster(); }
  // Byte offset of a cluster from the volume start.
  int64_t clusterOffset(uint32_t cluster) const {
    return dataOfs_ + (static_cast<int64_t>(cluster) - 2) * static_cast<int64_t>(clusterSize());
  }

 private:
  uint32_t sectorLog_ = 0;
  uint32_t clusterLog_ = 0;
  uint32_t clusterCount_ = 0;
  int64_t dataOfs_ = 0;
};

// The class of an allocation-table value.
using TFatEntryClass = int32_t;
inline constexpr TFatEntryClass fecUsed = 1;  // a link to another cluster
inline constexpr TFatEntryClass fecFree = 2;
inline constexpr TFatEntryClass fecBad = 4;  // bad or reserved
inline constexpr TFatEntryClass fecEOF = 8;  // end of chain

// ---------------------------------------------------------------------------
// DOS dates and times: date = day 0-4, month 5-8, years since 1980 9-15;
// time = seconds/2 0-4, minutes 5-10, hours 11-15. 0 means "not set".

bool isValidDosDate(uint16_t date);
bool isValidDosTime(uint16_t time);
// The stamp as Unix seconds, read as local time (FAT) or as UTC (exFAT).
uint32_t dosStampToUnix(uint16_t date, uint16_t time, bool utc = false);
// Only the day is kept (FAT access dates): noon of that day, 0 for no date.
uint32_t dosDayToUnix(uint16_t date, bool utc = false);
// A stamp's time field counts in steps of two seconds; its 10 ms count (0 to
// 199, a byte of its own beside some FAT and exFAT stamps) holds the odd second.
// The whole seconds of that count are added; 0 (no time) stays 0, and so does
// a time beside a count out of range.
uint32_t addTenMilliseconds(uint32_t unixTime, uint8_t tenMs);

// Gives a saved file its entry's times (Unix seconds, unsigned since FAT
// dates reach 2107; 0 for none) and attributes, as every reader of the family
// does after a save; a failure is logged as who's.
void restoreFamilyFileTimes(const std::string& targetPath, uint32_t modified, uint32_t created, uint32_t accessed,
                            uint16_t attributes, const char* who);

}  // namespace vantrel
