// The UFS reader's hook into the engine's scan. A lost-files scan follows
// the UFS volume of the scanned disk (or the volumes whose superblocks it
// meets), collects the directory blocks no folder reaches and hangs them
// under the volume's root as "Directory N"; superblocks of another geometry
// (an earlier format) become "Formatted Volume"s with their own lost folders.
// A lost-volumes scan adds a lost "ufs" partition where a superblock places
// its file system. Deleted-files scans do not involve it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <vector>

#include "engine/analyser.h"

namespace vantrel {

class TUFSVolume;
class TVolumeItem;

class TUFSAnalyser : public TAbstractAnalyser {
 public:
  explicit TUFSAnalyser(TRecovery* engine);
  ~TUFSAnalyser() override;

  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  // The analysed volume's block size; 32768 without one.
  int32_t GetPreferredAnalyseSize() override;
  bool CheckAllocationBlockUsed(bool used) override { return used; }

  // Where the file system whose superblock lies at disk byte position starts
  // on the disk (its primary superblock's place, or a copy matched with
  // another one found earlier); false when it is no UFS of this reader, or
  // its root folder is not where the start says.
  // superblockAt: the place of the superblock that was read, from the start.
  bool locateVolume(int64_t position, int64_t& start, int64_t& bytes, int64_t& superblockAt);
  // Lists the volume's tree, notes the blocks it uses and forgets earlier finds.
  void prepareScanVolume(TUFSVolume& volume);
  // Every fragment of data (bytes from disk position diskOfs) that the volume covers:
  // superblock copies noted, directory blocks no folder reaches collected.
  void examine(TUFSVolume& volume, const uint8_t* data, int64_t diskOfs, int64_t length, bool noteSuperblocks);
  // "Directory N" folders under parent for the volume's top-level lost blocks.
  void buildLostTree(TUFSVolume& volume, TVolumeItem* parent);

  // The volumes of a lost-files scan, in order of creation; handed to the engine at its end.
  std::vector<std::unique_ptr<TUFSVolume>> foundVolumes;

 private:
  void lostVolumesStep();
  void lostFilesStep();
  void attachLostSubdirectories(TUFSVolume& volume, TVolumeItem* item, std::set<uint64_t>& visited, int depth);
  void nameLostTree(TUFSVolume& volume);
  // The geometries of another format that the volume's superblock copies show.
  void addFormattedVolumes(TUFSVolume& completed);
  void rescan(TUFSVolume& volume);
  bool verifyStart(int64_t start, int64_t superblockAt, int64_t& bytes);

  // Set when the scanned disk itself mounts as UFS: the volume followed.
  TUFSVolume* mainVolume_ = nullptr;
  int32_t lostTreeCounter_ = 0;
  // Superblock positions seen per geometry (block size, fragment size,
  // fragments per group, size), for matching copies with each other.
  std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint64_t>, std::vector<int64_t>> copiesSeen_;
  std::set<int64_t> startsFound_;
};

}  // namespace vantrel
