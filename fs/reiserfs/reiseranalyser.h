// The ReiserFS hook into the engine's block-by-block scan. A deleted file of
// ReiserFS is marked nowhere: its items just leave the tree, while the leaf
// blocks that held them (and their copies in the journal) stay on disk until
// reused. So every scan gathers leaf blocks and rebuilds objects from them:
// - deleted files: the leaves of the opened volume; what the live tree still
//   reaches is dropped, the rest is listed under the scan's root;
// - lost files: each ReiserFS volume found by its superblock is rebuilt from
//   its leaves, as a volume of its own ("Volume 1", "Volume 2", ... without a label);
// - lost volumes: a lost "reiserfs" partition for each superblock found.
// Every leaf and superblock lies after its volume's start, so one forward
// pass finds everything; the scan never goes back.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/analyser.h"
#include "engine/scantype.h"

namespace vantrel {

class TRFSVolume;
class TVolumeItem;

class TRFSAnalyser : public TCommonAnalyser {
 public:
  explicit TRFSAnalyser(TRecovery* engine);
  ~TRFSAnalyser() override;

  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  // The block size of the volume being worked on; 512 before any.
  int32_t GetPreferredAnalyseSize() override;
  bool CheckAllocationBlockUsed(bool used) override { return used; }
  bool ignoresZeroBlock() override;

  // Builds the items of the volume's gathered leaves under parent: folders
  // and files of the root folder directly, named objects through the folder
  // that names them, unnamed ones in "Lost Files and Folders". A
  // deleted-files scan first drops what the live tree reaches.
  void recoverDeleted(TRFSVolume& volume, TVolumeItem* parent, TScanType scanType);

  // Whether a text is shown as it stands (every character 32..126).
  static bool isPrintableName(const std::string& name);

  // Volumes a lost-files scan added (owned by the engine).
  std::vector<TRFSVolume*> foundVolumes;

 private:
  // The superblock at disk byte pos (its first bytes at data), when there is
  // one that places a volume; superBlockOfs is where it lies in the volume
  // (a copy in the journal lies further in than the volume's own).
  bool findSuperBlock(const uint8_t* data, int64_t size, int64_t pos, int64_t& volumeStart, int64_t& superBlockOfs);
  void addLostPartition(int64_t volumeStart, int64_t volumeBytes, int64_t superBlockOfs);
  void startLostVolume(int64_t volumeStart, int64_t superBlockOfs);
  // Builds the current lost volume's items and hands it to the engine.
  void finishLostVolume();
  // Records every leaf among the volume blocks that start in the scan block.
  void considerLeaves(TRFSVolume& volume, const uint8_t* data, int64_t size, int64_t ofs);

  TRFSVolume* deletedVolume_ = nullptr;     // the engine's opened volume (deleted files)
  std::unique_ptr<TRFSVolume> lostVolume_;  // the volume being gathered (lost files)
  int64_t lostVolumeEnd_ = 0;               // its first disk byte after it
  int64_t partitionEnd_ = 0;                // first disk byte after the last lost partition added
  int32_t volumeCounter_ = 0;
};

}  // namespace vantrel
