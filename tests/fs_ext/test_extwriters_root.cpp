// The ext reader and analyser on volumes busybox mke2fs formatted (its own
// ext2 formatter: 128-byte inodes, every superblock copy numbered 0) and the
// Linux kernel filled through a read-write loop mount: the folder genext2fs's
// fixtures copy (1,600 entries, indexed by the kernel; long and non-ASCII
// names, holes, triple indirect blocks at 1 KiB, links), two files written in
// turns (fragmented), a device node, and a file and a folder the kernel
// removed. The tree is compared path for path with the mount's view and with
// fls; the save, the deleted-files scan and the lost-files scan follow. The
// genext2fs fixtures are compared with the kernel's read-only mount. No
// image may change.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "extscantestutil.h"
#include "exttestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

// A folder as a manifest, as manifestOfFolder but for device nodes, which
// are listed without being opened (size unknown).
Tree manifestWithNodes(const std::string& root) {
  Tree tree;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      TreeEntry& e = tree[it->path().lexically_relative(root).generic_string()];
      e.mtime = st.st_mtime;
    }
  }
  // Everything else as the shared manifest reads it, nodes skipped.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) continue;
    const std::string path = it->path().lexically_relative(root).generic_string();
    TreeEntry& e = tree[path];
    e.folder = S_ISDIR(st.st_mode);
    e.mtime = st.st_mtime;
    e.size = 0;
    if (S_ISLNK(st.st_mode)) {
      const std::string target = fs::read_symlink(it->path()).string();
      e.size = static_cast<int64_t>(target.size());
      e.sha256 = sha256Of(target);
    } else if (!e.folder) {
      e.size = st.st_size;
      e.sha256 = fileSha256(it->path().string());
    }
  }
  return tree;
}

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = 2654435761u * static_cast<uint32_t>(seed + 1);
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

void appendSynced(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::fsync(fd);
  ::close(fd);
}

struct BusyboxCase {
  const char* name;
  uint32_t blockSize;
  int64_t megabytes;  // backups in group 1 only (3 groups), or in groups 1 and 3 too
};

class ExtBusybox : public ::testing::TestWithParam<BusyboxCase> {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    static std::string failure;
    static const std::string dir = vantrel::testing::buildFixturesOnce(
        std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ext_writers.sh", "ext_writers", failure);
    if (failure.find("(77)") != std::string::npos) GTEST_SKIP() << failure;
    ASSERT_TRUE(failure.empty()) << failure;
    std::string out;
    if (vantrel::testing::runProgram({"busybox", "mke2fs", "-n", "/dev/null"}, out) < 0)
      GTEST_SKIP() << "busybox not installed (apt-get install busybox)";
    image_ = tmp_ / "busybox.img";
    const std::string point = tmp_ / "mnt";
    std::filesystem::create_directory(point);
    { std::ofstream(image_, std::ios::binary); }
    std::filesystem::resize_file(image_, GetParam().megabytes << 20);
    ASSERT_EQ(vantrel::testing::runChecked({"busybox", "mke2fs", "-F", "-b", std::to_string(GetParam().blockSize),
                                            "-L", "BUSYBOX", image_}),
              0);
    vantrel::testing::LoopDevice loop(image_, vantrel::testing::LoopDevice::Kind::Plain);
    ASSERT_FALSE(loop.path().empty());
    vantrel::testing::Mount mount(loop.path(), point, "rw");
    ASSERT_TRUE(mount.ok());
    ASSERT_EQ(vantrel::testing::runChecked({"cp", "-a", dir + "/tree/.", point + "/"}), 0);
    std::filesystem::create_directories(point + "/frag");
    for (int i = 0; i < 30; ++i) {
      appendSynced(point + "/frag/a.bin", pattern(3 * GetParam().blockSize, i));
      appendSynced(point + "/frag/b.bin", pattern(2 * GetParam().blockSize + 7, 100 + i));
    }
    ASSERT_EQ(::mknod((point + "/ttyS0").c_str(), S_IFCHR | 0600, makedev(4, 64)), 0);
    std::filesystem::create_directories(point + "/gone/inner");
    std::ofstream(point + "/gone/inner/x.bin") << pattern(200000, 7);
    std::ofstream(point + "/gone.bin") << pattern(50000, 8);
    ::sync();
    std::filesystem::remove_all(point + "/gone");
    std::remove((point + "/gone.bin").c_str());
    for (int i = 0; i < 1600; i += 4) std::remove((point + "/big/entry-" + std::to_string(10000 + i).substr(1) + ".txt").c_str());
    ::sync();
    expected_ = manifestWithNodes(point);
    expected_.erase("lost+found");
    mount.unmount();
  }
  void TearDown() override { ClearFileSystemRegistry(); }

  vantrel::testing::TempDir tmp_;
  std::string image_;
  Tree expected_;
};

// Automount, the tree as the mount showed it and as fls, the save as the
// mount showed it; no warning on the way.
TEST_P(ExtBusybox, KernelFilledTreeReadsAndSavesAsTheMountShowedIt) {
  ImageUnchanged guard(image_);
  ClearFileSystemRegistry();
  SetReaderRegistration(TReaderModule::EXT, &ext4volume::registerFS);
  registerFileSystems();
  Tree ours;
  vantrel::testing::TempDir out;
  {
    TRecovery engine;
    TRawFileDisk disk(image_, 512);
    ASSERT_TRUE(disk.open(false));
    vantrel::testing::LogCapture log;
    ASSERT_TRUE(engine.setDisk(&disk));
    engine.openDiskAsVolume(true, false);
    ASSERT_NE(engine.FVolume, nullptr);
    EXPECT_EQ(engine.FVolumeFS, fsEXT);
    dumpTree(engine.FVolume->RootItem(), ours, DumpOptions{});
    EXPECT_EQ(saveTree(engine.FVolume->RootItem(), out.path), 0);
    engine.setDisk(nullptr);
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump().substr(0, 4000);
  }
  SetReaderRegistration(TReaderModule::EXT, {});
  ours.erase("lost+found");
  EXPECT_EQ(expected_.size(), 1200u + 19u);
  CompareOptions o;
  o.ids = false;
  EXPECT_EQ(compareTrees(ours, expected_, o), "");
  Tree fls = flsTree(image_, false);
  fls.erase("lost+found");
  EXPECT_EQ(compareTrees(ours, fls), "");

  std::string savedRoot;
  for (const auto& e : std::filesystem::directory_iterator(out.path)) savedRoot = e.path().string();
  ASSERT_FALSE(savedRoot.empty());
  std::filesystem::remove(savedRoot + "/ttyS0");
  Tree saved = manifestOfFolder(savedRoot);
  saved.erase("lost+found");
  Tree want;
  for (const auto& [path, e] : expected_) {
    if (path == "ttyS0") continue;
    std::string p = path;
    for (char& c : p)
      if (c == ' ') c = '_';
    want[p] = e;
  }
  EXPECT_EQ(compareTrees(saved, want, o), "");
}

// The scans. What the kernel removed it cleared (size and block map): the
// deleted-files scan lists nothing of it, nor any live file; a file debugfs
// removes from a copy is listed with its bytes. The lost-files scan rebuilds
// the tree as one volume without a warning, from the primary superblock
// (confirmed by backups that busybox numbered 0) or, with it zeroed, from
// those backups.
TEST_P(ExtBusybox, ScansListTheRemovedAndRebuildTheTree) {
  {
    ImageUnchanged guard(image_);
    auto disk = openImage(image_);
    ASSERT_NE(disk, nullptr);
    ExtScan s(disk.get(), scanDeletedFiles);
    vantrel::testing::LogCapture log;
    s.run();
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump().substr(0, 4000);
    EXPECT_EQ(s.rootNames(), std::set<std::string>{});
  }
  const std::string copy = tmp_ / "removed.img";
  std::filesystem::copy_file(image_, copy);
  const int64_t id = flsTree(copy, false).at("docs/double.bin").id;
  ASSERT_EQ(vantrel::testing::runChecked({"debugfs", "-w", "-R", "rm /docs/double.bin", copy}), 0);
  {
    ImageUnchanged guard(copy);
    auto disk = openImage(copy);
    ExtScan s(disk.get(), scanDeletedFiles);
    s.run();
    const std::string name = "inode " + std::to_string(id);
    EXPECT_EQ(s.rootNames(), std::set<std::string>{name});
    TVolumeItem* root = s.engine.getRootItem();
    ASSERT_NE(root, nullptr);
    TVolumeItem* item = root->findChild(name);
    ASSERT_NE(item, nullptr);
    bool ok = false;
    EXPECT_EQ(sha256Of(readItem(item, ok)), expected_.at("docs/double.bin").sha256);
  }

  Tree live;
  {
    Mounted m = mountExt(image_);
    ASSERT_NE(m.volume, nullptr);
    dumpTree(m.volume->RootItem(), live, DumpOptions{});
  }
  {
    ImageUnchanged guard(image_);
    auto disk = openImage(image_);
    ASSERT_NE(disk, nullptr);
    expectQuietLostFilesRebuild(disk.get(), live);
  }
  // On a disk with room after the volume, where a backup copy taken for a
  // primary would fit as a volume of its own: still the one volume, in both
  // lost scans. Then the primary copy zeroed: the volume comes back from its
  // backups, though they carry group number 0.
  const std::string roomy = tmp_ / "roomy.img";
  std::filesystem::copy_file(image_, roomy);
  std::filesystem::resize_file(roomy, std::filesystem::file_size(image_) * 2);
  for (const bool zeroPrimary : {false, true}) {
    SCOPED_TRACE(zeroPrimary ? "primary zeroed" : "primary intact");
    if (zeroPrimary) {
      std::fstream f(roomy, std::ios::in | std::ios::out | std::ios::binary);
      const std::string zeros(1024, '\0');
      f.seekp(1024);
      f.write(zeros.data(), 1024);
    }
    ImageUnchanged guard(roomy);
    auto disk = openImage(roomy);
    ASSERT_NE(disk, nullptr);
    expectQuietLostFilesRebuild(disk.get(), live);
    // The lost-volumes scan: one partition over the volume, which mounts
    // through the copy that was found.
    ExtScan lost(disk.get(), scanLostVolumes);
    lost.run();
    ASSERT_EQ(disk->getPartitionCount(), 1);
    auto* part = dynamic_cast<TPartition*>(disk->getPartition(0));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->firstBlock, 0);
    EXPECT_EQ(part->lastBlock, static_cast<int64_t>(std::filesystem::file_size(image_) / 512) - 1);
    ext4volume::registerFS();
    auto volume = mountAs(part, fsEXT);
    ASSERT_NE(volume, nullptr);
    Tree ours;
    dumpTree(volume->RootItem(), ours, DumpOptions{});
    EXPECT_EQ(compareTrees(ours, live), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Ext, ExtBusybox,
                         ::testing::Values(BusyboxCase{"blocks1024", 1024, 96}, BusyboxCase{"blocks2048", 2048, 96},
                                           BusyboxCase{"blocks4096", 4096, 400}),
                         [](const auto& info) { return std::string(info.param.name); });

// genext2fs's volumes (tests/fixtures/ext_writers.sh) as the kernel's ext2
// driver shows them through a read-only loop mount: every path, size, time
// and byte, device nodes included.
class ExtGenext2fsKernel : public ::testing::TestWithParam<const char*> {};

TEST_P(ExtGenext2fsKernel, TreeAsTheReadOnlyMountShowsIt) {
  REQUIRE_ROOT();
  std::string failure;
  const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ext_writers.sh", "ext_writers", failure);
  if (failure.find("(77)") != std::string::npos) GTEST_SKIP() << failure;
  ASSERT_TRUE(failure.empty()) << failure;
  const std::string image = dir + "/" + GetParam();
  vantrel::testing::TempDir tmp;
  const std::string point = tmp / "mnt";
  std::filesystem::create_directory(point);
  Tree kernel;
  {
    vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::ReadOnly);
    ASSERT_FALSE(loop.path().empty());
    vantrel::testing::Mount mount(loop.path(), point, "ro");
    ASSERT_TRUE(mount.ok());
    kernel = manifestWithNodes(point);
  }
  ImageUnchanged guard(image);
  Mounted m = mountExt(image);
  ASSERT_NE(m.volume, nullptr);
  Tree ours;
  dumpTree(m.volume->RootItem(), ours, DumpOptions{});
  EXPECT_GT(kernel.size(), 1600u);
  CompareOptions o;
  o.ids = false;
  EXPECT_EQ(compareTrees(ours, kernel, o), "");
}

// A genext2fs volume the kernel then changed through a read-write mount: it
// removed a folder and entries of the big one and wrote two files in turns.
// The tree reads as the mount showed it, the deleted-files scan lists
// nothing (the kernel cleared what it removed) and the lost-files scan finds
// the volume, whose backup places the kernel may have written single fields
// into, without a warning.
TEST_P(ExtGenext2fsKernel, KernelChangedCopyReadsAndIsFoundAgain) {
  REQUIRE_ROOT();
  std::string failure;
  const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/ext_writers.sh", "ext_writers", failure);
  if (failure.find("(77)") != std::string::npos) GTEST_SKIP() << failure;
  ASSERT_TRUE(failure.empty()) << failure;
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "changed.img";
  std::filesystem::copy_file(dir + "/" + GetParam(), image);
  const std::string point = tmp / "mnt";
  std::filesystem::create_directory(point);
  Tree kernel;
  {
    vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::Plain);
    ASSERT_FALSE(loop.path().empty());
    vantrel::testing::Mount mount(loop.path(), point, "rw");
    ASSERT_TRUE(mount.ok());
    std::filesystem::remove_all(point + "/docs");
    for (int i = 0; i < 1600; i += 3) std::remove((point + "/big/entry-" + std::to_string(10000 + i).substr(1) + ".txt").c_str());
    for (int i = 0; i < 20; ++i) {
      appendSynced(point + "/a.bin", pattern(5000, i));
      appendSynced(point + "/ünï/b.bin", pattern(7000, 50 + i));
    }
    ::sync();
    kernel = manifestWithNodes(point);
  }
  kernel.erase("lost+found");
  Tree ours;
  {
    ImageUnchanged guard(image);
    Mounted m = mountExt(image);
    ASSERT_NE(m.volume, nullptr);
    dumpTree(m.volume->RootItem(), ours, DumpOptions{});
  }
  Tree mine = ours;
  mine.erase("lost+found");
  CompareOptions o;
  o.ids = false;
  EXPECT_EQ(compareTrees(mine, kernel, o), "");

  ImageUnchanged guard(image);
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  {
    ExtScan s(disk.get(), scanDeletedFiles);
    vantrel::testing::LogCapture log;
    s.run();
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump().substr(0, 4000);
    EXPECT_EQ(s.rootNames(), std::set<std::string>{});
  }
  expectQuietLostFilesRebuild(disk.get(), ours);
}

INSTANTIATE_TEST_SUITE_P(Ext, ExtGenext2fsKernel,
                         ::testing::Values("gen-1k.img", "gen-2k.img", "gen-4k.img", "gen-1k-filled.img"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
