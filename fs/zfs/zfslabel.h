// The four labels of every ZFS member device: where they lie, when one is
// accepted, the configuration keys the mount reads from it, and the vdev
// records that map a block address's vdev number to a sub-disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/zfs/zfsnvlist.h"
#include "fs/zfs/zfspool.h"

namespace vantrel {
class TDisk;
}

namespace vantrel::zfs {

inline constexpr int64_t kLabelSize = 0x40000;
inline constexpr size_t kLabelAreaSize = 0x1C000;
inline constexpr size_t kLabelListLength = kLabelAreaSize - 4;  // 114,684 bytes
inline constexpr uint64_t kZfsVersionFeatures = 5000;

// One member device: its full size and a byte read (false when not all bytes
// could be read).
struct TZfsDevice {
  int64_t size = 0;
  std::function<bool(int64_t offset, int64_t length, void* buffer)> read;
};

// A disk of the disk layer as a member device (read-only byte reads).
TZfsDevice zfsDeviceOf(TDisk& disk);

// The offset of the name-value area of label 0..3; labels 2 and 3 are placed
// from the size rounded down to whole labels, as ZFS places them; under
// 1 MiB every label but 1 is looked for at 0x4000.
int64_t label_area_offset(int64_t deviceSize, int label);

// Reads the area of one label; accepted when the read succeeds, the encoding
// byte is 1 (XDR) and the list ends inside the area. The list starts at
// offset 4 of the area.
bool label_read(const TZfsDevice& device, int label, std::vector<uint8_t>& area);
// The first accepted label of 0, 1, 2, 3; -1 when none is.
int label_read_first(const TZfsDevice& device, std::vector<uint8_t>& area);
// Every accepted label up to the first that is not, for the label viewer.
void label_dump_all(const TZfsDevice& device, std::vector<std::string>& out);

bool zfs_version_supported(uint64_t version);
bool zfs_feature_supported(const std::string& name);
const char* vdev_state_name(uint64_t state);

// What the mount keeps per sub-disk.
struct TZfsLabelRecord {
  uint64_t guid = 0;
  bool ok = false;
  TVdev* vdev = nullptr;
  std::vector<uint8_t> area;
};

// Reads the label of one sub-disk into the pool (created from the first good
// label); true when the sub-disk contributed a vdev.
bool mountReadLabel(std::unique_ptr<freebsd_spa_t>& pool, std::vector<std::string>* traceList,
                    const TZfsDevice& device, const TVdevRead& vdevRead, int subDisk, TZfsLabelRecord& record);

// Builds or updates the record of a "vdev_tree" (treePos) of a label list
// (labelPos, or none) in buf; 0, 2 (a key is missing) or 100 (log device).
// Without a pool a new record goes to *orphan.
int vdev_from_config(freebsd_spa_t* pool, const TNvBuffer& buf, size_t treePos, std::optional<size_t> labelPos,
                     const TVdevRead& read, int subDisk, bool labelIsNewer, TVdev*& record,
                     std::unique_ptr<TVdev>* orphan = nullptr);

TVdev* vdev_find_by_guid(freebsd_spa_t& pool, uint64_t guid);
TVdev* vdev_find_by_disk(freebsd_spa_t& pool, int subDisk);
int vdev_disk_of(const TVdev& vdev);
std::vector<TVdev*> vdev_list_by_id(freebsd_spa_t& pool, uint64_t id);
void vdev_register(freebsd_spa_t& pool, TVdev* vdev, int subDisk, uint64_t guid);
// One "fallback" record per sub-disk (id = disk index = the sub-disk).
void vdev_add_fallbacks(std::unique_ptr<freebsd_spa_t>& pool, int subDiskCount, const TVdevRead& read);

}  // namespace vantrel::zfs
