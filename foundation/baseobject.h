// The root of the program's own classes: a logged life cycle and logging
// calls that prefix every line with the object's class name.
#pragma once

#include <cstdint>
#include <new>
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

// An allocation that failed, with the text that was logged for it.
class EOutOfMemory : public std::bad_alloc {
 public:
  explicit EOutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  void setMessage(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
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
    l->logOwnedFmt(level, className(), format, args...);
  }
  // The text still passes through the formatter: double a "%" or use logFmt("%s").
  void log(TLogLevel level, std::string_view text) const { logFmt(level, text); }

  // The ": EXCEPTION occured: %s at address: %p" line of an operation that
  // catches everything and returns its failure result; the address is that of
  // the handler. context (already formatted, e.g. "; currOfs=4096") follows it.
  void logException(std::string_view method, const std::exception& e, std::string_view context = {}) const;

  // Inside a catch block: logs DEBUG "<exception class> raised!", puts
  // "<class name> > " in front of the exception's message and throws the same
  // object on. Messages of exceptions outside std::runtime_error,
  // std::logic_error and EOutOfMemory cannot change and pass unchanged.
  [[noreturn]] void reraiseException(std::exception& e) const;
  // ERROR "<exception class>(<message>) caught!" for an exception handled here.
  void logCaughtException(const std::exception& e) const;
  // A block of size bytes (0 allowed) for the caller to release with std::free.
  // Failure logs ERROR "Memory allocation failed (%d bytes)!" and raises
  // EOutOfMemory through reraiseException.
  void* allocateMemory(int32_t size) const;

 private:
  const char* className_;
};

// The same exception line for code that is no TBaseObject; method is written
// as "TClass.method".
void LogException(std::string_view method, const std::exception& e, std::string_view context = {});

}  // namespace vantrel
