// The Qt side of the engine's hand-over to the UI thread. A worker's report is
// queued to the UI thread's event loop and the worker waits until it has run
// there; a report raised on the UI thread runs at once.
#pragma once

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "engine/recoveryevents.h"

namespace vantrel {

class TQtMainThreadInvoker : public QObject, public IMainThreadInvoker {
  Q_OBJECT

 public:
  // Made on the UI thread: the thread of the object is the main thread.
  explicit TQtMainThreadInvoker(QObject* parent = nullptr);
  ~TQtMainThreadInvoker() override;

  bool isMainThread() override;
  // From another thread: queued, and the caller waits until the routine has
  // run on the UI thread. On the UI thread: runs at once.
  void invokeBlocking(const std::function<void()>& routine) override;
  // Runs the routines handed over so far (only those: no user input is
  // handled here, so a wait for a worker cannot start anything new).
  void processPendingEvents() override;

  // Routines run so far (tests and the benchmark).
  uint64_t handledCount() const { return handled_; }

 protected:
  bool event(QEvent* e) override;

 private:
  struct Pending {
    const std::function<void()>* routine;
    bool done = false;
  };
  void drain();

  std::mutex mutex_;
  std::condition_variable finished_;
  std::deque<Pending*> queue_;
  // A wake-up event is on its way to the UI thread.
  bool posted_ = false;
  std::atomic<uint64_t> handled_{0};
};

}  // namespace vantrel
