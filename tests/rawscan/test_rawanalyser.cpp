// The raw analyser's rules on crafted disks made of the fixture files: where
// a file ends (its own end, the next start, the disk's end), the size limits,
// the skip past a known end, a fresh result for every detect, a scan without
// an analysed volume, hostile input and stored records, and the wipe of a
// found file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <random>

#include "disk/cacheddisk.h"
#include "engine/recoveryoptions.h"
#include "foundation/streamforms.h"
#include "rawscan/analysers/jpegstreamanalyser.h"
#include "rawscan/analysers/zipstreamanalyser.h"
#include "rawscan/datastreams.h"
#include "tests/common/logcapture.h"
#include "tests/common/shippedtexts.h"
#include "tests/common/tempdir.h"
#include "tests/rawscan/carvetestutil.h"
#include "tests/rawscan/rawscantestutil.h"

namespace vantrel {
namespace {

using rawtest::RawScan;

std::string source(const std::string& name) { return rawtest::readBytes(rawtest::carvingFixtures() + "/sources/" + name); }

// A disk of size bytes of "ZZ" filler sectors with files at byte offsets.
std::vector<uint8_t> diskWith(int64_t size, const std::vector<std::pair<int64_t, std::string>>& files) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size), 'z');
  for (int64_t s = 0; s < size; s += 512) bytes[s] = bytes[s + 1] = 'Z';
  for (const auto& [at, data] : files) std::memcpy(bytes.data() + at, data.data(), data.size());
  return bytes;
}

struct ScanOf {
  ScanOf(std::vector<uint8_t> bytes, const std::function<void(TRecovery&)>& setup = {})
      : disk(std::move(bytes)), scan(&disk) {
    if (setup) setup(*scan.engine);
    scan.engine->doScan();
    found = scan.found();
  }
  TMemoryDisk disk;
  RawScan scan;
  std::map<std::string, TRawVolumeItem*> found;
};

TEST(RawAnalyser, WhereFilesEndAndTheSizeLimits) {
  const std::string jpg = source("plain.jpg");
  const std::string zip = source("deflated.zip");
  const std::string docx = source("report.docx");
  const std::string cut = source("cutoff.jpg");
  const std::string stored = source("stored.zip");
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, std::string>> files;
    int64_t maxSize, minSize;
    std::map<std::string, int64_t> expected;  // path -> size
  };
  const Case cases[] = {
      {"a known end beyond the maximum is cut", {{0, zip}}, 1000, 0,
       {{"application\\zip-compressed\\0.zip", 1000}}},
      {"an end found when the file is listed is cut too", {{0, jpg}}, 4096, 0, {{"image\\jpeg\\0.jpg", 4096}}},
      {"an open end runs to the disk end, no further than the maximum", {{0, cut}}, 8192, 0,
       {{"image\\jpeg\\0.jpg", 8192}}},
      {"an open end stops before the next start", {{0, cut}, {20480, stored}}, 2147483647, 0,
       {{"image\\jpeg\\0.jpg", 20480}, {"application\\zip-compressed\\40.zip", static_cast<int64_t>(stored.size())}}},
      {"a file below the minimum is not listed, nor padded", {{0, docx}, {4096, jpg}}, 2147483647, 2000,
       {{"image\\jpeg\\8.jpg", static_cast<int64_t>(jpg.size())}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanOf s(diskWith(256 * 1024, c.files), [&](TRecovery& e) {
      e.FScanParams->MaxLostFileSize = c.maxSize;
      e.FScanParams->MinLostFileSize = c.minSize;
    });
    std::map<std::string, int64_t> got;
    for (const auto& [path, item] : s.found) got[path] = item->getFileSize();
    EXPECT_EQ(got, c.expected);
    for (const auto& [path, item] : s.found)
      EXPECT_EQ(rawtest::readWhole(*item).size(), static_cast<size_t>(item->getFileSize()));
  }
}

TEST(RawAnalyser, FilesAmidZerosAreFoundAndThePassedZeroBlocksCountAsMisses) {
  const std::string jpg = source("plain.jpg");
  const std::string zip = source("deflated.zip");
  constexpr int64_t kDisk = 4 * 1024 * 1024;
  std::vector<uint8_t> bytes(kDisk, 0);
  std::memcpy(bytes.data() + 1024 * 1024, jpg.data(), jpg.size());
  std::memcpy(bytes.data() + 3 * 1024 * 1024 + 512, zip.data(), zip.size());
  ScanOf s(std::move(bytes));
  std::map<std::string, int64_t> got;
  for (const auto& [path, item] : s.found) got[path] = item->getFileSize();
  const std::map<std::string, int64_t> expected = {
      {"image\\jpeg\\2048.jpg", static_cast<int64_t>(jpg.size())},
      {"application\\zip-compressed\\6145.zip", static_cast<int64_t>(zip.size())}};
  EXPECT_EQ(got, expected);
  const TRawAnalyser& raw = s.scan.raw();
  EXPECT_EQ(raw.sigMatchCount, 2);
  // The zero blocks passed without a scan step count as misses, as the step would have.
  EXPECT_GT(raw.noSigMatchCount, kDisk / 512 * 9 / 10);
  EXPECT_LE(raw.noSigMatchCount + raw.sigMatchCount, kDisk / 512);
}

TEST(RawAnalyser, AnEndOnTheDiskEndIsBeyondItAndKeepsTheFileOpen) {
  // The end record's comment length reaches one byte past the disk.
  std::string zip = source("streamed.zip");
  const int64_t size = 64 * 1024;
  const int64_t at = size - (static_cast<int64_t>(zip.size()) + 511) / 512 * 512;
  const int64_t comment = size - at - static_cast<int64_t>(zip.size()) + 1;
  zip[zip.size() - 2] = static_cast<char>(comment & 0xFF);
  zip[zip.size() - 1] = static_cast<char>(comment >> 8);
  ScanOf s(diskWith(size, {{at, zip}}));
  ASSERT_EQ(s.found.size(), 1u);
  const TRawVolumeItem& item = *s.found.begin()->second;
  EXPECT_EQ(item.dataStartByte(), at);
  EXPECT_EQ(item.size, size - at) << "listed up to the disk's last byte";
}

TEST(RawAnalyser, TheScanGoesOnAtTheFirstBlockAfterAKnownEnd) {
  rawtest::LogCapture log;
  const std::string zip = source("deflated.zip");
  ScanOf s(diskWith(128 * 1024, {{0, zip}}));
  const int64_t next = ((static_cast<int64_t>(zip.size()) - 1) / 512 + 1) * 512;
  EXPECT_TRUE(log.contains("skipscanToOfs=" + std::to_string(next) + " ")) << "the file's last block is not scanned";
  EXPECT_EQ(s.scan.raw().sigMatchCount, 1);
}

// Fails every detect, but leaves an end behind in the result it was handed.
class StaleEndAnalyser : public TStreamAnalyser {
 public:
  StaleEndAnalyser() : TStreamAnalyser("StaleEndAnalyser") { AddMime("application/x-stale", "stl", "", "stale"); }
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override {
    result.stop = stream.size() - 1;
    result.openEnd = true;
    return false;
  }
};

TEST(RawAnalyser, EveryDetectStartsFromAFreshResult) {
  const std::string jpg = source("plain.jpg");
  const std::string zip = source("deflated.zip");
  TMemoryDisk disk(diskWith(256 * 1024, {{512, jpg}, {102400, zip}}));
  RawScan scan(&disk);
  scan.raw().addStreamAnalyser(std::make_unique<StaleEndAnalyser>());
  scan.raw().setMimeFilter("*");
  // Without the matcher every enabled analyser tries every block.
  scan.engine->setOption(false, TRecoveryOption::UseSigMatcherInRawAnalyser);
  scan.engine->doScan();
  const auto found = scan.found();
  EXPECT_EQ(found.count("image\\jpeg\\1.jpg"), 1u);
  EXPECT_EQ(found.count("application\\zip-compressed\\200.zip"), 1u) << "no stale end made the scan skip it";
}

// Registers one signature, "MARK!" at the block's start, and never detects a file.
class MarkAnalyser : public TStreamAnalyser {
 public:
  MarkAnalyser() : TStreamAnalyser("MarkAnalyser") { AddMime("application/x-mark", "mrk", "", "mark"); }
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override { matcher.AddSignature(index, "MARK!", 0); }
  bool detect(TComfortDataStream&, TAnalyseResult&) override {
    ++detects;
    return false;
  }
  int detects = 0;
};

// An engine that never carves never builds the signature matcher; a raw scan
// builds it at its start, with the signatures of analysers added later.
TEST(RawAnalyser, TheSignatureMatcherIsBuiltWhenARawScanStarts) {
  const std::string jpg = source("plain.jpg");
  TMemoryDisk disk(diskWith(128 * 1024, {{1024, jpg}, {96 * 1024, "MARK!"}}));
  RawScan scan(&disk);
  EXPECT_FALSE(scan.raw().sigMatcherBuilt());
  auto mark = std::make_unique<MarkAnalyser>();
  MarkAnalyser* marker = mark.get();
  scan.raw().addStreamAnalyser(std::move(mark));
  scan.raw().setMimeFilter("*");
  EXPECT_FALSE(scan.raw().sigMatcherBuilt());
  scan.engine->doScan();
  EXPECT_TRUE(scan.raw().sigMatcherBuilt());
  EXPECT_EQ(scan.found().count("image\\jpeg\\2.jpg"), 1u);
  EXPECT_EQ(marker->detects, 1) << "the added analyser's signature was matched once, at its block";
  const uint16_t signatures = scan.raw().sigMatcher().getSignatureCount();
  // One more analyser after the build: the next use registers it too.
  scan.raw().addStreamAnalyser(std::make_unique<MarkAnalyser>());
  EXPECT_FALSE(scan.raw().sigMatcherBuilt());
  EXPECT_EQ(scan.raw().sigMatcher().getSignatureCount(), signatures + 1);
}

TEST(RawAnalyser, NoAnalysedVolumeFallsBackToTheDisk) {
  const std::string jpg = source("plain.jpg");
  TMemoryDisk disk(diskWith(64 * 1024, {{1024, jpg}}));
  RawScan scan(&disk);
  TRawAnalyser& raw = scan.raw();
  EXPECT_EQ(scan.engine->FVolume, nullptr);
  EXPECT_EQ(raw.GetPreferredAnalyseSize(), 1024) << "the disk block, at least the matcher window";
  raw.ScanBegin();
  for (int64_t b = 0; b < 128; ++b) {
    scan.engine->scanDiskBlock = b;
    scan.engine->scanDiskOfs = b * 512;
    raw.scan();
  }
  EXPECT_EQ(raw.sigMatchCount, 1);
  raw.ScanEnd();
}

// The scan loop hands the raw analyser the bytes its read-ahead holds beyond
// the block; the analyser then matches all their blocks at once and serves
// detect reads from them. Whatever the runs, the scan must come out as block
// by block through the cache: random bytes with files in them, a zeroed and
// an erased stretch (a candidate at every block), files across run ends and
// the skips past known ends, and blocks whose read failed.
TEST(RawAnalyser, MatchesMadeAheadOverHeldBytesAnswerAsBlockByBlock) {
  std::vector<uint8_t> bytes(3 * 1024 * 1024 + 7 * 512);
  std::mt19937 random(46);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  std::memset(bytes.data() + 700 * 1024, 0, 600 * 1024);
  std::memset(bytes.data() + 1400 * 1024, 0xFF, 300 * 1024);
  const std::pair<int64_t, std::string> files[] = {
      {4096, source("plain.jpg")},          {512 * 1024 - 512, source("deflated.zip")},
      {1024 * 1024 - 1024, source("report.docx")}, {1300 * 1024, source("plain.jpg")},
      {2 * 1024 * 1024 + 1536, source("stored.zip")}, {bytes.size() - 1024, source("plain.jpg").substr(0, 600)},
  };
  for (const auto& [at, data] : files) std::memcpy(bytes.data() + at, data.data(), std::min(data.size(), bytes.size() - at));

  struct Outcome {
    std::map<std::string, std::pair<int64_t, int64_t>> found;  // path -> start byte, size
    int64_t noMatch = 0, match = 0;
    std::vector<uint64_t> detects;
  };
  // runBytes 0: nothing held (the cache serves); else runs of that many bytes
  // as the read-ahead hands them, a window across a run's end served by a run
  // that begins at it.
  const auto scanWith = [&](int64_t runBytes) {
    TMemoryDisk disk(bytes);
    RawScan scan(&disk);
    TRecovery& e = *scan.engine;
    e.openDiskAsVolume(false, false);
    e.setRootItem(e.FVolume->createRootItem("Lost"));
    TRawAnalyser& raw = scan.raw();
    const auto size = static_cast<int64_t>(bytes.size());
    e.scanEngineBlockSize = 512;
    e.diskBlocksPerScanEngineBlock = 1;
    e.ScanEngineFirstDiskBlock = 0;
    e.FScanEngineBlockCount = size / 512;
    raw.ScanBegin();
    std::vector<uint8_t> held;
    int64_t heldStart = -1, heldEnd = -1;
    for (e.FScanEngineBlock = 0; e.FScanEngineBlock < e.FScanEngineBlockCount; ++e.FScanEngineBlock) {
      e.scanDiskBlock = e.FScanEngineBlock;
      e.scanDiskOfs = e.scanDiskBlock * 512;
      // Now and then a block whose read failed: the loop hands zeros, and the
      // read-ahead holds nothing for that step.
      const bool failed = e.scanDiskBlock % 97 == 5;
      if (failed) {
        EXPECT_TRUE(e.FDataBlock->realloc(1, 1024));
        std::memset(e.FDataBlock->data(), 0, 1024);
      } else {
        e.FDataBlock->free();
      }
      e.scanHeldData = nullptr;
      e.scanHeldEnd = 0;
      if (runBytes > 0 && !failed) {
        int64_t runStart = e.scanDiskOfs / runBytes * runBytes;
        int64_t runEnd = std::min(size, runStart + runBytes);
        if (runEnd < std::min(size, e.scanDiskOfs + 1024)) {
          runStart = e.scanDiskOfs;
          runEnd = std::min(size, runStart + 1024);
        }
        // The run in memory of its own, followed by bytes that begin an MP3
        // frame everywhere: a look beyond the held bytes finds what the disk
        // does not hold.
        if (runStart != heldStart || runEnd != heldEnd) {
          held.assign(bytes.begin() + runStart, bytes.begin() + runEnd);
          held.resize(held.size() + 4096, 0xFF);
          heldStart = runStart;
          heldEnd = runEnd;
        }
        e.scanHeldData = held.data() + (e.scanDiskOfs - runStart);
        e.scanHeldEnd = runEnd;
      }
      raw.scan();
    }
    e.scanHeldData = nullptr;
    e.scanHeldEnd = 0;
    raw.ScanEnd();
    Outcome out;
    for (const auto& [path, item] : scan.found()) out.found[path] = {item->dataStartByte(), item->getFileSize()};
    out.noMatch = raw.noSigMatchCount;
    out.match = raw.sigMatchCount;
    out.detects = raw.analyserCounters();
    return out;
  };
  const Outcome blockByBlock = scanWith(0);
  ASSERT_GE(blockByBlock.found.size(), 4u);
  for (const int64_t run : {int64_t{512 * 1024}, int64_t{128 * 1024 + 3 * 512}, int64_t{4096}, int64_t{1536}}) {
    SCOPED_TRACE(run);
    const Outcome ahead = scanWith(run);
    EXPECT_EQ(ahead.found, blockByBlock.found);
    EXPECT_EQ(ahead.noMatch, blockByBlock.noMatch);
    EXPECT_EQ(ahead.match, blockByBlock.match);
    EXPECT_EQ(ahead.detects, blockByBlock.detects);
  }
}

TEST(RawAnalyser, TheSignatureFileComesFromTheResourcesNeverTheWorkingFolder) {
  vantrel::testing::TempDir dir("vantrel-rawsig");
  std::ofstream(dir / "dezud.dat") << "not ours\n";
  const std::string before = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  rawtest::registerRawScan();
  std::string path;
  {
    TRecovery engine;
    path = dynamic_cast<TRawAnalyser*>(engine.FRawAnalyser.get())->signatureFilePath();
  }
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_NE(path, "dezud.dat");
  if (!path.empty()) {
    EXPECT_NE(std::filesystem::weakly_canonical(path), std::filesystem::weakly_canonical(dir / "dezud.dat"));
  }
}

// ---------------------------------------------------------------------------
// Hostile input

TEST(RawAnalyser, DamagedFilesGiveDefinedResults) {
  std::string noSos("\xFF\xD8\xFF\xE0\x00\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xFF\xDB\x00\x05\x01\x02\x03", 28);
  std::string noEoi = source("plain.jpg").substr(0, 2000);
  for (char& c : noEoi.replace(1000, 1000, 1000, 'x')) (void)c;
  std::string zeroLength("\xFF\xD8\xFF\xE1\x00\x00", 6);
  // A local header claiming 4 GiB of data and no central directory.
  std::string noDir("PK\x03\x04\x14\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF\xFF\xFF\0\0\0\0\x05\0\0\0abcde", 35);
  struct Case {
    const char* what;
    std::string bytes;
    std::string path;
    int64_t size;
  };
  const Case cases[] = {
      {"a JPEG without SOS keeps its open end", noSos, "image\\jpeg\\2.jpg", 64 * 1024 - 1024},
      {"a JPEG without EOI keeps its open end", noEoi, "image\\jpeg\\2.jpg", 64 * 1024 - 1024},
      {"a zero segment length keeps the open end", zeroLength, "image\\jpeg\\2.jpg", 64 * 1024 - 1024},
      {"a ZIP without its directory ends where its local header says: beyond the disk", noDir,
       "application\\zip-compressed\\2.zip", 64 * 1024 - 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScanOf s(diskWith(64 * 1024, {{1024, c.bytes}}));
    ASSERT_EQ(s.found.size(), 1u);
    EXPECT_EQ(s.found.begin()->first, c.path);
    EXPECT_EQ(s.found.begin()->second->getFileSize(), c.size);
  }
}

TEST(RawAnalyser, AHugeCentralDirectoryIsReadEntryByEntry) {
  // 100,000 central entries with long names: read as they come, none kept.
  // The local entry has the directory's first name: the directory is the archive's own.
  const std::string name(40, 'n');
  std::string zip("PK\x03\x04", 4);
  zip.resize(30, '\0');
  zip[26] = 40;  // name length
  zip += name;
  const int64_t dirAt = static_cast<int64_t>(zip.size());
  std::string entry("PK\x01\x02", 4);
  entry.resize(46, '\0');
  entry[28] = 40;  // name length
  for (int i = 0; i < 100000; ++i) zip += entry + name;
  std::string end("PK\x05\x06", 4);
  end.resize(22, '\0');
  zip += end;
  std::vector<uint8_t> bytes(zip.begin(), zip.end());
  bytes.resize((bytes.size() + 511) / 512 * 512, 0);
  rawtest::StreamDisk d(bytes, rawtest::DiskKind::Memory);
  TZipStreamAnalyser a;
  a.maxStreamSize = 1LL << 30;
  TAnalyseResult r;
  ASSERT_TRUE(a.detect(*d.stream, r));
  EXPECT_EQ(a.centralDirOffset, dirAt);
  EXPECT_EQ(r.getLength(), static_cast<int64_t>(zip.size()));
}

TEST(RawAnalyser, StoredFoundFileWithAHugeLengthIsRefused) {
  TRawVolumeItem item("1.jpg", 1, 100, nullptr, 512);
  item.parentPath = "Lost\\image\\jpeg\\";
  TMemoryStream ok;
  item.WriteToStream(0, 0, ok, nullptr);
  EXPECT_EQ(ok.size(), item.GetStreamSize());
  ok.seek(0, TSeekOrigin::soBeginning);
  TRawVolumeItem back("Name", 0, 0, nullptr, 0);
  back.ReadFromStream(0, 0, ok, nullptr);
  EXPECT_EQ(back.startBlock, 1);
  EXPECT_EQ(back.size, 100);
  EXPECT_EQ(back.dataStartByte(), 512);
  EXPECT_EQ(back.parentPath, "Lost\\image\\jpeg\\");
  TDummyVolumeItem root("Lost", true, nullptr);
  TVolumeItem* folder = back.rebuildPath(&root, false);
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->Name, "jpeg");
  EXPECT_EQ(folder->parent->Name, "image");

  // The parent path's length field says 2 GiB.
  TMemoryStream bad;
  item.WriteToStream(0, 0, bad, nullptr);
  std::vector<uint8_t> bytes(static_cast<size_t>(bad.size()));
  bad.seek(0, TSeekOrigin::soBeginning);
  bad.read(bytes.data(), bad.size());
  const size_t at = static_cast<size_t>(TDummyVolumeItem("1.jpg", false, nullptr).GetStreamSize()) + 16;
  bytes[at] = 0xFF, bytes[at + 1] = 0xFF, bytes[at + 2] = 0xFF, bytes[at + 3] = 0x7F;
  TMemoryStream hostile;
  hostile.write(bytes.data(), static_cast<int64_t>(bytes.size()));
  hostile.seek(0, TSeekOrigin::soBeginning);
  TRawVolumeItem victim("Name", 0, 0, nullptr, 0);
  EXPECT_THROW(victim.ReadFromStream(0, 0, hostile, nullptr), EScanStoreError);
}

// ---------------------------------------------------------------------------
// Wipe

class WritableVolume : public TVolume {
 public:
  explicit WritableVolume(TDisk* disk) : TVolume("WritableVolume", disk, nullptr) {}
  bool isAllocationBlockUsed(int64_t) override { return false; }
};

TEST(RawAnalyser, WipingAFoundFileChangesExactlyOneBlockAtItsReadOffset) {
  const std::string dir = rawtest::carvingFixtures();
  const std::string before = rawtest::readBytes(dir + "/carve.img");
  const auto manifest = rawtest::readManifest(dir + "/carve.manifest");
  const rawtest::ManifestLine& target = manifest[2];

  // The copy: the image's bytes in a writable memory disk.
  TMemoryDisk file(std::vector<uint8_t>(before.begin(), before.end()));
  ASSERT_TRUE(file.open(true));
  TCachedDisk cache(&file, 65536, 4096);
  ASSERT_TRUE(cache.open(true));
  WritableVolume volume(&cache);
  TRawVolumeItem item(target.name, target.start / 512, target.length, &volume, target.start);
  // The wipe checks that a file of the found type still starts there.
  item.typeText = target.folder;
  std::replace(item.typeText.begin(), item.typeText.end(), '\\', '/');
  std::string head(16, '\0');
  ASSERT_EQ(item.readFileAt(head.data(), 16, 0), 16);
  EXPECT_EQ(head, before.substr(static_cast<size_t>(target.start), 16));
  std::string tail(100, '\0');
  EXPECT_EQ(item.readFileAt(tail.data(), 100, target.length - 1), 1) << "nothing past the file's end";
  EXPECT_EQ(item.readFileAt(tail.data(), 100, target.length), 0);

  std::vector<uint8_t> pattern(512, 0xAA);
  TWipeParams params(pattern.data(), static_cast<int32_t>(pattern.size()));
  params.patternBuffer = pattern.data();
  params.patternLength = 512;
  EXPECT_EQ(item.wipe(params), 0);
  EXPECT_TRUE(item.hasStatus(TVolumeItemStatus::WIPED));
  // Read back through the same cache: the wiped bytes, not the cached ones.
  ASSERT_EQ(item.readFileAt(head.data(), 16, 0), 16);
  EXPECT_EQ(head, std::string(16, '\xAA'));

  // A volume that begins after the file's data does not hold it: nothing is written.
  WritableVolume later(&cache);
  later.DiskOffset = target.start + 512;
  TRawVolumeItem outside(target.name, target.start / 512, target.length, &later, target.start);
  EXPECT_EQ(outside.wipe(params), 3);
  EXPECT_EQ(outside.readFileAt(head.data(), 16, 0), 0);
  // A folder is never wiped.
  TDummyVolumeItem folder("jpeg", true, &volume);
  EXPECT_EQ(folder.wipe(params), 20);
  cache.close();
  file.close();

  const std::string after(file.bytes().begin(), file.bytes().end());
  ASSERT_EQ(after.size(), before.size());
  std::vector<int64_t> changed;
  for (size_t b = 0; b < before.size() / 512; ++b)
    if (before.compare(b * 512, 512, after, b * 512, 512) != 0) changed.push_back(static_cast<int64_t>(b));
  EXPECT_EQ(changed, std::vector<int64_t>{target.start / 512});
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

TEST(RawAnalyser, AMalformedFilterKeepsTheFilterBefore) {
  const std::string jpg = source("plain.jpg");
  const std::string zip = source("deflated.zip");
  ScanOf s(diskWith(128 * 1024, {{0, jpg}, {65536, zip}}), [](TRecovery& e) { e.FMimeFilter = "application/*"; });
  EXPECT_EQ(s.found.size(), 1u);
  s.scan.engine->FMimeFilter = "(image/*";
  s.scan.engine->doScan();
  const auto again = s.scan.found();
  ASSERT_EQ(again.size(), 1u) << "the scan ran with the filter before";
  EXPECT_EQ(again.begin()->first, "application\\zip-compressed\\128.zip");
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

class TranslatingListener : public vantrel::testing::QuietListener {
 public:
  void recTranslate(const std::string& key, std::string& text) override {
    text = key == "Category_image" ? "Pictures" : key;
  }
};

TEST(RawAnalyser, TheCategoryFolderTakesItsTranslation) {
  const std::string jpg = source("plain.jpg");
  const std::string zip = source("deflated.zip");
  TMemoryDisk disk(diskWith(128 * 1024, {{0, jpg}, {65536, zip}}));
  RawScan scan(&disk);
  TranslatingListener listener;
  scan.engine->setListener(&listener);
  scan.engine->doScan();
  const auto found = scan.found();
  EXPECT_EQ(found.count("Pictures\\jpeg\\0.jpg"), 1u);
  EXPECT_EQ(found.count("application\\zip-compressed\\128.zip"), 1u) << "no translation: the category itself";
  scan.engine->setListener(&scan.listener);
}

}  // namespace
}  // namespace vantrel

namespace vantrel {
namespace {

// Whatever rows are built: the analysers stand in table order, each one's
// candidate bit is its index, and the MIME types are numbered in that order.
TEST(RawAnalyser, TheAnalysersFollowTheTable) {
  rawtest::registerRawScan();
  TRecovery engine;
  auto& raw = *dynamic_cast<TRawAnalyser*>(engine.FRawAnalyser.get());
  std::vector<std::string> built;
  for (const TStreamAnalyserRow& row : StreamAnalyserTable())
    if (row.make && row.requiredOption == 0) built.push_back(row.className);
  ASSERT_EQ(raw.analysers().size(), built.size());
  for (size_t i = 0; i < built.size(); ++i) EXPECT_EQ(std::string(raw.analysers()[i]->className()), built[i]);
  // The MIME types are numbered as the analysers first register them, in table order.
  std::vector<std::string> expected;
  for (const auto& a : raw.analysers())
    for (const auto& m : a->mimeEntries())
      if (std::find(expected.begin(), expected.end(), m->mime) == expected.end()) expected.push_back(m->mime);
  ASSERT_EQ(raw.mimeTypes().getCount(), expected.size());
  for (size_t k = 0; k < expected.size(); ++k)
    EXPECT_EQ(raw.mimeTypes().getMimeType(static_cast<uint16_t>(k))->mime, expected[k]);
  EXPECT_TRUE(raw.enabledAnalysers().contains(0));
}

// Files found by their contents are filed in a folder named by the first
// part of their MIME type: the shipped texts name every such part the
// analysers register, so no folder shows a bare "document" or "archive".
TEST(RawAnalyser, EveryCategoryHasAShippedFolderName) {
  const std::set<std::string> named = vantrel::testing::shippedTextKeys("core_Category_");
  ASSERT_FALSE(named.empty()) << "resources/lang/en.lif not read";
  rawtest::registerRawScan();
  TRecovery engine;
  auto& raw = *dynamic_cast<TRawAnalyser*>(engine.FRawAnalyser.get());
  for (uint16_t k = 0; k < raw.mimeTypes().getCount(); ++k) {
    const std::string mime = raw.mimeTypes().getMimeType(k)->mime;
    // The RIFF analyser's generic type is registered but never given to a found file.
    if (mime == "images/riff") continue;
    EXPECT_TRUE(named.count("core_Category_" + mime.substr(0, mime.find('/')))) << mime;
  }
}

TEST(RawAnalyser, CandidateBitsAreTheAnalysersIndexes) {
  rawtest::registerRawScan();
  TRecovery engine;
  auto& raw = *dynamic_cast<TRawAnalyser*>(engine.FRawAnalyser.get());
  struct Case {
    std::string head;
    const char* analyser;
  };
  const Case cases[] = {{std::string("\xFF\xD8\xFF\xE0", 4), "TJPEGStreamAnalyser"},
                        {std::string("PK\x03\x04", 4), "TZipStreamAnalyser"}};
  for (const Case& c : cases) {
    std::vector<uint8_t> window(TRawAnalyser::kMatchWindow, 0);
    std::memcpy(window.data(), c.head.data(), c.head.size());
    T256BitSet got;
    raw.sigMatcher().match(window.data(), got);
    // Other formats may name the block too (an MP3 frame sync lies inside a
    // JPEG header); the format's own analyser is the first candidate tried.
    int first = -1;
    got.forEach([&](uint8_t i) {
      if (first < 0 || i < first) first = i;
    });
    ASSERT_GE(first, 0) << c.analyser;
    EXPECT_EQ(std::string(raw.analysers()[first]->className()), c.analyser);
  }
}

}  // namespace
}  // namespace vantrel
