// A file or folder of a mounted ZFS volume, and the holder of one dnode: an
// item's own, or one the lost-file scan found in a block of dnodes on the
// disk (with where to load it from again).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "fs/zfs/zfsdnode.h"

namespace vantrel {

class TZFSVolume;

// Where a found dnode lies: its 16 KiB block and its place in it.
struct TZFSDNodeSource {
  TZFSVolume* volume = nullptr;
  int64_t position = 0;
  int32_t subDisk = 0;
  int32_t index = 0;
  int32_t compression = 0;
};

class TZFSObject : public TBaseObject {
 public:
  using TBaseObject::TBaseObject;
  virtual int load() = 0;
  virtual void release(bool force) = 0;
  virtual void dump(std::vector<std::string>& list, const std::string& text) = 0;
};

class TZFSDNode : public TZFSObject {
 public:
  // With a volume the holder has a source record and can be loaded again.
  TZFSDNode(TZFSVolume* volume, int32_t index, int32_t subDisk, int32_t compression, int64_t position);
  ~TZFSDNode() override;

  int load() override;
  void release(bool force) override;
  void dump(std::vector<std::string>& list, const std::string& text) override;
  void set_dnode(const uint8_t* bytes);
  void hold();

  bool held() const { return buffer != nullptr; }
  // The dnode and its identity for the block cache; valid while held.
  zfs::TZfsDnode* dnode() { return buffer.get(); }

  int32_t holders = 0;
  std::unique_ptr<TZFSDNodeSource> source;
  std::unique_ptr<zfs::TZfsDnode> buffer;
};

class TZFSVolumeItem : public TVolumeItem {
 public:
  TZFSVolumeItem(const std::string& name, TZFSVolumeItem* parent, bool isContainer, TVolume* volume,
                 const std::string& path);
  ~TZFSVolumeItem() override;

  int64_t getID() override { return static_cast<int64_t>(objectNumber); }
  int64_t getFileSize() override { return size < 0 ? 0 : size; }
  int32_t getModifiedTime() override { return UnixTimeForView(modifiedTime); }
  int32_t getCreationTime() override { return UnixTimeForView(creationTime); }
  int32_t getAccessTime() override { return UnixTimeForView(accessTime); }
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  bool addChildren(int32_t depth) override;
  void PostSave(const std::string& targetPath) override;

  // Replaces the item's holder (freeing an owned one) and refreshes the
  // file information from it.
  void assign_dnode(TZFSDNode* holder, bool owned, uint64_t object);
  void refreshFileInfo();

  std::string path;
  TZFSDNode* dnodeHolder = nullptr;
  bool ownsHolder = false;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  int64_t size = 0;
  uint64_t objectNumber = 0;
  // Seconds since 1970 as the pool keeps them (signed: a time before 1970
  // is negative); the views show 1970 to 2106, the save any of them.
  int64_t modifiedTime = 0;
  int64_t creationTime = 0;
  int64_t accessTime = 0;

 private:
  TZFSVolume* zfsVolume() const;
  bool objectOnPath(uint64_t object) const;
};

}  // namespace vantrel
