// The engine's reports in the main window, driven by scripted jobs on a real
// worker through the real invoker: progress and cancel, questions about
// existing files and a full disk, texts, statistics, log lines and the
// finished messages.
#include <QAction>
#include <QListWidget>
#include <QProgressBar>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/recoverystatistic.h"
#include "eventtestsupport.h"

using namespace vantrel;
using namespace vantrel::uitest;

namespace {

using Events = MainWindowTest;

TVolumeItemList noItems;

TEST_F(Events, OverwriteAnswersOneToFive) {
  std::vector<int32_t> results;
  std::vector<bool> progressShownDuringBox;
  std::vector<bool> boxOnUiThread;
  onBox = [&](const TMessageDlgRequest&) {
    progressShownDuringBox.push_back(progress()->isVisible());
    boxOnUiThread.push_back(onUiThread());
  };
  engine->job = [&](ScriptedRecovery& e) {
    for (int i = 0; i < 5; ++i) {
      e.setOverwriteAnswer(0);
      results.push_back(e.askOverwrite("file" + std::to_string(i) + ".txt"));
    }
    e.FItemsProcessed = 7;
  };
  answers = {mrYes, mrNo, mrCancel, mrYesToAll, mrNoToAll};
  ASSERT_TRUE(window->runJob("tb_save", "Saving", "", [&] { return engine->startSaveThread(noItems); }));
  EXPECT_EQ(results, (std::vector<int32_t>{1, 2, 3, 4, 5}));
  ASSERT_EQ(boxes.size(), 6u) << "five questions and the finished message";
  const TMessageDlgRequest& q = boxes[0];
  EXPECT_EQ(q.caption, "File exists");
  EXPECT_NE(q.text.find("file0.txt"), std::string::npos);
  ASSERT_EQ(q.buttons.size(), 5u);
  EXPECT_EQ(q.buttons[0].caption, "Yes");
  EXPECT_EQ(q.buttons[1].caption, "No");
  EXPECT_EQ(q.buttons[2].caption, "Yes to all");
  EXPECT_EQ(q.buttons[3].caption, "No to all");
  EXPECT_EQ(q.buttons[4].caption, "Cancel");
  EXPECT_EQ(progressShownDuringBox, std::vector<bool>(6, false)) << "the progress window is hidden for each box";
  EXPECT_EQ(boxOnUiThread, std::vector<bool>(6, true));
  EXPECT_EQ(boxes[5].caption, "Information");
  EXPECT_EQ(boxes[5].text, "Saving finished: 7 items were saved.");
  EXPECT_FALSE(progress()->isVisible());
}

TEST_F(Events, YesToAllIsRememberedByTheEngine) {
  int32_t second = 0;
  engine->job = [&](ScriptedRecovery& e) {
    e.setOverwriteAnswer(0);
    e.askOverwrite("a");
    second = e.askOverwrite("b");
  };
  answers = {mrYesToAll};
  window->runJob("tb_save", "Saving", "", [&] { return engine->startSaveThread(noItems); });
  EXPECT_EQ(second, 1) << "no second question: yes";
  EXPECT_EQ(boxes.size(), 2u) << "one question and the finished message";
}

TEST_F(Events, CancelEndsTheJobAtItsNextProgressReport) {
  std::atomic<int> reports{0};
  bool lastAnswer = true;
  engine->FScanType = scanDeletedFiles;
  engine->job = [&](ScriptedRecovery& e) {
    for (int i = 0; i < 2000 && lastAnswer; ++i) {
      lastAnswer = e.fireProgressEvent(true, i / 20.0);
      ++reports;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  clickWhen("BitBtnCancel", [&] { return progress()->isVisible() && reports > 3; });
  window->runJob("op_deletedscan", "Scanning", "", [&] { return engine->startScanThread(); });
  EXPECT_FALSE(lastAnswer);
  EXPECT_LT(reports.load(), 2000);
  EXPECT_TRUE(window->jobCancelled());
  ASSERT_EQ(boxes.size(), 1u);
  // A stopped search did not finish: the message says so.
  EXPECT_EQ(boxes[0].text, "The search was stopped before its end: the files found so far are shown.");
}

// Cancel reaches the job's disk reads at once, not only at its next report:
// a job inside an unreadable area of a failing drive reports only when that
// read ends, which could take minutes.
TEST_F(Events, CancelStopsTheJobsReadsAtOnce) {
  std::atomic<bool> reportDone{false};
  bool readStopSeen = false;
  engine->job = [&](ScriptedRecovery& e) {
    e.fireProgressEvent(true, 1);
    reportDone = true;
    // A read that takes long: it asks for no report, only sees the stop.
    for (int i = 0; i < 2500 && !readStopSeen; ++i) {
      readStopSeen = e.FReadStop.requested();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    e.fireProgressEvent(true, 2);
  };
  clickWhen("BitBtnCancel", [&] { return progress()->isVisible() && reportDone; });
  window->runJob("op_deletedscan", "Scanning", "", [&] { return engine->startScanThread(); });
  EXPECT_TRUE(readStopSeen);
  EXPECT_FALSE(engine->FReadStop.requested()) << "the job saw the stop through its report";
}

TEST_F(Events, CancelWhilePausedResumesTheWorker) {
  std::atomic<int> reports{0};
  bool lastAnswer = true;
  engine->job = [&](ScriptedRecovery& e) {
    for (int i = 0; i < 5000 && lastAnswer; ++i) {
      lastAnswer = e.fireProgressEvent(true, 1);
      ++reports;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  // Pause, then cancel from the wizard's progress strip (the window's Cancel
  // button is disabled while paused).
  clickWhen("BitBtnPause", [&] { return progress()->isVisible() && reports > 2; });
  auto* timer = new QTimer(window.get());
  timer->setInterval(20);
  int seenAtPause = -1;
  QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
    if (!progress()->isPaused()) return;
    if (seenAtPause < 0) {
      seenAtPause = reports;
      return;
    }
    // Paused: no further report passes.
    if (reports > seenAtPause + 1) return;
    timer->stop();
    window->action("ActionProgressCancel")->trigger();
  });
  timer->start();
  window->runJob("op_deletedscan", "Scanning", "", [&] { return engine->startScanThread(); });
  EXPECT_FALSE(lastAnswer);
  EXPECT_LT(reports.load(), 5000);
}

TEST_F(Events, ACancelBeforeAQuestionIsTheAnswer) {
  std::atomic<bool> cancelled{false};
  int32_t overwrite = 0, diskFull = -1;
  engine->job = [&](ScriptedRecovery& e) {
    e.fireProgressEvent(true, 10);
    for (int i = 0; i < 500 && !cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    e.setOverwriteAnswer(0);
    overwrite = e.askOverwrite("late.txt");
    diskFull = e.fireRecoveryDiskFull(root, 1);
  };
  auto* timer = new QTimer(window.get());
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
    if (!progress()->isVisible()) return;
    timer->stop();
    progress()->findChild<QPushButton*>("BitBtnCancel")->click();
    cancelled = true;
  });
  timer->start();
  window->runJob("tb_save", "Saving", "", [&] { return engine->startSaveThread(noItems); });
  EXPECT_EQ(overwrite, 3);
  EXPECT_EQ(diskFull, 1);
  for (const auto& b : boxes) EXPECT_NE(b.caption, "File exists") << "no question after Cancel";
}

TEST_F(Events, DiskFullAnswers) {
  std::vector<int32_t> results;
  int chooserCalls = 0;
  bool chooserAnswer = true;
  window->chooseSaveFolder = [&] {
    ++chooserCalls;
    engine->FSavePath = root;
    return chooserAnswer && chooserCalls < 3;
  };
  const int64_t huge = INT64_MAX / 2;
  engine->job = [&](ScriptedRecovery& e) {
    results.push_back(e.fireRecoveryDiskFull(root + "/out/file.bin", 5 * 1048576));  // ignore
    results.push_back(e.fireRecoveryDiskFull(root + "/out/file.bin", 1));            // cancel
    results.push_back(e.fireRecoveryDiskFull(root + "/out/file.bin", 1));            // yes, enough room
    results.push_back(e.fireRecoveryDiskFull(root + "/out/file.bin", huge));         // yes, never enough
  };
  answers = {mrIgnore, mrCancel, mrYes, mrYes, mrOk};
  window->runJob("tb_save", "Saving", "", [&] { return engine->startSaveThread(noItems); });
  EXPECT_EQ(results, (std::vector<int32_t>{0, 1, 0, 1}));
  EXPECT_EQ(chooserCalls, 3) << "once for enough room; twice more until the chooser gives up";
  ASSERT_GE(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].buttons.size(), 3u);
  EXPECT_EQ(boxes[0].buttons[1].caption, "Ignore");
  EXPECT_EQ(boxes[0].text.substr(0, 32), "The destination needs 5 MB but h");
}

// The question names what the file still needs in whole MB rounded up: a file
// short of a few KB on a full disk does not read "needs 0 MB but has only 0 MB".
TEST_F(Events, DiskFullNeedsAtLeastTheBytesAsked) {
  struct Row {
    int64_t needed;
    const char* shown;
  };
  const Row rows[] = {
      {1, "needs 1 MB"},
      {11484, "needs 1 MB"},
      {1048576, "needs 1 MB"},
      {5 * 1048576, "needs 5 MB"},
      {5 * 1048576 + 1, "needs 6 MB"},
  };
  engine->job = [&](ScriptedRecovery& e) {
    for (const Row& r : rows) e.fireRecoveryDiskFull(root + "/out/file.bin", r.needed);
  };
  answers.assign(std::size(rows), mrIgnore);
  window->runJob("tb_save", "Saving", "", [&] { return engine->startSaveThread(noItems); });
  ASSERT_GE(boxes.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i)
    EXPECT_NE(boxes[i].text.find(rows[i].shown), std::string::npos)
        << rows[i].needed << " bytes: " << boxes[i].text;
}

TEST_F(Events, TextsStatisticsAndTheTreeModelStart) {
  std::string status, detail, detail2;
  bool marquee = false;
  engine->job = [&](ScriptedRecovery& e) {
    e.fireProgressEvent(true, -1);
    e.fireStatusText("/some/folder/file.txt");
    TRecoveryStatistic s;
    s.TotalFilesFound = 12;
    s.TotalFoldersFound = 3;
    s.TotalVolumesFound = 2;
    s.TotalDisksFound = 1;
    e.fireStatisticsUpdate(&s);
    // What the window shows now, read on the UI thread.
    e.getActiveRecoveryThread()->syncListenerCall([&] {
      status = ss(progress()->findChild<QLabel*>("Label2")->text());
      detail = ss(progress()->findChild<QLabel*>("Label4")->text());
      detail2 = ss(progress()->findChild<QLabel*>("Label5")->text());
      marquee = progress()->findChild<QProgressBar*>("ProgressBar1")->maximum() == 0;
    });
  };
  window->runJob("op_deletedscan", "Scanning", "", [&] { return engine->startScanThread(); });
  EXPECT_EQ(status, "/some/folder/file.txt");
  EXPECT_EQ(detail, "Found: 12 files, 3 folders");
  EXPECT_EQ(detail2, "Found: 2 volumes, 1 disks");
  EXPECT_TRUE(marquee);
  EXPECT_TRUE(window->treeModelSet());
  EXPECT_TRUE(window->scanned());
  EXPECT_TRUE(log.has(TLogLevel::INFO, "TMainForm.RecoveryProgress - setting tree model..."));
}

// Log lines logged on the worker reach the progress window's list, added on the UI thread.
class LoggingWindow : public TMainForm {
 public:
  using TMainForm::TMainForm;
  void recLogMsg(int32_t level, const std::string& text) override {
    if (QThread::currentThread() != qtApp()->thread()) ++offThread;
    // Only the UI thread touches it (counted above otherwise).
    else if (text.find(" mt-line ") != std::string::npos) threadLines.push_back(text);
    TMainForm::recLogMsg(level, text);
  }
  std::atomic<int> offThread{0};
  std::vector<std::string> threadLines;
};

class EventsLog : public MainWindowTest {
 protected:
  void makeWindow() override {
    auto w = std::make_unique<LoggingWindow>(nullptr, [this] {
      auto e = std::make_unique<ScriptedRecovery>();
      engine = e.get();
      return e;
    });
    logging = w.get();
    window = std::move(w);
    CreateOtherForms(window.get());
    window->show();
    window->FormActivate();
  }
  LoggingWindow* logging = nullptr;
};

TEST_F(EventsLog, WorkerLogLinesReachTheListOnTheUiThread) {
  int lines = 0;
  engine->job = [&](ScriptedRecovery& e) {
    e.fireProgressEvent(true, 1);
    for (int i = 0; i < 20; ++i) LogFmt(TLogLevel::INFO, "worker line %d", i);
    e.fireRecoveryLogMsg(2, "a direct report");
    e.getActiveRecoveryThread()->syncListenerCall([&] {
      // Queued lines are handled once the UI thread gets to them.
      waitFor([&] { return progress()->logList()->count() >= 21; }, 3000);
      lines = progress()->logList()->count();
    });
  };
  window->runJob("op_deletedscan", "Scanning", "", [&] { return engine->startScanThread(); });
  EXPECT_GE(lines, 21);
  EXPECT_EQ(logging->offThread.load(), 0);
}

// A worker links its results under the tree lock and logs meanwhile: the UI
// thread delivers the line without waiting for that lock.
TEST_F(EventsLog, ALogLineReachesTheListWhileTheWorkerHoldsTheTreeLock) {
  std::atomic<bool> shown{false};
  QTimer watch;
  watch.setInterval(5);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    for (int i = 0; i < progress()->logList()->count(); ++i)
      if (progress()->logList()->item(i)->text().contains("linking under the tree lock")) shown = true;
  });
  watch.start();
  bool shownInTime = false;
  engine->job = [&](ScriptedRecovery& e) {
    e.fireProgressEvent(true, 1);
    auto lock = e.lockTree();
    LogFmt(TLogLevel::INFO, "linking under the tree lock");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!shown && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    shownInTime = shown;
  };
  window->runJob("op_deletedscan", "Scanning", "", [&] { return engine->startScanThread(); });
  EXPECT_TRUE(shownInTime) << "the UI thread waited for the worker's tree lock";
}

// Several threads log at once while the window runs: every line reaches the
// engine's log event once, on the UI thread, in the order its thread logged it.
TEST_F(EventsLog, LinesOfSeveralThreadsArriveOnceEachInTheirThreadsOrder) {
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int n = 0; n < kLines; ++n) LogFmt(TLogLevel::INFO, "thread %d mt-line %d", t, n);
    });
  EXPECT_TRUE(waitFor([&] { return logging->threadLines.size() >= size_t{kThreads * kLines}; }, 30000));
  for (std::thread& t : threads) t.join();
  // A line handed on twice would come after the last one.
  waitFor([] { return false; }, 100);
  ASSERT_EQ(logging->threadLines.size(), size_t{kThreads * kLines});
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : logging->threadLines) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find("thread "), "thread %d mt-line %d", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(n, next[static_cast<size_t>(t)]) << "out of order: " << line;
    next[static_cast<size_t>(t)] = n + 1;
  }
  EXPECT_EQ(logging->offThread.load(), 0);
}

// Threads go on logging while the window is destroyed: the lines still on
// their way and those logged meanwhile are dropped, without a crash or a wait.
TEST_F(EventsLog, LinesLoggedWhileTheWindowGoesAreDropped) {
  std::atomic<bool> stop{false}, gone{false};
  std::atomic<int> loggedAfter{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; !stop; ++n) {
        LogFmt(TLogLevel::INFO, "thread %d mt-line %d", t, n);
        if (gone) ++loggedAfter;
      }
    });
  EXPECT_TRUE(waitFor([&] { return logging->threadLines.size() >= 100; }));
  FreeOtherForms();
  logging = nullptr;
  window.reset();
  gone = true;
  // Wake-ups posted before the window went find nothing to hand on.
  waitFor([&] { return loggedAfter.load() >= 100; }, 5000);
  stop = true;
  for (std::thread& t : threads) t.join();
  QCoreApplication::processEvents();
  EXPECT_GE(loggedAfter.load(), 100) << "the threads were not logging after the window went";
}

struct FinishedCase {
  const char* name;
  const char* key;
  std::function<TRecoveryThread*(ScriptedRecovery&)> start;
  bool toolResult;
  const char* text;
};

class FinishedMessages : public MainWindowTest, public ::testing::WithParamInterface<int> {};

const std::vector<FinishedCase>& finishedCases() {
  static const std::vector<FinishedCase> cases = {
      {"save", "show_SaveThread_FinishedMsg", [](ScriptedRecovery& e) { return e.startSaveThread(noItems); }, true,
       "Saving finished: 3 items were saved."},
      {"wipe", "show_WipeThread_FinishedMsg", [](ScriptedRecovery& e) { return e.startWipeThread(noItems); }, true,
       "Wiping finished: 3 items were wiped."},
      {"report", "show_CreateFolderReportThread_FinishedMsg",
       [](ScriptedRecovery& e) { return e.startCreateFolderReportThread(noItems, nullptr, true, "", ""); }, true,
       "The folder report is ready."},
      {"scan", "show_scandeletedfiles_finishedmsg",
       [](ScriptedRecovery& e) {
         e.FScanType = scanDeletedFiles;
         return e.startScanThread();
       },
       true, "The search for deleted files has finished."},
      {"image ok", "show_CreateImageThread_FinishedMsg",
       [](ScriptedRecovery& e) { return e.startCreateImageFileThread(nullptr, "x.img"); }, true,
       "The image file was created."},
      {"image failed", "show_CreateImageThread_FinishedMsg",
       [](ScriptedRecovery& e) { return e.startCreateImageFileThread(nullptr, "x.img"); }, false,
       "The image file could not be created completely. The log file tells why."},
      {"wipe disk", "show_WipeDiskThread_FinishedMsg", [](ScriptedRecovery& e) { return e.startWipeDiskThread(nullptr); },
       true, "The disk was wiped (passes done: 3)."},
      // A wipe that stopped early is not reported as a wiped disk.
      {"wipe disk failed", "show_WipeDiskThread_FinishedMsg",
       [](ScriptedRecovery& e) { return e.startWipeDiskThread(nullptr); }, false,
       "The disk could not be wiped completely. The log file tells why."},
      {"refresh failed", "show_RefreshDiskThread_FinishedMsg",
       [](ScriptedRecovery& e) { return e.startRefreshDiskThread(nullptr); }, false,
       "The disk could not be refreshed completely. The log file tells why."},
  };
  return cases;
}

TEST_P(FinishedMessages, ShownUnlessItsKeyIsFalse) {
  const FinishedCase& c = finishedCases()[static_cast<size_t>(GetParam())];
  engine->toolResult = c.toolResult;
  engine->job = [](ScriptedRecovery& e) { e.FItemsProcessed = 3; };
  window->runJob("", "", "", [&] { return c.start(*engine); });
  ASSERT_EQ(boxes.size(), 1u) << c.name;
  EXPECT_EQ(boxes[0].text, c.text) << c.name;

  boxes.clear();
  config->writeValue("main", c.key, false);
  window->runJob("", "", "", [&] { return c.start(*engine); });
  EXPECT_TRUE(boxes.empty()) << c.name << ": " << c.key << " false";

  config->writeValue("main", c.key, true);
  window->setSilentSave(true);
  window->runJob("", "", "", [&] { return c.start(*engine); });
  EXPECT_TRUE(boxes.empty()) << c.name << ": silent";
}

INSTANTIATE_TEST_SUITE_P(Kinds, FinishedMessages, ::testing::Range(0, 9));

// An image or a copy that holds zeros for unreadable blocks says so; an image
// of a disk that read well does not.
TEST_F(Events, ZeroFilledBlocksAreNamedInTheFinishedMessage) {
  struct Case {
    const char* name;
    std::function<TRecoveryThread*(ScriptedRecovery&)> start;
    int64_t errors;
    const char* text;
  } cases[] = {
      {"image", [](ScriptedRecovery& e) { return e.startCreateImageFileThread(nullptr, "x.img"); }, 2,
       "The image file was created.\n2 read error(s): the blocks that could not be read were written as zeros."},
      {"copy", [](ScriptedRecovery& e) { return e.startCopyDiskThread(nullptr, nullptr); }, 5,
       "The disk was copied.\n5 read error(s): the blocks that could not be read were written as zeros."},
      {"image read well", [](ScriptedRecovery& e) { return e.startCreateImageFileThread(nullptr, "x.img"); }, 0,
       "The image file was created."},
  };
  for (const Case& c : cases) {
    boxes.clear();
    engine->job = [&c](ScriptedRecovery& e) { e.FZeroFilledReadErrors = c.errors; };
    window->runJob("", "", "", [&] { return c.start(*engine); });
    ASSERT_EQ(boxes.size(), 1u) << c.name;
    EXPECT_EQ(boxes[0].text, c.text) << c.name;
  }
}

// A save with items it could not write whole (the destination folder not
// made, a read or write error, a part left under an incomplete name) says
// so: the count alone read as if every item had come back.
TEST_F(Events, ASaveWithFailuresSaysSoInItsFinishedMessage) {
  struct Case {
    const char* name;
    int64_t saved;
    int32_t errors;
    const char* text;
    int lost = 0;  // why the save stopped at its destination
  } cases[] = {
      {"all saved", 3, 0, "Saving finished: 3 items were saved."},
      {"some failed", 3, 2,
       "Saving finished: 3 items were saved.\n2 item(s) could not be saved whole; the log file names them."},
      {"none saved", 0, 1,
       "Saving finished: 0 items were saved.\n1 item(s) could not be saved whole; the log file names them."},
      // The destination stopped taking files (read-only, unplugged): where and why, not "finished".
      {"destination read-only", 0, 0,
       "Saving stopped: the destination /media/stick/ cannot be written to (Read-only file system). 0 items were "
       "handled before; nothing more was written.",
       EROFS},
      {"destination gone", 4, 1,
       "Saving stopped: the destination /media/stick/ cannot be written to (No such file or directory). 4 items were "
       "handled before; nothing more was written.\n1 item(s) could not be saved whole; the log file names them.",
       ENOENT},
  };
  for (const Case& c : cases) {
    boxes.clear();
    engine->job = [&c](ScriptedRecovery& e) {
      e.FSaveParams->reset();
      e.FItemsProcessed = c.saved;
      e.FSaveParams->errorCounter = c.errors;
      e.FSaveParams->destinationFolder = "/media/stick/";
      e.FSaveParams->destinationLost = c.lost;
      e.FSaveParams->cancelled = c.lost != 0;
    };
    window->runJob("", "", "", [&] { return engine->startSaveThread(noItems); });
    ASSERT_EQ(boxes.size(), 1u) << c.name;
    EXPECT_EQ(boxes[0].text, c.text) << c.name;
  }
}

// A save, wipe or folder report the user stopped says so in its finished
// message: before, a save cancelled half-way read "Saving finished: 3 items
// were saved." and a cancelled report "The folder report is ready.". Stopped
// through the window's Cancel, or by a Cancel answered to the save's question.
TEST_F(Events, AStoppedSaveWipeOrReportSaysSoInItsFinishedMessage) {
  struct Row {
    const char* name;
    std::function<TRecoveryThread*(ScriptedRecovery&)> start;
    bool windowCancel;
    const char* text;
  };
  const Row rows[] = {
      {"save", [](ScriptedRecovery& e) { return e.startSaveThread(noItems); }, true,
       "Saving was stopped before its end: 3 items were handled, a file cut short keeps the ending .incomplete."},
      {"save, Cancel to its overwrite question", [](ScriptedRecovery& e) { return e.startSaveThread(noItems); },
       false,
       "Saving was stopped before its end: 3 items were handled, a file cut short keeps the ending .incomplete."},
      {"wipe", [](ScriptedRecovery& e) { return e.startWipeThread(noItems); }, true,
       "Wiping was stopped before its end: 3 items were handled, the rest was not wiped."},
      {"folder report",
       [](ScriptedRecovery& e) { return e.startCreateFolderReportThread(noItems, nullptr, true, "", ""); }, true,
       "The folder report was stopped before its end: it lists part of the items."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    boxes.clear();
    std::atomic<int> reports{0};
    engine->job = [&](ScriptedRecovery& e) {
      e.FSaveParams->reset();
      e.FWipeParams->reset();
      e.FItemsProcessed = 3;
      if (!r.windowCancel) {
        e.FSaveParams->cancelled = true;  // what the save does on the answer Cancel
        return;
      }
      for (int i = 0; i < 2000 && e.fireProgressEvent(true, 1); ++i) {
        ++reports;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      e.FSaveParams->cancelled = e.FWipeParams->cancelled = true;
    };
    if (r.windowCancel) clickWhen("BitBtnCancel", [&] { return progress()->isVisible() && reports > 2; });
    window->runJob("", "", "", [&] { return r.start(*engine); });
    EXPECT_LT(reports.load(), 2000);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, r.text);
  }
  // The next job that runs to its end is done again.
  boxes.clear();
  engine->job = [](ScriptedRecovery& e) {
    e.FSaveParams->reset();
    e.FItemsProcessed = 2;
  };
  window->runJob("", "", "", [&] { return engine->startSaveThread(noItems); });
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Saving finished: 2 items were saved.");
}

TEST_F(Events, FatalErrorsAndTheHeader) {
  engine->FScanType = scanLostVolumes;
  engine->job = [](ScriptedRecovery& e) { e.incFatalErrorCounter(); };
  window->runJob("", "", "", [&] { return engine->startScanThread(); });
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].caption, "Error");
  EXPECT_EQ(boxes[1].text, "Errors occurred while the job ran. The log file tells more.");
  EXPECT_EQ(ss(window->findChild<QLabel*>("LabelWizardHeaderTitle")->text()), "Source volume");
}

// A job that raised (a folder report onto a full disk) is not reported done,
// and the error box speaks of the job just run only: before, a report that
// wrote nothing read "The folder report is ready.", and every job after it
// until the next scan, a save that went well too, ended in the error box.
TEST_F(Events, OnlyTheJobThatRaisedEndsInTheErrorBox) {
  const std::string errorText = "Errors occurred while the job ran. The log file tells more.";
  struct Row {
    const char* name;
    std::function<TRecoveryThread*(ScriptedRecovery&)> start;
    bool raises;
    std::vector<std::string> texts;
  };
  const Row rows[] = {
      {"report that raised",
       [](ScriptedRecovery& e) { return e.startCreateFolderReportThread(noItems, nullptr, true, "", ""); }, true,
       {errorText}},
      {"save after it", [](ScriptedRecovery& e) { return e.startSaveThread(noItems); }, false,
       {"Saving finished: 2 items were saved."}},
      {"image that raised", [](ScriptedRecovery& e) { return e.startCreateImageFileThread(nullptr, "x.img"); }, true,
       {"The image file could not be created completely. The log file tells why.", errorText}},
      {"report after it",
       [](ScriptedRecovery& e) { return e.startCreateFolderReportThread(noItems, nullptr, true, "", ""); }, false,
       {"The folder report is ready."}},
  };
  for (const Row& r : rows) {
    boxes.clear();
    engine->job = [&r](ScriptedRecovery& e) {
      e.FSaveParams->reset();
      e.FItemsProcessed = 2;
      if (r.raises) e.incFatalErrorCounter();
    };
    window->runJob("", "", "", [&] { return r.start(*engine); });
    std::vector<std::string> texts;
    for (const TMessageDlgRequest& b : boxes) texts.push_back(b.text);
    EXPECT_EQ(texts, r.texts) << r.name;
  }
}

TEST_F(Events, TheModalWaitEndsWhenTheWorkerEndsWithoutAFinishedReport) {
  // The listener is removed while the job runs: no finished report comes,
  // and the wait still ends with the worker.
  engine->job = [](ScriptedRecovery& e) {
    e.setListener(nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  QElapsedTimer t;
  t.start();
  window->runJob("", "", "", [&] { return engine->startScanThread(); });
  EXPECT_LT(t.elapsed(), 3000);
  EXPECT_FALSE(progress()->isVisible());
  engine->setListener(window.get());
}

}  // namespace
