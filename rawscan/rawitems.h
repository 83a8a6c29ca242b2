// The files the raw signature scan finds: an item that knows where its data
// starts on the scanned disk and how long it is, and reads, saves and wipes
// itself there; and the folder kind of low-memory filing, whose found files
// stay in the scan store until it is opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"

namespace vantrel {

class TRawVolumeItem : public TVolumeItem {
 public:
  // startOffset: the absolute byte on the scanned disk where the data starts
  // (an analyser may find a start inside a block); startBlock names the item.
  TRawVolumeItem(const std::string& name, int64_t startBlock, int64_t size, TVolume* volume,
                 int64_t startOffset = -1);
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);

  // The base record, start block, size, the parent path (persisted text),
  // then the exact start byte.
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;
  // A found file has no children of its own in the store.
  void WriteChildrenToStream(uint32_t, TCustomScanDataManager&) override {}
  void ReadChildrenFromStream(uint32_t, TCustomScanDataManager&) override {}

  int64_t getID() override { return startBlock; }
  int64_t getDataOffset() override { return startBlock; }
  int32_t getModifiedTime() override { return 0; }
  int64_t getFileSize() override { return size; }
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  // A found file is one run of the scanned disk: where that lies in a plain
  // image file, a save copies it inside the kernel.
  bool getDataRun(int64_t offset, int& fd, int64_t& fileOffset, int64_t& length) override;
  // Overwrites the disk block that holds the file's first byte with the
  // job's pattern, destroying its signature.
  int32_t wipe(TWipeParams& params) override;

  // The absolute disk byte the data starts at, for reading and wiping alike.
  int64_t dataStartByte() const { return startOffset; }
  // "root\category\type\" for a folder chain (each name followed by a backslash).
  static std::string buildParentPath(TVolumeItem* folder);
  void setParentPathFrom(TVolumeItem* folder) { parentPath = buildParentPath(folder); }
  // The folders named by the stored parent path under root, taken or made
  // (low-memory folders when lowMem); the path is emptied. The last folder;
  // root when the path names nothing below it (null with lowMem).
  TVolumeItem* rebuildPath(TVolumeItem* root, bool lowMem);

  int64_t startBlock = 0;
  int64_t size = 0;
  int64_t startOffset = 0;
  std::string parentPath;

 protected:
  TRawVolumeItem(const char* className, const std::string& name, int64_t startBlock, int64_t size, TVolume* volume,
                 int64_t startOffset);

 private:
  // The disk the item's bytes are on and the bytes' block size; null when the
  // item's volume does not hold the scanned disk's start (the volume begins
  // after the data, or has no disk).
  TDisk* scannedDisk() const;
};

class TRaw_LowMemVolumeItem : public TLowMemVolumeItem {
 public:
  TRaw_LowMemVolumeItem(const std::string& name, bool isContainer, TVolume* volume);
  static std::unique_ptr<TVolumeItem> create(const std::string& name, bool isContainer, TVolume* volume);
  void loadChild(TCustomScanDataManager& store, int32_t volumeRecord, int64_t recordNumber) override;
};

}  // namespace vantrel
