// Scans of disks through the engine with the ext reader registered, for the
// ext analyser's tests. Another analyser may ask for larger scan blocks, as
// the FAT and NTFS analysers do in a scan of every file system.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/analyser.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/ext/ext4volume.h"
#include "tests/common/logcapture.h"
#include "tests/common/quietlistener.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
#include "tests/common/unixkit.h"

namespace vantrel::exttest {

// Finds nothing; only asks for scan blocks of its size.
class BlockSizeAnalyser : public TAbstractAnalyser {
 public:
  BlockSizeAnalyser(TRecovery* engine, int32_t size) : TAbstractAnalyser("BlockSizeAnalyser", engine), size_(size) {}
  void ScanBegin() override {}
  void scan() override {}
  void ScanEnd() override {}
  int32_t GetPreferredAnalyseSize() override { return size_; }
  bool CheckAllocationBlockUsed(bool used) override { return used; }

 private:
  int32_t size_;
};

// A scan of a disk of the given type; scanBlock > 0 adds an analyser (in the
// FAT slot) that asks for scan blocks of that size.
struct ExtScan {
  ExtScan(TDisk* disk, TScanType type, int32_t scanBlock = 0) {
    ClearFileSystemRegistry();
    // As the program does: the exFAT reader gives the engine its plain
    // volume when nothing mounts.
    exfatvolume::registerFS();
    ext4volume::registerFS();
    TFileSystemSet kinds = FileSystemBit(fsEXT);
    if (scanBlock > 0) {
      RegisterAnalyserClass(fsFAT, [scanBlock](TRecovery* e) -> std::unique_ptr<TAbstractAnalyser> {
        return std::make_unique<BlockSizeAnalyser>(e, scanBlock);
      });
      kinds |= FileSystemBit(fsFAT);
    }
    engine.setListener(&listener);
    EXPECT_TRUE(engine.setDisk(disk));
    engine.FAvailableFileSystems = kinds;
    engine.FScanType = type;
  }
  ~ExtScan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
  void run() { engine.doScan(); }
  // The scan, with no ERROR or WARNING line in its log.
  void runQuietly() {
    vantrel::testing::LogCapture log;
    run();
    std::string problems;
    for (const auto& [level, line] : log.lines())
      if (level == TLogLevel::ERROR || level == TLogLevel::WARNING) problems += line + "\n";
    EXPECT_EQ(problems.substr(0, 4000), "");
  }
  std::set<std::string> rootNames() {
    std::set<std::string> names;
    if (TVolumeItem* root = engine.getRootItem())
      for (uint32_t i = 0; i < root->children.count(); ++i) names.insert(root->children.get(i)->getName());
    return names;
  }
  vantrel::testing::QuietListener listener;
  TRecovery engine;
};

// mke2fs of 1 KiB blocks (several groups) over 48 MiB of seeded random
// bytes, kept (no discard), with the inode tables of the groups it does not
// use left to be initialised later: those tables hold the old bytes.
inline void makeVolumeOverOldBytes(const std::string& image, const std::vector<std::string>& extra = {}) {
  {
    std::mt19937 rng(7);
    std::string old(48 << 20, '\0');
    for (char& c : old) c = static_cast<char>(rng());
    std::ofstream(image, std::ios::binary).write(old.data(), static_cast<std::streamsize>(old.size()));
  }
  std::vector<std::string> args = {"mke2fs", "-q", "-F", "-t", "ext4", "-b", "1024", "-E", "nodiscard,lazy_itable_init=1"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(image);
  ASSERT_EQ(vantrel::testing::runChecked(args), 0);
}

// A lost-files scan of the disk logs no ERROR or WARNING and rebuilds one
// volume whose paths, sizes and bytes are expected's.
inline void expectQuietLostFilesRebuild(TDisk* disk, const unixkit::Tree& expected) {
  ExtScan s(disk, scanLostFiles);
  {
    vantrel::testing::LogCapture log;
    s.run();
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
  }
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->children.count(), 1u);
  unixkit::DumpOptions options;
  options.withData = true;
  unixkit::Tree ours;
  unixkit::dumpTree(root->children.get(0), ours, options);
  unixkit::CompareOptions compare;
  compare.ids = false;
  compare.times = false;
  EXPECT_EQ(unixkit::compareTrees(ours, expected, compare), "");
}

// The same of the image file itself, which the scan leaves as it was.
inline void expectQuietLostFilesRebuildOfImage(const std::string& image, const unixkit::Tree& expected) {
  unixkit::ImageUnchanged guard(image);
  auto disk = unixkit::openImage(image);
  ASSERT_NE(disk, nullptr);
  expectQuietLostFilesRebuild(disk.get(), expected);
}

// The same of a sparse copy of the image whose primary superblock (bytes
// 1024 to 2047) is zeros: the volume is rebuilt from its backup copies.
inline void expectQuietLostFilesRebuildWithoutPrimary(const std::string& image, const unixkit::Tree& expected) {
  vantrel::testing::TempDir tmp;
  const std::string copy = tmp / "noprimary.img";
  ASSERT_EQ(vantrel::testing::runChecked({"cp", "--sparse=always", image, copy}), 0);
  {
    std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
    const std::string zeros(1024, '\0');
    f.seekp(1024);
    f.write(zeros.data(), 1024);
  }
  expectQuietLostFilesRebuildOfImage(copy, expected);
}

// The disk holds one partition, from sector first to sector last (as a
// lost-volumes scan put it there); *found, when asked for, is set to it.
inline void expectOnePartition(TDisk* disk, int64_t first, int64_t last, TPartition** found = nullptr) {
  ASSERT_EQ(disk->getPartitionCount(), 1);
  auto* part = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->firstBlock, first);
  EXPECT_EQ(part->lastBlock, last);
  if (found) *found = part;
}

// What a deleted-files scan is to list of an image, by The Sleuth Kit: "inode
// N" for each name fls lists as deleted whose inode still has a size (ils).
inline std::set<std::string> deletedInodesWithASize(const std::string& image) {
  std::set<std::string> sized;
  std::istringstream inodes(unixkit::toolOutput({"ils", "-A", image}));
  for (std::string line; std::getline(inodes, line);) {
    const size_t bar = line.find('|');
    const size_t last = line.rfind('|');
    if (bar == std::string::npos || line.find_first_not_of("0123456789") != bar) continue;
    if (line.substr(last + 1) != "0") sized.insert(line.substr(0, bar));
  }
  std::set<std::string> deleted;
  std::istringstream lines(unixkit::toolOutput({"fls", "-r", "-d", "-p", image}));
  for (std::string line; std::getline(lines, line);) {
    const size_t star = line.find(" * ");
    if (star == std::string::npos) continue;
    const std::string inode = line.substr(star + 3, line.find_first_not_of("0123456789", star + 3) - star - 3);
    if (sized.count(inode)) deleted.insert("inode " + inode);
  }
  return deleted;
}

// fls's tree of allocated names with the bytes tsk_recover writes of each
// file (one run for the whole volume: quicker than icat per file on a
// folder of thousands). A file The Sleuth Kit cannot read or write (it says
// so; a name holding "/", as an encrypted name's bytes may) keeps no size.
inline unixkit::Tree flsTreeWithTskBytes(const std::string& image) {
  unixkit::Tree tree = unixkit::flsTree(image, false);
  vantrel::testing::TempDir out;
  std::string text;
  std::string err;
  vantrel::testing::runProgramTo({"tsk_recover", "-a", image, out.path}, text, &err);
  std::set<std::string> failed;
  std::istringstream lines(text + "\n" + err);
  const std::string head = "Error writing file: " + out.path + "/";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(head, 0) == 0) failed.insert(line.substr(line.find_first_not_of('/', head.size())));
  for (auto& [path, e] : tree) {
    if (e.folder || e.link) continue;
    const std::string file = out.path + "/" + path;
    if (failed.count(path) || !std::filesystem::is_regular_file(file)) {
      e.size = -1;
      continue;
    }
    const std::string bytes = unixkit::readWholeFile(file);
    e.size = static_cast<int64_t>(bytes.size());
    e.sha256 = unixkit::sha256Of(bytes);
  }
  return tree;
}

}  // namespace vantrel::exttest
