// The main window's log lines on their way from any thread to the UI thread.
// The logger calls its sinks with its lock held, on whichever thread logs: a
// line is only queued here under this object's own mutex, and one wake-up is
// posted to the UI thread for the lines gathered until it runs, which hands
// them on there in the order they were logged.
#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/logger.h"

namespace vantrel {

class TLogLineQueue : public QObject {
  Q_OBJECT

 public:
  using TDeliver = std::function<void(TLogLevel, const std::string&)>;

  // Made on the UI thread; deliver runs there, once per line.
  explicit TLogLineQueue(TDeliver deliver, QObject* parent = nullptr);

  // Any thread: queues the line and returns without waiting for the UI thread.
  void push(TLogLevel level, const std::string& text);
  // UI thread: lines still queued are dropped, later ones are refused, and
  // nothing is handed on any more (the window is going away).
  void close();

  // Wake-ups posted so far (tests).
  uint64_t wakeCount() const { return wakes_.load(); }

 protected:
  bool event(QEvent* e) override;

 private:
  // Hands on the lines queued when it starts (not those queued meanwhile,
  // so that a flood of lines cannot hold the UI thread for ever).
  void drain();
  void postWake();

  TDeliver deliver_;
  std::mutex mutex_;
  std::deque<std::pair<TLogLevel, std::string>> lines_;
  // A wake-up is on its way, or a drain is running that looks again at its end.
  bool posted_ = false;
  bool closed_ = false;
  std::atomic<uint64_t> wakes_{0};
};

}  // namespace vantrel
