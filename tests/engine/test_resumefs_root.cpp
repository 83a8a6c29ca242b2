// Scans of real volumes stopped part way and taken up again by a new engine,
// on images the file systems' own tools made (tests/fixtures): FAT and exFAT
// deleted-files and lost-files scans, NTFS lost-files scans and a raw scan of
// a FAT32 volume, whose analysers keep their findings in the session, and
// NTFS deleted-files, ext4, XFS and HFS Plus scans, whose analysers keep
// none. A scan is stopped by Cancel, by the end of its process between two
// state saves, or by SIGKILL at any moment; the next scan (resumed, or from
// the beginning where nothing was kept) lists exactly the paths, sizes and
// file bytes an uninterrupted scan of the same image lists; so does a scan
// whose session's stores were cut short, which starts from the beginning. The exFAT
// lost-files scan is also run on the image as a device of 4 KiB sectors (a
// 4Kn drive), whose stored position counts those sectors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "disk/imagedisk.h"
#include "disk/windisk.h"
#include "engine/resumestorage.h"
#include "engine/scandatamanager.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"
#include "fs/ext/ext4volume.h"
#include "fs/hfs/hfsvolume.h"
#include "fs/ntfs/ntfsvolume.h"
#include "fs/xfs/xfsvolume.h"
#include "platform/blockdevices.h"
#include "rawscan/rawanalyser.h"
#include "scantestutil.h"
#include "tests/common/filebytes.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/testtools.h"
#include "tests/common/unixkit.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;

// What a path holds: a folder or a file, deleted or not, and a file's size
// and the digest of the bytes it reads (with "short" after a short read).
struct PathEntry {
  bool folder = false;
  bool deleted = false;
  int64_t size = 0;
  std::string bytes;
  bool operator==(const PathEntry&) const = default;
};
using PathTable = std::map<std::string, PathEntry>;

void collectPaths(TVolumeItem* folder, const std::string& prefix, PathTable& out, int depth = 0) {
  if (depth > 24) return;
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* item = folder->children.get(i);
    const std::string path = prefix + "/" + item->Name;
    if (!item->isContainer()) {
      bool ok = false;
      const std::string data = unixkit::readItem(item, ok);
      out[path] = {false, item->isDeleted(), item->getSize(), vantrel::testing::md5Hex(data) + (ok ? "" : " short")};
      continue;
    }
    out[path] = {true, item->isDeleted(), 0, {}};
    // Folders a reader fills when they are opened are opened, as the file list opens them.
    if (item->needsChildren()) item->addChildren(0);
    collectPaths(item, path, out, depth + 1);
  }
}

std::string pathDifferences(const PathTable& ours, const PathTable& theirs) {
  std::ostringstream s;
  int shown = 0;
  for (const auto& [p, e] : ours)
    if (auto it = theirs.find(p); (it == theirs.end() || !(it->second == e)) && shown++ < 20)
      s << "resumed: " << p << (it == theirs.end() ? "" : " (differs)") << "\n";
  for (const auto& [p, e] : theirs)
    if (!ours.count(p) && shown++ < 40) s << "uninterrupted only: " << p << "\n";
  return s.str();
}

// How a run is stopped: at the first block from an offset on, by Cancel or
// by the end of its process.
struct StopPlan {
  int64_t at = -1;
  bool exitProcess = false;
  std::atomic<bool> cancel{false};
  int64_t firstOffset = -1;
};

// An analyser of a kind no volume of these tests has, run after the real
// one on every block: it notes the first offset and stops the run.
class StopWatch : public TAbstractAnalyser {
 public:
  StopWatch(TRecovery* engine, StopPlan& plan) : TAbstractAnalyser("StopWatch", engine), plan_(plan) {
    fileSystemKind = fsJFS;
  }
  void ScanBegin() override {}
  void scan() override { saw(engine->scanDiskOfs); }
  void zeroBlocksPassed(int64_t count) override { saw(engine->scanDiskOfs - count * engine->scanEngineBlockSize); }
  bool ignoresZeroBlock() override { return true; }
  void ScanEnd() override {}
  int32_t GetPreferredAnalyseSize() override { return 0; }
  bool CheckAllocationBlockUsed(bool used) override { return used; }

 private:
  void saw(int64_t offset) {
    if (plan_.firstOffset < 0) plan_.firstOffset = offset;
    if (plan_.at < 0 || offset < plan_.at) return;
    plan_.at = -1;
    if (plan_.exitProcess) ::_exit(0);
    plan_.cancel = true;
    makeStatisticsDue(*engine);
  }
  StopPlan& plan_;
};

struct FsCase {
  const char* name;
  const char* script;
  const char* cache;
  const char* image;
  TFileSystemKind kind;
  TScanType scanType;
  bool keepsState;  // the kind's analyser keeps its findings in the session
  bool device4k = false;  // read as a device of 4 KiB sectors (a 4Kn drive), not as an image file
  TFileSystemSet alsoKinds = 0;  // further kinds scanned with the first, each with a store of its own
};

const FsCase kCases[] = {
    {"ExfatDeleted", "exfat_fixtures.sh", "exfat_fixtures", "exfat4k.img", fsExFAT, scanDeletedFiles, true},
    {"ExfatLost", "exfat_fixtures.sh", "exfat_fixtures", "exfat4k.img", fsExFAT, scanLostFiles, true},
    {"RawFat32", "carving_fixtures.sh", "carving", "fat32.img", fsRaw, scanLostFiles, true},
    {"ExfatLostOn4Kn", "exfat_fixtures.sh", "exfat_fixtures", "exfat4k.img", fsExFAT, scanLostFiles, true, true},
    {"NtfsLost", "ntfs_deleted_fixtures.sh", "ntfsdel", "del.img", fsNTFS, scanLostFiles, true},
    {"NtfsLostCompressed", "ntfs_fixtures.sh", "ntfs", "c512.img", fsNTFS, scanLostFiles, true},
    {"FatLost", "resume_fixtures.sh", "resume", "fat.img", fsFAT, scanLostFiles, true},
    {"FatLostFormatted", "resume_fixtures.sh", "resume", "formatted.img", fsFAT, scanLostFiles, true},
    {"FatDeletedFat16", "fat_fixtures.sh", "fat", "deleted.img", fsFAT, scanDeletedFiles, true},
    // A disk of FAT32, NTFS and exFAT partitions (with ext4 and XFS ones), the three scanned at once.
    {"MbrDiskLost", "multipart_disk.sh", "multipart_disk", "mbr.img", fsFAT, scanLostFiles, true, false,
     FileSystemBit(fsNTFS) | FileSystemBit(fsExFAT)},
    // (the cases above keep state: kStatefulCases)
    // Analysers that keep no state: the next scan starts from the beginning.
    {"NtfsDeleted", "ntfs_deleted_fixtures.sh", "ntfsdel", "del.img", fsNTFS, scanDeletedFiles, false},
    {"Ext4Deleted", "ext_fixtures.sh", "ext", "ext4-4k-del.img", fsEXT, scanDeletedFiles, false},
    {"Ext4Lost", "ext_fixtures.sh", "ext", "ext4-4k-del.img", fsEXT, scanLostFiles, false},
    {"XfsLost", "xfs_fixtures.sh", "xfs", "xfs4-4k.img", fsXFS, scanLostFiles, false},
    {"HfsLost", "hfs_fixtures.sh", "hfs", "lost.img", fsHFS, scanLostFiles, false},
};
constexpr int kStatefulCases = 10;

class ResumeFs : public EngineTest, public ::testing::WithParamInterface<FsCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    InitItemStatusNames();
    ntfsvolume::registerFS();
    exfatvolume::registerFS();
    fat::registerFS();
    ext4volume::registerFS();
    xfsvolume::registerFS();
    hfsvolume::registerFS();
    raw::registerFS();
    RegisterAnalyserClass(fsJFS, [this](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
      return std::make_unique<StopWatch>(engine, plan);
    });
    std::string failure;
    const std::string dir = vantrel::testing::buildFixturesOnce(
        std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/" + GetParam().script, GetParam().cache, failure);
    ASSERT_EQ(failure, "");
    image = dir + "/" + GetParam().image;
    if (GetParam().device4k) {
      loop = std::make_unique<vantrel::testing::LoopDevice>(image, vantrel::testing::LoopDevice::Kind::ReadOnly, 4096);
      ASSERT_FALSE(loop->path().empty());
      ASSERT_TRUE(QueryBlockDevice(loop->name(), device));
    }
  }
  void TearDown() override {
    ReleaseItemStatusNames();
    EngineTest::TearDown();
  }

  struct Result {
    PathTable paths;
    bool resumed = false;
  };
  Result scan(Sessions sessions, const std::string& folder) {
    plan.cancel = false;
    plan.firstOffset = -1;
    vantrel::testing::CancellingListener listener(plan.cancel);
    std::unique_ptr<TDisk> disk;
    if (loop) {
      disk = std::make_unique<TWinDisk>(device);
      EXPECT_EQ(disk->getBlockSize(), 4096u);
    } else {
      disk = std::make_unique<TImageDisk>(image, 0, TImageCompression::RAW, false);
    }
    Result result;
    const TFileSystemSet kinds = FileSystemBit(GetParam().kind) | GetParam().alsoKinds;
    result.resumed = scanWithSessions(disk.get(), &listener, GetParam().scanType, kinds,
                                      kinds | FileSystemBit(fsJFS), sessions, folder,
                                      [&](TVolumeItem* root) {
                                        if (root) collectPaths(root, "", result.paths);
                                      });
    disk->close();
    return result;
  }

  // A run in a child process that ends at the offset.
  void scanInChildUntil(int64_t offset, const std::string& folder) {
    ::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      plan.at = offset;
      plan.exitProcess = true;
      scan(Sessions::newOne, folder);
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child ended at the offset";
  }

  std::string image;
  std::unique_ptr<vantrel::testing::LoopDevice> loop;
  TBlockDeviceInfo device;
  StopPlan plan;
};

// Stopped by Cancel, or by the end of its process between two state saves,
// at points from the start to near the end of the disk.
TEST_P(ResumeFs, ResumedScanListsWhatAnUninterruptedOneLists) {
  const PathTable expected = scan(Sessions::none, "").paths;
  ASSERT_GT(expected.size(), 1u);
  const int64_t size = static_cast<int64_t>(fs::file_size(image));
  int sessionNumber = 0;
  for (bool exitProcess : {false, true}) {
    for (int percent : {3, 10, 30, 50, 70, 90}) {
      SCOPED_TRACE(std::string(exitProcess ? "process ended" : "cancelled") + " at " + std::to_string(percent) + " %");
      const std::string sessions = folder + "/sessions-" + std::to_string(++sessionNumber);
      fs::create_directories(sessions);
      const int64_t at = size / 100 * percent;
      vantrel::testing::LogCapture log;
      if (exitProcess) {
        scanInChildUntil(at, sessions);
      } else {
        plan.at = at;
        plan.exitProcess = false;
        scan(Sessions::newOne, sessions);
        ASSERT_TRUE(plan.cancel.load());
      }
      const Result resumed = scan(Sessions::resume, sessions);
      EXPECT_EQ(log.problems(), "") << "a healthy image stopped and resumed logs no ERROR or WARNING";
      EXPECT_EQ(resumed.resumed, GetParam().keepsState);
      if (GetParam().keepsState) {
        // From the last state saved: at most where the run stopped, and not
        // the beginning (a run stopped in its last blocks leaves none: -1).
        EXPECT_NE(plan.firstOffset, 0);
        EXPECT_LE(plan.firstOffset, at + (1 << 20));
      } else {
        EXPECT_EQ(plan.firstOffset, 0);
      }
      EXPECT_TRUE(resumed.paths == expected) << pathDifferences(resumed.paths, expected);
    }
  }
}

// Killed (SIGKILL) at moments that fall anywhere in its work (these scans
// take tens of milliseconds), state saves included: the next run resumes from the last whole state or starts afresh,
// and either way lists what an uninterrupted scan lists.
using ResumeFsKilled = ResumeFs;

TEST_P(ResumeFsKilled, KilledScanIsResumedOrStartedAfreshWithTheSameResult) {
  const PathTable expected = scan(Sessions::none, "").paths;
  int sessionNumber = 0;
  for (int millis : {5, 25, 35, 45, 55, 65, 80, 100, 150}) {
    SCOPED_TRACE("killed after " + std::to_string(millis) + " ms");
    const std::string sessions = folder + "/killed-" + std::to_string(++sessionNumber);
    fs::create_directories(sessions);
    ::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      scan(Sessions::newOne, sessions);
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(millis) * 1000);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const Result resumed = scan(Sessions::resume, sessions);
    EXPECT_TRUE(resumed.paths == expected) << pathDifferences(resumed.paths, expected);
  }
}

// Stopped again and again, each run taking up the session the last one left:
// the findings of every part are kept once.
TEST_P(ResumeFsKilled, ScanStoppedSeveralTimesListsWhatAnUninterruptedOneLists) {
  const PathTable expected = scan(Sessions::none, "").paths;
  const int64_t size = static_cast<int64_t>(fs::file_size(image));
  for (bool exitProcess : {false, true}) {
    SCOPED_TRACE(exitProcess ? "process ended" : "cancelled");
    const std::string sessions = folder + (exitProcess ? "/ended" : "/cancelled");
    fs::create_directories(sessions);
    bool first = true;
    for (int percent : {15, 35, 55, 75, 95}) {
      SCOPED_TRACE("stopped at " + std::to_string(percent) + " %");
      const int64_t at = size / 100 * percent;
      if (exitProcess) {
        ::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          plan.at = at;
          plan.exitProcess = true;
          scan(first ? Sessions::newOne : Sessions::resume, sessions);
          ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
      } else {
        plan.at = at;
        plan.exitProcess = false;
        scan(first ? Sessions::newOne : Sessions::resume, sessions);
      }
      first = false;
    }
    const Result resumed = scan(Sessions::resume, sessions);
    EXPECT_TRUE(resumed.resumed);
    EXPECT_TRUE(resumed.paths == expected) << pathDifferences(resumed.paths, expected);
    // A session whose scan ended gives its findings back once more.
    const Result again = scan(Sessions::resume, sessions);
    EXPECT_TRUE(again.paths == expected) << pathDifferences(again.paths, expected);
  }
}

// A session whose stores were cut short (by one byte, to half, to a
// header's length) after a cancelled run is refused as a whole, one kind's
// store cut or every one: the next scan starts from the beginning and lists
// what an uninterrupted scan lists, never the findings the cut lost nor
// what the cut bytes might be read as.
TEST_P(ResumeFsKilled, SessionWithAStoreCutShortStartsAfresh) {
  const PathTable expected = scan(Sessions::none, "").paths;
  const int64_t size = static_cast<int64_t>(fs::file_size(image));
  const struct {
    const char* name;
    std::function<uint64_t(uint64_t)> cut;
  } cuts[] = {
      {"one byte cut off", [](uint64_t n) { return n - 1; }},
      {"cut to half", [](uint64_t n) { return n / 2; }},
      {"cut to a header's length", [](uint64_t) { return uint64_t{96}; }},
  };
  int sessionNumber = 0;
  for (const auto& cut : cuts) {
    for (bool everyStore : {false, true}) {
      SCOPED_TRACE(std::string(cut.name) + (everyStore ? ", every store" : ", one store"));
      const std::string sessions = folder + "/cut-" + std::to_string(++sessionNumber);
      fs::create_directories(sessions);
      plan.at = size / 2;
      plan.exitProcess = false;
      scan(Sessions::newOne, sessions);
      ASSERT_TRUE(plan.cancel.load());
      std::vector<std::string> stores;
      for (const auto& entry : fs::directory_iterator(sessions))
        if (entry.path().extension() == ".dat") stores.push_back(entry.path().string());
      std::sort(stores.begin(), stores.end());
      ASSERT_EQ(stores.size(), 1u + __builtin_popcountll(GetParam().alsoKinds));
      for (size_t i = 0; i < (everyStore ? stores.size() : 1); ++i)
        fs::resize_file(stores[i], cut.cut(fs::file_size(stores[i])));
      const Result resumed = scan(Sessions::resume, sessions);
      EXPECT_EQ(plan.firstOffset, 0) << "the scan starts from the beginning";
      EXPECT_TRUE(resumed.paths == expected) << pathDifferences(resumed.paths, expected);
    }
  }
}

std::string caseName(const ::testing::TestParamInfo<FsCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Volumes, ResumeFs, ::testing::ValuesIn(kCases), caseName);
INSTANTIATE_TEST_SUITE_P(Volumes, ResumeFsKilled, ::testing::ValuesIn(kCases, kCases + kStatefulCases), caseName);

}  // namespace
}  // namespace enginetest
