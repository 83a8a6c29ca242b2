// Volumes whose files the kernel's ntfs3 driver wrote in pieces and then
// deleted (tests/fixtures/ntfs3_frag_deleted.sh, a job of its own in the
// shared kernel-fixtures guest: 1, 4 and 64 KiB clusters, a folder of 1,600
// names with every tenth deleted, a folder of 1,500 deleted whole, files
// appended to in turns, some of them deleted). The Sleuth Kit and what the
// guest listed are the oracles: the browsed tree equals fls path for path,
// every saved file equals icat and the guest's MD5; every file the driver
// deleted comes back from the deleted-files scan with its bytes; the
// lost-files scan without boot sectors and first MFT records rebuilds fls's
// tree, also when it is stopped part way and resumed from its session.
// Nothing is logged at WARNING or above on these healthy volumes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/jobparams.h"
#include "engine/recoverysave.h"
#include "foundation/bytes.h"
#include "foundation/unicodestream.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ntfsscantestutil.h"
#include "ntfstestutil.h"
#include "tests/common/filebytes.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/scansessions.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using vantrel::testing::TempDir;

namespace {

const std::string& fragFixtures(std::string* error) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ntfs3_frag_deleted.sh", "ntfs3frag", failure);
  *error = failure;
  return dir;
}

// One line of the guest's list: "<inode> <f|d> <size> <md5|-> ./<path>".
struct GuestEntry {
  int64_t mftNo = 0;
  bool folder = false;
  int64_t size = 0;
  std::string md5;
};
struct GuestList {
  std::map<std::string, GuestEntry> before, after;
};

GuestList readList(const std::string& file) {
  GuestList list;
  std::istringstream lines(readWholeFile(file));
  std::map<std::string, GuestEntry>* into = nullptr;
  for (std::string line; std::getline(lines, line);) {
    if (line == "## before") into = &list.before;
    if (line == "## after") into = &list.after;
    if (line.empty() || line[0] == '#' || !into) continue;
    std::istringstream fields(line);
    GuestEntry e;
    std::string kind;
    fields >> e.mftNo >> kind >> e.size >> e.md5;
    e.folder = kind == "d";
    std::string path;
    std::getline(fields, path);
    path = path.substr(path.find("./") + 2);
    (*into)[path] = e;
  }
  return list;
}

// How many pieces istat shows the unnamed $DATA of a record in: runs of
// consecutive clusters.
int pieces(const std::string& image, int64_t mftNo) {
  std::istringstream lines(toolOutput({"istat", image, std::to_string(mftNo)}));
  bool inData = false;
  int count = 0;
  int64_t last = -2;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Type: ", 0) == 0) {
      inData = line.rfind("Type: $DATA (128-", 0) == 0 && line.find("Name: N/A") != std::string::npos;
      continue;
    }
    if (!inData) continue;
    std::istringstream numbers(line);
    for (int64_t n; numbers >> n; last = n)
      if (n != last + 1) ++count;
  }
  return count;
}

// The tree below root equals fls's listing of the image path for path (more
// than minEntries), folders as folders, every file with the bytes The Sleuth
// Kit's tsk_recover copies out of it (one run for all, where an icat per file
// would take minutes).
void expectTreeIsTheSleuthKits(TVolumeItem* root, const std::string& image, const std::string& recovered,
                               size_t minEntries) {
  expectTreeMatchesFls(root, image, minEntries, [&](const FlsEntry& e) {
    EXPECT_FALSE(e.deleted) << "a deleted name fls lists outside $OrphanFiles";
    return readWholeFile(recovered + "/" + e.path);
  });
}

enum Damage { kBoot = 1, kBackup = 2, kRecords = 4 };

// The image behind `at` bytes of zeros, without its first boot sector
// (kBoot), its backup boot sector (kBackup) or its first sixteen MFT records
// (kRecords); empty (a failure noted) when the image has no backup boot sector.
std::vector<uint8_t> damagedDisk(const std::vector<uint8_t>& original, int damage, int64_t at) {
  const int64_t clusterSize = static_cast<int64_t>(Get16(original.data() + 0x0B)) * original[0x0D];
  const int64_t mftAt = static_cast<int64_t>(Get64(original.data() + 0x30)) * clusterSize;
  const int64_t backupAt = static_cast<int64_t>(Get64(original.data() + 0x28)) * 512;
  if (backupAt + 512 > static_cast<int64_t>(original.size()) || std::memcmp(&original[backupAt + 3], "NTFS", 4) != 0) {
    ADD_FAILURE() << "no backup boot sector at " << backupAt;
    return {};
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(at), 0);
  bytes.insert(bytes.end(), original.begin(), original.end());
  uint8_t* volume = bytes.data() + at;
  if (damage & kBoot) std::fill(volume, volume + 512, 0);
  if (damage & kBackup) std::fill(volume + backupAt, volume + backupAt + 512, 0);
  if (damage & kRecords) std::fill(volume + mftAt, volume + mftAt + 16 * 1024, 0);
  return bytes;
}

// Where a lost-files scan kept in a session stops, and what its resume read back.
struct StopPlan {
  int64_t stopAt = -1;
  int64_t firstOffset = -1;
  int64_t lastOffset = -1;
  std::atomic<bool> cancelNow{false};
  // The session is saved as the program saved it before sessions kept the
  // copies of $MFT's record the search met.
  bool withoutMftCopies = false;
  // The copies of $MFT's record the resumed search read back.
  size_t loadedMftCopies = 0;
};

class StoppingNtfsAnalyser : public TNTFSAnalyser {
 public:
  StoppingNtfsAnalyser(TRecovery* engine, StopPlan& plan) : TNTFSAnalyser(engine), plan_(plan) {}
  void scan() override {
    if (plan_.firstOffset < 0) plan_.firstOffset = engine->scanDiskOfs;
    plan_.lastOffset = engine->scanDiskOfs;
    TNTFSAnalyser::scan();
    stopWhenDue();
  }
  // Runs of zero blocks are passed without a scan call: the stop falls due there too.
  void zeroBlocksPassed(int64_t) override { stopWhenDue(); }
  void UpdateScanState(TCustomScanDataManager& store, bool final) override {
    if (!plan_.withoutMftCopies) return TNTFSAnalyser::UpdateScanState(store, final);
    std::vector<MftCopy> kept;
    kept.swap(mftCopies_);
    TNTFSAnalyser::UpdateScanState(store, final);
    kept.swap(mftCopies_);
  }
  void LoadScanState(TCustomScanDataManager& store) override {
    TNTFSAnalyser::LoadScanState(store);
    plan_.loadedMftCopies = mftCopies_.size();
  }

 private:
  void stopWhenDue() {
    if (plan_.stopAt >= 0 && engine->scanDiskOfs >= plan_.stopAt) {
      plan_.cancelNow = true;
      engine->FStatTimer.setStamps(0, 0);  // the next statistics point asks the listener
      plan_.stopAt = -1;
    }
  }
  StopPlan& plan_;
};

// A lost-files scan of a disk with its session in a folder: a new one, or
// (resume) the one the folder holds.
struct SessionScan {
  SessionScan(TDisk* disk, StopPlan& plan, const std::string& sessions, bool resume) : listener(plan.cancelNow) {
    plan.cancelNow = false;
    plan.firstOffset = -1;
    ClearFileSystemRegistry();
    ntfsvolume::registerFS();
    exfatvolume::registerFS();
    RegisterAnalyserClass(fsNTFS, [&plan](TRecovery* e) -> std::unique_ptr<TAbstractAnalyser> {
      return std::make_unique<StoppingNtfsAnalyser>(e, plan);
    });
    engine.setListener(&listener);
    EXPECT_TRUE(engine.setDisk(disk));
    engine.FScanType = scanLostFiles;
    vantrel::testing::useScanSessions(engine, fsNTFS, resume, sessions);
  }
  ~SessionScan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
  }
  std::vector<TVolumeItem*> ntfsRoots() const {
    std::vector<TVolumeItem*> roots;
    for (const auto& v : engine.FVolumes)
      if (dynamic_cast<TNTFSVolume*>(v.get()) && v->RootItem()) roots.push_back(v->RootItem());
    return roots;
  }
  vantrel::testing::CancellingListener listener;
  TRecovery engine;
};

class Ntfs3FragImages : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = fragFixtures(&error);
    if (error.find("failed (77)") != std::string::npos) GTEST_SKIP() << error;
    ASSERT_TRUE(error.empty()) << error;
    image_ = dir_ + "/" + GetParam() + ".img";
    list_ = readList(dir_ + "/" + GetParam() + ".list");
    ASSERT_GT(list_.before.size(), 3100u);
    recovered_ = tmp_.path + "/recovered";
    toolOutput({"tsk_recover", "-a", image_, recovered_});
  }
  void TearDown() override { ClearFileSystemRegistry(); }
  std::string dir_, image_, recovered_;
  GuestList list_;
  TempDir tmp_;
};

// The fixture is what it claims: the files written in turns lie in many
// pieces, and the folder of 1,600 names kept 1,440.
TEST_P(Ntfs3FragImages, TheDriverWroteTheFilesInPieces) {
  for (const char* path : {"frag/a.bin", "frag/b.bin", "gone/x.bin", "gone/y.bin"}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(list_.before.count(path), 1u);
    EXPECT_GE(pieces(image_, list_.before.at(path).mftNo), 6);
  }
  EXPECT_EQ(std::count_if(list_.after.begin(), list_.after.end(),
                          [](const auto& e) { return e.first.rfind("many/", 0) == 0; }),
            1440);
}

// Browse and save the user's way: the tree equals fls path for path, every
// saved file equals icat and the bytes the guest read back.
TEST_P(Ntfs3FragImages, BrowseAndSaveEqualFlsIcatAndTheGuest) {
  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  vantrel::testing::LogCapture log;
  TDiskManager manager;
  std::unique_ptr<TVolume> volume = automountImage(manager, image_);
  ASSERT_NE(volume, nullptr);
  expectTreeIsTheSleuthKits(volume->RootItem(), image_, recovered_, 1440);
  std::map<std::string, TVolumeItem*> tree;
  collectOpened(volume->RootItem(), "", tree);
  std::set<std::string> ours, guest;
  for (const auto& [path, item] : tree) ours.insert(path);
  for (const auto& [path, e] : list_.after) guest.insert(path);
  EXPECT_EQ(ours, guest);

  TempDir saved;
  int32_t errors = -1;
  saveAll(volume->RootItem(), saved.path, errors);
  EXPECT_EQ(errors, 0);
  for (const auto& [path, e] : list_.after) {
    if (e.folder) continue;
    SCOPED_TRACE(path);
    // The save writes each name as the destination takes it ("a b" as "a_b").
    std::string file = saved.path;
    std::istringstream parts(path);
    for (std::string part; std::getline(parts, part, '/');) file += "/" + MakeSafeFileName(part, true);
    const std::string bytes = readWholeFile(file);
    EXPECT_EQ(static_cast<int64_t>(bytes.size()), e.size);
    EXPECT_EQ(vantrel::testing::md5Hex(bytes), e.md5);
  }
  volume.reset();
  EXPECT_EQ(log.problems(), "");
}

// The deleted-files scan: ntfs3 takes the names out of the records it frees,
// so each file it deleted (the fragmented ones, the 1,500 of the folder
// deleted whole, every tenth of the big folder) is listed by its record
// number in the folder of nameless records, with the guest's bytes and
// icat's. No live file is listed as deleted.
TEST_P(Ntfs3FragImages, EveryFileTheDriverDeletedComesBackWithItsBytes) {
  NtfsScanLog scanLog;
  registerLoggedReader(scanLog);
  TRawFileDisk disk(image_, 512);
  NtfsScan scan(&disk);
  vantrel::testing::LogCapture log;
  scan.run();
  EXPECT_TRUE(scanLog.finished);
  const std::map<std::string, TNTFSVolumeItem*> items = deletedItems(scan);
  std::map<int64_t, TNTFSVolumeItem*> byNumber;
  for (const auto& [path, item] : items)
    if (!item->isContainer()) byNumber[item->getID()] = item;
  std::set<int64_t> live;
  for (const auto& [path, e] : list_.after) live.insert(e.mftNo);
  int deleted = 0;
  for (const auto& [path, e] : list_.before) {
    if (e.folder || list_.after.count(path)) continue;
    SCOPED_TRACE(path + " (record " + std::to_string(e.mftNo) + ")");
    ++deleted;
    auto it = byNumber.find(e.mftNo);
    ASSERT_TRUE(it != byNumber.end());
    const std::string data = itemData(*it->second);
    EXPECT_EQ(static_cast<int64_t>(data.size()), e.size);
    EXPECT_EQ(vantrel::testing::md5Hex(data), e.md5);
    if (path.rfind("many/", 0) != 0 && path.rfind("bulk/", 0) != 0) {
      EXPECT_TRUE(data == toolOutput({"icat", image_, std::to_string(e.mftNo)}));
    }
  }
  EXPECT_EQ(deleted, 160 + 1500 + 6);
  for (const auto& [mftNo, item] : byNumber) EXPECT_EQ(live.count(mftNo), 0u) << item->getName();
  EXPECT_EQ(log.problems(), "");
}

// The lost-files scan of the volume without its first boot sector, its
// first sixteen MFT records or both (the root folder's record among them, and
// those of $MFT and $Bitmap, which $MFTMirr and the scan stand in for),
// without both boot sectors, and without all three (nothing but the $MFTMirr
// copy of $MFT's record tells where the records lie in the MFT), the last on
// the image and at 1 MiB of a disk: one volume where the image starts whose
// tree equals fls of the undamaged image path for path, with The Sleuth Kit's
// bytes. The folder of 1,600 names is met on the disk in a record the driver
// wrote without its own number, its index in extension records its attribute
// list names; each file of "frag" is listed once, though its folder's index
// names it and its record is found on the disk as well. At 64 KiB clusters
// the driver's $MFTMirr holds a whole cluster of records, copies of the
// first folders and files beside their own records: each is listed once.
TEST_P(Ntfs3FragImages, LostFilesScanRebuildsTheTreeWithoutBootSectorOrFirstRecords) {
  const std::vector<uint8_t> original = fileBytes(image_);
  const struct {
    const char* what;
    int damage;
    int64_t at;  // zeros before the volume
  } cases[] = {{"first boot sector and first MFT records zeroed", kBoot | kRecords, 0},
               {"first MFT records zeroed", kRecords, 0},
               {"both boot sectors zeroed", kBoot | kBackup, 0},
               {"both boot sectors and first MFT records zeroed", kBoot | kBackup | kRecords, 0},
               {"the same at 1 MiB of a disk", kBoot | kBackup | kRecords, 1 << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> bytes = damagedDisk(original, c.damage, c.at);
    ASSERT_FALSE(bytes.empty());
    ClearFileSystemRegistry();
    ntfsvolume::registerFS();
    exfatvolume::registerFS();  // the engine scans a disk nothing mounts on through an unmounted exFAT volume
    auto disk = std::make_unique<TMemoryDisk>(std::move(bytes));
    disk->setWhole(true);
    vantrel::testing::LogCapture log;
    NtfsScan scan(disk.get(), scanLostFiles);
    scan.run();
    const std::vector<TVolumeItem*> roots = scan.ntfsRoots();
    ASSERT_EQ(roots.size(), 1u) << log.dump();
    EXPECT_EQ(roots[0]->volume->DiskOffset, c.at);
    expectTreeIsTheSleuthKits(roots[0], image_, recovered_, 1440);
  }
}

// The same lost-files scan (both boot sectors and the first MFT records
// gone, on the image and at 1 MiB of a disk) stopped past $MFTMirr, its
// session kept, and resumed by a new engine from that session: the copy of
// $MFT's record the search met in the mirror comes back with the session and
// numbers the records the driver wrote, so the tree equals fls of the
// undamaged image path for path with The Sleuth Kit's bytes, as the straight
// scan's does. So it does when the session was first stopped before the
// mirror in the form sessions had before they kept the copies, then resumed
// and stopped past it. A session of that form stopped past the mirror still
// resumes from where it stopped and ends with the volume and the records
// pooled before the stop, as such a session did.
TEST_P(Ntfs3FragImages, LostFilesScanResumedFromItsSessionRebuildsTheTree) {
  const std::vector<uint8_t> original = fileBytes(image_);
  const int64_t clusterSize = static_cast<int64_t>(Get16(original.data() + 0x0B)) * original[0x0D];
  const int64_t mftAt = static_cast<int64_t>(Get64(original.data() + 0x30)) * clusterSize;
  const int64_t mirrorAt = static_cast<int64_t>(Get64(original.data() + 0x38)) * clusterSize;
  const int64_t end = static_cast<int64_t>(original.size());
  // The MFT lies at the start and the mirror half way: a stop falls between
  // the two (the records pooled, the mirror not met) or between the mirror and the end.
  ASSERT_LT(mftAt + (4 << 20), mirrorAt - (1 << 20));
  ASSERT_LT(mirrorAt + (2 << 20), end);
  const int64_t before = mirrorAt - (1 << 20), past = mirrorAt + (1 << 20);
  const struct {
    const char* what;
    std::vector<int64_t> stops;  // in the volume
    bool firstWithoutCopies;     // the first session saved in the earlier form
  } cases[] = {
      {"stopped past $MFTMirr", {past}, false},
      {"stopped before $MFTMirr in the earlier form, then past it", {before, past}, true},
      {"stopped past $MFTMirr in the earlier form", {past}, true},
  };
  for (const int64_t at : {int64_t{0}, int64_t{1} << 20}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", the volume at " + std::to_string(at));
      std::vector<uint8_t> bytes = damagedDisk(original, kBoot | kBackup | kRecords, at);
      ASSERT_FALSE(bytes.empty());
      TMemoryDisk disk(std::move(bytes));
      disk.setWhole(true);
      TempDir sessions;
      StopPlan plan;
      for (size_t i = 0; i < c.stops.size(); ++i) {
        plan.withoutMftCopies = c.firstWithoutCopies && i == 0;
        plan.stopAt = at + c.stops[i];
        SessionScan stopped(&disk, plan, sessions.path, i > 0);
        stopped.engine.doScan();
        EXPECT_LT(plan.lastOffset, at + c.stops[i] + (1 << 20));
        if (i > 0) EXPECT_GE(plan.firstOffset, at + c.stops[i - 1]);
      }
      plan.withoutMftCopies = false;
      vantrel::testing::LogCapture log;
      SessionScan resumed(&disk, plan, sessions.path, true);
      resumed.engine.doScan();
      EXPECT_GE(plan.firstOffset, at + c.stops.back()) << "the scan started again instead of resuming";
      // A state that does not load leaves the analyser starting afresh where the scan resumes.
      EXPECT_FALSE(log.contains("Exception in scanLoadFromDisk")) << log.problems();
      const std::vector<TVolumeItem*> roots = resumed.ntfsRoots();
      ASSERT_EQ(roots.size(), 1u) << log.problems();
      if (c.firstWithoutCopies && c.stops.size() == 1) {
        // As before: the folder of 1,600 names empty, each file of "frag"
        // twice (and at 1 MiB of a disk the volume placed at the disk's start).
        EXPECT_EQ(plan.loadedMftCopies, 0u);
        std::map<std::string, TVolumeItem*> tree;
        collectOpened(roots[0], "", tree);
        for (const char* path : {"keep.txt", "frag/a.bin", "frag/c.bin", "frag/d.bin", "many"})
          EXPECT_EQ(tree.count(path), 1u) << path;
        continue;
      }
      EXPECT_EQ(plan.loadedMftCopies, 1u);
      EXPECT_EQ(roots[0]->volume->DiskOffset, at);
      expectTreeIsTheSleuthKits(roots[0], image_, recovered_, 1440);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clusters, Ntfs3FragImages, ::testing::Values("k1k", "k4k", "k64k"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
