/*
 * Feeds block-device events from a device watch into the component's arrival, removal and
 * node-change handlers. The constructor records which disks hold a medium, then opens the monitor
 * and registers the default notices. processPendingEvents drains the watch and passes what it
 * finds to ProcessDeviceEvent, which compares a disk's present state with the recorded one to pick
 * the handler. The two registration flags decide which device types can count as arrivals or
 * removals.
 */
#include "disk/windevicedet.h"

#include <filesystem>

#include "platform/sysfs.h"

namespace vantrel {

TDeviceChangeImpl::TDeviceChangeImpl(TBaseObject* owner, TDeviceEventSource source, std::string sysRoot)
    : TCustomDeviceChangeWithOwnEvents("TDeviceChangeImpl"),
      watch_(std::make_unique<TDeviceWatch>(source)),
      sysRoot_(std::move(sysRoot)) {
  // What holds a medium now, so that a later "change" tells whether one came or went.
  std::error_code ec;
  // The error_code forms keep an unreadable folder from throwing: the loop ends and the map holds
  // what was found so far.
  for (std::filesystem::directory_iterator it(sysRoot_ + "/sys/block", ec), end; !ec && it != end; it.increment(ec))
    hasMedium_[it->path().filename().string()] = diskHasMedium(it->path().filename().string());
  // A failed open is logged but the object is still built; a later registration call tries again.
  if (!openMonitor())
    logFmt(TLogLevel::ERROR, "TDeviceChangeImpl.Create: error creating the device monitor for device notification");
  // The flags hold their defaults here, so construction registers disks; partitions need a later
  // call of RegisterVolumeNotification.
  if (fRegisterInterfaces) RegisterInterfaceNotification();
  if (fRegisterVolumes) RegisterVolumeNotification();
}

TDeviceChangeImpl::~TDeviceChangeImpl() { UnRegisterNotificationHandles(); }

// Both registrations share one monitor, so the second finds it open and does not open it again.
bool TDeviceChangeImpl::openMonitor() { return watch_->isOpen() || watch_->open(); }

bool TDeviceChangeImpl::RegisterInterfaceNotification() {
  logFmt(TLogLevel::DEBUG, " TDeviceChangeImpl.RegisterInterfaceNotification: watching block devices for disks");
  // Set before the open and kept if that fails, so a later successful open reports disks without a
  // new registration.
  interfacesRegistered_ = true;
  const bool open = openMonitor();
  logFmt(TLogLevel::DEBUG, " TDeviceChangeImpl.RegisterInterfaceNotification: result=%d", open ? 1 : 0);
  return open;
}

bool TDeviceChangeImpl::RegisterVolumeNotification() {
  logFmt(TLogLevel::DEBUG, " TDeviceChangeImpl.RegisterVolumeNotification: watching block devices for volumes");
  volumesRegistered_ = true;
  const bool open = openMonitor();
  logFmt(TLogLevel::DEBUG, " TDeviceChangeImpl.RegisterVolumeNotification: result=%d", open ? 1 : 0);
  return open;
}

// Clears both flags as well as closing, so after a reopen through one registration the other stays
// off.
void TDeviceChangeImpl::UnRegisterNotificationHandles() {
  logFmt(TLogLevel::DEBUG, " TDeviceChangeImpl.UnRegisterNotificationHandles: interfaces=%d, volumes=%d",
         interfacesRegistered_ ? 1 : 0, volumesRegistered_ ? 1 : 0);
  interfacesRegistered_ = false;
  volumesRegistered_ = false;
  if (watch_) watch_->close();
}

int TDeviceChangeImpl::fd() const { return watch_ ? watch_->fd() : -1; }

int TDeviceChangeImpl::processPendingEvents() {
  if (!watch_ || !watch_->isOpen()) return 0;
  return watch_->dispatchPending([this](const TDeviceEvent& e) { ProcessDeviceEvent(e); });
}

// A missing or unreadable size counts as no medium, the same as a size of 0.
bool TDeviceChangeImpl::diskHasMedium(const std::string& name) {
  uint64_t sectors = 0;
  return ReadSysNumber(sysRoot_ + "/sys/block/" + name + "/size", sectors) && sectors > 0;
}

void TDeviceChangeImpl::notify(const TNotifyEvent& handler, const char* what) {
  if (!handler) return;
  try {
    handler(this);
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "TDeviceChangeImpl: exception in the %s handler: %s", std::string(what),
           std::string(e.what()));
  }
}

void TDeviceChangeImpl::ProcessDeviceEvent(const TDeviceEvent& event) {
  logFmt(TLogLevel::DEBUG, "TDeviceChangeImpl.ProcessDeviceEvent: %s %s (%s)", event.actionName, event.sysName,
         event.devType);
  // Starts as node, so whatever the branches below do not claim, such as a disk event while disks
  // are unregistered, ends as a tree change.
  enum class Kind { arrival, removal, node } kind = Kind::node;
  int32_t type = 0;
  if (event.devType == "disk" && interfacesRegistered_) {
    type = kDeviceTypeInterface;
    // A disk not in the map is entered here as false, so a "change" that shows it with a size
    // counts as an arrival.
    const bool before = hasMedium_[event.sysName];
    if (event.action == TDeviceAction::Add) {
      hasMedium_[event.sysName] = diskHasMedium(event.sysName);
      kind = Kind::arrival;
    } else if (event.action == TDeviceAction::Remove) {
      hasMedium_.erase(event.sysName);
      kind = Kind::removal;
    } else if (event.action == TDeviceAction::Change) {
      const bool now = diskHasMedium(event.sysName);
      hasMedium_[event.sysName] = now;
      // Size 0 to 2048 gives an arrival; 2048 to 4096 holds a medium both times and stays a node
      // change.
      if (now != before) kind = now ? Kind::arrival : Kind::removal;
    }
  } else if (event.devType == "partition" && volumesRegistered_) {
    type = kDeviceTypeVolume;
    if (event.action == TDeviceAction::Add) kind = Kind::arrival;
    if (event.action == TDeviceAction::Remove) kind = Kind::removal;
  }
  if (kind == Kind::node) {
    logFmt(TLogLevel::DEBUG, "TDeviceChangeImpl.ProcessDeviceEvent: DevNodeChanged msg. received");
    notify(OnNodeChange, "OnNodeChange");
    return;
  }
  // Filled before the handler runs, because it receives just this object and reads the event from
  // these fields. A node change leaves them as they were.
  fDeviceType = type;
  fDeviceName = event.sysName;
  fDevicePath = event.devicePath;
  fDeviceClassText = type == kDeviceTypeInterface ? fInterfaceClass : "";
  if (kind == Kind::arrival) {
    notify(OnArrival, "OnArrival");
  } else {
    notify(OnRemove, "OnRemove");
  }
}

}  // namespace vantrel
