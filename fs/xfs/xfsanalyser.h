// The XFS reader's hook into the engine's block-by-block scan.
//
// Lost volumes: every 512-byte position of a scan block is a candidate for
// a superblock. A primary superblock places a volume where it lies; when
// secondary ones are met first (the primary is gone), the last of them in
// the range a volume of that size can take from where the last volume ended
// is its last group's and places it; that superblock's position is kept as
// the partition's file-system offset. Each becomes a lost partition "xfs".
//
// Lost files: volumes are placed the same way and mounted; the whole live
// tree of each is loaded so that the inodes and directory blocks it reaches
// are known, and every inode position and block of the volume is examined
// for directory inodes and directory blocks the tree does not reach. A
// volume known only from secondary superblocks is placed from the last of
// them (its last allocation group's) once the scan has passed its range,
// and its range is then read again. The found objects become folders
// ("Inode Nr .. in Block Nr ..", "Dir Block Nr ..") under the volume's root.
//
// Deleted files: on the opened XFS volume the same search runs over the
// scan blocks and the folders go under the engine's root.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/analyser.h"
#include "fs/xfs/xfstypes.h"

namespace vantrel {

class TVolumeItem;
class TXFSVolume;
class TXFSVolumeItem;

class TXFSAnalyser : public TCommonAnalyser {
 public:
  explicit TXFSAnalyser(TRecovery* engine);
  ~TXFSAnalyser() override;

  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  int32_t GetPreferredAnalyseSize() override;
  bool CheckAllocationBlockUsed(bool used) override { return used; }
  bool ignoresZeroBlock() override;

  // Folder building from a volume's found objects.
  void buildDirBlockFolders(TXFSVolume& volume, TVolumeItem* parent);
  void buildInodeFolders(TXFSVolume& volume, TVolumeItem* parent);
  void removeNestedFolders(TVolumeItem* parent);
  static bool isFolderInside(TXFSVolumeItem* folder, TVolumeItem* other);
  void finishLostVolume(TXFSVolume& volume, int32_t number);

  // The volumes a lost-files scan placed (owned by the engine).
  std::vector<TXFSVolume*> lostVolumes;
  int64_t FCurrentPartitionBlockEnd = 0;

 private:
  // Loads the live tree with link recording on.
  void prepareVolume(TXFSVolume& volume);
  // A superblock at every 512-byte position of the scan block outside the
  // volume placed last.
  void searchSuperblocks(bool lostFiles);
  // Whether the superblock at the disk offset is a volume's primary one:
  // its creation-in-progress byte is 0 and the group header after it (the
  // AGF, one sector on) is not that of a later group. The kernel writes
  // every secondary superblock anew from the primary when it grows a
  // volume, in-progress byte 0 included.
  bool isPrimarySuperblock(int64_t position, const xfs::TXFSSuperblock& sb);
  void lostVolumeAt(int64_t position, const uint8_t* bytes);
  void lostFilesVolumeAt(int64_t position, const uint8_t* bytes);
  // Examines every inode and block position of data (disk bytes from position).
  void examineData(TXFSVolume& volume, int scanType, int64_t position, const uint8_t* data, int64_t size);
  // Reads the disk range again and examines it.
  void examineRange(TXFSVolume& volume, int64_t from, int64_t to);
  void placeVolume(std::unique_ptr<TXFSVolume> volume, int64_t end);
  void finishCurrent();
  void placePending();
  // Lost volumes: a secondary superblock joins the pending volume's, or starts one.
  void collectSecondary(int64_t position, const xfs::TXFSSuperblock& sb);
  // Lost volumes: the pending volume placed from its last superblock becomes a lost partition.
  void addPendingPartition();
  bool isAnalyseVolumeMounted() const;
  int64_t diskBlockSize() const;

  TXFSVolume* current_ = nullptr;               // a placed volume of a lost-files scan, or the opened one
  int64_t currentEnd_ = 0;                      // disk byte where it ends
  std::unique_ptr<TXFSVolume> pending_;         // placed by secondary superblocks only
  int64_t pendingEnd_ = 0;
  bool currentFinished_ = true;
  int32_t finishedCount_ = 0;
  std::unique_ptr<TXFSVolumeItem> liveTree_;   // deleted-files scan: the opened volume's live tree
  bool deletedScan_ = false;
};

}  // namespace vantrel
