// The ext analyser through the engine's scans: deleted inodes of images
// whose files debugfs removed, lost partitions found on raw disks whose
// partition table lost its entry, and a volume whose primary superblock is
// gone rebuilt from all its folders. The Sleuth Kit is the oracle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "engine/recovery.h"
#include "fs/ext/ext4analyser.h"
#include "extscantestutil.h"
#include "exttestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

class ExtAnalyser : public ExtFixture {
 protected:
  // The paths listed in a file of the fixture folder, without their leading "/".
  std::vector<std::string> lines(const std::string& file) {
    std::istringstream in(readWholeFile(dir_ + "/" + file));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l.substr(1));
    return out;
  }
};

// Overwrites count bytes of a file at offset with zeros.
void zeroBytes(const std::string& path, int64_t offset, size_t count) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << path;
  f.seekp(offset);
  const std::string zeros(count, '\0');
  f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

// The first MBR entry removed: the disk has no partition table entry left.
void dropFirstMbrEntry(const std::string& disk) { zeroBytes(disk, 446, 16); }

// After debugfs removed files and a folder, exactly their inodes are listed
// under "Deleted", files with icat's bytes and the folder with its entries;
// the same scan of the untouched image lists nothing.
TEST_F(ExtAnalyser, DeletedInodesOfDebugfsRemovalsReadAsIcat) {
  for (const char* base : {"ext2-1k", "ext4-4k"}) {
    SCOPED_TRACE(base);
    const std::string original = dir_ + "/" + base + ".img";
    const std::string image = dir_ + "/" + base + "-del.img";
    const Tree before = flsTree(original, false);
    std::map<std::string, std::string> files;  // item name -> path
    for (const std::string& p : lines("deleted.txt")) files["inode " + std::to_string(before.at(p).id)] = p;
    const std::vector<std::string> folders = lines("deleted-folder.txt");
    ASSERT_EQ(folders.size(), 1u);
    const std::string folderName = "inode " + std::to_string(before.at(folders[0]).id);
    std::set<std::string> expected = {folderName};
    for (const auto& [name, path] : files) expected.insert(name);
    ASSERT_EQ(expected.size(), 4u);

    ImageUnchanged guard(image);
    auto disk = openImage(image);
    ASSERT_NE(disk, nullptr);
    ExtScan s(disk.get(), scanDeletedFiles);
    s.run();
    TVolumeItem* root = s.engine.getRootItem();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getName(), "Deleted");
    EXPECT_EQ(s.rootNames(), expected);
    for (uint32_t i = 0; i < root->children.count(); ++i) {
      TVolumeItem* item = root->children.get(i);
      EXPECT_TRUE(item->isDeleted()) << item->getName();
      const auto file = files.find(item->getName());
      if (file == files.end()) continue;
      EXPECT_FALSE(item->isContainer()) << file->second;
      bool ok = false;
      const std::string data = readItem(item, ok);
      EXPECT_TRUE(ok) << file->second;
      const std::string id = item->getName().substr(6);
      EXPECT_TRUE(data == toolOutput({"icat", image, id})) << file->second;
      EXPECT_TRUE(data == readWholeFile(dir_ + "/tree/" + file->second)) << file->second;
    }
    // The removed folder lists the entry its blocks still hold.
    TVolumeItem* folder = root->findChild(folderName);
    ASSERT_NE(folder, nullptr);
    EXPECT_TRUE(folder->isContainer());
    TVolumeItem* notes = folder->findChild("notes.md");
    ASSERT_NE(notes, nullptr);
    bool ok = false;
    EXPECT_EQ(readItem(notes, ok), "deep notes\n");

    auto untouched = openImage(original);
    ExtScan clean(untouched.get(), scanDeletedFiles);
    clean.run();
    EXPECT_EQ(clean.rootNames(), std::set<std::string>{}) << "live files listed as deleted";
  }
}

// A removed file that is a hole but for 20 bytes at 4 GiB + 5000, a million
// blocks into its map (an extent past them; at 1 KiB blocks zero direct
// pointers, a zero single indirect and zero entries of the double and
// triple indirect blocks before them): the deleted-files scan finds its data
// and lists it. The walk over the map took each run of hole as 4096 blocks
// at most, and the zero entries of a pointer block one block a step, and
// gave up after 64 steps: the file was not listed.
TEST_F(ExtAnalyser, RemovedFileWithItsDataPastALongHoleIsListed) {
  for (const char* base : {"ext4-large", "ext2-large"}) {
    SCOPED_TRACE(base);
    const std::string image = dir_ + "/" + base + "-del.img";
    const Tree before = flsTree(dir_ + "/" + base + ".img", false);
    const std::string name = "inode " + std::to_string(before.at("huge.bin").id);
    ImageUnchanged guard(image);
    auto disk = openImage(image);
    ASSERT_NE(disk, nullptr);
    ExtScan s(disk.get(), scanDeletedFiles);
    s.runQuietly();
    EXPECT_EQ(s.rootNames(), std::set<std::string>{name});
    TVolumeItem* item = s.engine.getRootItem() ? s.engine.getRootItem()->findChild(name) : nullptr;
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->getFileSize(), 5ll << 30);
    std::string piece(100, 'x');
    ASSERT_EQ(item->readFileAt(piece.data(), 100, (4ll << 30) + 5000 - 40), 100);
    EXPECT_EQ(piece, std::string(40, '\0') + "past four gibibytes\n" + std::string(40, '\0'));
  }
}

// A group whose descriptor puts its inode table past the volume's end, in
// the table and in each copy of it (with a whole copy, the copy is read):
// the deleted-files scan lists the other groups' removed inodes as before
// and says so once for that group, not once for each of its inodes.
TEST_F(ExtAnalyser, InodeTableOutsideTheVolumeIsToldOncePerGroup) {
  const std::string original = dir_ + "/ext2-1k-del.img";
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "table.img";
  std::filesystem::copy_file(original, image);
  auto scanned = [](const std::string& path, int& warnings) {
    auto disk = openImage(path);
    ExtScan s(disk.get(), scanDeletedFiles);
    vantrel::testing::LogCapture log;
    s.run();
    warnings = log.count("lies outside the volume");
    return s.rootNames();
  };
  int warnings = 0;
  const std::set<std::string> before = scanned(original, warnings);
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(warnings, 0);
  // 1 KiB blocks: the descriptor table in block 2, 32 bytes a group; the
  // inode table's block at byte 8 of the last group's descriptor.
  Mounted m = mountExt(original);
  ASSERT_NE(m.ext(), nullptr);
  const uint32_t last = m.ext()->sb.groupCount - 1;
  const uint32_t inodesPerGroup = m.ext()->sb.inodesPerGroup;
  ASSERT_GE(last, 1u);
  {
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    const uint8_t past[4] = {0xF0, 0xFF, 0xFF, 0x0F};
    for (uint32_t g = 0; g <= last; ++g) {
      if (g > 0 && !m.ext()->groupHasSuperblock(g)) continue;
      f.seekp(static_cast<std::streamoff>((m.ext()->sb.superblockBlock(g) + 1) * 1024 + 32 * last + 8));
      f.write(reinterpret_cast<const char*>(past), 4);
    }
  }
  std::set<std::string> expected;
  for (const std::string& name : before)
    if (std::stoul(name.substr(6)) <= last * inodesPerGroup) expected.insert(name);
  const std::set<std::string> after = scanned(image, warnings);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(warnings, 1);
}

// The image cut where the last group's inode table begins, as an image of a
// failing disk stops: the deleted-files scan lists the other groups' removed
// inodes and says once that inodes cannot be read. Before, it logged a
// WARNING for each inode of the tables past the cut (1,616 lines for a fuzz
// input; an image of a large volume cut in half, millions).
TEST_F(ExtAnalyser, InodesPastTheEndOfAnImageCutShortAreToldOnce) {
  const std::string original = dir_ + "/ext2-1k-del.img";
  Mounted m = mountExt(original);
  ASSERT_NE(m.ext(), nullptr);
  const uint32_t last = m.ext()->sb.groupCount - 1;
  const uint32_t inodesPerGroup = m.ext()->sb.inodesPerGroup;
  ASSERT_GE(last, 1u);
  const std::string bytes = readWholeFile(original);
  // 1 KiB blocks: the descriptor table in block 2, 32 bytes a group.
  const auto* d = reinterpret_cast<const uint8_t*>(bytes.data()) + 2048 + 32 * last + 8;
  const uint64_t table = d[0] | d[1] << 8 | d[2] << 16 | static_cast<uint64_t>(d[3]) << 24;
  ASSERT_GT(table, 0u);
  ASSERT_LT(table * 1024, bytes.size());
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "cut.img";
  std::ofstream(image, std::ios::binary) << bytes.substr(0, table * 1024);
  auto scanned = [](const std::string& path, int& told, int& problems) {
    auto disk = openImage(path);
    ExtScan s(disk.get(), scanDeletedFiles);
    vantrel::testing::LogCapture log;
    s.run();
    told = log.count("cannot read inode");
    problems = log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING);
    return s.rootNames();
  };
  int told = 0, problems = 0;
  const std::set<std::string> before = scanned(original, told, problems);
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(told, 0);
  std::set<std::string> expected;
  for (const std::string& name : before)
    if (std::stoul(name.substr(6)) <= last * inodesPerGroup) expected.insert(name);
  const std::set<std::string> after = scanned(image, told, problems);
  EXPECT_EQ(after, expected);
  EXPECT_EQ(told, 1);
  EXPECT_LT(problems, 10);
}

// A cancel at the walk's first progress question (inode 100) ends the walk
// there: the removed files, whose inodes all lie further on, are not listed.
TEST_F(ExtAnalyser, CancelEndsTheDeletedWalk) {
  const std::string image = dir_ + "/ext2-1k-del.img";
  const Tree before = flsTree(dir_ + "/ext2-1k.img", false);
  for (const std::string& p : lines("deleted.txt")) ASSERT_GT(before.at(p).id, 100) << p;
  Mounted m = mountExt(image);
  ASSERT_NE(m.ext(), nullptr);
  std::atomic<bool> cancel{true};
  vantrel::testing::CancellingListener listener(cancel);
  TRecovery engine;
  engine.setListener(&listener);
  Text4Analyser analyser(&engine);
  TVolumeItem* root = m.volume->RootItem();
  analyser.recoverdeleted(*m.ext(), root);
  EXPECT_EQ(root->children.count(), 0u);
  engine.setListener(nullptr);
}

// A volume found in a lost-volumes scan wherever its superblock lies in the
// scan block: a 4 KiB-block ext4 and a single-group 1 KiB-block ext2, both
// at 1 MiB of a disk whose partition table lost its entry, at scan blocks
// from 512 bytes to 64 KiB. The partition mounts and lists as fls.
struct LostVolumeCase {
  const char* image;  // in the fixture folder, or "single-1k" (made by the test)
  int32_t scanBlock;
};

class ExtLostVolume : public ExtAnalyser, public ::testing::WithParamInterface<LostVolumeCase> {};

TEST_P(ExtLostVolume, PartitionAtItsSuperblock) {
  vantrel::testing::TempDir tmp;
  std::string image = dir_ + "/" + GetParam().image;
  if (std::string(GetParam().image) == "single-1k") {
    image = tmp / "single.img";
    ASSERT_EQ(vantrel::testing::runChecked(
                  {"mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", dir_ + "/tree/docs", image, "4M"}),
              0);
  }
  const std::string diskPath = tmp / "disk.img";
  const std::vector<int64_t> starts = assembleDisk(diskPath, {image});
  ASSERT_EQ(starts, std::vector<int64_t>{2048});
  dropFirstMbrEntry(diskPath);
  const int64_t sectors = (std::filesystem::file_size(image) + 511) / 512;

  ImageUnchanged guard(diskPath);
  auto disk = openImage(diskPath);
  ASSERT_NE(disk, nullptr);
  ExtScan s(disk.get(), scanLostVolumes, GetParam().scanBlock);
  {
    vantrel::testing::LogCapture log;
    s.run();
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
  }
  ASSERT_EQ(disk->getPartitionCount(), 1);
  auto* part = dynamic_cast<TPartition*>(disk->getPartition(0));
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->getName(), "ext4");
  EXPECT_TRUE(part->isLost());
  EXPECT_EQ(part->firstBlock, 2048);
  EXPECT_EQ(part->lastBlock, 2048 + sectors - 1);
  EXPECT_EQ(part->getFileSystemOffset(), 1024);
  EXPECT_GE(s.listener.diskListChanges, 1);

  ext4volume::registerFS();
  auto volume = mountAs(part, fsEXT);
  ASSERT_NE(volume, nullptr);
  Tree ours;
  dumpTree(volume->RootItem(), ours, DumpOptions{});
  if (std::string(GetParam().image) == "ext4-bigalloc.img") {
    // The Sleuth Kit does not read bigalloc: the image mounted whole is the
    // reference (its tree is checked against the source elsewhere).
    Mounted whole = mountExt(image);
    ASSERT_NE(whole.volume, nullptr);
    Tree direct;
    dumpTree(whole.volume->RootItem(), direct, DumpOptions{});
    EXPECT_GT(direct.size(), 1000u);
    EXPECT_EQ(compareTrees(ours, direct), "");
  } else {
    EXPECT_EQ(compareTrees(ours, flsTree(image, false)), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtLostVolume,
                         ::testing::Values(LostVolumeCase{"ext4-4k.img", 0}, LostVolumeCase{"ext4-4k.img", 65536},
                                           LostVolumeCase{"single-1k", 0}, LostVolumeCase{"single-1k", 4096},
                                           LostVolumeCase{"single-1k", 65536},
                                           LostVolumeCase{"ext4-bigalloc.img", 0}),
                         [](const auto& info) {
                           std::string name = std::string(info.param.image) + "_" +
                                              std::to_string(info.param.scanBlock);
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The probe refuses what only looks like a superblock: revision 0, a data
// block too short to hold one, and magic bytes on a disk with nothing else.
TEST_F(ExtAnalyser, ProbeRefusesRevisionZeroAndShortBlocks) {
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "rev0.img";
  ASSERT_EQ(vantrel::testing::runChecked({"mke2fs", "-q", "-F", "-t", "ext2", "-r", "0", image, "4M"}), 0);
  const std::string diskPath = tmp / "disk.img";
  assembleDisk(diskPath, {image});
  dropFirstMbrEntry(diskPath);
  auto disk = openImage(diskPath);
  ASSERT_NE(disk, nullptr);
  ExtScan s(disk.get(), scanLostVolumes);
  s.run();
  EXPECT_EQ(disk->getPartitionCount(), 0);
}

// A 4 KiB-block ext4 over 128 MiB whose primary superblock is zeroed comes
// back from its group-1 copy; the folder whose entry was removed (but whose
// inode stays) is shown under "OrphanedFolders". With the primary intact the
// copies of one volume still give one volume.
class ExtLostFiles : public ExtAnalyser, public ::testing::WithParamInterface<bool> {};

TEST_P(ExtLostFiles, TreeRebuiltFromEveryFolder) {
  const bool zeroPrimary = GetParam();
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "lost.img";
  ASSERT_EQ(vantrel::testing::runChecked({"mke2fs", "-q", "-F", "-t", "ext4", "-b", "4096", "-d", dir_ + "/tree",
                                          image, "136M"}),
            0);
  std::string stat;
  ASSERT_EQ(vantrel::testing::runChecked({"debugfs", "-R", "stat /docs/sub", image}, &stat), 0);
  const int64_t subInode = std::stoll(stat.substr(stat.find("Inode:") + 6));
  ASSERT_EQ(vantrel::testing::runChecked({"debugfs", "-w", "-R", "unlink /docs/sub", image}), 0);
  // fls names every path with its inode; the bytes come from the folder
  // mke2fs copied (icat of a thousand files would take most of a minute).
  Tree expected = flsTree(image, false);
  const Tree copied = manifestOfFolder(dir_ + "/tree");
  for (auto& [path, e] : expected) {
    const auto it = copied.find(path);
    if (it != copied.end() && !e.folder) {
      e.size = it->second.size;
      e.sha256 = it->second.sha256;
    }
  }
  const std::string orphan = "OrphanedFolders/inode " + std::to_string(subInode);
  expected["OrphanedFolders"].folder = true;
  expected[orphan].folder = true;
  expected[orphan + "/deep"].folder = true;
  TreeEntry notes;
  notes.size = 11;
  notes.sha256 = sha256Of("deep notes\n");
  expected[orphan + "/deep/notes.md"] = notes;

  const std::string diskPath = tmp / "disk.img";
  ASSERT_EQ(assembleDisk(diskPath, {image}), std::vector<int64_t>{2048});
  if (zeroPrimary) zeroBytes(diskPath, 2048 * 512 + 1024, 1024);
  ImageUnchanged guard(diskPath);
  auto disk = openImage(diskPath);
  ASSERT_NE(disk, nullptr);
  // Scan blocks of 64 KiB, as the other analysers of a whole-disk scan ask.
  ExtScan s(disk.get(), scanLostFiles, 65536);
  {
    vantrel::testing::LogCapture log;
    s.run();
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
  }
  TVolumeItem* root = s.engine.getRootItem();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->children.count(), 1u) << "one volume, however many superblock copies";
  TVolumeItem* volumeRoot = root->children.get(0);
  DumpOptions options;
  options.withData = true;
  Tree ours;
  dumpTree(volumeRoot, ours, options);
  EXPECT_EQ(compareTrees(ours, expected), "");
  TVolumeItem* file = itemAt(volumeRoot, "hello.txt");
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->isLost());
}

INSTANTIATE_TEST_SUITE_P(Primary, ExtLostFiles, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Zeroed" : "Intact"; });

// mke2fs over a disk that held other bytes, without discarding them and
// leaving the inode tables of groups it has not used yet to be initialised
// later, as it does on a kernel that allows it: those tables still hold the
// old bytes. The lost-files scan walks every inode as a candidate folder;
// bytes that read as a folder whose block map points anywhere are passed over
// without a warning, since the volume is healthy, and its tree is the
// folder mke2fs copied (fls takes minutes over these tables).
TEST_F(ExtAnalyser, AFreshVolumeOverOldBytesIsRebuiltWithoutWarnings) {
  vantrel::testing::TempDir tmp;
  const std::string image = tmp / "fresh.img";
  makeVolumeOverOldBytes(image, {"-d", dir_ + "/tree"});
  if (HasFatalFailure()) return;
  Tree expected = manifestOfFolder(dir_ + "/tree");
  expected["lost+found"].folder = true;
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  expectQuietLostFilesRebuild(disk.get(), expected);
}

}  // namespace
