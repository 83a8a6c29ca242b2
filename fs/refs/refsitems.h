// A file or folder of a ReFS volume. A folder holds a reference to its
// directory table and fills its children from it on demand; every item is
// bound (table and index) to the entries of the table that listed it and
// takes its name, size, times, attributes and deleted state from them. A
// file's data is read through the extent list of its file record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"

namespace vantrel {

class TReFSVolume;
class TReFSBlock_DBL;
struct TReFS_DataBlockLink_Extent_TreeNode;
struct TReFS_DataBlockLink_TableEntry_B_File_Minimal;

class TReFSVolumeItem : public TVolumeItem {
 public:
  TReFSVolumeItem(const std::string& name, uint64_t tableBlock, uint64_t objectId, bool isRoot, bool isContainer,
                  TVolume* volume);
  ~TReFSVolumeItem() override;

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  int64_t getID() override;
  // The disk byte offset of the file's first data byte; 0 for folders.
  int64_t getDataOffset() override;
  int32_t getModifiedTime() override { return modified; }
  int32_t getCreationTime() override { return created; }
  int32_t getAccessTime() override { return accessed; }
  std::string getAttributesText() override;
  int64_t getFileSize() override { return fileSize; }
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  bool addChildren(int32_t depth) override;
  // Sets the saved file's modification and access times.
  void PostSave(const std::string& targetPath) override;

  void ensureTable();
  void releaseTable();
  void bindFolderEntry(TReFSBlock_DBL* table, int32_t index, bool addReference);
  void bindNameEntry(TReFSBlock_DBL* table, int32_t index, bool addReference);
  void bindFileEntry(TReFSBlock_DBL* table, int32_t index);
  void updateFromEntries();
  bool addChildrenToDepth(int32_t depth, bool needsChildrenTest);
  // Volume byte offset of a file offset and the bytes that run on from it in
  // the same extent; false when no extent maps it.
  bool mapFileOffset(int64_t offset, int64_t& volumeOffset, int64_t& available) const;

  bool isRoot = false;
  uint64_t tableBlock = 0;
  uint64_t objectId = 0;
  TReFSBlock_DBL* ownTable = nullptr;    // held through the block cache
  TReFSBlock_DBL* entryTable = nullptr;  // held through the block cache
  int32_t entryIndex = -1;
  TReFSBlock_DBL* fileTable = nullptr;  // not counted
  int32_t fileIndex = -1;
  int64_t fileSize = 0;
  int32_t modified = 0;
  int32_t created = 0;
  int32_t accessed = 0;
  bool IsReadOnly = false;
  bool IsHidden = false;
  int32_t State = 0;  // 0 plain, 1 flagged, 2 deleted
  int32_t listPosition = -1;

 private:
  TReFSVolume* refsVolume() const;
  const TReFS_DataBlockLink_TableEntry_B_File_Minimal* fileRecord() const;
  bool isFolderEntry_ = false;  // the entry binding is a folder entry
};

}  // namespace vantrel
