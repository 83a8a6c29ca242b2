// The FAT analyser on images made by mkfs.fat and mtools: a deleted-files scan
// through the engine finds the deleted files and folders (The Sleuth Kit's fls
// and icat are the oracle), a lost-volumes scan finds volumes, a cancelled and
// resumed scan ends as an uninterrupted one, and damaged input ends in a
// logged failure.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/recoveryevents.h"
#include "engine/recoveryoptions.h"
#include "engine/recoverystatistic.h"
#include "engine/scandatamanager.h"
#include "fattestutil.h"
#include "foundation/datetime.h"
#include "foundation/stream.h"
#include "foundation/streamforms.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatanalyser.h"
#include "fs/fat/fatformat.h"
#include "fs/fat/fatitems.h"
#include "tests/common/quietlistener.h"
#include "tests/common/scansessions.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// One entry of `fls -r -p -l`, deleted or not.
// Every item below a folder by its path, as the tree holds it (nothing is loaded).
void collectTree(TVolumeItem* folder, const std::string& prefix, std::map<std::string, TVolumeItem*>& out,
                 int depth = 0) {
  if (depth > 16) return;
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* item = folder->children.get(i);
    const std::string path = prefix.empty() ? item->Name : prefix + "/" + item->Name;
    out[path] = item;
    if (item->isContainer()) collectTree(item, path, out, depth + 1);
  }
}

std::string readItem(TVolumeItem& item) {
  TMemoryStream out;
  item.SaveFileToStream(out);
  return out.text();
}

// Cancels the scan (through the listener's answer) once it has passed an offset,
// and notes the first offset it saw.
struct CancelPlan {
  int64_t cancelAt = -1;
  int64_t firstOffset = -1;
  int64_t lastOffset = -1;
};

class CancellingAnalyser : public TFATAnalyser {
 public:
  CancellingAnalyser(TRecovery* engine, CancelPlan& plan) : TFATAnalyser(engine), plan_(plan) {}
  void scan() override {
    TFATAnalyser::scan();
    saw(engine->scanDiskOfs, engine->scanDiskOfs);
  }
  // Zero blocks the scan passes count as seen: the position is already past them.
  void zeroBlocksPassed(int64_t count) override {
    TFATAnalyser::zeroBlocksPassed(count);
    const int64_t block = engine->scanEngineBlockSize;
    saw(engine->scanDiskOfs - count * block, engine->scanDiskOfs - block);
  }
  static inline std::atomic<bool> cancelNow{false};

 private:
  void saw(int64_t first, int64_t last) {
    if (plan_.firstOffset < 0) plan_.firstOffset = first;
    plan_.lastOffset = last;
    if (plan_.cancelAt >= 0 && last >= plan_.cancelAt) {
      cancelNow = true;
      engine->FStatTimer.setStamps(0, 0);  // the next statistics point asks the listener
      plan_.cancelAt = -1;
    }
  }
  CancelPlan& plan_;
};

// Scans make a CancellingAnalyser that follows plan.
void useCancellingAnalyser(CancelPlan& plan) {
  RegisterAnalyserClass(fsFAT, [&plan](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<CancellingAnalyser>(engine, plan);
  });
}

class QuietListener : public vantrel::testing::QuietListener {
 public:
  bool recProgress(double) override { return !CancellingAnalyser::cancelNow.load(); }
};

// A scan of a disk through the engine; the disk outlives the engine's hold on it.
struct Scan {
  Scan(std::unique_ptr<TDisk> d, TScanType type, TRecoveryOptions clear = 0) : disk(std::move(d)) {
    engine.setListener(&listener);
    engine.setOption(false, clear);
    EXPECT_TRUE(engine.setDisk(disk.get()));
    engine.FAvailableFileSystems = FileSystemBit(fsFAT);
    engine.FScanType = type;
  }
  ~Scan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
  }
  void run() { engine.doScan(); }
  // Scan state kept in (or, resume, read from) the session folder; without
  // sessions the stores are opened but nothing is kept.
  void useSessions(bool resume, bool keep, const std::string& folder) {
    vantrel::testing::useScanSessions(engine, fsFAT, resume, folder, keep);
  }
  // The first rebuilt volume's root and its tree.
  TVolumeItem* volumeRoot() {
    TVolumeItem* root = engine.getRootItem();
    return root && root->children.count() > 0 ? root->children.get(0) : nullptr;
  }
  std::map<std::string, TVolumeItem*> tree() {
    std::map<std::string, TVolumeItem*> items;
    if (TVolumeItem* v = volumeRoot()) collectTree(v, "", items);
    return items;
  }
  std::vector<std::string> dump() {
    std::vector<std::string> lines;
    if (TVolumeItem* root = engine.getRootItem()) root->dumpTree(lines, 0);
    return lines;
  }
  QuietListener listener;
  std::unique_ptr<TDisk> disk;
  TRecovery engine;
};

std::string listFolder(const std::string& path) {
  std::string out;
  runProgram({"find", path}, out);
  return out;
}

std::unique_ptr<TDisk> fileDisk(const std::string& path) { return std::make_unique<TRawFileDisk>(path); }
std::unique_ptr<TDisk> memoryDisk(std::vector<uint8_t> bytes) {
  auto d = std::make_unique<TMemoryDisk>(std::move(bytes));
  return d;
}
std::vector<uint8_t> fileBytes(const std::string& path) {
  const std::string s = readFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// FAT12 and FAT32 volumes with deleted files and folders, made here with
// mkfs.fat and mtools; the files' bytes go to <image>.src/<path>.
const char* const kGenerateScript = R"(
set -euo pipefail
export TZ=UTC LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 SOURCE_DATE_EPOCH=1600000000
cd "$1"
# Exactly <count> bytes from awk alone (a reader that stops early would kill it with SIGPIPE).
bytes() { awk -v s="$2" -v n="$1" 'BEGIN { while (t < n) { l = sprintf("%s-%08d\n", s, i++); if (t + length(l) > n) l = substr(l, 1, n - t); t += length(l); printf "%s", l } }'; }
make() {  # <image> <fat bits> <sectors per cluster> <sectors>
  local img=$1 src=$1.src
  mkfs.fat -C -F "$2" -s "$3" -n GEN "$img" "$4" >/dev/null
  mkdir -p "$src/Docs" "$src/Trash/Inner"
  bytes 3000 report >"$src/Docs/report final.txt"
  bytes 700 keep >"$src/Docs/KEEP.TXT"
  bytes 5000 longname >"$src/Trash/a long deleted name.bin"
  bytes 1200 deep >"$src/Trash/Inner/deep.txt"
  bytes 1500 root >"$src/ROOTDEL.TXT"
  bytes 900 live >"$src/LIVE.TXT"
  mmd -i "$img" ::/Docs ::/Trash ::/Trash/Inner
  mcopy -i "$img" "$src/Docs/report final.txt" "$src/Docs/KEEP.TXT" ::/Docs/
  mcopy -i "$img" "$src/Trash/a long deleted name.bin" ::/Trash/
  mcopy -i "$img" "$src/Trash/Inner/deep.txt" ::/Trash/Inner/
  mcopy -i "$img" "$src/ROOTDEL.TXT" "$src/LIVE.TXT" ::/
  # A deleted file in two pieces around an older live file (C fills no hole).
  bytes 2048 fa >"$src/FRAGA.BIN"
  bytes 4096 fb >"$src/FRAGB.BIN"
  bytes 2048 fc >"$src/FRAGC.BIN"
  bytes 8192 fd >"$src/FRAGD.BIN"
  SOURCE_DATE_EPOCH=1500000000 mcopy -i "$img" "$src/FRAGA.BIN" "$src/FRAGB.BIN" "$src/FRAGC.BIN" ::/
  mdel -i "$img" ::/FRAGB.BIN
  mcopy -i "$img" "$src/FRAGD.BIN" ::/
  mdel -i "$img" "::/Docs/report final.txt" ::/ROOTDEL.TXT ::/FRAGD.BIN
  mdeltree -i "$img" ::/Trash
}
make gen12.img 12 2 4000
make gen32.img 32 1 70000
)";

class FatAnalyser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    dir_ = fatFixtureDir(&error);
    ASSERT_TRUE(error.empty()) << error;
    ClearFileSystemRegistry();
    InitItemStatusNames();
    // As in the program: the unmounted exFAT volume stands in when nothing mounts.
    exfatvolume::registerFS();
    fat::registerFS();
    CancellingAnalyser::cancelNow = false;
  }
  void TearDown() override {
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
  }
  std::string image(const std::string& name) const { return dir_ + "/" + name; }
  std::string source(const std::string& name) const { return dir_ + "/sources/" + name; }
  // gen12.img and gen32.img in a folder of this test.
  std::string generated(const std::string& name) {
    if (!generated_) {
      generated_ = std::make_unique<TempDir>();
      std::string out;
      std::string err;
      const std::string script = generated_->file("gen.sh");
      writeFile(script, kGenerateScript);
      EXPECT_EQ(runProgram({"bash", script, generated_->path}, out, &err), 0) << err;
    }
    return generated_->file(name);
  }
  std::string dir_;
  std::unique_ptr<TempDir> generated_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Deleted-files scans

// The deleted entries of the rebuilt tree are those fls lists as deleted, with
// the names, sizes, times and attributes the mounted volume's listing shows.
TEST_F(FatAnalyser, DeletedFilesScanFindsWhatFlsListsAsDeleted) {
  for (const std::string& path : {image("deleted.img"), generated("gen12.img"), generated("gen32.img"), image("fat12.img"),
                                  image("fat16.img"), image("fat32.img"), image("fat32k.img")}) {
    SCOPED_TRACE(path);
    Scan scan(fileDisk(path), scanDeletedFiles);
    scan.run();
    TVolumeItem* root = scan.engine.getRootItem();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Name, "Deleted");
    ASSERT_EQ(root->children.count(), 1u);
    TVolumeItem* volumeRoot = scan.volumeRoot();
    EXPECT_TRUE(volumeRoot->isLost());
    EXPECT_EQ(volumeRoot->Name.rfind("FAT volume at block ", 0), 0u) << volumeRoot->Name;
    auto* rebuilt = dynamic_cast<TFATVolume*>(volumeRoot->volume);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_TRUE(rebuilt->hasFlag(flag_fsreconstructed));
    ASSERT_NE(rebuilt->fat(), nullptr);

    const auto ours = scan.tree();
    std::set<std::string> ourDeleted;
    for (const auto& [p, item] : ours)
      if (item->isDeleted()) ourDeleted.insert(p);
    std::set<std::string> theirDeleted;
    for (const auto& [p, e] : runFls(path))
      if (e.deleted) theirDeleted.insert(p);
    EXPECT_EQ(ourDeleted, theirDeleted);

    TRawFileDisk disk(path);
    ASSERT_TRUE(disk.open(false));
    {
      TFATVolume mounted(&disk, nullptr);
      ASSERT_TRUE(mounted.mount(true, true));
      std::map<std::string, TFATVolumeItem*> listed;
      collectMounted(mounted.RootItem(), "", listed);
      for (const auto& [p, item] : ours) {
        auto* fi = dynamic_cast<TFATVolumeItem*>(item);
        ASSERT_NE(fi, nullptr) << p;
        // Every item at the path the mounted volume lists it at: a folder's
        // later clusters are no lost folder of their own.
        ASSERT_EQ(listed.count(p), 1u) << p;
        const TFATVolumeItem* m = listed.at(p);
        EXPECT_EQ(fi->size, m->size) << p;
        EXPECT_EQ(fi->modified, m->modified) << p;
        EXPECT_EQ(fi->created, m->created) << p;
        EXPECT_EQ(fi->accessed, m->accessed) << p;
        EXPECT_EQ(fi->attributes, m->attributes) << p;
        EXPECT_EQ(fi->firstCluster, m->firstCluster) << p;
        EXPECT_EQ(fi->isContainer(), m->isContainer()) << p;
      }
      // Nothing the listing shows is missing from the rebuilt tree.
      EXPECT_EQ(ours.size(), listed.size());
    }
    disk.close();
    // Every item of the tree was counted as found.
    EXPECT_EQ(scan.engine.FStatistic->TotalFilesFound + scan.engine.FStatistic->TotalFoldersFound,
              static_cast<int64_t>(ours.size()));
  }
}

// Contiguous deleted files save byte-identical; a deleted file laid around an
// older live one is read around it through the table the rebuilt volume got.
TEST_F(FatAnalyser, DeletedFilesSaveAsTheirOriginals) {
  struct Case {
    std::string image;
    std::string path;
    std::string expected;
  };
  const std::string gen12 = generated("gen12.img");
  const std::string gen32 = generated("gen32.img");
  std::vector<Case> cases;
  for (const std::string& g : {gen12, gen32}) {
    cases.push_back({g, "Docs/report final.txt", readFile(g + ".src/Docs/report final.txt")});
    cases.push_back({g, "_OOTDEL.TXT", readFile(g + ".src/ROOTDEL.TXT")});
    cases.push_back({g, "Trash/a long deleted name.bin", readFile(g + ".src/Trash/a long deleted name.bin")});
    cases.push_back({g, "Trash/Inner/_eep.txt", readFile(g + ".src/Trash/Inner/deep.txt")});
    cases.push_back({g, "LIVE.TXT", readFile(g + ".src/LIVE.TXT")});
    // Fragmented and deleted: read as contiguous clusters, stepping over the older live file between its pieces.
    cases.push_back({g, "_RAGD.BIN", readFile(g + ".src/FRAGD.BIN")});
  }
  const std::string old = readFile(source("old deleted.bin"));
  cases.push_back({image("deleted.img"), "Gone/gone contiguous.txt", readFile(source("gone contiguous.txt"))});
  cases.push_back({image("deleted.img"), "Old Folder/inner file one.txt", readFile(source("inner file one.txt"))});
  cases.push_back({image("deleted.img"), "Old Folder/Sub Folder/_NNER2.TXT", readFile(source("INNER2.TXT"))});
  cases.push_back({image("deleted.img"), "Reverse/deleted victim.bin", readFile(source("deleted victim.bin"))});
  // A newer live file took the first clusters: they read as its bytes.
  cases.push_back({image("deleted.img"), "Overwritten/old deleted.bin",
                   readFile(source("newer live.bin")) + old.substr(2048)});
  // Items of a rebuilt volume are LOST; a live one whose chain in the table
  // has exactly the clusters its size needs follows that chain, so a
  // fragmented live file does not read C's clusters in place of its second piece.
  cases.push_back({image("frag.img"), "D.BIN", readFile(source("D.BIN"))});
  cases.push_back({image("frag.img"), "A.BIN", readFile(source("A.BIN"))});

  std::map<std::string, std::unique_ptr<Scan>> scans;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + ": " + c.path);
    auto& scan = scans[c.image];
    if (!scan) {
      scan = std::make_unique<Scan>(fileDisk(c.image), scanDeletedFiles);
      scan->run();
    }
    const auto items = scan->tree();
    ASSERT_EQ(items.count(c.path), 1u);
    EXPECT_EQ(readItem(*items.at(c.path)), c.expected);
  }
}

// The main road: scan for deleted files, then save a deleted folder tree
// through the engine: names, bytes and times come back.
TEST_F(FatAnalyser, DeletedFolderSavesThroughTheEngine) {
  const std::string gen = generated("gen32.img");
  Scan scan(fileDisk(gen), scanDeletedFiles);
  scan.run();
  const auto items = scan.tree();
  ASSERT_EQ(items.count("Trash"), 1u);
  TempDir dest;
  scan.engine.FSavePath = dest.path;
  scan.engine.setOption(false, TRecoveryOption::useOverallSize);
  TVolumeItemList list;
  list.push(items.at("Trash"));
  scan.engine.doSave(list);
  // The save makes names safe (spaces become "_").
  const std::pair<const char*, const char*> files[] = {
      {"Trash/a_long_deleted_name.bin", "Trash/a long deleted name.bin"},
      {"Trash/Inner/_eep.txt", "Trash/Inner/deep.txt"}};
  for (const auto& [f, o] : files) {
    SCOPED_TRACE(f);
    const std::string saved = dest.file(f);
    const std::string original = gen + ".src/" + o;
    EXPECT_EQ(readFile(saved), readFile(original)) << listFolder(dest.path);
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);  // the entry's write time (mtools takes SOURCE_DATE_EPOCH)
  }
}

// A deleted folder whose own directory cluster the scan found is linked once,
// with its children from that directory (no second listing of the folder).
TEST_F(FatAnalyser, FoundFoldersAreNotListedTwice) {
  Scan scan(fileDisk(image("deleted.img")), scanDeletedFiles);
  scan.run();
  const auto items = scan.tree();
  ASSERT_EQ(items.count("Old Folder/Sub Folder"), 1u);
  EXPECT_EQ(items.at("Old Folder/Sub Folder")->children.count(), 1u);
  EXPECT_EQ(items.at("Old Folder")->children.count(), 2u);
  // Root-directory items hang under the volume's root, not under a "Cluster 0" folder.
  EXPECT_EQ(items.count("Cluster 0"), 0u);
  EXPECT_EQ(items.count("KEEP.TXT"), 1u);
}

// In a lost-files scan deleted entries are listed only with the option bit 0x2.
TEST_F(FatAnalyser, LostFilesScanListsDeletedEntriesOnlyWithTheOption) {
  for (bool withDeleted : {true, false}) {
    SCOPED_TRACE(withDeleted);
    Scan scan(fileDisk(image("deleted.img")), scanLostFiles,
              withDeleted ? 0 : TRecoveryOption::detDelInLostFileScan);
    scan.run();
    EXPECT_EQ(scan.engine.getRootItem()->Name, "Lost");
    int deleted = 0;
    for (const auto& [p, item] : scan.tree()) deleted += item->isDeleted() ? 1 : 0;
    if (withDeleted)
      EXPECT_GT(deleted, 5);
    else
      EXPECT_EQ(deleted, 0);
  }
}

// ---------------------------------------------------------------------------
// Lost-volumes scan

TEST_F(FatAnalyser, LostVolumesScanAddsALostPartition) {
  struct Case {
    const char* image;
    const char* name;
  };
  // A FAT32 volume's backup boot sector is no second volume, also where its
  // sector number counts sectors of 4 KiB (fat32k.img).
  for (const Case& c :
       {Case{"fat16.img", "VANTREL16"}, Case{"fat32.img", "VANTREL32"}, Case{"fat32k.img", "VANTREL4K"}}) {
    SCOPED_TRACE(c.image);
    LogCapture log;
    const std::vector<uint8_t> volume = fileBytes(image(c.image));
    std::vector<uint8_t> bytes(1 << 20, 0);
    bytes.insert(bytes.end(), volume.begin(), volume.end());
    bytes.resize(bytes.size() + (1 << 20), 0);
    // A block with the signature and a BPB with 3 FATs is not tried.
    std::vector<uint8_t> three(volume.begin(), volume.begin() + 512);
    three[16] = 3;
    std::copy(three.begin(), three.end(), bytes.end() - 4096);
    auto disk = memoryDisk(bytes);
    TDisk* base = disk.get();
    base->setWhole(true);
    Scan scan(std::move(disk), scanLostVolumes);
    scan.run();
    ASSERT_EQ(base->getPartitionCount(), 1);
    auto* p = dynamic_cast<TPartition*>(base->getPartition(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->firstBlock, 2048);
    // The volume's own length from its boot sector (mkfs.fat leaves the
    // file's tail past the last whole 4 KiB sector out of the volume).
    const int64_t sectorBytes = volume[11] | volume[12] << 8;
    const int64_t sectors16 = volume[19] | volume[20] << 8;
    const int64_t sectors =
        sectors16 != 0 ? sectors16 : static_cast<int64_t>(volume[32] | volume[33] << 8 | volume[34] << 16) | int64_t{volume[35]} << 24;
    EXPECT_EQ(p->lastBlock, 2048 + sectors * sectorBytes / 512 - 1);
    EXPECT_TRUE((p->getFlags() & dfisLost) != 0);
    EXPECT_EQ(p->getName(), c.name);
    EXPECT_TRUE(log.has(TLogLevel::INFO, "adding lost volume at block: 2048"));
    EXPECT_EQ(log.count("potential fat boot sector at"), 1);
    EXPECT_GE(scan.listener.diskListChanges, 1);
  }
}

// ---------------------------------------------------------------------------
// Resume

// A scan cancelled after the first directories and resumed by a new engine
// ends with the tree of an uninterrupted scan.
TEST_F(FatAnalyser, CancelledAndResumedScanEndsAsAnUninterruptedOne) {
  TempDir sessions;
  CancelPlan plan;
  useCancellingAnalyser(plan);
  auto runOnce = [&](bool resume, bool useSessions) {
    CancellingAnalyser::cancelNow = false;
    Scan scan(fileDisk(image("deleted.img")), scanDeletedFiles);
    scan.useSessions(resume, useSessions, sessions.path);
    scan.run();
    return scan.dump();
  };
  const std::vector<std::string> reference = runOnce(false, false);
  ASSERT_GT(reference.size(), 10u);

  // Cancelled once the folders of clusters 2 and 3 lie behind (data area at block 98).
  plan.cancelAt = 98 * 512 + 2 * 1024;
  runOnce(false, true);
  EXPECT_LT(plan.lastOffset, 98 * 512 + 8 * 1024);
  plan.firstOffset = -1;
  const std::vector<std::string> resumed = runOnce(true, true);
  EXPECT_GT(plan.firstOffset, 98 * 512 + 2 * 1024);
  EXPECT_EQ(resumed, reference);
}

// A lost-volumes scan cancelled after it found a volume: the resumed scan
// puts the stored lost partition on the disk again and does not find it twice.
TEST_F(FatAnalyser, ResumedLostVolumesScanKeepsItsPartitions) {
  TempDir work;
  const std::string fat16 = readFile(image("fat16.img"));
  writeFile(work.file("disk.img"), std::string(1 << 20, '\0') + fat16 + std::string(1 << 20, '\0'));
  CancelPlan plan;
  useCancellingAnalyser(plan);
  auto runOnce = [&](bool resume) {
    CancellingAnalyser::cancelNow = false;
    auto disk = fileDisk(work.file("disk.img"));
    disk->setWhole(true);
    Scan scan(std::move(disk), scanLostVolumes);
    scan.useSessions(resume, true, work.file("sessions"));
    scan.run();
    std::vector<int64_t> firstBlocks;
    for (int32_t i = 0; i < scan.disk->getPartitionCount(); ++i)
      if (auto* p = dynamic_cast<TPartition*>(scan.disk->getPartition(i))) firstBlocks.push_back(p->firstBlock);
    return firstBlocks;
  };
  plan.cancelAt = (1 << 20) + 64 * 512;
  EXPECT_EQ(runOnce(false), std::vector<int64_t>{2048});
  EXPECT_LT(plan.lastOffset, (1 << 20) + 1024 * 512);
  plan.firstOffset = -1;
  LogCapture log;
  EXPECT_EQ(runOnce(true), std::vector<int64_t>{2048});
  EXPECT_GT(plan.firstOffset, (1 << 20) + 64 * 512);
  EXPECT_FALSE(log.contains("adding lost volume at block"));
}

// The store forms: a FAT copy beyond 4 GiB keeps its offset; a dir list of the
// inline form (tag 1) is read as directories with their items.
TEST(FatScanState, StreamersRoundTrip) {
  std::vector<TFATListEntry> fats = {{5LL << 32, TFatType::FAT32}, {1024, TFatType::FAT12}};
  TFATList_Streamer fatStreamer(&fats);
  TMemoryStream s;
  fatStreamer.WriteToStream(0, 0, s, nullptr);
  EXPECT_EQ(s.size(), fatStreamer.GetStreamSize());
  std::vector<TFATListEntry> back;
  TFATList_Streamer reader(&back);
  s.seek(0, TSeekOrigin::soBeginning);
  reader.ReadFromStream(0, 0, s, nullptr);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].offset, 5LL << 32);
  EXPECT_EQ(back[0].type, TFatType::FAT32);
  EXPECT_EQ(back[1].type, TFatType::FAT12);

  std::vector<std::unique_ptr<TFATDir>> dirs;
  TFATDirList_Streamer list(&dirs);
  list.add(4096, 77, 77 * 512);
  TMemoryStream d;
  list.WriteToStream(0, 0, d, nullptr);
  EXPECT_EQ(d.size(), list.GetStreamSize());
  TFATDirList_Streamer listBack(&dirs);
  d.seek(0, TSeekOrigin::soBeginning);
  listBack.ReadFromStream(0, 0, d, nullptr);
  ASSERT_EQ(listBack.entries.size(), 1u);
  EXPECT_EQ(listBack.clusterSize, 4096);
  EXPECT_EQ(listBack.entries[0].offset, 77 * 512);

  // Inline form.
  TFATDir dir(nullptr, 1234);
  dir.cluster = 9;
  dir.parentCluster = 3;
  auto item = std::make_unique<TFATVolumeItem>("a file.txt", false, nullptr);
  item->firstCluster = 12;
  item->size = 99;
  dir.children.push_back(std::move(item));
  TMemoryStream in;
  writeLE32(in, 1);
  writeLE32(in, 1);
  dir.WriteToStream(0, 0, in, nullptr);
  EXPECT_EQ(in.size(), 8 + dir.GetStreamSize());
  in.seek(0, TSeekOrigin::soBeginning);
  listBack.ReadFromStream(0, 0, in, nullptr);
  EXPECT_TRUE(listBack.entries.empty());
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0]->cluster, 9u);
  EXPECT_EQ(dirs[0]->parentCluster, 3u);
  EXPECT_EQ(dirs[0]->position, 1234);
  ASSERT_EQ(dirs[0]->children.size(), 1u);
  EXPECT_EQ(dirs[0]->children[0]->Name, "a file.txt");
  EXPECT_EQ(dirs[0]->children[0]->size, 99);
}

// Counts far beyond what a store item holds raise instead of allocating.
TEST(FatScanState, HugeCountsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
  };
  const Case cases[] = {
      {"fat list", {0x7FFFFFFF}},
      {"dir list", {0, 4096, 0x7FFFFFFF}},
      {"inline dir list", {1, 0x7FFFFFFF}},
      {"inline dir with children", {1, 1, 9, 3, 0, 0, 0x7FFFFFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TMemoryStream s;
    for (uint32_t w : c.words) writeLE32(s, w);
    s.seek(0, TSeekOrigin::soBeginning);
    std::vector<TFATListEntry> fats;
    std::vector<std::unique_ptr<TFATDir>> dirs;
    if (std::string(c.name) == "fat list") {
      TFATList_Streamer r(&fats);
      EXPECT_ANY_THROW(r.ReadFromStream(0, 0, s, nullptr));
    } else {
      TFATDirList_Streamer r(&dirs);
      EXPECT_ANY_THROW(r.ReadFromStream(0, 0, s, nullptr));
      EXPECT_TRUE(dirs.empty());
    }
  }
}

// ---------------------------------------------------------------------------
// Hostile input

TEST_F(FatAnalyser, DamagedVolumesScanWithoutCrashOrHang) {
  const std::vector<uint8_t> original = fileBytes(image("deleted.img"));
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* found;  // a path the rebuilt tree must hold
  };
  // deleted.img: 1 KiB clusters, data area at byte 50176, root directory 16 KiB before it.
  const int64_t data = 50176;
  auto entryOf = [&](std::vector<uint8_t>& img, const char* shortName) -> uint8_t* {
    for (int64_t at = data - 16384; at < data; at += 32)
      if (std::memcmp(img.data() + at, shortName, 11) == 0) return img.data() + at;
    return nullptr;
  };
  const Case cases[] = {
      // Nothing mounts: the folders found pair up, and the root directory (no
      // "." entry, 16 KiB before the data area) is the rebuilt volume's root,
      // so a deleted folder of the root is there under its own name.
      {"boot sector zeroed", [](std::vector<uint8_t>& img) { std::fill(img.begin(), img.begin() + 512, 0); },
       "Old Folder/inner file one.txt"},
      {"both tables loop every cluster to itself",
       [&](std::vector<uint8_t>& img) {
         for (int64_t at = 1024; at < data - 16384; at += 2) {
           const auto cluster = static_cast<uint16_t>(((at - 1024) % 16384) / 2);
           img[at] = static_cast<uint8_t>(cluster);
           img[at + 1] = static_cast<uint8_t>(cluster >> 8);
         }
       },
       "Old Folder/Sub Folder/_NNER2.TXT"},
      {"a live file of 4 GiB at an out-of-range cluster",
       [&](std::vector<uint8_t>& img) {
         uint8_t* e = entryOf(img, "KEEP    TXT");
         ASSERT_NE(e, nullptr);
         e[26] = 0xF0;
         e[27] = 0xFF;
         std::memset(e + 28, 0xFF, 4);
       },
       "KEEP.TXT"},
      {"directory blocks everywhere",
       [&](std::vector<uint8_t>& img) {
         // Copies of one folder's cluster (with its "." and "..") fill the free space.
         const std::vector<uint8_t> folder(img.begin() + data, img.begin() + data + 1024);
         for (int64_t at = data + 200 * 1024; at + 1024 <= static_cast<int64_t>(img.size()); at += 1024)
           std::copy(folder.begin(), folder.end(), img.begin() + at);
       },
       "Reverse/older live.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> img = original;
    c.damage(img);
    Scan scan(memoryDisk(img), scanDeletedFiles);
    scan.run();
    EXPECT_EQ(scan.engine.getFatalErrorCounter(), 0);
    EXPECT_EQ(scan.tree().count(c.found), 1u);
    // Every found file reads without hanging or reading past its size.
    int64_t files = 0;
    for (const auto& [p, item] : scan.tree()) {
      if (item->isContainer()) continue;
      ++files;
      if (item->getSize() > (64 << 20)) {
        std::vector<uint8_t> buf(4096);
        EXPECT_LE(item->readFileAt(buf.data(), 4096, 0), 4096);
        continue;
      }
      EXPECT_LE(static_cast<int64_t>(readItem(*item).size()), item->getSize()) << p;
    }
    EXPECT_GT(files, 0);
  }
}

// ---------------------------------------------------------------------------
// Folders over several clusters (images of fat_folders.sh)

namespace {

std::map<std::string, PathEntry> pathsOf(const std::map<std::string, TVolumeItem*>& tree) {
  std::map<std::string, PathEntry> out;
  for (const auto& [p, item] : tree)
    out[p] = {item->isContainer(), item->isDeleted(), item->isContainer() ? 0 : item->getSize()};
  return out;
}

std::map<std::string, PathEntry> pathsOf(const std::map<std::string, FlsEntry>& fls) { return pathTable(fls); }

// Items of the tree that stand for one entry: the same name and first cluster twice is a duplicate.
std::vector<std::string> duplicatesIn(const std::map<std::string, TVolumeItem*>& tree) {
  std::map<std::pair<std::string, int64_t>, std::string> seen;
  std::vector<std::string> dups;
  for (const auto& [p, item] : tree) {
    if (item->isLost() && item->isContainer() && item->Name.rfind("Cluster ", 0) == 0) continue;
    auto [it, added] = seen.insert({{item->Name, item->getFirstCluster()}, p});
    if (!added) dups.push_back(it->second + " and " + p);
  }
  return dups;
}

// The first cluster of every folder of an image, by path, as the mounted volume lists it.
std::map<std::string, uint32_t> folderClustersOf(const std::string& image) {
  std::map<std::string, uint32_t> out;
  TRawFileDisk disk(image);
  if (!disk.open(false)) return out;
  {
    TFATVolume mounted(&disk, nullptr);
    EXPECT_TRUE(mounted.mount(true, true));
    std::map<std::string, TFATVolumeItem*> items;
    collectMounted(mounted.RootItem(), "", items);
    for (const auto& [p, item] : items)
      if (item->isContainer()) out[p] = item->firstCluster;
  }
  disk.close();
  return out;
}

class FatFolders : public FatAnalyser {
 protected:
  void SetUp() override {
    FatAnalyser::SetUp();
    std::string error;
    folders_ = scriptFixtureDir("fat_folders.sh", &error);
    ASSERT_TRUE(error.empty()) << error;
  }
  std::string folderImage(const std::string& name) const { return folders_ + "/" + name; }
  std::string folders_;
};

}  // namespace

// A FAT32 volume at 1 MiB whose first sector is gone, sectors of 512 bytes
// and of 4 KiB: the lost-volumes scan adds no partition at its backup boot
// sector (there it would list nothing), and the lost-files scan rebuilds the
// volume from that backup, its root the volume's own, with every folder fls
// lists on the intact image at its path.
TEST_F(FatAnalyser, ALoneFat32BackupBootSectorGivesNoMisplacedPartition) {
  for (const char* name : {"fat32.img", "fat32k.img"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> volume = fileBytes(image(name));
    const int64_t sectorSize = volume[11] | volume[12] << 8;
    std::vector<uint8_t> bytes(1 << 20, 0);
    bytes.insert(bytes.end(), volume.begin(), volume.end());
    bytes.resize(bytes.size() + (1 << 20), 0);
    std::fill(bytes.begin() + (1 << 20), bytes.begin() + (1 << 20) + sectorSize, 0);
    {
      LogCapture log;
      auto disk = memoryDisk(bytes);
      TDisk* base = disk.get();
      base->setWhole(true);
      Scan scan(std::move(disk), scanLostVolumes);
      scan.run();
      EXPECT_EQ(base->getPartitionCount(), 0);
      EXPECT_TRUE(log.has(TLogLevel::INFO, "backup boot sector at block " + std::to_string(2048 + 6 * sectorSize / 512)));
    }
    auto disk = memoryDisk(bytes);
    disk->setWhole(true);
    Scan scan(std::move(disk), scanLostFiles);
    scan.run();
    ASSERT_EQ(scan.engine.getRootItem()->children.count(), 1u);
    EXPECT_EQ(scan.volumeRoot()->Name, "FAT volume at block 2048");
    std::set<std::string> ours, theirs;
    for (const auto& [path, entry] : pathsOf(scan.tree()))
      if (entry.folder && !entry.deleted) ours.insert(path);
    for (const auto& [path, entry] : pathsOf(runFls(image(name))))
      if (entry.folder && !entry.deleted) theirs.insert(path);
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours, theirs);
  }
}

// Every folder whole and in its place: the rebuilt tree holds exactly the
// paths fls lists, live and deleted, for folders over many clusters (a folder
// whose later clusters lie after its files, two folders written in turns, a
// folder of 1,500 entries, long names across cluster ends), on FAT12, FAT16
// and FAT32 with 512-byte and 4 KiB clusters, in both kinds of scan.
TEST_F(FatFolders, RebuiltTreesEqualFlsPathForPath) {
  for (const char* name : {"repro.img", "repro1.img", "f12.img", "f16.img", "f32.img"}) {
    const std::string path = folderImage(name);
    const auto theirs = pathsOf(runFls(path));
    for (TScanType type : {scanDeletedFiles, scanLostFiles}) {
      SCOPED_TRACE(std::string(name) + (type == scanDeletedFiles ? " deleted-files scan" : " lost-files scan"));
      Scan scan(fileDisk(path), type);
      scan.run();
      ASSERT_EQ(scan.engine.getRootItem()->children.count(), 1u);
      const auto tree = scan.tree();
      const auto ours = pathsOf(tree);
      EXPECT_TRUE(ours == theirs) << pathDifferences(ours, theirs);
      EXPECT_TRUE(duplicatesIn(tree).empty());
    }
  }
}

// A card formatted again (new empty root directory and tables, the folders'
// clusters intact): every found folder holds what it held before the format,
// by path, as fls lists the image before it. A folder whose own entry is gone
// is "Cluster %d" after its cluster, under the lost folder of its missing
// parent: the top-level folders under "Cluster 0", and nothing else there.
TEST_F(FatFolders, QuickFormattedFoldersKeepTheirEntries) {
  const std::string before = folderImage("q32-before.img");
  const auto listed = pathsOf(runFls(before));
  // The folder of each first cluster before the format.
  std::map<uint32_t, std::string> folderAt;
  for (const auto& [p, cluster] : folderClustersOf(before)) folderAt[cluster] = p;
  ASSERT_EQ(folderAt.size(), 8u);
  for (TScanType type : {scanDeletedFiles, scanLostFiles}) {
    SCOPED_TRACE(type == scanDeletedFiles ? "deleted-files scan" : "lost-files scan");
    Scan scan(fileDisk(folderImage("q32.img")), type);
    scan.run();
    const auto tree = scan.tree();
    EXPECT_TRUE(duplicatesIn(tree).empty());
    // Which path of the tree stands for which folder of the image before the format.
    std::map<std::string, std::string> renamed;  // original path -> path in the tree
    for (const auto& [p, item] : tree) {
      if (!item->isContainer() || p.rfind("Cluster 0/", 0) != 0) continue;
      auto it = folderAt.find(static_cast<uint32_t>(item->getFirstCluster()));
      if (it != folderAt.end()) renamed[it->second] = p;
    }
    // The top-level folders sit under "Cluster 0" as "Cluster %d" of their own cluster.
    TVolumeItem* root = scan.volumeRoot();
    ASSERT_NE(root, nullptr);
    std::set<std::string> top;
    for (uint32_t i = 0; i < root->children.count(); ++i) top.insert(root->children.get(i)->Name);
    EXPECT_EQ(top, std::set<std::string>{"Cluster 0"});
    ASSERT_EQ(tree.count("Cluster 0"), 1u);
    EXPECT_TRUE(tree.at("Cluster 0")->isLost());
    std::set<std::string> underZero;
    for (const auto& [p, item] : tree)
      if (p.rfind("Cluster 0/", 0) == 0 && p.find('/', 10) == std::string::npos) underZero.insert(p);
    std::set<std::string> expectedTop;
    for (const auto& [cluster, p] : folderAt)
      if (p.find('/') == std::string::npos) expectedTop.insert(Format("Cluster 0/Cluster %d", cluster));
    EXPECT_EQ(underZero, expectedTop);
    // Each folder, wherever it sits, holds the entries it held before.
    for (const auto& [cluster, original] : folderAt) {
      SCOPED_TRACE(original);
      ASSERT_EQ(renamed.count(original), 1u);
      const std::string at = renamed.at(original);
      std::map<std::string, PathEntry> ours;
      std::map<std::string, PathEntry> theirs;
      for (const auto& [p, e] : pathsOf(tree))
        if (p.rfind(at + "/", 0) == 0) ours[p.substr(at.size() + 1)] = {e.folder, e.deleted, e.size};
      for (const auto& [p, e] : listed)
        if (p.rfind(original + "/", 0) == 0) theirs[p.substr(original.size() + 1)] = e;
      // A sub-folder keeps its name: its entry lives in the found folder.
      EXPECT_TRUE(ours == theirs) << pathDifferences(ours, theirs);
    }
  }
}

// A folder whose parent's clusters are gone (overwritten after the format)
// sits as "Cluster %d" under the lost folder named after that missing parent,
// beside the top-level folders' "Cluster 0", and keeps its entries.
TEST_F(FatFolders, FolderOfAMissingParentSitsUnderThatParentsLostFolder) {
  const std::map<std::string, uint32_t> clusterOf = folderClustersOf(folderImage("q32-before.img"));
  ASSERT_EQ(clusterOf.count("Top 3/Sub 3"), 1u);
  std::vector<uint8_t> img = fileBytes(folderImage("q32.img"));
  const int64_t bps = img[11] | img[12] << 8;
  const int64_t reserved = (img[14] | img[15] << 8) * bps;
  const int64_t dataOfs = reserved + img[16] * static_cast<int64_t>(img[36] | img[37] << 8 | img[38] << 16) * bps;
  const int64_t clusterSize = bps * img[13];
  // Top 3's chain in the table before the format (the format keeps the table's place).
  std::vector<uint32_t> top3Chain;
  {
    const std::vector<uint8_t> old = fileBytes(folderImage("q32-before.img"));
    for (uint32_t c = clusterOf.at("Top 3"); c >= 2 && c < 0x0FFFFFF8 && top3Chain.size() < 64;) {
      top3Chain.push_back(c);
      const uint8_t* e = old.data() + reserved + 4 * static_cast<int64_t>(c);
      c = (e[0] | e[1] << 8 | e[2] << 16 | static_cast<uint32_t>(e[3]) << 24) & 0x0FFFFFFF;
    }
  }
  ASSERT_GT(top3Chain.size(), 1u);
  const uint32_t top3 = clusterOf.at("Top 3");
  for (uint32_t c : top3Chain) std::fill_n(img.begin() + dataOfs + (c - 2) * clusterSize, clusterSize, 0xA5);
  Scan scan(memoryDisk(img), scanDeletedFiles);
  scan.run();
  const auto tree = scan.tree();
  const std::string at = Format("Cluster %d/Cluster %d", top3, clusterOf.at("Top 3/Sub 3"));
  ASSERT_EQ(tree.count(at), 1u) << ::testing::PrintToString(scan.dump());
  EXPECT_TRUE(tree.at(Format("Cluster %d", top3))->isLost());
  std::map<std::string, PathEntry> ours;
  std::map<std::string, PathEntry> theirs;
  for (const auto& [p, e] : pathsOf(tree))
    if (p.rfind(at + "/", 0) == 0) ours[p.substr(at.size() + 1)] = e;
  for (const auto& [p, e] : pathsOf(runFls(folderImage("q32-before.img"))))
    if (p.rfind("Top 3/Sub 3/", 0) == 0) theirs[p.substr(12)] = e;
  EXPECT_TRUE(ours == theirs) << pathDifferences(ours, theirs);
  // The other top-level folders stay under "Cluster 0".
  EXPECT_EQ(tree.at("Cluster 0")->children.count(), 3u);
  EXPECT_TRUE(duplicatesIn(tree).empty());
}

// A quick-formatted camera card (fat_photocard.sh: 32 KiB clusters, written
// by mtools). A sector inside one photo's cluster reads as a folder's entries
// (one entry, then an end entry), but the cluster read from its start is photo
// data whose entries end before that sector. The lost-files scan, which looks
// at every sector, lists the card as fls lists it before the format, path for
// path, the top-level folders under "Cluster 0" by their clusters: no empty
// folder named after the photo's cluster (before, the sector stood for its
// whole cluster, "Cluster 44 (0)"). MISC, whose first sector holds a damaged
// entry so that only its second sector reads as entries, is found through
// that sector, with every file but the damaged one.
TEST_F(FatAnalyser, APhotosSectorThatReadsAsEntriesMakesNoFolder) {
  std::string error;
  const std::string dir = scriptFixtureDir("fat_photocard.sh", &error);
  ASSERT_TRUE(error.empty()) << error;
  const std::string card = dir + "/card.img";
  const std::string before = dir + "/card-before.img";
  // The scan does meet the sector: it reads as a folder's entries.
  {
    std::istringstream where(readFile(dir + "/lookalike"));
    int64_t inPhoto = 0, inVolume = 0;
    where >> inPhoto >> inVolume;
    ASSERT_GT(inPhoto % 32768, 0);
    TRawFileDisk disk(card);
    ASSERT_TRUE(disk.open(false));
    uint8_t sector[512];
    ASSERT_TRUE(disk.read(inVolume, sizeof sector, sector));
    disk.close();
    ASSERT_TRUE(isDirCluster(sector, sizeof sector));
  }
  std::string damaged = readFile(dir + "/damaged");  // the file whose entry was damaged, as fls lists it
  damaged.erase(damaged.find_last_not_of('\n') + 1);

  std::map<std::string, PathEntry> expected;
  {
    std::map<std::string, uint32_t> clusterOf = folderClustersOf(before);
    expected["Cluster 0"] = {true, false, 0};
    for (const auto& [p, e] : pathsOf(runFls(before))) {
      if (p == damaged) continue;
      const size_t slash = p.find('/');
      const std::string top = p.substr(0, slash);
      ASSERT_EQ(clusterOf.count(top), 1u) << p;
      const std::string at = Format("Cluster 0/Cluster %d", clusterOf.at(top));
      expected[slash == std::string::npos ? at : at + p.substr(slash)] = e;
    }
  }
  ProgramResources resources;
  LogCapture log;
  Scan scan(fileDisk(card), scanLostFiles);
  scan.run();
  ASSERT_EQ(scan.engine.getRootItem()->children.count(), 1u);
  const auto ours = pathsOf(scan.tree());
  EXPECT_TRUE(ours == expected) << pathDifferences(ours, expected);
  EXPECT_EQ(problemLines(log), "");
}

// A scan cancelled about half way and resumed ends with the tree of an
// uninterrupted scan, path for path: once with the directories found so far
// split in two, once at half the disk.
TEST_F(FatFolders, ResumedHalfWayEqualsUninterrupted) {
  const std::string path = folderImage("f32.img");
  TempDir sessions;
  CancelPlan plan;
  useCancellingAnalyser(plan);
  auto runOnce = [&](bool resume, bool useSessions) {
    CancellingAnalyser::cancelNow = false;
    Scan scan(fileDisk(path), scanDeletedFiles);
    scan.useSessions(resume, useSessions, sessions.path);
    scan.run();
    return pathsOf(scan.tree());
  };
  std::vector<int64_t> dirOffsets;
  std::map<std::string, PathEntry> reference;
  {
    LogCapture log;
    reference = runOnce(false, false);
    for (const auto& [level, line] : log.lines())
      if (size_t at = line.find("dir at block "); at != std::string::npos)
        dirOffsets.push_back(std::stoll(line.substr(at + 13)) * 512);
  }
  ASSERT_GT(dirOffsets.size(), 100u);
  ASSERT_GT(reference.size(), 1500u);
  for (int64_t cancelAt : {dirOffsets[dirOffsets.size() / 2], int64_t{20} << 20}) {
    SCOPED_TRACE(cancelAt);
    plan.cancelAt = cancelAt;
    runOnce(false, true);
    EXPECT_LT(plan.lastOffset, cancelAt + (1 << 20));
    plan.firstOffset = -1;
    const auto resumed = runOnce(true, true);
    EXPECT_GT(plan.firstOffset, cancelAt);
    EXPECT_TRUE(resumed == reference) << pathDifferences(resumed, reference);
  }
}

// Hostile folders: parents that name each other, a table whose chain for one
// folder runs into another's clusters, and 100,000 copies of one directory
// cluster. The scan ends, lists every entry once and keeps the folders apart.
TEST_F(FatFolders, HostileFoldersEndWithoutDuplicates) {
  const std::vector<uint8_t> f12 = fileBytes(folderImage("f12.img"));
  const std::vector<uint8_t> f16 = fileBytes(folderImage("f16.img"));
  // Geometry as mkfs.fat made it, read from the boot sectors.
  struct Geometry {
    int64_t fatOfs, fatBytes, fats, dataOfs, clusterSize, rootOfs;
  };
  auto geometry = [](const std::vector<uint8_t>& img) {
    const int64_t bps = img[11] | img[12] << 8;
    const int64_t spc = img[13];
    const int64_t reserved = img[14] | img[15] << 8;
    const int64_t fats = img[16];
    const int64_t rootEntries = img[17] | img[18] << 8;
    const int64_t fatSectors = img[22] | img[23] << 8;
    const int64_t rootOfs = (reserved + fats * fatSectors) * bps;
    return Geometry{reserved * bps, fatSectors * bps, fats, rootOfs + rootEntries * 32, spc * bps, rootOfs};
  };
  // The first cluster of a folder of the root directory, by its short name.
  auto folderCluster = [](const std::vector<uint8_t>& img, const Geometry& g, const char* shortName) -> uint32_t {
    for (int64_t at = g.rootOfs; at < g.dataOfs; at += 32)
      if (std::memcmp(img.data() + at, shortName, 11) == 0) return img[at + 26] | img[at + 27] << 8;
    return 0;
  };
  auto setFat16 = [](std::vector<uint8_t>& img, const Geometry& g, uint32_t cluster, uint32_t value) {
    for (int64_t f = 0; f < g.fats; ++f) {
      uint8_t* e = img.data() + g.fatOfs + f * g.fatBytes + cluster * 2;
      e[0] = static_cast<uint8_t>(value);
      e[1] = static_cast<uint8_t>(value >> 8);
    }
  };
  auto fat16Entry = [](const std::vector<uint8_t>& img, const Geometry& g, uint32_t cluster) -> uint32_t {
    const uint8_t* e = img.data() + g.fatOfs + cluster * 2;
    return e[0] | e[1] << 8;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> image;
    std::vector<std::string> whole;  // folders whose files must all be listed, once, inside them
    std::vector<std::string> kept;   // folders whose files must all be listed once, wherever
  };
  std::vector<Case> cases;
  {
    // "Long Names" and "Other" name each other as parent and lose their root entries.
    std::vector<uint8_t> img = f12;
    const Geometry g = geometry(img);
    const uint32_t a = folderCluster(img, g, "LONGNA~1   ");
    const uint32_t b = folderCluster(img, g, "OTHER      ");
    ASSERT_GE(a, 2u);
    ASSERT_GE(b, 2u);
    uint8_t* dotDotA = img.data() + g.dataOfs + (a - 2) * g.clusterSize + 32;
    uint8_t* dotDotB = img.data() + g.dataOfs + (b - 2) * g.clusterSize + 32;
    dotDotA[26] = static_cast<uint8_t>(b);
    dotDotA[27] = static_cast<uint8_t>(b >> 8);
    dotDotB[26] = static_cast<uint8_t>(a);
    dotDotB[27] = static_cast<uint8_t>(a >> 8);
    std::fill(img.begin() + g.rootOfs, img.begin() + g.dataOfs, 0);
    cases.push_back({"parents in a loop", img, {}, {"Long Names", "Other"}});
  }
  {
    // Alpha's last cluster links to Beta's first and to one of Beta's later clusters.
    const Geometry g = geometry(f16);
    const uint32_t alpha = folderCluster(f16, g, "ALPHA      ");
    const uint32_t beta = folderCluster(f16, g, "BETA       ");
    ASSERT_GE(alpha, 2u);
    ASSERT_GE(beta, 2u);
    uint32_t alphaLast = alpha;
    for (int i = 0; i < 64 && fat16Entry(f16, g, alphaLast) < 0xFFF8; ++i) alphaLast = fat16Entry(f16, g, alphaLast);
    std::vector<uint8_t> intoHead = f16;
    setFat16(intoHead, g, alphaLast, beta);
    cases.push_back({"chain into another folder's first cluster", intoHead, {"Alpha", "Beta"}, {}});
    std::vector<uint8_t> intoLater = f16;
    setFat16(intoLater, g, alphaLast, fat16Entry(f16, g, beta));
    cases.push_back({"chain into another folder's later cluster", intoLater, {}, {"Alpha", "Beta"}});
  }
  {
    // 100,000 copies of Other's first cluster after the volume.
    std::vector<uint8_t> img = f12;
    const Geometry g = geometry(img);
    const uint32_t other = folderCluster(img, g, "OTHER      ");
    const std::vector<uint8_t> cluster(img.begin() + g.dataOfs + (other - 2) * g.clusterSize,
                                       img.begin() + g.dataOfs + (other - 1) * g.clusterSize);
    img.reserve(img.size() + 100000 * cluster.size());
    for (int i = 0; i < 100000; ++i) img.insert(img.end(), cluster.begin(), cluster.end());
    cases.push_back({"100,000 copies of one directory cluster", img, {"Long Names", "Other"}, {}});
  }
  const auto original12 = pathsOf(runFls(folderImage("f12.img")));
  const auto original16 = pathsOf(runFls(folderImage("f16.img")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scan scan(memoryDisk(c.image), scanDeletedFiles);
    scan.run();
    const auto tree = scan.tree();
    EXPECT_GT(tree.size(), 0u);
    EXPECT_TRUE(duplicatesIn(tree).empty()) << ::testing::PrintToString(duplicatesIn(tree));
    const auto ours = pathsOf(tree);
    const auto& original = c.image.size() == f16.size() ? original16 : original12;
    for (const std::string& folder : c.whole) {
      std::map<std::string, PathEntry> mine;
      std::map<std::string, PathEntry> theirs;
      for (const auto& [p, e] : ours)
        if (p.rfind(folder + "/", 0) == 0) mine[p] = e;
      for (const auto& [p, e] : original)
        if (p.rfind(folder + "/", 0) == 0) theirs[p] = e;
      EXPECT_TRUE(mine == theirs) << folder << "\n" << pathDifferences(mine, theirs);
    }
    std::map<std::string, int> names;
    for (const auto& [p, e] : ours)
      if (!e.folder) ++names[p.substr(p.rfind('/') + 1)];
    for (const std::string& folder : c.kept)
      for (const auto& [p, e] : original)
        if (p.rfind(folder + "/", 0) == 0 && !e.folder && !e.deleted) {
          EXPECT_EQ(names[p.substr(folder.size() + 1)], 1) << p;
        }
  }
}

// A store damaged inside its directory list: loading it raises "Corrupted
// scan resume file" and leaves the analyser whole and empty, so the fresh
// start the engine then makes saves its state (a null streamer crashed here).
TEST_F(FatAnalyser, DamagedStoreLeavesTheAnalyserWholeAndEmpty) {
  std::string repro;
  ASSERT_EQ(runProgram({"gzip", "-dc", std::string(VANTREL_SOURCE_DIR) + "/tests/fs_fat/data/resume-null-streamer.bin.gz"},
                       repro),
            0);
  ASSERT_GE(repro.size(), 4u);
  const uint32_t diskLength = static_cast<uint8_t>(repro[0]) | static_cast<uint8_t>(repro[1]) << 8 |
                              static_cast<uint8_t>(repro[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(repro[3])) << 24;
  ASSERT_LE(4 + static_cast<size_t>(diskLength), repro.size());
  TempDir work;
  const std::string storeFile = work.file("resume_0_FAT.dat");
  writeFile(storeFile, repro.substr(4 + diskLength));
  std::vector<uint8_t> diskBytes(repro.begin() + 4, repro.begin() + 4 + diskLength);
  diskBytes.resize(std::max<size_t>(diskBytes.size(), 1 << 16), 0);
  Scan scan(memoryDisk(diskBytes), scanDeletedFiles);
  auto store = std::make_unique<TFileScanDataManager>(static_cast<uint8_t>(fsFAT));
  store->SetFileName(storeFile);
  scan.engine.FScanDataManagers[fsFAT] = std::move(store);
  TFATAnalyser analyser(&scan.engine);
  analyser.ScanBegin();
  LogCapture log;
  try {
    analyser.scanLoadFromDisk(fsFAT, 512);
    ADD_FAILURE() << "the damaged store loaded";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("Corrupted scan resume file"), std::string::npos) << e.what();
  }
  ASSERT_NE(analyser.dirListStreamer, nullptr);
  ASSERT_NE(analyser.fatListStreamer, nullptr);
  EXPECT_TRUE(analyser.dirListStreamer->entries.empty());
  EXPECT_TRUE(analyser.FDirList.empty());
  EXPECT_TRUE(analyser.FFatList.empty());
  EXPECT_EQ(analyser.fNextOfsToAn, 0);
  // The fresh start writes a new store and reads it back.
  EXPECT_NO_THROW(analyser.scanInitOnDisk(fsFAT, 512));
  analyser.FFatList.push_back({4096, TFatType::FAT16});
  EXPECT_NO_THROW(analyser.scanSaveToDisk(fsFAT, true, false, true));
  TFATAnalyser again(&scan.engine);
  again.ScanBegin();
  EXPECT_NO_THROW(again.scanLoadFromDisk(fsFAT, 512));
  ASSERT_EQ(again.FFatList.size(), 1u);
  EXPECT_EQ(again.FFatList[0].offset, 4096);
}

// Positions are 64-bit end to end: a FAT32 volume placed past 2 TiB of a
// sparse image is found by a lost-volumes scan, and a lost-files scan over it,
// cancelled half way and resumed, keeps its position and ends with the tree
// of an uninterrupted scan, which holds every path fls lists.
TEST_F(FatFolders, VolumePastTwoTiBIsFoundAndResumed) {
  TempDir work;
  const std::string diskPath = work.file("huge.img");
  const int64_t volumeAt = (int64_t{2} << 40) + (int64_t{1} << 20);
  const std::vector<uint8_t> volume = fileBytes(folderImage("q32-before.img"));
  {
    const int fd = ::open(diskPath.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, volumeAt + static_cast<int64_t>(volume.size()) + (int64_t{1} << 20)), 0);
    // Only the blocks that hold something are written: the image stays sparse.
    const std::vector<uint8_t> zero(4096, 0);
    for (size_t at = 0; at < volume.size(); at += 4096) {
      const size_t n = std::min<size_t>(4096, volume.size() - at);
      if (std::memcmp(volume.data() + at, zero.data(), n) != 0) {
        ASSERT_EQ(::pwrite(fd, volume.data() + at, n, volumeAt + static_cast<off_t>(at)), static_cast<ssize_t>(n));
      }
    }
    ::close(fd);
  }
  const int64_t volumeBlock = volumeAt / 512;
  {
    LogCapture log;
    auto disk = fileDisk(diskPath);
    TDisk* base = disk.get();
    base->setWhole(true);
    Scan scan(std::move(disk), scanLostVolumes);
    scan.engine.FScanParams->scanRangeStart = volumeAt - (int64_t{1} << 20);
    scan.engine.FScanParams->scanRangeEnd = volumeAt + (int64_t{1} << 20);
    scan.run();
    ASSERT_EQ(base->getPartitionCount(), 1);
    auto* p = dynamic_cast<TPartition*>(base->getPartition(0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->firstBlock, volumeBlock);
    EXPECT_TRUE(log.contains(Format("adding lost volume at block: %d", volumeBlock)));
  }

  TempDir sessions;
  CancelPlan plan;
  useCancellingAnalyser(plan);
  std::string rootName;
  auto runOnce = [&](bool resume, bool useSessions) {
    CancellingAnalyser::cancelNow = false;
    Scan scan(fileDisk(diskPath), scanLostFiles);
    scan.engine.FScanParams->scanRangeStart = volumeAt;
    scan.engine.FScanParams->scanRangeEnd = volumeAt + static_cast<int64_t>(volume.size());
    scan.useSessions(resume, useSessions, sessions.path);
    scan.run();
    if (TVolumeItem* root = scan.volumeRoot()) rootName = root->Name;
    return pathsOf(scan.tree());
  };
  const auto reference = runOnce(false, false);
  // The data area starts past 2 TiB: its block number does not fit 32 bits.
  ASSERT_EQ(rootName.rfind("FAT volume at block ", 0), 0u) << rootName;
  EXPECT_GT(std::stoll(rootName.substr(20)), int64_t{1} << 32);
  // The boot sector the scan found at the volume's start gives the root
  // directory: the tree is the volume's as fls lists it.
  const std::map<std::string, PathEntry> expected = pathsOf(runFls(folderImage("q32-before.img")));
  EXPECT_TRUE(reference == expected) << pathDifferences(reference, expected);

  const int64_t cancelledAt = volumeAt + static_cast<int64_t>(volume.size()) / 2;
  plan.cancelAt = cancelledAt;
  runOnce(false, true);
  EXPECT_LT(plan.lastOffset, cancelledAt + (int64_t{1} << 20));
  plan.firstOffset = -1;
  const auto resumed = runOnce(true, true);
  EXPECT_GT(plan.firstOffset, cancelledAt);
  EXPECT_TRUE(resumed == reference) << pathDifferences(resumed, reference);
}

// ---------------------------------------------------------------------------
// Volumes as other writers leave them (images of fat_offsets.sh)

namespace {

struct PlacedCase {
  const char* what;
  const char* image;
  TScanType type;
  // The volume the scan must rebuild ("" for none) and the sector fls reads it from.
  const char* volumeName;
  int64_t flsSector;
};

}  // namespace

// A volume found where no partition table says is rebuilt from its own boot
// sector and tables and named by the block it starts at: its tree equals
// fls's path for path and every file saves as written; directory entries
// with no boot sector or table around them make no volume. The log of each
// scan holds no ERROR or WARNING line.
TEST_F(FatAnalyser, VolumesAwayFromSectorZeroAreRebuiltFromTheirBootSector) {
  std::string error;
  const std::string dir = scriptFixtureDir("fat_offsets.sh", &error);
  ASSERT_TRUE(error.empty()) << error;
  const PlacedCase cases[] = {
      {"unpartitioned disk, FAT32 at 64 MiB", "offset.img", scanDeletedFiles, "FAT volume at block 131072", 131072},
      {"the same bytes with an MBR entry", "offset-mbr.img", scanDeletedFiles, "FAT volume at block 131072", 131072},
      {"lost-files scan of the unpartitioned disk", "offset.img", scanLostFiles, "FAT volume at block 131072", 131072},
      {"root entries with no boot sector or table", "loose.img", scanLostFiles, "", 0},
      {"the same, deleted-files scan", "loose.img", scanDeletedFiles, "", 0},
  };
  for (const PlacedCase& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramResources resources;
    LogCapture log;
    Scan scan(fileDisk(dir + "/" + c.image), c.type);
    scan.engine.setOption(true, TRecoveryOption::detDelInLostFileScan);
    scan.run();
    const std::string problems = problemLines(log);
    EXPECT_TRUE(problems.empty()) << problems;
    TVolumeItem* root = scan.engine.getRootItem();
    ASSERT_NE(root, nullptr);
    if (!*c.volumeName) {
      EXPECT_EQ(root->children.count(), 0u) << ::testing::PrintToString(scan.dump());
      continue;
    }
    ASSERT_EQ(root->children.count(), 1u) << ::testing::PrintToString(scan.dump());
    EXPECT_EQ(scan.volumeRoot()->Name, c.volumeName);
    const auto tree = scan.tree();
    const auto ours = pathsOf(tree);
    const auto theirs = pathsOf(runFls(dir + "/" + c.image, c.flsSector));
    EXPECT_TRUE(ours == theirs) << pathDifferences(ours, theirs);
    for (const auto& [path, item] : tree) {
      if (item->isContainer()) continue;
      SCOPED_TRACE(path);
      const std::string name = item->isDeleted() ? "p3.jpg" : path.substr(path.rfind('/') + 1);
      EXPECT_TRUE(readItem(*item) == readFile(dir + "/" + name));
    }
  }
}

// A healthy volume whose free space holds the last cluster of a small text
// file that reads as a folder: "package 00006 xxxxxx" is an 8.3 entry with
// the folder bit (its twelfth byte is '0') whose first cluster lies far past
// the volume's, as the files of an installer image beneath a stick formatted
// again hold them. The deleted-files scan lists the cluster as a folder
// whose entry leads nowhere, with no ERROR or WARNING line: no read of the
// disk failed (before, each reading of that entry logged an ERROR that its
// cluster "could not be read whole").
TEST_F(FatAnalyser, AFilesBytesThatReadAsAFolderEntryLogNoError) {
  std::vector<uint8_t> img = fileBytes(image("deleted.img"));
  // deleted.img: 1 KiB clusters, data area at byte 50176; cluster 202 is free.
  const int64_t at = 50176 + 200 * 1024;
  const char text[] = "package 00006 xxxxxx\n";
  std::fill(img.begin() + at, img.begin() + at + 1024, 0);
  std::memcpy(img.data() + at, text, sizeof text - 1);
  LogCapture log;
  Scan scan(memoryDisk(img), scanDeletedFiles);
  scan.run();
  const auto tree = scan.tree();
  ASSERT_TRUE(tree.count("Cluster 202")) << ::testing::PrintToString(scan.dump());
  TVolumeItem* cluster = tree.at("Cluster 202");
  if (cluster->needsChildren()) cluster->addChildren(0);
  ASSERT_EQ(cluster->children.count(), 1u);
  TVolumeItem* entry = cluster->children.get(0);
  EXPECT_EQ(entry->Name, "package.000");
  ASSERT_TRUE(entry->isContainer());
  if (entry->needsChildren()) entry->addChildren(0);
  EXPECT_EQ(entry->children.count(), 0u);
  EXPECT_EQ(scan.engine.getFatalErrorCounter(), 0);
  int problems = 0;
  for (const auto& [level, line] : log.lines())
    if ((level == TLogLevel::ERROR || level == TLogLevel::WARNING) &&
        line.find("Cannot find resource") == std::string::npos)
      ++problems;
  EXPECT_EQ(problems, 0) << log.dump();
}
