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

}  // namespace vantrel::testing
