/*
 * Listens for block-device events through a libudev monitor and hands them to a callback, either
 * on the caller's own thread or on a watch thread. open() creates the monitor that both ways
 * share. Without a thread, the caller polls fd() and calls dispatchPending(); start() instead runs
 * a loop that polls the monitor beside an eventfd, which stop() writes to end it. The mutex guards
 * setup and teardown, while an atomic flag keeps a second reader off the monitor as long as the
 * thread runs. close() ends the thread before it releases the monitor.
 */
#include "platform/devicewatch.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/logger.h"

namespace vantrel {

namespace {

// Bounds one batch, so a steady stream of events cannot keep the watch thread from looking at its
// stop descriptor. With 1500 events queued, the first call takes 1024 and the rest stay in the
// socket, where the next poll reports them at once.
constexpr int kMaxEventsPerDispatch = 1024;
// Bursts (a hub with many disks, a scripted losetup loop) must not overflow the socket.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

bool udevdRuns() { return ::access("/run/udev/control", F_OK) == 0; }

// Actions without a value of their own, such as "bind" or "move", become Other; the event still
// carries the raw word in actionName.
TDeviceAction actionOf(const char* name) {
  if (!name) return TDeviceAction::Other;
  if (std::strcmp(name, "add") == 0) return TDeviceAction::Add;
  if (std::strcmp(name, "remove") == 0) return TDeviceAction::Remove;
  if (std::strcmp(name, "change") == 0) return TDeviceAction::Change;
  return TDeviceAction::Other;
}

// libudev answers null for a property the device lacks, and a std::string must not be built from
// null.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

struct TDeviceWatch::Impl {
  TDeviceEventSource wanted;
  std::string source;
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
  // Created by the first start(), kept across stop() and start(), closed only by close().
  int stopFd = -1;
  std::thread thread;
  // Atomic because running() and dispatchPending() read it without the mutex.
  std::atomic<bool> threadRunning{false};
  std::mutex mutex;  // start/stop/close against each other

  void threadLoop(TDeviceEventCallback callback);
  int dispatch(const TDeviceEventCallback& callback);
};

TDeviceWatch::TDeviceWatch(TDeviceEventSource source) : impl_(std::make_unique<Impl>()) { impl_->wanted = source; }

TDeviceWatch::~TDeviceWatch() { close(); }

bool TDeviceWatch::open() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& m = *impl_;
  if (m.monitor) return true;
  // An explicit choice wins. Otherwise udev's events are taken only when its control socket
  // exists, since nobody sends them without the daemon.
  std::string source = m.wanted == TDeviceEventSource::Udev     ? "udev"
                       : m.wanted == TDeviceEventSource::Kernel ? "kernel"
                       : udevdRuns()                            ? "udev"
                                                                : "kernel";
  m.context = udev_new();
  if (!m.context) {
    LogFmt(TLogLevel::ERROR, "devicewatch: udev_new failed: %s", std::strerror(errno));
    return false;
  }
  m.monitor = udev_monitor_new_from_netlink(m.context, source.c_str());
  int err = 0;
  if (!m.monitor) {
    err = errno;
  } else if ((err = -udev_monitor_filter_add_match_subsystem_devtype(m.monitor, "block", nullptr)) == 0) {
    udev_monitor_set_receive_buffer_size(m.monitor, kReceiveBufferBytes);  // a smaller default is fine too
    err = -udev_monitor_enable_receiving(m.monitor);
  }
  if (!m.monitor || err != 0) {
    LogFmt(TLogLevel::ERROR, "devicewatch: cannot watch block devices (%s events): %s", source,
           std::strerror(err > 0 ? err : EIO));
    if (m.monitor) udev_monitor_unref(m.monitor);
    udev_unref(m.context);
    m.monitor = nullptr;
    m.context = nullptr;
    return false;
  }
  m.source = source;
  LogFmt(TLogLevel::DEBUG, "devicewatch: watching block devices (%s events)", source);
  return true;
}

bool TDeviceWatch::isOpen() const { return impl_->monitor != nullptr; }

std::string TDeviceWatch::eventSource() const { return impl_->monitor ? impl_->source : std::string(); }

int TDeviceWatch::fd() const { return impl_->monitor ? udev_monitor_get_fd(impl_->monitor) : -1; }

int TDeviceWatch::Impl::dispatch(const TDeviceEventCallback& callback) {
  if (!monitor) return 0;
  int count = 0;
  while (count < kMaxEventsPerDispatch) {
    udev_device* dev = udev_monitor_receive_device(monitor);
    if (!dev) break;
    TDeviceEvent e;
    const char* action = udev_device_get_action(dev);
    e.action = actionOf(action);
    e.actionName = text(action);
    e.sysName = text(udev_device_get_sysname(dev));
    e.devicePath = text(udev_device_get_devnode(dev));
    e.devType = text(udev_device_get_devtype(dev));
    dev_t num = udev_device_get_devnum(dev);
    e.major = major(num);
    e.minor = minor(num);
    e.sequence = udev_device_get_seqnum(dev);
    // The strings above belong to the device, so they are copied into the event before this
    // reference goes.
    udev_device_unref(dev);
    count++;
    LogFmt(TLogLevel::DEBUG, "devicewatch: %s %s (%s)", e.actionName, e.sysName, e.devType);
    // Without a callback, events are still taken off the socket and counted.
    if (!callback) continue;
    // An exception leaving the watch thread would terminate the process; caught here, it costs
    // only this event's handling.
    try {
      callback(e);
    } catch (const std::exception& ex) {
      LogFmt(TLogLevel::ERROR, "devicewatch: handler of %s %s failed: %s", e.actionName, e.sysName, ex.what());
    } catch (...) {
      LogFmt(TLogLevel::ERROR, "devicewatch: handler of %s %s failed", e.actionName, e.sysName);
    }
  }
  return count;
}

int TDeviceWatch::dispatchPending(const TDeviceEventCallback& callback) {
  // While the thread runs it is the monitor's only reader, so 0 here does not mean that nothing is
  // pending.
  if (impl_->threadRunning) return 0;
  return impl_->dispatch(callback);
}

void TDeviceWatch::Impl::threadLoop(TDeviceEventCallback callback) {
  pollfd fds[2] = {{udev_monitor_get_fd(monitor), POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      LogFmt(TLogLevel::ERROR, "devicewatch: poll failed: %s", std::strerror(errno));
      break;
    }
    // Checked before the monitor, so a stop request wins over events already queued. The eventfd
    // is not read here and stays signalled until start() drains it.
    if (fds[1].revents != 0) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      LogFmt(TLogLevel::ERROR, "devicewatch: the event socket failed; no more device events");
      break;
    }
    if (fds[0].revents & POLLIN) dispatch(callback);
  }
}

bool TDeviceWatch::start(TDeviceEventCallback callback) {
  // open() locks the same non-recursive mutex, so it has to return before the lock below is taken.
  if (!open()) return false;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& m = *impl_;
  if (m.thread.joinable()) {
    // A thread asked to end from its own callback is collected here.
    if (m.threadRunning) return false;
    m.thread.join();
  }
  if (m.stopFd < 0) m.stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m.stopFd < 0) {
    LogFmt(TLogLevel::ERROR, "devicewatch: eventfd failed: %s", std::strerror(errno));
    return false;
  }
  uint64_t drain = 0;
  // Clears stop signals left from an earlier run, which would end the new thread at its first
  // poll. Two stops leave a count of 2; one read resets it, and the next fails because the
  // descriptor is non-blocking.
  while (::read(m.stopFd, &drain, sizeof drain) > 0) {
  }
  // Set before the thread exists; set afterwards, it could overwrite the false of a thread that
  // had already ended.
  m.threadRunning = true;
  try {
    m.thread = std::thread([this, cb = std::move(callback)] {
      impl_->threadLoop(cb);
      impl_->threadRunning = false;
    });
  } catch (const std::system_error& e) {
    m.threadRunning = false;
    LogFmt(TLogLevel::ERROR, "devicewatch: cannot start the watch thread: %s", e.what());
    return false;
  }
  return true;
}

void TDeviceWatch::stop() {
  std::thread finished;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& m = *impl_;
    if (!m.thread.joinable()) return;
    uint64_t one = 1;
    if (::write(m.stopFd, &one, sizeof one) != sizeof one)
      LogFmt(TLogLevel::ERROR, "devicewatch: cannot signal the watch thread: %s", std::strerror(errno));
    if (m.thread.get_id() == std::this_thread::get_id()) return;  // from the callback: it ends after the callback
    // Moving the handle out leaves m.thread not joinable, so a later stop() returns early and
    // start() may launch a new thread.
    finished = std::move(m.thread);
  }
  // Joined without the lock, so a callback that calls stop() meanwhile cannot deadlock.
  finished.join();
}

bool TDeviceWatch::running() const { return impl_->threadRunning; }

void TDeviceWatch::close() {
  // Comes before the lock because stop() takes the mutex itself.
  stop();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Impl& m = *impl_;
  if (m.thread.joinable()) return;  // closed from the callback: the monitor stays until the thread ends
  if (m.stopFd >= 0) ::close(m.stopFd);
  m.stopFd = -1;
  if (m.monitor) udev_monitor_unref(m.monitor);
  if (m.context) udev_unref(m.context);
  m.monitor = nullptr;
  m.context = nullptr;
  m.source.clear();
}

const char* DeviceActionName(TDeviceAction action) {
  switch (action) {
    case TDeviceAction::Add: return "add";
    case TDeviceAction::Remove: return "remove";
    case TDeviceAction::Change: return "change";
    case TDeviceAction::Other: return "other";
  }
  return "other";
}

}  // namespace vantrel
