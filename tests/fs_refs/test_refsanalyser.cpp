// The ReFS analyser through the engine's scans, on images of our own writer
// (format-conformance tests: no other ReFS writer exists on this machine).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/memorydisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/scandatamanager.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/refs/refsanalyser.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/scansessions.h"
#include "tests/common/tempdir.h"
#include "tests/fs_refs/refstestutil.h"

namespace vantrel {
namespace {

using namespace refstest;

// What the analyser saw; the plan may cancel the scan once it passed an offset.
struct ScanPlan {
  // Negative means no cancelling. The analyser sets it back to -1 once it has fired, so a plan
  // cancels at most once.
  int64_t cancelAt = -1;
  // The engine's offset at the start of each analyser call, in call order. A jump back on the disk
  // therefore shows as a smaller value after a larger one.
  std::vector<int64_t> offsets;
  std::atomic<bool> cancelNow{false};
};

class PlannedAnalyser : public TReFSAnalyser {
 public:
  PlannedAnalyser(TRecovery* engine, ScanPlan& plan) : TReFSAnalyser(engine), plan_(plan) {}
  void scan() override {
    // Recorded before the base class runs, because the base scan may move the engine's offset. The
    // check below reads the offset again afterwards for the same reason.
    plan_.offsets.push_back(engine->scanDiskOfs);
    TReFSAnalyser::scan();
    if (plan_.cancelAt >= 0 && engine->scanDiskOfs >= plan_.cancelAt) {
      plan_.cancelNow = true;
      engine->FStatTimer.setStamps(0, 0);
      plan_.cancelAt = -1;
    }
  }

 private:
  ScanPlan& plan_;
};

// One scan set up from registry to engine. It clears the global file system registry on entry and
// on exit, so two of these must not be alive together. Members are destroyed in reverse order, the
// engine before the disk and listener it points to. Volumes and items taken from the engine must
// be read while this object lives.
struct ReFSScan {
  ReFSScan(std::unique_ptr<TMemoryDisk> d, TScanType type, ScanPlan& plan)
      : listener(plan.cancelNow), disk(std::move(d)) {
    // Drops a request left over from an earlier scan with the same plan.
    plan.cancelNow = false;
    ClearFileSystemRegistry();
    // As the program does: the exFAT reader gives the scan its volume when nothing mounts.
    exfatvolume::registerFS();
    refsvolume::registerFS();
    // The factory keeps the plan by reference, so the plan must outlive this object; the tests
    // declare it first.
    RegisterAnalyserClass(fsReFS, [&plan](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
      return std::make_unique<PlannedAnalyser>(engine, plan);
    });
    disk->setWhole(true);
    engine.setListener(&listener);
    // EXPECT rather than ASSERT: a fatal assertion returns from the function, which googletest
    // does not allow in a constructor.
    EXPECT_TRUE(engine.setDisk(disk.get()));
    engine.FAvailableFileSystems = FileSystemBit(fsReFS);
    engine.FScanType = type;
  }
  ~ReFSScan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
  vantrel::testing::CancellingListener listener;
  std::unique_ptr<TMemoryDisk> disk;
  TRecovery engine;
};

// Path -> "size:hash" (files) or "folder" of everything below root, folders opened as a view opens them.
std::map<std::string, std::string> listing(TVolumeItem* root) {
  // Maps each path to a borrowed item pointer. Two items with the same path collapse into the one
  // collected last.
  std::map<std::string, TVolumeItem*> all;
  collect(root, "", all);
  std::map<std::string, std::string> out;
  // A read that stops early gives a shorter string and thus another digest, so read failures show
  // up as mismatches. The digests use std::hash and are comparable only within one run of the
  // program.
  for (auto& [path, item] : all) out[path] = item->isContainer() ? "folder" : digest(readAll(item));
  return out;
}

int readerProblems(const vantrel::testing::LogCapture& log) {
  int n = 0;
  for (const auto& [level, text] : log.lines())
    if ((level == TLogLevel::WARNING || level == TLogLevel::ERROR) &&
        text.find("ReFS") != std::string::npos)
      ++n;
  return n;
}

// The standard image at 1 MiB of a disk, optionally inside a partition.
std::unique_ptr<TMemoryDisk> diskWithVolumeAt1MiB(const StandardImage& img, bool partition) {
  std::vector<uint8_t> bytes(1 << 20, 0);
  bytes.insert(bytes.end(), img.bytes.begin(), img.bytes.end());
  // 256 KiB of zeros follow the volume, so its end and the end of the disk differ and a wrong
  // length can be noticed.
  bytes.resize(bytes.size() + (256 << 10), 0);
  auto disk = std::make_unique<TMemoryDisk>(std::move(bytes));
  if (partition) {
    // The last block is inclusive. The image has 400 * 16384 = 6553600 bytes, or 12800 sectors, so
    // the partition spans 2048 to 14847.
    EXPECT_TRUE(disk->addPartition(std::make_unique<TPartition>(
        "p1", disk.get(), 2048, 2048 + static_cast<int64_t>(img.bytes.size()) / 512 - 1)));
  }
  return disk;
}

std::string orphanName(TVolumeItem* root) {
  // Looks only at children already loaded, so the root has to be listed first. The answer is empty
  // when no name starts with the prefix.
  for (uint32_t i = 0; i < root->children.count(); ++i)
    if (root->children.get(i)->Name.rfind("reFS_", 0) == 0) return root->children.get(i)->Name;
  return {};
}

TEST(ReFSAnalyser, LostFilesScanOfAMountingDiskRebuildsOneVolume) {
  const StandardImage img = makeStandardImage();
  ScanPlan plan;
  vantrel::testing::LogCapture log;
  ReFSScan scan(std::make_unique<TMemoryDisk>(img.bytes), scanLostFiles, plan);
  scan.engine.doScan();
  ASSERT_EQ(scan.engine.FVolumes.size(), 1u);
  TVolume* v = scan.engine.FVolumes[0].get();
  EXPECT_EQ(v->Name, "ReFS Volume: TestVol");  // the only volume: no number
  TVolumeItem* root = v->RootItem();
  ASSERT_NE(root, nullptr);
  const auto tree = listing(root);
  // The folders whose parent is the root, path for path with their files (deleted ones too).
  std::map<std::string, std::string> want = {{"Docs", "folder"}, {"Pictures", "folder"}, {"Lost", "folder"}};
  // Files directly in the root have no slash in their path and are left out, as is the stray
  // folder. What remains is three folders and five files.
  for (const auto* files : {&img.files, &img.deleted, &img.scanOnly})
    for (const auto& [path, bytes] : *files)
      if (path.find('/') != std::string::npos && path.rfind("Stray/", 0) != 0) want[path] = digest(bytes);
  const std::string orphans = orphanName(root);
  // Needed before the filter below: an empty prefix matches every path and would leave nothing to
  // compare.
  ASSERT_FALSE(orphans.empty());
  std::map<std::string, std::string> top;
  for (const auto& [path, what] : tree)
    if (path.rfind(orphans, 0) != 0) top[path] = what;
  EXPECT_EQ(top, want);
  // The table whose parent is unknown is an orphan. (The root's own tables,
  // object id 0x600, are no folder tables a scan collects.)
  EXPECT_EQ(tree.count(orphans + "/Stray/stray.txt"), 1u);
  EXPECT_EQ(readerProblems(log), 0) << log.dump();
}

TEST(ReFSAnalyser, LostFilesWithTheBootSectorZeroedGoesBackToTheVolumeStart) {
  StandardOptions o;
  o.zeroBootSector = true;
  const StandardImage img = makeStandardImage(o);
  ScanPlan plan;
  vantrel::testing::LogCapture log;
  ReFSScan scan(diskWithVolumeAt1MiB(img, true), scanLostFiles, plan);
  scan.engine.doScan();
  ASSERT_EQ(scan.engine.FVolumes.size(), 1u);
  TVolume* v = scan.engine.FVolumes[0].get();
  EXPECT_EQ(v->DiskOffset, 1 << 20);
  // Found by its partition-offset block, the scan went back to the volume's start.
  const int64_t pombAt = (1 << 20) + 30 * kBlock;
  // The second search starts at this hit, so a visit to the volume start before the block at 30
  // was reached does not satisfy the test.
  auto first = std::find(plan.offsets.begin(), plan.offsets.end(), pombAt);
  ASSERT_NE(first, plan.offsets.end());
  EXPECT_NE(std::find(first, plan.offsets.end(), int64_t{1} << 20), plan.offsets.end());
  EXPECT_TRUE(log.contains("Volume found without partition header, going back to block: 2048"));
  const auto tree = listing(v->RootItem());
  EXPECT_EQ(tree.at("Docs/letter.doc"), digest(img.files.at("Docs/letter.doc")));
  EXPECT_EQ(tree.at("Pictures/photo.jpg"), digest(img.files.at("Pictures/photo.jpg")));
}

TEST(ReFSAnalyser, LostVolumesScanAddsARefsPartition) {
  const StandardImage img = makeStandardImage();
  ScanPlan plan;
  ReFSScan scan(diskWithVolumeAt1MiB(img, false), scanLostVolumes, plan);
  scan.engine.doScan();
  // The disk was built without a partition, so the one counted here was added by the scan.
  ASSERT_EQ(scan.disk->getPartitionCount(), 1);
  auto* part = dynamic_cast<TPartition*>(scan.disk->getPartition(0));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->getName(), "refs");
  EXPECT_EQ(part->firstBlock, 2048);
  // The 512 padding sectors after the volume must stay outside: the partition ends at 14847 while
  // the disk ends at 15359.
  EXPECT_EQ(part->lastBlock, 2048 + static_cast<int64_t>(img.bytes.size()) / 512 - 1);
  EXPECT_TRUE(part->isLost());
  // The partition mounts as the volume it holds.
  TReFSVolume volume(part, nullptr);
  ASSERT_TRUE(volume.mount(true, false));
  EXPECT_EQ(volume.Name, "TestVol");
}

TEST(ReFSAnalyser, DeletedFilesScanListsFoldersWhoseEntryIsGone) {
  const StandardImage img = makeStandardImage();
  ScanPlan plan;
  vantrel::testing::LogCapture log;
  ReFSScan scan(std::make_unique<TMemoryDisk>(img.bytes), scanDeletedFiles, plan);
  scan.engine.doScan();
  TVolumeItem* root = scan.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  std::map<std::string, TVolumeItem*> all;
  collect(root, "", all);
  TVolumeItem* lost = nullptr;
  // Searches the whole tree by name, so the test does not fix under which folder the scan lists
  // it.
  for (auto& [path, item] : all)
    if (item->Name == "Lost") lost = item;
  ASSERT_NE(lost, nullptr);
  EXPECT_TRUE(lost->isDeleted());
  // Paths are relative to the folder passed in, hence no "Lost/" in the expected names.
  const auto files = listing(lost);
  const std::map<std::string, std::string> want = {{"found.txt", digest(img.scanOnly.at("Lost/found.txt"))},
                                                   {"erased.txt", digest(img.scanOnly.at("Lost/erased.txt"))}};
  EXPECT_EQ(files, want);
  EXPECT_TRUE(lost->findChild("erased.txt")->isDeleted());
  // The table whose parent folder exists nowhere is not listed.
  for (auto& [path, item] : all) EXPECT_NE(item->Name, "Stray") << path;
}

TEST(ReFSAnalyser, ResumedLostFilesScanGivesTheSameTree) {
  StandardOptions o;
  o.zeroBootSector = true;
  const StandardImage img = makeStandardImage(o);
  vantrel::testing::TempDir sessions;
  // Copies names and digests out, because the engine and its volumes are gone when the lambda
  // returns. The volume name leads each path to keep several volumes apart.
  auto runOnce = [&](ScanPlan& plan, bool sessionsOn, bool resume) {
    ReFSScan scan(diskWithVolumeAt1MiB(img, true), scanLostFiles, plan);
    if (sessionsOn) vantrel::testing::useScanSessions(scan.engine, fsReFS, resume, sessions.path);
    scan.engine.doScan();
    std::map<std::string, std::string> all;
    for (const auto& v : scan.engine.FVolumes)
      for (auto& [path, what] : listing(v->RootItem())) all[v->Name + "/" + path] = what;
    return all;
  };
  ScanPlan reference;
  const auto want = runOnce(reference, false, false);
  // Guards the final comparison, which two empty or nearly empty trees would also pass.
  ASSERT_GT(want.size(), 10u);
  ScanPlan first;
  // Block 66 lies after the tables at 60 to 64 and before those at 70 and 71, so the resumed run
  // must join saved findings with new ones.
  first.cancelAt = (1 << 20) + 66 * kBlock;  // halfway through the tables
  runOnce(first, true, false);
  ScanPlan second;
  const auto resumed = runOnce(second, true, true);
  ASSERT_FALSE(second.offsets.empty());
  // Shows that the second run really resumed instead of starting over at the volume.
  EXPECT_GT(second.offsets.front(), 1 << 20);
  EXPECT_EQ(resumed, want);
}

TEST(ReFSAnalyser, StoredCountOutside32BitsFailsTheLoad) {
  TFileScanDataManager store(fsReFS);
  store.CreateStore(scanLostFiles, true);
  TRecovery engine;
  engine.FScanType = scanLostFiles;
  TReFSAnalyser analyser(&engine);
  analyser.SaveScanState(store);
  const uint32_t n = store.GetItemCount(0);
  for (uint32_t i = 0; i < n; ++i) {
    TScanStoreEntry e;
    store.GetListEntry(0, i, e);
    if (e.SubKind == 6) {
      // The low 32 bits of 2^40 are all zero, so a load that merely truncated the value would
      // quietly yield 0.
      e.Data = uint64_t{1} << 40;
      store.SetListEntry(0, i, e);
    }
  }
  // A value other than 0, so that the last check can tell an untouched field from one overwritten
  // before the load failed.
  analyser.FReFSVolume_VolumeCount = 3;
  EXPECT_THROW(analyser.LoadScanState(store), std::range_error);
  EXPECT_EQ(analyser.FReFSVolume_VolumeCount, 3);
}

}  // namespace
}  // namespace vantrel
