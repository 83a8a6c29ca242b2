// One folder's directory table read from a 16 KiB block: its folder header
// (object ids, times, name) and its entries, sorted into parallel arrays of
// folder entries and of file entries. Tables of one folder reached through
// reference entries are merged into the first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/refs/refsblocks.h"

namespace vantrel {

class TReFSVolumeItem;

// The 20-byte head every entry of a table starts with.
struct TReFS_EntryHead {
  uint8_t raw[refs::kEntryHeadSize] = {};
  uint32_t length() const { return refs::le32(raw); }
  uint16_t keyLength() const { return refs::le16(raw + 6); }
  uint16_t flags() const { return refs::le16(raw + 8); }
  uint16_t type() const { return refs::le16(raw + 18); }
};

// A name entry (52 bytes from the medium) with its name and the reader's flags.
struct TReFS_DataBlockLink_TableEntry_A {
  uint8_t raw[refs::kNameEntrySize] = {};
  std::u16string name;
  bool ownEntry = false;
  bool paired = false;

  TReFS_EntryHead head() const {
    TReFS_EntryHead h;
    std::copy(raw, raw + refs::kEntryHeadSize, h.raw);
    return h;
  }
  // 1: the entry is not listed as a file of its folder.
  uint32_t notListed() const { return refs::le32(raw + 40); }
  void setNotListed(uint32_t v);
};

struct TReFS_DataBlockLink_TableEntry_B {
  TReFS_EntryHead head;
  std::u16string chars;
};

// One node of a file's extent list: its length, the 48 bytes read as a
// leaf (length 48) or as an index entry (any other length), and the nodes
// of an index entry's child block.
struct TReFS_DataBlockLink_Extent_TreeNode {
  static constexpr size_t kRawSize = 100;
  uint8_t raw[kRawSize] = {};  // u32 length, the leaf part at 4, the index part at 52
  std::vector<TReFS_DataBlockLink_Extent_TreeNode> children;

  uint32_t length() const { return refs::le32(raw); }
  const uint8_t* leaf() const { return raw + 4; }
  const uint8_t* index() const { return raw + 52; }
  uint32_t leafFlags() const { return refs::le32(leaf() + 8); }
  uint64_t firstFileBlock() const { return refs::le64(leaf() + 16); }
  uint64_t blockCount() const { return refs::le64(leaf() + 24); }
  uint64_t firstVolumeBlock() const { return refs::le64(leaf() + 32); }
  uint64_t childBlock() const { return refs::le64(index() + 16); }
};
using TReFS_DataBlockLink_Extent_TreeNode_Array = std::vector<TReFS_DataBlockLink_Extent_TreeNode>;

// What the reader keeps of a 400-byte file record.
struct TReFS_DataBlockLink_TableEntry_B_File_Minimal {
  uint64_t creationTime = 0;
  uint64_t modifiedTime = 0;
  uint64_t accessTime = 0;
  uint32_t attributes = 0;
  uint64_t fileSize = 0;
  uint32_t marker = 0;
  TReFS_DataBlockLink_Extent_TreeNode_Array extents;
};

struct TReFS_DataBlockLink_TableEntry_B_Folder {
  uint8_t raw[refs::kFolderValueSize] = {};
  uint64_t objectId() const { return refs::le64(raw); }
  uint64_t creationTime() const { return refs::le64(raw + 16); }
  uint64_t modifiedTime() const { return refs::le64(raw + 24); }
  uint64_t accessTime() const { return refs::le64(raw + 40); }
};

class TReFSBlock_DBL : public TReFSBlock {
 public:
  TReFSBlock_DBL(TReFSVolume* volume, int64_t blockNr);
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  // Parses the table; an exception ends the parse and leaves what was parsed.
  void readContent() override;
  bool hasFolderHeader() const { return folderHeaderHead.length() == refs::kNamedFolderHeaderLength; }
  int64_t getEntryCount() const;
  // Appends an item for every folder entry and every listed name entry.
  void addItemsToFolder(std::vector<std::unique_ptr<TReFSVolumeItem>>& items);
  void mergeReferencedTable(uint64_t blockNr);
  void mergeFrom(const TReFSBlock_DBL& other, bool skipDuplicates);
  // The file index registered for the name; -1 when none.
  int32_t findFileByName(const std::u16string& name) const;
  void Initialize_File_B_With_File_A(size_t index);

  uint64_t parentObjectId() const { return folderU64[3]; }
  uint64_t folderModifiedTime() const { return folderU64[0]; }
  uint64_t folderCreationTime() const { return folderU64[1]; }
  uint64_t folderAccessTime() const { return folderU64[2]; }
  // Takes another table's folder header head, five numbers and name.
  void inheritFolderHeader(const TReFSBlock_DBL& other);

  uint64_t headerObjectId = 0;
  bool flag1 = false;
  bool merged = false;
  bool listed = false;
  bool excluded = false;
  uint32_t recordLength = 0;
  uint64_t recordU64At24 = 0;
  uint64_t entryLimit = 0;
  TReFS_EntryHead folderHeaderHead;
  uint64_t folderU64[5] = {};  // modified, created, accessed, parent object id, stored
  std::u16string folderName;
  std::vector<TReFS_DataBlockLink_TableEntry_A> nameEntries;
  std::vector<std::u16string> nameEntryNames;
  std::vector<TReFS_DataBlockLink_TableEntry_B> fileHeads;
  std::vector<TReFS_DataBlockLink_TableEntry_B_File_Minimal> fileRecords;
  std::vector<std::u16string> fileNames;
  std::vector<std::vector<uint64_t>> referenceLists;
  std::vector<TReFS_DataBlockLink_TableEntry_B> folderHeads;
  std::vector<TReFS_DataBlockLink_TableEntry_B_Folder> folderValues;
  std::vector<std::u16string> folderNames;

 private:
  void parseEntries(const std::vector<uint8_t>& block);
  void parseFolderEntry(const uint8_t* b, size_t pos, size_t end);
  void parseNameEntry(const uint8_t* b, size_t pos, size_t end);
  void parseFileEntry(const uint8_t* b, size_t pos, size_t end);
  void parseGhost40(const uint8_t* b, size_t pos, size_t end);
  void appendFileSlot();
  std::vector<uint64_t> readReferenceList(const uint8_t* b, size_t start, size_t end) const;
  void readExtents(const uint8_t* b, size_t start, size_t end, TReFS_DataBlockLink_Extent_TreeNode_Array& out,
                   int depth, std::vector<uint64_t>& visited) const;
  void registerName(const std::u16string& name, int32_t index);
  void rebuildNameIndex();

  std::unordered_map<std::u16string, int32_t> nameIndex_;
};

}  // namespace vantrel
