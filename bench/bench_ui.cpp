// The hand-over of the engine's reports from a worker to the UI thread: each
// report blocks the worker until the UI thread has handled it. Target: at
// least 20,000 log reports per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>

#include <atomic>
#include <memory>
#include <string>

#include "engine/recovery.h"
#include "engine/recoverythread.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/paths.h"
#include "ui/main/appforms.h"
#include "ui/main/mainform.h"
#include "ui/main/mainthreadinvoker.h"
#include "ui/main/pictures.h"
#include "ui/main/progressfrm.h"

using namespace vantrel;

namespace {

constexpr int kReports = 100000;

QApplication& app() {
  static QApplication* a = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_ui";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *a;
}

// A scan job that only reports log lines.
class LoggingRecovery : public TRecovery {
 public:
  explicit LoggingRecovery(int reports = kReports) : reports_(reports) {}
  ~LoggingRecovery() override { waitForActiveRecoveryThread(); }
  void doScan() override {
    for (int i = 0; i < reports_; ++i) fireRecoveryLogMsg(4, "a line of the scan log");
  }

 private:
  int reports_;
};

// The listener does as little as possible: the hand-over alone is measured.
class CountingListener : public IRecoveryEventListener {
 public:
  bool recProgress(double) override { return true; }
  void recLogMsg(int32_t, const std::string&) override { ++lines; }
  void RecoveryThreadFinished(TRecoveryThread*) override { finished = true; }
  void recStatusText(const std::string&) override {}
  int32_t recAskOverwrite(const std::string&) override { return 1; }
  void diskListChanged() override {}
  void recItemChanged(TVolumeItem*) override {}
  void recTranslate(const std::string& key, std::string& text) override { text = key; }
  void recInfoMsg(const std::string&, int32_t) override {}
  int32_t recDiskFull(const std::string&, int64_t) override { return 1; }
  void recStatUpd(TRecoveryStatistic*) override {}
  int64_t lines = 0;
  bool finished = false;
};

void BM_LogRoundTrip(benchmark::State& state) {
  app();
  TQtMainThreadInvoker invoker;
  LoggingRecovery engine;
  CountingListener listener;
  engine.setMainThreadInvoker(&invoker);
  engine.setListener(&listener);
  for (auto _ : state) {
    listener.finished = false;
    listener.lines = 0;
    engine.startScanThread();
    while (!listener.finished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    engine.waitForActiveRecoveryThread();
    if (listener.lines != kReports) state.SkipWithError("lines lost");
  }
  engine.setListener(nullptr);
  state.SetItemsProcessed(state.iterations() * kReports);
}
BENCHMARK(BM_LogRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Reports into the real main window's progress window with its log list
// shown (each appends a line to the capped list).
constexpr int kWindowReports = 20000;
void BM_LogRoundTripToProgressWindow(benchmark::State& state) {
  app();
  TConfig config;
  SetConfig(&config);
  TLanguage language;
  SetLanguage(&language);
  // The finished message is answered at once.
  SetMessageDlgHook([](const TMessageDlgRequest&, bool&) { return mrOk; });
  LoggingRecovery* engine = nullptr;
  {
    TMainForm window(nullptr, [&] {
      auto e = std::make_unique<LoggingRecovery>(kWindowReports);
      engine = e.get();
      return e;
    });
    CreateOtherForms(&window);
    window.show();
    window.FormActivate();
    TProgressForm* progress = window.progressForm();
    for (auto _ : state) {
      window.runJob("", "", "", [&] {
        auto* w = engine->startScanThread();
        progress->findChild<QCheckBox*>("CheckBoxLog")->setChecked(true);
        return w;
      });
    }
    FreeOtherForms();
  }
  SetMessageDlgHook({});
  SetLanguage(nullptr);
  SetConfig(nullptr);
  state.SetItemsProcessed(state.iterations() * kWindowReports);
}
BENCHMARK(BM_LogRoundTripToProgressWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
