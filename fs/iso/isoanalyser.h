// The ISO 9660 reader's hook into the engine's block-by-block scan.
//
// A lost-volumes scan recognises volume descriptors anywhere on the disk,
// works out where the volume's block numbering starts (the disk's start, for
// a multi-session disc whose numbers are absolute, or the volume's own
// start) and adds a lost partition for the volume.
//
// A lost-files scan recognises the first sector of any directory (its self
// and parent records), reads that directory's entries and keeps them until
// the volume they belong to is complete: then each goes under the folder
// whose extent is its directory, or, when that folder was not found, under
// a folder named after the directory's extent among the orphaned folders.
//
// Every position of the scan block where a descriptor or a directory can
// start is looked at, so what is found does not depend on the scan-block size
// other analysers ask for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/analyser.h"

namespace vantrel {

class TISOVolume;
class TISOVolumeItem;
class TPartition;

class TISOAnalyser : public TAbstractAnalyser {
 public:
  explicit TISOAnalyser(TRecovery* engine);
  ~TISOAnalyser() override;

  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  int32_t GetPreferredAnalyseSize() override;
  bool CheckAllocationBlockUsed(bool used) override { return used; }

  // The lost volume whose first descriptor (its logical sector 16) lies at
  // disk byte descOfs, when it mounts: its name, the byte offset where its
  // block numbering starts (0 when its root directory is found by its
  // number counted from the disk's start, else the volume's own start) and
  // its size in bytes from there). A descriptor whose root is found by its
  // number counted from the start of a volume this scan added already is a
  // later session (or the copy xorriso keeps at the start of its images) of
  // that volume: origin is then that volume's start.
  struct TFoundVolume {
    std::string name;
    int64_t origin = 0;
    int64_t bytes = 0;
  };
  bool checkISOVolume(int64_t descOfs, TFoundVolume& found);
  // Hands the pending entries of the current lost volume to its tree.
  void mergeLostItems();

  int64_t lastVolumeStart = -1;          // byte offset of the current lost volume; -1 none
  TISOVolume* currentVolume = nullptr;   // owned by the engine
  int64_t directoriesFound = 0;
  int64_t volumesAdded = 0;

 private:
  struct TPendingItem {
    int64_t directory = 0;  // extent of the directory the entry was found in
    std::unique_ptr<TISOVolumeItem> item;
  };
  void examineDescriptor(const uint8_t* p, int64_t avail, int64_t ofs);
  void examineDirectory(const uint8_t* p, int64_t avail, int64_t ofs);
  void openLostVolume(int64_t start);
  // The GPT partition a hybrid image gives the volume found at blocks
  // first..last, though shorter than the volume; null when there is none.
  TPartition* hybridPartitionOf(int64_t first, int64_t last);

  // The lost partitions this scan added, and the table's partitions volumes
  // were found to be (all owned by the disk).
  std::vector<TPartition*> addedVolumes_;
  std::vector<TPendingItem> pendingItems_;
  // Extent of a found folder to its item; also the orphan placeholders.
  std::map<uint64_t, TISOVolumeItem*> directoryMap_;
  // The directories of the current lost volume's Joliet tree: its root (from
  // the surviving supplementary descriptor) and every directory found whose
  // parent is one of them. The primary tree beside it keeps 8-bit names.
  std::set<uint32_t> jolietDirectories_;
  std::vector<uint8_t> scratch_;
};

}  // namespace vantrel
