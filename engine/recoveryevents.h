// How the engine reports to the user interface. The engine never touches the
// interface: it calls one listener, which lives on the UI (main) thread. A
// report raised on a worker is carried to the main thread through the
// main-thread invoker and the worker waits for the answer; a report raised on
// the main thread, or while no worker exists, calls the listener directly.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vantrel {

class TRecoveryStatistic;
class TRecoveryThread;
class TVolumeItem;

class IRecoveryEventListener {
 public:
  virtual ~IRecoveryEventListener() = default;

  // true = go on, false = cancel the job. Exactly -1: the result tree exists now.
  virtual bool recProgress(double percent) = 0;
  virtual void recLogMsg(int32_t level, const std::string& text) = 0;
  // The job ended.
  virtual void RecoveryThreadFinished(TRecoveryThread* thread) = 0;
  // The current item or step.
  virtual void recStatusText(const std::string& text) = 0;
  // 1 yes, 2 no, 3 cancel, 4 yes to all, 5 no to all.
  virtual int32_t recAskOverwrite(const std::string& fileName) = 0;
  // Volumes were added under the root item.
  virtual void diskListChanged() = 0;
  // The children of this item changed.
  virtual void recItemChanged(TVolumeItem* item) = 0;
  // The text of an engine key in the current language. Called on any thread.
  virtual void recTranslate(const std::string& key, std::string& text) = 0;
  // A status line to show at once.
  virtual void recInfoMsg(const std::string& text, int32_t flag) = 0;
  // 0 go on, 1 cancel.
  virtual int32_t recDiskFull(const std::string& fileName, int64_t bytesNeeded) = 0;
  // The scan totals changed.
  virtual void recStatUpd(TRecoveryStatistic* statistic) = 0;
  // The result tree and the volumes are about to be freed: whatever still
  // holds one of their items or volumes forgets it now and stops walking it.
  virtual void recResultsReleased() {}
};

// The UI's side of the hand-over; the UI implements it over its event loop.
class IMainThreadInvoker {
 public:
  virtual ~IMainThreadInvoker() = default;
  // True on the thread that runs the UI's event loop.
  virtual bool isMainThread() = 0;
  // Runs the routine on the main thread and returns once it has run. Called
  // on the main thread it must run the routine at once (queuing it there would
  // wait for the very loop that waits). The engine passes routines that catch
  // their own exceptions.
  virtual void invokeBlocking(const std::function<void()>& routine) = 0;
  // Runs what other threads handed to the main thread so far; the engine
  // calls it on the main thread while it waits for a worker.
  virtual void processPendingEvents() = 0;
};

// The invoker of a program without an event loop: the thread that made it is
// the main thread, and a routine handed over from another thread runs on that
// thread, one at a time.
class TDirectInvoker : public IMainThreadInvoker {
 public:
  TDirectInvoker() : mainThread_(std::this_thread::get_id()) {}
  bool isMainThread() override { return std::this_thread::get_id() == mainThread_; }
  void invokeBlocking(const std::function<void()>& routine) override {
    std::lock_guard lock(mutex_);
    routine();
  }
  void processPendingEvents() override {}

 private:
  std::thread::id mainThread_;
  std::recursive_mutex mutex_;
};

}  // namespace vantrel
