// A file or folder of an ISO 9660 volume: its extents (a file larger than
// one extent can hold is recorded as several records of one name, joined
// here into one item), its recording time, its children listed on demand,
// and its data read through the volume.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/volumes.h"

namespace vantrel {

class TISOVolume;

// One extent of a file: its first logical block and its length in bytes.
struct TISOExtent {
  int64_t lba = 0;
  int64_t length = 0;
};

class TISOVolumeItem : public TVolumeItem {
 public:
  // Bytes of the ISO fields in the item's store record before the extent list.
  static constexpr int64_t kStreamFieldsSize = 24;
  static constexpr int64_t kExtentRecordSize = 16;

  TISOVolumeItem(const std::string& name, bool isContainer, int64_t dataLength, int64_t extentLBA, TVolume* volume);
  // The root folder of a volume, named after it.
  TISOVolumeItem(TVolume* volume, int64_t dataLength, int64_t extentLBA);
  ~TISOVolumeItem() override = default;

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;
  bool IsEqual(const TDataManagerObject& other) const override;

  int64_t getID() override { return extentLBA; }
  int32_t getModifiedTime() override { return recordingTime; }
  int64_t getFileSize() override { return dataLength; }
  // The disk block where the data starts.
  int64_t getDataOffset() override;
  // The bytes read: fewer than asked at the end of the file, and where a
  // sector cannot be read those before it; 0 when the first cannot (the
  // buffer is zero-filled past the bytes read).
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  bool addChildren(int32_t depth) override;
  void PostSave(const std::string& targetPath) override;

  // Appends the next extent of a file recorded in several records.
  void appendExtent(int64_t lba, int64_t length);
  // Whether one of this item's folders up to the volume's root has the extent.
  bool extentInAncestors(int64_t lba) const;

  int64_t extentLBA = 0;
  int64_t dataLength = 0;
  int32_t recordingTime = 0;
  // Every extent in order when the file has more than one; empty otherwise.
  std::vector<TISOExtent> extents;

 private:
  TISOVolume* isoVolume() const;
};

}  // namespace vantrel
