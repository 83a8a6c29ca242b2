// A file or folder of an XFS volume, backed by its inode: the folder's
// entries (live ones and, marked "[Deleted] ", those left in unused
// directory space) listed on demand, the file's data read through the data
// fork, and the inode's times.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/volumes.h"
#include "foundation/datetime.h"

namespace vantrel {

class TXFSInode;
class TXFSVolume;

class TXFSVolumeItem : public TVolumeItem {
 public:
  // loadInode: read the inode now (a folder's entries are decoded with it);
  // otherwise the caller gives the item an inode (setInode).
  TXFSVolumeItem(const std::string& name, TXFSVolume* volume, bool fixedContainer, uint64_t inodeNumber,
                 bool deletedEntry, bool loadInode);
  ~TXFSVolumeItem() override;

  int64_t getID() override { return static_cast<int64_t>(inodeNumber); }
  int64_t getDataOffset() override;
  int32_t getModifiedTime() override { return UnixTimeForView(modifiedTime); }
  int32_t getCreationTime() override { return UnixTimeForView(changeTime); }
  int32_t getAccessTime() override { return UnixTimeForView(accessTime); }
  int64_t getFileSize() override { return size; }
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  bool addChildren(int32_t depth) override;
  // Refuses (throws) a file whose inode cannot be read: nothing of it is known.
  uint8_t PreSave(const std::string& targetPath) override;
  void PostSave(const std::string& targetPath) override;

  // The item uses an inode it does not own (a found one) or one it owns.
  void setInode(TXFSInode* inode, bool owns);
  TXFSInode* getInode() const { return inode_; }
  void copyInodeFields();
  void markDeleted();
  // The volume byte position where the data (a folder's first directory
  // block) begins; -1 when none.
  int64_t getDataPosition();

  uint64_t inodeNumber;
  bool fixedContainer;
  bool deletedEntry;
  int64_t size = 0;
  // Seconds since 1970 as the inode keeps them: signed 32-bit (a time
  // before 1970 is negative).
  int64_t modifiedTime = 0;
  int64_t changeTime = 0;
  int64_t accessTime = 0;
  // Their nanoseconds, which the save gives back too.
  uint32_t modifiedNanoseconds = 0;
  uint32_t accessNanoseconds = 0;
  // Found objects (owned by the volume's list) this item's data lies in.
  std::vector<std::shared_ptr<TBaseObject>> borrowed;

 private:
  TXFSVolume* xfsVolume() const;
  bool folderOnPath(uint64_t inode) const;

  TXFSInode* inode_ = nullptr;
  // The volume's set of reached inode positions, while this item is entered in it.
  std::shared_ptr<std::unordered_set<int64_t>> links_;
  int64_t linkedPosition_ = 0;
  std::unique_ptr<TXFSInode> ownedInode_;
};

}  // namespace vantrel
