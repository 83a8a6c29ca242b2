// The process-wide logger: every diagnostic line of the program goes through
// it to its sinks (log file, console, callbacks of windows).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/format.h"

namespace vantrel {

enum class TLogLevel : int { NONE = 0, REPORT = 1, ERROR = 2, WARNING = 3, INFO = 4, DEBUG = 5, DEBUG2 = 6 };

// "NONE", "REPORT", ... "DEBUG2".
const char* LogLevelName(TLogLevel level);
// Case-insensitive match of a level name; false when the text names no level.
bool LogLevelFromName(std::string_view name, TLogLevel& level);

class TLogSink {
 public:
  explicit TLogSink(TLogLevel level) : level(level) {}
  virtual ~TLogSink() = default;
  virtual const char* className() const { return "TLogSink"; }
  virtual void write(TLogLevel level, const std::string& line) = 0;

  TLogLevel level;
  bool enabled = true;
};

using TLogSinkCallback = std::function<void(TLogLevel, const std::string&)>;

class TCallbackLogSink : public TLogSink {
 public:
  TCallbackLogSink(TLogLevel level, TLogSinkCallback callback) : TLogSink(level), callback_(std::move(callback)) {}
  const char* className() const override { return "TCallbackLogSink"; }
  void write(TLogLevel level, const std::string& line) override {
    if (callback_) callback_(level, line);
  }

 private:
  TLogSinkCallback callback_;
};

class TLogger {
 public:
  TLogger();
  ~TLogger();

  // Writes text as it stands (no formatting) to every enabled sink whose level allows it.
  void log(TLogLevel level, std::string_view text);

  // Formats, then logs. A format error becomes the WARNING line
  // "Badly formatted log message -- \"<format>\"!"; nothing escapes to the caller.
  template <typename... Args>
  void logFmt(TLogLevel level, std::string_view format, const Args&... args) {
    if (!wants(level)) return;
    std::string text;
    try {
      text = Format(format, args...);
    } catch (const EFormatError&) {
      logBadFormat(format);
      return;
    } catch (const std::exception& e) {
      logUnhandled(e);
      return;
    }
    log(level, text);
  }

  // At most one line per interval (one watch shared by all callers); ERROR passes the level test always.
  template <typename... Args>
  void logThrottled(TLogLevel level, int64_t intervalSeconds, std::string_view format, const Args&... args) {
    if (!throttleDue(level, intervalSeconds)) return;
    logFmt(level, format, args...);
  }

  void logHexDump(std::string_view text, const void* buffer, int64_t length);

  // True when a line of this level would reach at least the logger's level.
  bool wants(TLogLevel level) const { return enabled_ && level <= level_ && sinkCount_ > 0; }

  TLogLevel level() const { return level_; }
  void setLogLevel(TLogLevel level);
  void addSink(std::unique_ptr<TLogSink> sink);
  // Removes (and frees) a sink added earlier; windows that go away call it.
  void removeSink(TLogSink* sink);
  TLogSink* getSinkByClassName(std::string_view name);
  void flushFileSinks();
  void enterMethod() {}
  void leaveMethod() {}

  // For tests: the clock the throttle reads, in seconds.
  void setThrottleClock(std::function<double()> clock);

 private:
  void logBadFormat(std::string_view format);
  void logUnhandled(const std::exception& e);
  bool throttleDue(TLogLevel level, int64_t intervalSeconds);

  mutable std::recursive_mutex mutex_;
  std::vector<std::unique_ptr<TLogSink>> sinks_;
  // Read without the lock on every call: the cheap level test must not serialise threads.
  std::atomic<TLogLevel> level_{TLogLevel::NONE};
  std::atomic<size_t> sinkCount_{0};
  std::atomic<bool> enabled_{true};
  bool throttleStarted_ = false;
  double throttleStart_ = 0;
  std::function<double()> throttleClock_;
};

// The process-wide logger; null before start-up and after shutdown, when logging does nothing.
TLogger* GetLogger();
// Installs (or, with null, removes) the process-wide logger; the caller keeps ownership.
void SetLogger(TLogger* logger);

// Shorthands for code that is not a TBaseObject. LogText writes the text as it
// stands, so names read from a medium are safe in it.
template <typename... Args>
void LogFmt(TLogLevel level, std::string_view format, const Args&... args) {
  if (TLogger* l = GetLogger()) l->logFmt(level, format, args...);
}
inline void LogText(TLogLevel level, std::string_view text) {
  if (TLogger* l = GetLogger()) l->logFmt(level, "%s", std::string(text));
}

}  // namespace vantrel
