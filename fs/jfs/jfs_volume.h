// A JFS aggregate on a disk at a byte offset: the superblocks tried and the
// one selected, the aggregate inode table and the inode map of fileset 0,
// the volume's name and root, and the tables of inodes that a recovery scan
// finds (unlinked files and folders, and the positions of the inodes that
// the live tree reaches). The volume never writes to its disk.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/volumes.h"
#include "fs/jfs/jfs_inode.h"
#include "fs/jfs/jfs_types.h"

namespace vantrel {

// One superblock tried or found.
class TJFSFoundSBInfo {
 public:
  int64_t relativePos = 0;  // from the start of the volume
  int64_t absolutePos = 0;  // on the volume's disk
  uint8_t marker = 0;
  bool valid = false;
  std::array<uint8_t, jfs::kSuperblockBytes> raw{};
};

class TJFSVolume : public TVolume {
 public:
  TJFSVolume(TDisk* disk, TGeneralParams* scanParams);
  ~TJFSVolume() override;

  bool mount(bool addRootItem, bool withDeleted) override;
  // Every block counts as in use: the reader does not read the block map.
  bool isAllocationBlockUsed(int64_t block) override { return true; }
  void dumpProperties(std::vector<std::string>& lines) override;
  // In allocation blocks, as the properties show it.
  int64_t getVolumeSize() override { return getAllocBlockSize() > 0 ? sizeInBytes / getAllocBlockSize() : 0; }

  // Reads the superblock at the position and keeps (and selects) it when valid.
  bool tryMountAt(int64_t relativePos, bool keep);
  // Checks the info's bytes (its valid flag) and keeps it unless onlyIfValid
  // and invalid; select makes its geometry the volume's. The valid flag.
  bool addFoundSB(std::unique_ptr<TJFSFoundSBInfo> info, bool select, bool onlyIfValid);
  // Reads and adds (selected) the superblock at a position not yet known.
  void addFoundSBAt(bool isAbsolute, uint8_t marker, int64_t position);
  void clearInodeCache();
  void clearFileGroups() { fileGroups.clear(); }

  // The inode of a fileset through the inode map; fromScan looks it up in
  // the unlinked tables instead (marking it referenced). Null when none.
  std::shared_ptr<TJFSInode> getInode(int32_t fileset, int64_t inodeNumber, bool fromScan);
  bool isLinkedObject(int64_t position) const { return linkedObjects.count(position) != 0; }
  void registerLinkedObject(const TJFSInode& inode);
  // False when the number is known already (a folder's number in the folder
  // table blocks files too).
  bool addUnlinkedInode(std::shared_ptr<TJFSInode> inode, bool isFolder);
  std::vector<TJFSInode*>& getFileGroup(uint64_t key) { return fileGroups[key]; }
  // The bytes the volume's partition needs: the aggregate, and the inline
  // log and the check work space that follow it.
  int64_t getPartitionBytes() const { return std::max({sizeInBytes, partitionSize, sb.areasEnd}); }
  bool hasMountedRoot() const { return hasFlag(flag_mountSuccess) && RootItem(); }
  void createRootItem();

  // Recovery: the inode at absolute disk position P when it is a plausible
  // inode not known yet; it is added to the unlinked tables. raw holds its
  // 512 bytes when the caller has them, else they are read.
  std::shared_ptr<TJFSInode> examineScanPosition(int64_t absolutePos, const uint8_t* raw = nullptr);
  // Whether the 512 bytes look like a used file or folder inode of fileset 0.
  bool isInodeCandidate(const uint8_t* raw);

  std::array<uint8_t, jfs::kSuperblockBytes> superblock{};
  jfs::TSuperblock sb;
  int64_t blockSize = 0;
  int64_t sizeInBytes = 0;
  int64_t partitionSize = 0;
  std::unique_ptr<TJFSInodeGroup> aggregateInodeTable;
  std::vector<std::shared_ptr<TJFSInode>> filesetMapInodes;
  std::vector<std::unique_ptr<TJFSInodeGroup>> filesetInodeMaps;
  // Every inode looked up through the inode map enters linkedObjects.
  bool linkRecording = false;
  bool stampKnown = false;
  uint32_t inodeStamp = 0;
  std::unordered_set<int64_t> linkedObjects;
  // By inode number, in number order.
  std::map<int64_t, std::shared_ptr<TJFSInode>> unlinkedFiles;
  std::map<int64_t, std::shared_ptr<TJFSInode>> unlinkedFolders;
  std::map<uint64_t, std::vector<TJFSInode*>> fileGroups;
  std::vector<std::unique_ptr<TJFSFoundSBInfo>> foundSuperblocks;
  int32_t selectedSuperblock = -1;

 private:
  bool mountInodeMaps();
};

namespace jfs_volume {
// The reader's registration: the volume and analyser classes of kind JFS.
void registerFS();
}  // namespace jfs_volume

}  // namespace vantrel
