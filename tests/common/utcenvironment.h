// Fixture times are UTC; the program takes its time-zone bias at start-up. A
// test file registers this with ::testing::AddGlobalTestEnvironment.
#pragma once

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "foundation/datetime.h"

namespace vantrel::testing {

class UtcEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    InitTimeZoneBias();
  }
};

// Runs the program's time conversions in another zone while it lives (the
// bias is taken again), and back in UTC afterwards: times read from a disk
// must name the same instants whatever the zone.
class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* tz) { use(tz); }
  ~TimeZoneScope() { use("UTC"); }
  TimeZoneScope(const TimeZoneScope&) = delete;
  TimeZoneScope& operator=(const TimeZoneScope&) = delete;

 private:
  static void use(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    InitTimeZoneBias();
  }
};

}  // namespace vantrel::testing
