// A file or folder of an ext volume: its inode number and the inode fields
// the views show, its folder entries listed on demand, its data read through
// its inode, and its times and read-only state given back after a save.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/volumes.h"
#include "foundation/datetime.h"

namespace vantrel {

class Text4Inode;
class Text4Volume;

class Text4VolumeItem : public TVolumeItem {
 public:
  // Reads the inode's fields; an unreadable inode leaves them 0.
  Text4VolumeItem(const std::string& name, uint32_t inodeNumber, bool isFolder, TVolume* volume);

  int64_t getID() override { return inodeNumber; }
  // The block that holds byte 0 of a file; 0 for a folder or when none is mapped.
  int64_t getDataOffset() override;
  int32_t getModifiedTime() override { return UnixTimeForView(modifiedTime); }
  int32_t getCreationTime() override { return UnixTimeForView(changeTime); }
  int32_t getAccessTime() override { return UnixTimeForView(accessTime); }
  std::string getAttributesText() override;
  int64_t getFileSize() override { return fileSize; }
  // The bytes read: fewer than asked only where the file ends or a block
  // cannot be read, 0 when the first block asked for cannot (a save error).
  int32_t readFileAt(void* buffer, int32_t count, int64_t offset) override;
  bool addChildren(int32_t depth) override;
  // Refuses (throws) a file whose inode names no kind of file or fails its checksum.
  uint8_t PreSave(const std::string& targetPath) override;
  void PostSave(const std::string& targetPath) override;

  uint32_t inodeNumber = 0;
  uint32_t mode = 0;
  uint64_t aclValue = 0;
  uint16_t uid = 0;
  uint16_t gid = 0;
  int64_t fileSize = 0;
  // Seconds since 1970, before it below 0; a save gives them back as they are.
  int64_t modifiedTime = 0;
  int64_t accessTime = 0;
  int64_t changeTime = 0;
  // Their nanoseconds, where the inode is large enough to keep them.
  uint32_t modifiedNanoseconds = 0;
  uint32_t accessNanoseconds = 0;
  // The inode failed its checksum: its bytes are not the inode's (damage),
  // and nothing of it is taken.
  bool checksumFailed = false;

 private:
  Text4Volume* extVolume() const;
  std::unique_ptr<Text4Inode> loadInode(bool* failedChecksum = nullptr);
  // Whether a folder of that inode lies on the way from the root to here.
  bool folderOnPath(uint32_t inode) const;
};

}  // namespace vantrel
