// Developer test disks (a VNTTESTROOT folder of images, sparse and synthetic
// disks, simulated RAID sets and RAID sets of images) and the simulated faults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "disk/disks.h"
#include "disk/fssimdisk.h"
#include "disk/raiddisk.h"
#include "disktestutil.h"
#include "foundation/utils.h"
#include "imagetestutil.h"
#include "parttabletestutil.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

// A test root with an images folder; the environment variable points at it while it lives.
class TestRoot {
 public:
  TestRoot() {
    images = dir.path + "/images";
    std::filesystem::create_directories(images);
    ::setenv("VNTTESTROOT", dir.path.c_str(), 1);
  }
  ~TestRoot() { ::unsetenv("VNTTESTROOT"); }
  std::string image(const std::string& name) const { return images + "/" + name; }
  void mbrImage(const std::string& name) {
    std::string out;
    ASSERT_EQ(runProgram({std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/diskmanager.sh", "mbr2", image(name)}, out),
              0)
        << out;
  }
  void rawImage(const std::string& name, int64_t blocks) { writeFile(image(name), patternBytes(blocks, 512)); }

  TempDir dir;
  std::string images;
};

std::vector<std::string> listedIDs(TDiskManager& m) {
  std::vector<std::string> ids;
  for (int32_t i = 0; i < m.getDiskCount(); ++i) ids.push_back(m.getDisk(i)->getID());
  return ids;
}

// Switches the fault simulations off again when a test ends.
struct FaultSwitches {
  FaultSwitches(bool readErrors, bool corrupt) {
    SetSimulateReadErrors(readErrors);
    SetSimulateCorruptDisk(corrupt);
  }
  ~FaultSwitches() {
    SetSimulateReadErrors(false);
    SetSimulateCorruptDisk(false);
  }
};

// A memory disk whose device hook can be called as the block reads call it.
class ProbeDisk : public TMemoryDisk {
 public:
  explicit ProbeDisk(int64_t blocks) : TMemoryDisk("ProbeDisk", patternBytes(blocks, 512), 512, 512) {}
  using TDisk::readBlocksImplCaller;
};

}  // namespace

TEST(TestDisks, TheTestRootListsItsImagesSparseDisksAndSyntheticDisks) {
  LogCapture log;
  TestRoot root;
  root.mbrImage("a_mbr.img");
  root.rawImage("b.dmg", 2048);
  root.rawImage("fat_ok.img", 2048);  // 1 MiB
  root.rawImage("notes.txt", 4);
  root.rawImage("c.vmdk", 4);
  std::filesystem::create_directories(root.images + "/sub");
  root.rawImage("sub/d.img", 4);

  TDiskManager manager;
  manager.scanForPhysDisks();
  EXPECT_EQ(listedIDs(manager), (std::vector<std::string>{"ImageDisk_a_mbr.img", "ImageDisk_b.dmg",
                                                          "ImageDisk_fat_ok.img", "SparseDisk_fat_ok.img", "FSSIM#1",
                                                          "FSSIM#2"}));
  EXPECT_TRUE(log.contains("imagesPath exists. Adding 3 test images and internal simDisks."));
  EXPECT_TRUE(log.contains("Adding sparse testdisk \"Sparse image (fat_ok.img)\", path=" + root.image("fat_ok.img")));
  EXPECT_TRUE(log.contains("scanForPhysDisks - done"));

  // Images are scanned for partitions.
  TDisk* mbr = manager.getDiskByID("ImageDisk_a_mbr.img");
  EXPECT_EQ(mbr->getPartitionCount(), 2);
  EXPECT_TRUE(mbr->isWhole());

  // The sparse disk shows the image 2 GiB into 4 GiB.
  TDisk* sparse = manager.getDiskByID("SparseDisk_fat_ok.img");
  EXPECT_EQ(sparse->getBlockCount(), 8388608);
  std::vector<uint8_t> block(512);
  ASSERT_TRUE(sparse->readBlocks(4194304 + 7, 1, block.data()));
  EXPECT_EQ(block[0], patternByte(7, 0));
  EXPECT_EQ(block[511], patternByte(7, 511));

  TDisk* sim1 = manager.getDiskByID("FSSIM#1");
  EXPECT_EQ(sim1->getName(), "FSSIM");
  EXPECT_EQ(sim1->getPartitionCount(), 0);
  TDisk* sim2 = manager.getDiskByID("FSSIM#2");
  EXPECT_EQ(sim2->getName(), "FSSIM W/PART");
  ASSERT_EQ(sim2->getPartitionCount(), 1);
  auto* part0 = dynamic_cast<TPartition*>(sim2->getPartition(0));
  ASSERT_NE(part0, nullptr);
  EXPECT_EQ(part0->getName(), "Part0");
  EXPECT_EQ(part0->firstBlock, 0);
  EXPECT_EQ(part0->lastBlock, 134217727);

  // A second scan lists the same disks again, not twice.
  manager.scanForPhysDisks();
  EXPECT_EQ(manager.getDiskCount(), 6);
}

TEST(TestDisks, TheTestRootMayComeFromTheCommandLine) {
  TempDir dir;
  std::filesystem::create_directories(dir.path + "/images");
  writeFile(dir.path + "/images/only.img", patternBytes(16, 512));
  ::unsetenv("VNTTESTROOT");
  const std::string arg = "--VNTTESTROOT=" + dir.path;
  const char* argv[] = {"vantrel", arg.c_str()};
  SetCommandLine(2, argv);
  TDiskManager manager;
  manager.scanForPhysDisks();
  const char* none[] = {"vantrel"};
  SetCommandLine(1, none);
  EXPECT_EQ(listedIDs(manager), (std::vector<std::string>{"ImageDisk_only.img", "FSSIM#1", "FSSIM#2"}));
}

TEST(TestDisks, WithoutATestRootTheBaseScanAddsNothingAndKeepsAnOpenedImage) {
  LogCapture log;
  ::unsetenv("VNTTESTROOT");
  TempDir dir;
  writeFile(dir.file("x.img"), patternBytes(16, 512));
  TDiskManager manager;
  TDisk* opened = manager.addImageDisk(dir.file("x.img"), false, false);
  ASSERT_NE(opened, nullptr);
  manager.scanForPhysDisks();
  ASSERT_EQ(manager.getDiskCount(), 1) << "the image the user opened stays";
  EXPECT_EQ(manager.getDisk(0), opened);
  EXPECT_FALSE(log.contains("ENV VNTTESTROOT="));

  // A test root without its images folder says so.
  ::setenv("VNTTESTROOT", dir.path.c_str(), 1);
  manager.scanForPhysDisks();
  ::unsetenv("VNTTESTROOT");
  EXPECT_EQ(manager.getDiskCount(), 1);
  EXPECT_TRUE(log.contains("imagesPath=" + dir.path + "/images does not exist"));
}

namespace {

TRAIDDisk* raidDiskNamed(TDiskManager& m, const std::string& name) {
  for (int32_t i = 0; i < m.getDiskCount(); ++i)
    if (auto* r = dynamic_cast<TRAIDDisk*>(m.getDisk(i)); r && r->getName() == name) return r;
  return nullptr;
}

// The whole RAID disk equals the image it was simulated from.
void expectSameBytes(TDisk& raid, const std::vector<uint8_t>& source) {
  ASSERT_EQ(raid.getSize(), static_cast<int64_t>(source.size()));
  std::vector<uint8_t> got(source.size());
  ASSERT_TRUE(raid.open(false));
  EXPECT_TRUE(raid.readBlocks(0, raid.getBlockCount(), got.data()));
  raid.close();
  EXPECT_TRUE(got == source) << raid.getName();
}

}  // namespace

TEST(TestDisks, RAIDSetsAreSimulatedFromTheHFSImageAndBuiltFromRAIDImages) {
  LogCapture log;
  TestRoot root;
  root.rawImage("hfs_2partitions.dmg", 4096);
  root.rawImage("win_raid5_1.img", 64);
  root.rawImage("win_raid5_3.img", 64);  // member 2 of 3 is missing
  root.rawImage("win_raid5_disk.img", 64);
  const std::vector<uint8_t> source = patternBytes(4096, 512);

  TDiskManager manager;
  // A rescan makes new simulators and RAID disks: the sets must find their members again.
  for (int scan = 0; scan < 2; ++scan) {
    manager.scanForPhysDisks();
    TRAIDDisk* raid0 = raidDiskNamed(manager, "winraid0");
    ASSERT_NE(raid0, nullptr);
    EXPECT_EQ(raid0->getParameters().raidType, TRAIDType::RAID0);
    EXPECT_EQ(raid0->getParameters().stripeSectors, 128u);
    EXPECT_EQ(raid0->getParameters().getFirstSector(1), 63);
    ASSERT_NE(raid0->getDisk(1, false), nullptr);
    EXPECT_EQ(getDiskClassName(raid0->getDisk(1, false)), "TRAIDSimulatorDisk");
    expectSameBytes(*raid0, source);

    TRAIDDisk* raid5 = raidDiskNamed(manager, "winraid5");
    ASSERT_NE(raid5, nullptr);
    EXPECT_EQ(raid5->getParameters().parityRotation, TParityRotation::backwarddyn);
    expectSameBytes(*raid5, source);

    // The set from images: the missing image leaves member 1 unset, the reference disk is set.
    TRAIDDisk* fromImages = nullptr;
    for (int32_t i = 0; i < manager.getDiskCount(); ++i)
      if (auto* r = dynamic_cast<TRAIDDisk*>(manager.getDisk(i)); r && r->getName() == "winraid5" && r != raid5)
        fromImages = r;
    ASSERT_NE(fromImages, nullptr);
    EXPECT_EQ(fromImages->getDisk(0, false), manager.getDiskByID("ImageDisk_win_raid5_1.img"));
    EXPECT_EQ(fromImages->getDisk(1, false), nullptr);
    EXPECT_EQ(fromImages->getDisk(2, false), manager.getDiskByID("ImageDisk_win_raid5_3.img"));
    EXPECT_EQ(fromImages->refDisk, manager.getDiskByID("ImageDisk_win_raid5_disk.img"));
    EXPECT_FALSE(fromImages->isWhole());  // no partitions on it
    EXPECT_EQ(getDiskClassName(fromImages), "TRaidDisk");
  }
  EXPECT_TRUE(log.contains("win_raid5_1.img - winraid5 image found"));
  EXPECT_TRUE(log.contains("addRAIDDisk: winraid5"));
}

TEST(SimulatedFaults, TheSwitchesComeFromTheCommandLineInAnyCase) {
  FaultSwitches off(false, false);
  const char* argv[] = {"vantrel", "-simreaderrors", "-SimCorruptDisk"};
  SetCommandLine(3, argv);
  InitDiskFaultSimulation();
  EXPECT_TRUE(SimulatesReadErrors());
  EXPECT_TRUE(SimulatesCorruptDisk());
  const char* none[] = {"vantrel"};
  SetCommandLine(1, none);
  InitDiskFaultSimulation();
  EXPECT_FALSE(SimulatesReadErrors());
  EXPECT_FALSE(SimulatesCorruptDisk());
}

TEST(SimulatedFaults, CorruptDiskSpoilsOneHundredBytesPerReadAndNeverBlockZero) {
  LogCapture log;
  FaultSwitches on(false, true);
  ProbeDisk disk(64);
  const std::vector<uint8_t> original = disk.bytes();
  std::vector<uint8_t> buf(2 * 512);

  // A read at block 0 is left alone and starts the pattern again.
  ASSERT_TRUE(disk.readBlocksImplCaller(0, 2, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), original.begin()));
  EXPECT_TRUE(log.contains("disk implementation will simulate a corrupt disk!"));

  // Two blocks at block 3: byte (33 * k) mod 1024 for k = 0..99 becomes 0xFF.
  ASSERT_TRUE(disk.readBlocksImplCaller(3, 2, buf.data()));
  std::vector<uint8_t> expected(original.begin() + 3 * 512, original.begin() + 5 * 512);
  for (uint64_t k = 0; k < 100; ++k) expected[(33 * k) % 1024] = 0xFF;
  EXPECT_EQ(buf, expected);

  // The next read goes on with k = 100..199.
  ASSERT_TRUE(disk.readBlocksImplCaller(10, 1, buf.data()));
  std::vector<uint8_t> next(original.begin() + 10 * 512, original.begin() + 11 * 512);
  for (uint64_t k = 100; k < 200; ++k) next[(33 * k) % 512] = 0xFF;
  EXPECT_TRUE(std::equal(next.begin(), next.end(), buf.begin()));

  // Block 0 again: untouched, and the pattern restarts at k = 0.
  ASSERT_TRUE(disk.readBlocksImplCaller(0, 1, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 512, original.begin()));
  ASSERT_TRUE(disk.readBlocksImplCaller(3, 2, buf.data()));
  EXPECT_EQ(buf, expected);
  EXPECT_EQ(disk.getErrorCounter(), 0);
}

TEST(SimulatedFaults, ReadErrorsFailEveryReadAfterBlockZeroAndTheBadBlockRulesTakeOver) {
  LogCapture log;
  FaultSwitches on(true, false);
  ProbeDisk disk(64);
  const std::vector<uint8_t> original = disk.bytes();
  std::vector<uint8_t> buf(16 * 512, 0xAA);

  ASSERT_TRUE(disk.readBlocks(0, 4, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4 * 512, original.begin()));
  EXPECT_TRUE(log.contains("disk implementation will simulate read errors!"));

  // Every device read of the 16 blocks fails: block by block, then given up as a bad area.
  EXPECT_FALSE(disk.readBlocks(1, 16, buf.data()));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(log.contains(">=8 bad blks between blk 1 and 16. Area marked as bad."));
  EXPECT_EQ(disk.getErrorCounter(), 8);  // the whole request once, then 7 single blocks
  EXPECT_GT(disk.getBadBlockMan().getCount(), 0u);

  // Block 0 is still read as it is.
  ASSERT_TRUE(disk.readBlocks(0, 1, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 512, original.begin()));
}

TEST(SimulatedFaults, BothSwitchesSpoilOneHundredBytesThenFail) {
  FaultSwitches on(true, true);
  ProbeDisk disk(64);
  const std::vector<uint8_t> original = disk.bytes();
  std::vector<uint8_t> buf(512);
  ASSERT_TRUE(disk.readBlocksImplCaller(0, 1, buf.data()));
  EXPECT_FALSE(disk.readBlocksImplCaller(5, 1, buf.data()));
  int spoiled = 0;
  for (size_t i = 0; i < 512; ++i) spoiled += buf[i] != original[5 * 512 + i];
  EXPECT_EQ(spoiled, 100);  // patternBytes never holds 0xFF
  EXPECT_EQ(disk.getErrorCounter(), 1);
  // Each read adds 100 to the counter: it stays even, so every read fails.
  EXPECT_FALSE(disk.readBlocksImplCaller(6, 1, buf.data()));
  EXPECT_EQ(disk.getErrorCounter(), 2);
}

TEST(SimulatedFaults, ADiskWithoutAPhysicalBlockSizeIsLeftAlone) {
  FaultSwitches on(true, true);
  struct Plain : TMemoryDisk {
    Plain() : TMemoryDisk("Plain", patternBytes(8, 512), 512, 0) {}
    using TDisk::readBlocksImplCaller;
  } disk;
  std::vector<uint8_t> buf(512);
  ASSERT_TRUE(disk.readBlocksImplCaller(0, 1, buf.data()));
  ASSERT_TRUE(disk.readBlocksImplCaller(3, 1, buf.data()));
  EXPECT_TRUE(std::equal(buf.begin(), buf.end(), disk.bytes().begin() + 3 * 512));
}
