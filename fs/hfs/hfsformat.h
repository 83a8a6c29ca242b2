// The building blocks of an HFS Plus volume: forks (a file's extents in
// allocation blocks), the B-tree files stored as forks (the catalog and the
// extents overflow file), their nodes with keyed records, and the key
// comparators that search them. Every on-disk integer is big-endian.
//
// A node is outside input through and through: its record count, its offset
// table and every key length are checked against the node's own size before
// a byte of the record is looked at, and a record whose data the caller will
// read (an index child, a folder or file record, an extent record) must hold
// those bytes inside the node. The first record that fails ends the parse;
// the records before it stay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/datamanagerobject.h"

namespace vantrel {

class THFSVolume;

// Catalog node IDs with a fixed meaning.
inline constexpr int64_t kHFSRootParentID = 1;
inline constexpr int64_t kHFSRootFolderID = 2;
inline constexpr int64_t kHFSExtentsFileID = 3;
inline constexpr int64_t kHFSCatalogFileID = 4;
inline constexpr int64_t kHFSAllocationFileID = 6;
// The first catalog node ID given to a user's file or folder.
inline constexpr int64_t kHFSFirstUserCatalogNodeID = 16;

inline constexpr uint8_t kHFSDataFork = 0;
inline constexpr uint8_t kHFSResourceFork = 0xFF;

// Catalog leaf record types and the bytes each must hold.
inline constexpr int kHFSFolderRecord = 1;
inline constexpr int kHFSFileRecord = 2;
inline constexpr int kHFSFolderThreadRecord = 3;
inline constexpr int kHFSFileThreadRecord = 4;
inline constexpr int32_t kHFSFolderRecordSize = 88;
inline constexpr int32_t kHFSFileRecordSize = 248;
inline constexpr int32_t kHFSThreadRecordMinSize = 10;
// The Finder type and creator of a hard link's file record.
inline constexpr uint32_t kHFSHardLinkType = 0x686C6E6B;     // "hlnk"
inline constexpr uint32_t kHFSHardLinkCreator = 0x6866732B;  // "hfs+"
inline constexpr int32_t kHFSExtentRecordSize = 64;
inline constexpr int32_t kHFSForkDataSize = 80;
inline constexpr int32_t kHFSNodeDescriptorSize = 14;
inline constexpr int32_t kHFSHeaderRecordSize = 106;
// The smallest key bodies the comparators read.
inline constexpr int32_t kHFSCatalogKeyMinLength = 6;
inline constexpr int32_t kHFSExtentsKeyLength = 10;

// Node kinds (the descriptor's signed kind byte).
inline constexpr int kHFSLeafNode = -1;
inline constexpr int kHFSIndexNode = 0;
inline constexpr int kHFSHeaderNode = 1;
inline constexpr int kHFSMapNode = 2;

// Header attribute: index records carry their own key length.
inline constexpr uint32_t kHFSVariableIndexKeys = 0x4;

// Nodes one search may visit before it gives up.
inline constexpr int kHFSMaxSearchNodes = 100;

struct THFSPlusExtentDescriptor {
  uint32_t startBlock = 0;
  uint32_t blockCount = 0;
};

// True for 512, 1024, ... 32768.
bool isValidNodeSize(int64_t n);

// ---------------------------------------------------------------------------
class THFSForkData : public TDataManagerObject {
 public:
  // An empty fork: no volume, sizes 0, no extents.
  THFSForkData();
  // A fork of an 80-byte on-disk fork data.
  THFSForkData(THFSVolume* vol, const uint8_t* forkData);

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;
  bool IsEqual(const TDataManagerObject& other) const override;

  void parse(const uint8_t* forkData);
  // Fills the fork from the count descriptors of an extents overflow record.
  void parseExtentRecord(THFSVolume* volume, const uint8_t* extentRecord, int count);
  void dump();
  // A byte offset within the fork as a volume offset and the bytes that stay
  // contiguous from there.
  bool getVolumeOfs(int64_t& volumeOffset, int64_t& physLength, int64_t forkOffset);

  THFSVolume* vol = nullptr;  // not owned
  // Null only after a stream said there was no list.
  std::unique_ptr<std::vector<THFSPlusExtentDescriptor>> extents;
  uint64_t logicalSize = 0;
  uint64_t clumpSize = 0;
  uint64_t totalBlocks = 0;
};

// ---------------------------------------------------------------------------
class THFSBTree : public TDataManagerObject {
 public:
  // Takes the fork and reads the header record from the fork's first extent.
  THFSBTree(std::unique_ptr<THFSForkData> forkData, const std::string& name, int64_t fileID);

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;
  bool IsEqual(const TDataManagerObject& other) const override;

  std::unique_ptr<THFSForkData> forkData;
  int64_t fileID = 0;
  std::string name;
  uint16_t treeDepth = 0;
  uint32_t rootNode = 0;
  uint32_t leafRecords = 0;
  uint32_t firstLeafNode = 0;
  uint32_t lastLeafNode = 0;
  uint16_t nodeSize = 0;
  uint16_t maxKeyLength = 0;
  uint32_t totalNodes = 0;
  uint32_t freeNodes = 0;
  uint16_t reserved1 = 0;
  uint32_t clumpSize = 0;
  uint8_t btreeType = 0;
  uint8_t keyCompareType = 0;
  uint32_t attributes = 0;
};

// One record of a node, a plain value (it is never stored: a record lives
// only as long as its node's buffer). The pointers point into the node
// buffer and hold until the node is read again.
struct TKeyedRecord {
  int32_t index = 0;
  int32_t keyLength = 0;
  const uint8_t* start = nullptr;  // the record's keyLength field
  const uint8_t* key = nullptr;    // the key body
  const uint8_t* data = nullptr;   // the record data
  int32_t dataSize = 0;            // bytes from data to the end of the node
};

// How the records of one node are parsed: the node kind, whether index keys
// carry their own length (else maxKeyLength), and which tree the node is of
// (a catalog leaf record must hold the bytes its type needs, an extents
// leaf record its eight descriptors).
struct THFSNodeFormat {
  int32_t nodeSize = 0;
  bool variableIndexKeys = true;
  int32_t maxKeyLength = 0;
  int64_t treeFileID = kHFSCatalogFileID;
};

// Appends the records of a leaf or index node of kind kind (host-order
// numRecords given). False when a record failed the checks (the records
// before it stay); header, map and unknown nodes yield none and answer true.
bool parseNodeRecords(const uint8_t* node, int kind, uint32_t numRecords, const THFSNodeFormat& format,
                      std::vector<TKeyedRecord>& records, TBaseObject* logger);

// ---------------------------------------------------------------------------
class THFSBTreeNode : public TDataManagerObject {
 public:
  THFSBTreeNode(THFSBTree* tree, int64_t nodeNo);

  void WriteToStream(uint32_t, uint32_t, TStream&, TCustomScanDataManager*) override {}
  void ReadFromStream(uint32_t, uint32_t, TStream&, TCustomScanDataManager*) override {}
  int64_t GetStreamSize() override { return 0; }

  bool read(int64_t nodeNo);
  void getRecords();
  bool findLeafRecord(class TKeyedRecordComparator& comparator, TKeyedRecord*& record);
  bool hasDescriptor() const { return descriptorValid_; }

  // The descriptor in host order.
  uint32_t fLink = 0;
  uint32_t bLink = 0;
  int8_t kind = 0;
  uint8_t height = 0;
  uint16_t numRecords = 0;

  int64_t nodeNo = 0;
  THFSBTree* tree = nullptr;  // not owned
  std::vector<TKeyedRecord> records;
  std::vector<uint8_t> buffer;

 private:
  bool descriptorValid_ = false;
};

// ---------------------------------------------------------------------------
class TKeyedRecordComparator : public TBaseObject {
 public:
  // Sign of (search key - record key).
  virtual int32_t compare(const TKeyedRecord& record) = 0;
  virtual void dump() = 0;

  bool acceptNearestLower = false;

 protected:
  explicit TKeyedRecordComparator(const char* className) : TBaseObject(className) {}
};

class TCatalogFileComparator : public TKeyedRecordComparator {
 public:
  TCatalogFileComparator() : TKeyedRecordComparator("TCatalogFileComparator") {}
  int32_t compare(const TKeyedRecord& record) override;
  void dump() override;
  void setKey(int64_t id) { parentID = id; }
  void setName(const std::string& n) { name = n; }

  int64_t parentID = 0;
  std::string name;
};

class TExtentsFileComparator : public TKeyedRecordComparator {
 public:
  TExtentsFileComparator() : TKeyedRecordComparator("TExtentsFileComparator") {}
  int32_t compare(const TKeyedRecord& record) override;
  void dump() override;
  void setKey(int64_t id, uint8_t type, int64_t block) {
    fileID = id;
    forkType = type;
    startBlock = block;
  }

  int64_t fileID = 0;
  uint8_t forkType = 0;
  int64_t startBlock = 0;
};

// The catalog key's parent ID and node name (UTF-16 big-endian, bounded by
// the key); false when the key is too short for a catalog key.
bool catalogKeyOf(const TKeyedRecord& record, int64_t& parentID, std::string& nodeName);

// The volume name a plain HFS master directory block holds (drVN: a length
// byte and up to 27 Mac Roman characters), in UTF-8.
std::string plainHfsVolumeName(const uint8_t* mdb);

}  // namespace vantrel
