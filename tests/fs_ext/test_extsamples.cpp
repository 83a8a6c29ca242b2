// The ext reader on disks nobody here made: Debian's forensics-samples
// (fs.ext2, fs.ext4 and the ext4 partition of fs.multiple), written by a
// 2020 kernel onto MBR disks, after which every folder whose name ends in
// "2" was removed. The Sleuth Kit is the oracle: the live tree path for
// path with inode, size, modification time and icat's bytes, the files the
// package ships as the ones copied onto each disk, the removed inodes (which
// the kernel emptied: icat reads nothing from them), and the lost-volumes
// and lost-files scans of each disk with its partition table wiped. The
// tests skip when the packages are not installed (scripts/setup installs them).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "extscantestutil.h"
#include "exttestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

const std::string kSamples = "/usr/share/forensics-samples";

struct SampleDisk {
  const char* name;
  const char* xz;        // in kSamples
  const char* copied;    // the folder of kSamples holding what was copied onto the volume
  int64_t start;         // the ext partition's first sector in the table
  int64_t sectors;       // the volume's own size, in sectors
  bool largerThanItsPartition;
};
void PrintTo(const SampleDisk& d, std::ostream* os) { *os << d.name; }

// The ext4 of fs.multiple was made on the disk from its start to the disk's
// end (142336 blocks of 1 KiB) before the exFAT and NTFS partitions were
// written over its later groups; its table entry holds only 40 MiB of it.
// The kernel refuses to mount that partition ("block count exceeds size of
// device"); every file lies in the groups that stayed inside it.
const SampleDisk kSampleDisks[] = {
    {"ext2", "fs.ext2.xz", "original-files", 2048, 100352, false},
    {"ext4", "fs.ext4.xz", "original-files", 2048, 100352, false},
    {"multiple", "fs.multiple.xz", "original-multiple", 227328, 284672, true},
};

const char* kLargerThanItsDisk = "is larger than its disk";

// The log's ERROR and WARNING lines; on a volume larger than its partition
// the one warning that says so is expected, once.
void expectCleanLog(const vantrel::testing::LogCapture& log, const SampleDisk& d) {
  int larger = 0;
  for (const auto& [level, text] : log.lines()) {
    if (level != TLogLevel::ERROR && level != TLogLevel::WARNING) continue;
    if (d.largerThanItsPartition && level == TLogLevel::WARNING && text.find(kLargerThanItsDisk) != std::string::npos)
      ++larger;
    else
      ADD_FAILURE() << text;
  }
  EXPECT_EQ(larger, d.largerThanItsPartition ? 1 : 0);
}

// The inodes fls lists as removed (names marked "*", and the $OrphanFiles entries).
std::set<int64_t> flsRemovedInodes(const std::string& image, int64_t start, std::set<std::string>& removedNames) {
  std::set<int64_t> inodes;
  std::istringstream lines(toolOutput({"fls", "-r", "-p", "-o", std::to_string(start), image}));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    const size_t star = line.find(" * ");
    if (tab == std::string::npos || star == std::string::npos || star > tab) continue;
    inodes.insert(std::stoll(line.substr(star + 3)));
    const std::string path = line.substr(tab + 1);
    if (path.rfind("$OrphanFiles", 0) != 0) removedNames.insert(path);
  }
  return inodes;
}

class ExtSampleDisk : public ::testing::TestWithParam<SampleDisk> {
 protected:
  void SetUp() override {
    const std::string xz = kSamples + "/" + GetParam().xz;
    if (!std::filesystem::exists(xz)) GTEST_SKIP() << xz << " is not installed (Debian's forensics-samples packages)";
    image_ = tmp_ / "disk.img";
    ASSERT_EQ(vantrel::testing::runChecked({"sh", "-c", "xz -dc '" + xz + "' > '" + image_ + "'"}), 0);
  }
  void TearDown() override { ClearFileSystemRegistry(); }

  // The ext partition of the table, as the disk lists it.
  TDisk* extPartition(TDisk* disk) {
    disk->scanForPartitions();
    for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
      if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i)); p && p->firstBlock == GetParam().start) return p;
    ADD_FAILURE() << "no partition at " << GetParam().start;
    return nullptr;
  }

  vantrel::testing::TempDir tmp_;
  std::string image_;
};

// The explore road: the engine opens the partition and its automount finds
// the ext volume. Every path as fls lists it, with its inode, size, time and
// icat's bytes; every file copied onto the volume is there with its size (the
// package's build rewrote the time chunk of the two PNG files it ships, after
// the disks were made, so their bytes are icat's, not the shipped copies').
TEST_P(ExtSampleDisk, LiveTreeAsFlsAndIcat) {
  const SampleDisk& d = GetParam();
  ImageUnchanged unchanged(image_);
  ClearFileSystemRegistry();
  SetReaderRegistration(TReaderModule::EXT, &ext4volume::registerFS);
  registerFileSystems();
  auto disk = openImage(image_);
  ASSERT_NE(disk, nullptr);
  TDisk* partition = extPartition(disk.get());
  ASSERT_NE(partition, nullptr);
  Tree ours;
  {
    TRecovery engine;
    // From here on: the engine's own start-up lines are no part of the volume's.
    vantrel::testing::LogCapture log;
    ASSERT_TRUE(engine.setDisk(partition));
    engine.openDiskAsVolume(true, false);
    ASSERT_NE(engine.FVolume, nullptr);
    EXPECT_EQ(engine.FVolumeFS, fsEXT);
    ASSERT_NE(engine.FVolume->RootItem(), nullptr);
    dumpTree(engine.FVolume->RootItem(), ours, DumpOptions{});
    engine.setDisk(nullptr);
    expectCleanLog(log, d);
  }
  SetReaderRegistration(TReaderModule::EXT, {});
  Tree oracle = flsTree(image_, true, d.start);
  addFlsTimes(oracle, image_, d.start);
  EXPECT_EQ(compareTrees(ours, oracle), "");

  std::set<std::string> copiedFiles;
  for (const auto& [path, e] : manifestOfFolder(kSamples + "/" + d.copied)) {
    const std::string top = path.substr(0, path.find('/'));
    if (e.folder || top.back() == '2') continue;  // the folders removed after the copy
    copiedFiles.insert(path);
    const auto it = ours.find(path);
    if (it == ours.end())
      ADD_FAILURE() << "missing: " << path;
    else
      EXPECT_EQ(it->second.size, e.size) << path;
  }
  size_t ourFiles = 0;
  for (const auto& [path, e] : ours) ourFiles += !e.folder;
  EXPECT_EQ(ourFiles, copiedFiles.size());
}

// The removed folders' inodes and their files' inodes were emptied by the
// kernel (size 0, no block left: icat reads nothing), so the deleted-files
// scan of the partition lists none of them, and nothing else.
TEST_P(ExtSampleDisk, DeletedFilesScanListsNothingTheKernelEmptied) {
  const SampleDisk& d = GetParam();
  std::set<std::string> removedNames;
  const std::set<int64_t> removed = flsRemovedInodes(image_, d.start, removedNames);
  if (std::string(d.copied) == "original-files") {
    EXPECT_EQ(removedNames, (std::set<std::string>{"audio2", "movie2", "pic2", "text2"}));
    EXPECT_EQ(removed.size(), 4u + 18u) << "the four folders and their 18 files";
  }
  for (int64_t inode : removed)
    EXPECT_EQ(toolOutput({"icat", "-o", std::to_string(d.start), image_, std::to_string(inode)}), "") << inode;

  ImageUnchanged unchanged(image_);
  auto disk = openImage(image_);
  ASSERT_NE(disk, nullptr);
  TDisk* partition = extPartition(disk.get());
  ASSERT_NE(partition, nullptr);
  ExtScan s(partition, scanDeletedFiles);
  vantrel::testing::LogCapture log;
  s.run();
  ASSERT_NE(s.engine.getRootItem(), nullptr);
  EXPECT_EQ(s.engine.getRootItem()->getName(), "Deleted");
  EXPECT_EQ(s.rootNames(), std::set<std::string>{});
  expectCleanLog(log, d);
}

// The disk with its partition table wiped: the lost-volumes scan offers the
// volume once, where it starts and as large as its superblock says, and it
// mounts with the tree fls lists; the lost-files scan rebuilds that tree with
// icat's bytes. Neither logs an ERROR or WARNING.
TEST_P(ExtSampleDisk, LostVolumeAndLostFilesWithoutThePartitionTable) {
  const SampleDisk& d = GetParam();
  {
    std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    f.seekp(446);
    const std::string zeros(64, '\0');
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  const Tree oracle = flsTree(image_, true, d.start);
  ImageUnchanged unchanged(image_);
  auto disk = openImage(image_);
  ASSERT_NE(disk, nullptr);
  {
    ExtScan s(disk.get(), scanLostVolumes);
    vantrel::testing::LogCapture log;
    s.run();
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
  }
  ASSERT_EQ(disk->getPartitionCount(), 1);
  auto* part = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(part, nullptr);
  EXPECT_TRUE(part->isLost());
  EXPECT_EQ(part->firstBlock, d.start);
  EXPECT_EQ(part->lastBlock - part->firstBlock + 1, d.sectors);
  ext4volume::registerFS();
  {
    std::unique_ptr<TVolume> volume = mountAs(part, fsEXT);
    ASSERT_NE(volume, nullptr);
    Tree ours;
    dumpTree(volume->RootItem(), ours, DumpOptions{});
    EXPECT_EQ(compareTrees(ours, oracle), "");
  }
  ClearFileSystemRegistry();

  auto again = openImage(image_);
  ASSERT_NE(again, nullptr);
  expectQuietLostFilesRebuild(again.get(), oracle);
}

INSTANTIATE_TEST_SUITE_P(Samples, ExtSampleDisk, ::testing::ValuesIn(kSampleDisks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
