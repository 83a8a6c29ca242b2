// The root of the program's own classes: a logged life cycle and logging
// calls that prefix every line with the object's class name.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/logger.h"

namespace vantrel {

// Raised for conditions a job cannot continue from; its message is the ERROR
// line logged just before.
class EFatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TBaseObject {
 public:
  // className is the run-time name of the most derived class: each class passes
  // its own name up through its base's constructor ("TDataBlock"), so the
  // life-cycle lines written in the base name the real class.
  explicit TBaseObject(const char* className = "TBaseObject");
  virtual ~TBaseObject();
  TBaseObject(const TBaseObject&) = delete;
  TBaseObject& operator=(const TBaseObject&) = delete;

  virtual const char* className() const { return className_; }

  // The format is the class name, " > " and the given format.
  template <typename... Args>
  void logFmt(TLogLevel level, std::string_view format, const Args&... args) const {
    TLogger* l = GetLogger();
    if (!l || !l->wants(level)) return;
    l->logFmt(level, std::string(className()) + " > " + std::string(format), args...);
  }
  // The text still passes through the formatter: double a "%" or use logFmt("%s").
  void log(TLogLevel level, std::string_view text) const { logFmt(level, text); }

  // The ": EXCEPTION occured: %s at address: %p" line of an operation that
  // catches everything and returns its failure result.
  void logException(std::string_view method, const std::exception& e) const;

 private:
  const char* className_;
};

}  // namespace vantrel
