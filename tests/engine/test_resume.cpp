// Resumed scans end as uninterrupted ones: a 256 MiB image is scanned by an
// analyser that keeps its findings in its scan store; a scan cancelled at
// about 40 % is resumed by a new engine, a session killed while it wrote its
// state and a damaged store start afresh, a changed image is not resumed.
// Deleted-files scans of FAT volumes made by mkfs.fat and mtools, resumed from
// whole, cut and foreign sessions, end with the paths fls lists.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "disk/imagedisk.h"
#include "engine/resumestorage.h"
#include "engine/scandatamanager.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatanalyser.h"
#include "scantestutil.h"
#include "tests/common/fixturecache.h"
#include "tests/common/quietlistener.h"
#include "tests/common/testtools.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kImageSize = 256LL * 1024 * 1024;
constexpr int kStateBytes = 4096;

// What the analyser found: a digest over every block in order, the number of
// blocks and the offsets of marker blocks. Kept in the store between runs.
struct Findings {
  uint64_t digest = 0;
  int64_t blocks = 0;
  std::vector<int64_t> marks;
  bool operator==(const Findings&) const = default;
};

// How one run of the analyser went.
struct RunLog {
  Findings result;          // at ScanEnd
  int64_t firstOffset = -1;  // the first block this run scanned
  int64_t scanned = 0;       // blocks this run scanned
  int inits = 0, loads = 0, updates = 0;
};

struct StatefulPlan {
  int64_t cancelAtOffset = -1;  // answer cancel at the first statistics point from here
  RecordingListener* listener = nullptr;
  int exitInUpdate = -1;  // the child process dies in this state save (counted from 1)
};

class StatefulAnalyser : public TAbstractAnalyser {
 public:
  StatefulAnalyser(TRecovery* engine, StatefulPlan& plan, RunLog& log)
      : TAbstractAnalyser("StatefulAnalyser", engine), plan_(plan), log_(log) {
    fileSystemKind = fsFAT;
  }
  void ScanBegin() override {}
  void scan() override {
    const TDataBlock& block = *engine->FDataBlock;
    const uint8_t* p = block.data();
    const int32_t size = block.getSize();
    uint64_t h = 1469598103934665603ull;
    for (int32_t i = 0; i + 8 <= size; i += 8) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      h = (h ^ word) * 1099511628211ull;
    }
    state_.digest = state_.digest * 31 + h;
    ++state_.blocks;
    if (size >= 4 && std::memcmp(p, "MARK", 4) == 0) state_.marks.push_back(engine->scanDiskOfs);
    if (log_.firstOffset < 0) log_.firstOffset = engine->scanDiskOfs;
    ++log_.scanned;
    if (plan_.cancelAtOffset >= 0 && engine->scanDiskOfs >= plan_.cancelAtOffset && plan_.listener) {
      plan_.listener->progressAnswer = false;
      makeStatisticsDue(*engine);
      plan_.cancelAtOffset = -1;
    }
  }
  void ScanEnd() override { log_.result = state_; }
  bool SupportsScanState(TScanType) override { return true; }
  int32_t GetPreferredAnalyseSize() override { return 512; }
  bool CheckAllocationBlockUsed(bool used) override { return used; }

  uint32_t SaveScanState(TCustomScanDataManager& store) override {
    ++log_.inits;
    state_ = {};
    const uint32_t index = store.NewList(0, 1, false, kStateBytes, "state");
    write(store);
    return index;
  }
  void UpdateScanState(TCustomScanDataManager& store, bool final) override {
    ++log_.updates;
    if (log_.updates == plan_.exitInUpdate) ::_exit(0);  // the program stops in the middle of a save
    write(store);
  }
  void LoadScanState(TCustomScanDataManager& store) override {
    ++log_.loads;
    std::unique_ptr<TStream> stream = store.GetDataBlockStream(0, 0, 0);
    std::string text(kStateBytes, '\0');
    const int64_t got = stream->read(text.data(), kStateBytes);
    text.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
    std::istringstream in(text);
    size_t count = 0;
    state_ = {};
    in >> state_.digest >> state_.blocks >> count;
    for (size_t i = 0; i < count && in; ++i) {
      int64_t mark = 0;
      in >> mark;
      state_.marks.push_back(mark);
    }
  }

 private:
  void write(TCustomScanDataManager& store) {
    std::ostringstream out;
    out << state_.digest << ' ' << state_.blocks << ' ' << state_.marks.size();
    for (int64_t m : state_.marks) out << ' ' << m;
    std::string text = out.str();
    text.resize(kStateBytes, ' ');
    std::unique_ptr<TStream> stream = store.GetDataBlockStream(0, 0, kStateBytes);
    stream->writeBuffer(text.data(), kStateBytes);
  }

  StatefulPlan& plan_;
  RunLog& log_;
  Findings state_;
};

class ResumeScan : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    registerUnmountedStandIn(standIn);
    image = folder + "/disk.img";
    sessions = folder + "/sessions";
    makeImage();
    RegisterAnalyserClass(fsFAT, [this](TRecovery* engine) {
      return std::unique_ptr<TAbstractAnalyser>(std::make_unique<StatefulAnalyser>(engine, plan, *current));
    });
  }

  // Sparse, with marker blocks and a few stretches of data between.
  void makeImage() {
    std::ofstream out(image, std::ios::binary);
    std::mt19937_64 random(1234);
    for (int i = 0; i < 40; ++i) {
      const int64_t offset = static_cast<int64_t>(random() % (kImageSize / 512)) * 512;
      std::string block = "MARK" + std::to_string(i);
      block.resize(512, static_cast<char>('a' + i % 26));
      out.seekp(offset);
      out.write(block.data(), 512);
      std::string noise(8192, '\0');
      for (char& c : noise) c = static_cast<char>(random());
      out.seekp(static_cast<int64_t>(random() % (kImageSize - 8192)) & ~int64_t{511});
      out.write(noise.data(), static_cast<std::streamsize>(noise.size()));
    }
    out.seekp(kImageSize - 1);
    out.put('\0');
  }

  // One run of a fresh engine on a fresh disk object of the image.
  RunLog run(bool resume, bool useSessions, RecordingListener* listener = nullptr) {
    RunLog log;
    current = &log;
    TestEngine engine;
    if (listener) engine.setListener(listener);
    engine.setResumeOptions(useSessions, false, {1LL << 40, sessions, false});
    TImageDisk disk(image, 0, TImageCompression::RAW, false);
    EXPECT_TRUE(engine.setDisk(&disk));
    engine.FScanType = scanLostFiles;
    TFileSystemSet kinds = FileSystemBit(fsFAT);
    if (resume) {
      resumed = engine.openResumeSession(kinds);
      resumeOffset = engine.FResumeOffset;
      resumeEnded = engine.FResumeScanEnded;
    } else {
      engine.openScanDataManagers(kinds, false);
    }
    engine.doScan();
    engine.setDisk(nullptr);
    disk.close();
    current = nullptr;
    return log;
  }

  Findings reference() { return run(false, false).result; }

  TScanStoreHeader storedHeader() {
    TScanStoreHeader header;
    EXPECT_TRUE(TCustomScanDataManager::ReadHeaderFromFile(sessions + "/resume_1_FAT.dat", header));
    return header;
  }

  MountPlan standIn;
  std::string image;
  std::string sessions;
  StatefulPlan plan;
  RunLog* current = nullptr;
  bool resumed = false;
  int64_t resumeOffset = -1;
  bool resumeEnded = false;
  LogCapture logs;
};

TEST_F(ResumeScan, CancelledScanResumedByANewEngineEndsAsAnUninterruptedOne) {
  const Findings expected = reference();
  ASSERT_EQ(expected.blocks, kImageSize / 512);
  ASSERT_GE(expected.marks.size(), 30u);

  RecordingListener listener;
  plan.listener = &listener;
  plan.cancelAtOffset = kImageSize * 40 / 100;
  const RunLog first = run(false, true, &listener);
  EXPECT_EQ(first.inits, 1);
  EXPECT_GT(first.scanned, kImageSize / 512 * 39 / 100);
  EXPECT_LT(first.scanned, kImageSize / 512 * 41 / 100);
  const TScanStoreHeader header = storedHeader();
  EXPECT_EQ(header.ScanEnded, 0);
  EXPECT_EQ(header.SaveInProgress, 0);
  EXPECT_EQ(static_cast<int64_t>(header.ScanCurOffset), first.scanned * 512) << "the next block to scan";
  std::ifstream index(sessions + "/index.ini");
  const std::string text((std::istreambuf_iterator<char>(index)), {});
  EXPECT_NE(text.find("DevicePath=" + image), std::string::npos) << "the image's own name finds it again";
  EXPECT_NE(text.find("ScanType=scanLostFiles"), std::string::npos);

  plan = {};
  const RunLog second = run(true, true);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(resumeOffset, first.scanned * 512);
  EXPECT_EQ(second.loads, 1);
  EXPECT_EQ(second.inits, 0);
  EXPECT_EQ(second.firstOffset, resumeOffset) << "resumed at the stored offset";
  EXPECT_EQ(second.scanned + first.scanned, kImageSize / 512);
  EXPECT_EQ(second.result, expected);
  EXPECT_EQ(storedHeader().ScanEnded, 1);
  EXPECT_EQ(storedHeader().ScanCurOffset, 0u);

  // A session whose scan had ended scans nothing and gives its findings back.
  const RunLog third = run(true, true);
  EXPECT_TRUE(resumed);
  EXPECT_TRUE(resumeEnded);
  EXPECT_EQ(third.scanned, 0);
  EXPECT_EQ(third.result, expected);
}

TEST_F(ResumeScan, SessionKilledWhileSavingItsStateStartsAfresh) {
  const Findings expected = reference();
  ::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    plan.exitInUpdate = 30;  // about 30 % into the scan
    run(false, true);
    ::_exit(1);  // never reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child stopped inside the save";
  EXPECT_EQ(storedHeader().SaveInProgress, 1);

  const RunLog again = run(true, true);
  EXPECT_TRUE(resumed) << "the session is taken up again, from the beginning";
  EXPECT_EQ(resumeOffset, 0);
  EXPECT_TRUE(logs.has(TLogLevel::ERROR, "was being written"));
  EXPECT_EQ(again.loads, 0);
  EXPECT_EQ(again.inits, 1);
  EXPECT_EQ(again.firstOffset, 0);
  EXPECT_EQ(again.result, expected);
}

TEST_F(ResumeScan, DamagedStoreIsDiscardedAndTheScanStartsAfresh) {
  const Findings expected = reference();
  RecordingListener listener;
  plan.listener = &listener;
  plan.cancelAtOffset = kImageSize / 10;
  run(false, true, &listener);
  plan = {};
  {
    std::fstream store(sessions + "/resume_1_FAT.dat", std::ios::binary | std::ios::in | std::ios::out);
    store.seekp(8);
    store.write("\xFF\xFF\xFF\xFF\x13\x00\x00\x00", 8);  // HeaderSize and ParentList
  }
  const RunLog again = run(true, true);
  EXPECT_TRUE(resumed);
  EXPECT_EQ(resumeOffset, 0);
  EXPECT_TRUE(logs.has(TLogLevel::ERROR, "cannot be read; the scan starts from the beginning"));
  EXPECT_EQ(again.firstOffset, 0);
  EXPECT_EQ(again.result, expected);
}

TEST_F(ResumeScan, ChangedImageIsNotResumed) {
  RecordingListener listener;
  plan.listener = &listener;
  plan.cancelAtOffset = kImageSize / 10;
  run(false, true, &listener);
  plan = {};
  // The image is written to after the session was stored.
  fs::last_write_time(image, fs::last_write_time(image) + std::chrono::hours(1));
  RunLog log;
  current = &log;
  TestEngine engine;
  engine.setResumeOptions(true, false, {1LL << 40, sessions, false});
  TImageDisk disk(image, 0, TImageCompression::RAW, false);
  engine.setDisk(&disk);
  TFileSystemSet kinds = FileSystemBit(fsFAT);
  EXPECT_FALSE(engine.openResumeSession(kinds));
  EXPECT_EQ(kinds, 0u);
  EXPECT_TRUE(logs.has(TLogLevel::WARNING, "changed since its session"));
  engine.setDisk(nullptr);
  disk.close();

  // The next new scan of the disk takes the session over with the new indicator.
  run(false, true);
  const std::optional<TResumeSession> session = getResumeStorageManager().getSession(0);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->ModificationIndicator, static_cast<int64_t>(FileDateUNC(image)));
  EXPECT_EQ(getResumeStorageManager().getSessionCount(), 1);
}

TEST_F(ResumeScan, EngineChecksStoredSessionsAgainstTheLimit) {
  // Two stored sessions of two images; a limit below both deletes the older one.
  const std::string first = image;
  const std::string second = folder + "/second.img";
  image = second;
  makeImage();
  image = first;
  RecordingListener listener;
  for (const std::string& file : {first, second}) {
    plan = {};
    plan.listener = &listener;
    plan.cancelAtOffset = kImageSize / 20;
    listener.progressAnswer = true;
    image = file;
    run(false, true, &listener);
  }
  TestEngine engine;
  engine.setResumeOptions(true, false, {1, sessions, true});
  std::string asked;
  engine.checkResumeStorage({}, [&](const std::string& names, int64_t) {
    asked = names;
    return true;
  });
  EXPECT_EQ(asked, folder + "/disk.img");
  EXPECT_FALSE(fs::exists(sessions + "/resume_1_FAT.dat"));
  EXPECT_TRUE(fs::exists(sessions + "/resume_2_FAT.dat"));
}

// ---------------------------------------------------------------------------
// Deleted-files scans of real FAT volumes (tests/fixtures/resume_fixtures.sh)

std::string resumeFixtureDir() {
  static std::string dir;
  static std::string failure;
  if (dir.empty() && failure.empty())
    dir = vantrel::testing::buildFixturesOnce(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/resume_fixtures.sh",
                                              "resume", failure);
  EXPECT_EQ(failure, "");
  return dir;
}

// What a path holds: a folder or a file, deleted or not, and a file's size.
struct PathEntry {
  bool folder = false;
  bool deleted = false;
  int64_t size = 0;
  bool operator==(const PathEntry&) const = default;
};
using PathTable = std::map<std::string, PathEntry>;

// fls -r -p -l of the volume at the sector given, without its own entries and
// the volume label.
PathTable flsPaths(const std::string& image, int64_t firstSector) {
  std::string out;
  EXPECT_EQ(vantrel::testing::runChecked(
                {"fls", "-r", "-p", "-l", "-o", std::to_string(firstSector), image}, &out),
            0);
  PathTable table;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string head = line.substr(0, tab);
    std::vector<std::string> fields;
    std::istringstream rest(line.substr(tab + 1));
    for (std::string f; std::getline(rest, f, '\t');) fields.push_back(f);
    if (fields.empty() || fields[0].empty() || fields[0][0] == '$' ||
        fields[0].find("(Volume Label Entry)") != std::string::npos)
      continue;
    PathEntry e;
    e.folder = head[0] == 'd' || head[2] == 'd';
    e.deleted = head.find('*') != std::string::npos;
    e.size = e.folder || fields.size() < 6 ? 0 : std::stoll(fields[5]);
    table[fields[0]] = e;
  }
  return table;
}

void collectPaths(TVolumeItem* folder, const std::string& prefix, PathTable& out, int depth = 0) {
  if (depth > 16) return;
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* item = folder->children.get(i);
    const std::string path = prefix.empty() ? item->Name : prefix + "/" + item->Name;
    out[path] = {item->isContainer(), item->isDeleted(), item->isContainer() ? 0 : item->getSize()};
    if (item->isContainer()) collectPaths(item, path, out, depth + 1);
  }
}

std::string pathDifferences(const PathTable& ours, const PathTable& theirs) {
  std::ostringstream s;
  int shown = 0;
  for (const auto& [p, e] : ours)
    if (auto it = theirs.find(p); (it == theirs.end() || !(it->second == e)) && shown++ < 20) s << "scan: " << p << "\n";
  for (const auto& [p, e] : theirs)
    if (!ours.count(p) && shown++ < 40) s << "fls only: " << p << "\n";
  return s.str();
}

// The FAT analyser, cancelling the scan once it passes an offset and noting
// the first offset it is handed.
struct FatCancelPlan {
  int64_t cancelAt = -1;
  int64_t firstOffset = -1;
  std::atomic<bool> cancel{false};
};

class CancellingFatAnalyser : public TFATAnalyser {
 public:
  CancellingFatAnalyser(TRecovery* engine, FatCancelPlan& plan) : TFATAnalyser(engine), plan_(plan) {}
  void scan() override {
    TFATAnalyser::scan();
    saw(engine->scanDiskOfs);
  }
  void zeroBlocksPassed(int64_t count) override {
    TFATAnalyser::zeroBlocksPassed(count);
    saw(engine->scanDiskOfs - count * engine->scanEngineBlockSize);
  }

 private:
  void saw(int64_t offset) {
    if (plan_.firstOffset < 0) plan_.firstOffset = offset;
    if (plan_.cancelAt >= 0 && offset >= plan_.cancelAt) {
      plan_.cancel = true;
      makeStatisticsDue(*engine);
      plan_.cancelAt = -1;
    }
  }
  FatCancelPlan& plan_;
};

class ResumeFatScan : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    InitItemStatusNames();
    dir = resumeFixtureDir();
    ASSERT_FALSE(dir.empty());
    exfatvolume::registerFS();
    fat::registerFS();
    RegisterAnalyserClass(fsFAT, [this](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
      return std::make_unique<CancellingFatAnalyser>(engine, plan);
    });
  }
  void TearDown() override {
    ReleaseItemStatusNames();
    EngineTest::TearDown();
  }

  struct Result {
    PathTable paths;
    bool resumed = false;
  };
  // A deleted-files scan by a fresh engine of the image, or of its partition
  // from block 2048 on, with the sessions kept in `sessions`.
  Result scan(const std::string& image, bool partition, Sessions sessions, const std::string& folder) {
    plan.cancel = false;
    plan.firstOffset = -1;
    vantrel::testing::CancellingListener listener(plan.cancel);
    TImageDisk disk(image, 0, TImageCompression::RAW, false);
    std::unique_ptr<TPartition> part;
    if (partition) part = std::make_unique<TPartition>("p1", &disk, 2048, disk.getBlockCount() - 1);
    Result result;
    result.resumed = scanWithSessions(part ? static_cast<TDisk*>(part.get()) : &disk, &listener, scanDeletedFiles,
                                      FileSystemBit(fsFAT), FileSystemBit(fsFAT), sessions, folder,
                                      [&](TVolumeItem* root) {
                                        EXPECT_TRUE(root && root->children.count() == 1);
                                        if (root && root->children.count() > 0)
                                          collectPaths(root->children.get(0), "", result.paths);
                                      });
    part.reset();
    disk.close();
    return result;
  }

  std::string dir;
  FatCancelPlan plan;
  LogCapture logs;
};

// A scan cancelled part way keeps its session; a new engine resumes it. A
// whole store resumes at its offset; a store cut short (by one byte, to
// half, to its header, to nothing) is refused and the scan starts from the
// beginning. Every resumed scan lists exactly the paths of an uninterrupted
// one, which for the volume as mtools left it are the paths fls lists; the
// volume formatted again shows what a scan that lost what it had found
// before the stored offset misses: the folders only the scan finds.
TEST_F(ResumeFatScan, ResumedFromWholeOrCutStoresTheScanListsWhatAnUninterruptedOneLists) {
  constexpr int64_t kCancelAt = 6 << 20;
  struct Row {
    const char* name;
    std::function<uint64_t(uint64_t)> cut;  // the store's new length from its length; none keeps it
    bool resumesAtOffset;
  };
  const std::vector<Row> rows = {
      {"a whole store", nullptr, true},
      {"one byte cut off", [](uint64_t n) { return n - 1; }, false},
      {"cut to half", [](uint64_t n) { return n / 2; }, false},
      {"cut to its header", [](uint64_t) { return uint64_t{96}; }, false},
      {"empty", [](uint64_t) { return uint64_t{0}; }, false},
  };
  int sessionNumber = 0;
  for (const char* name : {"fat.img", "formatted.img"}) {
    const std::string image = dir + "/" + name;
    const PathTable expected = scan(image, false, Sessions::none, "").paths;
    ASSERT_GT(expected.size(), 100u) << name;
    if (std::string(name) == "fat.img") {
      const PathTable fls = flsPaths(image, 0);
      ASSERT_TRUE(expected == fls) << pathDifferences(expected, fls);
    }
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(name) + ", " + row.name);
      const std::string sessions = folder + "/sessions-" + std::to_string(++sessionNumber);
      fs::create_directories(sessions);
      plan.cancelAt = kCancelAt;
      scan(image, false, Sessions::newOne, sessions);
      ASSERT_TRUE(plan.cancel.load()) << "cancelled part way";
      const std::string store = sessions + "/resume_1_FAT.dat";
      ASSERT_TRUE(fs::exists(store));
      if (row.cut) fs::resize_file(store, row.cut(fs::file_size(store)));

      const Result resumed = scan(image, false, Sessions::resume, sessions);
      EXPECT_TRUE(resumed.resumed);
      if (row.resumesAtOffset)
        EXPECT_GE(plan.firstOffset, kCancelAt);
      else
        EXPECT_EQ(plan.firstOffset, 0) << "the scan starts from the beginning";
      EXPECT_TRUE(resumed.paths == expected) << pathDifferences(resumed.paths, expected);
    }
  }
}

// The session of a partition of an image belongs to that image as it was: the
// same partition of another image of the same file name (in another folder)
// and the partition of the image written since are scanned afresh, never
// from the stored session; the same image unchanged resumes it. Each scan
// lists exactly the paths fls lists for its own volume.
TEST_F(ResumeFatScan, SessionOfAPartitionIsTakenOnlyByThatPartitionUnchanged) {
  const std::string imageA = dir + "/a/disk.img";
  const std::string imageB = dir + "/b/disk.img";
  const PathTable expectedA = flsPaths(imageA, 2048);
  const PathTable expectedB = flsPaths(imageB, 2048);
  ASSERT_GT(expectedA.size(), 100u);
  ASSERT_FALSE(expectedA == expectedB);
  constexpr int64_t kCancelAt = 6 << 20;
  struct Row {
    const char* name;
    bool otherImage;
    bool writtenSince;
    bool resumes;
  };
  const Row rows[] = {
      {"the same partition of the same image", false, false, true},
      {"the same partition of another image of that name", true, false, false},
      {"the partition of the image written since", false, true, false},
  };
  const std::string copyA = folder + "/a/disk.img";
  fs::create_directories(folder + "/a");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy of image A: its time may change.
    fs::copy_file(imageA, copyA, fs::copy_options::overwrite_existing);
    const std::string sessions = folder + "/sessions-" + std::to_string(&row - rows);
    fs::create_directories(sessions);
    plan.cancelAt = kCancelAt;
    scan(copyA, true, Sessions::newOne, sessions);
    ASSERT_TRUE(plan.cancel.load()) << "cancelled part way";
    if (row.writtenSince) fs::last_write_time(copyA, fs::last_write_time(copyA) + std::chrono::hours(1));

    const Result again = scan(row.otherImage ? imageB : copyA, true, Sessions::resume, sessions);
    EXPECT_EQ(again.resumed, row.resumes);
    if (row.resumes)
      EXPECT_GE(plan.firstOffset, kCancelAt);
    else
      EXPECT_EQ(plan.firstOffset, 0);
    const PathTable& expected = row.otherImage ? expectedB : expectedA;
    EXPECT_TRUE(again.paths == expected) << pathDifferences(again.paths, expected);
  }
}

}  // namespace
}  // namespace enginetest
