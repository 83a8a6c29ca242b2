// Folder indexes ($I30): the index root of a folder record, the INDX blocks
// of its index allocation, and the directory entries both yield, kept by
// child MFT number and by name. A recovered INDX block (TRcvdIndxBlk) is a
// block found on the disk without its folder record.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/datamanagerobject.h"
#include "engine/hashtables64.h"
#include "engine/readers.h"
#include "fs/ntfs/ntfsattributes.h"

namespace vantrel {

// One index entry whose key is a $FILE_NAME.
class TIdxDirEntry : public TDataManagerObject {
 public:
  // entry: a raw index entry of which available bytes may be read.
  TIdxDirEntry(const uint8_t* entry, int64_t available);

  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;
  TScanStateFields GetStreamFields() override;

  bool deValid = false;
  int64_t deMftNo = 0;
  int32_t deFlags = 0;
  std::string deName;
  int64_t deParentMftNo = 0;
  int32_t deCreationTime = 0;
  int32_t deModifiedTime = 0;
  int32_t deMftChangeTime = 0;
  int32_t deAccessTime = 0;
  int64_t deFileSize = 0;
  int32_t deFileFlags = 0;
  uint8_t deNameSpace = 0;
};

// Index entry flags.
inline constexpr uint32_t ieHasSubNode = 0x1;
inline constexpr uint32_t ieLastEntry = 0x2;
// The deepest level of an index tree that is walked.
inline constexpr int32_t MaxBTreeDepth = 16;
// The largest index allocation read into memory.
inline constexpr int64_t kMaxIndexAllocSize = 0x4000000;

// The directory entries of one index (or of one recovered block), kept in
// the order they were taken and found by child MFT number. An index walked
// in order yields its entries in its collation order, which the views' sort
// by name mostly keeps: a folder listed in that order is not sorted again.
struct TIdxDirEntryTables {
  TIdxDirEntryTables() = default;
  TIdxDirEntryTables(const TIdxDirEntryTables&) = delete;
  TIdxDirEntryTables& operator=(const TIdxDirEntryTables&) = delete;
  // Takes the entry unless one of the same child with a better name is held
  // (a Win32 name wins over a DOS or POSIX name); false when it was dropped.
  bool take(std::unique_ptr<TIdxDirEntry> entry);
  TIdxDirEntry* byMftNo(int64_t mftNo);
  // Every entry, in the order taken.
  std::vector<TIdxDirEntry*> all();

  // Child MFT number -> the entry's place in the taken order, plus one.
  THashTable64 byMft{4};

 private:
  TIdxDirEntry* at(void* place) const;

  // The entries in the order taken; the place of one a better name replaced is empty.
  std::vector<std::unique_ptr<TIdxDirEntry>> taken_;
};

class TAttributeIndexAllocation : public TAttribute {
 public:
  TAttributeIndexAllocation(const uint8_t* header, int copyFlag, TFileRecord* record);

  void LoadAllocBody(TNTFSVolume* volume);
  // The body's memory goes back to the volume, for the next folder.
  void FreeAllocBody(TNTFSVolume* volume);
  bool HasAllocBody() const { return allocBodySize > 0; }

  // The whole allocation while it is parsed: its first allocBodySize bytes
  // (0 when not loaded). The memory is the volume's kept buffer, often
  // longer than this allocation.
  std::vector<uint8_t> allocBody;
  int32_t allocBodySize = 0;
  // Some of the body's sectors could not be read (they are zeros), or a
  // block in use lacks its signature: a block that fails to parse then
  // costs its own entries, not the whole index.
  bool hasUnreadBlocks = false;
  int64_t firstLCN = -1;

 private:
  // Sets hasUnreadBlocks (with a WARNING) where a block a folder in use has
  // in use does not begin with "INDX".
  void noteDamagedBlocks(TNTFSVolume* volume);
};

class TAttributeIndexRoot : public TAttribute {
 public:
  TAttributeIndexRoot(const uint8_t* header, TNTFSVolume* volume, int copyFlag, TFileRecord* record);

  void ParseIndex(int32_t mode, TNTFSVolume* volume);
  bool ParseIndexBlock(int32_t level, TNTFSVolume* volume, int64_t vcn);
  // entry: a raw index entry of which available bytes may be read.
  bool AddIndexEntry(const uint8_t* entry, int64_t available);
  bool IsLargeIndex() const { return (indexFlags & 1) != 0; }
  bool ChildrenComplete() const;
  bool IndexUsable() const;

  int32_t idxMode = 0;
  int32_t previewCount = 0;
  TIdxDirEntryTables entries;
  THashTable64& entriesByMftNo = entries.byMft;
  std::vector<int64_t> subNodeVCNs;
  TAttributeIndexAllocation* indexAlloc = nullptr;  // not owned
  int32_t indexedType = 0;
  int32_t collationRule = 0;
  int32_t indexBlockSize = 0;
  int32_t clustersPerBlock = 0;
  int32_t indexFlags = 0;

 private:
  // The sub-nodes visited by the current walk: a block named twice ends the walk there.
  std::set<int64_t> visitedVCNs_;
  // Whether the preview limit stopped the walk.
  bool previewFull_ = false;
};

// An index block the lost-files search finds counts as a folder in the
// scan's running totals.
class TRcvdIndxBlk : public TDataManagerObject, public TFoundRecord {
 public:
  TFoundRecordKind foundRecordKind() const override { return TFoundRecordKind::folder; }
  TRcvdIndxBlk();
  // block: an INDX block with its fixups applied.
  TRcvdIndxBlk(const uint8_t* block, int64_t diskOffset, uint32_t blockSize);
  // The MFT number of the folder such a block belongs to (rbMftNo): the
  // parent its first entry with one names; 0 when none does.
  static int64_t FolderOf(const uint8_t* block, uint32_t blockSize);
  ~TRcvdIndxBlk() override;

  bool AddDirEntry(const uint8_t* entry, int64_t available);

  TScanStateFields GetStreamFields() override;
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  int64_t rbMftNo = 0;
  int64_t rbDiskOffset = -1;
  int64_t rbVCN = 0;
  TIdxDirEntryTables entries;
  THashTable64& rbByMftNo = entries.byMft;
  bool rbUseful = false;
};

}  // namespace vantrel
