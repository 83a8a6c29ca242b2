// The machine's disks and mounted volumes over a fake /sys, /dev and /proc:
// listing, naming, flags for the running system and swap, the placement of
// volumes on their disks (one owner for a volume on several disks), devices
// that vanish or have no size, and the message without root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "disk/windisk.h"
#include "disktestutil.h"
#include "tests/platform/faketree.h"

using namespace vantrel;
using namespace vantrel::testing;
using vantrel::test::FakeRoot;
namespace fs = std::filesystem;

namespace {

struct Part {
  std::string name;
  int number;
  uint64_t start, sectors;
  std::string dev;
};

// A device node stood for by a sparse file of the device's size; an MBR with
// the given partitions in its first block.
void deviceFile(FakeRoot& r, const std::string& name, uint64_t sectors, const std::vector<Part>& mbr = {}) {
  const std::string path = r.path() + "/dev/" + name;
  fs::create_directories(r.path() + "/dev");
  { std::ofstream f(path, std::ios::binary); }
  fs::resize_file(path, sectors * 512);
  if (mbr.empty()) return;
  std::vector<uint8_t> block(512, 0);
  for (size_t i = 0; i < mbr.size(); ++i) {
    uint8_t* e = &block[446 + 16 * i];
    e[4] = 0x83;
    for (int k = 0; k < 4; ++k) {
      e[8 + k] = static_cast<uint8_t>(mbr[i].start >> (8 * k));
      e[12 + k] = static_cast<uint8_t>(mbr[i].sectors >> (8 * k));
    }
  }
  block[510] = 0x55;
  block[511] = 0xAA;
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.write(reinterpret_cast<const char*>(block.data()), 512);
}

void sysDisk(FakeRoot& r, const std::string& name, uint64_t sectors, const std::string& dev, bool removable,
             const std::vector<Part>& parts, bool withMbr = true) {
  const std::string s = "sys/block/" + name + "/";
  r.file(s + "size", std::to_string(sectors) + "\n");
  r.file(s + "dev", dev + "\n");
  r.file(s + "removable", removable ? "1\n" : "0\n");
  r.file(s + "ro", "0\n");
  r.link("sys/dev/block/" + dev, "../../block/" + name);
  for (const Part& p : parts) {
    const std::string ps = s + p.name + "/";
    r.file(ps + "partition", std::to_string(p.number) + "\n");
    r.file(ps + "start", std::to_string(p.start) + "\n");
    r.file(ps + "size", std::to_string(p.sectors) + "\n");
    r.file(ps + "dev", p.dev + "\n");
    r.link("sys/dev/block/" + p.dev, "../../block/" + name + "/" + p.name);
    deviceFile(r, p.name, p.sectors);
  }
  deviceFile(r, name, sectors, withMbr ? parts : std::vector<Part>{});
}

// sda (root on sda1), sdb (swap on sdb2), md0 over sda2 and sdb1 mounted at
// /data, and an empty card reader sdc.
void buildMachine(FakeRoot& r) {
  sysDisk(r, "sda", 1000000, "8:0", false,
          {{"sda1", 1, 2048, 204800, "8:1"}, {"sda2", 2, 206848, 500000, "8:2"}});
  r.file("sys/block/sda/device/vendor", "ATA\n");
  r.file("sys/block/sda/device/model", "Disk A\n");
  r.link("dev/disk/by-id/ata-Disk_A_123", "../../sda");
  r.link("dev/disk/by-id/wwn-0x5000", "../../sda1");
  r.link("dev/disk/by-id/ata-Disk_A_123-part1", "../../sda1");
  r.link("dev/disk/by-label/ROOT", "../../sda1");

  sysDisk(r, "sdb", 409600, "8:16", true,
          {{"sdb1", 1, 2048, 200000, "8:17"}, {"sdb2", 2, 202048, 100000, "8:18"}});
  r.file("sys/block/sdb/device/model", "Stick\n");

  sysDisk(r, "sdc", 0, "8:32", true, {});

  // md0 rests on sda2 and sdb1.
  r.file("sys/block/md0/size", "400000\n");
  r.file("sys/block/md0/dev", "9:0\n");
  r.link("sys/dev/block/9:0", "../../block/md0");
  r.link("sys/block/md0/slaves/sda2", "../../sda/sda2");
  r.link("sys/block/md0/slaves/sdb1", "../../sdb/sdb1");
  r.link("sys/block/sda/sda2/holders/md0", "../../../md0");
  r.link("sys/block/sdb/sdb1/holders/md0", "../../../md0");
  deviceFile(r, "md0", 400000);
  r.link("dev/disk/by-label/My\\x20Data", "../../md0");

  r.file("proc/self/mountinfo",
         "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
         "23 22 0:30 / /tmp rw - tmpfs tmpfs rw\n"
         "24 22 8:1 /home /mnt/bind rw - ext4 /dev/sda1 rw\n"
         "25 22 9:0 / /data rw - ext4 /dev/md0 rw\n");
  r.file("proc/swaps", "Filename Type Size Used Priority\n/dev/sdb2 partition 50000 0 -2\n");
}

TWinDisk* winDisk(TDisk* d) { return dynamic_cast<TWinDisk*>(d); }

}  // namespace

TEST(WinDiskManager, ListsTheWholeDisksWithNamesSizesFlagsAndPartitions) {
  LogCapture log;
  FakeRoot root;
  buildMachine(root);
  TWinDiskManager manager(root.path());
  manager.scanForPhysDisks();

  ASSERT_EQ(manager.getDiskCount(), 2) << "the empty card reader is dropped";
  EXPECT_TRUE(log.contains(root.path() + "/dev/sdc has zero size. Freeing disk."));
  EXPECT_TRUE(manager.getScanMessage().empty());

  TWinDisk* sda = winDisk(manager.getDisk(0));
  ASSERT_NE(sda, nullptr);
  EXPECT_EQ(sda->getName(), "sda (ATA Disk A)");
  EXPECT_EQ(sda->fDeviceKind, TWinDisk::kPhysicalDrive);
  EXPECT_EQ(sda->getDiskType(), TDiskType::Fixed);
  EXPECT_EQ(sda->getBlockCount(), 1000000);
  EXPECT_EQ(sda->getBlockSize(), 512u);
  EXPECT_EQ(sda->getDevicePath(), root.path() + "/dev/sda");
  EXPECT_EQ(sda->getSourceName(), root.path() + "/dev/disk/by-id/ata-Disk_A_123");
  EXPECT_EQ(sda->getFlags() & (dfisWhole | dfOSdisk | dfrunsOS | dfpagefile | dfMBR),
            dfisWhole | dfOSdisk | dfrunsOS | dfMBR);
  EXPECT_EQ(sda->getPartitionCount(), 2);
  EXPECT_EQ(sda->getLockCount(), 2u) << "each partition holds its disk open";

  TWinDisk* sdb = winDisk(manager.getDisk(1));
  ASSERT_NE(sdb, nullptr);
  EXPECT_EQ(sdb->getName(), "sdb (Stick)");
  EXPECT_EQ(sdb->getDiskType(), TDiskType::Removable);
  EXPECT_EQ(sdb->getSourceName(), root.path() + "/dev/sdb");
  EXPECT_EQ(sdb->getFlags() & (dfrunsOS | dfpagefile), dfpagefile);

  // A resumed session finds its disk again by the stable name.
  EXPECT_EQ(manager.findDiskBySourceName(root.path() + "/dev/disk/by-id/ata-Disk_A_123"), sda);

  // Reads come from the device, read-only.
  std::vector<uint8_t> block(512);
  ASSERT_TRUE(sda->readBlocks(0, 1, block.data()));
  EXPECT_EQ(block[510], 0x55);
  EXPECT_FALSE(sda->isOpenWritable());
}

TEST(WinDiskManager, PlacesMountedVolumesOnTheirDisksWithOneOwnerEach) {
  LogCapture log;
  FakeRoot root;
  buildMachine(root);
  TWinDiskManager manager(root.path());
  manager.scanForPhysDisks();
  manager.processLDMDisks();
  manager.scanForOSVolumes();

  ASSERT_EQ(manager.getDiskCount(), 2);
  TDisk* sda = manager.getDisk(0);
  TDisk* sdb = manager.getDisk(1);
  ASSERT_EQ(sda->getPartitionCount(), 4);
  ASSERT_EQ(sdb->getPartitionCount(), 2) << "the md volume on both disks belongs to sda only";

  TWinDisk* rootVolume = nullptr;
  TWinDisk* data = nullptr;
  for (int32_t i = 0; i < sda->getPartitionCount(); ++i) {
    auto* v = winDisk(sda->getPartition(i));
    if (v && v->fDeviceName == "sda1") rootVolume = v;
    if (v && v->fDeviceName == "md0") data = v;
  }
  ASSERT_NE(rootVolume, nullptr);
  ASSERT_NE(data, nullptr);

  // The root volume: named by its mount point and label, placed at its start on sda.
  EXPECT_EQ(rootVolume->getName(), "/ (ROOT)");
  EXPECT_EQ(rootVolume->getMountPoint(), "/");
  EXPECT_EQ(rootVolume->fDeviceKind, TWinDisk::kDriveLetter);
  EXPECT_EQ(rootVolume->parentBaseBlock, 2048);
  EXPECT_EQ(rootVolume->getBlockCount(), 204800);
  EXPECT_EQ(rootVolume->parentDisk, sda);
  EXPECT_EQ(rootVolume->getSourceName(), root.path() + "/dev/disk/by-id/ata-Disk_A_123-part1");
  EXPECT_EQ(rootVolume->getFlags() & (dfOSpart | dfrunsOS | dfisWhole), dfOSpart | dfrunsOS);
  EXPECT_FALSE(rootVolume->isWhole());
  ASSERT_EQ(rootVolume->fDiskExtents.size(), 1u);
  EXPECT_EQ(rootVolume->fDiskExtents[0].diskName, "sda");
  EXPECT_EQ(rootVolume->fDiskExtents[0].startingOffset, 2048 * 512);
  EXPECT_TRUE(log.contains("adding / (ROOT) (" + rootVolume->getID() + ") as logical partition to physDisk sda (ATA Disk A)"));

  // The md volume: on both disks, with no start on either, owned by the first.
  EXPECT_EQ(data->getName(), "/data (My Data)");
  EXPECT_EQ(data->parentBaseBlock, 0);
  EXPECT_EQ(data->getFlags() & dfrunsOS, 0u);
  ASSERT_EQ(data->fDiskExtents.size(), 2u);
  EXPECT_EQ(data->fDiskExtents[0].diskName, "sda");
  EXPECT_EQ(data->fDiskExtents[1].diskName, "sdb");
  EXPECT_EQ(data->fDiskExtents[1].startingOffset, -1);
  EXPECT_TRUE(log.contains("also rests on physDisk sdb (Stick); it stays a partition of sda (ATA Disk A) only"));
  // The bind mount of a sub-tree names no second volume; tmpfs none at all.
  EXPECT_FALSE(log.contains("/mnt/bind"));

  // The free-space pass treats the placed volumes as their own kind.
  manager.createFreeSpaceDisks();
  manager.dumpDiskTree();
  EXPECT_TRUE(log.contains("+-[0.0]- sda (ATA Disk A), 488.28Mb (Fixed), attr=wmnt=" + root.path() + "/dev/sda"));

  // Scanning again rebuilds the list without doubling anything.
  manager.scanForPhysDisks();
  manager.scanForOSVolumes();
  EXPECT_EQ(manager.getDiskCount(), 2);
  EXPECT_EQ(manager.getDisk(0)->getPartitionCount(), 4);
}

TEST(WinDiskManager, WithoutAssigningVolumesEachIsADiskOfItsOwn) {
  FakeRoot root;
  buildMachine(root);
  TWinDiskManager manager(root.path());
  manager.fAssignLogVolToPhysDisk = false;
  manager.scanForPhysDisks();
  manager.scanForOSVolumes();
  ASSERT_EQ(manager.getDiskCount(), 4);
  EXPECT_EQ(manager.getDisk(2)->getName(), "/ (ROOT)");
  EXPECT_EQ(manager.getDisk(3)->getName(), "/data (My Data)");
  EXPECT_EQ(manager.getDisk(0)->getPartitionCount(), 2);
}

TEST(WinDiskManager, ADeviceThatVanishesAfterListingIsNotListed) {
  LogCapture log;
  FakeRoot root;
  buildMachine(root);
  const std::vector<TBlockDeviceInfo> devices = EnumerateBlockDevices(root.path());
  ASSERT_GE(devices.size(), 2u);
  fs::remove(root.path() + "/dev/sdb");

  TWinDiskManager manager(root.path());
  EXPECT_EQ(manager.addPhysicalDisk(devices[1]), nullptr);
  EXPECT_EQ(manager.getDiskCount(), 0);
  EXPECT_TRUE(log.contains("Error: Cannot open " + root.path() + "/dev/sdb"));
  EXPECT_TRUE(log.contains("the device is no longer present"));
  EXPECT_TRUE(log.contains(root.path() + "/dev/sdb has zero size. Freeing disk."));
  EXPECT_NE(manager.addPhysicalDisk(devices[0]), nullptr);
}

TEST(WinDisk, AReadPastTheEndOfAShrunkDeviceFailsCountedAndZeroFilled) {
  LogCapture log;
  FakeRoot root;
  sysDisk(root, "sdx", 64, "8:48", false, {}, false);
  TBlockDeviceInfo info;
  ASSERT_TRUE(QueryBlockDevice("sdx", info, root.path()));
  {
    std::fstream f(root.path() + "/dev/sdx", std::ios::binary | std::ios::in | std::ios::out);
    const std::vector<uint8_t> bytes = patternBytes(64, 512);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  TWinDisk disk(info, root.path());
  ASSERT_EQ(disk.getBlockCount(), 64);
  ASSERT_TRUE(disk.open(false));
  // The medium now ends after 44 blocks: a read over the new end is an I/O error in its middle.
  fs::resize_file(root.path() + "/dev/sdx", 44 * 512);
  std::vector<uint8_t> buf(16 * 512, 0xAA);
  EXPECT_TRUE(disk.readBlocks(32, 16, buf.data())) << "fewer than half of the blocks fail: skipped as zeros";
  for (int64_t b = 0; b < 12; ++b) EXPECT_EQ(buf[static_cast<size_t>(b * 512 + 5)], patternByte(32 + b, 5)) << b;
  for (int64_t b = 12; b < 16; ++b) EXPECT_EQ(buf[static_cast<size_t>(b * 512 + 5)], 0) << b;
  EXPECT_EQ(disk.getErrorCounter(), 5);  // the whole request, then each of the 4 blocks past the end
  EXPECT_EQ(disk.getBadBlockMan().getCount(), 1u);  // one range: 44..47
  EXPECT_TRUE(log.contains("Readfile byteOfs=16384, numbytes=8192, bytesread=6144, getlasterror=0"));
  // Half the request or more unreadable: given up, zero-filled, the area marked bad.
  std::fill(buf.begin(), buf.end(), 0xAA);
  EXPECT_FALSE(disk.readBlocks(48, 8, buf.data()));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 8 * 512, [](uint8_t b) { return b == 0; }));
  disk.close();
}

TEST(WinDiskManager, WithoutRootTheMachineDisksGiveAClearMessage) {
  FakeRoot root;
  buildMachine(root);
  // Readable tree, unreadable device nodes.
  for (const auto& e : fs::recursive_directory_iterator(root.path()))
    if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms(0755));
  fs::permissions(root.path(), fs::perms(0755));
  for (const char* dev : {"sda", "sdb", "sdc"}) fs::permissions(root.path() + "/dev/" + dev, fs::perms::none);
  TempDir images;
  const std::string image = images.file("still.img");
  {
    std::ofstream f(image, std::ios::binary);
    f << std::string(4096, 'x');
  }
  fs::permissions(images.path, fs::perms(0755));
  fs::permissions(image, fs::perms(0644));

  auto body = [&] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
    TWinDiskManager manager(root.path());
    manager.scanForPhysDisks();
    const std::string& message = manager.getScanMessage();
    if (message.find("needs root: 3 of 3 disks cannot be opened") == std::string::npos) std::_Exit(4);
    if (manager.getDiskCount() != 0) std::_Exit(5);
    // Image files still work.
    if (!manager.addImageDisk(image, true, true)) std::_Exit(6);
    std::_Exit(0);
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}
