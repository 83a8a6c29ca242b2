#include "engine/recoverystatistic.h"

#include <string>

namespace vantrel {

namespace {

// A duration in the largest unit that keeps it readable ("1.50s", "2.00hrs").
// The foundation's formatter of durations takes this place once it exists.
std::string durationText(int64_t microseconds) {
  double d = static_cast<double>(static_cast<uint64_t>(microseconds));
  const char* unit = "\xC2\xB5s";
  if (d >= 1000) {
    d /= 1000;
    unit = "ms";
    if (d >= 1000) {
      d /= 1000;
      unit = "s";
      if (d >= 60) {
        d /= 60;
        unit = "min";
        if (d >= 60) {
          d /= 60;
          unit = "hrs";
        }
      }
    }
  }
  return Format("%.2f%s", d, unit);
}

}  // namespace

void TRecoveryStatistic::reset() {
  TotalFilesFound = 0;
  TotalFoldersFound = 0;
  TotalVolumesFound = 0;
  TotalDisksFound = 0;
  TotalBytesFound = 0;
  TotalScanTimeWOEnd = 0;
  TotalScanTimeEnd = 0;
  TotalAnalysersRunTime = 0;
}

void TRecoveryStatistic::logTotals() const {
  logFmt(TLogLevel::INFO, "TotalFilesFound=%d", TotalFilesFound);
  logFmt(TLogLevel::INFO, "TotalFoldersFound=%d", TotalFoldersFound);
  logFmt(TLogLevel::INFO, "TotalVolumesFound=%d", TotalVolumesFound);
  logFmt(TLogLevel::INFO, "TotalDisksFound=%d", TotalDisksFound);
  logFmt(TLogLevel::INFO, "TotalBytesFound=%d", TotalBytesFound);
  logFmt(TLogLevel::INFO, "TotalScanTimeWOEnd=%s", durationText(TotalScanTimeWOEnd));
  logFmt(TLogLevel::INFO, "TotalScanTimeEnd=%s", durationText(TotalScanTimeEnd));
  logFmt(TLogLevel::INFO, "TotalAnalysersRunTime=%s", durationText(TotalAnalysersRunTime));
}

}  // namespace vantrel
