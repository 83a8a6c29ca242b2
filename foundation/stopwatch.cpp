#include "foundation/stopwatch.h"

#include <sys/time.h>

#include <cmath>
#include <ctime>

namespace vantrel {

double NowDateTime() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm local{};
  const time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  // Unix day 0 is date-time 25569; the local offset keeps the wall-clock reading.
  const double localSeconds = static_cast<double>(tv.tv_sec + local.tm_gmtoff) + tv.tv_usec / 1e6;
  return 25569.0 + localSeconds / 86400.0;
}

namespace {
// The tiny epsilon keeps 0.999999... ms from truncating one unit short.
int64_t elapsedUnits(double a, double b, double unitsPerDay) {
  return static_cast<int64_t>((std::fabs(b - a) + 2.2204460493e-16) * unitsPerDay);
}
}  // namespace

int64_t TStopWatch::elapsedSeconds() const { return elapsedUnits(startStamp_, stopStamp_, 86400.0); }
int64_t TStopWatch::elapsedMilliseconds() const { return elapsedUnits(startStamp_, stopStamp_, 86400000.0); }

}  // namespace vantrel
