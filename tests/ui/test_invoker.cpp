// The hand-over of the engine's reports to the UI thread.
#include <QThread>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

#include "ui/main/mainthreadinvoker.h"
#include "uitestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

class Invoker : public UiTest {};

TEST_F(Invoker, AWorkersRoutineRunsOnTheUiThreadAndTheWorkerWaits) {
  TQtMainThreadInvoker invoker;
  EXPECT_TRUE(invoker.isMainThread());
  std::atomic<bool> ranOnUi{false}, returned{false}, workerSawMain{true};
  int value = 0;
  std::thread worker([&] {
    workerSawMain = invoker.isMainThread();
    invoker.invokeBlocking([&] {
      ranOnUi = QThread::currentThread() == qtApp()->thread();
      value = 42;
    });
    // Only after the routine has run.
    returned = value == 42;
  });
  ASSERT_TRUE(waitFor([&] { return returned.load(); }));
  worker.join();
  EXPECT_TRUE(ranOnUi);
  EXPECT_FALSE(workerSawMain);
  EXPECT_EQ(invoker.handledCount(), 1u);
}

TEST_F(Invoker, OnTheUiThreadTheRoutineRunsAtOnce) {
  TQtMainThreadInvoker invoker;
  bool ran = false;
  invoker.invokeBlocking([&] { ran = true; });
  EXPECT_TRUE(ran) << "no event loop needed";
  EXPECT_EQ(invoker.handledCount(), 0u) << "nothing was queued";
}

TEST_F(Invoker, ProcessPendingEventsRunsQueuedRoutinesWithoutTheEventLoop) {
  TQtMainThreadInvoker invoker;
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i)
    workers.emplace_back([&] {
      for (int j = 0; j < 25; ++j) invoker.invokeBlocking([&] { ++done; });
    });
  // The engine's wait for a worker: no event loop, only the invoker's own queue.
  while (done < 100) {
    invoker.processPendingEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(done.load(), 100);
  EXPECT_EQ(invoker.handledCount(), 100u);
}

TEST_F(Invoker, AnExceptionOfARoutineDoesNotLeaveTheWorkerWaiting) {
  TQtMainThreadInvoker invoker;
  std::atomic<bool> back{false};
  std::thread worker([&] {
    invoker.invokeBlocking([] { throw std::runtime_error("boom"); });
    back = true;
  });
  ASSERT_TRUE(waitFor([&] { return back.load(); }));
  worker.join();
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "boom"));
}

TEST_F(Invoker, ARoutineMayOpenALoopOfItsOwn) {
  // A question box runs an event loop; a second hand-over handled inside it
  // must not deadlock.
  TQtMainThreadInvoker invoker;
  std::atomic<int> stage{0};
  std::thread first([&] {
    invoker.invokeBlocking([&] {
      QEventLoop loop;
      QTimer::singleShot(0, [&] { stage = 1; });
      std::thread second([&] { invoker.invokeBlocking([&] { stage = 2; }); });
      waitFor([&] { return stage.load() == 2; }, 3000);
      second.join();
    });
  });
  ASSERT_TRUE(waitFor([&] { return stage.load() == 2; }, 5000));
  first.join();
}

}  // namespace
