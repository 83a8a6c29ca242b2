/*
 * Adds up bytes and time for the whole run and for the current snapshot. addBytes feeds both byte
 * sums, and stop hands the watch's time to addElapsed, which closes the snapshot when its interval
 * is full and takes its rate into the minimum and maximum. Bytes added after that stop count for
 * the next snapshot.
 */
#include "foundation/speedometer.h"

#include <algorithm>
#include <cmath>

namespace vantrel {

TSpeedoMeter::TSpeedoMeter() : TBaseObject("TSpeedoMeter") { reset(); }

void TSpeedoMeter::reset() {
  totalBytes_ = 0;
  totalMicroseconds_ = 0;
  snapshotBytes_ = 0;
  snapshotMicroseconds_ = 0;
  snapshotCount_ = 0;
  // The highest value lets the first snapshot's rate replace it; minRate returns it until then.
  minRate_ = std::numeric_limits<int64_t>::max();
  maxRate_ = 0;
}

void TSpeedoMeter::stop() {
  watch_.stop();
  addElapsed(watch_.elapsedMicroseconds());
}

void TSpeedoMeter::addElapsed(int64_t microseconds) {
  totalMicroseconds_ += microseconds;
  snapshotMicroseconds_ += microseconds;
  // Whole seconds are compared: with an interval of 5, 4999999 microseconds count as 4 and the
  // snapshot goes on.
  if (snapshotMicroseconds_ / 1000000 < snapshotInterval_) return;
  ++snapshotCount_;
  // A snapshot that measured no time at all counts as one microsecond.
  if (snapshotMicroseconds_ == 0) snapshotMicroseconds_ = 1;
  const double seconds = static_cast<double>(std::max<int64_t>(snapshotMicroseconds_, 1)) / 1e6;
  const auto rate = static_cast<int64_t>(std::llround(static_cast<double>(snapshotBytes_) / seconds));
  minRate_ = std::min(minRate_, rate);
  maxRate_ = std::max(maxRate_, rate);
  snapshotBytes_ = 0;
  snapshotMicroseconds_ = 0;
}

void TSpeedoMeter::logResults() const {
  constexpr double MB = 1024.0 * 1024.0;
  const double mean =
      static_cast<double>(totalBytes_) / (static_cast<double>(std::max<int64_t>(totalMicroseconds_, 1)) / 1e6);
  logFmt(TLogLevel::REPORT, "Speedometer results");
  logFmt(TLogLevel::REPORT, "total bytes: %d (%d MB)", totalBytes_,
         static_cast<int64_t>(std::llround(static_cast<double>(totalBytes_) / MB)));
  logFmt(TLogLevel::REPORT, "total seconds: %.2f", static_cast<double>(totalMicroseconds_) / 1e6);
  logFmt(TLogLevel::REPORT, "bytes per second (mean): %.0f (%.0f MB)", mean, mean / MB);
  logFmt(TLogLevel::REPORT, "snapshot interval: %d seconds", snapshotInterval_);
  // Without a finished snapshot minRate_ is still its start value. An unfinished last one counts
  // only in the mean.
  if (snapshotCount_ > 0) {
    logFmt(TLogLevel::REPORT, "bytes per second (min): %.0f (%.0f MB)", static_cast<double>(minRate_),
           static_cast<double>(minRate_) / MB);
    logFmt(TLogLevel::REPORT, "bytes per second (max): %.0f (%.0f MB)", static_cast<double>(maxRate_),
           static_cast<double>(maxRate_) / MB);
  }
}

}  // namespace vantrel
