// A file or folder of an exFAT volume: the fields of its entry set, its
// children listed on demand, and its data read through the volume.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/fat/fatfamilyitem.h"

namespace vantrel {

class TExFATVolume;
class TDirEntriesSeq;

class TExFATVolumeItem : public TFATFamilyItem {
 public:
  // Bytes of the exFAT fields in the item's store record, after the base record.
  static constexpr int64_t kStreamFieldsSize = 36;

  TExFATVolumeItem(const std::string& name, bool isContainer, int64_t size, uint32_t firstCluster,
                   TVolume* volume);
  ~TExFATVolumeItem() override = default;

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;
  bool IsEqual(const TDataManagerObject& other) const override;

  int64_t getEntryOffset() override { return entryOffset; }
  // Disk offset of the FAT entry of the first cluster; 0 for data without a chain.
  int64_t getAllocEntryOffset() override;
  // The disk block where the data starts.
  int64_t getDataOffset() override;
  // The bytes read: fewer than asked at the end of the chain or when the data
  // could not all be read (the rest of the buffer is then zero-filled).
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  // The clusters from offset on that follow each other on the disk (as
  // readFileAt finds them), when the disk is an image file: where they lie in it.
  bool getDataRun(int64_t offset, int& fd, int64_t& fileOffset, int64_t& length) override;
  bool addChildren(int32_t depth) override;
  // Adds the entry sets of a run the lost-file scan found as children, with
  // extraStatus set on each.
  void addSequenceItems(const TDirEntriesSeq& run, uint64_t extraStatus);

  int64_t entryOffset = 0;
  uint16_t nameHash = 0;
  // The valid data length of the entry set: the file reads as zeros from
  // there to its size (its clusters there were allocated, never written).
  // -1 when not known (a record from a stored scan): it is then read from
  // the entry set on the disk when that still describes this file.
  int64_t validSize = -1;

 private:
  TExFATVolume* exfatVolume() const;
  // Where the file's written bytes end: the valid data length within the size.
  int64_t validLength();
  // The bytes of the file's clusters, as readFileAt describes its result.
  int32_t readClustersAt(void* buffer, int32_t count, int64_t offset);
};

}  // namespace vantrel
