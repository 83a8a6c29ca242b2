// An ext2, ext3 or ext4 file system on a disk at a byte offset: the
// superblock and its geometry, the group descriptor table, one block group
// with its bitmaps at a time, inodes by number, and whether a block is in use.
// The volume never writes to its disk.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/volumes.h"
#include "fs/ext/extformat.h"

namespace vantrel {

class Text4Inode;
class Text4Volume;

// One bitmap of a block group: bit k is bit k mod 8 of byte k div 8.
class Text4Bitmap : public TBaseObject {
 public:
  explicit Text4Bitmap(std::vector<uint8_t> bytes);
  // False beyond the bitmap's bytes.
  bool isBitSet(uint64_t bit) const;
  size_t size() const { return data_.size(); }

 private:
  std::vector<uint8_t> data_;
};

// One block group: its descriptor and its bitmaps, loaded when first asked for.
class Text4BlockGroup : public TBaseObject {
 public:
  Text4BlockGroup(Text4Volume* volume, uint32_t groupNo, const ext::TExtGroupDesc& descriptor);

  // The block bitmap; null when it cannot be read.
  const Text4Bitmap* blockBitmap();
  const Text4Bitmap* inodeBitmap();
  // A new inode of this group, or null (not in the group, beyond the
  // group's inodes, unreadable, or failing its checksum: checksumFailed
  // then tells so).
  std::unique_ptr<Text4Inode> getInode(uint32_t inodeNumber, bool* checksumFailed = nullptr);
  // Whether the inode (of this group) lies in the part of the table the
  // volume has never used: its bytes are whatever the disk held before.
  bool neverUsed(uint32_t inodeNumber) const;

  Text4Volume* volume;
  uint32_t groupNo;
  ext::TExtGroupDesc descriptor;
  // Inodes of the group that may be read.
  uint32_t inodeCountInGroup = 0;

 private:
  std::unique_ptr<Text4Bitmap> readBitmap(uint64_t block, uint64_t bits);
  // The block bitmap of a group whose bitmap was never written: its
  // superblock copy and descriptor table, and the bitmaps and inode tables
  // of any group that lie in it.
  std::unique_ptr<Text4Bitmap> uninitBlockBitmap();
  std::unique_ptr<Text4Bitmap> blockBitmap_;
  std::unique_ptr<Text4Bitmap> inodeBitmap_;
  bool blockBitmapTried_ = false;
  bool inodeBitmapTried_ = false;
  // An inode table outside the volume is told once per group, not once for
  // each of its inodes (a deleted-files scan asks for every one).
  bool tableOutsideTold_ = false;
};

class Text4Volume : public TVolume {
 public:
  Text4Volume(TDisk* disk, TGeneralParams* scanParams);
  ~Text4Volume() override;

  bool mount(bool addRootItem, bool withDeleted) override;
  bool isAllocationBlockUsed(int64_t block) override;
  void dumpProperties(std::vector<std::string>& lines) override;
  int64_t getVolumeSize() override;

  // Reads and checks the superblock at superblockOfs, then the descriptor table.
  bool readSuperblock();
  // Checks a superblock record and takes its geometry.
  bool checkSuperblock(const uint8_t* record, size_t size);
  uint32_t groupOfInode(uint32_t inodeNumber) const { return (inodeNumber - 1) / sb.inodesPerGroup; }
  // The highest inode number that can be read: the superblock's count, but
  // no more than the groups' inode tables hold (a damaged count may claim
  // hundreds of millions on a volume of a hundred groups).
  uint32_t lastReadableInode() const {
    return static_cast<uint32_t>(
        std::min<uint64_t>(sb.inodesCount, uint64_t{sb.groupCount} * uint64_t{sb.inodesPerGroup}));
  }
  bool groupHasSuperblock(uint32_t g) const { return ext::groupHasSuperblock(sb, g); }
  // The group, kept until another one is asked for; null when it has no descriptor.
  Text4BlockGroup* getBlockGroup(uint32_t g);
  bool getGroupDescriptor(uint32_t g, ext::TExtGroupDesc& out) const;
  // A new inode, or null (0, beyond the inode count, unreadable, or
  // failing its checksum: checksumFailed then tells so).
  std::unique_ptr<Text4Inode> getInode(uint32_t inodeNumber, bool* checksumFailed = nullptr);

  // count bytes at a file-system block; false (zero-filled) when the block
  // is not inside the volume or the read fails.
  bool readBlockBytes(uint64_t block, uint32_t offsetInBlock, void* buffer, int64_t count);
  // The bitmaps and inode tables of every group as (first block, blocks),
  // sorted by first block; made when first asked for.
  const std::vector<std::pair<uint64_t, uint64_t>>& groupMetadata();
  uint32_t blockSize() const { return sb.blockSize; }
  uint64_t blockCount() const { return sb.blocksCount; }
  bool isDataBlock(uint64_t block) const { return block >= sb.firstDataBlock && block < sb.blocksCount; }

  ext::TExtSuperblock sb;
  std::vector<uint8_t> superblock;  // the 1024 bytes read at the last mount
  int64_t superblockOfs = ext::kSuperblockOffset;
  uint32_t superblockGroup = 0;
  // Block groups loaded into the one-group cache so far: a walk in inode
  // order loads each group once.
  int64_t groupLoads = 0;
  // Whether an inode that could not be read was logged: said once per
  // volume, as an image cut short holds no inode table past the cut and a
  // walk over every inode would log each one (the groups come and go in a
  // one-group cache, so the groups cannot keep it).
  std::atomic<bool> inodeReadFailureTold{false};

 private:
  bool readDescriptorTable();
  // Whether every group's bitmaps and inode table lie where a volume can have them.
  bool descriptorsPlausible() const;
  // The primary descriptor table read, but damaged: the first whole copy
  // after a backup superblock is taken instead (the log says which).
  void takeBackupDescriptorsIfDamaged();
  // The block that holds descriptor-table block d.
  uint64_t descriptorBlock(uint64_t d) const;

  std::vector<uint8_t> descriptors_;  // the whole table, sb.descriptorSize bytes per group
  std::vector<std::pair<uint64_t, uint64_t>> groupMetadata_;
  bool groupMetadataMade_ = false;
  std::unique_ptr<Text4BlockGroup> lastGroup_;
};

namespace ext4volume {
// The reader's registration: the volume class of kind EXT2/3/4.
void registerFS();
}  // namespace ext4volume

}  // namespace vantrel
