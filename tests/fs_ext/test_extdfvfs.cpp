// The ext reader on images nobody in this project made: dfvfs's ext2 and
// ext4 volumes (one named with a non-ASCII letter), plaso's ext4 of a few
// programs and its ext2 whose files were deleted (their inodes keep their
// blocks), and the ext volumes inside the partition tables of both
// (tests/disk/data). Each is opened as the program opens an image file, its
// partition's volume mounted by the automount; The Sleuth Kit is the oracle:
// the live tree path for path with inode, size, modification time and icat's
// bytes, the deleted-files scan lists the removed inodes whose bytes icat
// still reads (and nothing else), the lost-files scan rebuilds the tree, and
// with the tables wiped the lost-volumes scan offers each partition's volume.
// None of it logs an ERROR or WARNING.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/raiddisk.h"
#include "engine/recovery.h"
#include "engine/resumestorage.h"
#include "extscantestutil.h"
#include "exttestutil.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"

using namespace vantrel;
using namespace vantrel::exttest;
using namespace vantrel::unixkit;

namespace {

struct ExtImage {
  const char* name;
  const char* xz;     // below tests/
  const char* file;   // the image's own name
  int64_t start;      // the volume's first sector (0: the whole image)
};
void PrintTo(const ExtImage& c, std::ostream* os) { *os << c.name; }

const ExtImage kImages[] = {
    {"dfvfs_ext2", "fs_ext/data/dfvfs/ext2.raw.xz", "ext2.raw", 0},
    {"dfvfs_ext4", "fs_ext/data/dfvfs/ext4.raw.xz", "ext4.raw", 0},
    {"dfvfs_nonascii_name", "fs_ext/data/dfvfs/\xC3\xADmynd.dd.xz", "\xC3\xADmynd.dd", 0},
    {"plaso_ext4_with_binaries", "fs_ext/data/plaso/ext4_with_binaries.dd.xz", "ext4_with_binaries.dd", 0},
    {"plaso_syslog_image", "fs_ext/data/plaso/syslog_image.dd.xz", "syslog_image.dd", 0},
    {"dfvfs_gpt_first", "disk/data/dfvfs/gpt.raw.xz", "gpt.raw", 2048},
    {"dfvfs_gpt_second", "disk/data/dfvfs/gpt.raw.xz", "gpt.raw", 4096},
    {"dfvfs_gpt_empty_with_mbr", "disk/data/dfvfs/gpt_empty_with_mbr.raw.xz", "gpt_empty_with_mbr.raw", 48},
    {"dfvfs_mbr_primary", "disk/data/dfvfs/mbr.raw.xz", "mbr.raw", 1},
    {"dfvfs_mbr_logical", "disk/data/dfvfs/mbr.raw.xz", "mbr.raw", 131},
    {"plaso_tsk_volume_system", "disk/data/plaso/tsk_volume_system.raw.xz", "tsk_volume_system.raw", 352},
};

// The removed inodes fls lists (names marked "*" with an inode, and the
// $OrphanFiles entries) whose bytes icat still reads, with their SHA-256.
std::map<int64_t, std::string> flsRecoverableInodes(const std::string& image, int64_t start) {
  std::map<int64_t, std::string> inodes;
  std::istringstream lines(toolOutput({"fls", "-r", "-p", "-o", std::to_string(start), image}));
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    const size_t star = line.find(" * ");
    if (tab == std::string::npos || star == std::string::npos || star > tab) continue;
    const int64_t inode = std::stoll(line.substr(star + 3));
    if (inode == 0) continue;
    const std::string data = toolOutput({"icat", "-o", std::to_string(start), image, std::to_string(inode)});
    if (!data.empty()) inodes[inode] = sha256Of(data);
  }
  return inodes;
}

// The files below item (any depth) by their inode, with the SHA-256 of their bytes.
void filesByInode(TVolumeItem* item, std::map<int64_t, std::string>& files, int depth = 0) {
  ASSERT_LT(depth, 16);
  item->addChildren(0);
  for (int32_t i = 0; i < item->getChildrenCount(true); ++i) {
    TVolumeItem* child = item->getChild(i, true);
    if (child->isContainer()) {
      filesByInode(child, files, depth + 1);
      continue;
    }
    bool ok = false;
    const std::string data = readItem(child, ok);
    EXPECT_TRUE(ok) << child->getName();
    EXPECT_EQ(files.count(child->getID()), 0u) << "listed twice: " << child->getID();
    files[child->getID()] = sha256Of(data);
  }
}

class ExtDfvfs : public ::testing::TestWithParam<ExtImage> {
 protected:
  void SetUp() override {
    image_ = tmp_ / GetParam().file;
    ASSERT_EQ(vantrel::testing::runChecked({"sh", "-c",
                                            "xz -dc '" + std::string(VANTREL_SOURCE_DIR) + "/tests/" + GetParam().xz +
                                                "' > '" + image_ + "'"}),
              0);
  }
  void TearDown() override { ClearFileSystemRegistry(); }

  // The volume's disk as the disk list shows it: the image, or its partition at start.
  TDisk* volumeDisk(TDiskManager& manager) {
    TDisk* disk = manager.addImageDisk(image_, true, false);
    if (!disk) {
      ADD_FAILURE() << "the image is not listed";
      return nullptr;
    }
    if (GetParam().start == 0) {
      EXPECT_EQ(disk->getPartitionCount(), 0);
      return disk;
    }
    for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
      if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i)); p && p->firstBlock == GetParam().start) return p;
    ADD_FAILURE() << "no partition at " << GetParam().start;
    return nullptr;
  }

  vantrel::testing::TempDir tmp_;
  std::string image_;
};

// The volumes in partitions.
class ExtDfvfsPartition : public ExtDfvfs {};

std::vector<ExtImage> partitioned() {
  std::vector<ExtImage> list;
  for (const ExtImage& c : kImages)
    if (c.start != 0) list.push_back(c);
  return list;
}

}  // namespace

TEST_P(ExtDfvfs, LiveTreeAsFlsAndIcat) {
  const ExtImage& c = GetParam();
  ImageUnchanged unchanged(image_);
  Tree ours;
  {
    TRecovery engine;
    // From here on: the engine's own start-up lines are no part of the image's.
    vantrel::testing::LogCapture log;
    TDiskManager manager;
    TDisk* disk = volumeDisk(manager);
    ASSERT_NE(disk, nullptr);
    ClearFileSystemRegistry();
    SetReaderRegistration(TReaderModule::EXT, &ext4volume::registerFS);
    registerFileSystems();
    ASSERT_TRUE(engine.setDisk(disk));
    engine.openDiskAsVolume(true, false);
    ASSERT_NE(engine.FVolume, nullptr);
    EXPECT_EQ(engine.FVolumeFS, fsEXT);
    ASSERT_NE(engine.FVolume->RootItem(), nullptr);
    dumpTree(engine.FVolume->RootItem(), ours, DumpOptions{});
    engine.setDisk(nullptr);
    SetReaderRegistration(TReaderModule::EXT, {});
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
  }
  Tree oracle = flsTree(image_, true, c.start);
  addFlsTimes(oracle, image_, c.start);
  ASSERT_FALSE(oracle.empty());
  EXPECT_EQ(compareTrees(ours, oracle), "");
}

TEST_P(ExtDfvfs, DeletedFilesScanListsWhatIcatRecovers) {
  const ExtImage& c = GetParam();
  const std::map<int64_t, std::string> expected = flsRecoverableInodes(image_, c.start);
  if (std::string(c.name) == "plaso_syslog_image") {
    EXPECT_EQ(expected.size(), 3u) << "the three files deleted from it (inodes 14, 15, 16)";
  }
  ImageUnchanged unchanged(image_);
  TDiskManager manager;
  TDisk* disk = volumeDisk(manager);
  ASSERT_NE(disk, nullptr);
  ExtScan s(disk, scanDeletedFiles);
  {
    vantrel::testing::LogCapture log;
    s.run();
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
  }
  ASSERT_NE(s.engine.getRootItem(), nullptr);
  std::map<int64_t, std::string> ours;
  filesByInode(s.engine.getRootItem(), ours);
  EXPECT_EQ(ours, expected);
}

TEST_P(ExtDfvfs, LostFilesScanRebuildsTheTree) {
  const Tree oracle = flsTree(image_, true, GetParam().start);
  ImageUnchanged unchanged(image_);
  TDiskManager manager;
  TDisk* disk = volumeDisk(manager);
  ASSERT_NE(disk, nullptr);
  expectQuietLostFilesRebuild(disk, oracle);
}

// The volume's size in sectors, from fsstat's block range and block size.
int64_t fsstatSectors(const std::string& image, int64_t start) {
  std::istringstream lines(toolOutput({"fsstat", "-o", std::to_string(start), image}));
  int64_t lastBlock = -1, blockSize = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Block Range: ", 0) == 0) lastBlock = std::stoll(line.substr(line.find('-') + 1));
    if (line.rfind("Block Size: ", 0) == 0) blockSize = std::stoll(line.substr(12));
  }
  return (lastBlock + 1) * blockSize / 512;
}

// The disk with its tables wiped (the MBR's entries; a GPT's header and
// table, and the last 33 sectors that hold their backup): the lost-volumes scan offers each ext volume once,
// where it starts and as large as fsstat says, without an ERROR or WARNING.
TEST_P(ExtDfvfsPartition, LostVolumeWithoutTheTables) {
  const ExtImage& c = GetParam();
  const int64_t sectors = fsstatSectors(image_, c.start);
  ASSERT_GT(sectors, 0);
  {
    std::fstream f(image_, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    const std::string zeros(64, '\0');
    f.seekp(446);
    f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    std::string header(8, '\0');
    f.seekg(512);
    f.read(header.data(), 8);
    const std::string sectorsOfZeros(header == "EFI PART" ? 33 * 512 : 0, '\0');
    f.seekp(512);
    f.write(sectorsOfZeros.data(), static_cast<std::streamsize>(sectorsOfZeros.size()));
    f.seekp(0, std::ios::end);
    const int64_t size = static_cast<int64_t>(f.tellp());
    f.seekp(size - static_cast<int64_t>(sectorsOfZeros.size()));
    f.write(sectorsOfZeros.data(), static_cast<std::streamsize>(sectorsOfZeros.size()));
  }
  ImageUnchanged unchanged(image_);
  auto disk = openImage(image_);
  ASSERT_NE(disk, nullptr);
  {
    ExtScan s(disk.get(), scanLostVolumes);
    vantrel::testing::LogCapture log;
    s.run();
    EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
  }
  int found = 0;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(i));
    if (!p || !p->isLost() || p->firstBlock != c.start) continue;
    ++found;
    EXPECT_EQ(p->lastBlock - p->firstBlock + 1, sectors);
  }
  EXPECT_EQ(found, 1);
}

// dfvfs's ext2 image split in two files (ext2.splitraw.000 and .001): the
// two pieces listed as image files and joined end to end as a JBOD set, as
// the RAID dialog builds one, read as the whole image, and the volume on the
// set has the whole image's tree with fls's inodes and icat's bytes.
TEST(ExtDfvfsSplit, PiecesJoinedAsAJBODReadAsTheWholeImage) {
  vantrel::testing::TempDir tmp;
  auto unpack = [&](const std::string& name) {
    const std::string path = tmp / name;
    EXPECT_EQ(vantrel::testing::runChecked({"sh", "-c",
                                            "xz -dc '" + std::string(VANTREL_SOURCE_DIR) + "/tests/fs_ext/data/dfvfs/" +
                                                name + ".xz' > '" + path + "'"}),
              0);
    return path;
  };
  const std::string whole = unpack("ext2.raw");
  const std::string first = unpack("ext2.splitraw.000");
  const std::string second = unpack("ext2.splitraw.001");
  ImageUnchanged firstUnchanged(first);
  ImageUnchanged secondUnchanged(second);
  vantrel::testing::LogCapture log;
  TDiskManager manager;
  TDisk* a = manager.addImageDisk(first, true, false);
  TDisk* b = manager.addImageDisk(second, true, false);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto set = std::make_unique<TRAIDDisk>("");
  set->setParameters(TRAIDParameters(TRAIDType::JBOD, 2, 0, 0, TParityRotation::none));
  set->setDisk(0, a);
  set->setDisk(1, b);
  TDisk* joined = manager.addRAIDDisk(std::move(set), true);
  ASSERT_NE(joined, nullptr);
  const std::string bytes = readWholeFile(whole);
  ASSERT_EQ(joined->getBlockCount() * 512, static_cast<int64_t>(bytes.size()));
  std::string read(bytes.size(), '\0');
  ASSERT_TRUE(joined->readBlocks(0, joined->getBlockCount(), read.data()));
  EXPECT_TRUE(read == bytes);
  ClearFileSystemRegistry();
  ext4volume::registerFS();
  {
    std::unique_ptr<TVolume> volume = mountAs(joined, fsEXT);
    ASSERT_NE(volume, nullptr);
    Tree ours;
    dumpTree(volume->RootItem(), ours, DumpOptions{});
    Tree oracle = flsTree(whole, true);
    addFlsTimes(oracle, whole, 0);
    EXPECT_EQ(compareTrees(ours, oracle), "");
  }
  ClearFileSystemRegistry();
  EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
}

// dfvfs's image named with a non-ASCII letter: the disk list, the log and a
// stored scan session keep its name byte for byte, and the session is found
// again when the image is opened anew.
TEST(ExtDfvfsName, NonAsciiImageNameInTheListTheLogAndAStoredSession) {
  vantrel::testing::TempDir tmp;
  const std::string name = "\xC3\xADmynd.dd";
  const std::string image = tmp / name;
  ASSERT_EQ(vantrel::testing::runChecked({"sh", "-c",
                                          "xz -dc '" + std::string(VANTREL_SOURCE_DIR) + "/tests/fs_ext/data/dfvfs/" +
                                              name + ".xz' > '" + image + "'"}),
            0);
  const std::string sessions = tmp / "sessions/";
  std::filesystem::create_directories(sessions);
  vantrel::testing::LogCapture log;
  {
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(image, true, false);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->getSourceName(), image);
    EXPECT_EQ(disk->getID(), "ImageDisk_" + name);
    EXPECT_NE(disk->getName().find(name), std::string::npos) << disk->getName();
    TResumeStorageManager stored;
    stored.readIndex(sessions);
    const int index = stored.newSession(disk, FileSystemBit(fsEXT));
    std::ofstream(stored.getResumeFileName(index, fsEXT)) << "scan";
    EXPECT_TRUE(stored.writeIndex());
  }
  EXPECT_TRUE(log.contains("addImageDisk: " + image));
  {
    TDiskManager manager;
    TDisk* disk = manager.addImageDisk(image, true, false);
    ASSERT_NE(disk, nullptr);
    TResumeStorageManager stored;
    stored.readIndex(sessions);
    ASSERT_EQ(stored.getSessionCount(), 1);
    EXPECT_EQ(stored.getSession(0)->DevicePath, image);
    TDisk* found = nullptr;
    EXPECT_EQ(stored.findSessionDisk(0, {disk}, found), 0);
    EXPECT_EQ(found, disk);
  }
  EXPECT_EQ(log.count(TLogLevel::ERROR) + log.count(TLogLevel::WARNING), 0) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Images, ExtDfvfs, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Images, ExtDfvfsPartition, ::testing::ValuesIn(partitioned()),
                         [](const auto& info) { return std::string(info.param.name); });
