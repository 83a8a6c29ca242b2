// FAT volumes of dosfstools 4.2's own tests (tests/fs_fat/data/dosfstools):
// the volumes mkfs.fat and Windows XP wrote, and the ones damaged on purpose
// for fsck.fat (a circular chain, a chain into the root directory's cluster
// and into another file's, dot entries out of place). Each is opened as the
// program opens an image file: the tree equals The Sleuth Kit's, the label is
// the one the root directory holds, everything saves into one folder (a file
// whose chain breaks is saved incomplete and said so), and the deleted-files
// and lost-files scans end with nothing larger than the volume. A healthy
// volume leaves no ERROR or WARNING line.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "disk/rawfiledisk.h"
#include "engine/filesystems.h"
#include "engine/scantype.h"
#include "fatscansession.h"
#include "fattestutil.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fat.h"

using namespace vantrel;
using namespace vantrel::fattest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

// The image of a hex dump of tests/fs_fat/data/dosfstools, as a file of its own.
std::string unpacked(const std::string& dump, const vantrel::testing::TempDir& dir) {
  const std::string packed = std::string(VANTREL_SOURCE_DIR) + "/tests/fs_fat/data/dosfstools/" + dump + ".gz";
  const std::string out = dir.file(dump.substr(0, dump.rfind('.')) + ".img");
  std::string output;
  EXPECT_EQ(vantrel::testing::runProgram({"sh", "-c", "gzip -dc '" + packed + "' | xxd -r - '" + out + "'"}, output),
            0)
      << output;
  return out;
}

class Registry {
 public:
  Registry() {
    ClearFileSystemRegistry();
    InitItemStatusNames();
    exfatvolume::registerFS();
    fat::registerFS();
  }
  ~Registry() {
    ClearFileSystemRegistry();
    ReleaseItemStatusNames();
  }
};

// Every file below a folder of a scan's tree by its path, with its size.
void filesOf(TVolumeItem* folder, const std::string& prefix, std::map<std::string, int64_t>& out, int depth = 0) {
  if (depth > 16) return;
  for (uint32_t i = 0; i < folder->children.count(); ++i) {
    TVolumeItem* item = folder->children.get(i);
    const std::string path = prefix + "/" + item->Name;
    if (item->isContainer())
      filesOf(item, path, out, depth + 1);
    else
      out[path] = item->getSize();
  }
}

// The paths below a folder of the host, "f <size> <path>" or "d <path>".
std::set<std::string> hostTree(const std::string& folder) {
  std::string out;
  vantrel::testing::runProgram({"sh", "-c", "cd '" + folder + "' && find . -mindepth 1 -printf '%y %s %P\\n'"}, out);
  std::set<std::string> lines;
  std::istringstream s(out);
  for (std::string line; std::getline(s, line);) {
    if (line[0] == 'd') line = "d " + line.substr(line.find(' ', 2) + 1);
    lines.insert(line);
  }
  return lines;
}

struct DosfstoolsImage {
  const char* dump;
  TFatType type;
  const char* label;
  bool healthy;
  // Files whose chain breaks off: saved as far as it goes, as "<name>.incomplete".
  std::map<std::string, int64_t> cutShort;
};
void PrintTo(const DosfstoolsImage& c, std::ostream* os) { *os << c.dump; }

class FatDosfstoolsImages : public ::testing::TestWithParam<DosfstoolsImage> {};

}  // namespace

TEST_P(FatDosfstoolsImages, TreeLabelSaveAndScansAsTheWriterLeftThem) {
  const DosfstoolsImage& c = GetParam();
  vantrel::testing::TempDir dir;
  const std::string image = unpacked(c.dump, dir);
  // fls lists the entries fsck.fat would remove as deleted; the mounted tree shows live ones.
  PathTable want = pathTable(runFls(image));
  for (auto it = want.begin(); it != want.end();) it = it->second.deleted ? want.erase(it) : std::next(it);

  Registry registry;
  ProgramResources resources;
  LogCapture log;
  int64_t volumeBytes = 0;
  {
    ImageSession session(image);
    ASSERT_NE(session.disk, nullptr);
    ASSERT_LE(session.disk->getPartitionCount(), 1);
    TFATVolume* volume = session.volume;
    ASSERT_NE(volume, nullptr);
    ASSERT_NE(volume->fat(), nullptr);
    EXPECT_EQ(volume->fat()->fatType, c.type);
    EXPECT_EQ(volume->Name, c.label);
    volumeBytes = static_cast<int64_t>(volume->clusterCount()) * volume->getAllocBlockSize();
    TVolumeItem* root = session.engine().getRootItem();
    ASSERT_NE(root, nullptr);
    const PathTable ours = mountedPathTable(root);
    EXPECT_EQ(ours, want) << pathDifferences(ours, want);

    // Everything into one folder: each file whole, or cut short and named so.
    const std::string out = dir.file("saved");
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    session.engine().FSavePath = out;
    TVolumeItemList list;
    for (uint32_t i = 0; i < root->children.count(); ++i) list.push(root->children.get(i));
    session.engine().doSave(list);
    std::set<std::string> expected;
    for (const auto& [path, e] : want) {
      if (e.folder) {
        expected.insert("d " + path);
      } else if (c.cutShort.count(path)) {
        expected.insert("f " + std::to_string(c.cutShort.at(path)) + " " + path + ".incomplete");
      } else {
        expected.insert("f " + std::to_string(e.size) + " " + path);
      }
    }
    EXPECT_EQ(hostTree(out), expected);
  }
  // Nothing was written beside the folder.
  std::set<std::string> beside = hostTree(dir.path);
  for (auto it = beside.begin(); it != beside.end();)
    it = it->find(" saved") != std::string::npos || it->find(".img") != std::string::npos ? beside.erase(it)
                                                                                          : std::next(it);
  EXPECT_TRUE(beside.empty()) << *beside.begin();
  EXPECT_EQ(log.count(TLogLevel::ERROR) > 0, !c.cutShort.empty()) << problemLines(log);

  // Both scans end, and nothing they find is larger than the volume.
  for (TScanType type : {scanDeletedFiles, scanLostFiles}) {
    SCOPED_TRACE(type == scanDeletedFiles ? "deleted-files scan" : "lost-files scan");
    TRawFileDisk disk(image);
    ASSERT_TRUE(disk.open(false));
    FatScanSession scan(&disk, type);
    ASSERT_TRUE(scan.attached);
    std::map<std::string, int64_t> files;
    if (TVolumeItem* root = scan.engine.getRootItem()) filesOf(root, "", files);
    for (const auto& [path, size] : files) EXPECT_LE(size, volumeBytes) << path;
  }
  if (c.healthy) {
    EXPECT_EQ(problemLines(log), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, FatDosfstoolsImages,
    ::testing::Values(
        // mkfs.fat: a floppy, a FAT16 disk, FAT32 whose boot sector holds a
        // partition table listing the volume itself, FAT32 of 4096-byte sectors.
        DosfstoolsImage{"referenceFAT12.xxd", TFatType::FAT12, "TESTFAT12", true, {}},
        DosfstoolsImage{"referenceFAT16.xxd", TFatType::FAT16, "TESTFAT16", true, {}},
        DosfstoolsImage{"referenceFAT32mbr.xxd", TFatType::FAT32, "TESTFAT32", true, {}},
        DosfstoolsImage{"mkfs-fat32_4K.xxd", TFatType::FAT32, "TEST4K", true, {}},
        // Windows XP relabelled mkdosfs's volume: the root's label is the volume's.
        DosfstoolsImage{"label-fat32_mkdosfs_label1_xp_label2.xxd", TFatType::FAT32, "LABEL2", true, {}},
        DosfstoolsImage{"check-label-different.fsck", TFatType::FAT32, "LABEL2", false, {}},
        // TEST4CLS.TXT: clusters 3, 4, 5, then back to 4.
        DosfstoolsImage{"check-circular_chain.fsck", TFatType::FAT16, "TESTFAT16", false, {{"TEST4CLS.TXT", 12288}}},
        // TESTROOT.TXT: three clusters, then the root directory's first;
        // TEST2.TXT joins TEST1.TXT's chain for its last two clusters.
        DosfstoolsImage{"check-chain_to_other_file.fsck", TFatType::FAT32, "TESTFAT32", false,
                        {{"TESTROOT.TXT", 12288}}},
        // DIR's first two slots hold files; its "." and ".." stand after them.
        DosfstoolsImage{"check-dot_entries.fsck", TFatType::FAT16, "TESTFAT16", false, {}},
        // TEST.TXT (5 bytes) starts at a free cluster: read from there.
        DosfstoolsImage{"check-chain_to_free_cluster.fsck", TFatType::FAT16, "TESTFAT16", false, {}},
        // TEST.TXT (7 bytes) has a chain of two clusters: its size ends it.
        DosfstoolsImage{"check-chain_too_long.fsck", TFatType::FAT16, "TESTFAT16", false, {}},
        // Empty volumes: a wrong first table entry, the FAT32 dirty bit set;
        // the boot sector's label stands when the root holds none.
        DosfstoolsImage{"check-fat12_first_cluster.fsck", TFatType::FAT12, "NO NAME", false, {}},
        DosfstoolsImage{"check-fat32_dos_cln_shut.fsck", TFatType::FAT32, "NO NAME", false, {}},
        // The label in the root directory only.
        DosfstoolsImage{"check-label-only-root.fsck", TFatType::FAT32, "LABEL1", false, {}}),
    [](const auto& info) {
      std::string name = info.param.dump;
      name = name.substr(0, name.rfind('.'));
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// A chain that links back to a cluster it has passed, or to the root
// directory's first cluster, ends there: the file is read up to that link and
// the rest is reported missing, never filled with the clusters again or with
// the root's entries. A chain that joins another file's is followed as written.
TEST(FatChainsThatLinkBack, EndWhereTheyLink) {
  vantrel::testing::TempDir dir;
  const std::string circular = unpacked("check-circular_chain.fsck", dir);
  const std::string crossed = unpacked("check-chain_to_other_file.fsck", dir);
  // The circular image once more, TEST4CLS.TXT's chain made 3, 4, 2, 3: the
  // link back is one cluster on from 2, inside a run read at once.
  const std::string stepBack = dir.file("stepback.img");
  ASSERT_TRUE(copyFile(circular, stepBack));
  {
    std::fstream f(stepBack, std::ios::in | std::ios::out | std::ios::binary);
    // FAT16, two tables of 131072 bytes from byte 4096.
    for (int64_t table : {4096, 4096 + 131072}) {
      for (const auto& [cluster, next] : {std::pair<int, int>{3, 4}, {4, 2}, {2, 3}}) {
        const char le[2] = {static_cast<char>(next & 0xFF), static_cast<char>(next >> 8)};
        f.seekp(table + 2 * cluster);
        f.write(le, 2);
      }
    }
  }
  const auto clusterBytes = [](const std::string& image, int64_t dataStart, std::vector<int> clusters) {
    std::ifstream in(image, std::ios::binary);
    std::string out;
    for (int c : clusters) {
      std::string cluster(4096, '\0');
      in.seekg(dataStart + (c - 2) * 4096);
      in.read(cluster.data(), 4096);
      out += cluster;
    }
    return out;
  };
  struct Case {
    std::string image;
    std::string name;
    std::string bytes;  // what the chain holds up to its break (all of it when whole)
    bool whole;
  };
  const int64_t fat16Data = 282624;
  const int64_t fat32Data = 2064384;
  const Case cases[] = {
      {circular, "TEST4CLS.TXT", clusterBytes(circular, fat16Data, {3, 4, 5}), false},
      {stepBack, "TEST4CLS.TXT", clusterBytes(stepBack, fat16Data, {3, 4, 2}), false},
      {crossed, "TESTROOT.TXT", clusterBytes(crossed, fat32Data, {3, 4, 5}), false},
      {crossed, "TEST1.TXT", clusterBytes(crossed, fat32Data, {7, 8, 13, 14}), true},
      {crossed, "TEST2.TXT", clusterBytes(crossed, fat32Data, {11, 12, 13, 14}), true},
  };
  Registry registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + ": " + c.name);
    TRawFileDisk disk(c.image);
    ASSERT_TRUE(disk.open(false));
    TFATVolume volume(&disk, nullptr);
    ASSERT_TRUE(volume.mount(true, true));
    TVolumeItem* root = volume.RootItem();
    if (root->needsChildren()) root->addChildren(0);
    TVolumeItem* item = root->findChild(c.name);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->getSize(), 16384);
    TMemoryStream data;
    // The stream gets what could be read; the save compares its length with the size.
    item->SaveFileToStream(data);
    EXPECT_EQ(data.text(), c.bytes);
    // Read piece by piece, one cluster and a bit at a time, the same.
    std::string pieces;
    std::vector<char> buffer(5000);
    for (int64_t at = 0; at < item->getSize(); at += 5000) {
      const int32_t got = item->readFileAt(buffer.data(), 5000, at);
      pieces.append(buffer.data(), static_cast<size_t>(std::max<int32_t>(got, 0)));
      if (got < std::min<int64_t>(5000, item->getSize() - at)) break;
    }
    EXPECT_EQ(pieces.substr(0, c.bytes.size()), c.bytes);
    if (c.whole) {
      EXPECT_EQ(pieces, c.bytes);
    }
  }
}
