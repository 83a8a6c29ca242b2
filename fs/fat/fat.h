// The FAT12/16/32 volume: mount from the boot sector, the allocation table,
// cluster reading and the reverse lookup table with which deleted files are
// read around the clusters of older live files. The geometry, the table-sector
// cache and the chain walks are the family pieces (fatfamily.h,
// fattablecache.h, fatchain.h) that exFAT shares.
//
// Reads of one volume may come from two threads at once (the worker and a
// view): the table's sector cache and its chain-walk memo are guarded by the
// cache's lock, the reverse table is built once under the volume's, and
// whether a read uses it travels with the read request, not in the volume.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "disk/ranges.h"
#include "engine/volumes.h"
#include "fs/fat/fatchain.h"
#include "fs/fat/fatfamily.h"
#include "fs/fat/fatformat.h"
#include "fs/fat/fattablecache.h"
#include "foundation/baseobject.h"

namespace vantrel {

class TFATVolume;
class TFATVolumeItem;

// ---------------------------------------------------------------------------
// One copy of the allocation table, read through a small cache of its sectors.
class TFAT final : public TBaseObject {
 public:
  TFAT(TFATVolume* volume, int32_t fatCount, int64_t fatSize, int64_t fatOfs, TFatType fatType);
  ~TFAT() override = default;

  // The entry of a cluster (the next cluster or a marker); 0 when the table
  // cannot be read there or the cluster lies past the last one. With useFat 0
  // every cluster is followed by the next.
  uint32_t getEntry(uint32_t cluster);
  // The entry a live chain (a folder's) follows: getEntry, or where this
  // copy has the cluster free, the link another copy holds.
  uint32_t getChainEntry(uint32_t cluster);
  // The highest cluster number a chain may lead to: the volume's last
  // cluster, and no more than one copy of the table has entries.
  uint64_t lastCluster() const;
  bool isValidCluster(uint64_t cluster) const { return cluster >= 2 && cluster <= lastCluster(); }

  // The cluster that holds byte ofs of the file that starts at firstCluster.
  // Live files follow their chain; deleted and lost files (status bits 1 and
  // 2), and a chain from its first free entry on, are read as consecutive
  // clusters, stepping over the runs of older live files that reverse holds.
  // False when the chain or the volume ends before the offset.
  bool getClusterForOffset(uint32_t firstCluster, uint32_t status, int32_t creationTime, int64_t ofs,
                           uint32_t& cluster, const TRangeCollection* reverse = nullptr);
  // How many clusters from startCluster on (at most maxCount) lie one after
  // the other on disk in the file's order; the answer is the table entry of
  // the run's last cluster (in a chain: the cluster after the run).
  uint32_t getContiguousRun(uint32_t startCluster, uint32_t maxCount, uint32_t status, int32_t creationTime,
                            uint32_t& count, const TRangeCollection* reverse = nullptr);
  // Adds the runs of a live file's chain to a reverse lookup table.
  void addChainRuns(TRangeCollection& reverse, uint32_t firstCluster, uint32_t maxRun, TFATReverseOwner* owner);

  void dump(const std::function<void(const std::string&)>& writer);
  void dumpToLog();
  void dumpToStrings(std::vector<std::string>& lines);

  int32_t useFat = 1;
  TFATVolume* fatVolume;
  TFatType fatType;
  int64_t fatOfs;
  int64_t fatSize;
  int32_t fatCount;

 private:
  friend class TClusterChainWalker<TFAT>;
  // The walker's view of the table (with the cache's lock held).
  uint32_t entryLocked(uint32_t cluster);
  TFatEntryClass entryClass(uint32_t value) const { return fatEntryClass(fatType, value); }
  // The cluster's entry in the first other copy where it is used or ends a
  // chain; 0 when no copy says so.
  uint32_t linkInOtherCopies(uint32_t cluster);
  int64_t clusterSizeOf() const;
  // The FAT32 root directory's first cluster of a mounted volume, else 0.
  uint32_t rootClusterForChains() const;
  // The cache's reader: table bytes at ofs, from another copy where the
  // disk cannot read them in this one.
  bool readTableBytes(uint8_t* dest, int64_t bytes, int64_t ofs);

  uint64_t tableLast_;       // the last entry one copy holds
  TTableSectorCache cache_;  // its lock also guards walker_
  TClusterChainWalker<TFAT> walker_;
  bool toldOtherCopy_ = false;  // guarded by the cache's lock
  bool toldUnreadable_ = false;  // likewise
  bool toldOtherLink_ = false;   // likewise
  // The table bytes that failed last and their unread spans (offset in the
  // bytes, length), likewise guarded.
  int64_t failedOfs_ = -1;
  int64_t failedBytes_ = 0;
  std::vector<std::pair<int64_t, int64_t>> failedGaps_;
};

// ---------------------------------------------------------------------------
// What TFATVolume::readFileAt is asked to read.
struct TFATReadRequest {
  uint32_t status = 0;       // the item's status (DELETED and LOST matter)
  int32_t creationTime = 0;  // the item's creation time, 0 when unknown
  bool useTable = true;      // false: one contiguous piece from the first cluster
  int64_t count = 0;
  int64_t ofs = 0;
  // A deleted or lost file: build the reverse table once and read around the
  // runs of live files created before this one.
  bool reverseLookup = false;
  // A file's data (not a folder's entries): a run an image cut short lacks
  // whole is zeros counted unread, and the read goes on past it.
  bool fileData = false;
};

class TFATVolume : public TVolume {
 public:
  TFATVolume(TDisk* disk, TGeneralParams* jobParams);
  ~TFATVolume() override;

  bool isAllocationBlockUsed(int64_t block) override;
  bool mount(bool addRootItem, bool withDeleted) override;
  int64_t getVolumeSize() override { return geometry_.clusterCount(); }
  // To the end of the data area: the clusters lie after the tables.
  int64_t claimedBytes() override {
    return geometry_.valid() ? geometry_.clusterOffset(static_cast<uint32_t>(geometry_.lastCluster()) ) +
                                   geometry_.clusterSize()
                             : 0;
  }
  bool addMetadataRanges(TRangeCollection& ranges) override;
  void dumpProperties(std::vector<std::string>& lines) override;
  TDataManagerObjectClass getItemClass() override;

  // The mount proper. tolerant takes defaults for implausible values;
  // reconstructed takes the geometry set beforehand instead of a boot sector.
  bool mountFAT(bool addRootItem, bool tolerant, bool reconstructed);

  // Reads request.count bytes of the file at firstCluster into buffer. False
  // when not all could be read: the unread rest of the buffer is zero-filled
  // and bytesRead (when given) says how many bytes are good.
  bool readFileAt(uint32_t firstCluster, void* buffer, const TFATReadRequest& request, int64_t* bytesRead = nullptr);
  // Builds the reverse lookup table unless the job's options turn it off;
  // once per volume.
  void CreateReverseLookupTable();
  // The reverse table (null until built).
  const TRangeCollection* reverseTable() const { return reverseTable_.get(); }
  // Whether deleted files are read around the clusters of live ones (the
  // job's options may turn the reverse table off).
  bool reverseLookupEnabled() const { return !reverseTableDisabled(); }
  // The creation time and name of the live file that owns a cluster, when the reverse table holds it.
  const TFATReverseOwner* reverseOwnerOf(uint32_t cluster) const;

  void dump();
  TFAT* fat() const { return FAT.get(); }
  // A rebuilt volume's table, found by the scan (the volume owns it).
  void setFAT(std::unique_ptr<TFAT> fat);
  // The last disk block of the volume, counted from the volume's first disk block.
  int64_t lastDiskBlock();

  // The geometry as the mount judged it: sector and cluster size, cluster
  // count and the offset of cluster 2. Not valid before a mount succeeded.
  const TClusterGeometry& geometry() const { return geometry_; }
  uint32_t clusterCount() const { return geometry_.clusterCount(); }
  // Byte offset of cluster 2 from the volume start (for a rebuilt volume
  // before its mount: the value set with setVolDataOfs).
  int64_t volDataOfs() const { return geometry_.valid() ? geometry_.dataOfs() : presetVolDataOfs_; }
  uint32_t rootDirCluster() const { return FRootDirCluster; }
  uint32_t rootDirSize() const { return FRootDirSize; }
  int64_t rootDirOfs() const { return FRootDirOfs; }
  int64_t blockCount() const { return FBlockCount; }
  int64_t bootBLoc() const { return FBootBLoc; }
  int64_t bootBCopyLoc() const { return FBootBCopyLoc; }
  // The boot sector's sector-size field as read ("Sector size").
  uint32_t sectorSizeField() const { return sectorSize_; }

  // What a rebuilt volume (mountFAT with reconstructed set) takes instead of
  // a boot sector: the offset of its cluster 2 and where its root lies.
  void setVolDataOfs(int64_t ofs) { presetVolDataOfs_ = ofs; }
  void setRootDir(uint32_t cluster, int64_t ofs) {
    FRootDirCluster = cluster;
    FRootDirOfs = ofs;
  }

  // The mount reads its boot sector from these bytes (kSize of them) instead
  // of the volume's first sector: a FAT32 volume whose first sector is gone,
  // mounted from its backup copy.
  void useBootSectorCopy(const uint8_t* sector);

  // Folders not listed because they lead back to a folder above them.
  int64_t loopingFolders() const { return loopingFolders_.load(); }
  void countLoopingFolder() { ++loopingFolders_; }

  bool parseDeleted = true;

 protected:
  TFATVolume(const char* className, TDisk* disk, TGeneralParams* jobParams);

 private:
  // bytes at a volume-relative offset; good tells how many came in before a
  // failure (the rest of dest is zero-filled).
  bool readRun(int64_t at, int64_t bytes, uint8_t* dest, int64_t& good);
  bool reverseTableDisabled() const;

  TClusterGeometry geometry_;
  uint32_t FRootDirCluster = 0;
  uint32_t FRootDirSize = 0;
  int64_t FRootDirOfs = 0;
  int64_t presetVolDataOfs_ = 0;
  std::unique_ptr<TFAT> FAT;
  int64_t FBlockCount = 0;
  int64_t FBootBLoc = -1;
  int64_t FBootBCopyLoc = -1;
  uint32_t sectorSize_ = 0;
  std::vector<uint8_t> bootSectorCopy_;
  std::atomic<int64_t> loopingFolders_{0};

  std::unique_ptr<TRangeCollection> reverseTable_;
  // Made at the first table built: most volumes (every probe of a boot sector) never build one.
  std::unique_ptr<std::deque<TFATReverseOwner>> reverseOwners_;
  std::recursive_mutex reverseMutex_;
  bool buildingReverse_ = false;
};

namespace fat {
// The reader's registration, handed to the engine's registry by main(): the
// volume and analyser classes of kind FAT and the status name of the
// high-cluster bit.
void registerFS();
}  // namespace fat

}  // namespace vantrel
