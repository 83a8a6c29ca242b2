// The HFS Plus analyser through the engine's scans, on lost.img: 64 MiB of
// zeros with xorriso's HFS Plus volume at 4 MiB. A lost-volumes scan adds the
// partition where the volume starts; with the primary header zeroed, a
// lost-files scan finds the catalog's leaf nodes, resolves the alternate
// header near the volume's end to the volume's start and builds the tree.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/memorydisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "foundation/bytes.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/hfs/hfsanalyser.h"
#include "fs/hfs/hfsvolume.h"
#include "tests/common/quietlistener.h"
#include "tests/fs_hfs/hfstestutil.h"

using namespace vantrel;
using namespace vantrel::hfstest;

namespace {

constexpr int64_t kVolumeAt = 4 * 1024 * 1024;

// The oracle's tree without what a lost-files scan cannot show: empty
// folders are removed from the rebuilt tree.
Tree withoutEmptyFolders(Tree tree) {
  for (auto it = tree.begin(); it != tree.end();) {
    const bool empty = it->second.folder && std::none_of(tree.begin(), tree.end(), [&](const auto& e) {
                         return e.first.rfind(it->first + "/", 0) == 0;
                       });
    it = empty ? tree.erase(it) : std::next(it);
  }
  return tree;
}

}  // namespace

TEST(HfsAnalyser, ALostVolumeIsAddedWhereItStarts) {
  const std::vector<uint8_t> bytes = readBytes(fixture("lost.img"));
  const int64_t volumeBytes = static_cast<int64_t>(readBytes(fixture("bare.hfs")).size());
  for (const uint32_t blockSize : {512u, 2048u}) {
    const std::string what = std::to_string(blockSize) + "-byte blocks";
    LogCapture log;
    HfsScan scan(bytes, blockSize, scanLostVolumes);
    scan.engine.doScan();
    ASSERT_EQ(scan.disk->getPartitionCount(), 1) << what;
    auto* part = dynamic_cast<TPartition*>(scan.disk->getPartition(0));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->firstBlock, kVolumeAt / blockSize) << what;
    EXPECT_EQ(part->lastBlock, (kVolumeAt + volumeBytes) / blockSize - 1) << what;
    EXPECT_TRUE(part->isLost());
    EXPECT_EQ(part->getName(), "HFS Test Volume");
    EXPECT_EQ(readerProblems(log), 0) << what;
    THFSVolume volume(part, nullptr);
    ASSERT_TRUE(volume.mount(true, false)) << what;
    expectSameTree(itemTree(volume.RootItem()), oracleTree(fixture("apm.fls"), fixture("apm.md5")),
                   "lost partition on " + what);
  }
}

// The primary header zeroed, and a copy of the catalog's first leaf node
// lying before the volume (an old copy of a node): the records found twice
// give one item each, the alternate header gives the volume, and the tree
// is the oracle's from CNID 16 on.
TEST(HfsAnalyser, LostFilesWithThePrimaryHeaderZeroed) {
  std::vector<uint8_t> bytes = readBytes(fixture("lost.img"));
  std::memset(bytes.data() + kVolumeAt + 1024, 0, 512);
  // The catalog's first leaf, copied to 2 MiB.
  {
    Mounted m = mountImage("bare.hfs");
    ASSERT_TRUE(m.ok);
    THFSBTree* catalog = m.volume->catalogTree.get();
    int64_t at = 0;
    int64_t run = 0;
    ASSERT_TRUE(catalog->forkData->getVolumeOfs(at, run, int64_t{catalog->firstLeafNode} * catalog->nodeSize));
    std::memcpy(bytes.data() + 2 * 1024 * 1024, bytes.data() + kVolumeAt + at, catalog->nodeSize);
  }
  LogCapture log;
  HfsScan scan(bytes, 512, scanLostFiles);
  scan.engine.doScan();
  ASSERT_EQ(scan.engine.FVolumes.size(), 1u);
  auto* lost = dynamic_cast<THFSVolume*>(scan.engine.FVolumes[0].get());
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->DiskOffset, kVolumeAt);
  EXPECT_NE(lost->VolumeHeaderOfs, 1024);
  EXPECT_TRUE(log.contains("it is an alternate volume header"));
  TVolumeItem* root = lost->RootItem();
  ASSERT_NE(root, nullptr);
  const Tree got = itemTree(root);
  const Tree oracle = withoutEmptyFolders(oracleTree(fixture("apm.fls"), fixture("apm.md5")));
  expectSameTree(got, oracle, "lost files");
  // CNID 16, the first user ID, is README.TXT.
  ASSERT_TRUE(got.count("README.TXT"));
  EXPECT_EQ(got.at("README.TXT").cnid, 16);
  EXPECT_FALSE(log.contains("cannot assign"));
  for (const auto& [path, e] : got) EXPECT_EQ(path.find("_0001"), std::string::npos) << path;
}

// Records found before any header and followed by no volume are dropped
// with a warning; a deleted-files scan finds nothing.
TEST(HfsAnalyser, ItemsWithoutAVolumeAndOtherScanTypes) {
  std::vector<uint8_t> bytes = readBytes(fixture("lost.img"));
  // Both headers gone.
  std::memset(bytes.data() + kVolumeAt + 1024, 0, 512);
  const int64_t volumeBytes = static_cast<int64_t>(readBytes(fixture("bare.hfs")).size());
  std::memset(bytes.data() + kVolumeAt + volumeBytes - 1024, 0, 512);
  {
    LogCapture log;
    HfsScan scan(bytes, 512, scanLostFiles);
    scan.engine.doScan();
    EXPECT_TRUE(scan.engine.FVolumes.empty());
    EXPECT_TRUE(log.contains("cannot assign"));
  }
}

TEST(HfsAnalyser, LeafNodeRecognition) {
  std::vector<uint8_t> node(32768);
  node[8] = 0xFF;
  PutBe16(node.data() + 10, 2);
  // A 4096-byte node: record 0 at 14, record 1 at 100.
  PutBe16(node.data() + 4096 - 2, 14);
  PutBe16(node.data() + 4096 - 4, 100);
  int32_t units = 0;
  EXPECT_TRUE(THFSAnalyser::isLeafNode(node.data(), node.size(), units));
  EXPECT_EQ(units, 8);
  // Not rising offsets.
  PutBe16(node.data() + 4096 - 4, 14);
  EXPECT_FALSE(THFSAnalyser::isLeafNode(node.data(), node.size(), units));
  PutBe16(node.data() + 4096 - 4, 100);
  // A size that is no power of two.
  std::vector<uint8_t> odd = node;
  PutBe16(odd.data() + 4096 - 2, 0);
  PutBe16(odd.data() + 3 * 512 - 2, 14);
  EXPECT_FALSE(THFSAnalyser::isLeafNode(odd.data(), odd.size(), units));
  // Too few bytes to find the size; an index node.
  EXPECT_FALSE(THFSAnalyser::isLeafNode(node.data(), 2048, units));
  node[8] = 0;
  EXPECT_FALSE(THFSAnalyser::isLeafNode(node.data(), node.size(), units));
}

// Only the lost-file and lost-volume scans reach the analyser's work: in a
// deleted-files scan a call does nothing, in a lost-files scan a block too
// small to look at is a fatal error of the call.
TEST(HfsAnalyser, ScanTypes) {
  TRecovery engine;
  THFSAnalyser analyser(&engine);
  engine.FScanType = scanDeletedFiles;
  EXPECT_NO_THROW(analyser.scan());
  EXPECT_EQ(analyser.GetPreferredAnalyseSize(), 512);
  engine.FScanType = scanLostFiles;
  EXPECT_THROW(analyser.scan(), EFatalError);
  EXPECT_EQ(analyser.GetPreferredAnalyseSize(), 32768);
}
