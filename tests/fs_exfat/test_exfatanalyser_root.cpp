// The exFAT analyser on volumes made by mkfs.exfat and filled through
// exfat-fuse (tests/fixtures/exfat_lost.sh, which needs root): a lost-volumes
// scan of a partitioned disk whose MBR is gone, and lost-files scans of
// volumes whose boot regions are gone, with The Sleuth Kit (fls and icat on
// the undamaged image) as the oracle of the rebuilt tree and its files; a
// cancelled and resumed scan ends with the same volumes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "disk/memorydisk.h"
#include "disk/rawfiledisk.h"
#include "engine/volumes.h"
#include "exfatscantestutil.h"
#include "foundation/stream.h"
#include "fs/exfat/exfatitems.h"
#include "tests/fs_fat/fattestutil.h"

using namespace vantrel;
using namespace vantrel::exfattest;
using vantrel::fattest::FlsEntry;
using vantrel::fattest::LogCapture;
using vantrel::fattest::PathEntry;
using vantrel::fattest::TempDir;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new fattest::UtcEnvironment);

std::vector<uint8_t> fileBytes(const std::string& path) {
  const std::string s = fattest::readFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::unique_ptr<TDisk> memoryDisk(std::vector<uint8_t> bytes) {
  auto d = std::make_unique<TMemoryDisk>(std::move(bytes));
  d->setWhole(true);
  return d;
}

// Both boot regions (main and backup, sectors 0-23) zeroed.
std::vector<uint8_t> withoutBootRegions(std::vector<uint8_t> bytes) {
  std::fill(bytes.begin(), bytes.begin() + 24 * 512, 0);
  return bytes;
}

std::string itemData(TVolumeItem& item) {
  TMemoryStream out;
  EXPECT_TRUE(item.SaveFileToStream(out));
  return out.text();
}

class ExfatLost : public ScriptImagesTest {
 protected:
  void SetUp() override { useScript("exfat_lost.sh"); }
};

struct LostCase {
  const char* image;
  const char* label;
  int32_t clusterSize;
  bool bitmapFound;  // the bitmap's sectors are mostly set bits and follow the FAT at the size it has
};
const LostCase kLostCases[] = {
    {"lost4k.img", "LOST4K", 4096, true},
    {"lost32k.img", "LOST32K", 32768, false},
};
void PrintTo(const LostCase& c, std::ostream* os) { *os << c.image; }

class ExfatLostFiles : public ExfatLost, public ::testing::WithParamInterface<LostCase> {};

}  // namespace

// The MBR of a partitioned disk is zeroed: the lost-volumes scan finds the
// exFAT volume at 1 MiB as one lost partition over all of its sectors (its
// backup boot sector is no second volume), and the partition mounts.
TEST_F(ExfatLost, LostVolumesScanAddsOnePartitionOverTheWholeVolume) {
  std::vector<uint8_t> bytes = fileBytes(image("part.img"));
  ASSERT_EQ(bytes.size(), 40u << 20);
  std::fill(bytes.begin(), bytes.begin() + 512, 0);
  LogCapture log;
  auto disk = memoryDisk(std::move(bytes));
  TDisk* base = disk.get();
  ExfatScan scan(std::move(disk), scanLostVolumes, plan_);
  scan.run();
  ASSERT_EQ(base->getPartitionCount(), 1);
  auto* p = dynamic_cast<TPartition*>(base->getPartition(0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->firstBlock, 2048);
  EXPECT_EQ(p->lastBlock, 2048 + 61440 - 1);
  EXPECT_TRUE((p->getFlags() & dfisLost) != 0);
  EXPECT_EQ(p->getName(), "PARTVOL");
  EXPECT_TRUE(log.has(TLogLevel::INFO, "adding lost volume at block: 2048"));
  EXPECT_GE(scan.listener.diskListChanges, 1);
  TExFATVolume volume(p, nullptr, nullptr);
  ASSERT_TRUE(volume.mount(true, true));
  std::map<std::string, TVolumeItem*> items;
  collectOpened(volume.RootItem(), "", items);
  ASSERT_EQ(items.count("top.txt"), 1u);
  EXPECT_EQ(itemData(*items.at("top.txt")), "top\n");
}

// Both boot regions are gone: the lost-files scan finds the FAT, the up-case
// table, the root's entries (and, where the volume is mostly full, the
// bitmap run) and rebuilds one volume named after the label with the cluster
// size mkfs.exfat was given. Its tree holds exactly the paths fls lists for
// the undamaged image, each once (the folder of 70 files spans clusters that
// are not adjacent), and every file saves as icat reads it.
TEST_P(ExfatLostFiles, RebuiltTreeEqualsFlsAndFilesSaveIdentical) {
  const LostCase& c = GetParam();
  const std::string path = image(c.image);
  LogCapture log;
  ExfatScan scan(memoryDisk(withoutBootRegions(fileBytes(path))), scanLostFiles, plan_);
  scan.run();
  EXPECT_EQ(scan.engine.getFatalErrorCounter(), 0);
  EXPECT_TRUE(log.contains("exFAT begin at block="));
  EXPECT_TRUE(log.contains("RootHeapFound: new exFAT volume \"" + std::string(c.label) + "\""));
  EXPECT_EQ(log.contains("potential exFAT bitmap found"), c.bitmapFound);
  const std::vector<TVolumeItem*> roots = scan.volumeRoots();
  ASSERT_EQ(roots.size(), 1u) << ::testing::PrintToString(scan.dump());
  TVolumeItem* root = roots[0];
  EXPECT_EQ(root->Name, c.label);
  EXPECT_TRUE(root->isLost());
  auto* volume = dynamic_cast<TExFATVolume*>(root->volume);
  ASSERT_NE(volume, nullptr);
  EXPECT_TRUE(volume->hasFlag(flag_fsreconstructed));
  EXPECT_EQ(volume->getAllocBlockSize(), c.clusterSize);
  EXPECT_EQ(volume->superBlock->ClusterSize, static_cast<uint32_t>(c.clusterSize));
  if (c.bitmapFound) {
    EXPECT_GT(volume->bitmapOfs, 0);
  }

  std::map<std::string, TVolumeItem*> tree;
  collectOpened(root, "", tree);
  std::map<std::string, PathEntry> ours;
  for (const auto& [p, item] : tree)
    ours[p] = {item->isContainer(), item->isDeleted(), item->isContainer() ? 0 : item->getFileSize()};
  const std::map<std::string, FlsEntry> fls = fattest::runFls(path);
  std::map<std::string, PathEntry> theirs;
  for (const auto& [p, e] : fls) theirs[p] = {e.folder, e.deleted, e.folder ? 0 : e.size};
  EXPECT_TRUE(ours == theirs) << fattest::pathDifferences(ours, theirs);
  ASSERT_EQ(tree.count("MANY/late file 70.txt"), 1u);

  int compared = 0;
  for (const auto& [p, entry] : fls) {
    if (entry.folder || entry.deleted || !tree.count(p)) continue;
    SCOPED_TRACE(p);
    std::string expected;
    std::string err;
    ASSERT_EQ(fattest::runProgram({"icat", path, std::to_string(entry.inode)}, expected, &err), 0) << err;
    EXPECT_TRUE(itemData(*tree.at(p)) == expected);
    ++compared;
  }
  EXPECT_GE(compared, 75);
}

INSTANTIATE_TEST_SUITE_P(ClusterSizes, ExfatLostFiles, ::testing::ValuesIn(kLostCases),
                         [](const ::testing::TestParamInfo<LostCase>& info) {
                           return std::to_string(info.param.clusterSize / 1024) + "K";
                         });

// A volume of 16 KiB clusters whose one folder lies right after the root and
// spans clusters between its files': the deleted-files scan of the healthy
// image and the lost-files scan of the image without its boot regions both
// take the volume's own cluster size, so the tree is fls's path for path.
// Before, half the size put the folder's first cluster on the root's entries
// and won, and the folder's files came out as orphans, the root's file inside
// the folder.
TEST_F(ExfatLost, OneFolderAfterTheRootKeepsTheClusterSize) {
  const std::string path = image("few16k.img");
  const std::map<std::string, PathEntry> theirs = fattest::pathTable(fattest::runFls(path));
  ASSERT_GT(theirs.size(), 300u);
  for (const TScanType type : {scanDeletedFiles, scanLostFiles}) {
    SCOPED_TRACE(type == scanDeletedFiles ? "deleted files" : "lost files");
    std::vector<uint8_t> bytes = fileBytes(path);
    if (type == scanLostFiles) bytes = withoutBootRegions(std::move(bytes));
    ExfatScan scan(memoryDisk(std::move(bytes)), type, plan_);
    scan.run();
    const std::vector<TVolumeItem*> roots = scan.volumeRoots();
    ASSERT_EQ(roots.size(), 1u) << ::testing::PrintToString(scan.dump());
    auto* volume = dynamic_cast<TExFATVolume*>(roots[0]->volume);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->getAllocBlockSize(), 16384);
    std::map<std::string, TVolumeItem*> tree;
    collectOpened(roots[0], "", tree);
    std::map<std::string, PathEntry> ours;
    for (const auto& [p, item] : tree)
      ours[p] = {item->isContainer(), item->isDeleted(), item->isContainer() ? 0 : item->getFileSize()};
    EXPECT_TRUE(ours == theirs) << fattest::pathDifferences(ours, theirs);
    ASSERT_EQ(tree.count("BIG/a file with a longer name number 300.txt"), 1u);
    EXPECT_EQ(itemData(*tree.at("BIG/a file with a longer name number 300.txt")), "big 300\n");
  }
}

// A lost-files scan cancelled after the root's entries and resumed by a new
// engine from its session ends with the volumes of an uninterrupted scan.
TEST_F(ExfatLost, CancelledAndResumedLostFilesScanGivesTheSameVolumes) {
  const std::vector<uint8_t> bytes = withoutBootRegions(fileBytes(image("lost4k.img")));
  TempDir sessions;
  auto runOnce = [&](bool sessionsOn, bool resume) {
    ExfatScan scan(memoryDisk(bytes), scanLostFiles, plan_);
    if (sessionsOn) scan.useSessions(resume, sessions.path);
    scan.run();
    std::map<std::string, TVolumeItem*> tree;
    for (TVolumeItem* r : scan.volumeRoots()) collectOpened(r, r->Name, tree);
    std::vector<std::string> lines;
    for (const auto& [p, item] : tree)
      lines.push_back(p + " " + std::to_string(item->getFileSize()) + " " + std::to_string(item->fStatus));
    return lines;
  };
  const std::vector<std::string> reference = runOnce(false, false);
  ASSERT_GT(reference.size(), 70u);
  // Cancelled at 8 MiB: the root run and the folders' first clusters lie behind.
  plan_.cancelAt = 8 << 20;
  plan_.firstOffset = -1;
  runOnce(true, false);
  EXPECT_LT(plan_.lastOffset, 9 << 20);
  plan_.firstOffset = -1;
  const std::vector<std::string> resumed = runOnce(true, true);
  EXPECT_GE(plan_.firstOffset, 8 << 20);
  EXPECT_EQ(resumed, reference);
}

// A lost-volumes scan cancelled after it found the volume: the resumed scan
// puts the stored partition on the disk again and does not add it twice.
TEST_F(ExfatLost, ResumedLostVolumesScanKeepsItsPartition) {
  std::vector<uint8_t> bytes = fileBytes(image("part.img"));
  std::fill(bytes.begin(), bytes.begin() + 512, 0);
  TempDir sessions;
  auto runOnce = [&](bool resume) {
    auto disk = memoryDisk(bytes);
    TDisk* base = disk.get();
    ExfatScan scan(std::move(disk), scanLostVolumes, plan_);
    scan.useSessions(resume, sessions.path);
    scan.run();
    std::vector<std::pair<int64_t, int64_t>> found;
    for (int32_t i = 0; i < base->getPartitionCount(); ++i)
      if (auto* p = dynamic_cast<TPartition*>(base->getPartition(i))) found.push_back({p->firstBlock, p->lastBlock});
    return found;
  };
  const std::vector<std::pair<int64_t, int64_t>> expected = {{2048, 2048 + 61440 - 1}};
  plan_.cancelAt = (1 << 20) + 64 * 512;
  EXPECT_EQ(runOnce(false), expected);
  EXPECT_LT(plan_.lastOffset, (1 << 20) + 1024 * 512);
  plan_.firstOffset = -1;
  LogCapture log;
  EXPECT_EQ(runOnce(true), expected);
  EXPECT_GT(plan_.firstOffset, (1 << 20) + 64 * 512);
  EXPECT_FALSE(log.contains("adding lost volume at block"));
}

// The root's entries of "Level One" are overwritten as well: its folder is an
// orphaned run, whose entries go under "exFAT_" + the translation of
// "OrphanedFolders" (marked lost) with everything below them, path for path
// as fls lists them under "Level One"; the rest of the tree is untouched.
TEST_F(ExfatLost, OrphanedRunsGoUnderTheOrphanFolder) {
  const std::string path = image("lost4k.img");
  std::vector<uint8_t> bytes = withoutBootRegions(fileBytes(path));
  std::string nameEntry = std::string("\xC1\x00", 2);
  for (char ch : std::string("Level One")) nameEntry += std::string{ch, '\0'};
  const std::string text(bytes.begin(), bytes.end());
  const size_t at = text.find(nameEntry);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(at % 32, 0u);
  ASSERT_EQ(bytes[at - 64], 0x85);
  ASSERT_EQ(bytes[at - 32], 0xC0);
  for (size_t e = at - 64; e <= at; e += 32) bytes[e] = 0x7F;
  ExfatScan scan(memoryDisk(std::move(bytes)), scanLostFiles, plan_);
  scan.run();
  const std::vector<TVolumeItem*> roots = scan.volumeRoots();
  ASSERT_EQ(roots.size(), 1u);
  std::map<std::string, TVolumeItem*> tree;
  collectOpened(roots[0], "", tree);
  const std::string orphans = "exFAT_OrphanedFolders";
  ASSERT_EQ(tree.count(orphans), 1u) << ::testing::PrintToString(scan.dump());
  EXPECT_TRUE(tree.at(orphans)->isContainer());
  EXPECT_TRUE(tree.at(orphans)->isDeleted());
  EXPECT_TRUE(tree.at(orphans + "/Level Two")->isLost());

  std::map<std::string, PathEntry> ours;
  for (const auto& [p, item] : tree)
    ours[p] = {item->isContainer(), item->isDeleted(), item->isContainer() ? 0 : item->getFileSize()};
  std::map<std::string, PathEntry> theirs;
  for (const auto& [p, e] : fattest::runFls(path)) {
    if (p == "Level One") continue;
    const std::string moved = p.rfind("Level One/", 0) == 0 ? orphans + p.substr(9) : p;
    theirs[moved] = {e.folder, e.deleted, e.folder ? 0 : e.size};
  }
  theirs[orphans] = {true, true, 0};
  EXPECT_TRUE(ours == theirs) << fattest::pathDifferences(ours, theirs);
  EXPECT_EQ(itemData(*tree.at(orphans + "/Level Two/deep.txt")), "deep\n");
}

// A deleted-files scan of the undamaged volume goes in blocks of a cluster
// (32 KiB, and 32 MiB, the largest exFAT has) from the mounted volume's start;
// the analyser looks at every sector of them and rebuilds the same tree as
// from single sectors, with the deleted entries among it, path for path as
// fls lists them; the log holds no ERROR or WARNING line.
TEST_F(ExfatLost, DeletedFilesScanInClusterBlocksRebuildsTheSameTree) {
  struct Case {
    const char* image;
    const char* label;
    int32_t clusterSize;
  };
  for (const Case& c : {Case{"lost32k.img", "LOST32K", 32768}, Case{"lost32m.img", "LOST32M", 32 << 20}}) {
    SCOPED_TRACE(c.image);
    const std::string path = image(c.image);
    auto disk = std::make_unique<TRawFileDisk>(path, 512);
    ASSERT_TRUE(disk->open(false));
    fattest::ProgramResources resources;
    LogCapture log;
    ExfatScan scan(std::move(disk), scanDeletedFiles, plan_);
    scan.run();
    EXPECT_EQ(scan.engine.scanEngineBlockSize, c.clusterSize);
    EXPECT_EQ(scan.engine.getRootItem()->Name, "Deleted");
    const std::vector<TVolumeItem*> roots = scan.volumeRoots();
    ASSERT_EQ(roots.size(), 1u) << ::testing::PrintToString(scan.dump());
    EXPECT_EQ(roots[0]->Name, c.label);
    EXPECT_EQ(roots[0]->volume->getAllocBlockSize(), c.clusterSize);
    std::map<std::string, TVolumeItem*> tree;
    collectOpened(roots[0], "", tree);
    std::map<std::string, PathEntry> ours;
    for (const auto& [p, item] : tree)
      ours[p] = {item->isContainer(), item->isDeleted(), item->isContainer() ? 0 : item->getFileSize()};
    std::map<std::string, PathEntry> theirs;
    for (const auto& [p, e] : fattest::runFls(path)) theirs[p] = {e.folder, e.deleted, e.folder ? 0 : e.size};
    EXPECT_TRUE(ours == theirs) << fattest::pathDifferences(ours, theirs);
    ASSERT_EQ(tree.count("Gone Folder/inner.txt"), 1u);
    EXPECT_EQ(itemData(*tree.at("Gone Folder/inner.txt")), "inner\n");
    ASSERT_EQ(tree.count("gone.bin"), 1u);
    EXPECT_TRUE(tree.at("gone.bin")->isDeleted());
    EXPECT_TRUE(itemData(*tree.at("gone.bin")) == fattest::readFile(image("gone.bin")));
    const std::string problems = fattest::problemLines(log);
    EXPECT_TRUE(problems.empty()) << problems;
  }
}
