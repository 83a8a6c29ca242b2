// Notice of block devices arriving, going away and changing (a disk plugged
// in, a card inserted, a loop device attached), from a libudev monitor of the
// "block" subsystem. Events are delivered through a callback, either on a
// background thread of the watch or from the owner's own loop, which watches
// fd() and calls dispatchPending().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vantrel {

enum class TDeviceAction : int { Add, Remove, Change, Other };

struct TDeviceEvent {
  TDeviceAction action = TDeviceAction::Other;
  std::string actionName;  // as the kernel names it: "add", "remove", "change", "online", ...
  std::string sysName;     // "sdb", "sdb1", "loop3"
  std::string devicePath;  // "/dev/sdb"; empty when the event names no node
  std::string devType;     // "disk" or "partition"
  uint32_t major = 0, minor = 0;
  uint64_t sequence = 0;   // the kernel's event number
};

using TDeviceEventCallback = std::function<void(const TDeviceEvent&)>;

// Where events come from. udevd sends an event once its rules have made the
// device node and its /dev/disk links; without a running udevd (containers,
// rescue systems) the kernel's own events are the only ones, and devtmpfs has
// made the node by then.
enum class TDeviceEventSource : int { Auto, Udev, Kernel };

class TDeviceWatch {
 public:
  explicit TDeviceWatch(TDeviceEventSource source = TDeviceEventSource::Auto);
  // Never destroy the watch from its own callback.
  ~TDeviceWatch();
  TDeviceWatch(const TDeviceWatch&) = delete;
  TDeviceWatch& operator=(const TDeviceWatch&) = delete;

  // Opens the monitor; false (logged at ERROR) when it cannot be made. Auto
  // picks "udev" when udevd runs, else "kernel".
  bool open();
  bool isOpen() const;
  // "udev" or "kernel" once open, else "".
  std::string eventSource() const;
  // A non-blocking descriptor that turns readable when events wait; -1 when not open.
  int fd() const;
  // Receives the waiting events (at most 1024 per call) and hands each to the
  // callback on the calling thread; answers how many were handed. An exception
  // from the callback is logged and swallowed. Not while a thread runs.
  int dispatchPending(const TDeviceEventCallback& callback);

  // Opens when needed and delivers events to the callback on a background
  // thread until stop(). False when it cannot open or already runs.
  bool start(TDeviceEventCallback callback);
  // Ends the background thread and waits for it; a callback in progress
  // finishes first. Called from the callback itself it only asks the thread
  // to end. The monitor stays open.
  void stop();
  bool running() const;
  // stop() and release the monitor.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

const char* DeviceActionName(TDeviceAction action);

}  // namespace vantrel
