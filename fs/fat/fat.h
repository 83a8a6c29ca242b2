// The FAT12/16/32 volume: mount from the boot sector, the allocation table,
// cluster reading and the reverse lookup table with which deleted files are
// read around the clusters of older live files.
//
// Reads of one volume may come from two threads at once (the worker and a
// view): the table's window and its chain-walk memo are guarded by the
// table's own mutex, the reverse table is built once under the volume's, and
// whether a read uses it travels with the read request, not in the volume.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "disk/ranges.h"
#include "engine/volumes.h"
#include "fs/fat/fatformat.h"
#include "foundation/baseobject.h"

namespace vantrel {

class TFATVolume;
class TFATVolumeItem;

// The creation time of a live file whose clusters the reverse table holds.
struct TFATReverseOwner {
  int32_t created = 0;
  std::string name;
};

// ---------------------------------------------------------------------------
// One copy of the allocation table, read through a two-block window.
class TFAT : public TBaseObject {
 public:
  TFAT(TFATVolume* volume, int32_t fatCount, int64_t fatSize, int64_t fatOfs, TFatType fatType);
  ~TFAT() override = default;

  // The entry of a cluster (the next cluster or a marker); 0 when the table
  // cannot be read there. With useFat 0 every cluster is followed by the next.
  uint32_t getEntry(uint32_t cluster);

  // The cluster that holds byte ofs of the file that starts at firstCluster.
  // Live files follow their chain; deleted and lost files (status bits 1 and
  // 2), and a chain from its first free entry on, are read as consecutive
  // clusters, stepping over the runs of older live files that reverse holds.
  // False when the chain ends before the offset or no cluster is found.
  bool getClusterForOffset(uint32_t firstCluster, uint32_t status, int32_t creationTime, int64_t ofs,
                           uint32_t& cluster, const TRangeCollection* reverse = nullptr);
  // How many clusters from startCluster on (at most maxCount) lie one after
  // the other on disk in the file's order; the answer is the table entry of
  // the run's last cluster (in a chain: the cluster after the run).
  uint32_t getContiguousRun(uint32_t startCluster, uint32_t maxCount, uint32_t status, int32_t creationTime,
                            uint32_t& count, const TRangeCollection* reverse = nullptr);

  void dump(const std::function<void(const std::string&)>& writer);
  void dumpToLog();
  void dumpToStrings(std::vector<std::string>& lines);

  int32_t useFat = 1;
  int64_t fatWindowSector = -1;
  std::vector<uint8_t> fatWindow;
  TFATVolume* fatVolume;
  TFatType fatType;
  int64_t fatOfs;
  int64_t fatSize;
  int32_t fatCount;

 private:
  uint32_t getEntryLocked(uint32_t cluster);
  // Whether cluster lies in the run of a live file created before creationTime;
  // then last is the run's last cluster.
  bool inOlderRun(const TRangeCollection* reverse, uint32_t cluster, int32_t creationTime, uint32_t& last);
  uint32_t stepOverOlderRuns(const TRangeCollection* reverse, uint32_t cluster, int32_t creationTime);

  // Where the last walk of getClusterForOffset ended, so that a file read
  // piece by piece walks its chain once instead of once per piece.
  struct TWalkMemo {
    bool valid = false;
    uint32_t firstCluster = 0;
    bool byChain = false;
    int32_t creationTime = 0;
    const TRangeCollection* reverse = nullptr;
    uint64_t index = 0;  // clusters walked
    uint32_t cluster = 0;
    bool chainMode = false;
  };
  TWalkMemo memo_;
  std::mutex mutex_;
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
};

class TFATVolume : public TVolume {
 public:
  TFATVolume(TDisk* disk, TGeneralParams* jobParams);
  ~TFATVolume() override;

  bool isAllocationBlockUsed(int64_t block) override;
  bool mount(bool addRootItem, bool withDeleted) override;
  int64_t getVolumeSize() override { return FClusterCount; }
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
  // The creation time and name of the live file that owns a cluster, when the reverse table holds it.
  const TFATReverseOwner* reverseOwnerOf(uint32_t cluster) const;

  void dump();
  TFAT* fat() const { return FAT.get(); }
  // The last disk block of the volume, counted from the volume's first disk block.
  int64_t lastDiskBlock();

  uint32_t FRootDirCluster = 0;
  uint32_t FRootDirSize = 0;
  int64_t FRootDirOfs = 0;
  int64_t FVolDataOfs = 0;
  std::unique_ptr<TFAT> FAT;
  int64_t FBlockCount = 0;
  uint32_t FClusterCount = 0;
  bool parseDeleted = true;
  int64_t FBootBLoc = -1;
  int64_t FBootBCopyLoc = -1;
  uint32_t sectorSize = 0;

 protected:
  TFATVolume(const char* className, TDisk* disk, TGeneralParams* jobParams);

 private:
  // bytes at a volume-relative offset; good tells how many came in before a
  // failure (the rest of dest is zero-filled).
  bool readRun(int64_t at, int64_t bytes, uint8_t* dest, int64_t& good);
  bool reverseTableDisabled() const;

  std::unique_ptr<TRangeCollection> reverseTable_;
  std::deque<TFATReverseOwner> reverseOwners_;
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
