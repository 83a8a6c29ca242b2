// The exFAT reader's hook into the engine's block-by-block scan.
//
// A lost-volumes scan tries every sector as an exFAT boot sector and adds
// each volume that mounts as a lost partition of the disk. A deleted-files or
// lost-files scan looks in every sector for the pieces of damaged exFAT
// volumes: the start of a FAT, a run of sectors that looks like an allocation
// bitmap, an up-case table, and runs of directory entries. A run that holds a
// root's bitmap, up-case and label entries in a row starts a reconstructed
// volume; later runs are attached to it. At the end of the scan each volume
// gets its geometry (cluster size, cluster heap, root cluster) worked out
// from what was found, and its runs become the root folder and the orphaned
// folders.
//
// The analyser looks at the scan block sector by sector, so what it finds
// does not depend on the scan-block size other analysers ask for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/analyser.h"
#include "engine/containerstreams.h"
#include "fs/exfat/exfatdirparser.h"

namespace vantrel {

class TExFATSuperBlock;
class TExFATVolume;
class TDirEntriesSeq;
class TexFATAnalyser;

// The lost-file scan's visitor of one trial: counts what the run holds and
// notices a root's label, bitmap and up-case entries in a row.
class TExFATLostFileScanVisitor : public TExFATDirectoryVisitor {
 public:
  explicit TExFATLostFileScanVisitor(TexFATAnalyser* analyser) : analyser(analyser) {}
  void visitVolumeLabel(const std::string& name) override;
  void visitBitmap() override;
  void visitUpcaseTable(uint32_t tableChecksum) override;
  void visitFile() override;
  // The three root entries followed each other: a new volume begins.
  void RootHeapFound();

  TexFATAnalyser* analyser;  // not owned
  TDirEntriesSeq* run = nullptr;  // not owned: the run being filled
  std::string label;
  int64_t labelOfs = -1;
  bool labelInUse = false;  // the label entry was in use (0x83), not an empty one left (0x03)
  uint32_t bitmapClus = 0;
  int64_t bitmapLength = 0;
  uint32_t upcaseClus = 0;
  int64_t upcaseLength = 0;

 private:
  void noteRootEntry(uint32_t flag);
};

class TexFATAnalyser : public TAbstractAnalyser {
 public:
  // Store numbers of the scan state in the root list of the analyser's store.
  enum : uint16_t {
    tagMaxValue = 1,
    tagMaxValueKey = 2,
    tagMinKey = 3,
    tagMinKeyValue = 4,
    tagMaxKey = 5,
    tagMaxKeyValue = 6,
    tagLastFoundFATOfs = 13,
    tagNextOfsToAnalyse = 15,
    tagCurrentVol = 16,
    tagFoundVolumes = 17,
    tagUpcaseOfs = 18,
    tagBitmapOfs = 19,
    tagPotentialBitmapOfs = 20,
    tagBitMapBufCounter = 21,
    tagLastSequenceOfs = 22,
    tagMaxFatSize = 23,
    tagMinBitmapSize = 24,
    tagMaxBitmapSize = 25,
    tagPartitionList = 26,
  };
  // Most bytes a scan call asks to see: a cluster, up to this.
  static constexpr int32_t kMaxPreferredAnalyseSize = 1024 * 1024;
  // A trial gives up after this many entries without an accepted entry set.
  static constexpr uint32_t kTrialEntriesWithoutSet = 256;

  explicit TexFATAnalyser(TRecovery* engine);
  ~TexFATAnalyser() override;

  uint32_t SaveScanState(TCustomScanDataManager& store) override;
  void UpdateScanState(TCustomScanDataManager& store, bool final) override;
  void LoadScanState(TCustomScanDataManager& store) override;
  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  bool SupportsScanState(TScanType) override { return true; }
  int32_t GetPreferredAnalyseSize() override;
  bool CheckAllocationBlockUsed(bool used) override { return used; }
  bool ignoresZeroBlock() override;

  // --- detectors over one sector-sized block (public for their tests)
  bool isExFATBootSector(const uint8_t* data, int64_t valid);
  // The block's disk offset when an exFAT FAT starts in it, else -1.
  static int64_t findFAT(const uint8_t* data, int64_t size, int64_t blockOffset);
  static int64_t countFFBytes(const uint8_t* data, int64_t valid);
  static bool isUpcaseTable(const uint8_t* data, int64_t size);
  // Trials of directory-entry runs at every entry position of data[from, size)
  // (data lies at disk offset blockOfs, valid bytes follow up to dataSize);
  // true when a run was kept.
  bool detectAndSaveItemEntries(const uint8_t* data, int64_t from, int64_t size, int64_t dataSize, int64_t blockOfs);
  // Hands the current volume to the found ones (or frees it without runs).
  void PushCurrVol();
  // Completes every found volume: geometry, root cluster, tree.
  void FinishFoundVolumes();
  int64_t CalcClusterSize(TExFATVolume& volume);

  static std::string orphanFolderName(TRecovery* engine);

  // Results of CalcClusterSize.
  uint32_t fMaxValue = 0;
  uint32_t fMaxValueKey = 0;
  uint32_t fMinKey = 0;
  uint32_t fMinKeyValue = 0;
  uint32_t fMaxKey = 0;
  uint32_t fMaxKeyValue = 0;
  std::unique_ptr<TExFATSuperBlock> superblock;
  int64_t FLastFoundFATOfs = 0;
  int64_t fNextOfsToAnalyse = 0;
  std::unique_ptr<TExFATVolume> fCurrentVol;
  std::vector<TExFATVolume*> fFoundVolumes;  // owned by the engine once pushed
  int64_t fUpcaseOfs = 0;
  int64_t fBitmapOfs = 0;
  int64_t fpotentialBitmapOfs = 0;
  uint32_t fBitMapBufCounter = 0;
  int64_t fLastSequenceOfs = 0;
  int64_t fMaxFatSize = 0;
  int64_t fMinBitmapSize = 1024;
  int64_t fMaxBitmapSize = 0;

  // What the trials cost: how many ran and the bytes they read from the disk
  // beyond the data block they were handed.
  int64_t trialCount = 0;
  int64_t trialDiskBytes = 0;

 private:
  friend class TExFATLostFileScanVisitor;
  // A root found by a trial: the volume it starts is made once the trial's parse has ended.
  struct TPendingRoot {
    int64_t rootOfs = 0;
    std::string label;
    int64_t labelOfs = 0;
    bool labelInUse = false;
    uint32_t bitmapClus = 0;
    int64_t bitmapOfs = 0;
    uint32_t upcaseClus = 0;
    int64_t upcaseOfs = 0;
    int64_t fatOfs = 0;
  };
  // Where an exFAT boot sector met by a files scan puts its volume's root,
  // and how large it says the clusters are.
  struct TBootGeometry {
    int64_t rootOfs = 0;
    int64_t clusterSize = 0;
  };
  std::vector<TBootGeometry> bootGeometries_;
  void noteBootSector(const uint8_t* data, int64_t size, int64_t ofs);
  // One sector-sized piece of the scan block at disk offset ofs.
  void examineBootSector(const uint8_t* data, int64_t valid, int64_t ofs);
  void examineSector(const uint8_t* data, int64_t sectorSize, int64_t dataSize, int64_t ofs);
  // Pushes the current volume and makes the one the pending root starts.
  void startPendingVolume();
  void finishVolume(TExFATVolume& volume);
  bool adaptVolumeToClusterSize(TExFATVolume& volume, int64_t diskOfsOrig, int64_t clusterSize);
  // Marks the runs (but self) that start in the clusters a parse of the
  // folder at firstCluster reads: they are that folder's own entries.
  void markFolderRuns(TExFATVolume& volume, uint32_t firstCluster, const TDirEntriesSeq* self,
                      const std::map<int64_t, TDirEntriesSeq*>& runs);
  uint64_t scalarValue(uint16_t tag) const;
  bool setScalar(uint16_t tag, uint64_t value);
  void writeCurrentVolume(TCustomScanDataManager& store, uint32_t index);
  void writeFoundVolumes(TCustomScanDataManager& store, uint32_t index);
  void loadScanStateItems(TCustomScanDataManager& store);
  std::unique_ptr<TExFATVolume> newVolume();

  std::unique_ptr<TPendingRoot> pendingRoot_;
  // Disk offset of the sector being examined.
  int64_t currentOfs_ = 0;
  // Disk offsets of the boot sectors of the volumes a lost-volumes scan added:
  // their backup boot sectors are no volumes of their own.
  std::set<int64_t> foundBootOfs_;
  // Lost-volumes scans only: the partitions added, for the scan state.
  std::unique_ptr<TPartitionList_With_Streamer> FPartitionList;
};

}  // namespace vantrel
