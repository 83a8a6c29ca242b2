// An XFS (version 4) file system on a disk at a byte offset: its superblock
// and geometry, its inodes with their data forks (inline, extent lists and
// B-trees of extents), its directory blocks with the entries left in their
// unused space, and the collections the recovery scans fill: superblock
// positions found on the disk, directory inodes and blocks the live tree does
// not reach, and the inode positions the live tree does reach.
// The volume never writes to its disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/volumes.h"
#include "fs/xfs/xfstypes.h"

namespace vantrel {

class TXFSVolume;
class TXFSVolumeItem;

// A block of the volume found or read by the reader.
class TXFSBlock : public TBaseObject {
 public:
  TXFSBlock(const char* className, TXFSVolume* volume, int64_t blockNumber);
  virtual void dump(std::vector<std::string>& lines);

  TXFSVolume* volume;
  int64_t blockNumber;   // linear block number in the volume
  int64_t bytePosition;  // volume-relative
};

// The entries of directory data blocks lying one after the other from a
// block: a data extent of a directory, or one block found by a scan.
class TXFSDirEntries : public TXFSBlock {
 public:
  // Reads and parses blockCount volume blocks from firstBlock. found: a
  // block a scan came across, of a removed folder most often, whose damage
  // is no damage of the volume.
  TXFSDirEntries(TXFSVolume* volume, int64_t firstBlock, int64_t blockCount, bool found = false);
  // Parses one directory block whose bytes were gathered from pieces (a
  // directory block larger than a volume block that the writer had to split
  // over several extents); firstBlock is where its first piece lies.
  TXFSDirEntries(TXFSVolume* volume, int64_t firstBlock, const std::vector<uint8_t>& bytes);
  void dump(std::vector<std::string>& lines) override;
  // One item per entry but "." and "..", in on-disk order. folderInode is
  // the number of the folder the block belongs to (0: not known; the
  // block's "." entry names it where it has one).
  void addItems(std::vector<std::unique_ptr<TXFSVolumeItem>>& list, uint64_t folderInode);
  // The magic of the first directory block.
  std::string magic() const { return magic_; }

  std::vector<xfs::TDirEntryData> entries;
  int64_t blockCount;

 private:
  // Parses one directory block that lies at the volume byte position.
  void parse(const std::vector<uint8_t>& data, int64_t position);

  std::string magic_;
  bool found_ = false;
};

// One inode: its core, and its data fork decoded when first needed.
class TXFSInode : public TXFSBlock {
 public:
  // Reads the inode of that number; 0 makes an empty inode (the synthetic
  // folders of found directory blocks).
  TXFSInode(TXFSVolume* volume, uint64_t inodeNumber, TXFSVolumeItem* owner);
  void dump(std::vector<std::string>& lines) override;

  // Decodes the data fork once.
  void loadForks();
  bool isDirectory() const { return xfs::xfsIsDirectory(core.mode); }
  void makeDirectory() { core.mode = static_cast<uint16_t>((core.mode & 0xFFF) | 0x4000); }
  // The inode becomes a directory of one borrowed directory block.
  void setDirBlock(TXFSDirEntries* block);
  void appendDirBlock(TXFSDirEntries* block);
  // The core's size; 0 when negative, or larger than the volume for
  // anything but a regular file mapped by extents (a sparse file may be).
  int64_t getFileSize() const;
  int64_t getItemsCount();
  // Where the byte at offset of the data lies. mapped: a volume byte
  // position; not mapped: a hole or unwritten space, read as zeros (hole,
  // when given, tells which). run is how many bytes go on the same way from
  // offset. False when no data lies there (beyond the mapped extents or
  // another format).
  bool mapOffset(int64_t offset, bool allowDirectory, bool& mapped, int64_t& position, int64_t& run,
                 bool* hole = nullptr);
  void addItems(std::vector<std::unique_ptr<TXFSVolumeItem>>& list);
  // The first directory block, or null.
  TXFSDirEntries* firstDirBlock();

  uint64_t inodeNumber;
  bool valid = false;  // the inode could be read
  bool unreadable = false;  // its bytes could not be read (past the end of an image cut short)
  // A block of its B-tree of extents could not be read, or not whole (past
  // the end of an image cut short): a hole may be data whose extents it held.
  bool mapLost = false;
  xfs::TXFSInodeCore core;
  std::vector<uint8_t> fork;  // the data fork bytes as read
  std::vector<xfs::TShortFormEntry> shortForm;
  uint64_t shortFormParent = 0;
  std::vector<xfs::xfs_extent_t> extents;  // sorted by file offset
  int btreeLevels = 0;                     // levels of a B-tree data fork, root included
  bool formatGuessed = false;
  TXFSVolumeItem* owner;

 private:
  void readExtentList(const uint8_t* p, uint64_t count);
  // A node of the B-tree below the root, at a linear block, expected at level.
  void readBTreeBlock(uint64_t block, int level, int depth);
  // The root of a B-tree data fork; its pointers follow as many keys as a
  // fork of forkBytes bytes has room for.
  void readBTreeRoot() { readBTreeRoot(fork.size()); }
  void readBTreeRoot(size_t forkBytes);
  void recoverFreedInode();
  void recoverFreedBTree();
  // Damage is a WARNING, but not in what a freed inode left behind.
  TLogLevel damageLevel() const { return recovering_ ? TLogLevel::DEBUG : TLogLevel::WARNING; }
  void makeDirBlocks();
  void sortExtents();

  bool forksLoaded_ = false;
  bool recovering_ = false;  // reading the old B-tree of a freed inode
  std::vector<std::unique_ptr<TXFSDirEntries>> ownedDirBlocks_;
  std::vector<TXFSDirEntries*> dirBlocks_;
};

// A superblock position found or tried.
struct TXFSFoundSBInfo {
  int64_t Pos = 0;      // from the volume's start
  int64_t DiskPos = 0;  // on the disk
  bool PosValid = false;
  bool SBValid = false;
  xfs::TXFSSuperblock SB;
};

class TXFSVolume : public TVolume {
 public:
  TXFSVolume(TDisk* disk, TGeneralParams* scanParams);
  ~TXFSVolume() override;

  bool mount(bool addRootItem, bool withDeleted) override;
  bool isAllocationBlockUsed(int64_t block) override { return true; }
  // In allocation blocks, as the properties show it.
  int64_t getVolumeSize() override { return getAllocBlockSize() > 0 ? getPartitionBytes() / getAllocBlockSize() : 0; }
  void dumpProperties(std::vector<std::string>& lines) override;

  // The superblock at a volume-relative position adopted when valid.
  bool tryMountAt(int64_t position);
  // Checks a superblock; adopts it unless noStore.
  bool checkSuperblock(const uint8_t* raw, size_t size, bool noStore);
  // A new root item for the root directory.
  void createRoot();
  bool hasMountedRoot() const { return hasFlag(flag_mountSuccess) && RootItem(); }
  int64_t getPartitionBytes() const { return std::max<int64_t>(sizeInBytes, partitionSize); }
  // count bytes at a volume-relative position inside the volume; false
  // (zero-filled) outside it or when the read fails. With fileData, a file's
  // bytes: those before the end of an image cut short are kept (readFileData).
  bool readVolume(void* buffer, int64_t count, int64_t position, bool fileData = false);

  void addFoundSBAt(bool isAbsolute, bool positionValid, int64_t position);
  void relocateFoundSBs();
  void clearFoundSBs() { foundSBs.clear(); }
  // Places the volume so that the last found superblock is its last
  // group's; false when the found superblocks do not allow it.
  bool placeFromLastSuperblock(int64_t diskBlockSize, int64_t& firstBlock, int64_t& sizeBlocks, int64_t& endBlock);
  void setInodeProbeStep();

  void addFoundObject(std::shared_ptr<TXFSBlock> object) { foundObjects.push_back(std::move(object)); }
  void clearFoundObjects();
  bool isLinkedObject(int64_t position) const { return linkedObjects->count(position) != 0; }
  // False when link recording is off or the position is new (it is then recorded).
  bool registerLinkedObject(int64_t position);
  void unregisterLinkedObject(int64_t position);
  void stashRootItem();
  void restoreRootItem();

  // What a scan finds at an absolute disk position: a directory inode the
  // live tree does not reach, or a directory block; null when neither.
  TXFSBlock* examineBlock(int scanType, int64_t position, const uint8_t* bytes, int64_t available);
  bool isInodeAt(int format, const xfs::TXFSInodeCore& core) const;
  // A short-form folder the kernel removed: freed, with its old entries.
  static bool isFreedShortFormFolder(const xfs::TXFSInodeCore& core);

  xfs::TXFSSuperblock sb;
  int64_t superblockPosition = 0;
  uint32_t blockSize = 4096;
  uint32_t inodeProbeStep = 256;
  int64_t sizeInBytes = 0;
  int64_t partitionSize = 0;
  // Shared with the folders made of them, which may outlive a later scan's clearing.
  std::vector<std::shared_ptr<TXFSBlock>> foundObjects;
  // Shared with the items that entered their positions, which may outlive the volume.
  std::shared_ptr<std::unordered_set<int64_t>> linkedObjects = std::make_shared<std::unordered_set<int64_t>>();
  std::vector<TXFSFoundSBInfo> foundSBs;
  int32_t lostFilesState = 0;
  bool linkRecording = false;
  // Why the last mount failed ("" when none was tried or it succeeded).
  std::string mountFailure;

 private:
  std::unique_ptr<TVolumeItem> stashedRoot_;
};

namespace xfsvolume {
// The reader's registration: the volume and analyser classes of kind XFS.
void registerFS();
}  // namespace xfsvolume

}  // namespace vantrel
