// Free-space cleanup on a loop-mounted ext4: the content of a deleted file no
// longer lies anywhere in the image afterwards. Needs root.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>

#include "diskimagetestutil.h"
#include "disk/windisk.h"
#include "enginetestutil.h"
#include "platform/blockdevices.h"
#include "volumetestutil.h"
#include "tests/common/testtools.h"

namespace enginetest {
namespace {

namespace fs = std::filesystem;

// The marker is in the file's content only: a deleted name stays in its
// folder's entries, which are no free space and no cleanup's business.
const std::string kMarker = "VNT-DELETED-CONTENT-";

std::string markerContent(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += kMarker + std::to_string(100000000 + i) + "\n";
  s.resize(bytes);
  return s;
}

bool imageHolds(const std::string& image, const std::string& text) {
  const std::vector<uint8_t> bytes = readWholeFile(image);
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

int64_t freeBlocks(const std::string& mountPoint) {
  struct statvfs s{};
  return ::statvfs(mountPoint.c_str(), &s) == 0 ? static_cast<int64_t>(s.f_bfree) : -1;
}

class CleanupRootTest : public EngineTest {};

TEST_F(CleanupRootTest, DeletedContentIsGoneFromALoopMountedExt4) {
  REQUIRE_ROOT();
  const std::string image = folder + "/ext4.img";
  ASSERT_EQ(vantrel::testing::runChecked({"truncate", "-s", "64M", image}), 0);
  ASSERT_EQ(vantrel::testing::runChecked({"mkfs.ext4", "-q", "-F", "-b", "4096", "-m", "0", image}), 0);
  vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::Plain);
  ASSERT_FALSE(loop.path().empty());
  const std::string mnt = folder + "/mnt";
  fs::create_directories(mnt);
  vantrel::testing::Mount mount(loop.path(), mnt, "rw");
  ASSERT_TRUE(mount.ok());

  TMountedVolume volume;
  volume.name = loop.name();
  volume.devicePath = loop.path();
  volume.mountPoint = mnt;
  TWinDisk disk(volume);
  ASSERT_FALSE(disk.isWhole());
  TRecovery engine;
  {
    // A "cufiles" that is a link is no folder of the volume: refused untouched.
    fs::create_directories(mnt + "/elsewhere");
    fs::create_directory_symlink(mnt + "/elsewhere", mnt + "/cufiles");
    LogCapture log;
    EXPECT_FALSE(engine.doCleanupDisk(&disk));
    EXPECT_TRUE(log.has(TLogLevel::ERROR, "is no folder of the volume mounted at")) << log.dump();
    EXPECT_TRUE(fs::is_empty(mnt + "/elsewhere"));
    fs::remove(mnt + "/cufiles");
    fs::remove(mnt + "/elsewhere");
  }

  std::ofstream(mnt + "/keep.txt") << "kept";
  std::ofstream(mnt + "/cleanuptest.bin") << "the user's own";
  std::ofstream(mnt + "/secret.dat", std::ios::binary) << markerContent(8 << 20);
  // Left from an interrupted run: deleted and made again.
  fs::create_directories(mnt + "/cufiles");
  std::ofstream(mnt + "/cufiles/cufile.bin") << std::string(100000, 'L');
  ::sync();
  fs::remove(mnt + "/secret.dat");
  ::sync();
  ASSERT_TRUE(imageHolds(image, kMarker + "100000001")) << "the deleted content lies in the free space";
  const int64_t freeBefore = freeBlocks(mnt);

  // ext4 keeps 2% of the blocks (at most 4096 clusters) for its own metadata,
  // which no file can take, root or not; filling through the file system
  // reaches every free block only without that reserve.
  const std::string reserve = "/sys/fs/ext4/" + loop.name() + "/reserved_clusters";
  if (fs::exists(reserve)) std::ofstream(reserve) << "0";

  LogCapture log;
  EXPECT_TRUE(engine.doCleanupDisk(&disk)) << log.dump();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Result=1; userCancel=0"));
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Big file write operation finished."));

  EXPECT_FALSE(fs::exists(mnt + "/cufiles"));
  EXPECT_EQ(readWholeFile(mnt + "/keep.txt"), std::vector<uint8_t>({'k', 'e', 'p', 't'}));
  EXPECT_EQ(readWholeFile(mnt + "/cleanuptest.bin").size(), 14u);
  EXPECT_GE(freeBlocks(mnt), freeBefore) << "free space is back (and the leftover filler is gone)";

  EXPECT_TRUE(TRecovery::cleanupTestWrite(mnt));
  EXPECT_EQ(readWholeFile(mnt + "/cleanuptest.bin").size(), 14u);

  // A cancel at the first report: the big file goes, the small files are never made.
  RecordingListener listener;
  listener.progressAnswer = false;
  engine.setListener(&listener);
  LogCapture cancelLog;
  EXPECT_FALSE(engine.doCleanupDisk(&disk));
  engine.setListener(nullptr);
  EXPECT_TRUE(cancelLog.has(TLogLevel::INFO, "User canceled cleanup operation (bigfile)"));
  EXPECT_TRUE(cancelLog.has(TLogLevel::INFO, "SmallFileCount=0."));
  EXPECT_TRUE(cancelLog.has(TLogLevel::INFO, "Result=0; userCancel=1"));
  EXPECT_FALSE(fs::exists(mnt + "/cufiles"));

  mount.unmount();
  EXPECT_FALSE(imageHolds(image, kMarker)) << "no piece of the deleted content is left";
}

// A small RAM file system: filled to the last byte and given back whole.
TEST_F(CleanupRootTest, ARamFileSystemIsFilledAndGivenBack) {
  REQUIRE_ROOT();
  const std::string mnt = folder + "/tmpfs";
  fs::create_directories(mnt);
  ASSERT_EQ(vantrel::testing::runChecked({"mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", mnt}), 0);
  struct Unmount {
    std::string point;
    ~Unmount() { vantrel::testing::runChecked({"umount", point}); }
  } unmount{mnt};
  std::ofstream(mnt + "/keep.txt") << "kept";
  const int64_t freeBefore = freeBlocks(mnt);
  vantrel::voltest::TMountedDisk disk(mnt, "tmpfs");
  TRecovery engine;
  LogCapture log;
  EXPECT_TRUE(engine.doCleanupDisk(&disk)) << log.dump();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Big file write operation finished. 8")) << "about 8 MiB written";
  EXPECT_FALSE(fs::exists(mnt + "/cufiles"));
  EXPECT_EQ(freeBlocks(mnt), freeBefore);
  EXPECT_EQ(readWholeFile(mnt + "/keep.txt").size(), 4u);
}

// A volume with more free space than one file may take (a FAT32 stick's
// 4 GiB limit; here a FUSE volume of 1 MiB files), slow to make files: the
// small fillers take the rest. A cancel while they are being made still
// deletes every one of them, however long that takes; before, the cancel
// answer stopped the deletion at its first report and left the volume full.
TEST_F(CleanupRootTest, ACancelAmongTheSmallFillersDeletesThemAll) {
  REQUIRE_ROOT();
  const std::string backing = folder + "/backing";
  const std::string mnt = folder + "/fuse";
  fs::create_directories(backing);
  fs::create_directories(mnt);
  ASSERT_EQ(vantrel::testing::runChecked({std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/filelimit_fuse.py",
                                          backing, mnt, "1048576", "2097152", "0.02"}),
            0);
  struct Unmount {
    std::string point;
    ~Unmount() { vantrel::testing::runChecked({"umount", point}); }
  } unmount{mnt};
  std::ofstream(mnt + "/keep.txt") << "kept";

  // Cancels once the small fillers have begun; the deletion, as on a slow
  // stick, outlasts the 2 seconds after which it reports.
  class CancelAmongSmallFillers : public RecordingListener {
   public:
    explicit CancelAmongSmallFillers(std::string store) : store_(std::move(store)) {}
    bool recProgress(double percent) override {
      RecordingListener::recProgress(percent);
      if (percent == 90) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
      cancelled_ = cancelled_ || fs::exists(store_ + "/cufile.1");
      return !cancelled_;
    }

   private:
    std::string store_;
    bool cancelled_ = false;
  } listener(mnt + "/cufiles");
  vantrel::voltest::TMountedDisk disk(mnt, "filelimit");
  TRecovery engine;
  engine.setListener(&listener);
  LogCapture log;
  EXPECT_FALSE(engine.doCleanupDisk(&disk));
  engine.setListener(nullptr);
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Big file write operation finished. 1048576 bytes")) << log.dump();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "User canceled cleanup operation (smallfiles)"));
  EXPECT_FALSE(log.has(TLogLevel::INFO, "SmallFileCount=0.")) << "cancelled among the small fillers";
  EXPECT_FALSE(log.has(TLogLevel::INFO, "SmallFileCount=1.")) << "cancelled among the small fillers";
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Result=0; userCancel=1"));
  EXPECT_EQ(log.count(TLogLevel::ERROR), 0) << log.dump();
  EXPECT_FALSE(fs::exists(mnt + "/cufiles")) << "every filler and their folder are gone";
  EXPECT_EQ(readWholeFile(mnt + "/keep.txt").size(), 4u);
}

// A volume that starts failing (EIO) partway through the fill: the job
// answers false with the failure in the log, the fillers still go. Before, a
// failed write ended the fill as a full volume does, and the cleanup reported
// success with most of the free space never written.
TEST_F(CleanupRootTest, AWriteErrorIsAFailureNotAFullVolume) {
  REQUIRE_ROOT();
  const std::string backing = folder + "/backing";
  const std::string mnt = folder + "/fuse";
  fs::create_directories(backing);
  fs::create_directories(mnt);
  ASSERT_EQ(vantrel::testing::runChecked({std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/filelimit_fuse.py",
                                          backing, mnt, "1073741824", "16777216", "0", "2097152"}),
            0);
  struct Unmount {
    std::string point;
    ~Unmount() { vantrel::testing::runChecked({"umount", point}); }
  } unmount{mnt};
  std::ofstream(mnt + "/keep.txt") << "kept";
  vantrel::voltest::TMountedDisk disk(mnt, "failing");
  TRecovery engine;
  LogCapture log;
  EXPECT_FALSE(engine.doCleanupDisk(&disk));
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "Error writing")) << log.dump();
  EXPECT_TRUE(log.has(TLogLevel::INFO, "Result=0; userCancel=0")) << log.dump();
  EXPECT_FALSE(fs::exists(mnt + "/cufiles")) << "the fillers written go all the same";
  EXPECT_EQ(readWholeFile(mnt + "/keep.txt").size(), 4u);
}

}  // namespace
}  // namespace enginetest
