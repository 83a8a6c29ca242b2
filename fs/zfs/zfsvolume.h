// The ZFS reader's volume: a pool whose member devices are the sub-disks of
// its disk (a spanned disk of pool members, or any single disk). Mounting
// reads one label per member, gathers the uberblocks of every label, takes
// the newest whose MOS can be read (falling back to older ones), mounts the
// root dataset and makes the root item. Block copies are read from mirror
// children, striped top-level vdevs and raidz columns (with one missing
// column rebuilt from parity). The volume never writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "fs/zfs/zfsdnode.h"
#include "fs/zfs/zfslabel.h"
#include "fs/zfs/zfspool.h"

namespace vantrel {

class TZFSDNode;

// One uberblock candidate.
struct TFoundSBInfo {
  int64_t VolumePos = 0;
  int64_t DiskPos = 0;
  bool IsVolumePosValid = false;
  bool IsSBValid = false;
  bool byteSwapped = false;
  int32_t OriginNr = 0;
  int32_t LabelNr = 0;
  int32_t SubDisk = 0;
  uint8_t SB[176] = {};
};

class TZFSVolume : public TVolume {
 public:
  static constexpr size_t kUberblockSize = 176;
  static constexpr uint64_t kUberblockMagic = 0x00BAB10C;

  TZFSVolume(TDisk* disk, TGeneralParams* scanParams);
  ~TZFSVolume() override;

  bool mount(bool addRootItem, bool withDeleted) override;
  bool isAllocationBlockUsed(int64_t block) override { return true; }
  void dumpProperties(std::vector<std::string>& lines) override;

  // The sub-disks the volume reads (1 for a disk without members).
  int32_t subDiskCount() const;
  int32_t selectedSubDisk() const;
  void selectSubDisk(int32_t index);

  // The read of a block copy for every vdev record of this volume; with the
  // block pointer, mirror and raidz children are chosen by its checksum.
  int zfs_vdev_read(zfs::TVdev* vdev, const uint8_t* bp, uint32_t psize, uint64_t offset, uint8_t* dst);
  // A block no pointer describes (lost-file scan): at offset + 4 MiB on the
  // record's sub-disk (the selected one without record), decompressed.
  int zfs_raw_read(zfs::TVdev* vdev, size_t length, uint64_t offset, uint8_t* dst, size_t logicalSize,
                   int compression);
  int zfs_read_block_part(const uint8_t* bp, uint64_t* deviceOffset, size_t count, size_t offset, uint8_t* dst);
  zfs::TVdevRead vdevReadOperation();
  // Whether a copy of `size` bytes at a DVA offset can come from the members
  // (nullptr: the selected sub-disk): it lies before the member's end, on a
  // mirror side there is, or on enough raidz columns to rebuild it.
  bool copyFits(const zfs::TVdev* vdev, uint64_t offset, uint64_t size);
  zfs::TVdevCopyFits copyFitsOperation();
  void vdev_add_fallbacks();

  // Mount steps.
  bool uberblock_scan(int32_t subDisk);
  bool uberblock_accept(const TFoundSBInfo& candidate, uint8_t* converted);
  void uberblock_choose();
  void uberblock_select(int32_t index);
  bool spa_mos();
  void uberblock_dump();
  void makeRootItem();

  std::unique_ptr<zfs::freebsd_spa_t> pool;
  uint8_t selectedSB[kUberblockSize] = {};
  uint8_t convertedSB[kUberblockSize] = {};
  uint64_t rootDataset = 0;
  std::vector<std::unique_ptr<TFoundSBInfo>> candidates;
  int32_t selectedIndex = -1;
  std::vector<std::string> traceList;
  std::vector<zfs::TZfsLabelRecord> labels;
  // Dnodes the lost-file scan found, in the order it found them, each under
  // a key unique in the volume (see the analyser); owned.
  std::vector<std::pair<int64_t, std::unique_ptr<TZFSDNode>>> unlinked;

 private:
  int readMember(int32_t subDisk, uint64_t position, size_t length, uint8_t* dst);
  // The bytes readMember can read from the sub-disk; -1 for none.
  int64_t memberBytes(int32_t subDisk);
  int raidzRead(zfs::TVdev& vdev, const uint8_t* bp, uint32_t psize, uint64_t offset, uint8_t* dst);
  static void rebuildFromQ(std::vector<std::vector<uint8_t>>& data, uint64_t nparity, const std::vector<size_t>& lost,
                           bool haveP);
  void clearPool();
};

namespace zfsvolume {
// Enters the ZFS volume class and its analyser into the engine's tables.
void registerFS();
}  // namespace zfsvolume

}  // namespace vantrel
