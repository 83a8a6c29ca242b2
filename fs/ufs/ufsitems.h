// A file or folder of a UFS volume: its inode, the folder's entries listed on
// demand (with the names earlier removals left in the slack of live entries,
// and the files the journal shows created and removed), and its data read
// through the inode's block list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "fs/ufs/ufsinode.h"

namespace vantrel {

class TUFSVolume;

class TUFSVolumeItem : public TVolumeItem {
 public:
  TUFSVolumeItem(const std::string& name, uint32_t inodeNumber, bool isContainer, TVolume* volume);
  ~TUFSVolumeItem() override;

  int64_t getID() override { return inodeNumber; }
  // The fragment of the first data block; 0 when there is none.
  int64_t getDataOffset() override;
  int32_t getModifiedTime() override { return UnixTimeForView(modifiedTime); }
  int32_t getCreationTime() override { return UnixTimeForView(creationTime); }
  int32_t getAccessTime() override { return UnixTimeForView(accessTime); }
  int64_t getFileSize() override { return size; }
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  bool addChildren(int32_t depth) override;
  // Refuses (throws) a file whose inode cannot be read whole: its size and blocks are not known.
  uint8_t PreSave(const std::string& targetPath) override;
  // Gives the saved file the item's modification and access times.
  void PostSave(const std::string& targetPath) override;

  // Size and times from the inode; a folder's CONTAINER state follows the
  // inode's mode unless the item is the root or a deleted name.
  void refreshFromInode();
  // The volume-relative position of the byte at offset and the bytes left in
  // its block; position 0 for a hole or beyond the block list.
  uint64_t mapOffset(int64_t offset, uint64_t& left);
  // A name found in the slack of a live entry.
  void markDeletedName();
  bool deletedName() const { return deletedName_; }

  uint32_t inodeNumber = 0;
  bool isRoot = false;
  std::unique_ptr<TUFSInode> inode;
  int64_t size = 0;
  // The inode's times; a save gives them back as they are.
  int64_t modifiedTime = 0;
  int64_t creationTime = 0;
  int64_t accessTime = 0;

 private:
  TUFSVolume* ufsVolume() const;
  bool folderOnPath(uint32_t inode) const;
  bool deletedName_ = false;
};

// The first child (at any depth: containers searched before the next child)
// whose inode number matches; only children already listed are searched.
// liveOnly passes over names found in the slack of live entries.
TUFSVolumeItem* findChildByIno(TVolumeItem* item, uint32_t inode, bool anyDepth, bool liveOnly = false);

}  // namespace vantrel
