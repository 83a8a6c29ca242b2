// Notice for the disk list that a disk or a volume arrived or went away, or
// that the device tree changed otherwise. The component is a facade over the
// platform's implementation (windevicedet), which turns block-device events
// into the three events below. Everything runs on the thread that delivers
// the events: the user interface watches fd() and calls processPendingEvents().
#pragma once

#include <functional>
#include <memory>

#include "foundation/baseobject.h"

namespace vantrel {

// A handler of a notification; the sender is the implementation object.
using TNotifyEvent = std::function<void(TBaseObject* sender)>;

class TCustomDeviceChange : public TBaseObject {
 public:
  virtual TNotifyEvent getOnArrival() = 0;
  virtual TNotifyEvent getOnNodeChange() = 0;
  virtual TNotifyEvent getOnRemove() = 0;
  virtual void setOnArrival(TNotifyEvent handler) = 0;
  virtual void setOnNodeChange(TNotifyEvent handler) = 0;
  virtual void setOnRemove(TNotifyEvent handler) = 0;

 protected:
  explicit TCustomDeviceChange(const char* className) : TBaseObject(className) {}
};

class TCustomDeviceChangeWithOwnEvents : public TCustomDeviceChange {
 public:
  TNotifyEvent getOnArrival() override { return OnArrival; }
  TNotifyEvent getOnNodeChange() override { return OnNodeChange; }
  TNotifyEvent getOnRemove() override { return OnRemove; }
  void setOnArrival(TNotifyEvent handler) override { OnArrival = std::move(handler); }
  void setOnNodeChange(TNotifyEvent handler) override { OnNodeChange = std::move(handler); }
  void setOnRemove(TNotifyEvent handler) override { OnRemove = std::move(handler); }

 protected:
  explicit TCustomDeviceChangeWithOwnEvents(const char* className) : TCustomDeviceChange(className) {}

  TNotifyEvent OnArrival;
  TNotifyEvent OnRemove;
  TNotifyEvent OnNodeChange;
};

class TDeviceChangeImpl;

class TDeviceChange : public TCustomDeviceChange {
 public:
  // The owner (the main window) is not used beyond being passed on.
  explicit TDeviceChange(TBaseObject* owner = nullptr);
  ~TDeviceChange() override;

  TNotifyEvent getOnArrival() override;
  TNotifyEvent getOnNodeChange() override;
  TNotifyEvent getOnRemove() override;
  void setOnArrival(TNotifyEvent handler) override;
  void setOnNodeChange(TNotifyEvent handler) override;
  void setOnRemove(TNotifyEvent handler) override;

  // A descriptor that turns readable when events wait; -1 without a monitor.
  int fd() const;
  // Delivers the waiting events to the handlers; answers how many events were read.
  int processPendingEvents();
  TDeviceChangeImpl& impl() { return *impl_; }

 private:
  std::unique_ptr<TDeviceChangeImpl> impl_;
};

}  // namespace vantrel
