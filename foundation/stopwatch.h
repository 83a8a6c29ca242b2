// Measures the time between a start and a stop stamp of the wall clock.
#pragma once

#include <cstdint>

namespace vantrel {

// The current local date-time: days since 1899-12-30 with the time of day as fraction.
double NowDateTime();

class TStopWatch {
 public:
  void start() { startStamp_ = NowDateTime(); }
  void stop() { stopStamp_ = NowDateTime(); }
  // None of these reads the clock: call stop first for the time up to now. A
  // watch never started measures from the zero date, so its first reading is huge.
  int64_t elapsedSeconds() const;
  int64_t elapsedMilliseconds() const;
  int64_t elapsedMicroseconds() const { return elapsedMilliseconds() * 1000; }

  // The start stamp (days); a loop that reads the watch rarely compares it to
  // notice a start moved from outside.
  double startStamp() const { return startStamp_; }

  // For tests: set the stamps directly (days).
  void setStamps(double startDays, double stopDays) {
    startStamp_ = startDays;
    stopStamp_ = stopDays;
  }

 private:
  double startStamp_ = 0;
  double stopStamp_ = 0;
};

}  // namespace vantrel
