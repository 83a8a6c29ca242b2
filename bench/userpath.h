// The path a user takes, for the benchmarks that time it beside a peer
// program: an image opened through the disk manager, selected and
// automounted by the engine, every folder walked as the result views walk it
// (the folder tree for folders, the file list for each folder's rows), files
// saved through the engine's save. Beside it: the peer's own listing or
// output to check the result against, and a runner that times the two in
// turn, A B A B, so that both see the same machine load.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/volumemodel.h"
#include "engine/volumes.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fs/ntfs/ntfsvolume.h"
#include "rawscan/rawanalyser.h"
#include "tests/common/quietlistener.h"

extern char** environ;

namespace vantrel::bench {

// The folder bench/make_bench_images.sh filled: VANTREL_BENCH_IMAGES, or
// bench/images in the build folder.
inline std::string benchImagesFolder() {
  if (const char* given = std::getenv("VANTREL_BENCH_IMAGES")) return given;
  return std::string(VANTREL_BINARY_DIR) + "/bench/images";
}

// The image of that folder, or empty with why when the script has not made it.
inline std::string benchImage(const std::string& name, std::string& why) {
  const std::string path = benchImagesFolder() + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return path;
  why = path + " is missing: run bench/make_bench_images.sh " + benchImagesFolder() + " first";
  return {};
}

// benchImage, or the benchmark skipped with the reason (empty then).
inline std::string imageOrSkip(benchmark::State& state, const std::string& name) {
  std::string why;
  std::string image = benchImage(name, why);
  if (image.empty()) state.SkipWithError(why.c_str());
  return image;
}

// The readers and the raw analyser, registered as the program registers them; once.
inline void registerReadersAsTheProgram() {
  static const bool done = [] {
    InitItemStatusNames();
    ClearFileSystemRegistry();
    SetReaderRegistration(TReaderModule::exFAT, &exfatvolume::registerFS);
    SetReaderRegistration(TReaderModule::FAT, &fat::registerFS);
    raw::registerFS();
    SetReaderRegistration(TReaderModule::NTFS, &ntfsvolume::registerFS);
    registerFileSystems();
    return true;
  }();
  (void)done;
}

// --- A and B in turn ------------------------------------------------------------

struct TPairedTimes {
  std::vector<double> ours, peer;  // seconds per round
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  double oursMedian() const { return median(ours); }
  double peerMedian() const { return median(peer); }
};

// Rounds of ours then the peer (A B A B ...); false as soon as either fails.
// before, when given, runs untimed ahead of each of the two (removing an
// output folder, say).
inline bool runPaired(int rounds, const std::function<bool()>& ours, const std::function<bool()>& peer,
                      TPairedTimes& times, const std::function<void()>& before = {}) {
  for (int r = 0; r < rounds; ++r) {
    bool ok = true;
    if (before) before();
    times.ours.push_back(secondsOf([&] { ok = ours(); }));
    if (!ok) return false;
    if (before) before();
    times.peer.push_back(secondsOf([&] { ok = peer(); }));
    if (!ok) return false;
  }
  return true;
}

// The counters every paired benchmark reports: the medians in milliseconds
// and "ratio", our median time over the peer's (below 1: faster than the
// peer; 0.1 is ten times faster). Throughput counters, when bytes is given.
inline void reportPaired(benchmark::State& state, const TPairedTimes& times, double bytes = 0) {
  const double ours = times.oursMedian(), peer = times.peerMedian();
  state.SetIterationTime(ours);
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["peer_ms"] = peer * 1e3;
  state.counters["ratio"] = peer > 0 ? ours / peer : 0;
  state.counters["rounds"] = static_cast<double>(times.ours.size());
  if (bytes > 0) {
    state.counters["ours_GBps"] = ours > 0 ? bytes / ours / 1e9 : 0;
    state.counters["peer_GBps"] = peer > 0 ? bytes / peer / 1e9 : 0;
  }
}

// --- the user's path ----------------------------------------------------------------

// One image as the user opens it: the disk manager lists it (finding its
// partitions, automounting a bare volume), the engine selects it (its first
// partition when it has partitions) and opens it as a volume.
class TUserSession {
 public:
  TUserSession() {
    registerReadersAsTheProgram();
    engine_ = std::make_unique<TRecovery>();
    engine_->setListener(&listener_);
  }
  ~TUserSession() {
    engine_->setDisk(nullptr);
    engine_->setListener(nullptr);
    engine_.reset();
    manager_.reset();
  }

  // Lists and selects the image; false when the disk manager refuses it.
  bool select(const std::string& image) {
    manager_ = std::make_unique<TDiskManager>();
    TDisk* disk = manager_->addImageDisk(image, true, false);
    if (!disk) return false;
    if (disk->getPartitionCount() > 0) disk = disk->getPartition(0);
    return disk && engine_->setDisk(disk);
  }
  // select, then the engine's automount of the selection, as browsing starts.
  bool open(const std::string& image) {
    if (!select(image)) return false;
    engine_->openDiskAsVolume(true, true);
    return engine_->FVolume && engine_->FVolume->hasFlag(flag_mountSuccess) && engine_->getRootItem();
  }

  // Every item below the root with its path ("folder/name"), read as the
  // views read it: the folder tree asks each folder for its folder children,
  // the file list for each folder's rows (which sorts the folder).
  void walk(std::map<std::string, TVolumeItem*>& out) { walkFolder(engine_->getRootItem(), "", &out, 0, nullptr); }
  // The number of items walk visits, without keeping their paths (the views
  // build no path strings, so the timed walk does not either).
  int64_t countAll() {
    int64_t n = 0;
    walkFolder(engine_->getRootItem(), "", nullptr, 0, &n);
    return n;
  }

  TRecovery& engine() { return *engine_; }

 private:
  // Into out (paths kept) or count (items counted), whichever is given.
  void walkFolder(TVolumeItem* folder, const std::string& path, std::map<std::string, TVolumeItem*>* out,
                  int depth, int64_t* count) {
    if (!folder || depth > 64) return;
    TVolumeTreeModel tree(engine_.get());
    const int32_t folders = tree.getChildCount(folder);
    TVolumeTableModel table(engine_.get(), nullptr, folder);
    for (int32_t row = 0; row < table.getRowCount(); ++row)
      if (auto* item = dynamic_cast<TVolumeItem*>(table.getItem(row))) {
        if (out) out->emplace(path + item->getName(), item);
        if (count) ++*count;
      }
    for (int32_t i = 0; i < folders; ++i)
      if (auto* child = dynamic_cast<TVolumeItem*>(tree.getChild(folder, i)))
        walkFolder(child, out ? path + child->getName() + "/" : std::string(), out, depth + 1, count);
  }

  vantrel::testing::QuietListener listener_;
  std::unique_ptr<TDiskManager> manager_;
  std::unique_ptr<TRecovery> engine_;
};

// --- checking against the peer ---------------------------------------------------------

// Whether a path names one of the file system's own files (NTFS "$MFT",
// The Sleuth Kit's "$OrphanFiles" and "$FAT1"): the user's files are compared.
inline bool isSystemPath(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    if (start < path.size() && path[start] == '$') return true;
    const size_t slash = path.find('/', start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

struct TListedPath {
  bool folder = false;
  bool deleted = false;
};

// fls -r -p of the image (at a sector offset when not 0), parsed: path -> kind.
// Volume labels, "." and ".." and system paths are left out.
inline bool flsPaths(const std::string& image, int64_t sectorOffset, std::map<std::string, TListedPath>& out,
                     bool withDeleted) {
  const std::string listing = benchImagesFolder() + "/.fls-listing.txt";
  std::vector<std::string> args = {"fls", "-r", "-p"};
  if (sectorOffset > 0) args.insert(args.end(), {"-o", std::to_string(sectorOffset)});
  if (!withDeleted) args.push_back("-u");
  args.push_back(image);
  if (runTo(args, listing) != 0) return false;
  std::FILE* f = std::fopen(listing.c_str(), "re");
  if (!f) return false;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    const size_t tab = s.find(":\t");
    if (tab == std::string::npos) continue;
    const std::string head = s.substr(0, tab), path = s.substr(tab + 2);
    if (path.find("(Volume Label Entry)") != std::string::npos || isSystemPath(path)) continue;
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (name == "." || name == "..") continue;
    TListedPath entry;
    entry.folder = head.size() >= 3 && head[2] == 'd';
    entry.deleted = head.find(" * ") != std::string::npos;
    out[path] = entry;
  }
  std::fclose(f);
  ::unlink(listing.c_str());
  return true;
}

// The differences of two path sets, a few of each side, for an error text; empty when equal.
inline std::string pathDifferences(const std::set<std::string>& ours, const std::set<std::string>& peer) {
  constexpr size_t kShown = 3;
  std::vector<std::string> onlyOurs, onlyPeer;
  std::set_difference(ours.begin(), ours.end(), peer.begin(), peer.end(), std::back_inserter(onlyOurs));
  std::set_difference(peer.begin(), peer.end(), ours.begin(), ours.end(), std::back_inserter(onlyPeer));
  if (onlyOurs.empty() && onlyPeer.empty()) return {};
  std::string text = std::to_string(onlyOurs.size()) + " paths only ours, " + std::to_string(onlyPeer.size()) +
                     " only the peer's";
  for (size_t i = 0; i < std::min<size_t>(kShown, onlyOurs.size()); ++i) text += "; ours: " + onlyOurs[i];
  for (size_t i = 0; i < std::min<size_t>(kShown, onlyPeer.size()); ++i) text += "; peer: " + onlyPeer[i];
  return text;
}

// Relative paths of the regular files below a folder, system paths left out.
inline std::set<std::string> filesBelow(const std::string& folder) {
  std::set<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(it->path(), folder).string();
    if (!isSystemPath(rel)) files.insert(rel);
  }
  return files;
}

// Whether two files hold the same bytes.
inline bool sameBytes(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rbe");
  std::FILE* fb = std::fopen(b.c_str(), "rbe");
  bool same = fa && fb;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    const size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    const size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    same = na == nb && std::equal(ba.begin(), ba.begin() + static_cast<std::ptrdiff_t>(na), bb.begin());
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

// Two output folders compared: the same files, path for path, with the same
// bytes; a description of the first differences, empty when they agree.
inline std::string compareOutputs(const std::string& ours, const std::string& peer) {
  const std::set<std::string> a = filesBelow(ours), b = filesBelow(peer);
  std::string diff = pathDifferences(a, b);
  if (!diff.empty()) return diff;
  if (a.empty()) return "no file was saved";
  for (const std::string& rel : a)
    if (!sameBytes(ours + "/" + rel, peer + "/" + rel)) return "different bytes in " + rel;
  return {};
}

inline void removeFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace vantrel::bench
