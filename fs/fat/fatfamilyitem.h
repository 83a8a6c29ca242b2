// What a file or folder of the FAT family (FAT12/16/32 and exFAT) holds
// whatever the member: its first cluster, its size, its attributes and its
// three times as Unix seconds (unsigned: FAT dates reach 2107), with the
// getters the views and the save read and the restore of times and
// attributes after a save. Each member keeps its own store record.
#pragma once

#include <cstdint>
#include <string>

#include "engine/volumes.h"

namespace vantrel {

class TFATFamilyItem : public TVolumeItem {
 public:
  int64_t getID() override { return firstCluster; }
  int64_t getFirstCluster() override { return firstCluster; }
  int32_t getModifiedTime() override { return static_cast<int32_t>(modified); }
  int32_t getCreationTime() override { return static_cast<int32_t>(created); }
  int32_t getAccessTime() override { return static_cast<int32_t>(accessed); }
  int64_t getFileSize() override { return size; }
  // The saved file gets the entry's times and attributes.
  void PostSave(const std::string& targetPath) override;

  uint32_t firstCluster = 0;
  uint32_t modified = 0;
  uint32_t created = 0;
  uint32_t accessed = 0;
  int64_t size = 0;
  uint16_t attributes = 0;

 protected:
  TFATFamilyItem(const char* className, const std::string& name, bool isContainer, TVolume* volume)
      : TVolumeItem(className, name, isContainer, volume) {}
  // The fields above are the other's.
  bool sameFamilyFields(const TFATFamilyItem& o) const {
    return firstCluster == o.firstCluster && modified == o.modified && created == o.created &&
           accessed == o.accessed && size == o.size && attributes == o.attributes;
  }
};

}  // namespace vantrel
