// The user's path beside the open peer doing the same job, in turn (A B A B),
// on the images of bench/make_bench_images.sh (run it first):
//
//   bench/make_bench_images.sh build-rel/bench/images
//   taskset -c 0,1 build-rel/bench/bench_userpath
//
// Every benchmark checks its result against the peer's before it times
// anything, and reports "ratio": the median of our times over the median of
// the peer's (below 1: faster than the peer).
//
// BM_BrowseVsFls/<image>: the disk manager lists the image, the engine
//   selects and automounts it, and every folder is read as the result views
//   read it (folder tree and file list); the peer is `fls -r -p`. Checked:
//   the same paths as fls lists, path for path (allocated entries, the file
//   system's own files left out).
// BM_SaveAllVsTskRecover/<image>: the same opening, then the engine saves
//   every item of the volume; the peer is `tsk_recover -a`. Checked: the
//   same files with the same bytes. Also reported: the bytes each side reads
//   per byte it saves (read_per_saved, peer_read_per_saved).
// BM_SaveLargeFileVsCp: the engine saves the 2 GiB file of a FAT32 image
//   (opened as above); the peer is `cp` of the same 2 GiB as a plain file.
//   Checked: the saved file holds the bytes of the original.
// BM_RawScanVsDd/<image>: a lost-files scan with the raw signature analysers
//   (all of them) over 1 GiB of zeros or of random bytes; the peer is
//   `dd bs=128K` of the same page-cached image. Checked: the scan covered the
//   whole image, and found nothing in the zeros.
#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>

#include "bench/userpath.h"

using namespace vantrel;
using namespace vantrel::bench;

namespace {

constexpr int kRounds = 5;

const char* const kBrowseImages[] = {"ntfs60k.img", "ntfs3.img", "exfat.img", "card13500.img"};
const char* const kSaveAllImages[] = {"ntfs60k.img", "card13500.img", "ntfsmix.img"};

// The user's files on the volume as the views show them (not deleted, not the file system's own).
std::set<std::string> browsedPaths(TUserSession& session) {
  std::map<std::string, TVolumeItem*> items;
  session.walk(items);
  std::set<std::string> paths;
  for (const auto& [path, item] : items)
    if (!item->isDeleted() && !isSystemPath(path)) paths.insert(path);
  return paths;
}

void BM_BrowseVsFls(benchmark::State& state) {
  state.SetLabel(kBrowseImages[state.range(0)]);
  const std::string image = imageOrSkip(state, kBrowseImages[state.range(0)]);
  if (image.empty()) return;
  {
    TUserSession session;
    if (!session.open(image)) {
      state.SkipWithError("the image does not open and mount on the user's path");
      return;
    }
    std::map<std::string, TListedPath> listed;
    if (!flsPaths(image, 0, listed, false)) {
      state.SkipWithError("fls failed");
      return;
    }
    std::set<std::string> peer;
    for (const auto& [path, entry] : listed) peer.insert(path);
    const std::string diff = pathDifferences(browsedPaths(session), peer);
    if (!diff.empty()) {
      state.SkipWithError(("the walk differs from fls: " + diff).c_str());
      return;
    }
    state.counters["items"] = static_cast<double>(peer.size());
  }
  for (auto _ : state) {
    TPairedTimes times;
    const bool ok = runPaired(
        kRounds,
        [&] {
          TUserSession session;
          return session.open(image) && session.countAll() > 0;
        },
        [&] { return runTo({"fls", "-r", "-p", image}, "") == 0; }, times);
    if (!ok) state.SkipWithError("a round failed");
    reportPaired(state, times);
  }
}
BENCHMARK(BM_BrowseVsFls)->DenseRange(0, 3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Saves every item under the volume's root into folder; false when anything failed.
bool saveAll(TUserSession& session, const std::string& folder) {
  TRecovery& engine = session.engine();
  TVolumeItem* root = engine.getRootItem();
  if (!root) return false;
  if (root->needsChildren()) root->addChildren(0);
  TVolumeItemList list;
  for (uint32_t i = 0; i < root->children.count(); ++i) {
    TVolumeItem* child = root->children.get(i);
    if (!isSystemPath(child->getName())) list.push(child);
  }
  engine.FSavePath = folder;
  engine.doSave(list);
  return engine.FSaveParams->errorCounter == 0;
}

void BM_SaveAllVsTskRecover(benchmark::State& state) {
  state.SetLabel(kSaveAllImages[state.range(0)]);
  const std::string image = imageOrSkip(state, kSaveAllImages[state.range(0)]);
  if (image.empty()) return;
  const std::string ours = benchImagesFolder() + "/saved-ours", peer = benchImagesFolder() + "/saved-peer";
  const auto clean = [&] {
    removeFolder(ours);
    removeFolder(peer);
    ::sync();
  };
  const auto saveOurs = [&] {
    TUserSession session;
    return session.open(image) && saveAll(session, ours);
  };
  const auto savePeer = [&] { return runTo({"tsk_recover", "-a", image, peer}, "") == 0; };
  clean();
  // The checking round also counts what each side reads from the image (all
  // read calls; the image is nearly all of them) for every byte it saves.
  const int64_t readBefore = processReadBytes(0);
  const bool oursSaved = saveOurs();
  const int64_t oursRead = processReadBytes(0) - readBefore;
  int64_t peerRead = -1;
  if (!oursSaved || runTo({"tsk_recover", "-a", image, peer}, "", &peerRead) != 0) {
    state.SkipWithError("the save or tsk_recover failed");
    return;
  }
  const std::string diff = compareOutputs(ours, peer);
  if (!diff.empty()) {
    state.SkipWithError(("the saved files differ from tsk_recover's: " + diff).c_str());
    return;
  }
  const std::set<std::string> saved = filesBelow(ours);
  double savedBytes = 0;
  for (const std::string& rel : saved) savedBytes += static_cast<double>(std::filesystem::file_size(ours + "/" + rel));
  state.counters["files"] = static_cast<double>(saved.size());
  if (savedBytes > 0 && readBefore >= 0 && peerRead >= 0) {
    state.counters["read_per_saved"] = static_cast<double>(oursRead) / savedBytes;
    state.counters["peer_read_per_saved"] = static_cast<double>(peerRead) / savedBytes;
  }
  for (auto _ : state) {
    TPairedTimes times;
    if (!runPaired(3, saveOurs, savePeer, times, clean)) state.SkipWithError("a round failed");
    reportPaired(state, times);
  }
  clean();
}
BENCHMARK(BM_SaveAllVsTskRecover)->DenseRange(0, 2)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SaveLargeFileVsCp(benchmark::State& state) {
  const std::string image = imageOrSkip(state, "fat2g.img");
  const std::string original = image.empty() ? image : imageOrSkip(state, "big2g.bin");
  if (original.empty()) return;
  const std::string ours = benchImagesFolder() + "/large-ours", peer = benchImagesFolder() + "/large-peer";
  const auto clean = [&] {
    removeFolder(ours);
    removeFolder(peer);
    std::filesystem::create_directories(peer);
    ::sync();
  };
  const auto saveOurs = [&] {
    TUserSession session;
    if (!session.open(image)) return false;
    TVolumeItem* root = session.engine().getRootItem();
    if (root->needsChildren()) root->addChildren(0);
    TVolumeItem* big = root->findChild("BIG.BIN");
    if (!big) return false;
    TVolumeItemList list;
    list.push(big);
    session.engine().FSavePath = ours;
    session.engine().doSave(list);
    return session.engine().FSaveParams->errorCounter == 0;
  };
  const auto copyPeer = [&] { return runTo({"cp", original, peer + "/BIG.BIN"}, "") == 0; };
  clean();
  if (!saveOurs() || !sameBytes(ours + "/BIG.BIN", original)) {
    state.SkipWithError("the saved file is not the original");
    return;
  }
  for (auto _ : state) {
    TPairedTimes times;
    if (!runPaired(3, saveOurs, copyPeer, times, clean)) state.SkipWithError("a round failed");
    reportPaired(state, times, 2.0 * (1 << 30));
  }
  clean();
  removeFolder(peer);
}
BENCHMARK(BM_SaveLargeFileVsCp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

const char* const kRawImages[] = {"zero1g.img", "random1g.img"};

void BM_RawScanVsDd(benchmark::State& state) {
  const bool zeros = state.range(0) == 0;
  state.SetLabel(kRawImages[state.range(0)]);
  const std::string image = imageOrSkip(state, kRawImages[state.range(0)]);
  if (image.empty()) return;
  const auto dd = [&] { return runTo({"dd", "if=" + image, "of=/dev/null", "bs=128K"}, "") == 0; };
  int64_t found = -1;
  const auto scan = [&] {
    TUserSession session;
    if (!session.select(image)) return false;
    TRecovery& engine = session.engine();
    engine.FAvailableFileSystems = FileSystemBit(fsRaw);
    engine.FScanType = scanLostFiles;
    engine.doScan();
    TVolumeItem* root = engine.getRootItem();
    found = root ? root->getChildrenCount(true) : -1;
    return engine.FScanEngineBlock == engine.FScanEngineBlockCount && engine.FScanEngineBlockCount > 0;
  };
  dd();  // the page cache holds the image
  if (!scan() || (zeros && found != 0)) {
    state.SkipWithError("the raw scan did not cover the image, or found files in zeros");
    return;
  }
  for (auto _ : state) {
    TPairedTimes times;
    if (!runPaired(kRounds, scan, dd, times)) state.SkipWithError("a round failed");
    reportPaired(state, times, static_cast<double>(1 << 30));
  }
}
BENCHMARK(BM_RawScanVsDd)->DenseRange(0, 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
