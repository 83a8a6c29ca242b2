// The hand-over of the engine's reports to the UI thread.
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ui/main/loglinequeue.h"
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

// The main window's log lines: queued on any thread, handed on on the UI thread.
class LogLineQueue : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    queue = std::make_unique<TLogLineQueue>([this](TLogLevel, const std::string& text) {
      handed.push_back(text);
      if (onFirstLine && handed.size() == 1) onFirstLine();
    });
  }
  void TearDown() override {
    queue.reset();
    UiTest::TearDown();
  }

  std::unique_ptr<TLogLineQueue> queue;
  std::function<void()> onFirstLine;
  std::vector<std::string> handed;

  void pushFromAThread(const std::vector<std::string>& lines) {
    std::thread worker([&] {
      for (const std::string& line : lines) queue->push(TLogLevel::INFO, line);
    });
    worker.join();
  }
};

TEST_F(LogLineQueue, LinesQueuedBeforeTheUiThreadRunsAreOneWakeUpAndKeepTheirOrder) {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) lines.push_back("line " + std::to_string(i));
  pushFromAThread(lines);
  EXPECT_EQ(queue->wakeCount(), 1u);
  EXPECT_TRUE(handed.empty()) << "handed on before the UI thread ran its events";
  ASSERT_TRUE(waitFor([&] { return handed.size() >= lines.size(); }));
  waitFor([] { return false; }, 50);
  EXPECT_EQ(handed, lines);
  EXPECT_EQ(queue->wakeCount(), 1u);
  pushFromAThread({"later"});
  EXPECT_EQ(queue->wakeCount(), 2u) << "a line after the round needs a wake-up of its own";
  ASSERT_TRUE(waitFor([&] { return handed.size() == lines.size() + 1; }));
  EXPECT_EQ(handed.back(), "later");
}

// A line logged while the round hands lines on (from a handler that runs an
// event loop of its own, too) comes after the round's lines, in a round of its own.
TEST_F(LogLineQueue, ALineQueuedDuringARoundComesAfterIt) {
  onFirstLine = [this] {
    pushFromAThread({"c", "d"});
    QCoreApplication::processEvents();
  };
  pushFromAThread({"a", "b"});
  ASSERT_TRUE(waitFor([&] { return handed.size() >= 4; }));
  EXPECT_EQ(handed, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(queue->wakeCount(), 2u);
}

struct CloseCase {
  const char* name;
  bool closeInTheFirstLine;
};

class LogLineQueueClose : public LogLineQueue, public ::testing::WithParamInterface<CloseCase> {};

// Once closed (the window is going away) nothing is handed on: neither the
// lines still queued nor those pushed afterwards.
TEST_P(LogLineQueueClose, NothingIsHandedOnAfterClose) {
  if (GetParam().closeInTheFirstLine)
    onFirstLine = [this] { queue->close(); };
  pushFromAThread({"a", "b", "c"});
  if (!GetParam().closeInTheFirstLine) queue->close();
  pushFromAThread({"d"});
  waitFor([] { return false; }, 100);
  const std::vector<std::string> expected =
      GetParam().closeInTheFirstLine ? std::vector<std::string>{"a"} : std::vector<std::string>{};
  EXPECT_EQ(handed, expected);
  EXPECT_EQ(queue->wakeCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, LogLineQueueClose,
                         ::testing::Values(CloseCase{"BeforeTheUiThreadRuns", false},
                                           CloseCase{"WhileHandingOnTheFirstLine", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
