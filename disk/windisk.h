// The machine's own disks. Linux names them differently from the drives and
// drive letters the rest of the program speaks of: a "physical drive" is a
// whole disk of /sys/block, a "drive letter" is a mounted block device (a
// partition, a whole disk carrying a file system, a device-mapper or md
// device). Both are opened read-only from /dev. Writing needs the one
// exclusive open (O_EXCL), which the kernel refuses while anything on the
// device is mounted: that refusal is the lock, and nothing is ever unmounted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disks.h"
#include "platform/blockdevices.h"

namespace vantrel {

// One whole disk a mounted volume lies on.
struct TWinDiskExtent {
  std::string diskName;         // kernel name of the whole disk: "sda"
  int64_t startingOffset = -1;  // bytes into that disk; -1 when the volume is no slice of it (dm, md)
  int64_t length = 0;           // bytes of the device that rests on the disk
};

// A mounted block device as the mount table shows it.
struct TMountedVolume {
  std::string name;        // kernel name: "sda1", "dm-0"
  std::string devicePath;  // "/dev/sda1"
  std::string byIdPath;    // its /dev/disk/by-id link; empty when there is none
  std::string label;       // file-system label; empty when there is none
  std::string mountPoint;  // where the whole file system is mounted first
  bool runsOS = false;     // it holds "/"
  bool holdsSwapFile = false;
};

class TWinDisk : public TDisk {
 public:
  static constexpr int32_t kDriveLetter = 0;
  static constexpr int32_t kPhysicalDrive = 1;

  // A whole disk, as the platform listed it; sysRoot is "" on a live system.
  explicit TWinDisk(const TBlockDeviceInfo& device, const std::string& sysRoot = "");
  // A mounted volume.
  explicit TWinDisk(const TMountedVolume& volume, const std::string& sysRoot = "");
  ~TWinDisk() override;

  // The bytes free on a volume when it was listed; 0 for a whole disk.
  uint64_t getModificationIndicator() override;
  // The /dev/disk/by-id link when there is one, else the device path: stable across reboots.
  std::string getSourceName() override;
  bool hasVanished() override { return vanished_; }

  // Read-only, or writable through the exclusive open. Failures are logged
  // with a sentence for the user.
  bool openDevice(bool writable, bool authorize, bool queryOnly);

  const TBlockDeviceInfo& deviceInfo() const { return device_; }

  int fHandle = -1;
  int32_t fDeviceKind;
  std::string fDeviceName;  // the kernel name: "sda", "sda1", "dm-0"
  // Kept for the optical-drive switch of the configuration; the sr driver
  // reads data sectors through the block device either way.
  bool fUseIOCTLscsi = false;
  bool fAuthorize = false;
  bool fLocked = false;   // held through the exclusive writable open
  bool fMounted = false;  // opened without the exclusive claim: whatever is mounted stays mounted
  bool fContainsPageFile = false;
  // The whole disks a volume lies on (empty for a whole disk).
  std::vector<TWinDiskExtent> fDiskExtents;

 protected:
  // Ends a write series: the data goes to the device and the exclusive claim
  // is given up for a read-only open, with the lock count unchanged.
  void finishWriteOperationImpl() override;
  bool openImpl(bool writable) override;
  void closeImpl() override;
  bool readBlocksImpl(int64_t first, int64_t count, void* buffer) override;
  bool writeBlocksImpl(int64_t first, int64_t count, const void* buffer) override;

 private:
  void readDeviceInfo();
  bool readGeometry();
  void readLastSession();
  void readVolumeExtents();
  // The bytes read again from the device past the page cache, which fails a
  // read in whole folios (hundreds of KiB on a block device): the readable
  // sectors around an unreadable one would go down with it.
  bool readDirect(int64_t offset, int64_t bytes, uint8_t* out);
  // Counts a failed read; marks the disk gone when it no longer answers at all.
  void noteFailure(int error);
  static constexpr int64_t kFailuresBeforeProbe = 8;

  int directHandle_ = -1;  // O_DIRECT, opened at the first read that failed
  // Byte just past the last read that failed: a failure right after it
  // continues the same unreadable stretch, read block by block.
  int64_t failedEnd_ = -1;
  // Failed reads since the last one that succeeded, and where that one was.
  int64_t failuresInRow_ = 0;
  int64_t lastGoodOffset_ = -1;
  // A block that read before fails now too: the device is gone.
  bool vanished_ = false;
  std::string sysRoot_;
  std::string sourceName_;
  uint64_t freeBytes_ = 0;
  bool runsOS_ = false;
  TBlockDeviceInfo device_;
};

// The platform's disk manager: the test disks of the base manager, then every
// whole disk of the machine, and every mounted volume placed on the disk it
// lies on.
class TWinDiskManager : public TDiskManager {
 public:
  explicit TWinDiskManager(std::string sysRoot = "");

  void scanForPhysDisks() override;
  void scanForOSVolumes() override;

  // Lists one whole disk: opened, sized, flagged and scanned for partitions.
  // None when it cannot be read (gone, no medium, size 0) or is listed already.
  TDisk* addPhysicalDisk(const TBlockDeviceInfo& device);

  // Empty, or what the user should know about the last scan (such as disks
  // that need root to be read).
  const std::string& getScanMessage() const { return scanMessage_; }

  bool UseIOCTLSCSI_FORCD = false;

 private:
  std::string sysRoot_;
  std::string scanMessage_;
};

}  // namespace vantrel
