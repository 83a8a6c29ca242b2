/*
 * Sets the scan totals back to zero and writes them to the log. No lock is taken here, so code
 * that shares the object between threads must itself keep reset, counting and logging in order.
 */
#include "engine/recoverystatistic.h"

#include "foundation/utils.h"

namespace vantrel {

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
  // The cast keeps the value only for totals of zero or more; a negative one would wrap to a huge
  // duration.
  logFmt(TLogLevel::INFO, "TotalScanTimeWOEnd=%s", FormatDuration(static_cast<uint64_t>(TotalScanTimeWOEnd)));
  logFmt(TLogLevel::INFO, "TotalScanTimeEnd=%s", FormatDuration(static_cast<uint64_t>(TotalScanTimeEnd)));
  logFmt(TLogLevel::INFO, "TotalAnalysersRunTime=%s", FormatDuration(static_cast<uint64_t>(TotalAnalysersRunTime)));
}

}  // namespace vantrel
