// The NTFS analyser on crafted volumes in memory: the deleted-file search
// through the engine (the tree it rebuilds, the paced MFT walk, the skip of
// every block afterwards), its refusals of a broken $MFT bitmap and of a
// tiny MFT, the analyse size, and the scan state in a store.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "disk/memorydisk.h"
#include "engine/osvolume.h"
#include "engine/scandatamanager.h"
#include "ntfsscantestutil.h"
#include "tests/common/logcapture.h"
#include "tests/fs_ntfs/ntfsvolumebuilder.h"

using namespace vantrel;
using namespace vantrel::ntfstest;

namespace {

constexpr const char* kDeletedVolume = "NTFS deleted volume of \"CRAFTED\"";

// The crafted volume with more unused records: a deleted folder with a file,
// a file whose parent record is no record at all, and a file under a
// deleted folder whose own parent is $Extend.
struct DeletedVolume : CraftedVolume {
  DeletedVolume() {
    unusedFolder(44, 5, "olddir");
    unusedRecord(45, 44, "inner.txt");
    unusedRecord(43, 50, "orphan.txt");
    unusedFolder(46, 11, "extdir");
    unusedRecord(47, 46, "underext.txt");
    // An extension record (base 40) and a record without a name are no items.
    RecordBuilder ext(kRecord, 48);
    ext.resident(0x80, {'x'});
    std::vector<uint8_t> e = ext.onDisk();
    e[0x16] = 0;
    put64(e, 0x20, 40);
    std::memcpy(cluster(kMftLcn) + 48 * kRecord, e.data(), e.size());
    RecordBuilder nameless(kRecord, 49);
    nameless.resident(0x80, {'y'});
    std::vector<uint8_t> n = nameless.onDisk();
    n[0x16] = 0;
    std::memcpy(cluster(kMftLcn) + 49 * kRecord, n.data(), n.size());
  }
  void unusedFolder(int64_t mftNo, uint64_t parent, const std::string& name) {
    RecordBuilder r(kRecord, static_cast<uint32_t>(mftNo));
    r.fileName(parent, name, 1, kFolderFlag);
    r.resident(0x90, indexRootValue({lastEntry()}, false), u16("$I30"));
    std::vector<uint8_t> rec = r.onDisk();
    rec[0x16] = 2;  // a folder, not in use
    std::memcpy(cluster(kMftLcn) + mftNo * kRecord, rec.data(), rec.size());
  }
  // The $MFT record again with a bitmap of the given bytes and an MFT of the given records.
  void remakeRecord0(size_t bitmapBytes, int64_t records) {
    RecordBuilder mft(kRecord, 0);
    mft.fileName(5, "$MFT", 3, 0x06);
    const int64_t mftBytes = records * kRecord;
    const int64_t clusters = (mftBytes + kClus - 1) / kClus;
    mft.nonResident(0x80, makeRuns({{clusters, kMftLcn}}), 0, clusters - 1, clusters * kClus, mftBytes);
    std::vector<uint8_t> bits(bitmapBytes, 0);
    for (int64_t n : used)
      if (static_cast<size_t>(n / 8) < bits.size()) bits[static_cast<size_t>(n / 8)] |= static_cast<uint8_t>(1 << (n % 8));
    mft.resident(0xB0, bits);
    place(0, mft.onDisk());
  }
};

struct ScanOf {
  explicit ScanOf(const CraftedVolume& v) : disk(std::make_unique<TMemoryDisk>(v.bytes)) {
    registerLoggedReader(log);
    scan = std::make_unique<NtfsScan>(disk.get());
  }
  ~ScanOf() {
    scan.reset();
    ClearFileSystemRegistry();
  }
  std::map<std::string, TNTFSVolumeItem*> tree() {
    std::map<std::string, TNTFSVolumeItem*> items;
    if (TVolumeItem* root = scan->volumeRoot(kDeletedVolume)) collectTree(root, "", items);
    return items;
  }
  NtfsScanLog log;
  std::unique_ptr<TMemoryDisk> disk;
  std::unique_ptr<NtfsScan> scan;
};

TEST(NtfsDeletedSearch, RebuildsTheTreeOfUnusedRecords) {
  DeletedVolume v;
  ScanOf s(v);
  s.scan->run();
  TVolumeItem* root = s.scan->volumeRoot(kDeletedVolume);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->getName(), "NTFS deleted");
  EXPECT_TRUE(root->hasStatus(TVolumeItemStatus::IS_FS_ROOT | TVolumeItemStatus::NOADDCHILDREN));
  for (const auto& volume : s.scan->engine.FVolumes)
    if (volume->Name == kDeletedVolume) {
      EXPECT_TRUE(volume->hasFlag(flag_addedToGUI));
    }
  std::map<std::string, TNTFSVolumeItem*> items = s.tree();
  std::set<std::string> paths;
  for (const auto& [path, item] : items) paths.insert(path);
  // sub (65) is a folder in use: it is read as the parent of its deleted file.
  // Record 50 is no record: its file goes under a placeholder. The folder
  // under $Extend, the extension record and the nameless one are left out.
  const std::set<std::string> expected = {"old.txt",    "sub",       "sub/older.txt",     "olddir",
                                          "olddir/inner.txt", "MFT 50", "MFT 50/orphan.txt"};
  EXPECT_EQ(paths, expected);
  struct Row {
    const char* path;
    int64_t mftNo;
    bool deleted;
  } rows[] = {{"old.txt", 40, true},         {"sub", 65, false},    {"sub/older.txt", 42, true},
              {"olddir", 44, true},          {"olddir/inner.txt", 45, true}, {"MFT 50", 50, true},
              {"MFT 50/orphan.txt", 43, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    ASSERT_TRUE(items.count(r.path));
    EXPECT_EQ(items[r.path]->getID(), r.mftNo);
    EXPECT_EQ(items[r.path]->isDeleted(), r.deleted);
  }
  EXPECT_TRUE(items["MFT 50"]->isContainer());
  // The deleted file reads as the record holds it.
  char buffer[8] = {};
  EXPECT_EQ(items["old.txt"]->readFileAt(buffer, 8, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "old");
}

TEST(NtfsDeletedSearch, WalksTheMftPacedAndThenSkipsEveryBlock) {
  DeletedVolume v;
  ScanOf s(v);
  s.scan->run();
  // 8 MiB in 4 KiB scan blocks: 2048 blocks, n = 2, so 256 records / 2 a call.
  EXPECT_EQ(s.log.mftEntries, 256);
  EXPECT_EQ(s.log.recsPerCall, 128);
  ASSERT_EQ(s.log.scanCalls, 2);
  EXPECT_EQ(s.log.walkedPerCall[0], 128);
  EXPECT_EQ(s.log.walkedPerCall[1], 128);
  EXPECT_TRUE(s.log.finished);
  EXPECT_TRUE(s.log.skipsAllBlocks);
  // The engine stopped once the walk ended instead of reading the disk.
  EXPECT_LT(s.scan->engine.FScanEngineBlock, 8);
}

// A $MFT whose run list leaves 2^18 clusters sparse, then places 4 clusters
// past the disk's end and 4 on it (a damaged run list, or pieces of the MFT
// lost with their extension record): the records in the sparse run and past
// the end read as zeros and are stepped over at once (the deleted-files scan
// had loaded each of the million), and the deleted file of the last run is
// found.
TEST(NtfsDeletedSearch, RecordsTheRunsDoNotPlaceOnTheDiskAreSteppedOver) {
  DeletedVolume v;
  constexpr int64_t kGap = int64_t{1} << 18;
  constexpr int64_t kPerCluster = CraftedVolume::kClus / CraftedVolume::kRecord;
  constexpr int64_t kLastLcn = 1000;
  const int64_t pastEnd = (CraftedVolume::kMftClusters + kGap) * kPerCluster;
  const int64_t lastRun = pastEnd + 4 * kPerCluster;
  const int64_t entries = lastRun + 4 * kPerCluster;
  put64(v.bytes, 0x28, uint64_t{1} << 40);  // the boot sector claims room for such an MFT
  {
    RecordBuilder mft(CraftedVolume::kRecord, 0);
    mft.fileName(5, "$MFT", 3, 0x06);
    const int64_t clusters = entries / kPerCluster;
    mft.nonResident(0x80,
                    makeRuns({{CraftedVolume::kMftClusters, CraftedVolume::kMftLcn},
                              {kGap, -1},
                              {4, int64_t{1} << 30},
                              {4, kLastLcn}}),
                    0, clusters - 1, clusters * CraftedVolume::kClus, entries * CraftedVolume::kRecord);
    // The bitmap's first cluster marks the system records and those in use;
    // the rest of it has no run and reads as zeros (all unused).
    const int64_t bitmapBytes = entries / 8;
    mft.nonResident(0xB0, makeRuns({{1, 150}}), 0, bitmapBytes / CraftedVolume::kClus, bitmapBytes, bitmapBytes);
    v.place(0, mft.onDisk());
    std::memset(v.cluster(150), 0, CraftedVolume::kClus);
    for (int64_t n : v.used) v.cluster(150)[n / 8] |= static_cast<uint8_t>(1 << (n % 8));
    RecordBuilder far(CraftedVolume::kRecord, static_cast<uint32_t>(lastRun + 1));
    far.fileName(5, "far.txt", 1, 0x20);
    far.resident(0x80, {'f', 'a', 'r'});
    std::vector<uint8_t> rec = far.onDisk();
    rec[0x16] = 0;
    std::memcpy(v.cluster(kLastLcn) + CraftedVolume::kRecord, rec.data(), rec.size());
  }
  {
    auto m = v.mount(true, false);
    ASSERT_TRUE(m.result);
    ASSERT_TRUE(m.volume->LoadMFTBitmap());
    ASSERT_EQ(m.volume->fMFTEntriesCount, entries);
    const std::pair<int64_t, int64_t> rows[] = {
        {16, 16},           {255, 255},         {256, lastRun}, {100000, lastRun},
        {pastEnd, lastRun}, {lastRun - 1, lastRun}, {lastRun + 3, lastRun + 3},  {entries - 1, entries - 1}};
    for (const auto& [from, next] : rows) EXPECT_EQ(m.volume->nextMftRecordOnDisk(from), next) << from;
    // Records 0 to 15 and 64 to 66 in use; counted up to the last record
    // only, also where that ends inside a byte of the bitmap.
    EXPECT_EQ(m.volume->usedMFTRecordCount(), 19);
    // Counts that end inside a byte, on a byte's edge and inside the first
    // eight bytes (counted a word at a time beyond them).
    const std::pair<int64_t, int64_t> counts[] = {{66, 18}, {64, 16}, {65, 17}, {67, 19}, {9, 9}, {16, 16}, {0, 0}};
    for (const auto& [records, used] : counts) {
      m.volume->fMFTEntriesCount = records;
      EXPECT_EQ(m.volume->usedMFTRecordCount(), used) << records;
    }
  }
  vantrel::testing::LogCapture logs;
  ScanOf s(v);
  s.scan->run();
  std::map<std::string, TNTFSVolumeItem*> items = s.tree();
  ASSERT_TRUE(items.count("far.txt"));
  EXPECT_EQ(items["far.txt"]->getID(), lastRun + 1);
  EXPECT_TRUE(items.count("old.txt"));
  EXPECT_EQ(logs.count("Error reading MFTNo"), 0);
  EXPECT_TRUE(logs.has(TLogLevel::INFO, "FindDeletedBegin: MFT entries not used (=deleted files entries): " +
                                            std::to_string(entries - 19)));
  // 8 MiB in 4 KiB scan blocks: half the records a call. The 272 records the
  // runs place on the disk take the first call (the million had taken two).
  EXPECT_EQ(s.log.recsPerCall, entries / 2);
  EXPECT_EQ(s.log.scanCalls, 1);
  EXPECT_TRUE(s.log.finished);
}

TEST(NtfsDeletedSearch, BrokenBitmapCancelsAndTinyMftLeavesItIdle) {
  {
    DeletedVolume v;
    v.remakeRecord0(8, 256);  // 64 records of bitmap for 256 records
    vantrel::testing::LogCapture logs;
    ScanOf s(v);
    s.scan->run();
    EXPECT_TRUE(logs.has(TLogLevel::ERROR,
                         "FindDeletedBegin: Error loading MFT bitmap. NTFS scan internally canceled."));
    EXPECT_TRUE(s.log.canceled);
    EXPECT_EQ(s.log.scanCalls, 0);
    EXPECT_EQ(s.scan->volumeRoot(kDeletedVolume), nullptr);
  }
  {
    DeletedVolume v;
    v.remakeRecord0(8, 17);
    vantrel::testing::LogCapture logs;
    ScanOf s(v);
    s.scan->run();
    EXPECT_TRUE(
        logs.has(TLogLevel::ERROR, "FindDeletedBegin: $MFT data attr. has less than 17 entries. MFTEntriesCount=17"));
    EXPECT_FALSE(s.log.canceled);
    // Idle, not finished: no record is examined and no deleted volume is made.
    EXPECT_GT(s.log.scanCalls, 0);
    for (int64_t walked : s.log.walkedPerCall) EXPECT_EQ(walked, 0);
    EXPECT_FALSE(s.log.skipsAllBlocks);
    EXPECT_EQ(s.scan->volumeRoot(kDeletedVolume), nullptr);
  }
}

// The analyser on an engine whose analysed volume the test sets.
struct DirectAnalyser {
  explicit DirectAnalyser(const CraftedVolume& v, TScanType type = scanDeletedFiles)
      : disk(std::make_unique<TMemoryDisk>(v.bytes)) {
    ClearFileSystemRegistry();
    ntfsvolume::registerFS();
    engine.setListener(&listener);
    EXPECT_TRUE(engine.setDisk(disk.get()));
    engine.openDiskAsVolume(true, false);
    engine.FScanType = type;
    analyser = std::make_unique<TNTFSAnalyser>(&engine);
  }
  ~DirectAnalyser() {
    analyser.reset();
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
  std::unique_ptr<TMemoryDisk> disk;
  QuietListener listener;
  TRecovery engine;
  std::unique_ptr<TNTFSAnalyser> analyser;
};

TEST(NtfsAnalyser, RecordsPerCallFollowTheScanBlockCount) {
  DeletedVolume v;
  struct Row {
    int64_t blocks;
    int32_t perCall;
  } rows[] = {{1999, 256}, {2000, 128}, {128000, 2}, {256000, 1}, {1000000, 1}, {0, 256}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.blocks);
    DirectAnalyser a(v);
    ASSERT_NE(dynamic_cast<TNTFSVolume*>(a.engine.FVolume.get()), nullptr);
    a.engine.FScanEngineBlockCount = r.blocks;
    a.analyser->ScanBegin();
    EXPECT_EQ(a.analyser->fRecsToScanPerCall, r.perCall);
    EXPECT_FALSE(a.analyser->AnalyserHasFinished);
    a.analyser->ScanEnd();
  }
}

TEST(NtfsAnalyser, AnalyseSizeAndBlockAnswers) {
  DeletedVolume v;
  DirectAnalyser a(v);
  struct Row {
    int32_t cluster;
    int32_t size;
  } rows[] = {{512, 8192}, {4096, 8192}, {8192, 16384}, {65536, 131072}};
  for (const Row& r : rows) {
    a.engine.FVolume->setAllocBlockSize(r.cluster);
    EXPECT_EQ(a.analyser->GetPreferredAnalyseSize(), r.size) << r.cluster;
  }
  EXPECT_FALSE(a.analyser->CheckAllocationBlockUsed(true));
  a.analyser->InternSkipUsedAllocBlocksAllowed = true;
  EXPECT_TRUE(a.analyser->CheckAllocationBlockUsed(true));
  EXPECT_FALSE(a.analyser->CheckAllocationBlockUsed(false));
  a.analyser->FSkipAllAllocBlocks = true;
  EXPECT_TRUE(a.analyser->CheckAllocationBlockUsed(false));
}

TEST(NtfsAnalyser, ADeletedScanOfAnotherVolumeIsCanceledAtOnce) {
  std::vector<uint8_t> zeros(1 << 20);
  TMemoryDisk disk(zeros);
  ClearFileSystemRegistry();
  ntfsvolume::registerFS();
  QuietListener listener;
  TRecovery engine;
  engine.setListener(&listener);
  ASSERT_TRUE(engine.setDisk(&disk));
  engine.FVolume = std::make_unique<TOSVolume>(&disk, nullptr);
  engine.FScanType = scanDeletedFiles;
  vantrel::testing::LogCapture logs;
  TNTFSAnalyser a(&engine);
  a.ScanBegin();
  EXPECT_TRUE(logs.has(TLogLevel::INFO,
                       "ScanBegin: Analysevolume must be TNTFSVolume.; NTFS deleted scan internally canceled."));
  EXPECT_TRUE(a.AnalyserHasFinished);
  a.scan();
  a.ScanEnd();
  EXPECT_FALSE(logs.contains("ScanEnd"));
  engine.FVolume.reset();
  engine.setDisk(nullptr);
  engine.setListener(nullptr);
  ClearFileSystemRegistry();
}

TEST(NtfsAnalyserState, StoreRoundTripAndUnknownEntries) {
  DeletedVolume v;
  TFileScanDataManager store(fsNTFS);
  store.CreateStore(scanLostFiles, true);
  {
    DirectAnalyser a(v);
    a.engine.FScanEngineBlockCount = 2048;
    a.analyser->ScanBegin();
    a.analyser->scan();  // no data block: the guard leaves the walk where it is
    a.analyser->FindDeletedScan();
    a.analyser->InternSkipUsedAllocBlocksAllowed = true;
    a.analyser->fStopMarking = true;
    a.analyser->SaveScanState(store);
    // The lost-file search's system-record run, changed after the first save.
    a.analyser->sysfileCount = 3;
    a.analyser->MFTofs = 0x300004000;
    a.analyser->MFTClus = 786432;
    a.analyser->MFTMirrClus = 2;
    a.analyser->MFTRootOfs = 0x300005400;
    a.analyser->FindDeletedScan();
    a.analyser->UpdateScanState(store, false);
    a.analyser->ScanEnd();
  }
  // Entries in the stored order.
  std::vector<uint16_t> entries;
  for (uint32_t i = 0; i < store.GetItemCount(0); ++i) {
    TScanStoreEntry e;
    store.GetListEntry(0, i, e);
    entries.push_back(e.SubKind);
  }
  EXPECT_EQ(entries, (std::vector<uint16_t>{1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 35, 36, 37, 39, 40, 41,
                                            42, 43, 256}));
  // An entry of a later version is passed over.
  store.AddInlineItem(0, 200, 16, "later", 77);

  DirectAnalyser b(v, scanLostFiles);
  b.analyser->ScanBegin();
  b.analyser->LoadScanState(store);
  EXPECT_TRUE(b.analyser->InternSkipUsedAllocBlocksAllowed);
  EXPECT_TRUE(b.analyser->fStopMarking);
  EXPECT_FALSE(b.analyser->scanInternCanceled);
  EXPECT_EQ(b.analyser->fRecsToScanPerCall, 128);
  EXPECT_EQ(b.analyser->sysfileCount, 3u);
  EXPECT_EQ(b.analyser->MFTofs, 0x300004000);
  EXPECT_EQ(b.analyser->MFTClus, 786432);
  EXPECT_EQ(b.analyser->MFTMirrOfs, 0);
  EXPECT_EQ(b.analyser->MFTMirrClus, 2);
  EXPECT_EQ(b.analyser->MFTRootOfs, 0x300005400);
  // The deleted items came back by MFT number, the folder as the deleted volume's root.
  ASSERT_NE(b.analyser->delVol, nullptr);
  std::set<int64_t> numbers;
  int64_t key = 0;
  for (void* value = b.analyser->DeletedItemsTable->first(key); value; value = b.analyser->DeletedItemsTable->next(key))
    numbers.insert(key);
  EXPECT_EQ(numbers, (std::set<int64_t>{5, 40, 41, 42, 43, 44, 45, 46, 47}));
  // fCurrMFTNo is not read back: the entry holds the current (fresh) position.
  EXPECT_EQ(b.analyser->fCurrMFTNo, 0);
  store.CloseStore();
}

}  // namespace

namespace {

// A deleted file whose attributes the attribute list spread over records:
// its $FILE_NAME and $DATA lie in a freed extension record. The deleted-files
// search rebuilds it from the base record and that extension.
TEST(NtfsDeletedSearch, AFileWithAnAttributeListIsRebuiltFromItsFreedRecords) {
  DeletedVolume v;
  std::vector<uint8_t> list;
  for (uint32_t type : {0x30u, 0x80u}) {
    std::vector<uint8_t> e(32);
    put32(e, 0, type);
    put16(e, 4, 32);
    e[7] = 26;
    put64(e, 16, 71);
    list.insert(list.end(), e.begin(), e.end());
  }
  RecordBuilder base(CraftedVolume::kRecord, 70);
  base.resident(0x10, std::vector<uint8_t>(72)).resident(0x20, list);
  std::vector<uint8_t> b = base.onDisk();
  b[0x16] = 0;
  std::memcpy(v.cluster(CraftedVolume::kMftLcn) + 70 * CraftedVolume::kRecord, b.data(), b.size());
  RecordBuilder ext(CraftedVolume::kRecord, 71, 70);
  ext.fileName(5, "listed.bin").resident(0x80, {'s', 'p', 'l', 'i', 't'});
  std::vector<uint8_t> x = ext.onDisk();
  x[0x16] = 0;
  std::memcpy(v.cluster(CraftedVolume::kMftLcn) + 71 * CraftedVolume::kRecord, x.data(), x.size());
  ScanOf s(v);
  s.scan->run();
  std::map<std::string, TNTFSVolumeItem*> items = s.tree();
  ASSERT_TRUE(items.count("listed.bin"));
  EXPECT_EQ(items["listed.bin"]->getID(), 70);
  EXPECT_TRUE(items["listed.bin"]->isDeleted());
  EXPECT_EQ(itemData(*items["listed.bin"]), "split");
  for (const auto& [path, item] : items) EXPECT_NE(item->getID(), 71) << path;
}

}  // namespace
