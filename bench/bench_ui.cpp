// The hand-over of the engine's reports from a worker to the UI thread: each
// report blocks the worker until the UI thread has handled it. Target: at
// least 20,000 log reports per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "engine/recovery.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "engine/recoverythread.h"
#include "tests/common/quietlistener.h"
#include "foundation/config.h"
#include "foundation/language.h"
#include "foundation/paths.h"
#include "ui/main/appforms.h"
#include "ui/main/mainform.h"
#include "ui/main/mainthreadinvoker.h"
#include "ui/common/pictures.h"
#include "ui/main/progressfrm.h"
#include "ui/results/filegrid.h"
#include "ui/results/foldertree.h"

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
class CountingListener : public vantrel::testing::QuietListener {
 public:
  void recLogMsg(int32_t, const std::string&) override { ++lines; }
  void RecoveryThreadFinished(TRecoveryThread*) override { finished = true; }
  int32_t recAskOverwrite(const std::string&) override { return 1; }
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

// The results page with a folder of 100,000 files: installing it in the views
// (table model, grid rows, first paint of tree and grid) and sorting it by
// name (the header click: new order, new model, paint). Targets: install and
// paint under 1 s, sort under 300 ms.
constexpr int kFolderFiles = 100000;

class TBenchVolume : public TVolume {
 public:
  TBenchVolume() : TVolume("TBenchVolume", nullptr, nullptr) {}
  bool isAllocationBlockUsed(int64_t) override { return false; }
};

struct TBigFolderPage {
  TConfig config;
  TLanguage language;
  TBenchVolume volume;
  std::unique_ptr<TVolumeItem> root;
  TVolumeItem* big = nullptr;
  std::unique_ptr<TMainForm> window;
  QModelIndex rootNode, bigNode;

  TBigFolderPage() {
    app();
    SetConfig(&config);
    SetLanguage(&language);
    InitItemStatusNames();
    root = TDummyVolumeItem::create("root", true, &volume);
    auto folder = TDummyVolumeItem::create("Big", true, &volume);
    big = folder.get();
    // Names in a scattered order, so the first sort has work to do.
    uint32_t x = 12345;
    for (int i = 0; i < kFolderFiles; ++i) {
      x = x * 1103515245u + 12345u;
      char name[48];
      std::snprintf(name, sizeof name, "file%08u-%06d.dat", x % 100000000u, i);
      auto file = TDummyVolumeItem::create(name, false, &volume);
      file->fixedSize = x % 1000000;
      big->addChild(std::move(file));
    }
    root->addChild(std::move(folder));
    window = std::make_unique<TMainForm>();
    CreateOtherForms(window.get());
    window->resize(1280, 800);
    window->show();
    window->FormActivate();
    window->setWizardContentPage(window->findChild<QWidget*>("TabSheetWizardRecover"));
    window->recovery()->setRootItem(root.get());
    window->setTreeModel(std::make_unique<TVolumeTreeModel>(window->recovery()));
    TFolderTreeModel* nodes = window->folderTree()->folderModel();
    rootNode = nodes->topNode();
    window->folderTree()->expand(rootNode);
    bigNode = nodes->findChildNodeOfItem(rootNode, big);
    QCoreApplication::processEvents();
  }
  ~TBigFolderPage() {
    window->setTableModel(nullptr);
    window->setTreeModel(nullptr);
    window->recovery()->setRootItem(nullptr);
    FreeOtherForms();
    window.reset();
    root.reset();
    ReleaseItemStatusNames();
    SetLanguage(nullptr);
    SetConfig(nullptr);
  }
  void paint() {
    window->fileGrid()->viewport()->repaint();
    window->folderTree()->viewport()->repaint();
  }
};

void BM_ResultFolderInstallAndPaint(benchmark::State& state) {
  TBigFolderPage page;
  bool first = true;
  for (auto _ : state) {
    state.PauseTiming();
    page.window->folderTree()->selectNode(page.rootNode);
    page.paint();
    // The first round also sorts the scattered folder.
    if (first) state.counters["first_ms"] = 0;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    page.window->folderTree()->selectNode(page.bigNode);
    page.paint();
    if (first) {
      state.counters["first_ms"] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      first = false;
    }
    if (page.window->fileGrid()->itemCount() != kFolderFiles) state.SkipWithError("rows missing");
  }
}
BENCHMARK(BM_ResultFolderInstallAndPaint)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ResultFolderSortByName(benchmark::State& state) {
  TBigFolderPage page;
  page.window->folderTree()->selectNode(page.bigNode);
  page.paint();
  for (auto _ : state) {
    page.window->NewfileListGridHeaderClick(1);
    page.paint();
    if (page.window->fileGrid()->itemCount() != kFolderFiles) state.SkipWithError("rows missing");
  }
}
BENCHMARK(BM_ResultFolderSortByName)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// A click on another column: a full sort of the folder by size, then by name.
void BM_ResultFolderSortBySizeThenName(benchmark::State& state) {
  TBigFolderPage page;
  page.window->folderTree()->selectNode(page.bigNode);
  page.paint();
  for (auto _ : state) {
    page.window->NewfileListGridHeaderClick(3);
    page.paint();
    page.window->NewfileListGridHeaderClick(1);
    page.paint();
  }
  state.counters["per_sort_ms"] = benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate |
                                                                                   benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResultFolderSortBySizeThenName)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
