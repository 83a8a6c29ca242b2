// The 16 KiB blocks of a ReFS volume as objects: a generic block and the
// metadata kinds that lead from block 30 to the directory tables. A block
// reads its record from the volume when it is made, knows whether it passed
// its kind's test, and writes itself into a scan store and back, because a
// volume and its blocks are kept with a resumable lost-files scan.
//
// Every block is read whole into memory and parsed there, so no count or
// length found on the medium can send a parse outside its block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/datamanagerobject.h"
#include "fs/refs/refsformat.h"

namespace vantrel {

class TReFSVolume;

enum TReFSBlockKind : uint8_t {
  rbkUnknown = 0,
  rbkMetadata_Generic = 1,
  rbkMetadata_PartitionOffset = 2,
  rbkMetadata_MasterOffset = 3,
  rbkMetadata_BackupMasterOffset = 4,
  rbkMetadata_MasterFileTable = 5,
  rbkMetadata_Partition = 6,
  rbkMetadata_DataBlockLink = 7,
  rbkCluster_Generic = 8,
};
inline constexpr int kReFSBlockKindCount = 9;
// "rbkUnknown", ... the kind's enumeration name; "rbkUnknown" out of range.
const char* ReFSBlockKindName(TReFSBlockKind kind);

class TReFSBlock : public TDataManagerObject {
 public:
  // blockNr -1 stands for 0. Without a volume the block stays empty (the
  // restore constructor's form).
  TReFSBlock(TReFSVolume* volume, int64_t blockNr, TReFSBlockKind kind, const char* className = "TReFSBlock");
  ~TReFSBlock() override = default;

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;
  // Blocks are written inside their volume's record, never as records of their own.
  bool IsStorable() const override { return false; }

  virtual void readContent() {}
  virtual void clearContent() {}

  // The whole block from the volume; false (and zeros) when it cannot be read.
  bool readWholeBlock(std::vector<uint8_t>& buffer) const;

  TReFSBlockKind Kind = rbkUnknown;
  bool Valid = false;
  TReFSVolume* Volume = nullptr;  // not owned
  int64_t BlockNrDiv4 = 0;
  int64_t BlockNr = 0;
  int64_t DiskOffset = 0;
  int64_t DataOffset = 0;
  int32_t RefCount = 0;

 protected:
  static constexpr int64_t kBaseStreamSize = 38;
  void writeBase(TStream& stream);
  void readBase(TStream& stream);
};

// Partition-offset block (block 30): where the master-offset blocks lie.
class TReFSBlock_POMB : public TReFSBlock {
 public:
  TReFSBlock_POMB(TReFSVolume* volume, int64_t blockNr);
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  uint64_t masterOffsetBlock() const { return refs::le64(record.data() + 160 - refs::kDataOffset); }
  uint64_t backupMasterOffsetBlock() const { return refs::le64(record.data() + 168 - refs::kDataOffset); }

  std::vector<uint8_t> record = std::vector<uint8_t>(refs::kPOMBRecordSize, 0);
};

struct TReFS_TableEntry {
  uint64_t blockNr = 0;
  uint16_t value8 = 0;
  uint16_t value10 = 0;
};

// Master-offset block and its backup: the first entry names the master-file-table block.
class TReFSBlock_MOMB : public TReFSBlock {
 public:
  TReFSBlock_MOMB(TReFSVolume* volume, int64_t blockNr, TReFSBlockKind kind = rbkMetadata_MasterOffset);
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  std::vector<uint8_t> record = std::vector<uint8_t>(refs::kMOMBRecordSize, 0);
  std::vector<TReFS_TableEntry> entries;
};

// An entry of the master file table: 56 bytes from the medium, then the
// reader's own fields.
struct TReFS_MasterFileTableEntry {
  uint8_t raw[refs::kMFTEntrySize] = {};
  uint32_t stored = 0;
  uint32_t replaceFlag = 0;
  uint64_t weight = 0;

  uint32_t value0() const { return refs::le32(raw); }
  uint32_t objectId() const { return refs::le32(raw + 24); }
  uint64_t blockNr() const { return refs::le64(raw + 32); }
  void setObjectId(uint32_t id);
  void setBlockNr(uint64_t nr);
  void setValue0(uint32_t v);
};
using PReFS_MasterFileTableEntry = TReFS_MasterFileTableEntry*;

// Master-file-table block: object id to the block of the object's table.
class TReFSBlock_MFTMB : public TReFSBlock {
 public:
  TReFSBlock_MFTMB(TReFSVolume* volume, int64_t blockNr);
  ~TReFSBlock_MFTMB() override;
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  void readContent() override;
  void clearContent() override;
  // With a non-zero replace flag an entry of the same object id takes the
  // new contents only when its weight is smaller; otherwise a copy is appended.
  void addObjectEntry(const TReFS_MasterFileTableEntry& entry);
  void addSecondaryEntry(const TReFS_MasterFileTableEntry& entry);
  PReFS_MasterFileTableEntry findEntry(bool secondary, uint64_t objectId) const;

  std::vector<uint8_t> record = std::vector<uint8_t>(refs::kMFTMBRecordSize, 0);
  std::vector<std::unique_ptr<TReFS_MasterFileTableEntry>> objectEntries;
  std::vector<std::unique_ptr<TReFS_MasterFileTableEntry>> secondaryEntries;

 private:
  static void appendEntry(std::vector<std::unique_ptr<TReFS_MasterFileTableEntry>>& list,
                          std::unordered_map<uint64_t, TReFS_MasterFileTableEntry*>& index,
                          const TReFS_MasterFileTableEntry& entry);
  std::unordered_map<uint64_t, TReFS_MasterFileTableEntry*> objectIndex_;
  std::unordered_map<uint64_t, TReFS_MasterFileTableEntry*> secondaryIndex_;
};

struct TReFS_PartitionNameTableEntry {
  uint8_t head[24] = {};
  std::vector<uint8_t> data;
  // The data as text, with a terminating 0.
  std::u16string text;

  uint32_t length() const { return refs::le32(head); }
  uint16_t dataLength() const { return refs::le16(head + 12); }
  uint64_t type() const { return refs::le64(head + 16); }
};

// Partition block: its entry of type 0x510 holds the volume label.
class TReFSBlock_PMB : public TReFSBlock {
 public:
  TReFSBlock_PMB(TReFSVolume* volume, int64_t blockNr);
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  const TReFS_PartitionNameTableEntry* labelEntry() const {
    return labelIndex >= 0 ? &entries[static_cast<size_t>(labelIndex)] : nullptr;
  }

  std::vector<uint8_t> record = std::vector<uint8_t>(refs::kPMBRecordSize, 0);
  std::vector<TReFS_PartitionNameTableEntry> entries;
  int32_t labelIndex = -1;
  std::string label;
};

}  // namespace vantrel
