#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/baseobject.h"
#include "foundation/logger.h"

using namespace vantrel;

namespace {

struct Capture {
  std::vector<std::pair<TLogLevel, std::string>> lines;
};

class LoggerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logger_ = std::make_unique<TLogger>();
    logger_->addSink(std::make_unique<TCallbackLogSink>(
        TLogLevel::INFO, [this](TLogLevel l, const std::string& s) { cap_.lines.emplace_back(l, s); }));
    SetLogger(logger_.get());
  }
  void TearDown() override { SetLogger(nullptr); }
  std::unique_ptr<TLogger> logger_;
  Capture cap_;
};

TEST_F(LoggerFixture, BadFormatBecomesWarning) {
  logger_->logFmt(TLogLevel::INFO, "%d", std::string("text"));
  ASSERT_EQ(cap_.lines.size(), 1u);
  EXPECT_EQ(cap_.lines[0].first, TLogLevel::WARNING);
  EXPECT_NE(cap_.lines[0].second.find("Badly formatted log message -- \"%d\"!"), std::string::npos);
}

TEST_F(LoggerFixture, ObjectLinesCarryClassName) {
  struct TThing : TBaseObject {
    TThing() : TBaseObject("TThing") {}
  } thing;
  thing.log(TLogLevel::INFO, "100%% done");
  ASSERT_EQ(cap_.lines.size(), 1u);
  EXPECT_NE(cap_.lines[0].second.find("TThing > 100% done"), std::string::npos);
}

}  // namespace
