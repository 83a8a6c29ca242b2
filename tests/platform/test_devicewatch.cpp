#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>

#include "platform/devicewatch.h"

using namespace vantrel;

// Events need root to provoke (see the root tests); here the life cycle.
TEST(DeviceWatch, StartsAndStopsCleanlyInBothModes) {
  for (auto source : {TDeviceEventSource::Auto, TDeviceEventSource::Kernel}) {
    TDeviceWatch w(source);
    EXPECT_EQ(w.fd(), -1);
    EXPECT_EQ(w.eventSource(), "");
    EXPECT_EQ(w.dispatchPending(nullptr), 0);
    ASSERT_TRUE(w.open());
    EXPECT_TRUE(w.isOpen());
    EXPECT_TRUE(w.eventSource() == "udev" || w.eventSource() == "kernel");
    if (source == TDeviceEventSource::Kernel) {
      EXPECT_EQ(w.eventSource(), "kernel");
    }
    EXPECT_GE(w.fd(), 0);

    // The pollable form: nothing waiting does not block.
    pollfd p{w.fd(), POLLIN, 0};
    EXPECT_GE(::poll(&p, 1, 0), 0);

    std::atomic<int> calls{0};
    for (int round = 0; round < 3; round++) {
      ASSERT_TRUE(w.start([&](const TDeviceEvent&) { calls++; }));
      EXPECT_TRUE(w.running());
      EXPECT_FALSE(w.start(nullptr));  // one thread at a time
      EXPECT_EQ(w.dispatchPending(nullptr), 0);
      w.stop();
      EXPECT_FALSE(w.running());
      w.stop();  // twice is harmless
    }
    EXPECT_TRUE(w.isOpen());
    w.close();
    EXPECT_FALSE(w.isOpen());
    EXPECT_EQ(w.fd(), -1);
    w.close();
  }
}

TEST(DeviceWatch, DestroyedWhileRunning) {
  auto w = std::make_unique<TDeviceWatch>();
  ASSERT_TRUE(w->start([](const TDeviceEvent&) {}));
  w.reset();  // joins the thread and frees the monitor
  SUCCEED();
}

TEST(DeviceWatch, ActionNames) {
  EXPECT_STREQ(DeviceActionName(TDeviceAction::Add), "add");
  EXPECT_STREQ(DeviceActionName(TDeviceAction::Remove), "remove");
  EXPECT_STREQ(DeviceActionName(TDeviceAction::Change), "change");
}
