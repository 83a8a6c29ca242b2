/*
 * Checks that the scan totals are logged as eight lines in a fixed order, with times in a unit
 * that suits their size. The fixture installs a logger whose sink collects each line, and the
 * tests compare what logTotals adds with the expected texts, for a new, a filled and a reset
 * statistic.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/recoverystatistic.h"

using namespace vantrel;

namespace {

class StatisticFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_unique<TLogger>();
    logger_->addSink(std::make_unique<TCallbackLogSink>(
        TLogLevel::INFO, [this](TLogLevel, const std::string& s) { lines_.push_back(s); }));
    SetLogger(logger_.get());
  }
  // The global logger pointer must be cleared before logger_ is destroyed with the fixture, or it
  // would dangle.
  void TearDown() override { SetLogger(nullptr); }
  std::vector<std::string> logged(const TRecoveryStatistic& s) {
    lines_.clear();
    s.logTotals();
    return lines_;
  }
  std::unique_ptr<TLogger> logger_;
  std::vector<std::string> lines_;
};

void expectLines(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // Has to stop the function on a mismatch, since the loop indexes got by the size of want.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_NE(got[i].find("TRecoveryStatistic > " + want[i]), std::string::npos) << got[i];
}

TEST_F(StatisticFixture, NewStatisticLogsZeros) {
  TRecoveryStatistic s;
  expectLines(logged(s), {"TotalFilesFound=0", "TotalFoldersFound=0", "TotalVolumesFound=0", "TotalDisksFound=0",
                          "TotalBytesFound=0", "TotalScanTimeWOEnd=0.00\xC2\xB5s", "TotalScanTimeEnd=0.00\xC2\xB5s",
                          "TotalAnalysersRunTime=0.00\xC2\xB5s"});
}

TEST_F(StatisticFixture, FilledThenReset) {
  TRecoveryStatistic s;
  s.TotalFilesFound = 12;
  s.TotalFoldersFound = 3;
  s.TotalVolumesFound = 1;
  s.TotalDisksFound = 2;
  // Above the 32-bit range, so a narrower field or format would show.
  s.TotalBytesFound = 5000000000LL;
  // Times are in microseconds: 1500000 is 1.50 s, 90000000 is 90 s or 1.50 min, and 7200000000 is
  // 2.00 hrs.
  s.TotalScanTimeWOEnd = 1500000;
  s.TotalScanTimeEnd = 90000000;
  s.TotalAnalysersRunTime = 7200000000LL;
  expectLines(logged(s), {"TotalFilesFound=12", "TotalFoldersFound=3", "TotalVolumesFound=1", "TotalDisksFound=2",
                          "TotalBytesFound=5000000000", "TotalScanTimeWOEnd=1.50s", "TotalScanTimeEnd=1.50min",
                          "TotalAnalysersRunTime=2.00hrs"});
  s.reset();
  expectLines(logged(s), {"TotalFilesFound=0", "TotalFoldersFound=0", "TotalVolumesFound=0", "TotalDisksFound=0",
                          "TotalBytesFound=0", "TotalScanTimeWOEnd=0.00\xC2\xB5s", "TotalScanTimeEnd=0.00\xC2\xB5s",
                          "TotalAnalysersRunTime=0.00\xC2\xB5s"});
}

}  // namespace
