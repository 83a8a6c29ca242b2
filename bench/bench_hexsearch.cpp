// The hex disk viewer's search, on the path the search window takes: the hex
// grid over a 256 MiB memory stream, every start reported through its hit
// event, 1-, 4- and 16-byte patterns, exact and ignoring case (the search
// window's default). The peer is `grep -obUaF` (-i when ignoring case) over
// the same bytes in a file, writing every offset; both must report the same
// offsets. Target: hundreds of MB/s.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QApplication>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "bench/userpath.h"
#include "foundation/stream.h"
#include "ui/hex/hexeditor.h"

using namespace vantrel;
using namespace vantrel::bench;

namespace {

constexpr int kRounds = 5;

QApplication& app() {
  static QApplication* a = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_hexsearch";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *a;
}

// The image's bytes in a memory stream, read once for all cases.
TMemoryStream* imageStream(const std::string& path) {
  static std::unique_ptr<TMemoryStream> stream;
  if (!stream) {
    stream = std::make_unique<TMemoryStream>();
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
      stream->writeBuffer(block.data(), in.gcount());
  }
  return stream.get();
}

std::vector<int64_t> grepOffsets(const std::string& file) {
  std::vector<int64_t> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(std::stoll(line.substr(0, line.find(':'))));
  return out;
}

void BM_HexSearch(benchmark::State& state) {
  static const char* const kPatterns[] = {"Z", "ZONK", "ZEBRA_MARK_12345"};
  const std::string pattern = kPatterns[state.range(0)];
  const bool ignoreCase = state.range(1) != 0;
  const std::string image = imageOrSkip(state, "hexsearch256m.bin");
  if (image.empty()) return;
  app();
  TMemoryStream* stream = imageStream(image);
  THexEditor editor;
  editor.resize(1000, 400);
  editor.setStream(stream);
  editor.caseSensitive = !ignoreCase;
  std::vector<int64_t> hits;
  editor.OnSearchFound = [&](THexEditor*, int32_t, int64_t offset) { hits.push_back(offset); };
  auto ours = [&] {
    hits.clear();
    editor.setSearchPos(0);
    editor.StopSearch = false;
    editor.search(pattern);
    return editor.SearchFinished;
  };
  const std::string peerOut = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/bench_hexsearch.grep";
  std::vector<std::string> grep = {"grep", "-obUaF"};
  if (ignoreCase) grep.push_back("-i");
  grep.push_back(pattern);
  grep.push_back(image);
  auto peer = [&] { return runTo(grep, peerOut) == 0; };
  // The same offsets from both before anything is timed.
  if (!ours() || !peer()) {
    state.SkipWithError("a search failed");
    return;
  }
  if (hits != grepOffsets(peerOut) || hits.size() != (pattern.size() == 1 ? 3000u : 1000u)) {
    state.SkipWithError("the search's offsets differ from grep's");
    return;
  }
  state.counters["hits"] = static_cast<double>(hits.size());
  for (auto _ : state) {
    TPairedTimes times;
    if (!runPaired(kRounds, ours, peer, times)) state.SkipWithError("a round failed");
    reportPaired(state, times, static_cast<double>(stream->size()));
    state.counters["ours_MBps"] = static_cast<double>(stream->size()) / times.oursMedian() / 1e6;
  }
  ::unlink(peerOut.c_str());
}
BENCHMARK(BM_HexSearch)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
