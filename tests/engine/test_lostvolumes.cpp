// The lost-volumes scan as a user meets it: disks whose partition table was
// wiped (tests/fixtures/lost_volumes_disk.sh: an MBR disk with logicals, a
// GPT disk, the MBR disk formatted over with one big NTFS, volumes formatted
// over as another kind at their own starts), scanned with
// every reader registered. Each volume is found once, where sfdisk/sgdisk
// put it and as large, mounts as its kind, and its tree equals The Sleuth
// Kit's (or, for the kinds fls does not read, the folder the writer copied);
// nothing else is offered and the log stays clean.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <tuple>

#include "disk/disks.h"
#include "disk/parttables.h"
#include "engine/analyser.h"
#include "engine/recovery.h"
#include "fs/readermodules.h"
#include "fs/zfs/zfsvolume.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/unixkit.h"
#include "tests/engine/quietscantestutil.h"

namespace {

using namespace vantrel;
using namespace vantrel::unixkit;
using enginetest::registerAllReaders;

// How a volume's tree is checked: against fls, against the folder the
// writer copied, or as empty (a fresh volume no user-space tool fills).
enum class Oracle { fls, tree, empty };

struct Volume {
  const char* kind;  // as the fixture's layout file names it
  int64_t first;
  int64_t sectors;  // what the scan should give: the volume's own size
  TFileSystemKind fs;
  Oracle oracle;
  bool listed = false;  // a partition of the table read before the scan, not a lost one
};

struct DiskCase {
  const char* name;
  const char* image;
  bool readTable;  // the disk's partition table (if any) is read first, as the program does
  std::vector<Volume> volumes;
  // The scan leaves no ERROR or WARNING line. Not so where an old volume is
  // read through what a format over it left: the log tells what it lost.
  bool cleanLog = true;
};
void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

std::string fixtureDir() {
  static std::string dir;
  static std::string failure;
  if (dir.empty() && failure.empty())
    dir = vantrel::testing::buildFixturesOnce(std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/lost_volumes_disk.sh",
                                              "lostvolumes", failure);
  EXPECT_EQ(failure, "");
  return dir;
}

// fls's tree without its own entries: the metadata files ("$MFT", "$FAT1",
// "$OrphanFiles" ...) and the FAT volume label, which no reader lists as a file.
Tree flsFiles(const std::string& image, int64_t first) {
  Tree all = flsTree(image, false, first);
  Tree out;
  for (const auto& [path, e] : all)
    if (path[0] != '$' && path.find("(Volume Label Entry)") == std::string::npos) out[path] = e;
  return out;
}

// The layout file the fixture wrote: kind, first sector, sectors.
std::vector<std::tuple<std::string, int64_t, int64_t>> layout(const std::string& path) {
  std::vector<std::tuple<std::string, int64_t, int64_t>> rows;
  std::ifstream in(path);
  std::string kind;
  int64_t first = 0;
  int64_t sectors = 0;
  while (in >> kind >> first >> sectors) rows.emplace_back(kind, first, sectors);
  return rows;
}

class LostVolumesOfAWipedDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(LostVolumesOfAWipedDisk, EveryVolumeOnceWhereItWasWithItsTree) {
  const std::string dir = fixtureDir();
  ASSERT_FALSE(dir.empty());
  const DiskCase& c = GetParam();
  const std::string image = dir + "/" + c.image + ".img";
  ImageUnchanged unchanged(image);

  // The rows agree with where the partitioning tool put the volumes.
  std::map<int64_t, std::pair<std::string, int64_t>> truth;
  const std::string table = c.image;
  for (const auto& [kind, first, sectors] : layout(dir + "/" + table.substr(0, table.find('-')) + ".layout"))
    truth[first] = {kind, sectors};
  for (const Volume& v : c.volumes) {
    ASSERT_EQ(truth.count(v.first), 1u) << v.kind << " at " << v.first;
    EXPECT_EQ(truth[v.first].first, v.kind);
    if (v.fs != fsISO) {
      EXPECT_EQ(truth[v.first].second, v.sectors) << v.kind;
    }
  }

  vantrel::testing::LogCapture log;
  registerAllReaders();
  auto disk = openImage(image);
  ASSERT_NE(disk, nullptr);
  if (c.readTable) {
    TPartitionTableParser parser;
    ASSERT_TRUE(parser.parsePartitionTable(disk.get()));
    for (auto& listed : parser.takePartitions()) ASSERT_TRUE(disk->addPartition(std::move(listed)));
  }
  // A second search of the same disk, as a user runs it again, finds the
  // same volumes: it offers none twice and warns of none.
  for (int pass = 0; pass < 2; ++pass) {
    enginetest::QuietScan scan;
    ASSERT_NO_FATAL_FAILURE(scan.run(disk.get(), enginetest::kAllButRaw, scanLostVolumes));
  }

  std::set<std::tuple<int64_t, int64_t, bool>> found;
  std::map<int64_t, TPartition*> byFirst;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(i));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(found.emplace(p->firstBlock, p->lastBlock - p->firstBlock + 1, p->isLost()).second)
        << "offered twice: " << p->firstBlock;
    EXPECT_EQ(byFirst.count(p->firstBlock), 0u) << "two partitions start at " << p->firstBlock;
    byFirst[p->firstBlock] = p;
  }
  std::set<std::tuple<int64_t, int64_t, bool>> expected;
  for (const Volume& v : c.volumes) expected.emplace(v.first, v.sectors, !v.listed);
  EXPECT_EQ(found, expected) << "(first sector, sectors, lost) of the partitions the disk holds";

  for (const Volume& v : c.volumes) {
    SCOPED_TRACE(std::string(c.name) + ": " + v.kind + " at " + std::to_string(v.first));
    if (!byFirst.count(v.first)) continue;
    TRecoveryMounter mounter(nullptr);
    TFileSystemKind kind = fsNone;
    std::unique_ptr<TVolume> volume;
    ASSERT_TRUE(mounter.automount(byFirst[v.first], true, kind, volume, false));
    EXPECT_EQ(kind, v.fs) << FileSystemKindName(kind);
    ASSERT_NE(volume->RootItem(), nullptr);
    Tree ours;
    DumpOptions options;
    options.withData = v.oracle == Oracle::tree;
    dumpTree(volume->RootItem(), ours, options);
    switch (v.oracle) {
      case Oracle::fls:
        EXPECT_EQ(compareTrees(ours, flsFiles(image, v.first), {false, false, false, false}), "");
        break;
      case Oracle::tree:
        EXPECT_EQ(compareTrees(ours, manifestOfFolder(dir + "/tree"), {true, false, true, false}), "");
        break;
      case Oracle::empty:
        EXPECT_TRUE(ours.empty()) << ours.begin()->first;
        break;
    }
  }

  // A healthy disk without its table: nothing to warn about. (The raw
  // signature file is no part of a test build.)
  for (const auto& [level, text] : log.lines())
    if (c.cleanLog && (level == TLogLevel::ERROR || level == TLogLevel::WARNING) &&
        text.find("Cannot find resource (dezud") == std::string::npos)
      ADD_FAILURE() << text;
  ClearFileSystemRegistry();
}

const DiskCase kDisks[] = {
    {"mbr", "mbr", false,
     {{"fat16", 63, 49152, fsFAT, Oracle::fls},
      {"ntfs", 49224, 65536, fsNTFS, Oracle::fls},
      {"ext4", 118784, 65536, fsEXT, Oracle::fls},
      {"xfs", 184383, 81920, fsXFS, Oracle::tree},
      {"exfat", 268288, 32768, fsExFAT, Oracle::fls},
      {"fat32", 303112, 81920, fsFAT, Oracle::fls}}},
    // xorriso keeps a copy of its descriptors at the image's start and the
    // session's own 64 KiB in: one volume, of the 105 logical blocks the
    // descriptors give (the image is rounded up to 128).
    {"gpt", "gpt", false,
     {{"ufs", 2048, 49152, fsUFS, Oracle::tree},
      {"iso", 53256, 420, fsISO, Oracle::fls},
      {"reiser", 63488, 81920, fsReiser, Oracle::empty},
      {"jfs", 145408, 49152, fsJFS, Oracle::empty},
      {"ext4", 194568, 49152, fsEXT, Oracle::fls}}},
    // The new NTFS's metadata (boot sectors, $MFT at its start, $MFTMirr and
    // $LogFile in its middle, which is inside the old XFS) leaves the old
    // volumes' own first blocks: each is found again beside the new one.
    {"formatted", "formatted", false,
     {{"fat16", 63, 49152, fsFAT, Oracle::fls},
      {"ntfs", 2048, 391135, fsNTFS, Oracle::fls},
      {"ntfs", 49224, 65536, fsNTFS, Oracle::fls},
      {"ext4", 118784, 65536, fsEXT, Oracle::fls},
      {"xfs", 184383, 81920, fsXFS, Oracle::tree},
      {"exfat", 268288, 32768, fsExFAT, Oracle::fls},
      {"fat32", 303112, 81920, fsFAT, Oracle::fls}}},
    // The same disk as the program opens it, its new GPT read: the new NTFS
    // is the table's partition and is not offered again as a lost one.
    {"formattedWithItsNewTable", "formatted", true,
     {{"fat16", 63, 49152, fsFAT, Oracle::fls},
      {"ntfs", 2048, 391135, fsNTFS, Oracle::fls, true},
      {"ntfs", 49224, 65536, fsNTFS, Oracle::fls},
      {"ext4", 118784, 65536, fsEXT, Oracle::fls},
      {"xfs", 184383, 81920, fsXFS, Oracle::tree},
      {"exfat", 268288, 32768, fsExFAT, Oracle::fls},
      {"fat32", 303112, 81920, fsFAT, Oracle::fls}}},
    // Volumes formatted over as another kind in their partitions (ext4 as
    // FAT32, XFS as NTFS, NTFS as exFAT): the old volume's copies further in
    // survive, but a partition of its start opens the newer volume (named
    // "ext4", "xfs" or "NTFS ...", it was that volume offered twice): only
    // the newer one is offered.
    {"formattedOverAtTheSameStart", "refat", false,
     {{"fat32", 2048, 131072, fsFAT, Oracle::fls},
      {"ntfs", 135168, 819200, fsNTFS, Oracle::fls},
      {"exfat", 956423, 131072, fsExFAT, Oracle::fls}},
     false},
    // Disks whose tables are intact: each volume is the table's partition,
    // none is offered again as lost.
    {"mbrWithItsTable", "mbr-listed", true,
     {{"fat16", 63, 49152, fsFAT, Oracle::fls, true},
      {"ntfs", 49224, 65536, fsNTFS, Oracle::fls, true},
      {"ext4", 118784, 65536, fsEXT, Oracle::fls, true},
      {"xfs", 184383, 81920, fsXFS, Oracle::tree, true},
      {"exfat", 268288, 32768, fsExFAT, Oracle::fls, true},
      {"fat32", 303112, 81920, fsFAT, Oracle::fls, true}}},
    {"gptWithItsTable", "gpt-listed", true,
     {{"ufs", 2048, 49152, fsUFS, Oracle::tree, true},
      {"iso", 53256, 512, fsISO, Oracle::fls, true},
      {"reiser", 63488, 81920, fsReiser, Oracle::empty, true},
      {"jfs", 145408, 49152, fsJFS, Oracle::empty, true},
      {"ext4", 194568, 49152, fsEXT, Oracle::fls, true}}},
};

INSTANTIATE_TEST_SUITE_P(Disks, LostVolumesOfAWipedDisk, ::testing::ValuesIn(kDisks),
                         [](const ::testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

}  // namespace
