// The platform side of device-change notice: a monitor of the kernel's block
// devices whose events become arrivals, removals and device-tree changes.
// A whole disk that is added or removed, or whose medium comes or goes (a
// card inserted, a loop device attached to an existing node: a "change" whose
// size turns non-zero or zero), arrives or goes away as a disk; partitions
// arrive and go as volumes when volume notices are registered; every other
// event is a change of the device tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "disk/devicedet.h"
#include "platform/devicewatch.h"

namespace vantrel {

class TDeviceChangeImpl : public TCustomDeviceChangeWithOwnEvents {
 public:
  static constexpr int32_t kDeviceTypeVolume = 2;
  static constexpr int32_t kDeviceTypeInterface = 5;
  // The class of disk devices, named as the disk list knows it.
  static constexpr const char* fInterfaceClass = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";

  // sysRoot is "" on a live system (tests pass a fake tree).
  explicit TDeviceChangeImpl(TBaseObject* owner = nullptr, TDeviceEventSource source = TDeviceEventSource::Auto,
                             std::string sysRoot = "");
  ~TDeviceChangeImpl() override;

  // Turns one event into the component's events. A handler's exception is logged and swallowed.
  virtual void ProcessDeviceEvent(const TDeviceEvent& event);

  // Disk arrivals and removals (on at start); opens the monitor. Answers whether it is open.
  bool RegisterInterfaceNotification();
  // Partitions as volumes.
  bool RegisterVolumeNotification();
  // Closes the monitor; nothing is reported afterwards.
  void UnRegisterNotificationHandles();

  int fd() const;
  int processPendingEvents();

  // The last arrival or removal.
  std::string fDeviceName;  // kernel name: "sdb", "loop3", "sdb1"
  std::string fDevicePath;  // "/dev/sdb"
  int32_t fDeviceType = 0;  // kDeviceTypeInterface for a disk, kDeviceTypeVolume for a partition
  std::string fDeviceClassText;
  bool fRegisterInterfaces = true;
  bool fRegisterVolumes = false;

 private:
  bool openMonitor();
  bool diskHasMedium(const std::string& name);
  void notify(const TNotifyEvent& handler, const char* what);

  std::unique_ptr<TDeviceWatch> watch_;
  std::string sysRoot_;
  bool interfacesRegistered_ = false;
  bool volumesRegistered_ = false;
  // Whole disks and whether each held a medium at the last event about it.
  std::map<std::string, bool> hasMedium_;
};

}  // namespace vantrel
