// The machine's block devices as Linux shows them: the whole disks of
// /sys/block with their sizes, names and partitions, and the two ways of
// opening one. Plain data only; the disk layer turns these into disks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel {

enum class TBlockDeviceKind : int {
  SCSI = 0,     // sd*: SATA, SAS, USB mass storage
  NVMe = 1,     // nvme<ctrl>n<ns>
  MMC = 2,      // mmcblk*: SD and eMMC
  Virtio = 3,   // vd*
  Loop = 4,     // loop* with a backing file
  Optical = 5,  // sr*: CD, DVD, BD
};

const char* BlockDeviceKindName(TBlockDeviceKind kind);

struct TBlockPartitionInfo {
  std::string name;        // "sda1", "nvme0n1p2"
  std::string devicePath;  // "/dev/sda1" (under the root prefix)
  std::string byIdPath;    // its /dev/disk/by-id link, empty when there is none
  std::string label;       // file-system label from /dev/disk/by-label, empty when none
  uint32_t number = 0;     // the kernel's partition number
  uint64_t start = 0;      // bytes from the start of the whole disk
  uint64_t size = 0;       // bytes
  uint32_t major = 0, minor = 0;
  bool readOnly = false;
};

struct TBlockDeviceInfo {
  std::string name;        // "sda"
  std::string devicePath;  // "/dev/sda" (under the root prefix)
  std::string byIdPath;    // preferred /dev/disk/by-id link, empty when there is none
  std::string sourceName;  // byIdPath when there is one, else devicePath: stable across reboots
  std::string label;       // file-system label of a disk without partitions, from /dev/disk/by-label
  TBlockDeviceKind kind = TBlockDeviceKind::SCSI;
  uint64_t size = 0;                 // bytes; 0 for an empty card slot or drive
  uint32_t logicalSectorSize = 512;  // BLKSSZGET
  uint32_t physicalSectorSize = 512; // BLKPBSZGET
  uint32_t major = 0, minor = 0;
  std::string vendor, model, serial;  // trimmed; empty when sysfs has none
  std::string backingFile;            // loop devices only
  bool removable = false;
  bool readOnly = false;
  bool isCdDvd = false;
  // errno of the read-only open used to query the device; 0 when the ioctls
  // answered. When the open fails (no root, no medium) size and sector sizes
  // come from sysfs instead.
  int openError = 0;
  std::vector<TBlockPartitionInfo> partitions;  // by partition number
};

// Lists the whole disks under root + "/sys/block" in a stable order (by kind,
// then by name with numbers compared as numbers). root is "" on a live system;
// tests pass a folder holding a fake sys/ and dev/ tree. Devices of other
// kinds (dm-*, md*, zram*, ram*, ...) and loop devices without a backing file
// are left out. Never raises; an unreadable entry is skipped and logged.
std::vector<TBlockDeviceInfo> EnumerateBlockDevices(const std::string& root = "");

// One device by its kernel name ("sdb", "loop3"); false when /sys/block has no
// such whole disk of a listed kind (also when it went away meanwhile).
bool QueryBlockDevice(const std::string& name, TBlockDeviceInfo& info, const std::string& root = "");

struct TBlockDeviceRef {
  std::string name;  // kernel name: "sda2", "dm-0", "md127p1"
  uint32_t major = 0, minor = 0;
};

// Every block device that rests on the disk: the disk, its partitions, and
// whatever holds them (device-mapper, md, and their partitions), transitively.
// The disk comes first. What the OS runs on is found by matching mounts and
// swap areas against this list.
std::vector<TBlockDeviceRef> DevicesRestingOn(const TBlockDeviceInfo& disk, const std::string& root = "");

// Opens a block device (or image) for reading only: O_RDONLY | O_CLOEXEC.
// Answers the descriptor, or -1 with errno set.
int OpenBlockDeviceReadOnly(const std::string& path);

// The one writable open of a block device: O_RDWR | O_EXCL | O_CLOEXEC, and
// O_DSYNC so that a write answers whether the device took it. The
// kernel refuses it with EBUSY while anything on the device (or, for a whole
// disk, on any of its partitions) is mounted or held, which stands in for
// locking and dismounting a volume; nothing is ever unmounted. Only the disk
// tools that exist to write call this; a scan source never does.
// Answers the descriptor, or -1 with errno set.
int OpenBlockDeviceForWritingExclusive(const std::string& path);

// A volume label from its /dev/disk/by-label link name, where udev writes
// unsafe bytes as "\xNN".
std::string decodeUdevLabel(const std::string& linkName);

// A sentence for the user about a failed open of a device, from its errno.
std::string DescribeOpenError(const std::string& path, int error, bool writable);

}  // namespace vantrel
