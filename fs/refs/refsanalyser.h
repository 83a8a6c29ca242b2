// The ReFS reader's hook into the engine's block-by-block scan.
//
// - Lost volumes: ReFS boot sectors (and, where the disk's partitions are
//   known, partition-offset and master-offset blocks) become lost
//   partitions named "refs".
// - Lost files: every ReFS volume found on the disk is rebuilt from the
//   metadata blocks and directory tables met in its range; at the end each
//   volume gets a folder tree and goes to the engine. A volume found by a
//   metadata block rather than its boot sector sends the scan back to the
//   volume's start, so that none of its tables is missed.
// - Deleted files: the directory tables of the mounted source volume are
//   collected, and at the end the folders found in them whose parent folder
//   exists join the result tree.
//
// The lost-files scan keeps its state (positions and found volumes with
// their blocks) in the scan store and resumes from it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/analyser.h"
#include "fs/refs/refsitems.h"

namespace vantrel {

class TReFSVolume;
class TReFSVolumeItem;
class TVolumeItem;

class TReFSAnalyser : public TCommonAnalyser {
 public:
  explicit TReFSAnalyser(TRecovery* engine);
  ~TReFSAnalyser() override;

  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  uint32_t SaveScanState(TCustomScanDataManager& store) override;
  void UpdateScanState(TCustomScanDataManager& store, bool final) override;
  void LoadScanState(TCustomScanDataManager& store) override;
  bool SupportsScanState(TScanType scanType) override;
  int32_t GetPreferredAnalyseSize() override { return 16384; }
  bool CheckAllocationBlockUsed(bool used) override { return used; }
  bool ignoresZeroBlock() override;

  void ScanEndLostFilesForVolume(TReFSVolume* volume);
  void recoverLostFiles(TReFSVolume* volume, TVolumeItem* destination, bool wholeVolume);
  void recoverLostFolders(TReFSVolume* volume, TReFSVolumeItem* folder, TVolumeItem* destination, int depth = 0);
  // Of folders with one name, the one with fewer children goes (on equal
  // counts the first met); files are never dropped.
  static void removeDuplicateFolders(std::vector<std::unique_ptr<TReFSVolumeItem>>& items);
  static void removeDuplicateFolders(TVolumeItem& folder);

  TReFSVolume* FReFSVolume = nullptr;  // not owned
  int64_t FCurrentPartitionBlockStart = 0;
  int64_t FCurrentPartitionBlockEnd = 0;
  std::vector<TReFSVolume*> FLostVolumeList;  // owned until ScanEnd hands them on
  bool FReFSVolume_AlreadyProcessedScanEnd = false;
  int32_t FReFSVolume_VolumeCount = 0;
  int64_t FLastReFSBlock = 0;

 private:
  enum class THit { none, bootSector, movedBootSector, metadata };
  THit detectVolumeStart(int64_t& start, int64_t& end);
  bool checkBootSector(const uint8_t* data, int64_t available, int64_t& offset, bool& moved, uint64_t& volumeBytes);
  bool findPartitionAt(int64_t block, int64_t& endBlock, int64_t& size);
  TReFSVolume* newLostVolume(int64_t diskOffset);
  void moveScanBackTo(int64_t offset);
  bool sourceMounted() const;
  void freeLostVolumes();
  void writeVolumeList(TCustomScanDataManager& store, uint32_t index);
  uint64_t stateValue(uint16_t code) const;

  // The root of the source volume's live tree in a deleted-files scan.
  std::unique_ptr<TReFSVolumeItem> deletedRoot_;
};

}  // namespace vantrel
