// A file or folder of a FAT volume: the fields of its directory entry, its
// children listed on demand, its data read through the volume, times and
// attributes restored after a save, and the wipe of a deleted entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "fs/fat/fatfamilyitem.h"

namespace vantrel {

class TFATVolume;

// Frees the process-wide probe of reconstructHighCluster (at program end).
void FreeFATClusterProbe();

// Status bit: the high word of the first cluster has been examined.
inline constexpr uint64_t FAT_HIGHCLUSRECONSTRUCTED = 0x20000;

class TFATVolumeItem : public TFATFamilyItem {
 public:
  // Bytes of the FAT fields in the item's store record, after the base record.
  static constexpr int64_t kStreamFieldsSize = 44;

  TFATVolumeItem(const std::string& name, bool isContainer, TVolume* volume);
  ~TFATVolumeItem() override = default;

  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);

  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;
  bool IsEqual(const TDataManagerObject& other) const override;

  int64_t getParentID() override { return parentCluster; }
  int64_t getEntryOffset() override;
  int64_t getAllocEntryOffset() override;
  int64_t getDataOffset() override;
  std::string getAttributesText() override;
  // The bytes read: fewer than asked at the end of the file or when the data
  // could not all be read (the rest of the buffer is then zero-filled).
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  // A live file's clusters from offset on that follow each other on the disk,
  // when the disk is an image file: where they lie in it. Deleted and lost
  // files are read around other files' clusters and answer false.
  bool getDataRun(int64_t offset, int& fd, int64_t& fileOffset, int64_t& length) override;
  bool addChildren(int32_t depth) override;
  // A deleted or lost item: clears its entries (a folder's once its children
  // are wiped) when they still hold this item's name.
  int32_t wipe(TWipeParams& params) override;

  void setFirstCluster(int64_t value);
  // A deleted FAT32 entry may have lost the high word of its first cluster:
  // once per item, the candidates high x 65536 + low are tried until the raw
  // signature scan recognises a known file format at one.
  void reconstructHighCluster();
  // Clears bytes 1-31 of the deleted entry at position of buffer and of the
  // deleted long-name entries before it when the name is this item's; the
  // number of entries cleared.
  int32_t wipeEntryInBuffer(uint8_t* buffer, int64_t length, int64_t position);

  int64_t dataOfs = 0;
  uint32_t dirCluster = 0;
  uint32_t parentCluster = 0;
  // The entry's index counted from the start of its folder.
  uint16_t entryIndex = 0;
  TVolume* statisticsVolume = nullptr;  // not owned

 protected:
  TFATVolumeItem(const char* className, const std::string& name, bool isContainer, TVolume* volume);

 private:
  int32_t wipeOwnEntry(TWipeParams& params) override;
  // The folder above this one (on the same volume) whose data starts at this
  // folder's first cluster, if any: listing this folder would list that one again.
  const TFATVolumeItem* folderAboveWithSameData() const;
  // A live entry found by a scan (LOST, not DELETED) whose chain in the
  // volume's table has exactly the clusters its size needs and ends there:
  // that chain is its data, also when the file is fragmented.
  bool hasIntactChain();
  int8_t intactChain_ = -1;  // not checked yet
};

}  // namespace vantrel
