// The NTFS volume and its items on a crafted volume in memory: the mount and
// what a damaged metafile does to it, the unused-record table, the listing,
// saving (named streams as sidecar files that cannot leave the destination),
// the record pools, and the scan-session forms of volume and items.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <map>
#include <set>

#include "engine/recoverysave.h"
#include "foundation/stream.h"
#include "fs/ntfs/ntfsitems.h"
#include "ntfsvolumebuilder.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::ntfstest;
using vantrel::testing::LogCapture;
using vantrel::testing::TempDir;

namespace {

std::map<std::string, TNTFSVolumeItem*> childrenOf(TVolumeItem* folder) {
  if (folder->needsChildren()) folder->addChildren(0);
  std::map<std::string, TNTFSVolumeItem*> out;
  for (int32_t i = 0; i < folder->getChildrenCount(true); ++i) {
    auto* child = dynamic_cast<TNTFSVolumeItem*>(folder->getChild(i, true));
    if (child) out[child->getName()] = child;
  }
  return out;
}

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> filesBelow(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    out.insert(std::filesystem::relative(e.path(), folder).string());
  return out;
}

}  // namespace

TEST(NtfsMount, ACraftedVolumeMountsWithItsNameRootAndBitmaps) {
  CraftedVolume cv;
  LogCapture log;
  auto m = cv.mount();
  ASSERT_TRUE(m.result);
  TNTFSVolume& v = *m.volume;
  EXPECT_EQ(v.Name, "CRAFTED");
  EXPECT_TRUE(v.hasFlag(flag_mountSuccess));
  EXPECT_TRUE(v.hasFlag(flag_bsondisk));
  ASSERT_NE(v.RootItem(), nullptr);
  EXPECT_EQ(v.RootItem()->getName(), "CRAFTED");
  EXPECT_TRUE(v.RootItem()->hasStatus(TVolumeItemStatus::IS_FS_ROOT));
  EXPECT_EQ(v.fClusbitmapsize, 256);
  EXPECT_TRUE(v.isAllocationBlockUsed(0));
  EXPECT_TRUE(v.isAllocationBlockUsed(399));
  EXPECT_FALSE(v.isAllocationBlockUsed(400));
  EXPECT_FALSE(v.isAllocationBlockUsed(256 * 8));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "isAllocationBlockUsed: cluster=2048 (div 8=256) exceeds binary clusbitmapsize=256"));
  // $BadClus has a $Bad stream (all sparse): the record is kept.
  EXPECT_NE(v.FbadClusRecord, nullptr);
  // No unused-record table without the deleted-entries read.
  EXPECT_EQ(v.fDeletedRecPool, nullptr);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "CreateMFTandVolumeInfo: Volume MajorVersion: 3, MinorVersion: 1, flags: 0"));

  // A second mount answers at once.
  log.clear();
  EXPECT_TRUE(v.mount(true, false));
  EXPECT_FALSE(log.contains("CreateMFTandVolumeInfo"));

  // Metadata ranges: the two boot-sector blocks and one range per MFT run.
  TRangeCollection ranges;
  EXPECT_FALSE(v.addMetadataRanges(ranges));
  int64_t left = 0;
  EXPECT_GE(ranges.findRange(0, left), 0);
  EXPECT_GE(ranges.findRange((CraftedVolume::kSize - 1024) / 512, left), 0);
  EXPECT_GE(ranges.findRange(CraftedVolume::kMftLcn * 8, left), 0);
  EXPECT_EQ(left, CraftedVolume::kMftClusters * 8 - 1);

  std::vector<std::string> lines;
  v.fAnalyserLog.push_back("a report line");
  v.dumpProperties(lines);
  ASSERT_GT(lines.size(), 15u);
  EXPECT_EQ(lines[0], "Name=CRAFTED");
  EXPECT_EQ(lines[1], "ClassName=TNTFSVolume");
  EXPECT_EQ(lines[2], "fClusbitmapsize=$100");
  EXPECT_EQ(lines[12], "===Analyser START===");
  EXPECT_EQ(lines[13], "a report line");
  EXPECT_EQ(lines[14], "===Analyser END===");

  v.unmount();
  EXPECT_EQ(v.fMFTRecord, nullptr);
  EXPECT_EQ(v.RootItem(), nullptr);
  TRangeCollection none;
  v.addMetadataRanges(none);
  EXPECT_EQ(none.getCount(), 0u);
}

// Each damage of the table, and what the mount makes of it.
struct Damage {
  const char* what;
  void (*apply)(CraftedVolume&);
  bool mounts;
  const char* logLine;
};

const Damage kDamages[] = {
    {"three sectors per cluster", [](CraftedVolume& c) { c.bytes[0x0D] = 3; }, false,
     "CalcParamsFromBootB: SectorsPerCluster corrected: 8"},
    {"damaged $Volume", [](CraftedVolume& c) { std::memset(c.cluster(16) + 3 * 1024, 0x5A, 1024); }, true,
     "CreateMFTandVolumeInfo: $Volume file is invalid!"},
    {"damaged record 0", [](CraftedVolume& c) { std::memset(c.cluster(16), 0x5A, 1024); }, false,
     "CreateMFTandVolumeInfo: MFT.isValid=0"},
    {"record 0 without $DATA", [](CraftedVolume& c) {
       RecordBuilder mft(1024, 0);
       mft.fileName(5, "$MFT", 3, 0x06);
       c.place(0, mft.onDisk());
     }, false, "CreateMFTandVolumeInfo: MFT.isValid=0"},
    // More than the 2^32 clusters of the largest volume have.
    {"$Bitmap of 600 MiB", [](CraftedVolume& c) {
       RecordBuilder bitmap(1024, 6);
       bitmap.fileName(5, "$Bitmap", 3, 0x06);
       const int64_t size = int64_t{600} << 20;
       bitmap.nonResident(0x80, makeRuns({{size / 4096, -1}}), 0, size / 4096 - 1, size, size);
       c.place(6, bitmap.onDisk());
     }, true, "ReadClusBitmap: clusbitmapsize=629145600 > 512MB => exiting"},
    {"$Bitmap unreadable", [](CraftedVolume& c) { std::memset(c.cluster(16) + 6 * 1024, 0, 1024); }, true,
     "ReadClusBitmap: done"},
    {"$BadClus damaged", [](CraftedVolume& c) { std::memset(c.cluster(16) + 8 * 1024, 0x33, 1024); }, true,
     "ReadBadClus: done"},
    {"dirty volume", [](CraftedVolume& c) {
       RecordBuilder vol(1024, 3);
       vol.fileName(5, "$Volume", 3, 0x06);
       std::vector<uint8_t> info(12);
       info[8] = 3;
       info[10] = 1;
       vol.resident(0x70, info);
       c.place(3, vol.onDisk());
     }, true, "CreateMFTandVolumeInfo: volume dirty flag is set."},
    {"boot sector not NTFS", [](CraftedVolume& c) { std::memset(c.bytes.data(), 0, 512); }, false,
     "mountFS: bootsec is invalid"},
};

class NtfsMountDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(NtfsMountDamage, MountsOrFailsCleanly) {
  CraftedVolume cv;
  GetParam().apply(cv);
  LogCapture log;
  auto m = cv.mount(true, true);
  EXPECT_EQ(m.result, GetParam().mounts);
  EXPECT_EQ(m.volume->hasFlag(flag_mountSuccess), GetParam().mounts);
  EXPECT_TRUE(log.contains(GetParam().logLine)) << GetParam().logLine;
  if (!GetParam().mounts) {
    EXPECT_EQ(m.volume->fMFTRecord, nullptr);
    EXPECT_EQ(m.volume->RootItem(), nullptr);
  } else {
    ASSERT_NE(m.volume->RootItem(), nullptr);
    EXPECT_EQ(childrenOf(m.volume->RootItem()).count("a.txt"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, NtfsMountDamage, ::testing::ValuesIn(kDamages), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

// A mount check tries NTFS on sectors that hold none: such a probe finds
// nothing and says so at DEBUG, never as an ERROR or WARNING.
struct ProbeSector {
  const char* what;
  void (*fill)(std::vector<uint8_t>& sector);
};

class NtfsProbe : public ::testing::TestWithParam<ProbeSector> {};

TEST_P(NtfsProbe, ASectorWithoutNtfsLogsNothingAboveInfo) {
  CraftedVolume cv;
  std::vector<uint8_t> sector(512);
  GetParam().fill(sector);
  std::memcpy(cv.bytes.data(), sector.data(), sector.size());
  LogCapture log;
  auto m = cv.mount(true, false);
  EXPECT_FALSE(m.result);
  EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Sectors, NtfsProbe,
    ::testing::Values(ProbeSector{"zeros", [](std::vector<uint8_t>&) {}},
                      ProbeSector{"random", [](std::vector<uint8_t>& s) {
                                    uint32_t x = 77;
                                    for (auto& b : s) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
                                  }},
                      // Plausible sizes but a sector count whose byte count passes 2^63.
                      ProbeSector{"sector count overflowing", [](std::vector<uint8_t>& s) {
                                    s = bootSector(4096, 8, 0xF6, 1, int64_t{1} << 62, 4);
                                    s.resize(512);
                                  }}),
    [](const auto& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

TEST(NtfsMount, WhatTheDamageLeavesBehind) {
  {
    // Three sectors per cluster: the corrected geometry stays.
    CraftedVolume cv;
    cv.bytes[0x0D] = 3;
    auto m = cv.mount();
    EXPECT_FALSE(m.volume->ntfsparams->BootSecValid);
    EXPECT_EQ(m.volume->ntfsparams->BytesPerClus, 4096u);
  }
  {
    // A damaged $Volume keeps the name the volume had.
    CraftedVolume cv;
    std::memset(cv.cluster(16) + 3 * 1024, 0x5A, 1024);
    auto m = cv.mount();
    EXPECT_EQ(m.volume->Name, "Unknown");
  }
  {
    // A $Bitmap over 512 MiB (more than 2^32 clusters need) is not read:
    // every cluster counts as free, the size stays.
    CraftedVolume cv;
    RecordBuilder bitmap(1024, 6);
    bitmap.fileName(5, "$Bitmap", 3, 0x06);
    const int64_t size = int64_t{600} << 20;
    bitmap.nonResident(0x80, makeRuns({{size / 4096, -1}}), 0, size / 4096 - 1, size, size);
    cv.place(6, bitmap.onDisk());
    auto m = cv.mount();
    EXPECT_EQ(m.volume->fClusbitmapsize, size);
    EXPECT_TRUE(m.volume->fClusbitmap.empty());
    EXPECT_FALSE(m.volume->isAllocationBlockUsed(0));
  }
  {
    // A $Bitmap claiming 200 MiB (as its real size, with a run of its first
    // cluster) on an 8 MiB disk: only the bits of the disk's 2,048 clusters
    // are read and held; they answer as on the disk, the size stays as
    // claimed, and a cluster past the disk's end counts as free without a
    // complaint.
    CraftedVolume cv;
    RecordBuilder bitmap(1024, 6);
    bitmap.fileName(5, "$Bitmap", 3, 0x06);
    const int64_t size = int64_t{200} << 20;
    bitmap.nonResident(0x80, makeRuns({{1, CraftedVolume::kBitmapLcn}}), 0, size / 4096 - 1, size, size);
    cv.place(6, bitmap.onDisk());
    LogCapture log;
    auto m = cv.mount();
    ASSERT_TRUE(m.result);
    EXPECT_EQ(m.volume->fClusbitmapsize, size);
    EXPECT_EQ(m.volume->fClusbitmap.size(), 257u);
    EXPECT_TRUE(m.volume->isAllocationBlockUsed(399));
    EXPECT_FALSE(m.volume->isAllocationBlockUsed(400));
    EXPECT_FALSE(m.volume->isAllocationBlockUsed(int64_t{100} << 20));
    EXPECT_FALSE(log.contains("isAllocationBlockUsed"));
    EXPECT_FALSE(log.contains("bytesRead"));
  }
  {
    // A rebuilt geometry mounts without reading the boot sector.
    CraftedVolume cv;
    std::memset(cv.bytes.data(), 0, 512);
    TMemoryDisk disk(cv.bytes);
    disk.open(false);
    TNTFSVolume v(&disk, nullptr);
    v.ntfsparams->PrepareParams(4096, 4096, CraftedVolume::kSize - 512);
    v.ntfsparams->MetaMftStartLcn = CraftedVolume::kMftLcn;
    v.setFlag(flag_bsrebuilt, true);
    EXPECT_TRUE(v.mount(true, false));
    EXPECT_FALSE(v.hasFlag(flag_bsondisk));
  }
}

TEST(NtfsMount, ClusterRunsAgainstTheVolumeEnd) {
  CraftedVolume cv;
  auto m = cv.mount();
  TNTFSVolume& v = *m.volume;
  const int64_t count = v.ntfsparams->CountOfClusters;
  std::vector<uint8_t> buffer(3 * 4096);
  LogCapture log;
  EXPECT_TRUE(v.ReadClusRun(0, buffer.data(), 0, 0));
  EXPECT_TRUE(v.ReadClusRun(2, buffer.data(), count - 2, static_cast<int64_t>(buffer.size())));
  EXPECT_FALSE(v.ReadClusRun(2, buffer.data(), count - 1, static_cast<int64_t>(buffer.size())));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Error: lcn+clustoread > CountOfClusters"));
  EXPECT_FALSE(v.ReadClusRun(3, buffer.data(), 0, 4096));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Error: bufsize < bytestoread (4096<12288)"));
}

TEST(NtfsMount, BadClustersAreSkippedOnlyWhenAsked) {
  CraftedVolume cv;
  // $Bad marks cluster 301 (the second cluster of sub/b.bin) bad.
  RecordBuilder bad(1024, 8);
  bad.fileName(5, "$BadClus", 3, 0x06);
  const int64_t clusters = CraftedVolume::kSize / 4096;
  bad.nonResident(0x80, makeRuns({{301, -1}, {1, 301}, {clusters - 302, -1}}), 0, clusters - 1, 4096, clusters * 4096,
                  u16("$Bad"));
  cv.place(8, bad.onDisk());
  auto m = cv.mount();
  ASSERT_NE(m.volume->FbadClusRecord, nullptr);
  std::vector<uint8_t> buffer(2 * 4096);
  ASSERT_TRUE(m.volume->ReadClusRun(2, buffer.data(), 300, static_cast<int64_t>(buffer.size())));
  EXPECT_EQ(buffer[4096], 'A' + 4096 % 26);  // read in one piece
  m.volume->fNTFSSkipBadMarkedClus = true;
  LogCapture log;
  m.volume->ReadClusRun(2, buffer.data(), 300, static_cast<int64_t>(buffer.size()));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "ntfs bad cluster in block-request at LCN 300 ClusToRead 2"));
  EXPECT_EQ(buffer[0], 'A');
  EXPECT_EQ(std::count(buffer.begin() + 4096, buffer.end(), 0), 4096);
}

TEST(NtfsUnusedRecords, TheTableHoldsUnusedRecordsByTheirFolder) {
  CraftedVolume cv;
  LogCapture log;
  auto m = cv.mount(true, true);
  TNTFSVolume& v = *m.volume;
  ASSERT_NE(v.fDeletedRecPool, nullptr);
  EXPECT_TRUE(v.hasMFTBitmap());
  EXPECT_EQ(v.fMFTEntriesCount, 256);
  EXPECT_EQ(v.fMFTbitmapsz, 32);
  auto numbersOf = [&](int64_t key) {
    std::set<int64_t> out;
    for (void* p = v.fDeletedRecPool->findFirst(key); p; p = v.fDeletedRecPool->findNext(key))
      out.insert(static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)));
    return out;
  };
  EXPECT_EQ(numbersOf(5), std::set<int64_t>{40});
  EXPECT_EQ(numbersOf(65), std::set<int64_t>{42});
  EXPECT_TRUE(numbersOf(11).empty());
  EXPECT_EQ(v.fDeletedRecPool->count(), 2);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "ReadMFTDeleted: 2 items added to pool"));

  // The listing shows them as deleted under their folders.
  auto root = childrenOf(v.RootItem());
  ASSERT_EQ(root.count("old.txt"), 1u);
  EXPECT_TRUE(root.at("old.txt")->isDeleted());
  EXPECT_FALSE(root.at("a.txt")->isDeleted());
  EXPECT_EQ(root.count("extended.txt"), 0u);
  auto sub = childrenOf(root.at("sub"));
  ASSERT_EQ(sub.count("older.txt"), 1u);
  EXPECT_TRUE(sub.at("older.txt")->isDeleted());
  char data[8] = {};
  EXPECT_EQ(sub.at("older.txt")->readFileAt(data, 8, 0), 3);
  EXPECT_EQ(std::string(data, 3), "old");
}

TEST(NtfsUnusedRecords, ABitmapShorterThanTheMftAndTooFewRecords) {
  {
    // Seventeen records: no table.
    CraftedVolume cv;
    RecordBuilder mft(1024, 0);
    mft.fileName(5, "$MFT", 3, 0x06);
    mft.nonResident(0x80, makeRuns({{5, 16}}), 0, 4, 5 * 4096, 17 * 1024);
    mft.resident(0xB0, std::vector<uint8_t>(8, 0xFF));
    cv.place(0, mft.onDisk());
    LogCapture log;
    auto m = cv.mount(true, true);
    EXPECT_EQ(m.volume->fDeletedRecPool, nullptr);
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "ReadMFTDeleted: $MFT data attr. has less than 17 entries. MFTEntriesCount=17"));
  }
  {
    // A bitmap of 8 bytes for 256 records does not correspond: refused.
    CraftedVolume cv;
    RecordBuilder mft(1024, 0);
    mft.fileName(5, "$MFT", 3, 0x06);
    mft.nonResident(0x80, makeRuns({{64, 16}}), 0, 63, 64 * 4096, 64 * 4096);
    mft.resident(0xB0, std::vector<uint8_t>(8, 0xFF));
    cv.place(0, mft.onDisk());
    LogCapture log;
    auto m = cv.mount(true, true);
    EXPECT_FALSE(m.volume->hasMFTBitmap());
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "LoadMFTBitmap: MFTEntriesCount=256 > MFTBitmapSz*8=64."));
    // Numbers beyond a bitmap count as free.
    m.volume->fMFTbitmap.assign(1, 0xFF);
    m.volume->fMFTbitmapPieces = {{0, 1, 0}};
    m.volume->fMFTbitmapsz = 1;
    EXPECT_TRUE(m.volume->isMFTRecordUsed(7));
    EXPECT_FALSE(m.volume->isMFTRecordUsed(8));
  }
}

// Places record 0, the $MFT: its data attribute one run of dataClusters at
// the MFT's place, VCN dataLowVCN to dataHighVCN, claiming dataBytes; its
// bitmap one cluster at 150, VCN 0 to bitmapHighVCN with the sizes given.
// That cluster holds zeros but for the bytes set (position, value).
void placeMftAndBitmap(CraftedVolume& cv, int64_t dataClusters, int64_t dataLowVCN, int64_t dataHighVCN,
                       int64_t dataBytes, int64_t bitmapHighVCN, int64_t bitmapAllocated, int64_t bitmapReal,
                       std::initializer_list<std::pair<int, uint8_t>> set) {
  RecordBuilder mft(1024, 0);
  mft.fileName(5, "$MFT", 3, 0x06);
  mft.nonResident(0x80, makeRuns({{dataClusters, CraftedVolume::kMftLcn}}), dataLowVCN, dataHighVCN, dataBytes,
                  dataBytes);
  mft.nonResident(0xB0, makeRuns({{1, 150}}), 0, bitmapHighVCN, bitmapAllocated, bitmapReal);
  cv.place(0, mft.onDisk());
  std::memset(cv.cluster(150), 0, 4096);
  for (const auto& [at, value] : set) cv.cluster(150)[at] = value;
}

// A non-resident bitmap whose allocated size claims 144 MiB for its 32 bytes:
// the bitmap is read and used as any other, and only its real size is held.
TEST(NtfsUnusedRecords, ABitmapClaimingAHugeAllocationHoldsItsRealSize) {
  CraftedVolume cv;
  const int64_t mftBytes = CraftedVolume::kMftClusters * 4096;
  const int64_t claimed = int64_t{144} << 20;
  // Records 0 to 15 and 64 to 66 in use.
  placeMftAndBitmap(cv, CraftedVolume::kMftClusters, 0, CraftedVolume::kMftClusters - 1, mftBytes, 0, claimed, 32,
                    {{0, 0xFF}, {1, 0xFF}, {8, 0x07}});
  LogCapture log;
  auto m = cv.mount(true, true);
  ASSERT_TRUE(m.volume->LoadMFTBitmap());
  EXPECT_TRUE(log.has(TLogLevel::INFO, "LoadMFTBitmap: MFTEntriesCount=256 <= MFTBitmapSz*8=256 <= "
                                       "MFTbitmapszAlloc*8=1207959552 ; Bitmap looks good!"));
  EXPECT_EQ(m.volume->fMFTbitmap.size(), 32u);
  EXPECT_TRUE(m.volume->isMFTRecordUsed(15));
  EXPECT_FALSE(m.volume->isMFTRecordUsed(16));
  EXPECT_TRUE(m.volume->isMFTRecordUsed(66));
  EXPECT_FALSE(m.volume->isMFTRecordUsed(67));
  EXPECT_FALSE(m.volume->isMFTRecordUsed(256));
}

// A bitmap whose real size claims 32 MiB, of which only the first cluster has
// a run: only the bits of the MFT's 256 records (and the one after them) are
// read and held, and they answer as the bitmap on the disk says.
TEST(NtfsUnusedRecords, ABitmapClaimingMoreThanTheMftsRecordsHoldsTheirBits) {
  CraftedVolume cv;
  const int64_t mftBytes = CraftedVolume::kMftClusters * 4096;
  const int64_t claimed = int64_t{32} << 20;
  // Records 0 to 15, 64 to 66 and 256 (one past the MFT) marked in use.
  placeMftAndBitmap(cv, CraftedVolume::kMftClusters, 0, CraftedVolume::kMftClusters - 1, mftBytes,
                    claimed / 4096 - 1, claimed, claimed, {{0, 0xFF}, {1, 0xFF}, {8, 0x07}, {32, 0x01}});
  LogCapture log;
  auto m = cv.mount(true, true);
  ASSERT_TRUE(m.volume->LoadMFTBitmap());
  EXPECT_TRUE(log.has(TLogLevel::INFO, "LoadMFTBitmap: MFTEntriesCount=256 <= MFTBitmapSz*8=268435456 <= "
                                       "MFTbitmapszAlloc*8=268435456 ; Bitmap looks good!"));
  EXPECT_EQ(m.volume->fMFTbitmap.size(), 33u);
  EXPECT_EQ(log.count("Run not found"), 0);
  EXPECT_TRUE(m.volume->isMFTRecordUsed(15));
  EXPECT_FALSE(m.volume->isMFTRecordUsed(16));
  EXPECT_TRUE(m.volume->isMFTRecordUsed(66));
  EXPECT_FALSE(m.volume->isMFTRecordUsed(67));
  EXPECT_TRUE(m.volume->isMFTRecordUsed(256));
  EXPECT_FALSE(m.volume->isMFTRecordUsed(264));
}

// A $MFT of 262,416 records (64 clusters, a gap of 2^16, 4 clusters at 1000)
// whose bitmap's nine clusters lie: at 150; across the disk's end (a request
// past the end fails whole, so its bits read as zeros, whatever the disk's
// last cluster holds); sparse; past the disk; at 151 and 152, the last one
// read in part. Only the bytes the disk gives are held (8,227 of the 32,803
// the records need), and each bit answers as a read of the whole bitmap does.
TEST(NtfsUnusedRecords, ABitmapIsHeldOnlyWhereItsRunsPlaceItOnTheDisk) {
  CraftedVolume cv;
  put64(cv.bytes, 0x28, uint64_t{1} << 40);
  constexpr int64_t kClus = CraftedVolume::kClus;
  constexpr int64_t kLastLcn = CraftedVolume::kSize / kClus - 1;
  const int64_t mftClusters = CraftedVolume::kMftClusters + (int64_t{1} << 16) + 4;
  const int64_t entries = mftClusters * 4;
  RecordBuilder mft(1024, 0);
  mft.fileName(5, "$MFT", 3, 0x06);
  mft.nonResident(0x80,
                  makeRuns({{CraftedVolume::kMftClusters, CraftedVolume::kMftLcn}, {int64_t{1} << 16, -1}, {4, 1000}}),
                  0, mftClusters - 1, mftClusters * kClus, mftClusters * kClus);
  mft.nonResident(0xB0, makeRuns({{1, 150}, {2, kLastLcn}, {3, -1}, {1, int64_t{1} << 30}, {2, 151}}), 0, 8,
                  9 * kClus, 9 * kClus);
  cv.place(0, mft.onDisk());
  std::memset(cv.cluster(150), 0, 3 * kClus);
  cv.cluster(150)[0] = cv.cluster(150)[1] = 0xFF;  // records 0 to 15
  cv.cluster(151)[0] = 0x01;                       // record 7 * 32768
  cv.cluster(152)[0] = 0x02;                       // record 8 * 32768 + 1
  std::memset(cv.cluster(kLastLcn), 0xFF, kClus);  // read as zeros
  auto m = cv.mount(true, false);
  ASSERT_TRUE(m.volume->LoadMFTBitmap());
  ASSERT_EQ(m.volume->fMFTEntriesCount, entries);
  EXPECT_EQ(m.volume->fMFTbitmap.size(), static_cast<size_t>(kClus + (entries / 8 + 1 - 7 * kClus)));
  const std::pair<int64_t, bool> bits[] = {{0, true},           {15, true},           {16, false},
                                           {32767, false},      {32768, false},       {65535, false},
                                           {7 * 32768, true},   {7 * 32768 + 1, false}, {8 * 32768, false},
                                           {8 * 32768 + 1, true}, {entries - 1, false}, {entries + 8, false}};
  for (const auto& [n, used] : bits) EXPECT_EQ(m.volume->isMFTRecordUsed(n), used) << n;
  EXPECT_EQ(m.volume->usedMFTRecordCount(), 18);
}

// A boot sector claiming 2^40 sectors on a disk of 8 MiB, and a $MFT claiming
// 64 GiB of records with a bitmap to match: only the records its runs place on
// the disk are counted, or a deleted-files scan would examine 64 million of
// them. Its run of 64 clusters, a run of 2^30 clusters of which the disk holds
// 2,032, or a run whose first VCN (2^56) lies past the attribute's last one,
// which places nothing (FindRun finds no VCN there).
TEST(NtfsUnusedRecords, AnMftClaimingMoreThanTheDiskIsCountedAsFarAsItsRunsGo) {
  struct Case {
    int64_t runClusters;
    int64_t lowVCN;
    int64_t entries;
    const char* warning;
  };
  const int64_t lastVCN = (int64_t{64} << 30) / 4096 - 1;
  const Case cases[] = {
      {CraftedVolume::kMftClusters, 0, 256,
       "LoadMFTBitmap: $MFT claims 68719476736 bytes on a volume of 562949953421312, its runs place 262144 on the "
       "disk; only 262144 are read"},
      {int64_t{1} << 30, 0, 8128,
       "LoadMFTBitmap: $MFT claims 68719476736 bytes on a volume of 562949953421312, its runs place 8323072 on the "
       "disk; only 8323072 are read"},
      {CraftedVolume::kMftClusters, int64_t{1} << 56, 0,
       "LoadMFTBitmap: $MFT claims 68719476736 bytes on a volume of 562949953421312, its runs place 0 on the disk; "
       "only 0 are read"},
  };
  for (const Case& c : cases) {
    CraftedVolume cv;
    put64(cv.bytes, 0x28, uint64_t{1} << 40);
    const int64_t claimed = int64_t{64} << 30;
    const int64_t bitmapBytes = claimed / 1024 / 8;
    placeMftAndBitmap(cv, c.runClusters, c.lowVCN, lastVCN, claimed, bitmapBytes / 4096 - 1, bitmapBytes, bitmapBytes,
                      {{0, 0xFF}, {1, 0xFF}});
    LogCapture log;
    auto m = cv.mount(true, true);
    ASSERT_TRUE(m.volume->LoadMFTBitmap()) << c.runClusters;
    EXPECT_EQ(m.volume->fMFTEntriesCount, c.entries);
    EXPECT_TRUE(log.has(TLogLevel::WARNING, c.warning)) << c.runClusters;
    EXPECT_EQ(m.volume->isMFTRecordUsed(15), c.entries > 15);
    EXPECT_FALSE(m.volume->isMFTRecordUsed(16));
  }
}

TEST(NtfsItems, AnswersFromTheEntryWithoutLoadingTheRecord) {
  CraftedVolume cv;
  auto m = cv.mount();
  auto root = childrenOf(m.volume->RootItem());
  ASSERT_EQ(root.size(), 2u);
  TNTFSVolumeItem* a = root.at("a.txt");
  EXPECT_EQ(a->fCreateKind, ckFromDirEntry);
  EXPECT_EQ(a->getID(), 64);
  EXPECT_EQ(a->getParentID(), 5);
  EXPECT_EQ(a->getFileSize(), 5);
  EXPECT_EQ(a->getKeyText(), "a.txt_5");
  EXPECT_EQ(a->fRecord, nullptr);
  EXPECT_EQ(a->getEntryOffset(), CraftedVolume::kMftLcn * 4096 + 64 * 1024);
  EXPECT_NE(a->fRecord, nullptr);
  EXPECT_EQ(a->getDataOffset(), a->getEntryOffset() / 512);
  EXPECT_EQ(a->getStreamsText(), "no ADS information");
  char buf[16] = {};
  EXPECT_EQ(a->readFileAt(buf, 16, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(a->readFileAt(buf, 16, 5), 0);

  TNTFSVolumeItem* sub = root.at("sub");
  EXPECT_TRUE(sub->isContainer());
  EXPECT_EQ(sub->getFileSize(), 0);
  EXPECT_EQ(sub->readFileAt(buf, 16, 0), 0);
  auto b = childrenOf(sub).at("b.bin");
  EXPECT_EQ(b->getStreamsText(), "s1");
  EXPECT_EQ(b->getDataOffset(), CraftedVolume::kFileLcn * 8);
  std::vector<char> data(6000);
  EXPECT_EQ(b->readFileAt(data.data(), 6000, 0), 5000);
  EXPECT_EQ(data[4999], 'A' + 4999 % 26);
}

// A folder record whose header names another number (70) than the one its
// parent's entry gives it (65), and whose index lists that number again: it
// does not hold itself, or the tree would never end (each level made the
// folder again under itself).
TEST(NtfsItems, AFolderWhoseHeaderNamesAnotherNumberDoesNotHoldItself) {
  CraftedVolume cv;
  RecordBuilder sub(CraftedVolume::kRecord, 70);
  sub.fileName(5, "sub", 1, CraftedVolume::kFolderFlag);
  sub.resident(0x90,
               indexRootValue({dirEntry(65, 65, "again", CraftedVolume::kFolderFlag, 0),
                               dirEntry(66, 65, "b.bin", 0x20, 5000), lastEntry()},
                              false),
               u16("$I30"));
  cv.place(65, sub.onDisk(), true);
  auto m = cv.mount();
  ASSERT_TRUE(m.result);
  TVolumeItem* folder = childrenOf(m.volume->RootItem()).at("sub");
  ASSERT_TRUE(folder->addChildren(1));
  std::set<std::string> names;
  for (const auto& [name, item] : childrenOf(folder)) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"b.bin"}));
}

// An unused record (44) whose header claims the root's number and whose name
// is the root's ("." under 5), as a stale copy of the root record: it is no
// folder of the root (it listed itself again under itself, level after level).
TEST(NtfsItems, AnUnusedCopyOfTheRootRecordIsNotItsChild) {
  CraftedVolume cv;
  RecordBuilder copy(CraftedVolume::kRecord, 5);
  copy.fileName(5, ".", 3, 0x06 | CraftedVolume::kFolderFlag);
  copy.resident(0x90, indexRootValue({lastEntry()}, false), u16("$I30"));
  std::vector<uint8_t> rec = copy.onDisk();
  rec[0x16] = 2;  // a folder, not in use
  std::memcpy(cv.cluster(CraftedVolume::kMftLcn) + 44 * CraftedVolume::kRecord, rec.data(), rec.size());
  auto m = cv.mount(true, true);
  ASSERT_TRUE(m.result);
  std::set<std::string> names;
  for (const auto& [name, item] : childrenOf(m.volume->RootItem())) names.insert(name);
  EXPECT_EQ(names.count("."), 0u);
  EXPECT_EQ(names.count("old.txt"), 1u);  // the root's other unused record
}

TEST(NtfsItems, AttributeTextsAndKinds) {
  const std::pair<int32_t, const char*> cases[] = {
      {0x21, "(33) Read only, Archive"},
      {0, "(0) "},
      {0x10000000, "(268435456) SubDir"},
      {0x4806, "(18438) Hidden, System, Compressed, Encrypted"},
  };
  for (const auto& [flags, text] : cases) EXPECT_EQ(NtfsAttributesText(flags), text) << flags;
}

TEST(NtfsItems, StreamSidecarNamesStayInTheTargetFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"s1", "/out/a.bin:s1"},
      {"", ""},
      {"../../etc/passwd", "/out/a.bin:.._.._etc_passwd"},
      {"..", "/out/a.bin:_dotdot_"},
      {"a:b\\c", "/out/a.bin:a_b_c"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(NtfsStreamSidecarPath("/out/a.bin", name), path) << name;
  const std::string longName(300, 'x');
  const std::string longPath = NtfsStreamSidecarPath("/out/a.bin", longName);
  EXPECT_EQ(longPath.rfind("/out/a.bin:", 0), 0u);
  EXPECT_LE(longPath.size() - 5, kSaveMaxNameLength);
  // A file name of 255 bytes and a stream name without a dot: the sidecar is
  // never the file itself, and keeps its stream name.
  for (const std::string& file : {std::string(255, 'f'), std::string(251, 'f') + ".txt"}) {
    const std::string sidecar = NtfsStreamSidecarPath("/out/" + file, "stream");
    SCOPED_TRACE(file.size());
    EXPECT_NE(sidecar, "/out/" + file);
    EXPECT_EQ(sidecar.substr(sidecar.size() - 7), ":stream");
    EXPECT_LE(sidecar.size() - 5, kSaveMaxNameLength);
  }
}

TEST(NtfsSave, NamedStreamsBecomeSidecarsAndNoneLeavesTheDestination) {
  CraftedVolume cv;
  // b.bin gets a second stream whose name tries to climb out of the destination.
  RecordBuilder b(1024, 66);
  b.fileName(65, "b.bin", 1, 0x21);
  b.nonResident(0x80, makeRuns({{2, CraftedVolume::kFileLcn}}), 0, 1, 2 * 4096, 5000);
  b.resident(0x80, {'s', 't', 'r', 'e', 'a', 'm', ' ', 'o', 'n', 'e'}, u16("s1"));
  b.resident(0x80, {'e', 'v', 'i', 'l'}, u16("../../evil"));
  cv.place(66, b.onDisk());
  auto m = cv.mount();
  auto root = childrenOf(m.volume->RootItem());
  TempDir tmp;
  const std::string out = tmp.file("out");
  std::vector<uint8_t> buffer(1 << 16);
  TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
  params.destinationFolder = out;
  TVolumeItemList items;
  items.push(root.at("sub"));
  LogCapture log;
  saveItemList(items, params);
  EXPECT_EQ(params.errorCounter, 0);
  EXPECT_EQ(filesBelow(tmp.path), (std::set<std::string>{"out", "out/sub", "out/sub/b.bin", "out/sub/b.bin:s1",
                                                          "out/sub/b.bin:.._.._evil"}));
  EXPECT_EQ(fileText(out + "/sub/b.bin:s1"), "stream one");
  EXPECT_EQ(fileText(out + "/sub/b.bin:.._.._evil"), "evil");
  EXPECT_EQ(fileText(out + "/sub/b.bin").size(), 5000u);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "PostSave: writing 2 ADS objects"));
  // Read only from the $FILE_NAME flags 0x21.
  struct stat st {};
  ASSERT_EQ(::stat((out + "/sub/b.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0200, 0u);
  ::chmod((out + "/sub/b.bin").c_str(), 0644);
}

// A sparse stream may claim far more than the destination holds: the save's
// cancel stops its sidecar within a megabyte of asking, on a file's stream
// and on a folder's, and the sidecar keeps what it got under an incomplete
// name. The file's own data was whole and stays so.
TEST(NtfsSave, ACancelStopsASidecarClaimingGigabytes) {
  struct Case {
    int64_t record;         // the record that gets the stream
    const char* sidecar;    // where its sidecar lands, below the destination
  };
  for (const Case c : {Case{66, "sub/b.bin:huge"}, Case{65, "sub:huge"}}) {
    SCOPED_TRACE(c.sidecar);
    CraftedVolume cv;
    const int64_t size = int64_t{64} << 30;
    RecordBuilder r(1024, static_cast<uint32_t>(c.record));
    if (c.record == 66) {
      r.fileName(65, "b.bin", 1, 0x20);
      r.nonResident(0x80, makeRuns({{2, CraftedVolume::kFileLcn}}), 0, 1, 2 * 4096, 5000);
    } else {
      r.fileName(5, "sub", 1, CraftedVolume::kFolderFlag);
      r.resident(0x90, indexRootValue({dirEntry(66, 65, "b.bin", 0x20, 5000), lastEntry()}, false), u16("$I30"));
    }
    r.nonResident(0x80, makeRuns({{size / 4096, -1}}), 0, size / 4096 - 1, size, size, u16("huge"));
    cv.place(c.record, r.onDisk());
    auto m = cv.mount();
    TempDir tmp;
    const std::string out = tmp.file("out");
    const std::string sidecar = out + "/" + c.sidecar;
    std::vector<uint8_t> buffer(1 << 16);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()));
    params.destinationFolder = out;
    params.recursive = true;
    params.onCheckCancel = [&](TBaseObject*, TGeneralParams&) {
      std::error_code ec;
      return std::filesystem::file_size(sidecar, ec) >= (3u << 20) && !ec;
    };
    TVolumeItemList items;
    items.push(childrenOf(m.volume->RootItem()).at("sub"));
    LogCapture log;
    saveItemList(items, params);
    EXPECT_TRUE(params.cancelled);
    EXPECT_EQ(params.errorCounter, 0);
    EXPECT_FALSE(std::filesystem::exists(sidecar));
    std::error_code ec;
    const uintmax_t kept = std::filesystem::file_size(sidecar + ".incomplete", ec);
    ASSERT_FALSE(ec);
    EXPECT_GE(kept, 3u << 20);
    EXPECT_LE(kept, 4u << 20);
    EXPECT_EQ(fileText(out + "/sub/b.bin").size(), 5000u);
    EXPECT_TRUE(log.has(TLogLevel::WARNING, "file saved incompletely, renamed to " + sidecar + ".incomplete"));
    EXPECT_FALSE(log.contains("written incompletely"));
  }
}

TEST(NtfsSave, ALinkAtTheSidecarPathIsReplacedNotFollowed) {
  CraftedVolume cv;
  auto m = cv.mount();
  auto b = childrenOf(childrenOf(m.volume->RootItem()).at("sub")).at("b.bin");
  TempDir tmp;
  const std::string victim = tmp.file("victim");
  std::ofstream(victim) << "keep";
  std::filesystem::create_directory(tmp.file("out"));
  std::filesystem::create_symlink(victim, tmp.file("out/b.bin:s1"));
  std::ofstream(tmp.file("out/b.bin")) << "";
  b->PostSave(tmp.file("out/b.bin"));
  EXPECT_EQ(fileText(victim), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(tmp.file("out/b.bin:s1")));
  EXPECT_EQ(fileText(tmp.file("out/b.bin:s1")), "stream one");
}

// Empty record pools (by parent, own and extension number) that the volume
// frees with it, as a lost-files scan leaves them; b.bin's record offset.
static int64_t givePools(TNTFSVolume& v) {
  v.recordPoolPMFTNo = std::make_unique<THashTable64>(4);
  v.recordPoolSMFTNo = std::make_unique<THashTable64>(4);
  v.recordPoolAMFTNo = std::make_unique<THashTable64>(4);
  v.fHasToFreeRecordPools = true;
  return CraftedVolume::kMftLcn * 4096 + 66 * 1024;
}

TEST(NtfsPools, ReplacingAMinimalRecordAndFreeingThePools) {
  CraftedVolume cv;
  auto m = cv.mount();
  TNTFSVolume& v = *m.volume;
  const int64_t bOffset = givePools(v);
  auto* minimal = new TMinFileRecord(false, 65, 66, bOffset, false, false, "b.bin");
  v.recordPoolPMFTNo->add(minimal, 65);
  v.recordPoolSMFTNo->add(minimal, 66);
  v.recordPoolAMFTNo->add(new TMinFileRecord(false, 5, 70, -1, false, false, "ext"), 66);

  auto item = TNTFSVolumeItem::CreateFromRecord(&v, minimal);
  EXPECT_EQ(item->getName(), "b.bin");
  TFileRecord* full = item->GetFileRecord();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(v.recordPoolSMFTNo->find(66), full);
  EXPECT_EQ(v.recordPoolPMFTNo->find(65), full);
  EXPECT_EQ(item->fRecord, full);
  EXPECT_TRUE(v.IsRecordInVolume(full));
  TMinFileRecord unknown(-1, 3);
  EXPECT_TRUE(v.IsRecordInVolume(&unknown));
  TMinFileRecord before(v.DiskOffset, 3);
  EXPECT_FALSE(v.IsRecordInVolume(&before));
  TMinFileRecord same(false, 65, 66, 0, false, false, "b.bin");
  EXPECT_TRUE(TNTFSVolume::IsSameRecord(full, &same));
  same.name = "B.bin";
  EXPECT_FALSE(TNTFSVolume::IsSameRecord(full, &same));

  // A minimal record whose offset now holds another file keeps the minimal one.
  TMinFileRecord wrong(false, 65, 99, bOffset, false, false, "b.bin");
  auto other = TNTFSVolumeItem::CreateFromRecord(&v, &wrong);
  EXPECT_EQ(other->GetFileRecord(), nullptr);
  EXPECT_EQ(other->fRecord, &wrong);

  item.reset();
  LogCapture log;
  v.FreeRecordPool();
  EXPECT_EQ(v.recordPoolPMFTNo, nullptr);
  EXPECT_EQ(v.recordPoolSMFTNo, nullptr);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "FreeRecordPool: done"));
}

// A damaged scan store can list a minimal record in the parent pool under a
// number that is not its parent's. Its full record then takes its place
// nowhere: the item keeps the full record, the pools keep the minimal one,
// and freeing the pools and the volume frees each once.
TEST(NtfsPools, AMinimalRecordListedUnderAnotherParentIsReplacedNowhere) {
  CraftedVolume cv;
  auto m = cv.mount();
  TNTFSVolume& v = *m.volume;
  const int64_t bOffset = givePools(v);
  auto* minimal = new TMinFileRecord(false, 65, 66, bOffset, false, false, "b.bin");
  v.recordPoolPMFTNo->add(minimal, 64);
  v.recordPoolSMFTNo->add(minimal, 66);

  auto item = TNTFSVolumeItem::CreateFromRecord(&v, minimal);
  TFileRecord* full = item->GetFileRecord();
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(item->fRecord, full);
  EXPECT_EQ(v.recordPoolSMFTNo->find(66), minimal);
  EXPECT_EQ(v.recordPoolPMFTNo->find(64), minimal);
  EXPECT_TRUE(v.retiredRecords.empty());
  item.reset();
  v.FreeRecordPool();
}

TEST(NtfsPools, PoolRecordsAreListedOnceAndOrphansGoToTheirFolder) {
  CraftedVolume cv;
  auto m = cv.mount();
  TNTFSVolume& v = *m.volume;
  v.recordPoolPMFTNo = std::make_unique<THashTable64>(4);
  v.recordPoolSMFTNo = std::make_unique<THashTable64>(4);
  v.fHasToFreeRecordPools = true;
  auto add = [&](TMinFileRecord* r) {
    v.recordPoolPMFTNo->add(r, r->GetParentMftNo());
    v.recordPoolSMFTNo->add(r, r->mftNo);
  };
  add(new TMinFileRecord(false, 5, 64, -1, false, false, "a.txt"));   // shown by the index already
  add(new TMinFileRecord(false, 5, 80, -1, false, false, "lost.txt"));
  add(new TMinFileRecord(false, 5, 81, -1, false, false, "$Secure"));  // a system name of the root
  auto* orphan = new TMinFileRecord(false, 5, 82, -1, false, true, "");
  orphan->status |= TRecStatus::isVirtualParent;
  add(orphan);
  auto root = childrenOf(v.RootItem());
  EXPECT_EQ(root.count("lost.txt"), 1u);
  EXPECT_TRUE(root.at("lost.txt")->isLost());
  EXPECT_FALSE(root.at("a.txt")->isLost());
  EXPECT_EQ(root.count("$Secure"), 0u);
  ASSERT_EQ(root.count("$Orphaned"), 0u);  // a dummy folder, not an NTFS item
  TVolumeItem* orphans = v.RootItem()->findChild("$Orphaned");
  ASSERT_NE(orphans, nullptr);
  ASSERT_EQ(orphans->getChildrenCount(true), 1);
  EXPECT_EQ(orphans->getChild(0, true)->getName(), "MFT 82");
}

TEST(NtfsPersistence, AVolumeReadBackIsUnmountedWithItsFieldsAndTable) {
  CraftedVolume cv;
  auto m = cv.mount(true, true);
  TNTFSVolume& v = *m.volume;
  v.fVolIdx = 3;
  v.fOnScanDisk = true;
  TMemoryStream stream;
  v.WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  EXPECT_EQ(stream.size(), v.GetStreamSize());

  TNTFSVolume back(m.disk.get(), nullptr);
  stream.setPosition(0);
  back.ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  EXPECT_EQ(stream.position(), stream.size());
  EXPECT_EQ(back.Name, "CRAFTED");
  EXPECT_EQ(back.fVolIdx, 3);
  EXPECT_TRUE(back.fOnScanDisk);
  EXPECT_EQ(back.fMFTEntriesCount, 256);
  EXPECT_EQ(back.fMFTbitmapsz, 32);
  EXPECT_EQ(back.ntfsparams->MetaMftStartLcn, CraftedVolume::kMftLcn);
  EXPECT_EQ(back.getAllocBlockSize(), 4096);
  EXPECT_EQ(back.fMFTRecord, nullptr);
  ASSERT_NE(back.fDeletedRecPool, nullptr);
  EXPECT_EQ(back.fDeletedRecPool->count(), 2);
  EXPECT_EQ(back.fDeletedRecPool->find(65), reinterpret_cast<void*>(uintptr_t{42}));
  // Mounted again by its owner, it lists as before.
  EXPECT_TRUE(back.mount(true, false));
  EXPECT_EQ(childrenOf(back.RootItem()).count("old.txt"), 1u);
}

TEST(NtfsPersistence, ItemsReadBackWithTheirRecordClassAndEntry) {
  CraftedVolume cv;
  auto m = cv.mount();
  TNTFSVolume& v = *m.volume;
  auto root = childrenOf(v.RootItem());
  std::vector<std::unique_ptr<TNTFSVolumeItem>> items;
  items.push_back(TNTFSVolumeItem::CreateFromMFTNo(&v, 64, pmIndexRoot | pmIndexAlloc | pmCopyBodies));
  items.push_back(TNTFSVolumeItem::CreateFromValues(&v, "made.txt", false, 65, 90));
  for (auto& item : items) {
    TMemoryStream stream;
    item->WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
    EXPECT_EQ(stream.size(), item->GetStreamSize());
    auto back = TNTFSVolumeItem::CreateFromStream(&v);
    auto* b = dynamic_cast<TNTFSVolumeItem*>(back.get());
    stream.setPosition(0);
    b->ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
    EXPECT_EQ(stream.position(), stream.size());
    EXPECT_EQ(b->fCreateKind, item->fCreateKind);
    EXPECT_EQ(b->getID(), item->getID());
    EXPECT_EQ(b->getParentID(), item->getParentID());
    EXPECT_EQ(b->getName(), item->getName());
    EXPECT_EQ(dynamic_cast<TFileRecord*>(b->fRecord) != nullptr, dynamic_cast<TFileRecord*>(item->fRecord) != nullptr);
  }
  // An item of a directory entry keeps the entry's answers.
  TNTFSVolumeItem* a = root.at("a.txt");
  TMemoryStream stream;
  a->WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  EXPECT_EQ(stream.size(), a->GetStreamSize());
  auto back = TNTFSVolumeItem::CreateFromStream(&v);
  auto* b = dynamic_cast<TNTFSVolumeItem*>(back.get());
  stream.setPosition(0);
  b->ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  EXPECT_EQ(b->getName(), "a.txt");
  EXPECT_EQ(b->getFileSize(), 5);

  // The compact form of the deleted-items table.
  for (auto& item : items) {
    TMemoryStream compact;
    item->WriteCompact(compact);
    EXPECT_EQ(compact.size(), item->GetCompactSize());
    compact.setPosition(0);
    auto c = TNTFSVolumeItem::CreateFromCompact(compact, &v);
    EXPECT_EQ(c->fCreateKind, item->fCreateKind);
    EXPECT_EQ(c->getID(), item->getID());
    EXPECT_EQ(c->getName(), item->getName());
  }
  EXPECT_EQ(items[0]->GetCompactSize(), 16);
}

TEST(NtfsRecordsOfOtherWriters, TheOlderRecordHeaderKeepsTheNumberTheRecordWasLoadedBy) {
  // The Linux ntfs3 driver writes the NTFS 3.0 header: the update sequence at
  // 0x2A, so 0x2C is an update sequence entry, not the record's number.
  CraftedVolume cv;
  RecordBuilder a(1024, 64);
  a.fileName(5, "a.txt", 1, 0x20);
  a.resident(0x80, {'h', 'e', 'l', 'l', 'o'});
  std::vector<uint8_t> rec = a.onDisk();
  std::memmove(rec.data() + 0x2A, rec.data() + 0x30, 6);
  put16(rec, 4, 0x2A);
  ASSERT_NE(rec[0x2C] | (rec[0x2D] << 8), 64);
  cv.place(64, rec);
  auto m = cv.mount();
  auto r = TFileRecord::CreateFromMFTNo(m.volume.get(), 64, pmIndexRoot | pmIndexAlloc | pmAttributes);
  ASSERT_TRUE(r->GetValid());
  EXPECT_EQ(r->mftNo, 64);
  EXPECT_EQ(r->GetName(), "a.txt");
  auto a64 = childrenOf(m.volume->RootItem()).at("a.txt");
  EXPECT_EQ(a64->getEntryOffset(), CraftedVolume::kMftLcn * 4096 + 64 * 1024);
  EXPECT_EQ(a64->getID(), 64);
}
