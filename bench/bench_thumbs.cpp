// The thumbnail browser's two hot paths. BM_ThumbPaint: one paint of a
// full-HD browser of about 300 cells whose thumbnails are stored (target
// under 10 ms); the peer is Qt's own icon view (QListView in icon mode)
// painting the same pictures and captions in the same grid. BM_PreviewSearch:
// the embedded-preview search over 20 MiB of data holding no picture (target
// under 30 ms); the peer is grep looking for the JPEG signature in the same
// page-cached file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>
#include <QListView>
#include <QStandardItemModel>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "bench/userpath.h"
#include "foundation/stream.h"
#include "ui/thumbs/thumbbrowser.h"
#include "ui/thumbs/thumbmaker.h"

using namespace vantrel;

namespace {

QApplication& app() {
  static QApplication* a = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_thumbs";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *a;
}

std::vector<QImage> samplePictures(benchmark::State& state) {
  std::vector<QImage> pictures;
  for (const char* name : {"rose", "logo", "wizard", "granite", "netscape"}) {
    const std::string path = bench::imageOrSkip(state, std::string("thumbs/") + name + ".png");
    if (path.empty()) return {};
    pictures.push_back(QImage(QString::fromStdString(path)).convertToFormat(QImage::Format_ARGB32_Premultiplied));
  }
  return pictures;
}

void BM_ThumbPaint(benchmark::State& state) {
  app();
  const std::vector<QImage> pictures = samplePictures(state);
  if (pictures.empty()) return;
  constexpr int kCell = 85, kItems = 2000;
  TThumbBrowser browser(nullptr);
  browser.OnGetCaption = [](int32_t i, QString& text) { text = QString("IMG_%1_holiday.jpg").arg(i, 4, 10, QChar('0')); };
  browser.resize(1920 + browser.scrollBar()->sizeHint().width(), 1080);
  browser.setThumbCount(kItems);
  while (browser.itemCount() != kItems) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  browser.setThumbSize(kCell);
  browser.show();
  for (int32_t i = 0; i < 400; ++i) browser.storeThumb(i, pictures[static_cast<size_t>(i) % pictures.size()]);
  QCoreApplication::processEvents();

  QStandardItemModel model;
  for (int32_t i = 0; i < kItems; ++i) {
    auto* item = new QStandardItem(QString("IMG_%1_holiday.jpg").arg(i, 4, 10, QChar('0')));
    if (i < 400) item->setIcon(QIcon(QPixmap::fromImage(pictures[static_cast<size_t>(i) % pictures.size()])));
    model.appendRow(item);
  }
  QListView view;
  view.setViewMode(QListView::IconMode);
  view.setModel(&model);
  view.setGridSize(QSize(kCell, kCell));
  view.setIconSize(QSize(kCell - 10, kCell - 30));
  view.setUniformItemSizes(true);
  view.resize(1920 + 20, 1080);
  view.show();
  QCoreApplication::processEvents();

  for (auto _ : state) {
    bench::TPairedTimes times;
    const bool ok = bench::runPaired(
        15,
        [&] {
          browser.repaint();
          return browser.visibleCount() >= 280;
        },
        [&] {
          view.viewport()->repaint();
          return view.indexAt(QPoint(kCell * 10, kCell * 5)).isValid();
        },
        times);
    if (!ok) state.SkipWithError("the browser did not draw about 300 cells, or the icon view drew none");
    bench::reportPaired(state, times);
  }
  state.counters["cells"] = browser.visibleCount();
}
BENCHMARK(BM_ThumbPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PreviewSearch(benchmark::State& state) {
  app();
  // grep compares bytes, not characters.
  ::setenv("LC_ALL", "C", 1);
  const std::string path = bench::imageOrSkip(state, "thumbs/random20m.bin");
  if (path.empty()) return;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  TMemoryStream stream;
  stream.writeBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  for (auto _ : state) {
    bench::TPairedTimes times;
    const bool ok = bench::runPaired(
        7,
        [&] {
          stream.seek(0, TSeekOrigin::soBeginning);
          QImage picture;
          findEmbeddedPreview("data.bin", stream, picture);
          return picture.isNull();
        },
        [&] {
          // grep exits 0 or 1 (found or not); both mean it read the whole file.
          const int rc = bench::runQuiet({"grep", "-c", "-a", "-P", "\\xFF\\xD8\\xFF", path});
          return rc == 0 || rc == 1;
        },
        times);
    if (!ok) state.SkipWithError("a picture was found in random bytes, or grep failed");
    bench::reportPaired(state, times, static_cast<double>(bytes.size()));
  }
}
BENCHMARK(BM_PreviewSearch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
