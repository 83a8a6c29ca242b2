// The ReFS volume. Mounting follows a fixed chain of metadata blocks from
// block 30 (partition-offset block) through the master-offset block (or its
// backup) and the master file table to the partition block, and makes a root
// folder whose children come from the root directory's table on demand.
// During deleted-files and lost-files scans the volume collects every
// metadata block and directory table the scan recognises, and afterwards
// builds folders from those tables.
//
// Blocks fetched for browsing and scanning sit in a reference-counted cache
// keyed by kind and block number, so one table object serves every folder
// item and every merge that refers to it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/volumes.h"
#include "fs/refs/refsblocks.h"
#include "fs/refs/refsdbl.h"
#include "fs/refs/refsitems.h"

namespace vantrel {

class TRecovery;

// The name of the folder that takes tables whose parent folder is unknown.
const std::string& ReFSOrphanFolderName();
void SetReFSOrphanFolderName(const std::string& name);

class TReFSVolume : public TVolume {
 public:
  TReFSVolume(TDisk* disk, TGeneralParams* scanParams);
  ~TReFSVolume() override;

  // With an engine as owner the volume works on the engine's source disk
  // with its scan parameters.
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  void createDefaultRootItem() override;
  bool isAllocationBlockUsed(int64_t block) override { return true; }
  bool mount(bool addRootItem, bool withDeleted) override { return mountForce(addRootItem, false); }
  // force: the OEM text of the boot sector is not required (deleted-files scan).
  bool mountForce(bool addRootItem, bool force);
  void dumpProperties(std::vector<std::string>& lines) override;
  int64_t getVolumeSize() override;
  TDataManagerObjectClass getItemClass() override { return &TReFSVolumeItem::CreateFromStream; }

  uint64_t findObjectBlock(bool checkSecondary, bool checkFoundTables, uint64_t objectId) const;
  uint64_t getRootTableBlock() const { return findObjectBlock(false, false, refs::kRootObjectId); }
  void ensureMasterFileTable();
  std::string getVolumeName(bool showNumber, int32_t number) const;
  bool isMountedReFS() const { return hasFlag(flag_mountSuccess) && RootItem() != nullptr; }
  // Files one scanned block into the found lists.
  void classifyBlock(int64_t blockNr);
  void collectFolderItems(std::vector<std::unique_ptr<TReFSVolumeItem>>& items, TReFSVolumeItem* parent,
                          bool recurse, uint64_t key, TVolumeItem* orphanParent);
  std::unique_ptr<TReFSVolumeItem> makeFolderItem(TReFSBlock_DBL* table, uint64_t parentObjectId);
  void inheritFolderHeaders();
  // A folder's table as listed by the folder whose table is parentTable:
  // false when another folder lists that table already, or when it is the
  // parent's own. A ReFS folder has one parent; a table reached on several
  // paths would make a small image an endless tree.
  bool claimFolder(uint64_t table, uint64_t parentTable);
  // Releases every found directory table.
  void releaseFoundTables();

  // --- block cache
  static std::string getBlockKey(TReFSBlockKind kind, int64_t blockNr);
  TReFSBlock* getBlock(TReFSBlockKind kind, bool useCache, int64_t blockNr);
  TReFSBlock_DBL* getDataBlockLink(bool useCache, int64_t blockNr);
  int32_t getCachedBlockIndex(const TReFSBlock* block) const;
  TReFSBlock* getCachedBlock(int32_t index) const;
  // RefCount - 1; at 0 the block leaves the cache and is freed, and the variable becomes null.
  void releaseBlock(TReFSBlock*& block);
  template <class T>
  void releaseBlock(T*& block) {
    TReFSBlock* generic = block;
    releaseBlock(generic);
    block = static_cast<T*>(generic);
  }
  int32_t cachedBlockCount() const { return static_cast<int32_t>(cache_.size()); }

  // Disk size / block size rounded up, minus 1 (0 for an empty disk).
  uint64_t lastBlockIndex() const;

  // Bounds the nesting of table merges (a chain of reference entries).
  class TMergeDepth {
   public:
    explicit TMergeDepth(TReFSVolume& v) : v_(v) { ++v_.mergeDepth_; }
    ~TMergeDepth() { --v_.mergeDepth_; }
    bool allowed() const { return v_.mergeDepth_ <= kMaxMergeDepth; }

   private:
    TReFSVolume& v_;
  };

  std::array<uint8_t, 512> bootSector{};
  std::unique_ptr<TReFSBlock_POMB> partitionOffsetBlock;
  std::unique_ptr<TReFSBlock_MOMB> masterOffsetBlock;
  std::unique_ptr<TReFSBlock_MOMB> backupMasterOffsetBlock;
  std::unique_ptr<TReFSBlock_MFTMB> masterFileTableBlock;
  std::unique_ptr<TReFSBlock_PMB> partitionBlock;
  uint32_t storedValue = 65536;
  uint32_t blockSize = static_cast<uint32_t>(refs::kBlockSize);
  int64_t blockCount = 0;
  std::vector<std::unique_ptr<TReFSBlock_MOMB>> foundMasterOffsetBlocks;
  std::vector<std::unique_ptr<TReFSBlock_MFTMB>> foundMasterFileTableBlocks;
  std::vector<std::unique_ptr<TReFSBlock_PMB>> foundPartitionBlocks;
  std::vector<TReFSBlock_DBL*> foundTables;  // held through the cache
  int32_t ScanMode = 0;                        // 0 browse, 1 deleted files, 2 lost files

 private:
  static constexpr int kMaxMergeDepth = 64;
  void rebuildCacheIndex();
  void clearCache();

  std::vector<std::unique_ptr<TReFSBlock>> cache_;
  std::unordered_map<std::string, size_t> cacheIndex_;
  int mergeDepth_ = 0;
  std::unordered_map<uint64_t, uint64_t> folderParents_;
};

namespace refsvolume {
// The reader's registration: the volume and analyser classes of kind ReFS.
void registerFS();
}  // namespace refsvolume

}  // namespace vantrel
