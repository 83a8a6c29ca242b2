// The raw signature scan end to end.
//
//   build/bench/bench_rawcarve
//
// BM_RawScan: a lost-files scan with only the raw analyser (JPEG and ZIP, the
// signature matcher on every 512-byte block) of a 2 GiB page-cached image of
// zeros (arg 0), of random bytes (arg 1), and of the carving fixture image
// (arg 2, small; built by tests/fixtures/carving_fixtures.sh), and of the
// reformatted FAT32 image of BM_CarveVsPhotorec without saving (arg 3), and of
// the corpus image of BM_CorpusVsPhotorec named by VANTREL_CARVE_CORPUS without
// saving (arg 4: the scan's share of that benchmark alone). Reports MB/s,
// dd bs=128K of the same image in the same run ("dd_MBps", "ratio" = our
// rate over dd's) and the per-analyser average detect time of the ScanEnd
// log. Targets: 2 GB/s over zeros, 1 GB/s over random data.
// BM_CarveVsPhotorec: a 2 GiB FAT32 volume formatted again after 2000 JPEGs
// and 1000 ZIPs were copied onto it (bench/carve_bench_image.sh), carved and
// saved by our raw scan and by `photorec /cmd` in the same run: both times,
// both counts of files byte-identical to a source, and "time_ratio" (ours
// over PhotoRec's; target at most 0.2).
//
// BM_CorpusVsPhotorec: every type the raw scan recognises against PhotoRec,
// per type; see its comment below.
//
// The images are kept in build/bench/ (made once).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/recoverysave.h"
#include "engine/volumes.h"
#include "foundation/logger.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "rawscan/rawanalyser.h"
#include "rawscan/rawitems.h"
#include "tests/common/fixturecache.h"
#include "tests/common/quietlistener.h"
#include "bench/benchtools.h"

extern char** environ;

using namespace vantrel;

namespace {

using vantrel::bench::runQuiet;
using vantrel::bench::secondsOf;

constexpr int64_t kImageSize = int64_t{2} << 30;
const std::string kDataFolder = std::string(VANTREL_BINARY_DIR) + "/bench/rawdata";

void registerRaw() {
  static bool done = false;
  if (done) return;
  done = true;
  InitItemStatusNames();
  exfatvolume::registerFS();
  fat::registerFS();
  raw::registerFS();
}

// The 2 GiB image of zeros (0) or random bytes (1), made once.
std::string bigImage(int kind) {
  std::filesystem::create_directories(kDataFolder);
  const std::string path = kDataFolder + (kind == 0 ? "/zero.img" : "/random.img");
  if (std::filesystem::exists(path) && static_cast<int64_t>(std::filesystem::file_size(path)) == kImageSize) return path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> chunk(1 << 17);
  std::mt19937_64 random(42);
  for (int64_t done = 0; done < kImageSize; done += static_cast<int64_t>(chunk.size() * 8)) {
    if (kind == 1)
      for (auto& w : chunk) w = random();
    out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size() * 8));
  }
  return path;
}

// Collects the ScanEnd lines with the per-analyser detect times.
class TimesSink {
 public:
  TimesSink() {
    logger_.addSink(std::make_unique<TCallbackLogSink>(TLogLevel::INFO, [this](TLogLevel, const std::string& s) {
      if (s.find("average analyser call time") == std::string::npos) return;
      std::lock_guard lock(mutex_);
      lines_.push_back(s);
    }));
    logger_.setLogLevel(TLogLevel::INFO);
    SetLogger(&logger_);
  }
  ~TimesSink() { SetLogger(nullptr); }
  // "(TJPEGStreamAnalyser): 0.123 us" -> counter "TJPEGStreamAnalyser_us".
  void report(benchmark::State& state) {
    std::lock_guard lock(mutex_);
    for (const std::string& s : lines_) {
      const size_t open = s.find('('), close = s.find("):");
      if (open == std::string::npos || close == std::string::npos) continue;
      state.counters[s.substr(open + 1, close - open - 1) + "_us"] = std::atof(s.c_str() + close + 2);
    }
    lines_.clear();
  }

 private:
  TLogger logger_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct ScanResult {
  int64_t bytes = 0;
  std::vector<TRawVolumeItem*> found;
};

void collect(TVolumeItem* folder, std::vector<TRawVolumeItem*>& out) {
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* c = folder->children.get(i);
    if (auto* raw = dynamic_cast<TRawVolumeItem*>(c))
      out.push_back(raw);
    else if (c->isContainer())
      collect(c, out);
  }
}

// One raw scan of the image; each found file handed to save (when given) before the engine goes.
// The raw scan of image through the engine; save, when given, sees every
// found file; saveFolder, when not empty, has the engine save them all there
// as the program's Save does (saved answers each file's path by its start;
// saveSeconds, the time of that save alone).
int64_t rawScan(const std::string& image, const std::function<void(TRawVolumeItem&)>& save = {},
                const std::string& saveFolder = {}, std::map<int64_t, std::string>* saved = nullptr,
                double* saveSeconds = nullptr) {
  registerRaw();
  vantrel::testing::QuietListener listener;
  TRecovery engine;
  engine.setListener(&listener);
  TRawFileDisk disk(image);
  if (!disk.open(false)) return -1;
  engine.setDisk(&disk);
  engine.FAvailableFileSystems = FileSystemBit(fsRaw);
  engine.FScanType = scanLostFiles;
  engine.doScan();
  int64_t found = 0;
  if (TVolumeItem* root = engine.getRootItem()) {
    std::vector<TRawVolumeItem*> items;
    collect(root, items);
    found = static_cast<int64_t>(items.size());
    if (save)
      for (TRawVolumeItem* item : items) save(*item);
    if (!saveFolder.empty()) {
      TVolumeItemList list;
      for (TRawVolumeItem* item : items) list.push(item);
      engine.FSavePath = saveFolder;
      const double s = secondsOf([&] { engine.doSave(list); });
      if (saveSeconds) *saveSeconds = s;
      // A fresh folder and names that differ: each file lands under its own safe name.
      if (saved)
        for (TRawVolumeItem* item : items)
          (*saved)[item->dataStartByte()] = saveFolder + "/" + SaveFileName(item->getName());
    }
  }
  engine.setDisk(nullptr);
  engine.setListener(nullptr);
  disk.close();
  return found;
}

void BM_RawScan(benchmark::State& state) {
  std::string image;
  if (state.range(0) == 2) {
    std::string failure;
    const std::string dir = vantrel::testing::buildFixturesOnce(
        std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/carving_fixtures.sh", "carving", failure);
    if (dir.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
    image = dir + "/carve.img";
  } else if (state.range(0) == 3) {
    image = std::string(VANTREL_BINARY_DIR) + "/bench/carvedata/fat32.img";
    if (!std::filesystem::exists(image) &&
        runQuiet({"bash", std::string(VANTREL_SOURCE_DIR) + "/bench/carve_bench_image.sh",
             std::string(VANTREL_BINARY_DIR) + "/bench/carvedata"}) != 0) {
      state.SkipWithError("bench/carve_bench_image.sh failed");
      return;
    }
  } else if (state.range(0) == 4) {
    const char* corpus = std::getenv("VANTREL_CARVE_CORPUS");
    image = corpus ? std::string(corpus) + "/bench.img" : std::string();
    if (image.empty() || !std::filesystem::exists(image)) {
      state.SkipWithError("set VANTREL_CARVE_CORPUS to a folder made by bench/carve_bench_image.sh <folder> distinct");
      return;
    }
  } else {
    image = bigImage(static_cast<int>(state.range(0)));
  }
  const auto size = static_cast<int64_t>(std::filesystem::file_size(image));
  // Page-cached before the first timing.
  runQuiet({"dd", "if=" + image, "of=/dev/null", "bs=1M"});
  double ours = 0, dd = 0;
  int64_t found = 0;
  TimesSink times;
  for (auto _ : state) {
    dd += secondsOf([&] { runQuiet({"dd", "if=" + image, "of=/dev/null", "bs=128K"}); });
    const double s = secondsOf([&] { found = rawScan(image); });
    state.SetIterationTime(s);
    ours += s;
  }
  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
  state.counters["MBps"] = static_cast<double>(size) * n / ours / 1e6;
  state.counters["dd_MBps"] = static_cast<double>(size) * n / dd / 1e6;
  state.counters["ratio"] = dd / ours;
  state.counters["found"] = static_cast<double>(found);
  times.report(state);
}
BENCHMARK(BM_RawScan)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// Hashes of the byte strings: a saved file counts when its bytes are one of the sources'.
std::set<std::string> sourceContents(const std::string& folder) {
  std::set<std::string> contents;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    contents.insert(s.str());
  }
  return contents;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void BM_CarveVsPhotorec(benchmark::State& state) {
  const std::string dir = std::string(VANTREL_BINARY_DIR) + "/bench/carvedata";
  const std::string image = dir + "/fat32.img";
  if (!std::filesystem::exists(image) &&
      runQuiet({"bash", std::string(VANTREL_SOURCE_DIR) + "/bench/carve_bench_image.sh", dir}) != 0) {
    state.SkipWithError("bench/carve_bench_image.sh failed");
    return;
  }
  if (runQuiet({"photorec", "/version"}) < 0) {
    state.SkipWithError("photorec is missing (package testdisk; scripts/setup installs it)");
    return;
  }
  const std::set<std::string> sources = sourceContents(dir + "/sources");
  runQuiet({"dd", "if=" + image, "of=/dev/null", "bs=1M"});
  double ours = 0, theirs = 0;
  int64_t oursIdentical = 0, theirsIdentical = 0, oursFound = 0, theirsFound = 0;
  for (auto _ : state) {
    const std::string outOurs = kDataFolder + "/ours", outTheirs = kDataFolder + "/photorec";
    std::filesystem::remove_all(outOurs);
    std::filesystem::remove_all(outTheirs);
    std::filesystem::create_directories(outOurs);
    std::filesystem::create_directories(outTheirs);
    oursIdentical = 0;
    const double s = secondsOf([&] {
      std::vector<char> buffer(1 << 20);
      oursFound = rawScan(image, [&](TRawVolumeItem& item) {
        std::ofstream out(outOurs + "/" + item.Name, std::ios::binary);
        for (int64_t at = 0; at < item.getFileSize();) {
          const int32_t n = item.readFileAt(buffer.data(), static_cast<int32_t>(buffer.size()), at);
          if (n <= 0) break;
          out.write(buffer.data(), n);
          at += n;
        }
      });
    });
    ours += s;
    state.SetIterationTime(s);
    theirs += secondsOf([&] {
      runQuiet({"photorec", "/d", outTheirs + "/recup", "/cmd", image,
           "partition_none,fileopt,everything,disable,jpg,enable,zip,enable,wholespace,search"});
    });
    oursIdentical = theirsIdentical = theirsFound = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outOurs))
      if (e.is_regular_file()) oursIdentical += sources.count(fileBytes(e.path().string()));
    for (const auto& e : std::filesystem::recursive_directory_iterator(outTheirs)) {
      if (!e.is_regular_file()) continue;
      const std::string ext = e.path().extension().string();
      if (ext != ".jpg" && ext != ".zip") continue;
      ++theirsFound;
      theirsIdentical += sources.count(fileBytes(e.path().string()));
    }
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["photorec_s"] = theirs / n;
  state.counters["time_ratio"] = ours / theirs;
  state.counters["ours_found"] = static_cast<double>(oursFound);
  state.counters["ours_identical"] = static_cast<double>(oursIdentical);
  state.counters["photorec_found"] = static_cast<double>(theirsFound);
  state.counters["photorec_identical"] = static_cast<double>(theirsIdentical);
  state.counters["sources"] = static_cast<double>(sources.size());
}
BENCHMARK(BM_CarveVsPhotorec)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// What one side of BM_CorpusVsPhotorec made of one type.
struct TypeCount {
  int64_t files = 0, exact = 0, over = 0, shortened = 0, missed = 0, falseFiles = 0;
  int64_t sourceBytes = 0, written = 0;
};

struct CorpusLine {
  int64_t start = 0, length = 0;
  std::string type, source;
  bool cut = false;
};

// Files saved by one side: start byte -> path.
using SavedFiles = std::map<int64_t, std::string>;

// Counts one side's saved files against the manifest, by the type named there
// ("cut:" before the type of a file cut by another); false files go to the row of their own extension.
std::map<std::string, TypeCount> countAgainst(const std::vector<CorpusLine>& lines, const std::string& sourceDir,
                                              SavedFiles saved) {
  std::map<std::string, TypeCount> rows;
  for (const CorpusLine& l : lines) {
    TypeCount& row = rows[(l.cut ? "cut:" : "") + l.type];
    ++row.files;
    std::string expected = fileBytes(sourceDir + "/" + l.source);
    row.sourceBytes += static_cast<int64_t>(expected.size());
    auto it = saved.find(l.start);
    if (it == saved.end()) {
      ++row.missed;
      continue;
    }
    const std::string got = fileBytes(it->second);
    row.written += static_cast<int64_t>(got.size());
    if (got == expected)
      ++row.exact;
    else if (got.size() > expected.size())
      ++row.over;
    else
      ++row.shortened;
    saved.erase(it);
  }
  for (const auto& [start, path] : saved) {
    const std::string ext = std::filesystem::path(path).extension().string();
    TypeCount& row = rows["false" + ext];
    ++row.falseFiles;
    row.written += static_cast<int64_t>(std::filesystem::file_size(path));
  }
  return rows;
}

// The start of a file PhotoRec saved: "f<sector>[_name].<ext>", sectors of 512 bytes.
int64_t photorecStart(const std::string& name) {
  if (name.size() < 2 || name[0] != 'f') return -1;
  int64_t sector = 0;
  size_t i = 1;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) sector = sector * 10 + (name[i] - '0');
  return i == 1 ? -1 : sector * 512;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// BM_CorpusVsPhotorec: the corpus of every type the raw scan recognises
// (bench/carve_bench_image.sh <folder> corpus; VANTREL_CARVE_COPIES copies
// of each variant, default 40, the whole VANTREL_CARVE_REPEATS times, default
// 1; or, with VANTREL_CARVE_CORPUS=<folder>, the image of distinct files
// made before by bench/carve_bench_image.sh <folder> distinct) carved and
// saved by our raw scan and by
// `photorec /cmd` (every file type enabled) in turn, A B A B, three times,
// with a sync before each side.
// Prints per type, for both: files, exact, over, short, missed, false files,
// bytes written against the sources' bytes; counters: the totals,
// "time_ratio", ours over PhotoRec's, of the medians of the wall times, and
// "ours_save_s", the median of our save's share of ours.
void BM_CorpusVsPhotorec(benchmark::State& state) {
  const std::string dir = std::string(VANTREL_BINARY_DIR) + "/bench/carvedata";
  const char* distinct = std::getenv("VANTREL_CARVE_CORPUS");
  const std::string corpusDir = distinct ? std::string(distinct) : dir + "/corpus";
  const std::string image = corpusDir + "/bench.img";
  const char* copies = std::getenv("VANTREL_CARVE_COPIES");
  const char* repeats = std::getenv("VANTREL_CARVE_REPEATS");
  if (distinct && !std::filesystem::exists(image)) {
    state.SkipWithError((image + " is missing: run bench/carve_bench_image.sh " + distinct + " distinct").c_str());
    return;
  }
  if (!std::filesystem::exists(image) &&
      runQuiet({"bash", std::string(VANTREL_SOURCE_DIR) + "/bench/carve_bench_image.sh", dir, "corpus",
                copies ? copies : "40", repeats ? repeats : "1"}) != 0) {
    state.SkipWithError("bench/carve_bench_image.sh corpus failed");
    return;
  }
  if (runQuiet({"photorec", "/version"}) < 0) {
    state.SkipWithError("photorec is missing (package testdisk; scripts/setup installs it)");
    return;
  }
  std::vector<CorpusLine> lines;
  {
    std::istringstream in(fileBytes(corpusDir + "/bench.manifest"));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream f(line);
      CorpusLine l;
      std::string field, name, kind;
      std::getline(f, field, '\t');
      l.start = std::stoll(field);
      std::getline(f, field, '\t');
      l.length = std::stoll(field);
      std::getline(f, name, '\t');
      std::getline(f, l.type, '\t');
      std::getline(f, kind, '\t');
      std::getline(f, l.source, '\t');
      l.cut = kind != "exact";
      lines.push_back(l);
    }
  }
  runQuiet({"dd", "if=" + image, "of=/dev/null", "bs=1M"});
  const std::string outOurs = kDataFolder + "/corpus-ours", outTheirs = kDataFolder + "/corpus-photorec";
  std::vector<double> oursTimes, oursSaveTimes, theirsTimes;
  SavedFiles oursSaved, theirsSaved;
  for (auto _ : state) {
    std::filesystem::remove_all(outOurs);
    std::filesystem::remove_all(outTheirs);
    std::filesystem::create_directories(outOurs);
    std::filesystem::create_directories(outTheirs);
    oursSaved.clear();
    theirsSaved.clear();
    // Each side starts with no dirty pages of the other's gigabytes (or of the
    // removals) still to be written back: neither pays for the other's writes.
    runQuiet({"sync"});
    // The user's path: the engine's scan, then the engine's save of every found file.
    double saveSeconds = 0;
    const double s = secondsOf([&] { rawScan(image, {}, outOurs, &oursSaved, &saveSeconds); });
    oursTimes.push_back(s);
    oursSaveTimes.push_back(saveSeconds);
    state.SetIterationTime(s);
    runQuiet({"sync"});
    theirsTimes.push_back(secondsOf([&] {
      runQuiet({"photorec", "/d", outTheirs + "/recup", "/cmd", image,
                "partition_none,fileopt,everything,enable,wholespace,search"});
    }));
    std::printf("round %zu: ours %.2f s (scan %.2f s, save %.2f s), photorec %.2f s\n", oursTimes.size(), s,
                s - saveSeconds, saveSeconds, theirsTimes.back());
    std::fflush(stdout);
    for (const auto& e : std::filesystem::recursive_directory_iterator(outTheirs)) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      if (name == "report.xml") continue;
      const int64_t start = photorecStart(name);
      if (start >= 0) theirsSaved[start] = e.path().string();
    }
  }
  const auto ours = countAgainst(lines, corpusDir + "/sources", oursSaved);
  const auto theirs = countAgainst(lines, corpusDir + "/sources", theirsSaved);
  std::set<std::string> types;
  for (const auto& [t, row] : ours) types.insert(t);
  for (const auto& [t, row] : theirs) types.insert(t);
  TypeCount totalOurs, totalTheirs;
  std::printf("\n%-30s %6s | %6s %5s %5s %6s %5s %9s | %6s %5s %5s %6s %5s %9s | %9s\n", "type", "files", "exact",
              "over", "short", "missed", "false", "written", "PR-ex", "over", "short", "missed", "false", "written",
              "sources");
  for (const std::string& t : types) {
    const TypeCount o = ours.count(t) ? ours.at(t) : TypeCount{};
    const TypeCount p = theirs.count(t) ? theirs.at(t) : TypeCount{};
    std::printf("%-30s %6lld | %6lld %5lld %5lld %6lld %5lld %9lld | %6lld %5lld %5lld %6lld %5lld %9lld | %9lld\n",
                t.c_str(), static_cast<long long>(std::max(o.files, p.files)), static_cast<long long>(o.exact),
                static_cast<long long>(o.over), static_cast<long long>(o.shortened), static_cast<long long>(o.missed),
                static_cast<long long>(o.falseFiles), static_cast<long long>(o.written),
                static_cast<long long>(p.exact), static_cast<long long>(p.over), static_cast<long long>(p.shortened),
                static_cast<long long>(p.missed), static_cast<long long>(p.falseFiles),
                static_cast<long long>(p.written), static_cast<long long>(std::max(o.sourceBytes, p.sourceBytes)));
    for (auto [total, row] : {std::pair{&totalOurs, o}, std::pair{&totalTheirs, p}}) {
      total->files += row.files;
      total->exact += row.exact;
      total->over += row.over;
      total->shortened += row.shortened;
      total->missed += row.missed;
      total->falseFiles += row.falseFiles;
      total->written += row.written;
      total->sourceBytes += row.sourceBytes;
    }
  }
  std::fflush(stdout);
  const double oursMedian = median(oursTimes), theirsMedian = median(theirsTimes);
  state.counters["files"] = static_cast<double>(totalOurs.files);
  state.counters["ours_exact"] = static_cast<double>(totalOurs.exact);
  state.counters["ours_exact_pct"] = 100.0 * static_cast<double>(totalOurs.exact) / static_cast<double>(totalOurs.files);
  state.counters["ours_false"] = static_cast<double>(totalOurs.falseFiles);
  state.counters["ours_written_pct"] =
      100.0 * static_cast<double>(totalOurs.written) / static_cast<double>(totalOurs.sourceBytes);
  state.counters["photorec_exact"] = static_cast<double>(totalTheirs.exact);
  state.counters["photorec_false"] = static_cast<double>(totalTheirs.falseFiles);
  state.counters["photorec_written_pct"] =
      100.0 * static_cast<double>(totalTheirs.written) / static_cast<double>(totalTheirs.sourceBytes);
  state.counters["ours_s"] = oursMedian;
  state.counters["ours_save_s"] = median(oursSaveTimes);
  state.counters["photorec_s"] = theirsMedian;
  state.counters["time_ratio"] = oursMedian / theirsMedian;
}
BENCHMARK(BM_CorpusVsPhotorec)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
