// A scope that logs the method's name and marks its body for the logger.
#pragma once

#include "foundation/logger.h"

namespace vantrel {

struct TMethodLog {
  explicit TMethodLog(const char* name, TLogLevel level = TLogLevel::INFO) {
    LogFmt(level, "%s", std::string(name));
    if (TLogger* l = GetLogger()) l->enterMethod();
  }
  ~TMethodLog() {
    if (TLogger* l = GetLogger()) l->leaveMethod();
  }
};

}  // namespace vantrel
