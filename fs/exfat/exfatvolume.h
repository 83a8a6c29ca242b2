// The exFAT volume: the boot sector and the geometry it gives, mounting,
// cluster and FAT reading, the up-case table the name hash needs, and the
// volume's scan-session record.
//
// Reads of one volume may come from two threads at once (the worker and a
// view): the FAT's sector cache and the chain walker that reads through it
// are guarded by the cache's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/volumes.h"
#include "fs/exfat/exfatformat.h"
#include "fs/fat/fatchain.h"
#include "fs/fat/fattablecache.h"

namespace vantrel {

class TRecovery;
class TExFATVolumeItem;

// The exFAT boot sector and the geometry kept from it.
class TExFATSuperBlock : public TDataManagerObject {
 public:
  static constexpr int64_t kBootSectorSize = 512;

  TExFATSuperBlock();
  ~TExFATSuperBlock() override = default;

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  TScanStateFields GetStreamFields() override;
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  // Binds the disk: its block size becomes the sector size, and the cluster
  // count the disk's block count. A missing disk raises.
  void setDisk(TDisk* d);
  // Reads the boot fields at byte ofs of the disk; fields stay as they were
  // when the sector cannot be read.
  void loadFromDisk(TDisk* d, int64_t ofs);
  void loadFromBuffer(const uint8_t* buffer, int64_t size);
  // The fields of one 512-byte boot sector.
  void readBootFields(const uint8_t* sector);
  bool isValidBootSector();
  void setClusterSize(int64_t size);
  void setBlockSizeLogical(int64_t size);
  void dumpInfo();

  TDisk* disk = nullptr;  // not owned
  std::string oemname;
  uint8_t fatCount = 0;
  int64_t blockstart = 0;
  int64_t blockcount = 0;
  int64_t fatblockstart = 0;
  int64_t fatblockcount = 0;
  int64_t clusterblockstart = 0;
  int64_t clustercount = 0xFFFFFFFFLL;
  int64_t rootdircluster = 4;
  uint32_t volumeserial = 0;
  uint8_t versionmajor = 0;
  uint8_t versionminor = 0;
  uint16_t volumestate = 0;
  uint8_t blockbits = 0;
  uint8_t blocksperclusterbits = 0;
  uint16_t bootSignature = 0;
  uint32_t ClusterSize = 32768;
  uint32_t blocksizeLogical = 0;
  int64_t bootOffset = 0;
};

class TExFATVolume;

// The backup boot region starts this many sectors after the main one.
inline constexpr int64_t kExFATBackupBootSectors = 12;
// The twelve sectors of a boot region at disk byte ofs with sectors of
// sectorSize bytes: the checksum of the first eleven fills the twelfth.
bool exfatBootRegionChecksumValid(TDisk* disk, int64_t ofs, int64_t sectorSize);

// A folder entry set of a run: the folder's first cluster and the disk offset of its file entry.
struct TContainerInfo {
  uint32_t firstCluster = 0;
  int64_t entryOffset = 0;
};

// One run of directory entries the lost-file scan found on the disk.
class TDirEntriesSeq : public TDataManagerObject {
 public:
  // Flags of a run.
  static constexpr uint32_t seqRootEntries = 1;  // the root entries of its volume
  static constexpr uint32_t seqReferenced = 4;   // a folder entry of the volume reaches it
  static constexpr uint32_t seqPlaced = 8;       // placed in the tree

  TDirEntriesSeq() : TDataManagerObject("TDirEntriesSeq") {}
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;
  bool IsEqual(const TDataManagerObject& other) const override;

  int64_t startOffset = 0;  // disk offset of the first entry; the run's id
  int64_t endOffset = 0;    // disk offset of the last entry of the last accepted set
  uint32_t entryCount = 0;
  uint32_t fileCount = 0;
  uint32_t flags = 0;
  std::vector<TContainerInfo> containers;
};

// The active FAT of a volume as the family's chain walks read it: the end
// mark ends a chain; free, bad and reserved values (0, 1, 0xFFFFFFF7 and up)
// go on with the next cluster in order.
class TExFATTable {
 public:
  explicit TExFATTable(TExFATVolume& volume);
  // The entry of a cluster (0 when it cannot be read). Needs the cache's lock.
  uint32_t entryLocked(uint32_t cluster);
  TFatEntryClass entryClass(uint32_t value) const;
  uint64_t lastCluster() const;

  TTableSectorCache cache;  // its lock also guards walker
  TClusterChainWalker<TExFATTable> walker;

 private:
  TExFATVolume& volume_;
  bool toldUnreadable_ = false;  // guarded by the cache's lock
};

class TExFATVolume : public TVolume {
 public:
  // VolumeFlags bit 0: the second FAT and allocation bitmap are the active ones.
  static constexpr uint16_t volumeStateFlag_ScndFATactive = 0x1;

  TExFATVolume(TDisk* disk, TGeneralParams* scanParams, TRecovery* owner);
  ~TExFATVolume() override;

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;
  bool IsEqual(const TDataManagerObject& other) const override;

  void ReadChildrenFromStream(uint32_t list, TCustomScanDataManager& dataManager) override;
  void createDefaultRootItem() override;
  bool isAllocationBlockUsed(int64_t block) override;
  // Reads the boot sector at the volume's offset, or, when that one is not an
  // exFAT boot sector, the backup boot region's whose checksum holds.
  bool mount(bool addRootItem, bool withDeleted) override;
  int64_t getVolumeSize() override { return superBlock ? superBlock->clustercount : 0; }
  // To the end of the cluster heap, which lies after the tables.
  int64_t claimedBytes() override;
  TDataManagerObjectClass getItemClass() override;

  // Offset of a cluster from the volume start (clusters 0 and 1 count as 2).
  int64_t clusterToOffset(uint32_t cluster) const;
  // One cluster into buffer (resized to the cluster size); false, with an
  // ERROR line, when it cannot be read whole.
  bool readCluster(std::vector<uint8_t>& buffer, uint32_t cluster);
  // The FAT entry of a cluster as it stands (0xFFFFFFFF end, 0xFFFFFFF7 bad);
  // 0 without a FAT or when the table cannot be read.
  uint32_t getNextFatCluster(uint32_t cluster);
  // Offset from the volume start of the active FAT.
  int64_t fatStart() const;
  // The cluster at position index of the chain from first, and how many
  // clusters from it on (at most maxRun) lie one after the other in the
  // chain; false when the chain ends before index or would be longer than the
  // volume. Successive calls for the same chain go on from where the last one
  // stopped.
  bool chainRunAt(uint32_t first, uint64_t index, uint32_t maxRun, uint32_t& cluster, uint32_t& run);
  // Bytes at a volume-relative offset; the number read before a failure (the
  // rest of dest zero-filled).
  int64_t readBytes(int64_t at, int64_t count, uint8_t* dest);

  // The bitmap is located but not loaded: every block reads as free.
  bool loadBitmap() { return false; }
  // Loads the volume's up-case table; false leaves the published default in use.
  bool loadUpcaseTable();
  const TExFATUpcaseTable& upcaseTable() const;
  // The table is read afresh (a mount, a restored record or a reconstruction
  // changed the geometry).
  void forgetTable();

  TRecovery* owner = nullptr;  // not owned
  std::unique_ptr<TExFATSuperBlock> superBlock;
  uint32_t bitmapClus = 0;
  int64_t bitmapLength = 0;
  int64_t bitmapOfs = 0;
  std::vector<uint8_t> bitmapBuffer;
  uint32_t upcaseClus = 0;
  int64_t upcaseLength = 0;
  int64_t upcaseOfs = 0;
  TExFATVolumeItem* orphanFolder = nullptr;  // not owned
  int64_t rootOfs = 0;
  int64_t labelOfs = 0;
  // The cluster size of the boot sector of the volume a scan mounted, when
  // the root this rebuilt volume starts with is that volume's (0: unknown).
  int64_t bootClusterSize = 0;
  int64_t endOfs = 0;
  // Directory-entry runs of the lost-file scan, in the order found.
  std::vector<std::unique_ptr<TDirEntriesSeq>> entrySequences;

  // Adds a run (its start offset is its id); false, and the run freed, when a
  // run with that id is held already.
  bool addSequence(std::unique_ptr<TDirEntriesSeq> run);
  // The run whose id is ofs, or null.
  TDirEntriesSeq* findSequence(int64_t ofs) const;

 private:
  // The backup boot region in place of an unusable main boot sector; false when it fails too.
  bool loadBackupBootSector();
  friend class TExFATTable;
  void initFor(TDisk* d, TRecovery* engine);

  // Shared: volumes whose tables hold the same bytes share one decompressed table.
  std::shared_ptr<const TExFATUpcaseTable> upcase_;
  std::unique_ptr<TExFATTable> table_;
  // entrySequences by id: probing looks runs up for every folder entry and cluster size.
  std::unordered_map<int64_t, size_t> sequenceIndex_;
};

// The folder that collects the orphaned runs of a reconstructed volume:
// "exFAT_" and the translation of "OrphanedFolders".
std::string exfatOrphanFolderName(TRecovery* engine);

namespace exfatvolume {
// The reader's registration: the volume class of kind ExFAT.
void registerFS();
}  // namespace exfatvolume

}  // namespace vantrel
