// The machine's disks on real loop devices: needs root, losetup, partx, mount,
// mkfs.ext4 and dd.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "disk/devicedet.h"
#include "disk/windevicedet.h"
#include "disk/windisk.h"
#include "disktestutil.h"
#include "imagetestutil.h"
#include "parttabletestutil.h"
#include "tests/common/testtools.h"

using namespace vantrel;
using namespace vantrel::testing;
namespace fs = std::filesystem;

namespace {

TWinDisk* findWinDisk(TDiskManager& m, const std::string& name) {
  for (int32_t i = 0; i < m.getDiskCount(); ++i)
    if (auto* d = dynamic_cast<TWinDisk*>(m.getDisk(i)); d && d->fDeviceName == name) return d;
  return nullptr;
}

std::string makeImage(TempDir& dir) {
  const std::string image = dir.file("disk.img");
  runChecked({std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/diskmanager.sh", "mbr2", image});
  return image;
}

}  // namespace

TEST(WinDiskRoot, ALoopDiskIsListedWholeAndItsMountedPartitionIsAVolumeOnIt) {
  REQUIRE_ROOT();
  LogCapture log;
  TempDir dir;
  const std::string image = makeImage(dir);
  LoopDevice loop(image);
  ASSERT_FALSE(loop.path().empty());
  const std::string part = loop.path() + "p1";
  ASSERT_TRUE(fs::exists(part)) << "no partition device " << part;
  ASSERT_EQ(runChecked({"mkfs.ext4", "-q", "-F", "-L", "vantrelvol", part}), 0);
  const std::string mountPoint = dir.file("mnt");
  fs::create_directories(mountPoint);
  // Read-only, and without loading the journal: loading it changes journal
  // blocks in the device's cache (never on the medium), which a read of the
  // mounted device would show.
  Mount mount(part, mountPoint, "ro,noload");
  ASSERT_TRUE(mount.ok());

  TWinDiskManager manager;
  manager.scanForPhysDisks();
  manager.processLDMDisks();
  manager.scanForOSVolumes();
  manager.createFreeSpaceDisks();
  manager.dumpDiskTree();

  TWinDisk* disk = findWinDisk(manager, loop.name());
  ASSERT_NE(disk, nullptr) << loop.name() << " is not listed";
  EXPECT_EQ(disk->getName(), loop.name() + " (disk.img)");
  EXPECT_TRUE(disk->isWhole());
  EXPECT_EQ(disk->getBlockCount(), 32768);
  EXPECT_EQ(disk->getDiskType(), TDiskType::Fixed);
  EXPECT_EQ(disk->getFlags() & (dfOSdisk | dfMBR), dfOSdisk | dfMBR);

  // Its partitions from the table, and the mounted one as a volume at its start.
  int tablePartitions = 0;
  TWinDisk* volume = nullptr;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    TDisk* p = disk->getPartition(i);
    if (p->getFlags() & dfMBRpart && !(p->getFlags() & dfFreeSpace)) ++tablePartitions;
    if (auto* v = dynamic_cast<TWinDisk*>(p)) volume = v;
  }
  EXPECT_EQ(tablePartitions, 2);
  ASSERT_NE(volume, nullptr) << "the mounted partition is not attached";
  EXPECT_EQ(volume->fDeviceName, loop.name() + "p1");
  EXPECT_EQ(volume->getMountPoint(), mountPoint);
  EXPECT_EQ(volume->parentBaseBlock, 2048);
  EXPECT_EQ(volume->getBlockCount(), 8192);
  EXPECT_EQ(volume->parentDisk, disk);
  EXPECT_TRUE(log.contains("as logical partition to physDisk " + disk->getName()));
  // The gap before the mounted partition is free in the table's view and in
  // the volumes' view alike: listed once, with no warning for a healthy disk.
  EXPECT_FALSE(log.contains("already in list ID=Disk_" + loop.path())) << "a free area listed twice";
  int gapsBeforeFirst = 0;
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
    gapsBeforeFirst += disk->getPartition(i)->getName() == "Free space 0->2047";
  EXPECT_EQ(gapsBeforeFirst, 1);

  // Its bytes are those of the image at that offset, once what mkfs left in
  // the partition's cache has reached the image.
  ASSERT_EQ(runChecked({"sync"}), 0);
  const std::string oracle = dir.file("p1.dd");
  ASSERT_EQ(runChecked({"dd", "if=" + image, "of=" + oracle, "bs=512", "skip=2048", "count=8192", "status=none"}), 0);
  const std::vector<uint8_t> expected = readFile(oracle);
  std::vector<uint8_t> got(8192 * 512);
  ASSERT_TRUE(volume->open(false));
  ASSERT_TRUE(volume->readBlocks(0, 8192, got.data()));
  EXPECT_TRUE(got == expected);
  std::vector<uint8_t> viaParent(8192 * 512);
  ASSERT_TRUE(disk->readBlocks(2048, 8192, viaParent.data()));
  EXPECT_TRUE(viaParent == expected);

  // Writing to the mounted device, or its disk, is refused and changes nothing.
  const std::string before = md5sumOf(image);
  log.clear();
  std::vector<uint8_t> junk(512, 0x5A);
  EXPECT_FALSE(volume->writeBlocks(2, 1, junk.data()));
  EXPECT_TRUE(log.contains(part + " cannot be opened for writing: it is in use (mounted"));
  EXPECT_FALSE(volume->isOpenWritable());
  EXPECT_FALSE(disk->open(true));
  EXPECT_FALSE(disk->writeBlocks(2048, 1, junk.data()));
  EXPECT_EQ(md5sumOf(image), before);
  EXPECT_EQ(volume->getLockCount(), 1u) << "the reader keeps its read-only open";
  // Still readable after the refusals.
  ASSERT_TRUE(volume->readBlocks(0, 1, got.data()));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 512, expected.begin()));
  volume->close();
  ASSERT_TRUE(disk->readBlocks(2048, 1, got.data()));
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 512, expected.begin()));
}

TEST(WinDiskRoot, AnUnmountedLoopDiskIsWrittenAndReadBack) {
  REQUIRE_ROOT();
  LogCapture log;
  TempDir dir;
  const std::string image = makeImage(dir);
  LoopDevice loop(image);
  ASSERT_FALSE(loop.path().empty());
  TBlockDeviceInfo info;
  ASSERT_TRUE(QueryBlockDevice(loop.name(), info));

  TWinDiskManager manager;
  TDisk* disk = manager.addPhysicalDisk(info);
  ASSERT_NE(disk, nullptr);
  ASSERT_EQ(disk->getPartitionCount(), 2);
  const std::vector<uint8_t> data = patternBytes(4, 512);
  ASSERT_TRUE(disk->writeBlocks(31000, 4, data.data()));
  EXPECT_TRUE(disk->isOpenWritable());
  disk->finishWriteOperation();
  EXPECT_FALSE(disk->isOpenWritable()) << "the exclusive claim ends with the write series";
  EXPECT_EQ(disk->getLockCount(), 2u) << "the partitions still hold their disk";
  std::vector<uint8_t> back(4 * 512);
  ASSERT_TRUE(disk->readBlocks(31000, 4, back.data()));
  EXPECT_EQ(back, data);

  // The bytes reached the image behind the loop device.
  const std::vector<uint8_t> file = readFile(image);
  ASSERT_EQ(file.size(), 32768u * 512);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), file.begin() + 31000 * 512));
}

TEST(WinDiskRoot, TheDeviceChangeCallbackReportsAttachAndDetach) {
  REQUIRE_ROOT();
  LogCapture log;
  TempDir dir;
  const std::string image = makeImage(dir);
  TDeviceChange change;
  ASSERT_GE(change.fd(), 0);
  std::vector<std::string> arrivals, removals;
  change.setOnArrival([&](TBaseObject* s) { arrivals.push_back(static_cast<TDeviceChangeImpl*>(s)->fDeviceName); });
  change.setOnRemove([&](TBaseObject* s) { removals.push_back(static_cast<TDeviceChangeImpl*>(s)->fDeviceName); });

  auto waitFor = [&](std::vector<std::string>& list, const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      if (std::find(list.begin(), list.end(), name) != list.end()) return true;
      pollfd p{change.fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) change.processPendingEvents();
    }
    return std::find(list.begin(), list.end(), name) != list.end();
  };

  LoopDevice loop(image);
  ASSERT_FALSE(loop.path().empty());
  const std::string name = loop.name();
  EXPECT_TRUE(waitFor(arrivals, name)) << ::testing::PrintToString(arrivals);
  TBlockDeviceInfo stale;
  ASSERT_TRUE(QueryBlockDevice(name, stale));
  loop.detach();
  EXPECT_TRUE(waitFor(removals, name)) << ::testing::PrintToString(removals);

  // The node stays, without a medium: listing what was seen before gives a zero-size device.
  TBlockDeviceInfo now;
  if (QueryBlockDevice(name, now)) GTEST_SKIP() << name << " was attached again by someone else";
  TWinDiskManager manager;
  EXPECT_EQ(manager.addPhysicalDisk(stale), nullptr);
  EXPECT_TRUE(log.contains(stale.devicePath + " has zero size. Freeing disk."));
}

// A drive with one unreadable sector: the page cache fails a read in whole
// folios, hundreds of KiB around the sector. Each block beside it reads with
// its bytes, only the bad one fails; before, the blocks of the whole folio
// failed with it, and an image or copy of the disk got zeros for them.
TEST(WinDiskRoot, BlocksBesideAnUnreadableSectorAreRead) {
  REQUIRE_ROOT();
  TempDir dir;
  const std::string backing = dir.file("backing.img");
  std::vector<uint8_t> bytes(8 << 20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>((i / 512 * 7 + i) % 251);
  writeFile(backing, bytes);
  const std::string mountPoint = dir.file("fuse");
  fs::create_directories(mountPoint);
  constexpr int64_t kBad = 5000;
  ASSERT_EQ(runChecked({std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/badsectors_fuse.py", backing, mountPoint,
                        std::to_string(kBad) + "-" + std::to_string(kBad)}),
            0);
  struct Unmount {
    std::string point;
    ~Unmount() { runChecked({"umount", point}); }
  } unmount{mountPoint};
  {
    LoopDevice loop(mountPoint + "/disk.img", LoopDevice::Kind::ReadOnly);
    ASSERT_FALSE(loop.path().empty());
    TBlockDeviceInfo info;
    ASSERT_TRUE(QueryBlockDevice(loop.name(), info));
    TWinDisk disk(info);
    ASSERT_TRUE(disk.open(false));
    LogCapture log;
    std::vector<uint8_t> block(512);
    // The bad block itself: counted as an error, zeros instead of stale bytes.
    disk.readBlocks(kBad, 1, block.data());
    EXPECT_GT(disk.getErrorCounter(), 0);
    EXPECT_EQ(block, std::vector<uint8_t>(512, 0));
    for (const int64_t b : {kBad - 200, kBad - 8, kBad - 1, kBad + 1, kBad + 7, kBad + 300}) {
      SCOPED_TRACE(b);
      ASSERT_TRUE(disk.readBlocks(b, 1, block.data())) << log.dump();
      EXPECT_TRUE(std::equal(block.begin(), block.end(), bytes.begin() + b * 512));
    }
    // A burst over the bad sector: every other block comes back, the bad one as zeros.
    std::vector<uint8_t> burst(1024 * 512);
    const int64_t first = kBad - 512;
    disk.AutoSkipBadBlocks = true;
    disk.readBlocks(first, 1024, burst.data());
    for (int64_t b = first; b < first + 1024; ++b) {
      if (b == kBad) continue;
      ASSERT_TRUE(std::equal(burst.begin() + (b - first) * 512, burst.begin() + (b - first + 1) * 512,
                             bytes.begin() + b * 512))
          << "block " << b;
    }
    disk.close();
  }
}
