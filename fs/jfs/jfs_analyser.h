// The JFS reader's hook into the engine's scans. A deleted-files scan first
// walks the live tree of the opened volume and remembers where its inodes
// lie, then takes every other plausible inode of the scan blocks; a
// lost-files scan takes every plausible inode and superblock on the disk
// into a volume whose tree is rebuilt from inode 2 down, one volume for each
// volume whose superblock starts past the one before. Inodes no listed
// folder shows go under "$Lost Folders" and "$Lost Files". A lost-volumes
// scan adds a lost partition for each superblock it finds.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/analyser.h"

namespace vantrel {

class TJFSVolume;
class TVolumeItem;

class TJFSAnalyser : public TCommonAnalyser {
 public:
  explicit TJFSAnalyser(TRecovery* engine);
  ~TJFSAnalyser() override;

  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  int32_t GetPreferredAnalyseSize() override;
  bool CheckAllocationBlockUsed(bool used) override { return used; }
  bool ignoresZeroBlock() override;

  // Every inode the live tree reaches enters the volume's linked objects.
  void markLinkedObjects(TJFSVolume& volume);
  void createLostFilesVolume();
  // The root of a lost-files volume ("Volume N" without a name) and its lost tree.
  void buildVolumeTree(TJFSVolume& volume, int32_t number);
  // "$Lost Folders" and "$Lost Files" under parent.
  void buildLostTree(TJFSVolume& volume, TVolumeItem* parent);
  // The unlinked files no listed folder shows, by the folder whose entry names them (0: none).
  void groupUnlinkedFiles(TJFSVolume& volume);
  // Marks every found inode that the tree below inode 2 shows as referenced.
  void markReachable(TJFSVolume& volume);

  int64_t currentPartitionStart = 0;
  int64_t FCurrentPartitionBlockEnd = 0;
  int32_t volumeNumberBase = 0;
  // The volume the scan reads through: the engine's opened volume, or the lost-files volume.
  TJFSVolume* working = nullptr;

 private:
  void scanDeleted(const uint8_t* data, int64_t valid);
  void scanLostFileBlock(const uint8_t* data, int64_t valid);
  // True when a volume was added; the rest of the block then lies inside it.
  bool scanLostVolume(const uint8_t* data, int64_t valid, int64_t pos);
  // Lost files without a superblock: the first inode the scan takes, at disk
  // byte ofs, places the volume by the address of its own inode extent;
  // true when it was taken (examined) there.
  bool placeByInode(int64_t ofs, const uint8_t* raw);
  // The lost-files volume being read starts at disk byte offset (the
  // superblocks it found keep their disk places).
  void moveWorkingTo(int64_t offset);
  // Whether a valid superblock lies at disk byte ofs (its bytes at data when given).
  bool superblockAt(int64_t ofs, const uint8_t* data, int64_t valid, int64_t* sizeInBytes);

  std::unique_ptr<TJFSVolume> lostFilesVolume_;
  // Lost-files: the volumes of the disk before the one being read, in disk order.
  std::vector<std::unique_ptr<TJFSVolume>> earlierLostFilesVolumes_;
  // Lost-files: the disk byte where the volume being read ends, when its
  // primary superblock gave its size (0: not known).
  int64_t volumeEnd_ = 0;
  // Lost-files: the volume start moved to a primary superblock, or to the
  // first inode's extent when no superblock came first.
  bool placed_ = false;
};

}  // namespace vantrel
