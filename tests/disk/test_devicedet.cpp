// Device-change notice: block-device events become arrivals, removals and
// device-tree changes; handlers that throw do not stop the delivery.
#include <gtest/gtest.h>

#include <stdexcept>

#include "disk/devicedet.h"
#include "disk/windevicedet.h"
#include "disktestutil.h"
#include "tests/platform/faketree.h"

using namespace vantrel;
using namespace vantrel::testing;
using vantrel::test::FakeRoot;

namespace {

TDeviceEvent event(TDeviceAction action, const std::string& name, const std::string& devType) {
  TDeviceEvent e;
  e.action = action;
  e.actionName = DeviceActionName(action);
  e.sysName = name;
  e.devicePath = "/dev/" + name;
  e.devType = devType;
  return e;
}

struct Recorder {
  std::vector<std::string> calls;
  void attach(TCustomDeviceChange& c) {
    c.setOnArrival([this](TBaseObject* sender) { record("arrival", sender); });
    c.setOnRemove([this](TBaseObject* sender) { record("remove", sender); });
    c.setOnNodeChange([this](TBaseObject* sender) { record("node", sender); });
  }
  void record(const std::string& what, TBaseObject* sender) {
    auto* impl = dynamic_cast<TDeviceChangeImpl*>(sender);
    calls.push_back(impl ? what + " " + impl->fDeviceName + " " + std::to_string(impl->fDeviceType) : what + " ?");
  }
};

}  // namespace

TEST(DeviceChange, DisksArriveAndGoWithTheirMediumPartitionsOnlyAsVolumes) {
  LogCapture log;
  FakeRoot root;
  root.file("sys/block/loop3/size", "0\n");  // a free loop node
  root.file("sys/block/sdb/size", "2048\n");
  TDeviceChangeImpl impl(nullptr, TDeviceEventSource::Kernel, root.path());
  Recorder rec;
  rec.attach(impl);

  // Attaching an existing loop node: a change whose size turns non-zero.
  root.file("sys/block/loop3/size", "16384\n");
  impl.ProcessDeviceEvent(event(TDeviceAction::Change, "loop3", "disk"));
  // Its partition: a change of the device tree while volumes are not registered.
  impl.ProcessDeviceEvent(event(TDeviceAction::Add, "loop3p1", "partition"));
  // Another change while the medium stays: the tree changed, nothing arrived.
  impl.ProcessDeviceEvent(event(TDeviceAction::Change, "loop3", "disk"));
  // Detaching: the size turns zero.
  root.file("sys/block/loop3/size", "0\n");
  impl.ProcessDeviceEvent(event(TDeviceAction::Change, "loop3", "disk"));
  // A plugged disk and its removal.
  impl.ProcessDeviceEvent(event(TDeviceAction::Add, "sdc", "disk"));
  impl.ProcessDeviceEvent(event(TDeviceAction::Remove, "sdc", "disk"));
  impl.ProcessDeviceEvent(event(TDeviceAction::Other, "sdb", "disk"));

  EXPECT_EQ(rec.calls, (std::vector<std::string>{"arrival loop3 5", "node loop3 5", "node loop3 5", "remove loop3 5",
                                                 "arrival sdc 5", "remove sdc 5", "node sdc 5"}));
  EXPECT_EQ(impl.fDeviceClassText, TDeviceChangeImpl::fInterfaceClass);
  EXPECT_EQ(impl.fDevicePath, "/dev/sdc");
  EXPECT_TRUE(log.contains("DevNodeChanged msg. received"));

  // With volume notices registered, partitions arrive and go as volumes.
  rec.calls.clear();
  impl.RegisterVolumeNotification();
  impl.ProcessDeviceEvent(event(TDeviceAction::Add, "sdb1", "partition"));
  impl.ProcessDeviceEvent(event(TDeviceAction::Remove, "sdb1", "partition"));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"arrival sdb1 2", "remove sdb1 2"}));
  EXPECT_EQ(impl.fDeviceClassText, "");
}

TEST(DeviceChange, AThrowingHandlerIsLoggedAndTheNextEventStillArrives) {
  LogCapture log;
  FakeRoot root;
  TDeviceChangeImpl impl(nullptr, TDeviceEventSource::Kernel, root.path());
  int removals = 0;
  impl.setOnArrival([](TBaseObject*) { throw std::runtime_error("handler failed"); });
  impl.setOnRemove([&](TBaseObject*) { ++removals; });
  EXPECT_NO_THROW(impl.ProcessDeviceEvent(event(TDeviceAction::Add, "sdd", "disk")));
  EXPECT_TRUE(log.contains("exception in the OnArrival handler: handler failed"));
  impl.ProcessDeviceEvent(event(TDeviceAction::Remove, "sdd", "disk"));
  EXPECT_EQ(removals, 1);
  // Without a handler a tree change only logs.
  EXPECT_NO_THROW(impl.ProcessDeviceEvent(event(TDeviceAction::Change, "sdd", "partition")));
}

TEST(DeviceChange, TheComponentForwardsItsEventsToTheImplementation) {
  TDeviceChange change;
  Recorder rec;
  rec.attach(change);
  EXPECT_TRUE(static_cast<bool>(change.getOnArrival()));
  EXPECT_TRUE(static_cast<bool>(change.impl().getOnRemove()));
  change.impl().ProcessDeviceEvent(event(TDeviceAction::Add, "sde", "disk"));
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"arrival sde 5"}));
  // The monitor is open (kernel events need no udevd) and has nothing waiting for us to fail on.
  EXPECT_GE(change.processPendingEvents(), 0);
}
