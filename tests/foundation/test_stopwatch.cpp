#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/stopwatch.h"

using namespace vantrel;

namespace {

TEST(TStopWatch, ElapsedUnitsFromStamps) {
  // Stamps that doubles hold exactly, so the truncation is what is tested.
  const double d10 = 1.0 / 1024;   // 84.375 s
  const double d16 = 1.0 / 65536;  // 1.318359375 s
  struct Case {
    const char* name;
    double start, stop;
    int64_t seconds, milliseconds, microseconds;
  };
  const Case cases[] = {
      {"whole milliseconds", 45000.0, 45000.0 + d10, 84, 84375, 84375000},
      {"fractions are cut, microseconds follow the milliseconds", 45000.0, 45000.0 + d16, 1, 1318, 1318000},
      {"stop before start counts the same", 45000.0 + d16, 45000.0, 1, 1318, 1318000},
      {"a whole day", 45000.0, 45001.0, 86400, 86400000, 86400000000},
      {"nothing", 45000.0, 45000.0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TStopWatch w;
    w.setStamps(c.start, c.stop);
    EXPECT_EQ(w.elapsedSeconds(), c.seconds);
    EXPECT_EQ(w.elapsedMilliseconds(), c.milliseconds);
    EXPECT_EQ(w.elapsedMicroseconds(), c.microseconds);
  }
}

TEST(TStopWatch, NeverStartedMeasuresFromTheZeroDate) {
  TStopWatch w;
  EXPECT_EQ(w.elapsedSeconds(), 0);  // both stamps at the zero date
  w.stop();
  // More than a century: the first progress report always passes.
  EXPECT_GT(w.elapsedSeconds(), int64_t{100} * 365 * 86400);
}

TEST(TStopWatch, ReadsTheClockOnlyAtStartAndStop) {
  TStopWatch w;
  w.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Not stopped yet: the stop stamp is still the zero date, not now.
  EXPECT_GT(w.elapsedSeconds(), int64_t{100} * 365 * 86400);
  w.stop();
  const int64_t ms = w.elapsedMilliseconds();
  EXPECT_GE(ms, 19);  // clock resolution may shave a fraction
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(w.elapsedMilliseconds(), ms);
}

}  // namespace
