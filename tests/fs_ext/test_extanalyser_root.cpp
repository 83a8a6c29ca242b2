// Files removed by the Linux kernel's ext4 driver: the kernel truncates a
// removed file before it frees the inode, so the inode keeps no size and no
// block and the deleted-files scan has nothing to list. This records that
// expectation, with icat as the witness that nothing of the data is left.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "extscantestutil.h"
#include "exttestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

TEST(ExtAnalyserKernel, FilesRemovedByTheKernelAreNotListed) {
  REQUIRE_ROOT();
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "kernel.img";
  const std::string point = tmp / "mnt";
  std::filesystem::create_directory(point);
  ASSERT_EQ(vantrel::testing::runChecked({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", image, "32M"}), 0);
  std::vector<uint64_t> removed;
  {
    vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::Plain);
    ASSERT_FALSE(loop.path().empty());
    vantrel::testing::Mount mount(loop.path(), point, "rw");
    ASSERT_TRUE(mount.ok());
    std::filesystem::create_directories(point + "/folder/inner");
    std::ofstream(point + "/keep.txt") << "kept\n";
    std::ofstream(point + "/one.bin") << std::string(100000, 'a');
    std::ofstream(point + "/two.txt") << "second removed file\n";
    std::ofstream(point + "/folder/inner/three.txt") << "in the removed folder\n";
    ::sync();
    for (const char* p : {"/one.bin", "/two.txt", "/folder", "/folder/inner/three.txt"}) {
      struct stat st {};
      ASSERT_EQ(::stat((point + p).c_str(), &st), 0) << p;
      removed.push_back(st.st_ino);
    }
    std::filesystem::remove(point + "/one.bin");
    std::filesystem::remove(point + "/two.txt");
    std::filesystem::remove_all(point + "/folder");
    ::sync();
  }
  for (uint64_t ino : removed) EXPECT_EQ(toolOutput({"icat", image, std::to_string(ino)}), "") << ino;

  ImageUnchanged guard(image);
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  ExtScan s(disk.get(), scanDeletedFiles);
  s.run();
  EXPECT_EQ(s.rootNames(), std::set<std::string>{});
}

// On an inline_data volume the kernel frees a removed file that lives in its
// inode without clearing it: its size and bytes stay, and the deleted-files
// scan lists it with the bytes it had (icat reads the same). Files that
// outgrew the inode are cleared as above and not listed.
TEST(ExtAnalyserKernel, FilesTheKernelRemovedFromTheirInodesAreListedWithTheirBytes) {
  REQUIRE_ROOT();
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "kernel.img";
  const std::string point = tmp / "mnt";
  std::filesystem::create_directory(point);
  ASSERT_EQ(vantrel::testing::runChecked(
                {"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-I", "256", "-O", "inline_data", image, "32M"}),
            0);
  std::map<uint64_t, std::string> removed;  // inode -> bytes
  {
    vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::Plain);
    ASSERT_FALSE(loop.path().empty());
    vantrel::testing::Mount mount(loop.path(), point, "rw");
    ASSERT_TRUE(mount.ok());
    std::filesystem::create_directories(point + "/folder");
    std::ofstream(point + "/keep.txt") << "kept\n";
    std::ofstream(point + "/outgrown.bin") << std::string(5000, 'o');
    // In the block area (60 bytes), and on in the in-inode attribute.
    const std::vector<std::pair<std::string, std::string>> small = {
        {"/five.txt", "five\n"},
        {"/sixty.bin", std::string(60, 's')},
        {"/hundred.bin", std::string(100, 'h')},
        {"/folder/inner.txt", "in the removed folder\n"}};
    for (const auto& [path, bytes] : small) std::ofstream(point + path) << bytes;
    ::sync();
    for (const auto& [path, bytes] : small) {
      struct stat st {};
      ASSERT_EQ(::stat((point + path).c_str(), &st), 0) << path;
      removed[st.st_ino] = bytes;
    }
    struct stat outgrown {};
    ASSERT_EQ(::stat((point + "/outgrown.bin").c_str(), &outgrown), 0);
    for (const auto& [path, bytes] : small) std::filesystem::remove(point + path);
    std::filesystem::remove(point + "/outgrown.bin");
    std::filesystem::remove(point + "/folder");
    ::sync();
    EXPECT_EQ(removed.count(outgrown.st_ino), 0u);
  }

  ImageUnchanged guard(image);
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  ExtScan s(disk.get(), scanDeletedFiles);
  s.runQuietly();
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  std::set<std::string> files;
  for (uint32_t i = 0; i < root->children.count(); ++i)
    if (!root->children.get(i)->isContainer()) files.insert(root->children.get(i)->getName());
  std::set<std::string> expected;
  for (const auto& [ino, bytes] : removed) expected.insert("inode " + std::to_string(ino));
  EXPECT_EQ(files, expected);
  for (const auto& [ino, bytes] : removed) {
    TVolumeItem* item = root->findChild("inode " + std::to_string(ino));
    ASSERT_NE(item, nullptr) << ino;
    bool ok = false;
    EXPECT_EQ(readItem(item, ok), bytes) << ino;
    EXPECT_TRUE(ok) << ino;
    EXPECT_EQ(toolOutput({"icat", image, std::to_string(ino)}), bytes) << ino;
  }
}

// A file removed while a program still holds it open keeps its inode, its
// size and its blocks, in use and without a link, on the orphan list until
// it is closed or the volume is next mounted: a volume imaged while mounted
// (or after a crash) holds it whole. Its image, taken with the volume
// frozen, lists it under "Deleted" with its bytes, as debugfs reads them;
// once closed and freed by the kernel, nothing is listed.
TEST(ExtAnalyserKernel, AFileRemovedWhileOpenIsListedFromAnImageTakenMeanwhile) {
  REQUIRE_ROOT();
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "kernel.img";
  const std::string copy = tmp / "while-open.img";
  const std::string point = tmp / "mnt";
  std::filesystem::create_directory(point);
  ASSERT_EQ(vantrel::testing::runChecked({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", image, "32M"}), 0);
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += "line " + std::to_string(i) + " of the file held open\n";
  ino_t held = 0;
  {
    vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::Plain);
    ASSERT_FALSE(loop.path().empty());
    vantrel::testing::Mount mount(loop.path(), point, "rw");
    ASSERT_TRUE(mount.ok());
    std::ofstream(point + "/keep.txt") << "kept\n";
    const std::string path = point + "/held.bin";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::fsync(fd);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    held = st.st_ino;
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ::sync();
    // Frozen, the volume's blocks are what a crash would leave.
    EXPECT_EQ(vantrel::testing::runChecked({"fsfreeze", "-f", point}), 0);
    std::filesystem::copy_file(image, copy);
    EXPECT_EQ(vantrel::testing::runChecked({"fsfreeze", "-u", point}), 0);
    ::close(fd);
  }
  const std::string name = "inode " + std::to_string(held);
  EXPECT_TRUE(toolOutput({"debugfs", "-R", "cat <" + std::to_string(held) + ">", copy}) == bytes);
  {
    ImageUnchanged guard(copy);
    auto disk = openImage(copy);
    ASSERT_NE(disk, nullptr);
    ExtScan s(disk.get(), scanDeletedFiles);
    s.runQuietly();
    EXPECT_EQ(s.rootNames(), std::set<std::string>{name});
    TVolumeItem* item = s.engine.getRootItem()->findChild(name);
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->isDeleted());
    bool ok = false;
    EXPECT_TRUE(readItem(item, ok) == bytes);
    EXPECT_TRUE(ok);
  }
  auto disk = openImage(image);
  ExtScan s(disk.get(), scanDeletedFiles);
  s.run();
  EXPECT_EQ(s.rootNames(), std::set<std::string>{});
}

// A volume of the type mke2fs makes, filled by the kernel through a loop
// mount: a folder of 50 files and a folder below it with a 300 KB file.
void kernelFilledVolume(const std::string& image, const std::string& point, const std::string& type,
                        const std::string& blockSize, const std::string& size) {
  std::filesystem::create_directory(point);
  ASSERT_EQ(vantrel::testing::runChecked({"mke2fs", "-q", "-F", "-t", type, "-b", blockSize, image, size}), 0);
  vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::Plain);
  ASSERT_FALSE(loop.path().empty());
  vantrel::testing::Mount mount(loop.path(), point, "rw");
  ASSERT_TRUE(mount.ok());
  std::filesystem::create_directories(point + "/a/b");
  for (int i = 0; i < 50; ++i) std::ofstream(point + "/a/file" + std::to_string(i) + ".txt") << "file " << i << "\n";
  std::ofstream(point + "/a/b/big.bin") << std::string(300000, 'z');
  ::sync();
}

// The image at 1 MiB of a disk whose partition table lost its entry, the
// volume's primary superblock zeroed when asked.
void diskThatLostItsTable(const std::string& diskPath, const std::string& image, bool zeroPrimary) {
  ASSERT_EQ(assembleDisk(diskPath, {image}), std::vector<int64_t>{2048});
  std::fstream f(diskPath, std::ios::in | std::ios::out | std::ios::binary);
  const std::string zeros(1024, '\0');
  f.seekp(446);
  f.write(zeros.data(), 16);
  if (zeroPrimary) {
    f.seekp(2048 * 512 + 1024);
    f.write(zeros.data(), 1024);
  }
}

// A lost-files scan of the disk: one volume, whose tree is expected.
void expectLostFilesScanRebuilds(TDisk* disk, const Tree& expected, int32_t scanBlock = 0) {
  ExtScan s(disk, scanLostFiles, scanBlock);
  s.run();
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->children.count(), 1u);
  Tree ours;
  dumpTree(root->children.get(0), ours, DumpOptions{});
  EXPECT_EQ(compareTrees(ours, expected), "");
}

// The same kernel-written volume, at 1 MiB of a disk whose partition table
// lost its entry and with its primary superblock zeroed: a lost-volumes scan
// finds it from its backup, and a lost-files scan rebuilds the tree fls lists.
TEST(ExtAnalyserKernel, KernelWrittenVolumeFoundAndRebuiltFromItsBackup) {
  REQUIRE_ROOT();
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "kernel.img";
  kernelFilledVolume(image, tmp / "mnt", "ext4", "1024", "24M");
  if (HasFatalFailure()) return;
  const Tree expected = flsTree(image, true);
  const std::string diskPath = tmp / "disk.img";
  diskThatLostItsTable(diskPath, image, true);
  if (HasFatalFailure()) return;
  auto disk = openImage(diskPath);
  ASSERT_NE(disk, nullptr);
  {
    ExtScan s(disk.get(), scanLostVolumes, 65536);
    s.run();
    ASSERT_EQ(disk->getPartitionCount(), 1);
    auto* part = dynamic_cast<TPartition*>(disk->getPartition(0));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->firstBlock, 2048);
    EXPECT_GT(part->getFileSystemOffset(), 1024) << "found from a backup copy";
    ext4volume::registerFS();
    auto volume = mountAs(part, fsEXT);
    ASSERT_NE(volume, nullptr);
    Tree ours;
    dumpTree(volume->RootItem(), ours, DumpOptions{});
    EXPECT_EQ(compareTrees(ours, expected), "");
  }
  expectLostFilesScanRebuilds(disk.get(), expected, 65536);
}

// A volume made over old bytes and filled by the kernel: mke2fs over random
// bytes without discarding them, leaving the inode tables of the groups it
// has not used to be initialised later, and the kernel mounted so that it
// leaves them too (noinit_itable). The lost-files scan walks those tables'
// bytes as candidate folders without a warning, and rebuilds the tree the
// kernel wrote.
TEST(ExtAnalyserKernel, AKernelFilledVolumeOverOldBytesIsRebuiltWithoutWarnings) {
  REQUIRE_ROOT();
  vantrel::testing::TempDir tmp;
  const std::string source = tmp / "source";
  std::filesystem::create_directories(source + "/a/b");
  for (int i = 0; i < 50; ++i) std::ofstream(source + "/a/file" + std::to_string(i) + ".txt") << "file " << i << "\n";
  std::ofstream(source + "/a/b/big.bin") << std::string(300000, 'z');
  const std::string image = tmp / "kernel.img";
  makeVolumeOverOldBytes(image);
  if (HasFatalFailure()) return;
  {
    const std::string point = tmp / "mnt";
    std::filesystem::create_directory(point);
    vantrel::testing::LoopDevice loop(image, vantrel::testing::LoopDevice::Kind::Plain);
    ASSERT_FALSE(loop.path().empty());
    vantrel::testing::Mount mount(loop.path(), point, "rw,noinit_itable");
    ASSERT_TRUE(mount.ok());
    std::filesystem::copy(source, point, std::filesystem::copy_options::recursive);
    ::sync();
  }
  Tree expected = manifestOfFolder(source);
  expected["lost+found"].folder = true;
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  expectQuietLostFilesRebuild(disk.get(), expected);
}

// Every mounted ext3/ext4 volume keeps copies of its primary superblock in
// its journal. On a disk with room after the volume, such a copy, taken for
// a primary, places a second volume inside the real one: the lost-volumes
// and lost-files scans must find the one volume the kernel wrote, whether
// its primary superblock is there or zeroed (its backups tell), and on a
// volume of one group (no backup: its journal tells), and log no warning
// about the copies they pass over (nor about those that would not fit).
struct JournalCase {
  const char* name;
  const char* type;
  bool zeroPrimary;
  bool room = true;  // the disk holds a volume placed at any of the copies
  const char* blockSize = "1024";
  const char* size = "32M";  // at 4 KiB blocks: one group, so no backup copy
};

class ExtJournalCopies : public ::testing::TestWithParam<JournalCase> {};

// Offsets (512-byte steps) of group-0 superblock copies of the volume other
// than its primary.
std::vector<int64_t> primaryCopiesElsewhere(const std::string& image) {
  const std::string bytes = readWholeFile(image);
  std::vector<int64_t> found;
  for (size_t p = 2048; p + 1024 <= bytes.size(); p += 512)
    if (bytes.compare(p + 56, 2, "\x53\xEF", 2) == 0 && bytes.compare(p + 90, 2, std::string(2, '\0')) == 0 &&
        bytes.compare(p + 104, 16, bytes, 1024 + 104, 16) == 0)
      found.push_back(static_cast<int64_t>(p));
  return found;
}

TEST_P(ExtJournalCopies, OneVolumeFoundWhateverItsJournalHolds) {
  REQUIRE_ROOT();
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "kernel.img";
  kernelFilledVolume(image, tmp / "mnt", GetParam().type, GetParam().blockSize, GetParam().size);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(primaryCopiesElsewhere(image).empty()) << "the journal holds no copy of the superblock";
  const Tree expected = flsTree(image, true);
  const std::string diskPath = tmp / "disk.img";
  diskThatLostItsTable(diskPath, image, GetParam().zeroPrimary);
  if (HasFatalFailure()) return;
  if (GetParam().room) std::filesystem::resize_file(diskPath, 4 * std::filesystem::file_size(image));
  auto quiet = [](const vantrel::testing::LogCapture& log) {
    std::string loud;
    for (const auto& [level, text] : log.lines())
      // The test binary has no resources beside it; the program has.
      if ((level == TLogLevel::ERROR || level == TLogLevel::WARNING) && text.find("Cannot find resource (dezud") == std::string::npos)
        loud += text + "\n";
    return loud;
  };
  auto disk = openImage(diskPath);
  ASSERT_NE(disk, nullptr);
  {
    vantrel::testing::LogCapture log;
    ExtScan s(disk.get(), scanLostVolumes);
    s.run();
    ASSERT_EQ(disk->getPartitionCount(), 1);
    auto* part = dynamic_cast<TPartition*>(disk->getPartition(0));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->firstBlock, 2048);
    EXPECT_EQ(quiet(log), "");
  }
  vantrel::testing::LogCapture log;
  expectLostFilesScanRebuilds(disk.get(), expected);
  EXPECT_EQ(quiet(log), "");
}

INSTANTIATE_TEST_SUITE_P(Ext, ExtJournalCopies,
                         ::testing::Values(JournalCase{"ext3", "ext3", false}, JournalCase{"ext4", "ext4", false},
                                           JournalCase{"ext3PrimaryZeroed", "ext3", true},
                                           JournalCase{"ext4PrimaryZeroed", "ext4", true},
                                           JournalCase{"ext3NoRoomAfter", "ext3", false, false},
                                           // One group: only the journal can tell its copies apart.
                                           JournalCase{"ext4OneGroup", "ext4", false, true, "4096", "96M"},
                                           JournalCase{"ext3OneGroup", "ext3", false, true, "4096", "96M"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
