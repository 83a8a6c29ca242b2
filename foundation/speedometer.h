// Throughput of a long operation (bytes per second: the mean over the whole
// run, and the lowest and highest over snapshots of a few seconds each),
// written into the scan report as REPORT lines.
#pragma once

#include <cstdint>
#include <limits>

#include "foundation/baseobject.h"
#include "foundation/stopwatch.h"

namespace vantrel {

class TSpeedoMeter : public TBaseObject {
 public:
  TSpeedoMeter();

  // Zero counts, no snapshots; the snapshot interval stays.
  void reset();
  void setSnapshotInterval(int32_t seconds) { snapshotInterval_ = seconds; }
  void start() { watch_.start(); }
  void addBytes(int64_t count) {
    totalBytes_ += count;
    snapshotBytes_ += count;
  }
  // Adds the time since start; once a snapshot interval has gathered, takes
  // its rate into the minimum and maximum.
  void stop();
  // The part of stop after the watch is read: adds microseconds measured
  // elsewhere (tests drive the meter with it).
  void addElapsed(int64_t microseconds);
  // "Speedometer results" and the figures, at REPORT.
  void logResults() const;

  int64_t totalBytes() const { return totalBytes_; }
  int64_t totalMicroseconds() const { return totalMicroseconds_; }
  int64_t snapshotCount() const { return snapshotCount_; }
  int64_t minRate() const { return minRate_; }
  int64_t maxRate() const { return maxRate_; }

 private:
  int64_t totalBytes_ = 0;
  int64_t totalMicroseconds_ = 0;
  int64_t snapshotBytes_ = 0;
  int64_t snapshotMicroseconds_ = 0;
  int32_t snapshotInterval_ = 5;
  int64_t snapshotCount_ = 0;
  int64_t minRate_ = std::numeric_limits<int64_t>::max();
  int64_t maxRate_ = 0;
  TStopWatch watch_;
};

}  // namespace vantrel
