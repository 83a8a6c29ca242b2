// The process-wide logger: every diagnostic line of the program goes through
// it to its sinks (log file, console, callbacks of windows). Any thread may
// log; one mutex around the sink loop keeps the lines of threads whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/format.h"

namespace vantrel {

class TTextReaderWriter;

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
  // Called with the logger's lock held, on the thread that logs.
  virtual void write(TLogLevel level, const std::string& line) = 0;

  // Both may be changed by any thread while others log.
  std::atomic<TLogLevel> level;
  std::atomic<bool> enabled{true};

 private:
  friend class TLogger;
  // Set while write runs (under the logger's lock): a line logged from inside
  // write goes to the other sinks only, instead of recursing without end.
  bool inWrite_ = false;
};

using TLogSinkCallback = std::function<void(TLogLevel, const std::string&)>;

// Hands each line to a callback. The callback runs on whichever thread logs
// (workers included) while the logger's lock is held: a window must queue the
// line to its own thread and return, never wait for that thread, which may be
// logging itself.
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

// Standard output; colours (ANSI) only when it is a terminal.
class TConsoleLogSink : public TLogSink {
 public:
  TConsoleLogSink(TLogLevel level, bool useColors);
  const char* className() const override { return "TConsoleLogSink"; }
  void write(TLogLevel level, const std::string& line) override;

 private:
  bool useColors_;
};

// The log file: "<LEVEL padded to 8>: <line>" CR LF, UTF-8. A file that cannot
// be opened leaves the sink disabled; openError() tells why.
class TTextFileLogSink : public TLogSink {
 public:
  TTextFileLogSink(TLogLevel level, bool constantFlush, bool append, const std::string& fileName);
  ~TTextFileLogSink() override;
  const char* className() const override { return "TTextFileLogSink"; }
  void write(TLogLevel level, const std::string& line) override;
  // Asks the system to write the file to disk.
  void flush();
  // Writes text as it stands; the logger calls it under its lock.
  void appendRaw(const std::string& text);

  const std::string& fileName() const { return fileName_; }
  bool opened() const { return writer_ != nullptr; }
  const std::string& openError() const { return openError_; }
  // True when an existing file was continued.
  bool appending() const { return append_; }

 private:
  std::unique_ptr<TTextReaderWriter> writer_;
  bool constantFlush_;
  bool append_ = false;
  std::string fileName_;
  std::string openError_;
};

class TLogger {
 public:
  TLogger();
  ~TLogger();
  TLogger(const TLogger&) = delete;
  TLogger& operator=(const TLogger&) = delete;

  // Writes text as it stands (no formatting) to every enabled sink whose level allows it.
  void log(TLogLevel level, std::string_view text);

  // Formats, then logs. A format error becomes the WARNING line
  // "Badly formatted log message -- \"<format>\"!"; nothing escapes to the caller.
  template <typename... Args>
  void logFmt(TLogLevel level, std::string_view format, const Args&... args) {
    if (!wants(level)) return;
    logFormatted(level, {}, format, fmt::make_printf_args(args...));
  }
  // The line of an object: "<owner> > " and the formatted text, as one line;
  // on a bad format the WARNING names "<owner> > <format>".
  template <typename... Args>
  void logOwnedFmt(TLogLevel level, std::string_view owner, std::string_view format, const Args&... args) {
    if (!wants(level)) return;
    logFormatted(level, owner, format, fmt::make_printf_args(args...));
  }

  // At most one line per interval (one watch shared by all callers); ERROR passes the level test always.
  template <typename... Args>
  void logThrottled(TLogLevel level, int64_t intervalSeconds, std::string_view format, const Args&... args) {
    if (!throttleDue(level, intervalSeconds)) return;
    logFmt(level, format, args...);
  }

  void logHexDump(std::string_view text, const void* buffer, int64_t length);

  // Hands a line that a sink received earlier (time and thread already in
  // front) to the sinks again, unchanged: the start-up keeps the lines logged
  // before the log file exists and writes them once it does.
  void replay(TLogLevel level, const std::string& line);

  // True when a line of this level would reach at least the logger's level.
  bool wants(TLogLevel level) const { return enabled_ && level <= level_ && sinkCount_ > 0; }

  TLogLevel level() const { return level_; }
  // The number of lines logged so far (the main window's status bar shows it).
  uint64_t lineCount() const { return lineCount_.load(std::memory_order_relaxed); }
  void setLogLevel(TLogLevel level);
  void addSink(std::unique_ptr<TLogSink> sink);
  // Removes (and frees) a sink added earlier; windows that go away call it.
  // A sink removed from inside its own write is freed once the line is done.
  void removeSink(TLogSink* sink);
  TLogSink* getSinkByClassName(std::string_view name);
  void flushFileSinks();
  // Appends text as it stands (no level, no line prefix) to every log file,
  // under the logger's lock, so that no line of another thread cuts into it.
  void appendToFileSinks(const std::string& text);
  void enterMethod() {}
  void leaveMethod() {}

  // For tests: the clock the throttle reads, in seconds.
  void setThrottleClock(std::function<double()> clock);

  // Start-up: reads the switches "-logfile <name>", "-console", "-nologfile",
  // "-constantflush" and "-log <level>" from args (args[0] is the program),
  // makes the sinks, goes to INFO and writes the first lines. The log file is
  // <logFolder>/<program name in lower case>_log.txt; an empty logFolder means
  // DefaultLogFolder(). The folder is created when missing. A log file that
  // cannot be opened leaves its sink disabled, says so on standard error, and
  // start goes on.
  void start(bool append, const std::vector<std::string>& args, const std::string& logFolder = {});
  void start(bool append, int argc, const char* const* argv, const std::string& logFolder = {});
  // The log file chosen by start ("" before).
  std::string logFileName() const;

  // The REPORT banner at the head of every log: build, system, memory, disk.
  void logBanner();
  // Routes exceptions nobody catches to the log (InstallGlobalExceptionHook)
  // and arms logAppException; the second call does nothing.
  void installExceptionHandler();
  // For the UI's event loop: ERROR "EXCEPTION (app): %s" and a stack trace;
  // the loop goes on.
  void logAppException(std::exception_ptr exception);
  // INFO "  Stack trace:" and one "  $<address>  <routine>" line per frame of the calling thread.
  void logStackTrace(int skipFrames = 0);

 private:
  // Formats straight into the line's buffer, after the time, the thread and
  // (with an owner) "<owner> > ": a line that is written costs one formatting
  // and, on a thread that logged before, no allocation.
  void logFormatted(TLogLevel level, std::string_view owner, std::string_view format, fmt::printf_args args);
  void logBadFormat(std::string_view owner, std::string_view format);
  void logUnhandled(const std::exception& e);
  bool throttleDue(TLogLevel level, int64_t intervalSeconds);
  void endDispatch();
  void dispatch(TLogLevel level, const std::string& line);

  mutable std::recursive_mutex mutex_;
  std::vector<std::unique_ptr<TLogSink>> sinks_;
  // Sinks removed while lines were being handed out; freed afterwards.
  std::vector<std::unique_ptr<TLogSink>> removed_;
  int dispatchDepth_ = 0;
  // Read without the lock on every call: the cheap level test must not serialise threads.
  std::atomic<TLogLevel> level_{TLogLevel::NONE};
  std::atomic<size_t> sinkCount_{0};
  std::atomic<bool> enabled_{true};
  std::atomic<uint64_t> lineCount_{0};
  bool throttleStarted_ = false;
  double throttleStart_ = 0;
  std::function<double()> throttleClock_;
  std::string logFileName_;
  bool exceptionHandlerInstalled_ = false;
};

// The process-wide logger; null before start-up and after shutdown, when logging does nothing.
TLogger* GetLogger();
// Installs (or, with null, removes) the process-wide logger; the caller keeps ownership.
void SetLogger(TLogger* logger);

// The folder of the log file when the caller names none:
// $XDG_STATE_HOME/vantrel/log, else ~/.local/state/vantrel/log ("" without a home).
std::string DefaultLogFolder();
// The log file's name without folder: the executable's name in lower case
// (ASCII letters), its first ".exe" removed, and "_log.txt".
std::string LogFileNameFor(const std::string& executablePath);

// std::set_terminate: an exception nobody catches writes ERROR
// "EXCEPTION (global): <message> (<class>)" and a stack trace, flushes the log
// file and ends the process. Idempotent.
void InstallGlobalExceptionHook();
// The class name of an exception as the log writes it ("EFatalError", "std::bad_alloc").
std::string ExceptionClassName(const std::exception& e);
// True when the process runs with root rights; logs INFO "IsAdmin result=%d".
// The machine name is accepted for the callers' sake; only the local machine is asked.
bool IsAdmin(const std::string& machineName = {});

// Shorthands for code that is not a TBaseObject. LogText writes the text as it
// stands, so names read from a medium are safe in it.
template <typename... Args>
void LogFmt(TLogLevel level, std::string_view format, const Args&... args) {
  if (TLogger* l = GetLogger()) l->logFmt(level, format, args...);
}
inline void LogText(TLogLevel level, std::string_view text) {
  if (TLogger* l = GetLogger()) l->log(level, text);
}
// Whether the process's logger writes lines of that level: asked before a
// line whose arguments cost something to work out (they are worked out
// before the logger can drop the line).
inline bool LogWanted(TLogLevel level) {
  const TLogger* l = GetLogger();
  return l && l->wants(level);
}

}  // namespace vantrel
