// The FAT reader's hook into the engine's block-by-block scan. A lost-volumes
// scan tries every block as a boot sector and adds each FAT volume that mounts
// as a lost partition. A deleted-files or lost-files scan collects the blocks
// that start a copy of an allocation table and the blocks that are directory
// clusters (parsed at once); at the end the evidence is turned into rebuilt
// volumes whose found files and folders are linked into trees by their
// parents' cluster numbers.
//
// What the scan found so far can be kept in the scan store and read back, so
// that an interrupted scan resumes with the same result: directories are kept
// as disk positions and parsed again when the state is loaded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/analyser.h"
#include "engine/containerstreams.h"
#include "engine/datamanagerobject.h"
#include "fs/fat/fatformat.h"

namespace vantrel {

class TFATAnalyser;
class TFATDirParser;
class TFATVolume;
class TFATVolumeItem;
class TVolume;
class TVolumeItem;

// One directory cluster found by the scan: the clusters its "." and ".."
// entries name, the disk block it was found at and the items parsed from it.
class TFATDir : public TDataManagerObject {
 public:
  // parser null: an empty record (a store read fills it).
  TFATDir(TFATDirParser* parser, int64_t position);
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);

  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  uint32_t cluster = 0;
  uint32_t parentCluster = 0;
  int64_t position = 0;
  // Owned until the reconstruction links them into a volume tree; those it
  // leaves out go with the record.
  std::vector<std::unique_ptr<TFATVolumeItem>> children;
  TVolume* statisticsVolume = nullptr;  // not owned
};

// A FAT copy found by the scan: its type and the disk byte offset it starts at.
struct TFATListEntry {
  int64_t offset = 0;
  TFatType type = TFatType::FATnone;
};

// The found directories as disk positions, written at every state save.
class TFATDirList_Streamer : public TDataManagerObject {
 public:
  struct Entry {
    int32_t block = 0;
    int64_t offset = 0;
  };
  explicit TFATDirList_Streamer(std::vector<std::unique_ptr<TFATDir>>* owner);
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);

  void add(int32_t clusterSize, int32_t block, int64_t offset);
  // Parses every recorded directory again; FDirList is rebuilt with new items.
  void reparseAll(TFATAnalyser& analyser);

  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  TVolume* statisticsVolume = nullptr;  // not owned, not stored
  std::vector<std::unique_ptr<TFATDir>>* owner;
  int32_t clusterSize = 0;
  std::vector<Entry> entries;
};

// The found FAT copies.
class TFATList_Streamer : public TDataManagerObject {
 public:
  explicit TFATList_Streamer(std::vector<TFATListEntry>* owner);
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);

  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  std::vector<TFATListEntry>* owner;
};

class TFATAnalyser : public TAbstractAnalyser {
 public:
  // Store tags of the analyser's items in the root list of its scan store.
  enum : uint16_t { tagNextOfsToAn = 1, tagDirList = 2, tagFatList = 3, tagPartitionList = 4, tagBootList = 5 };

  explicit TFATAnalyser(TRecovery* engine);
  ~TFATAnalyser() override;

  uint32_t SaveScanState(TCustomScanDataManager& store) override;
  void UpdateScanState(TCustomScanDataManager& store, bool final) override;
  void LoadScanState(TCustomScanDataManager& store) override;
  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  bool SupportsScanState(TScanType) override { return true; }
  // The analysis volume's cluster size (and the lead of its first cluster
  // inside a scan block); 512 without a volume.
  int32_t GetPreferredAnalyseSize() override;
  bool CheckAllocationBlockUsed(bool used) override { return used; }
  bool ignoresZeroBlock() override;

  // The block at disk byte offset position looks like a FAT boot sector and mounts.
  bool isFatBootCandidate(const uint8_t* buffer, int64_t length, int64_t position);
  // Parses the directory found at disk byte offset ofs (disk block block) through
  // volume with blocks of clusterSize bytes; record: note it for the scan state.
  void parseFoundDirectory(TVolume* volume, int32_t clusterSize, bool record, int64_t ofs, int64_t block);
  // The reconstruction: rebuilt volumes under the engine's root, their found
  // items linked by their parents' clusters. Empties FDirList.
  void orphanedDirList();

  bool parseDeleted = false;
  int64_t MaxClusterCount = 0;
  int64_t fNextOfsToAn = 0;
  std::vector<std::unique_ptr<TFATDir>> FDirList;
  std::vector<TFATListEntry> FFatList;
  // Boot sectors that mount, found by a deleted-files or lost-files scan: the
  // volumes they start give the folders on their grid a table, a root and a
  // name, wherever the volume lies on the disk.
  std::vector<TFATListEntry> FBootList;
  std::unique_ptr<TFATDirList_Streamer> dirListStreamer;
  std::unique_ptr<TFATList_Streamer> fatListStreamer;
  std::unique_ptr<TFATList_Streamer> bootListStreamer;
  // Lost-volumes scans only.
  std::unique_ptr<TPartitionList_With_Streamer> FPartitionList;

 private:
  struct TRebuilt;
  struct TGrid;
  struct TFolderPlan;
  // A found item and the folder it was parsed from.
  struct TLinkItem {
    std::unique_ptr<TFATVolumeItem>* slot;
    TFolderPlan* plan;
  };
  TFATVolume* createRebuiltVolume(std::vector<TRebuilt>& volumes, int64_t spc, int64_t dataStartBlock);
  void assignOrphanDirs(std::vector<TFATDir*>& orphans, std::vector<TRebuilt>& volumes);
  // Bytes before a rebuilt volume's data area where its root folder may
  // start when no boot sector gives its size (see the definition).
  int64_t unknownRootLead(const TFATVolume& volume, const std::set<int64_t>& orphanBlocks);
  // The folders of a rebuilt volume read from its disk: the root directory,
  // every found folder with the later clusters of its chain, and the runs of
  // later clusters that no found folder claims.
  void planFolders(TRebuilt& rebuilt, std::vector<std::unique_ptr<TFolderPlan>>& plans);
  void linkVolumeItems(TFATVolume* volume, std::vector<std::unique_ptr<TFolderPlan>>& plans);
  void dumpFolderMap(const std::vector<TLinkItem>& items, const std::map<uint32_t, TVolumeItem*>& folderMap);
  // The analysis volume when it is a mounted FAT volume whose data area starts at
  // the rebuilt volume's (absolute byte offsets) with the same cluster size;
  // else a volume of a found boot sector that does.
  TFATVolume* matchingAnalysisVolume(const TFATVolume& rebuilt);
  // Mounts the volumes of the found boot sectors (a backup boot sector of a
  // volume already mounted is passed over).
  void mountFoundBootVolumes();
  // The volume mounted from a boot sector (the analysed one, or one of
  // FBootList) whose extent holds the rebuilt volume's data start, which is
  // not its own; null when there is none.
  const TFATVolume* enclosingMountedVolume(const TFATVolume& rebuilt);
  // Rebuilt volumes for the found boot sectors that hold a found folder.
  void addBootVolumes(std::vector<TRebuilt>& volumes, std::map<int64_t, size_t>& volumeAt,
                      const std::vector<bool>& assigned);
  void loadScanStateItems(TCustomScanDataManager& store);
  void addLoadedPartitions();
  // Bytes from the start of a scan block of blockSize bytes to the first
  // cluster boundary of the mounted analysis volume inside it; 0 without one.
  int64_t clusterPhase(int64_t blockSize);

  // Disk blocks of the backup boot sectors of the volumes this scan added.
  std::set<int64_t> backupBootBlocks_;
  // The reserved sectors after the boot sector of each volume this scan
  // added or the table lists: first disk block -> the block after them.
  std::map<int64_t, int64_t> reservedBlocks_;
  // The volumes of FBootList, mounted when the scan ends.
  std::vector<std::unique_ptr<TFATVolume>> bootVolumes_;
  // clusterPhase of the scan's blocks, taken once when the scan begins: the
  // volume and the block size stay for the whole scan.
  int64_t scanPhase_ = 0;
};

}  // namespace vantrel
