// The totals of one scan: what was found and how long the scan and its
// analysers took. The engine owns one; the scan resets it, fills it and logs it.
#pragma once

#include <cstdint>

#include "foundation/baseobject.h"

namespace vantrel {

class TRecoveryStatistic : public TBaseObject {
 public:
  TRecoveryStatistic() : TBaseObject("TRecoveryStatistic") {}

  void reset();
  // Eight INFO lines, counts first, then the durations as readable texts.
  void logTotals() const;

  int64_t TotalFilesFound = 0;
  int64_t TotalFoldersFound = 0;
  int64_t TotalVolumesFound = 0;
  int64_t TotalDisksFound = 0;
  int64_t TotalBytesFound = 0;
  // Durations in microseconds.
  int64_t TotalScanTimeWOEnd = 0;
  int64_t TotalScanTimeEnd = 0;
  int64_t TotalAnalysersRunTime = 0;
};

}  // namespace vantrel
