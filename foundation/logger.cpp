#include "foundation/logger.h"

#include "foundation/utils.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>

namespace vantrel {

namespace {

std::atomic<TLogger*> gLogger{nullptr};

const char* const kLevelNames[] = {"NONE", "REPORT", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"};

double wallSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string timeOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm tmv{};
  localtime_r(&now, &tmv);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tmv);
  return buf;
}

uint32_t threadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

}  // namespace

const char* LogLevelName(TLogLevel level) {
  const int i = static_cast<int>(level);
  return (i >= 0 && i <= 6) ? kLevelNames[i] : "UNKNOWN";
}

bool LogLevelFromName(std::string_view name, TLogLevel& level) {
  for (int i = 0; i <= 6; ++i) {
    if (name.size() == std::strlen(kLevelNames[i]) && strncasecmp(name.data(), kLevelNames[i], name.size()) == 0) {
      level = static_cast<TLogLevel>(i);
      return true;
    }
  }
  return false;
}

TLogger::TLogger() : throttleClock_(wallSeconds) {}

TLogger::~TLogger() {
  std::lock_guard lock(mutex_);
  enabled_ = false;
  sinks_.clear();
  sinkCount_ = 0;
}

void TLogger::log(TLogLevel level, std::string_view text) {
  if (!wants(level)) return;
  // One lock around the sink loop keeps the lines of concurrent threads whole.
  std::lock_guard lock(mutex_);
  const std::string prefix = timeOfDay() + Format(" %08X ", threadId());
  const std::string line = prefix + std::string(text);
  for (auto& sink : sinks_) {
    if (!sink->enabled || sink->level < level) continue;
    try {
      sink->write(level, line);
    } catch (...) {
      // A sink that fails must not take the caller down.
    }
  }
}

void TLogger::logBadFormat(std::string_view format) {
  log(TLogLevel::WARNING, "Badly formatted log message -- \"" + std::string(format) + "\"!");
}

void TLogger::logUnhandled(const std::exception& e) {
  log(TLogLevel::WARNING, std::string("Unhandled exception while logging -- \"") + e.what() + "\"!");
}

void TLogger::logHexDump(std::string_view text, const void* buffer, int64_t length) {
  if (!enabled_ || level_ < TLogLevel::DEBUG) return;
  log(TLogLevel::DEBUG, text);
  log(TLogLevel::DEBUG, HexDump(buffer, length));
}

void TLogger::setLogLevel(TLogLevel level) {
  logFmt(TLogLevel::INFO, "setting loglevel=%s", LogLevelName(level));
  std::lock_guard lock(mutex_);
  level_ = level;
  for (auto& sink : sinks_) sink->level = level;
}

void TLogger::addSink(std::unique_ptr<TLogSink> sink) {
  std::lock_guard lock(mutex_);
  if (sink->level > level_) level_ = sink->level;
  sinks_.push_back(std::move(sink));
  sinkCount_ = sinks_.size();
}

void TLogger::removeSink(TLogSink* sink) {
  std::lock_guard lock(mutex_);
  for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
    if (it->get() == sink) {
      sinks_.erase(it);
      break;
    }
  }
  sinkCount_ = sinks_.size();
}

TLogSink* TLogger::getSinkByClassName(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (auto& sink : sinks_)
    if (name == sink->className()) return sink.get();
  return nullptr;
}

void TLogger::flushFileSinks() {}

void TLogger::setThrottleClock(std::function<double()> clock) {
  std::lock_guard lock(mutex_);
  throttleClock_ = std::move(clock);
  throttleStarted_ = false;
}

bool TLogger::throttleDue(TLogLevel level, int64_t intervalSeconds) {
  if (!enabled_) return false;
  if (level > level_ && level != TLogLevel::ERROR) return false;
  std::lock_guard lock(mutex_);
  const double now = throttleClock_();
  if (!throttleStarted_) {
    throttleStarted_ = true;
    throttleStart_ = now;
    return false;
  }
  if (static_cast<int64_t>(now - throttleStart_) < intervalSeconds) return false;
  throttleStart_ = now;
  return true;
}

TLogger* GetLogger() { return gLogger.load(std::memory_order_acquire); }
void SetLogger(TLogger* logger) { gLogger.store(logger, std::memory_order_release); }

}  // namespace vantrel
