// The Windows dynamic-disk reader: finds the database of the Logical Disk
// Manager at the end of a disk, reads its private header, database header and
// record blocks, and later turns the simple volumes that lie on that disk into
// partitions of it. The database is only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "disk/ldm_format.h"
#include "foundation/baseobject.h"

namespace vantrel {

class TDisk;

// Largest database window read: a real database is 1 MiB, read with the 128
// blocks before it.
inline constexpr int64_t kMaxLdmWindowBytes = 16 * 1024 * 1024;

class TLDM : public TBaseObject {
 public:
  explicit TLDM(TDisk* disk);
  ~TLDM() override;

  // Reads the database of the bound disk; answers found.
  bool parse();
  // Adds one partition per assembled simple volume that lies on this disk
  // (the disk record's GUID is the private header's disk GUID).
  void createPartitions(TDisk* disk);

  void bind(TDisk* disk) { disk_ = disk; }
  TDisk* boundDisk() const { return disk_; }
  bool found() const { return found_; }
  const TPrivHead& privHead() const { return privHead_; }
  const std::array<uint8_t, kPrivHeadSize>& rawPrivHead() const { return rawPrivHead_; }

  std::vector<std::unique_ptr<TVolInfo>> volumes;
  std::vector<std::unique_ptr<TCompInfo>> components;
  std::vector<std::unique_ptr<TPartInfo>> partitions;
  std::vector<std::unique_ptr<TDiskInfo>> disks;

 private:
  bool parseDatabase();
  void walkRecords(const uint8_t* window, int64_t windowSize, int64_t vblkStart);
  void logTree();
  // Blocks past a volume's start at which its boot sector lies (0 when none is found).
  int64_t findStartOffset(TDisk* disk, int64_t startBlk, std::vector<uint8_t>& block);

  TDisk* disk_;
  bool found_ = false;
  std::array<uint8_t, kPrivHeadSize> rawPrivHead_{};
  TPrivHead privHead_;
};

// The private header checks; messages go to the process logger.
bool checkPrivHead(const TPrivHead& head);

}  // namespace vantrel
