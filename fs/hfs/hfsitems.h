// A folder or file of an HFS Plus volume. Folders list their children on
// demand from the catalog B-tree (the records keyed by the folder's catalog
// node ID); files read their data fork through the volume, and after a save
// get back their times and have their resource fork written beside them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/hfs/hfsformat.h"

namespace vantrel {

class THFSVolume;

class THFSVolumeItem : public TVolumeItem {
 public:
  // Bytes of the HFS fields in the store record before the two forks.
  static constexpr int64_t kStreamFieldsSize = 26;
  // The suffix of the file a saved file's resource fork is written to.
  static constexpr const char* kResourceForkSuffix = ".rsrc";

  THFSVolumeItem(const std::string& name, int64_t cnid, bool isContainer, TVolume* volume);
  ~THFSVolumeItem() override = default;
  static std::unique_ptr<THFSVolumeItem> CreateRoot(const std::string& name, TVolume* volume);

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;
  bool IsEqual(const TDataManagerObject& other) const override;

  int64_t getID() override { return CNID; }
  int32_t getModifiedTime() override;
  int32_t getCreationTime() override;
  int32_t getChangeTime() override;
  int32_t getAccessTime() override;
  std::string getStreamsText() override;
  std::string getAttributesText() override;
  int64_t getFileSize() override;
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  bool addChildren(int32_t depth) override;
  void PostSaveWithParams(const std::string& targetPath, TSaveParams& params) override;

  int64_t resourceForkSize() const;
  // count bytes of the resource fork from offset: count, or 0 on failure.
  int32_t readResourceForkAt(void* buffer, int32_t count, int64_t offset);
  // Both forks read through this volume from now on.
  void linkForks(THFSVolume* volume);

  int64_t CNID = 0;
  // The CNID the forks belong to: a hard link reads the forks of the file
  // it names (0: the item's own).
  int64_t forkCNID = 0;
  // The file ID the forks are read under (extents overflow keys).
  int64_t forkFileID() const { return forkCNID ? forkCNID : CNID; }
  // A hard link's reference to the file that holds its data (0: no link).
  uint32_t linkReference = 0;
  // Takes the forks of the file the hard link names from the volume's
  // private folder, once; a lost item found before its volume's header
  // learns them when it is placed in the volume.
  void resolveHardLink(THFSVolume* volume);
  uint16_t flags = 0;
  uint32_t attributeModDate = 0;
  uint32_t createDate = 0;
  uint32_t contentModDate = 0;
  uint32_t accessDate = 0;
  std::unique_ptr<THFSForkData> dataFork;
  std::unique_ptr<THFSForkData> resourceFork;

 private:
  THFSVolume* hfsVolume() const;
  // Whether this folder or one above it up to the volume's root has the CNID.
  bool cnidInAncestors(int64_t cnid) const;
  // Writes the resource fork to path; false when it could not be written
  // whole (the save's cancel stopping it is no failure).
  bool writeResourceFork(const std::string& path, TSaveParams& params);
  // The Unix times a saved file gets: a date the writer left at 0 (many
  // never keep the last access) takes the other one, never 1970.
  void savedTimes(uint32_t& modified, uint32_t& accessed) const;
};

// The item of a catalog leaf record (folder or file record with a name);
// null for thread records, unknown types, empty names and short records.
std::unique_ptr<THFSVolumeItem> itemFromCatalogRecord(const TKeyedRecord& record, THFSVolume* volume);

}  // namespace vantrel
