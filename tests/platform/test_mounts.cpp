#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faketree.h"
#include "platform/blockdevices.h"
#include "platform/mounts.h"

using namespace vantrel;
using vantrel::test::FakeRoot;

namespace {

const char* kMountInfo =
    "27 1 254:1 / / rw,relatime shared:1 - ext4 /dev/mapper/vg-root rw\n"
    "30 27 8:1 / /boot rw,relatime shared:5 master:2 - vfat /dev/sda1 rw,fmask=0022\n"
    "31 27 8:2 / /media/My\\040Disk\\011x rw,nosuid - exfat /dev/sda2 ro,errors=remount-ro\n"
    "32 27 0:45 /@home /home rw - btrfs /dev/sda10 rw,subvol=/@home\n"
    "33 27 0:23 / /tmp rw - tmpfs tmpfs rw\n"
    "34 27 7:0 / /mnt/back\\134slash ro,relatime - ext4 /dev/loop0 ro\n"
    "garbage line\n"
    "35 27 8:3 / /no/separator rw shared:9 ext4 /dev/sda3 rw\n"
    "36 27 x:y / /bad/number rw - ext4 /dev/sda3 rw\n"
    "\n";

}  // namespace

TEST(Mounts, ParsesMountInfoWithEscapesAndOptionalFields) {
  auto t = ParseMountInfo(kMountInfo);
  ASSERT_EQ(t.size(), 6u);
  struct {
    uint32_t major, minor;
    const char* root;
    const char* mountPoint;
    const char* fsType;
    const char* source;
    bool readOnly;
  } table[] = {
      {254, 1, "/", "/", "ext4", "/dev/mapper/vg-root", false},
      {8, 1, "/", "/boot", "vfat", "/dev/sda1", false},
      {8, 2, "/", "/media/My Disk\tx", "exfat", "/dev/sda2", true},  // read-only by the super-block options
      {0, 45, "/@home", "/home", "btrfs", "/dev/sda10", false},
      {0, 23, "/", "/tmp", "tmpfs", "tmpfs", false},
      {7, 0, "/", "/mnt/back\\slash", "ext4", "/dev/loop0", true},
  };
  for (size_t i = 0; i < t.size(); i++) {
    SCOPED_TRACE(table[i].mountPoint);
    EXPECT_TRUE(t[i].hasDevNumber);
    EXPECT_EQ(t[i].major, table[i].major);
    EXPECT_EQ(t[i].minor, table[i].minor);
    EXPECT_EQ(t[i].root, table[i].root);
    EXPECT_EQ(t[i].mountPoint, table[i].mountPoint);
    EXPECT_EQ(t[i].fsType, table[i].fsType);
    EXPECT_EQ(t[i].source, table[i].source);
    EXPECT_EQ(t[i].readOnly, table[i].readOnly);
  }
  EXPECT_EQ(t[1].options, "rw,relatime");
}

TEST(Mounts, ParsesProcMountsAndSwaps) {
  auto t = ParseProcMounts(
      "/dev/sdb1 /media/usb\\040stick vfat ro,nosuid 0 0\n"
      "proc /proc proc rw 0 0\n"
      "short line\n");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].source, "/dev/sdb1");
  EXPECT_EQ(t[0].mountPoint, "/media/usb stick");
  EXPECT_EQ(t[0].fsType, "vfat");
  EXPECT_TRUE(t[0].readOnly);
  EXPECT_FALSE(t[0].hasDevNumber);
  EXPECT_FALSE(t[1].readOnly);

  auto s = ParseSwaps(
      "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
      "/dev/sda3                               partition\t8388604\t\t0\t\t-2\n"
      "/swap\\040file                          file\t\t1048572\t\t0\t\t-3\n");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].path, "/dev/sda3");
  EXPECT_EQ(s[0].type, "partition");
  EXPECT_EQ(s[1].path, "/swap file");
  EXPECT_EQ(s[1].type, "file");
  EXPECT_TRUE(ParseSwaps("Filename Type Size Used Priority\n").empty());
}

TEST(Mounts, EscapesThatAreNotOctalStay) {
  auto t = ParseMountInfo("1 1 8:1 / /a\\08b\\04\\x20 rw - ext4 /dev/sda1\\ rw\n");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].mountPoint, "/a\\08b\\04\\x20");
  EXPECT_EQ(t[0].source, "/dev/sda1\\");
}

TEST(Mounts, ReadsTheTableUnderARootAndFallsBack) {
  FakeRoot r;
  r.file("proc/mounts", "/dev/sdb1 /media/x vfat rw 0 0\n");
  auto t = ReadMountTable(r.path());
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].mountPoint, "/media/x");
  r.file("proc/self/mountinfo", kMountInfo);
  EXPECT_EQ(ReadMountTable(r.path()).size(), 6u);
  r.file("proc/swaps", "Filename Type Size Used Priority\n/dev/sda3 partition 8 0 -2\n");
  ASSERT_EQ(ReadActiveSwaps(r.path()).size(), 1u);
}

// The disk sda carries /boot, the media mount, the btrfs home (anonymous
// number, matched by its source) and, through dm-0, the root file system.
TEST(Mounts, MountsAndSwapsOnADisk) {
  FakeRoot r;
  const char* parts[][4] = {{"sda1", "1", "2048", "8:1"}, {"sda2", "2", "4096", "8:2"},
                            {"sda3", "3", "8192", "8:3"}, {"sda10", "10", "9000", "8:10"}};
  r.file("sys/block/sda/size", "100000\n");
  r.file("sys/block/sda/dev", "8:0\n");
  for (auto& p : parts) {
    std::string s = std::string("sys/block/sda/") + p[0] + "/";
    r.file(s + "partition", std::string(p[1]) + "\n");
    r.file(s + "start", std::string(p[2]) + "\n");
    r.file(s + "size", "100\n");
    r.file(s + "dev", std::string(p[3]) + "\n");
  }
  r.link("sys/block/sda/sda3/holders/dm-2", "../../../dm-2");
  r.file("sys/block/dm-2/dev", "254:2\n");
  // dm-1 holds the root; only its number in the mount table ties it to sda.
  r.link("sys/block/sda/sda1/holders/dm-1", "../../../dm-1");
  r.file("sys/block/dm-1/dev", "254:1\n");
  r.link("dev/mapper/vg-root", "../dm-1");
  r.link("dev/mapper/vg-swap", "../dm-2");
  r.file("dev/sda2", "");

  TBlockDeviceInfo sda;
  ASSERT_TRUE(QueryBlockDevice("sda", sda, r.path()));
  auto on = DevicesRestingOn(sda, r.path());
  auto mounts = MountsOnDevices(ParseMountInfo(kMountInfo), on, r.path());
  std::vector<std::string> points;
  for (const auto& m : mounts) points.push_back(m.mountPoint);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/boot", "/media/My Disk\tx", "/home"}));

  // The source path alone ties an entry of /proc/mounts (no numbers) to the disk.
  auto fromProc = MountsOnDevices(ParseProcMounts("/dev/mapper/vg-root / ext4 rw 0 0\n/dev/sdb1 /x vfat rw 0 0\n"),
                                  on, r.path());
  ASSERT_EQ(fromProc.size(), 1u);
  EXPECT_EQ(fromProc[0].mountPoint, "/");

  auto swaps = SwapsOnDevices(ParseSwaps("Filename Type\n/dev/mapper/vg-swap partition\n/dev/sdb2 partition\n"), on,
                              r.path());
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(swaps[0].path, "/dev/mapper/vg-swap");
}

TEST(Mounts, DeviceNameOfPath) {
  FakeRoot r;
  r.file("dev/sda1", "");
  r.link("dev/disk/by-uuid/1234", "../../sda1");
  r.link("dev/mapper/vg-root", "../dm-0");  // the node itself is gone
  struct {
    const char* path;
    const char* name;
  } table[] = {
      {"/dev/sda1", "sda1"}, {"/dev/disk/by-uuid/1234", "sda1"}, {"/dev/mapper/vg-root", "dm-0"},
      {"/dev/sdq7", "sdq7"}, {"tmpfs", ""},                      {"/srv/file.img", ""},
      {"/dev/../etc/passwd", ""},
  };
  for (const auto& t : table) EXPECT_EQ(DeviceNameOfPath(t.path, r.path()), t.name) << t.path;
}
