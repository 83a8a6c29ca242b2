// The mount table and the active swap areas: which mount points sit on a
// block device, the Linux stand-in for a disk's drive letters, and whether a
// disk carries the running system or its swap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blockdevices.h"

namespace vantrel {

struct TMountEntry {
  uint32_t major = 0, minor = 0;  // st_dev of the mount; 0:n for btrfs, tmpfs and the like
  bool hasDevNumber = false;      // false for entries from /proc/mounts
  std::string root;               // the mounted sub-tree of the file system ("/" for all of it)
  std::string mountPoint;         // unescaped
  std::string fsType;
  std::string source;             // "/dev/sda1", "tmpfs", ... unescaped
  std::string options;            // per-mount options ("rw,relatime")
  bool readOnly = false;
};

struct TSwapEntry {
  std::string path;  // unescaped
  std::string type;  // "partition" or "file"
};

// Parsers of the kernel's tables; lines that do not parse are skipped.
std::vector<TMountEntry> ParseMountInfo(std::string_view text);
std::vector<TMountEntry> ParseProcMounts(std::string_view text);
std::vector<TSwapEntry> ParseSwaps(std::string_view text);

// root + "/proc/self/mountinfo", or root + "/proc/mounts" when that is missing.
std::vector<TMountEntry> ReadMountTable(const std::string& root = "");
std::vector<TSwapEntry> ReadActiveSwaps(const std::string& root = "");

// The kernel name of the block device a path names ("/dev/mapper/vg-root" ->
// "dm-0"), following links under root; "" when it names no device under /dev.
std::string DeviceNameOfPath(const std::string& path, const std::string& root = "");

// The mounts whose device is one of the given ones (by number, or by source
// path for file systems such as btrfs that report an anonymous number).
std::vector<TMountEntry> MountsOnDevices(const std::vector<TMountEntry>& table,
                                         const std::vector<TBlockDeviceRef>& devices, const std::string& root = "");
std::vector<TSwapEntry> SwapsOnDevices(const std::vector<TSwapEntry>& swaps,
                                       const std::vector<TBlockDeviceRef>& devices, const std::string& root = "");

}  // namespace vantrel
