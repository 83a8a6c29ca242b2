/*
 * Hands routines from other threads to the thread that owns this object. invokeBlocking queues an
 * entry and posts one wake-up event; event() then calls drain(), which takes the entries in order,
 * runs each without holding the lock and wakes the callers. mutex_ guards queue_, posted_ and the
 * done flags.
 */
#include "ui/main/mainthreadinvoker.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>

#include "foundation/logger.h"

namespace vantrel {

namespace {

const QEvent::Type kDrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

TQtMainThreadInvoker::TQtMainThreadInvoker(QObject* parent) : QObject(parent) {
  setObjectName("MainThreadInvoker");
}

TQtMainThreadInvoker::~TQtMainThreadInvoker() {
  // A worker still waiting here would wait for ever: run what is left.
  drain();
}

bool TQtMainThreadInvoker::isMainThread() { return QThread::currentThread() == thread(); }

void TQtMainThreadInvoker::invokeBlocking(const std::function<void()>& routine) {
  if (isMainThread()) {
    routine();
    return;
  }
  // Lives on the caller's stack. The pointer in the queue stays valid because this method returns
  // only after done is set.
  Pending pending{&routine};
  std::unique_lock lock(mutex_);
  queue_.push_back(&pending);
  if (!posted_) {
    posted_ = true;
    QCoreApplication::postEvent(this, new QEvent(kDrainEvent));
  }
  finished_.wait(lock, [&] { return pending.done; });
}

void TQtMainThreadInvoker::processPendingEvents() {
  if (isMainThread()) drain();
}

bool TQtMainThreadInvoker::event(QEvent* e) {
  if (e->type() != kDrainEvent) return QObject::event(e);
  {
    std::lock_guard lock(mutex_);
    // Cleared before draining, so a routine queued after drain() has found the queue empty posts a
    // new event.
    posted_ = false;
  }
  drain();
  return true;
}

void TQtMainThreadInvoker::drain() {
  for (;;) {
    Pending* pending;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      pending = queue_.front();
      queue_.pop_front();
    }
    // The routine may open a dialog with an event loop of its own; later
    // hand-overs then run inside it.
    try {
      (*pending->routine)();
    } catch (const std::exception& e) {
      LogFmt(TLogLevel::ERROR, "TQtMainThreadInvoker: exception in a handed-over routine: %s", std::string(e.what()));
    } catch (...) {
      LogFmt(TLogLevel::ERROR, "TQtMainThreadInvoker: unknown exception in a handed-over routine");
    }
    {
      std::lock_guard lock(mutex_);
      // Once done is set and the lock released, the caller may return and its entry is gone:
      // pending must not be used below.
      pending->done = true;
      ++handled_;
    }
    finished_.notify_all();
  }
}

}  // namespace vantrel
