// The ISO 9660 analyser through the engine's scans, on joliet.iso stored from
// block 1000 of a disk (tests/fixtures/iso_fixtures.sh): a lost-volumes scan
// adds the partition where the volume starts, and that of a disc of two
// sessions reads the second; with the primary descriptor
// zeroed, a lost-files scan puts the entries under their folders and the
// rest under "ISO_..." orphan folders named after their directory's extent.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/memorydisk.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/iso/isoanalyser.h"
#include "fs/iso/isovolume.h"
#include "tests/common/quietlistener.h"
#include "tests/fs_iso/isobuilder.h"
#include "tests/fs_iso/isotestutil.h"

using namespace vantrel;
using namespace vantrel::isotest;

namespace {

const auto* const kUtc = ::testing::AddGlobalTestEnvironment(new UtcEnvironment);

struct IsoScan {
  IsoScan(std::vector<uint8_t> bytes, uint32_t blockSize, TScanType type)
      : disk(std::make_unique<TMemoryDisk>(std::move(bytes), blockSize)) {
    ClearFileSystemRegistry();
    // As the program does: the exFAT reader gives the scan its volume when nothing mounts.
    exfatvolume::registerFS();
    isovolume::registerFS();
    disk->setWhole(true);
    engine.setListener(&listener);
    EXPECT_TRUE(engine.setDisk(disk.get()));
    engine.FAvailableFileSystems = FileSystemBit(fsISO);
    engine.FScanType = type;
  }
  ~IsoScan() {
    engine.setDisk(nullptr);
    engine.setListener(nullptr);
    ClearFileSystemRegistry();
  }
  vantrel::testing::QuietListener listener;
  std::unique_ptr<TMemoryDisk> disk;
  TRecovery engine;
};

// The root of joliet.iso's Joliet tree and of its primary tree.
struct Roots {
  int64_t joliet = 0;
  int64_t primary = 0;
};
Roots isoRoots() {
  Roots r;
  TMemoryDisk disk(readBytes(fixture("joliet.iso")), 2048);
  TISOVolume volume(&disk, nullptr, nullptr);
  EXPECT_TRUE(volume.mount(false, false));
  r.joliet = volume.rootExtent;
  const std::vector<uint8_t> pvd(disk.bytes().begin() + 16 * 2048, disk.bytes().begin() + 17 * 2048);
  r.primary = Get32(pvd.data() + 156 + 2);
  return r;
}

}  // namespace

TEST(IsoAnalyser, ALostVolumeIsAddedWhereItStarts) {
  const std::vector<uint8_t> bytes = readBytes(fixture("at1000.img"));
  const int64_t isoBytes = static_cast<int64_t>(readBytes(fixture("joliet.iso")).size());
  const Tree oracle = folderTree(fixture("joliet.x"));
  for (const uint32_t blockSize : {2048u, 512u}) {
    LogCapture log;
    IsoScan scan(bytes, blockSize, scanLostVolumes);
    scan.engine.doScan();
    TDisk* base = scan.disk.get();
    const std::string what = std::to_string(blockSize) + "-byte blocks";
    ASSERT_EQ(base->getPartitionCount(), 1) << what;
    auto* part = dynamic_cast<TPartition*>(base->getPartition(0));
    ASSERT_NE(part, nullptr);
    const int64_t perIso = 2048 / blockSize;
    EXPECT_EQ(part->firstBlock, 1000 * perIso) << what;
    EXPECT_EQ(part->lastBlock, 1000 * perIso + isoBytes / blockSize - 1) << what;
    EXPECT_TRUE(part->isLost());
    EXPECT_EQ(part->getName(), "Vantrel ISO Joli");
    EXPECT_EQ(part->getFileSystemOffset(), 0);
    EXPECT_EQ(scan.listener.diskListChanges, 1) << what;
    EXPECT_EQ(readerProblems(log), 0) << what << "\n" << log.dump();
    // The partition mounts, and reads as osirrox extracts the image.
    TISOVolume volume(part, nullptr, nullptr);
    ASSERT_TRUE(volume.mount(true, false)) << what;
    expectSameTree(itemTree(volume.RootItem()), oracle, "lost partition on " + what);
  }
}

// Positions of the scan: a volume claiming more blocks than the disk has ends
// with the disk; one whose root is found by its number from the disk's start
// (a multi-session disc) starts at block 0, its descriptors further on; an
// identifier in the first 16 blocks is no volume.
TEST(IsoAnalyser, LostVolumeGeometry) {
  // A volume of 40 logical blocks whose descriptors lie at block 16 + 10.
  auto makeDisk = [](bool absolute, int64_t claimBlocks) {
    IsoBuilder b(60);
    const int64_t at = 10;  // the session's (or volume's) first block
    const uint32_t root = static_cast<uint32_t>(absolute ? at + 20 : 20);
    b.descriptor(at + 16, 1, "GEOMETRY", root, 2048);
    both32(b.sector(at + 16) + 80, static_cast<uint32_t>(claimBlocks));
    b.terminator(at + 17);
    b.directory(at + 20, {selfRecord(root, 2048), parentRecord(root, 2048)});
    b.put(3, std::string("\x01" "CD001", 6));  // an identifier in the first blocks
    return b.img;
  };
  struct Case {
    const char* what;
    bool absolute;
    int64_t claim;
    int64_t first;
    int64_t last;
    int64_t fsOffset;
  } cases[] = {
      {"numbered from its own start", false, 40, 10, 49, 0},
      {"longer than the disk", false, 400, 10, 59, 0},
      {"numbered from the disk's start", true, 50, 0, 49, 10 * 2048},
  };
  for (const Case& c : cases) {
    LogCapture log;
    IsoScan scan(makeDisk(c.absolute, c.claim), 2048, scanLostVolumes);
    scan.engine.doScan();
    ASSERT_EQ(scan.disk->getPartitionCount(), 1) << c.what << "\n" << log.dump();
    auto* part = dynamic_cast<TPartition*>(scan.disk->getPartition(0));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->firstBlock, c.first) << c.what;
    EXPECT_EQ(part->lastBlock, c.last) << c.what;
    EXPECT_EQ(part->getFileSystemOffset(), c.fsOffset) << c.what;
    TISOVolume volume(part, nullptr, nullptr);
    EXPECT_TRUE(volume.mount(true, false)) << c.what;
  }
}

// A disc of two sessions as genisoimage -M and cdrecord -multi make it: the
// second session's descriptor counts only the session's own blocks as the
// volume's size, though its blocks are numbered from the disc's start. The
// scan takes the second session for the disc's volume, as long as the disc,
// and the volume reads as osirrox extracts that session: the file it adds,
// the one it replaces, the ones it keeps.
TEST(IsoAnalyser, LaterSessionOfGenisoimage) {
  const std::vector<uint8_t> bytes = readBytes(fixture("gsession.img"));
  const Tree oracle = folderTree(fixture("gsession.x"));
  ASSERT_TRUE(oracle.count("new.txt"));
  for (const uint32_t blockSize : {2048u, 512u}) {
    const std::string what = std::to_string(blockSize) + "-byte blocks";
    LogCapture log;
    IsoScan scan(bytes, blockSize, scanLostVolumes);
    scan.engine.doScan();
    ASSERT_EQ(scan.disk->getPartitionCount(), 1) << what;
    auto* part = dynamic_cast<TPartition*>(scan.disk->getPartition(0));
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->firstBlock, 0) << what;
    EXPECT_EQ(part->lastBlock, static_cast<int64_t>(bytes.size()) / blockSize - 1) << what;
    EXPECT_EQ(part->getFileSystemOffset(), 400 * 2048) << what;
    TISOVolume volume(part, nullptr, nullptr);
    ASSERT_TRUE(volume.mount(true, false)) << what;
    EXPECT_EQ(volume.volumeSpaceSize, static_cast<int64_t>(bytes.size()) / 2048) << what;
    expectSameTree(itemTree(volume.RootItem()), oracle, "second session on " + what);
    EXPECT_EQ(readerProblems(log), 0) << what << "\n" << log.dump();
  }
}

// With the primary descriptor zeroed nothing mounts; the directories found
// on the disk rebuild both trees of the image (the primary and the Joliet
// one) in one lost volume: every entry under the folder it was found in,
// the entries of each root in the orphan folder named after its extent.
// With the descriptors intact the same holds: the Joliet descriptor names
// the Joliet tree's root, and the primary tree keeps its ISO names.
TEST(IsoAnalyser, LostFilesWithThePrimaryDescriptorZeroedOrIntact) {
  const Roots roots = isoRoots();
  const Tree oracle = folderTree(fixture("joliet.x"));
  for (const bool zeroed : {true, false})
  for (const uint32_t blockSize : {2048u, 512u}) {
    std::vector<uint8_t> bytes = readBytes(fixture("at1000.img"));
    if (zeroed) std::memset(bytes.data() + (1000 + 16) * 2048, 0, 2048);
    const std::string what =
        std::to_string(blockSize) + "-byte blocks, descriptors " + (zeroed ? "zeroed" : "intact");
    LogCapture log;
    IsoScan scan(bytes, blockSize, scanLostFiles);
    scan.engine.doScan();
    ASSERT_EQ(scan.engine.FVolumes.size(), 1u) << what;
    TVolume* lost = scan.engine.FVolumes[0].get();
    EXPECT_EQ(lost->DiskOffset, 1000 * 2048) << what;
    TVolumeItem* root = lost->RootItem();
    ASSERT_NE(root, nullptr);
    TVolumeItem* orphans = root->findChild("ISO_OrphanedFolders");
    ASSERT_NE(orphans, nullptr) << what;
    // The two roots, and nothing else, are orphaned.
    std::vector<std::string> names;
    for (uint32_t i = 0; i < orphans->children.count(); ++i) names.push_back(orphans->children.get(i)->Name);
    std::sort(names.begin(), names.end());
    std::vector<std::string> want = {"Extent " + std::to_string(roots.joliet), "Extent " + std::to_string(roots.primary)};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want) << what;
    EXPECT_EQ(root->children.count(), 1u) << what;
    // The Joliet tree, path for path, bytes and times included.
    TVolumeItem* joliet = orphans->findChild("Extent " + std::to_string(roots.joliet));
    ASSERT_NE(joliet, nullptr);
    expectSameTree(itemTree(joliet), oracle, "lost Joliet tree on " + what);
    // The primary tree has the same files under their ISO names.
    TVolumeItem* primary = orphans->findChild("Extent " + std::to_string(roots.primary));
    ASSERT_NE(primary, nullptr);
    std::map<std::string, TVolumeItem*> items;
    collect(primary, "", items);
    EXPECT_TRUE(items.count("DOCS/DEEP/DEEPER/LEAF.BIN")) << what;
    EXPECT_EQ(items.size(), oracle.size()) << what;
    EXPECT_EQ(readerProblems(log), 0) << what << "\n" << log.dump();
  }
}

// A Joliet root whose every name starts with a character above U+00FF
// (cjkroot.iso) has no record that tells its names are UCS-2. With the
// primary descriptor zeroed nothing mounts, and the Joliet descriptor after
// it names that root: the lost Joliet tree reads as osirrox extracts it.
TEST(IsoAnalyser, AJolietRootOfNamesBeyondLatin1WithThePrimaryDescriptorZeroed) {
  std::vector<uint8_t> bytes = readBytes(fixture("cjkroot.iso"));
  int64_t jolietRoot = 0;
  {
    TMemoryDisk disk(bytes, 2048);
    TISOVolume volume(&disk, nullptr, nullptr);
    ASSERT_TRUE(volume.mount(false, false));
    ASSERT_TRUE(volume.jolietNames);
    jolietRoot = volume.rootExtent;
  }
  std::memset(bytes.data() + 16 * 2048, 0, 2048);
  const Tree oracle = folderTree(fixture("cjkroot.x"));
  ASSERT_EQ(oracle.size(), 3u);
  for (const uint32_t blockSize : {2048u, 512u}) {
    const std::string what = std::to_string(blockSize) + "-byte blocks";
    LogCapture log;
    IsoScan scan(bytes, blockSize, scanLostFiles);
    scan.engine.doScan();
    ASSERT_EQ(scan.engine.FVolumes.size(), 1u) << what;
    TVolumeItem* orphans = scan.engine.FVolumes[0]->RootItem()->findChild("ISO_OrphanedFolders");
    ASSERT_NE(orphans, nullptr) << what;
    TVolumeItem* joliet = orphans->findChild("Extent " + std::to_string(jolietRoot));
    ASSERT_NE(joliet, nullptr) << what;
    expectSameTree(itemTree(joliet), oracle, "lost Joliet tree on " + what);
    EXPECT_EQ(readerProblems(log), 0) << what << "\n" << log.dump();
  }
}

// Directories of two images open two lost volumes; a directory whose parent
// was not found keeps its entries under its own extent.
TEST(IsoAnalyser, TwoImagesGiveTwoLostVolumes) {
  std::vector<uint8_t> first = readBytes(fixture("primary.iso"));
  std::vector<uint8_t> second = readBytes(fixture("xorriso.iso"));
  std::memset(first.data() + 16 * 2048, 0, 2048);
  std::memset(second.data() + 16 * 2048, 0, 2048);
  std::vector<uint8_t> bytes(64 * 2048, 0);
  bytes.insert(bytes.end(), first.begin(), first.end());
  const int64_t secondAt = static_cast<int64_t>(bytes.size());
  bytes.insert(bytes.end(), second.begin(), second.end());
  IsoScan scan(bytes, 2048, scanLostFiles);
  scan.engine.doScan();
  ASSERT_EQ(scan.engine.FVolumes.size(), 2u);
  EXPECT_EQ(scan.engine.FVolumes[0]->DiskOffset, 64 * 2048);
  EXPECT_EQ(scan.engine.FVolumes[1]->DiskOffset, secondAt);
  const Tree oracle = folderTree(fixture("primary.x"));
  TVolumeItem* orphans = scan.engine.FVolumes[0]->RootItem()->findChild("ISO_OrphanedFolders");
  ASSERT_NE(orphans, nullptr);
  ASSERT_EQ(orphans->children.count(), 1u);
  expectSameTree(itemTree(orphans->children.get(0)), oracle, "first image");
}

// A hybrid image as Debian's installer images are made (xorriso
// -isohybrid-gpt-basdat), on a device of 512-byte sectors such as the stick
// it is written to: its GPT's first partition holds the volume from block 0
// up to the backup table at the image's end, which the volume's size counts.
// The lost-volumes scan after the table was read finds the volume in that
// partition and offers it no second time; the partitions are those xorriso
// reports, the first reads as osirrox extracts the image. Without the backup
// header at the volume's end the partition is shorter than the volume for no
// known reason, and the volume is offered as a lost one of its own.
TEST(IsoAnalyser, AHybridImagesGptPartitionIsItsVolume) {
  std::vector<std::pair<int64_t, int64_t>> reported;  // xorriso's "GPT start and size"
  std::istringstream lines(readText(fixture("hybrid.sa")));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("GPT start and size", 0) != 0) continue;
    std::istringstream fields(line.substr(line.find(':') + 1));
    int64_t n = 0, start = 0, size = 0;
    fields >> n >> start >> size;
    reported.emplace_back(start, size);
  }
  ASSERT_EQ(reported.size(), 2u);
  const Tree oracle = folderTree(fixture("hybrid.x"));
  ASSERT_TRUE(oracle.count("readme.txt"));
  for (const bool backupHeader : {true, false}) {
    SCOPED_TRACE(backupHeader ? "backup header kept" : "backup header zeroed");
    std::vector<uint8_t> bytes = readBytes(fixture("hybrid.iso"));
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()) + bytes.size() - 512, 8), "EFI PART");
    if (!backupHeader) std::memset(bytes.data() + bytes.size() - 512, 0, 512);
    LogCapture log;
    IsoScan scan(bytes, 512, scanLostVolumes);
    scan.disk->scanForPartitions();
    std::vector<std::pair<int64_t, int64_t>> listed;
    for (int32_t i = 0; i < scan.disk->getPartitionCount(); ++i) {
      auto* p = dynamic_cast<TPartition*>(scan.disk->getPartition(i));
      ASSERT_NE(p, nullptr);
      listed.emplace_back(p->firstBlock, p->lastBlock - p->firstBlock + 1);
    }
    EXPECT_EQ(listed, reported);
    scan.engine.doScan();
    std::vector<std::pair<int64_t, int64_t>> lost;
    for (int32_t i = 0; i < scan.disk->getPartitionCount(); ++i) {
      auto* p = dynamic_cast<TPartition*>(scan.disk->getPartition(i));
      if (p && p->isLost()) lost.emplace_back(p->firstBlock, p->lastBlock - p->firstBlock + 1);
    }
    if (backupHeader) {
      EXPECT_TRUE(lost.empty()) << "offered again as lost from block " << lost.front().first;
    } else {
      const std::vector<std::pair<int64_t, int64_t>> whole = {{0, static_cast<int64_t>(bytes.size()) / 512}};
      EXPECT_EQ(lost, whole);
    }
    TISOVolume volume(scan.disk->getPartition(0), nullptr, nullptr);
    ASSERT_TRUE(volume.mount(true, false));
    EXPECT_EQ(volume.Name, "HYBRID_GPT");
    expectSameTree(itemTree(volume.RootItem()), oracle, "the GPT's first partition");
    EXPECT_EQ(readerProblems(log), 0) << log.dump();
  }
}

namespace {

// The sticks of tests/fixtures/iso_sticks.sh.
std::string stickFixture(const std::string& name) {
  return scriptFixtureDir("iso_sticks.sh", "iso_sticks") + "/" + name;
}

// The partitions mmls lists ("start length" lines) and those the disk lists
// or a scan found, in 512-byte sectors.
using Extents = std::vector<std::pair<int64_t, int64_t>>;
Extents mmlsExtents(const std::string& name) {
  Extents out;
  std::istringstream lines(readText(stickFixture(name)));
  for (int64_t start = 0, length = 0; lines >> start >> length;) out.emplace_back(start, length);
  return out;
}
Extents diskExtents(TDisk* disk, bool lost) {
  Extents out;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    auto* p = dynamic_cast<TPartition*>(disk->getPartition(i));
    if (p && p->isLost() == lost) out.emplace_back(p->firstBlock, p->lastBlock - p->firstBlock + 1);
  }
  return out;
}

}  // namespace

// A USB stick written from an installer image as Ubuntu's are made
// (xorriso -partition_offset 16, the EFI image appended as a GPT partition):
// its partitions are the GPT's, as mmls lists them, and the first holds the
// volume osirrox extracts. The same stick partitioned again with an MBR and
// formatted FAT32 keeps the image's GPT header in sector 1 beside an MBR
// without a protective entry: the MBR is the table in use (the kernel,
// sfdisk and mmls read it), and the image's volume beneath is found by the
// lost-volumes scan from sector 0 with the tree osirrox extracts from the
// stick. Before, the stale GPT's partitions were listed and the stick's own
// FAT32 volume was offered only as a lost one.
TEST(IsoAnalyser, AnInstallerStickAndTheSameStickPartitionedAgain) {
  for (const std::string name : {"installer", "stick"}) {
    SCOPED_TRACE(name);
    const bool installer = name == "installer";
    const Tree oracle = folderTree(stickFixture(name + ".x"));
    ASSERT_TRUE(oracle.count("pool/main/libpkg-300_1.0_amd64.deb"));
    LogCapture log;
    IsoScan scan(readBytes(stickFixture(installer ? "installer.iso" : "stick.img")), 512, scanLostVolumes);
    scan.disk->scanForPartitions();
    EXPECT_EQ(diskExtents(scan.disk.get(), false), mmlsExtents(name + ".mmls"));
    EXPECT_EQ((scan.disk->getFlags() & (dfMBR | dfGUID)), installer ? dfGUID : dfMBR);
    if (installer) {
      TISOVolume volume(scan.disk->getPartition(0), nullptr, nullptr);
      ASSERT_TRUE(volume.mount(true, false));
      expectSameTree(itemTree(volume.RootItem()), oracle, "the GPT's first partition");
    } else {
      scan.engine.doScan();
      const Extents lost = diskExtents(scan.disk.get(), true);
      ASSERT_FALSE(lost.empty());
      EXPECT_EQ(lost.front().first, 0);
      TISOVolume volume(scan.disk->getPartition(1), nullptr, nullptr);
      ASSERT_TRUE(volume.mount(true, false));
      EXPECT_EQ(volume.Name, "Ubuntu 24.04.1 L");
      expectSameTree(itemTree(volume.RootItem()), oracle, "the volume beneath the stick's FAT32");
    }
    EXPECT_EQ(readerProblems(log), 0) << log.dump();
  }
}
