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

// A folder as a manifest, device nodes listed without being opened (size
// unknown).
Tree manifestWithNodes(const std::string& root) {
  ManifestOptions options;
  options.nodesUnopened = true;
  return manifestOfFolder(root, options);
}

// The deleted-files scan of the disk lists nothing and warns of nothing.
void expectNothingDeletedQuietly(TDisk* disk) {
  ExtScan s(disk, scanDeletedFiles);
  s.runQuietly();
  EXPECT_EQ(s.rootNames(), std::set<std::string>{});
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
    std::string failure;
    const std::string& dir = extWritersDir(&failure);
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
  Tree ours;
  vantrel::testing::TempDir out;
  ASSERT_NO_FATAL_FAILURE(visitAutomountedRoot(image_, [&](TVolumeItem* root) {
    dumpTree(root, ours, DumpOptions{});
    EXPECT_EQ(saveTree(root, out.path), 0);
  }));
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
  Tree want = savedNames(expected_);
  want.erase("ttyS0");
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
    expectNothingDeletedQuietly(disk.get());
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
  ASSERT_NO_FATAL_FAILURE(mountedTree(image_, live));
  ASSERT_NO_FATAL_FAILURE(expectQuietLostFilesRebuildOfImage(image_, live));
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
    TPartition* part = nullptr;
    ASSERT_NO_FATAL_FAILURE(
        expectOnePartition(disk.get(), 0, static_cast<int64_t>(std::filesystem::file_size(image_) / 512) - 1, &part));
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
class ExtGenext2fsKernel : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    REQUIRE_ROOT();
    std::string failure;
    dir_ = extWritersDir(&failure);
    if (failure.find("(77)") != std::string::npos) GTEST_SKIP() << failure;
    ASSERT_TRUE(failure.empty()) << failure;
  }
  std::string dir_;
};

TEST_P(ExtGenext2fsKernel, TreeAsTheReadOnlyMountShowsIt) {
  const std::string image = dir_ + "/" + GetParam();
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
  Tree ours;
  ASSERT_NO_FATAL_FAILURE(mountedTree(image, ours));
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
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "changed.img";
  std::filesystem::copy_file(dir_ + "/" + GetParam(), image);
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
    ASSERT_NO_FATAL_FAILURE(mountedTree(image, ours));
  }
  Tree mine = ours;
  mine.erase("lost+found");
  CompareOptions o;
  o.ids = false;
  EXPECT_EQ(compareTrees(mine, kernel, o), "");

  ImageUnchanged guard(image);
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  expectNothingDeletedQuietly(disk.get());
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
