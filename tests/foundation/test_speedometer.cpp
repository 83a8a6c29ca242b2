#include <gtest/gtest.h>

#include <limits>

#include "foundation/speedometer.h"
#include "testsupport.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

TEST(SpeedoMeter, SnapshotsTakeMinimumAndMaximum) {
  struct Step {
    int64_t bytes;
    int64_t micros;
  };
  struct Case {
    const char* name;
    int32_t interval;
    std::vector<Step> steps;
    int64_t snapshots, minRate, maxRate;
  } cases[] = {
      {"below the interval", 5, {{1000, 4999999}}, 0, std::numeric_limits<int64_t>::max(), 0},
      {"one snapshot", 5, {{5000, 5000000}}, 1, 1000, 1000},
      {"gathered over stops", 5, {{1000, 2000000}, {1000, 2000000}, {2000, 1000000}}, 1, 800, 800},
      {"two snapshots", 1, {{3000, 1000000}, {1000, 2000000}}, 2, 500, 3000},
      {"zero time counts as 1 us", 0, {{10, 0}}, 1, 10000000, 10000000},
  };
  for (const Case& k : cases) {
    TSpeedoMeter m;
    m.setSnapshotInterval(k.interval);
    for (const Step& s : k.steps) {
      m.addBytes(s.bytes);
      m.addElapsed(s.micros);
    }
    EXPECT_EQ(m.snapshotCount(), k.snapshots) << k.name;
    EXPECT_EQ(m.minRate(), k.minRate) << k.name;
    EXPECT_EQ(m.maxRate(), k.maxRate) << k.name;
  }
}

TEST(SpeedoMeter, ReportLines) {
  LogCapture log;
  TSpeedoMeter m;
  m.addBytes(3 * 1024 * 1024);
  m.addElapsed(2000000);
  m.logResults();
  std::vector<std::string> report;
  for (const auto& [level, line] : log.lines())
    if (level == TLogLevel::REPORT) report.push_back(line.substr(line.find("TSpeedoMeter > ")));
  const std::vector<std::string> want = {
      "TSpeedoMeter > Speedometer results",
      "TSpeedoMeter > total bytes: 3145728 (3 MB)",
      "TSpeedoMeter > total seconds: 2.00",
      "TSpeedoMeter > bytes per second (mean): 1572864 (2 MB)",
      "TSpeedoMeter > snapshot interval: 5 seconds",
  };
  EXPECT_EQ(report, want) << "no minimum and maximum without a snapshot";

  log.clear();
  m.addBytes(2 * 1024 * 1024);
  m.addElapsed(4000000);  // 6 s in this snapshot: 5 MiB / 6 s
  m.logResults();
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "TSpeedoMeter > bytes per second (min): 873813 (1 MB)")) << log.dump();
  EXPECT_TRUE(log.has(TLogLevel::REPORT, "TSpeedoMeter > bytes per second (max): 873813 (1 MB)")) << log.dump();
}

TEST(SpeedoMeter, ResetKeepsTheIntervalAndTheWatchMeasures) {
  TSpeedoMeter m;
  m.setSnapshotInterval(1);
  m.addBytes(10);
  m.addElapsed(3000000);
  m.reset();
  EXPECT_EQ(m.totalBytes(), 0);
  EXPECT_EQ(m.totalMicroseconds(), 0);
  EXPECT_EQ(m.snapshotCount(), 0);
  EXPECT_EQ(m.minRate(), std::numeric_limits<int64_t>::max());
  m.addBytes(1);
  m.addElapsed(1000000);
  EXPECT_EQ(m.snapshotCount(), 1) << "interval 1 still holds";

  TSpeedoMeter real;
  real.start();
  real.addBytes(100);
  real.stop();
  EXPECT_GE(real.totalMicroseconds(), 0);
  EXPECT_LT(real.totalMicroseconds(), 5000000);
  EXPECT_EQ(real.snapshotCount(), 0);
}

}  // namespace
