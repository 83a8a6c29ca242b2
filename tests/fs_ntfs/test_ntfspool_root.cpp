// The NTFS lost-files scan on volumes that neither a boot sector nor the run
// of system records at the start of their MFT gives back
// (tests/fixtures/ntfs_pool_fixtures.sh): both boot sectors and MFT records
// 0 to 15 (and their mirror) are zeroed, so each volume is rebuilt from the
// pooled FILE records and the INDX blocks of its folders. The rebuilt trees
// are compared with `fls -r -p` of the undamaged image path for path, and
// every file with `icat`.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "disk/memorydisk.h"
#include "disk/ranges.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsvolume.h"
#include "ntfsscantestutil.h"
#include "ntfstestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/scansessions.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::ntfstest;

namespace {

const std::string& poolFixtures(std::string* error) {
  static std::string failure;
  static const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ntfs_pool_fixtures.sh", "ntfspool", failure);
  *error = failure;
  return dir;
}

int64_t le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<size_t>(i)];
  return static_cast<int64_t>(v);
}

// Where an undamaged image keeps its MFT and the mirror of its first records.
struct Layout {
  int64_t cluster = 0;
  int64_t record = 0;
  int64_t mft = 0;
  int64_t mirror = 0;
  int64_t backupBoot = 0;
};

Layout layoutOf(const std::vector<uint8_t>& image) {
  Layout l;
  l.cluster = le(image, 0x0B, 2) * image[0x0D];
  l.mft = le(image, 0x30, 8) * l.cluster;
  l.mirror = le(image, 0x38, 8) * l.cluster;
  const auto perRecord = static_cast<int8_t>(image[0x40]);
  l.record = perRecord < 0 ? (int64_t{1} << -perRecord) : perRecord * l.cluster;
  l.backupBoot = le(image, 0x28, 8) * 512;
  return l;
}

// Both boot sectors zeroed, and with systemRecords MFT records 0 to 15 and
// the mirror's records as well.
std::vector<uint8_t> damaged(std::vector<uint8_t> image, bool systemRecords) {
  const Layout l = layoutOf(image);
  std::fill(image.begin(), image.begin() + 512, 0);
  if (l.backupBoot + 512 <= static_cast<int64_t>(image.size()))
    std::fill(image.begin() + l.backupBoot, image.begin() + l.backupBoot + 512, 0);
  if (systemRecords) {
    std::fill(image.begin() + l.mft, image.begin() + l.mft + 16 * l.record, 0);
    // The mirror holds at least the first four records, a whole cluster of them with large clusters.
    std::fill(image.begin() + l.mirror, image.begin() + l.mirror + std::max<int64_t>(4 * l.record, l.cluster), 0);
  }
  return image;
}

// Cancels the scan once it has passed an offset.
struct CancelPlan {
  int64_t cancelAt = -1;
  int64_t firstOffset = -1;
  int64_t lastOffset = -1;
  std::atomic<bool> cancelNow{false};
  // For each mounted-MFT range a resumed scan read back: the disk offset of
  // the volume it belongs to, -1 when it came back without one.
  std::vector<int64_t> loadedRangeOwners;
};

class PlannedNtfsAnalyser : public TNTFSAnalyser {
 public:
  PlannedNtfsAnalyser(TRecovery* engine, CancelPlan& plan) : TNTFSAnalyser(engine), plan_(plan) {}
  void scan() override {
    if (plan_.firstOffset < 0) plan_.firstOffset = engine->scanDiskOfs;
    plan_.lastOffset = engine->scanDiskOfs;
    TNTFSAnalyser::scan();
    cancelWhenDue();
  }
  // Runs of zero blocks are passed without a scan call: the cancel falls due there too.
  void zeroBlocksPassed(int64_t) override { cancelWhenDue(); }
  void cancelWhenDue() {
    if (plan_.cancelAt >= 0 && engine->scanDiskOfs >= plan_.cancelAt) {
      plan_.cancelNow = true;
      engine->FStatTimer.setStamps(0, 0);  // the next statistics point asks the listener
      plan_.cancelAt = -1;
    }
  }
  void LoadScanState(TCustomScanDataManager& store) override {
    TNTFSAnalyser::LoadScanState(store);
    plan_.loadedRangeOwners.clear();
    if (!validMFTRecBlks) return;
    for (uint32_t i = 0; i < validMFTRecBlks->getCapacity(); ++i)
      if (const TRange* r = validMFTRecBlks->getItem(i))
        plan_.loadedRangeOwners.push_back(r->data ? static_cast<TNTFSVolume*>(r->data)->DiskOffset : -1);
  }

 private:
  CancelPlan& plan_;
};

// A lost-files scan of bytes through the engine with the NTFS reader.
struct PoolScan {
  PoolScan(std::vector<uint8_t> bytes, CancelPlan& plan) : listener(plan.cancelNow) {
    plan.cancelNow = false;
    ClearFileSystemRegistry();
    ntfsvolume::registerFS();
    exfatvolume::registerFS();
    RegisterAnalyserClass(fsNTFS, [&plan](TRecovery* e) -> std::unique_ptr<TAbstractAnalyser> {
      return std::make_unique<PlannedNtfsAnalyser>(e, plan);
    });
    disk = std::make_unique<TMemoryDisk>(std::move(bytes));
    disk->setWhole(true);
    engine.setListener(&listener);
    EXPECT_TRUE(engine.setDisk(disk.get()));
    engine.FAvailableFileSystems = FileSystemBit(fsNTFS);
    engine.FScanType = scanLostFiles;
  }
  ~PoolScan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
  void useSessions(bool resume, const std::string& folder) {
    vantrel::testing::useScanSessions(engine, fsNTFS, resume, folder);
  }
  void run() { engine.doScan(); }
  // The NTFS volumes shown under the engine's root, by disk offset.
  std::map<int64_t, TNTFSVolume*> volumes() {
    std::map<int64_t, TNTFSVolume*> out;
    TVolumeItem* root = engine.getRootItem();
    for (const auto& v : engine.FVolumes)
      if (auto* n = dynamic_cast<TNTFSVolume*>(v.get()); n && n->RootItem() && root && root->hasChild(n->RootItem())) {
        EXPECT_EQ(out.count(n->DiskOffset), 0u) << "two volumes at " << n->DiskOffset;
        out[n->DiskOffset] = n;
      }
    return out;
  }
  vantrel::testing::CancellingListener listener;
  std::unique_ptr<TMemoryDisk> disk;
  TRecovery engine;
};

void expectTreeOf(TNTFSVolume* volume, const std::string& image) {
  ASSERT_NE(volume, nullptr);
  expectTreeEqualsFls(volume->RootItem(), image, 10);
}

// One disk: zeros up to 1 MiB, then each image at a 1 MiB boundary.
std::vector<uint8_t> onOneDisk(const std::vector<std::vector<uint8_t>>& images, std::vector<int64_t>& starts) {
  std::vector<uint8_t> disk(1 << 20, 0);
  for (const auto& image : images) {
    starts.push_back(static_cast<int64_t>(disk.size()));
    disk.insert(disk.end(), image.begin(), image.end());
    disk.resize((disk.size() + (1 << 20) - 1) / (1 << 20) * (1 << 20), 0);
  }
  disk.resize(disk.size() + (1 << 20), 0);
  return disk;
}

class NtfsPoolVolumes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = poolFixtures(&error);
    ASSERT_TRUE(error.empty()) << error;
  }
  std::string image(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
  CancelPlan plan_;
};

struct PoolCase {
  const char* image;
  int64_t cluster;
};
const PoolCase kPoolCases[] = {{"pool4k.img", 4096}, {"pool64k.img", 65536}};
void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.image; }

class NtfsPoolClusters : public NtfsPoolVolumes, public ::testing::WithParamInterface<PoolCase> {};

}  // namespace

// Boot sectors and system records zeroed: no boot sector and no run of
// system records is left, so the volume comes from the pools. Its start
// (the disk's start) is worked out from the INDX block at VCN 0 of a folder
// and that folder's index allocation, with 4 KiB and 64 KiB clusters (the
// index root of a 64 KiB volume names a cluster size of 512 bytes, which
// does not read back); the default volume at the disk's start with the
// wrong cluster size gives way. The volume is named after its first block.
TEST_P(NtfsPoolClusters, VolumeWithoutBootSectorsAndSystemRecordsComesFromThePools) {
  const PoolCase& c = GetParam();
  std::vector<uint8_t> bytes = fileBytes(image(c.image));
  ASSERT_EQ(layoutOf(bytes).cluster, c.cluster);
  vantrel::testing::LogCapture log;
  PoolScan scan(damaged(std::move(bytes), true), plan_);
  scan.run();
  EXPECT_FALSE(log.contains("rebuilt from sysfilelist"));
  const std::map<int64_t, TNTFSVolume*> volumes = scan.volumes();
  ASSERT_EQ(volumes.size(), 1u) << log.dump();
  ASSERT_EQ(volumes.count(0), 1u);
  TNTFSVolume* v = volumes.at(0);
  EXPECT_EQ(v->Name, "NTFS FS rebuilt at block 0");
  EXPECT_EQ(v->ntfsparams->BytesPerClus, c.cluster);
  EXPECT_TRUE(v->hasFlag(flag_recordPoolVolume));
  EXPECT_TRUE(v->RootItem()->isLost());
  expectTreeOf(v, image(c.image));
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, NtfsPoolClusters, ::testing::ValuesIn(kPoolCases),
                         [](const ::testing::TestParamInfo<PoolCase>& info) {
                           return std::to_string(info.param.cluster / 1024) + "K";
                         });

// Two damaged volumes on one disk, at 1 MiB and after the first: each is
// inferred at its own start from its own folders' INDX blocks (the records
// of both share MFT numbers), each tree holds its own files only, the
// default guess at the disk's start holds nothing and is dropped.
TEST_F(NtfsPoolVolumes, TwoVolumesOnOneDiskAreKeptApart) {
  std::vector<int64_t> starts;
  std::vector<uint8_t> disk = onOneDisk(
      {damaged(fileBytes(image("pool4k.img")), true), damaged(fileBytes(image("other.img")), true)}, starts);
  vantrel::testing::LogCapture log;
  PoolScan scan(std::move(disk), plan_);
  scan.run();
  const std::map<int64_t, TNTFSVolume*> volumes = scan.volumes();
  ASSERT_EQ(volumes.size(), 2u) << log.dump();
  ASSERT_EQ(volumes.count(starts[0]), 1u);
  ASSERT_EQ(volumes.count(starts[1]), 1u);
  EXPECT_EQ(volumes.at(starts[0])->Name, "NTFS FS rebuilt at block " + std::to_string(starts[0] / 512));
  EXPECT_EQ(volumes.at(starts[1])->Name, "NTFS FS rebuilt at block " + std::to_string(starts[1] / 512));
  EXPECT_TRUE(log.contains("FindLostFilesEnd: freeing volume \"NTFS FS rebuilt at block 0\""));
  {
    SCOPED_TRACE("first");
    expectTreeOf(volumes.at(starts[0]), image("pool4k.img"));
  }
  {
    SCOPED_TRACE("second");
    expectTreeOf(volumes.at(starts[1]), image("other.img"));
  }
}

// The run of system records is broken by an ordinary record between
// "$MFTMirr" and "." (a copy of a file's record over $Volume's, in the MFT
// and in its mirror) and the volume lies at 1 MiB: the root record does not
// rebuild it (the ordinary record ends the run: no "$MFT" position is
// known, so no cluster size is proven), and it comes from the pools at its
// real start.
TEST_F(NtfsPoolVolumes, RunOfSystemRecordsBrokenByAnOrdinaryRecord) {
  std::vector<uint8_t> bytes = damaged(fileBytes(image("pool4k.img")), false);
  const Layout l = layoutOf(fileBytes(image("pool4k.img")));
  int64_t fileNo = -1;
  for (const FlsEntry& e : runFls(image("pool4k.img")))
    if (e.path == "many/file-number-1.txt") fileNo = e.mftNo;
  ASSERT_GT(fileNo, 16);
  for (int64_t area : {l.mft, l.mirror})
    std::memcpy(bytes.data() + area + 3 * l.record, bytes.data() + l.mft + fileNo * l.record,
                static_cast<size_t>(l.record));
  std::vector<int64_t> starts;
  std::vector<uint8_t> disk = onOneDisk({bytes}, starts);
  vantrel::testing::LogCapture log;
  PoolScan scan(std::move(disk), plan_);
  scan.run();
  EXPECT_FALSE(log.contains("rebuilt from sysfilelist"));
  EXPECT_TRUE(log.contains("DetectAndSaveFileRecords: no cluster size puts $MFTMirr and the root index where the system "
                           "records say"));
  const std::map<int64_t, TNTFSVolume*> volumes = scan.volumes();
  ASSERT_EQ(volumes.size(), 1u) << log.dump();
  ASSERT_EQ(volumes.count(starts[0]), 1u);
  expectTreeOf(volumes.at(starts[0]), image("pool4k.img"));
}

// The record of folder "a" is zeroed as well: what lay in it (a file and a
// folder with its own tree) is placed under a virtual folder named after the
// missing folder's MFT number, "MFT <n>", which the root keeps in "$Orphaned";
// everything else stays where fls has it, and every file still saves as icat
// reads it.
TEST_F(NtfsPoolVolumes, WhatALostFolderHeldHangsUnderItsMftFolderInOrphaned) {
  const std::string source = image("pool4k.img");
  std::vector<uint8_t> bytes = damaged(fileBytes(source), true);
  const Layout l = layoutOf(fileBytes(source));
  std::map<std::string, FlsEntry> fls;
  for (const FlsEntry& e : runFls(source))
    if (e.path[0] != '$') fls[e.path] = e;
  ASSERT_EQ(fls.count("a"), 1u);
  const int64_t lostNo = fls.at("a").mftNo;
  std::fill(bytes.begin() + l.mft + lostNo * l.record, bytes.begin() + l.mft + (lostNo + 1) * l.record, 0);
  vantrel::testing::LogCapture log;
  PoolScan scan(std::move(bytes), plan_);
  scan.run();
  const std::map<int64_t, TNTFSVolume*> volumes = scan.volumes();
  ASSERT_EQ(volumes.size(), 1u) << log.dump();
  TVolumeItem* root = volumes.begin()->second->RootItem();
  std::map<std::string, TVolumeItem*> tree;
  collectOpened(root, "", tree);
  if (root->needsChildren()) root->addChildren(0);
  TVolumeItem* orphaned = root->findChild("$Orphaned");
  ASSERT_NE(orphaned, nullptr);
  collectOpened(orphaned, "$Orphaned", tree);
  const std::string moved = "$Orphaned/MFT " + std::to_string(lostNo);
  std::map<std::string, std::string> expected;  // our path -> fls path
  expected[moved] = "";
  for (const auto& [path, e] : fls) {
    if (path == "a") continue;
    expected[path.rfind("a/", 0) == 0 ? moved + path.substr(1) : path] = path;
  }
  std::set<std::string> ours, theirs;
  for (const auto& [path, item] : tree) ours.insert(path);
  for (const auto& [path, from] : expected) theirs.insert(path);
  EXPECT_EQ(ours, theirs);
  EXPECT_TRUE(tree.count(moved) && tree.at(moved)->isContainer());
  for (const auto& [path, from] : expected) {
    SCOPED_TRACE(path);
    auto it = tree.find(path);
    if (from.empty() || it == tree.end() || fls.at(from).folder) continue;
    EXPECT_TRUE(itemData(*it->second) == toolOutput({"icat", source, fls.at(from).address}));
  }
}

// The volume listed first (mounted from its boot sector and handed over
// before the cancel) owns the ranges of its MFT: after the resume each range
// still names it, as does the list of volumes handed to the engine, and the
// scan ends with that volume once.
TEST_F(NtfsPoolVolumes, MftRangesOfTheFirstVolumeStillNameItAfterAResume) {
  std::vector<int64_t> starts;
  const std::vector<uint8_t> disk =
      onOneDisk({fileBytes(image("other.img")), damaged(fileBytes(image("pool4k.img")), true)}, starts);
  vantrel::testing::TempDir sessions{"vantrel-ntfsranges"};
  plan_.cancelAt = starts[1] + (2 << 20);
  {
    PoolScan scan(disk, plan_);
    scan.useSessions(false, sessions.path);
    scan.run();
  }
  vantrel::testing::LogCapture log;
  PoolScan scan(disk, plan_);
  scan.useSessions(true, sessions.path);
  scan.run();
  ASSERT_FALSE(plan_.loadedRangeOwners.empty()) << log.dump();
  for (int64_t owner : plan_.loadedRangeOwners) EXPECT_EQ(owner, starts[0]);
  const std::map<int64_t, TNTFSVolume*> volumes = scan.volumes();
  ASSERT_EQ(volumes.count(starts[0]), 1u) << log.dump();
  expectTreeOf(volumes.at(starts[0]), image("other.img"));
}

// A lost-files scan kept in a session, cancelled part way and resumed by a
// new engine: the pools, the volume lists, the mounted MFT ranges and the
// system-record state come back, and the scan ends with the same volumes and
// trees as one that was never interrupted. Two disks: two damaged volumes
// (cancelled inside the second, the first one's records and INDX blocks lie
// behind), and an undamaged volume mounted from its boot sector and handed
// over before the cancel, followed by a damaged one.
TEST_F(NtfsPoolVolumes, CancelledAndResumedScanGivesTheSameVolumesAndTrees) {
  for (const bool mountedFirst : {false, true}) {
    SCOPED_TRACE(mountedFirst ? "mounted volume first" : "two damaged volumes");
    std::vector<int64_t> starts;
    const std::vector<uint8_t> disk =
        mountedFirst ? onOneDisk({fileBytes(image("other.img")), damaged(fileBytes(image("pool4k.img")), true)}, starts)
                     : onOneDisk({damaged(fileBytes(image("pool4k.img")), true),
                                  damaged(fileBytes(image("other.img")), true)},
                                 starts);
    vantrel::testing::TempDir sessions{"vantrel-ntfspool"};
    auto runOnce = [&](bool sessionsOn, bool resume) {
      vantrel::testing::LogCapture log;
      PoolScan scan(disk, plan_);
      if (sessionsOn) scan.useSessions(resume, sessions.path);
      scan.run();
      std::vector<std::string> lines;
      // What the search had collected when it ended: the same pools after a resume.
      const std::string dump = log.dump();
      const size_t at = dump.find("FindLostFilesEnd: reconstructedVolumes.size=");
      lines.push_back(at == std::string::npos ? "no end" : dump.substr(at, dump.find('\n', at) - at));
      for (const auto& [ofs, v] : scan.volumes()) {
        std::map<std::string, TVolumeItem*> tree;
        collectOpened(v->RootItem(), "", tree);
        for (const auto& [path, item] : tree)
          lines.push_back(std::to_string(ofs) + " " + v->Name + "/" + path + " " + std::to_string(item->getFileSize()) +
                          " " + (item->isContainer() ? "" : std::to_string(itemData(*item).size())));
      }
      return lines;
    };
    const std::vector<std::string> reference = runOnce(false, false);
    ASSERT_GT(reference.size(), 80u);
    plan_.cancelAt = starts[1] + (2 << 20);
    plan_.firstOffset = -1;
    runOnce(true, false);
    EXPECT_LT(plan_.lastOffset, starts[1] + (3 << 20));
    plan_.firstOffset = -1;
    const std::vector<std::string> resumed = runOnce(true, true);
    EXPECT_GE(plan_.firstOffset, starts[1] + (2 << 20));
    EXPECT_EQ(resumed, reference);
  }
}

// Volumes with their boot sectors and system records zeroed, rebuilt from
// the pools: every name a file is listed under reads that file's record, so
// every file saves icat's bytes. Names that differ from a sibling's in letter
// case only are listed with a suffix (ntfs_awkward_names.sh); a file of three
// names in two folders (hard links, ntfs_hard_links.sh) is pooled under one
// of them and listed under each.
struct PoolNamesCase {
  const char* label;
  const char* script;
  const char* cacheName;
  const char* image;
  int files;                // files listed, at least
  const char* listedUnder;  // a path part every such name has
  int atLeast;              // names listed with it, at least
};

class NtfsPoolNames : public ::testing::TestWithParam<PoolNamesCase> {};

TEST_P(NtfsPoolNames, EveryNameReadsItsOwnRecord) {
  const PoolNamesCase& c = GetParam();
  std::string failure;
  const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/" + c.script, c.cacheName, failure);
  ASSERT_TRUE(failure.empty()) << failure;
  const std::string image = dir + "/" + c.image;
  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  exfatvolume::registerFS();
  auto disk = std::make_unique<TMemoryDisk>(damaged(fileBytes(image), true));
  disk->setWhole(true);
  NtfsScan scan(disk.get(), scanLostFiles);
  scan.run();
  const std::vector<TVolumeItem*> roots = scan.ntfsRoots();
  ASSERT_EQ(roots.size(), 1u);
  std::map<std::string, TVolumeItem*> tree;
  collectOpened(roots[0], "", tree);
  int marked = 0, files = 0;
  for (const auto& [path, item] : tree) {
    auto* n = dynamic_cast<TNTFSVolumeItem*>(item);
    if (!n || item->isContainer()) continue;
    SCOPED_TRACE(path);
    ++files;
    marked += path.find(c.listedUnder) != std::string::npos;
    const std::string want = toolOutput({"icat", image, std::to_string(n->getID())});
    EXPECT_EQ(item->getFileSize(), static_cast<int64_t>(want.size()));
    EXPECT_TRUE(itemData(*item) == want);
  }
  EXPECT_GE(files, c.files);
  EXPECT_GE(marked, c.atLeast);
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, NtfsPoolNames,
    ::testing::Values(PoolNamesCase{"CaseOnly", "ntfs_awkward_names.sh", "ntfsnames", "names.img", 11, "_0001", 1},
                      PoolNamesCase{"HardLinks", "ntfs_hard_links.sh", "ntfslinks", "links.img", 25, ".bin", 24}),
    [](const auto& info) { return std::string(info.param.label); });
