#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "faketree.h"
#include "platform/blockdevices.h"

using namespace vantrel;
using vantrel::test::FakeRoot;

namespace {

struct FakeDisk {
  std::string name;
  uint64_t sectors;
  std::string dev;  // "major:minor"
  uint32_t logical = 512, physical = 512;
  bool removable = false, ro = false;
};

void addDisk(FakeRoot& r, const FakeDisk& d) {
  const std::string s = "sys/block/" + d.name + "/";
  r.file(s + "size", std::to_string(d.sectors) + "\n");
  r.file(s + "dev", d.dev + "\n");
  r.file(s + "removable", d.removable ? "1\n" : "0\n");
  r.file(s + "ro", d.ro ? "1\n" : "0\n");
  r.file(s + "queue/logical_block_size", std::to_string(d.logical) + "\n");
  r.file(s + "queue/physical_block_size", std::to_string(d.physical) + "\n");
}

void addPartition(FakeRoot& r, const std::string& disk, const std::string& name, int number, uint64_t start,
                  uint64_t sectors, const std::string& dev) {
  const std::string s = "sys/block/" + disk + "/" + name + "/";
  r.file(s + "partition", std::to_string(number) + "\n");
  r.file(s + "start", std::to_string(start) + "\n");
  r.file(s + "size", std::to_string(sectors) + "\n");
  r.file(s + "ro", "0\n");
  r.file(s + "dev", dev + "\n");
}

// One machine with a disk of every listed kind and the entries that must be left out.
void buildMachine(FakeRoot& r) {
  addDisk(r, {"sda", 1000000, "8:0", 512, 4096});
  r.file("sys/block/sda/device/vendor", "ATA     \n");
  r.file("sys/block/sda/device/model", "Samsung SSD 860 \n");
  // No serial file: the unit serial number page holds it.
  r.file("sys/block/sda/device/vpd_pg80", std::string("\x00\x80\x00\x0a  S3Z9NB0K", 14));
  addPartition(r, "sda", "sda2", 2, 206848, 500000, "8:2");
  addPartition(r, "sda", "sda1", 1, 2048, 204800, "8:1");
  addPartition(r, "sda", "sda10", 10, 800000, 1000, "8:10");
  r.file("sys/block/sda/sda3/partition", "3\n");  // no start or size: skipped
  r.dir("sys/block/sda/queue/iosched");            // not a partition
  r.link("dev/disk/by-id/wwn-0x5002538e40a1b2c3", "../../sda");
  r.link("dev/disk/by-id/ata-Samsung_SSD_860_S3Z9NB0K", "../../sda");
  r.link("dev/disk/by-id/ata-Samsung_SSD_860_S3Z9NB0K-part1", "../../sda1");
  r.link("dev/disk/by-label/My\\x20Data", "../../sda2");

  addDisk(r, {"sdb", 2048, "8:16", 512, 512, true});
  r.file("sys/block/sdb/device/vendor", "Generic\n");
  r.file("sys/block/sdb/device/model", "Flash Disk\n");
  r.file("sys/block/sdb/device/serial", " 0123ABC \n");
  r.file("dev/sdb", "not a device");  // exists but is no block device

  addDisk(r, {"sdaa", 4096, "65:160"});
  addDisk(r, {"nvme0n1", 2000000, "259:0", 4096, 4096});
  r.file("sys/block/nvme0n1/device/model", "WDC WDS500G2B0C\n");
  r.file("sys/block/nvme0n1/device/serial", "2034XY\n");
  addPartition(r, "nvme0n1", "nvme0n1p1", 1, 2048, 100000, "259:1");
  r.link("dev/disk/by-id/nvme-eui.0018", "../../nvme0n1");
  r.link("dev/disk/by-id/nvme-WDC_WDS500G2B0C_2034XY", "../../nvme0n1");
  addDisk(r, {"nvme0c0n1", 2000000, "259:9"});  // a path to the namespace, not a disk

  addDisk(r, {"mmcblk0", 62333952, "179:0", 512, 512, true});
  r.file("sys/block/mmcblk0/device/name", "SD64G\n");
  r.file("sys/block/mmcblk0/device/serial", "0x1234abcd\n");
  addDisk(r, {"mmcblk0boot0", 8192, "179:8"});
  addDisk(r, {"mmcblk0rpmb", 8192, "179:16"});

  addDisk(r, {"vda", 41943040, "254:0"});
  r.file("sys/block/vda/serial", "vm-disk-7\n");
  r.file("sys/block/vda/device/vendor", "0x1af4\n");

  addDisk(r, {"loop10", 20480, "7:10"});
  r.file("sys/block/loop10/loop/backing_file", "/srv/images/card.img\n");
  addDisk(r, {"loop2", 2048, "7:2", 512, 512, false, true});
  r.file("sys/block/loop2/loop/backing_file", "/tmp/a b.img\n");
  addDisk(r, {"loop0", 0, "7:0"});  // unattached: no loop/ folder
  addDisk(r, {"loop1", 0, "7:1"});
  r.file("sys/block/loop1/loop/backing_file", "\n");

  addDisk(r, {"sr0", 0, "11:0", 2048, 2048, true, true});
  r.file("sys/block/sr0/device/vendor", "HL-DT-ST\n");
  r.file("sys/block/sr0/device/model", "DVDRAM GH24NSD1\n");

  for (const char* other : {"dm-0", "md127", "zram0", "ram0", "nbd0", "sr", "sd1", "loopx"})
    addDisk(r, {other, 100, "1:1"});
}

struct Expected {
  const char* name;
  TBlockDeviceKind kind;
  uint64_t size;
  uint32_t logical, physical;
  const char* vendor;
  const char* model;
  const char* serial;
  bool removable, readOnly, cd;
  const char* sourceRel;  // relative to the fake root
};

}  // namespace

TEST(BlockDevices, EnumeratesEveryKindInOrder) {
  FakeRoot r;
  buildMachine(r);
  auto list = EnumerateBlockDevices(r.path());

  const std::vector<Expected> table = {
      {"sda", TBlockDeviceKind::SCSI, 1000000ull * 512, 512, 4096, "ATA", "Samsung SSD 860", "S3Z9NB0K", false, false,
       false, "/dev/disk/by-id/ata-Samsung_SSD_860_S3Z9NB0K"},
      {"sdb", TBlockDeviceKind::SCSI, 2048ull * 512, 512, 512, "Generic", "Flash Disk", "0123ABC", true, false, false,
       "/dev/sdb"},
      {"sdaa", TBlockDeviceKind::SCSI, 4096ull * 512, 512, 512, "", "", "", false, false, false, "/dev/sdaa"},
      {"nvme0n1", TBlockDeviceKind::NVMe, 2000000ull * 512, 4096, 4096, "", "WDC WDS500G2B0C", "2034XY", false, false,
       false, "/dev/disk/by-id/nvme-WDC_WDS500G2B0C_2034XY"},
      {"mmcblk0", TBlockDeviceKind::MMC, 62333952ull * 512, 512, 512, "", "SD64G", "0x1234abcd", true, false, false,
       "/dev/mmcblk0"},
      {"vda", TBlockDeviceKind::Virtio, 41943040ull * 512, 512, 512, "", "", "vm-disk-7", false, false, false,
       "/dev/vda"},
      {"loop2", TBlockDeviceKind::Loop, 2048ull * 512, 512, 512, "", "", "", false, true, false, "/dev/loop2"},
      {"loop10", TBlockDeviceKind::Loop, 20480ull * 512, 512, 512, "", "", "", false, false, false, "/dev/loop10"},
      {"sr0", TBlockDeviceKind::Optical, 0, 2048, 2048, "HL-DT-ST", "DVDRAM GH24NSD1", "", true, true, true,
       "/dev/sr0"},
  };
  ASSERT_EQ(list.size(), table.size());
  for (size_t i = 0; i < table.size(); i++) {
    const Expected& e = table[i];
    const TBlockDeviceInfo& d = list[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(d.name, e.name);
    EXPECT_EQ(d.kind, e.kind);
    EXPECT_EQ(d.devicePath, r.path() + "/dev/" + e.name);
    EXPECT_EQ(d.size, e.size);
    EXPECT_EQ(d.logicalSectorSize, e.logical);
    EXPECT_EQ(d.physicalSectorSize, e.physical);
    EXPECT_EQ(d.vendor, e.vendor);
    EXPECT_EQ(d.model, e.model);
    EXPECT_EQ(d.serial, e.serial);
    EXPECT_EQ(d.removable, e.removable);
    EXPECT_EQ(d.readOnly, e.readOnly);
    EXPECT_EQ(d.isCdDvd, e.cd);
    EXPECT_EQ(d.sourceName, r.path() + e.sourceRel);
    // Fake nodes cannot be queried; sizes came from sysfs and the reason is kept.
    EXPECT_NE(d.openError, 0);
  }
  EXPECT_EQ(list[1].openError, ENOTBLK);  // dev/sdb is a plain file
  EXPECT_EQ(list[0].openError, ENOENT);
  EXPECT_EQ(list[0].major, 8u);
  EXPECT_EQ(list[0].minor, 0u);
  EXPECT_EQ(list[6].backingFile, "/tmp/a b.img");
  EXPECT_EQ(list[7].backingFile, "/srv/images/card.img");
}

TEST(BlockDevices, PartitionsByNumberWithByteOffsets) {
  FakeRoot r;
  buildMachine(r);
  TBlockDeviceInfo sda;
  ASSERT_TRUE(QueryBlockDevice("sda", sda, r.path()));
  ASSERT_EQ(sda.partitions.size(), 3u);  // sda3 has no start or size
  struct {
    const char* name;
    uint32_t number;
    uint64_t start, size;
    uint32_t minor;
    const char* byId;
    const char* label;
  } table[] = {
      {"sda1", 1, 2048ull * 512, 204800ull * 512, 1, "/dev/disk/by-id/ata-Samsung_SSD_860_S3Z9NB0K-part1", ""},
      {"sda2", 2, 206848ull * 512, 500000ull * 512, 2, "", "My Data"},
      {"sda10", 10, 800000ull * 512, 1000ull * 512, 10, "", ""},
  };
  for (size_t i = 0; i < 3; i++) {
    const auto& p = sda.partitions[i];
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(p.name, table[i].name);
    EXPECT_EQ(p.devicePath, r.path() + "/dev/" + table[i].name);
    EXPECT_EQ(p.number, table[i].number);
    EXPECT_EQ(p.start, table[i].start);
    EXPECT_EQ(p.size, table[i].size);
    EXPECT_EQ(p.major, 8u);
    EXPECT_EQ(p.minor, table[i].minor);
    EXPECT_EQ(p.byIdPath, table[i].byId[0] ? r.path() + table[i].byId : "");
    EXPECT_EQ(p.label, table[i].label);
  }

  // A 4 KiB-sector disk: sysfs still counts in 512-byte units.
  TBlockDeviceInfo nvme;
  ASSERT_TRUE(QueryBlockDevice("nvme0n1", nvme, r.path()));
  ASSERT_EQ(nvme.partitions.size(), 1u);
  EXPECT_EQ(nvme.partitions[0].start, 2048ull * 512);
  EXPECT_EQ(nvme.partitions[0].size, 100000ull * 512);
}

TEST(BlockDevices, QueryRefusesNamesThatAreNoListedDisk) {
  FakeRoot r;
  buildMachine(r);
  TBlockDeviceInfo d;
  for (const char* name : {"loop0", "loop1", "dm-0", "mmcblk0boot0", "nvme0c0n1", "sdz", "", "..", "../block/sda",
                           "sda1"})
    EXPECT_FALSE(QueryBlockDevice(name, d, r.path())) << name;
  EXPECT_TRUE(QueryBlockDevice("loop10", d, r.path()));
  EXPECT_EQ(d.name, "loop10");
}

TEST(BlockDevices, HostileSysfsValuesDoNotOverflow) {
  FakeRoot r;
  addDisk(r, {"sdc", 0, "8:32", 3000, 1 << 30});
  r.file("sys/block/sdc/size", "99999999999999999999\n");  // does not fit 64 bits
  addPartition(r, "sdc", "sdc1", 1, 36028797018963968ull, 10, "8:33");  // start * 512 overflows
  addDisk(r, {"sdd", 36028797018963968ull, "8:48"});                    // size * 512 overflows
  auto list = EnumerateBlockDevices(r.path());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].size, 0u);
  EXPECT_EQ(list[0].logicalSectorSize, 512u);  // 3000 is no sector size
  EXPECT_EQ(list[0].physicalSectorSize, 512u);
  EXPECT_TRUE(list[0].partitions.empty());
  EXPECT_EQ(list[1].size, 0u);
}

TEST(BlockDevices, EmptyOrMissingTree) {
  FakeRoot r;
  EXPECT_TRUE(EnumerateBlockDevices(r.path()).empty());
  r.dir("sys/block");
  EXPECT_TRUE(EnumerateBlockDevices(r.path()).empty());
}

TEST(BlockDevices, DevicesRestingOnFollowHoldersOnce) {
  FakeRoot r;
  buildMachine(r);
  // sda2 -> dm-0 (crypt) -> dm-1 (LVM); md127 on sda10 with a partition of its own.
  r.link("sys/block/sda/sda2/holders/dm-0", "../../../dm-0");
  r.file("sys/block/dm-0/dev", "254:0\n");
  r.link("sys/block/dm-0/holders/dm-1", "../../dm-1");
  r.file("sys/block/dm-1/dev", "254:1\n");
  r.link("sys/block/dm-1/holders/dm-0", "../../dm-0");  // a loop in the links must end
  r.link("sys/block/sda/sda10/holders/md127", "../../../md127");
  r.file("sys/block/md127/dev", "9:127\n");
  addPartition(r, "md127", "md127p1", 1, 2048, 100, "259:7");

  TBlockDeviceInfo sda;
  ASSERT_TRUE(QueryBlockDevice("sda", sda, r.path()));
  auto refs = DevicesRestingOn(sda, r.path());
  std::vector<std::string> names;
  for (const auto& x : refs) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sda", "sda1", "sda2", "sda10", "dm-0", "md127", "md127p1", "dm-1"}));
  EXPECT_EQ(refs[4].major, 254u);
  EXPECT_EQ(refs[4].minor, 0u);
  EXPECT_EQ(refs[6].major, 259u);
  EXPECT_EQ(refs[6].minor, 7u);
}

TEST(BlockDevices, OpenErrorsReadAsSentences) {
  struct {
    int error;
    bool writable;
    const char* part;
  } table[] = {
      {EBUSY, true, "/dev/sdx cannot be opened for writing: it is in use"},
      {EACCES, false, "needs root"},
      {ENOENT, false, "no longer present"},
      {ENOMEDIUM, false, "no medium"},
      {EROFS, true, "read-only"},
      {EIO, false, "/dev/sdx cannot be opened for reading: "},
  };
  for (const auto& t : table)
    EXPECT_NE(DescribeOpenError("/dev/sdx", t.error, t.writable).find(t.part), std::string::npos) << t.part;
}
