#include "ui/main/loglinequeue.h"

#include <QCoreApplication>
#include <QEvent>

namespace vantrel {

namespace {

const QEvent::Type kWakeEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

}  // namespace

TLogLineQueue::TLogLineQueue(TDeliver deliver, QObject* parent) : QObject(parent), deliver_(std::move(deliver)) {
  setObjectName("LogLineQueue");
}

void TLogLineQueue::push(TLogLevel level, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  lines_.emplace_back(level, text);
  if (posted_) return;
  posted_ = true;
  postWake();
}

void TLogLineQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  lines_.clear();
}

// Under mutex_: the event carries nothing, the lines stay in lines_.
void TLogLineQueue::postWake() {
  ++wakes_;
  QCoreApplication::postEvent(this, new QEvent(kWakeEvent));
}

bool TLogLineQueue::event(QEvent* e) {
  if (e->type() != kWakeEvent) return QObject::event(e);
  drain();
  return true;
}

void TLogLineQueue::drain() {
  size_t count;
  {
    std::lock_guard lock(mutex_);
    count = lines_.size();
  }
  // One line at a time off the front: a handler that runs an event loop of
  // its own and drains there too cannot put later lines before earlier ones.
  for (size_t i = 0; i < count; ++i) {
    std::pair<TLogLevel, std::string> line;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || lines_.empty()) break;
      line = std::move(lines_.front());
      lines_.pop_front();
    }
    try {
      deliver_(line.first, line.second);
    } catch (...) {
      // Logging from here would come back here: the line is dropped, and the
      // ones after it still come.
    }
  }
  std::lock_guard lock(mutex_);
  if (closed_ || lines_.empty())
    posted_ = false;
  else
    postWake();
}

}  // namespace vantrel
