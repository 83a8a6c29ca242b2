// The log lines a test reads: every line at DEBUG and above, from any thread,
// while the object lives.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/logger.h"

namespace vantrel::testing {

class LogCapture {
 public:
  using Line = std::pair<TLogLevel, std::string>;

  LogCapture() {
    logger_ = std::make_unique<TLogger>();
    logger_->addSink(std::make_unique<TCallbackLogSink>(TLogLevel::DEBUG, [this](TLogLevel l, const std::string& s) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(l, s);
    }));
    logger_->setLogLevel(TLogLevel::DEBUG);
    SetLogger(logger_.get());
  }
  ~LogCapture() { SetLogger(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A line of that level contains the text.
  bool has(TLogLevel level, const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& [l, s] : lines_)
      if (l == level && s.find(text) != std::string::npos) return true;
    return false;
  }
  // A line of any level contains the text.
  bool contains(const std::string& text) const { return count(text) > 0; }
  // The lines that contain the text.
  int count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [l, s] : lines_) n += s.find(text) != std::string::npos;
    return n;
  }
  // The lines of that level.
  int count(TLogLevel level) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& [l, s] : lines_) n += l == level;
    return n;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // A copy: workers may still be logging.
  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The texts alone, in order.
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, s] : lines_) out.push_back(s);
    return out;
  }
  // The WARNING and ERROR lines, one to a line ("" when none) - but those
  // about the resource files a test build runs without (the signature file
  // "dezud.dat" beside the program).
  std::string problems() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& [l, s] : lines_)
      if ((l == TLogLevel::WARNING || l == TLogLevel::ERROR) && s.find("Cannot find resource (dezud") == std::string::npos &&
          s.find("external signature file not found") == std::string::npos)
        out += s + "\n";
    return out;
  }
  // Every line with its level, for failure messages.
  std::string dump() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& [l, s] : lines_) all += std::string(LogLevelName(l)) + ": " + s + "\n";
    return all;
  }

 private:
  std::unique_ptr<TLogger> logger_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace vantrel::testing
