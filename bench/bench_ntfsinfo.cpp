// The NTFS record inspector's MFT scan on the user's path.
//
//   build-rel/bench/bench_ntfsinfo
//
// BM_MftScan opens ntfs60k.img (60,000 files in 60 folders, mkntfs and
//   ntfs-3g; bench/make_bench_images.sh makes it) through the disk manager and
//   the engine's automount, hands the mounted volume to the inspector and
//   runs its name search for "f999.txt" over the whole MFT; the result must be
//   the 60 files of that name. The peer, timed in turn (A B A B), is The Sleuth
//   Kit's `fls -r -p` of the same image, whose listing holds the same 60 hits.
//   Counters: records per second of the scan alone (without the mount), the
//   medians of the whole path and of the peer, and their ratio.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>

#include <fstream>
#include <sstream>

#include "bench/userpath.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ui/ntfsinfo/ntfsinfofrm.h"

using namespace vantrel;
using namespace vantrel::bench;

namespace {

constexpr int kRounds = 5;
constexpr const char* kName = "f999.txt";
constexpr int kHits = 60;

QApplication& app() {
  static QApplication* a = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_ntfsinfo";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *a;
}

// The peer's hits: lines of `fls -r -p` whose last path part is the name.
int flsHits(const std::string& image, const std::string& listing) {
  if (runTo({"fls", "-r", "-p", image}, listing) != 0) return -1;
  std::ifstream in(listing);
  int hits = 0;
  for (std::string line; std::getline(in, line);) {
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && line.compare(slash + 1, std::string::npos, kName) == 0) ++hits;
  }
  return hits;
}

void BM_MftScan(benchmark::State& state) {
  app();
  const std::string image = imageOrSkip(state, "ntfs60k.img");
  if (image.empty()) return;
  const std::string listing = benchImagesFolder() + "/ntfsinfo-fls.txt";
  int64_t records = 0;
  std::vector<double> scans;  // the scans alone, without the mount
  const auto ours = [&] {
    TUserSession session;
    if (!session.open(image)) return false;
    TNTFSInfoFrm inspector;
    inspector.setVolume(session.engine().FVolume.get());
    inspector.Edit2->setText(kName);
    scans.push_back(secondsOf([&] { inspector.ButtonFindNameClick(); }));
    records = inspector.scannedRecords();
    return inspector.resultCount() == kHits;
  };
  const auto peer = [&] { return flsHits(image, listing) == kHits; };
  if (!ours() || !peer()) {
    state.SkipWithError("the scan or fls did not find the 60 files of the name");
    return;
  }
  for (auto _ : state) {
    TPairedTimes times;
    if (!runPaired(kRounds, ours, peer, times)) state.SkipWithError("a round failed");
    reportPaired(state, times);
    state.counters["records"] = static_cast<double>(records);
    const double scan = TPairedTimes::median(scans);
    state.counters["scan_ms"] = scan * 1e3;
    state.counters["records_per_s"] = scan > 0 ? records / scan : 0;
  }
  std::remove(listing.c_str());
}
BENCHMARK(BM_MftScan)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
