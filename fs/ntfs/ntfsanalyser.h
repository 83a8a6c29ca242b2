// The NTFS reader's hook into the engine's scan.
//
// A deleted-files scan does not read the disk block by block: it walks the
// analysed volume's MFT, a fixed number of records per scan call, and makes
// an item for every record the $MFT bitmap marks unused that still parses as
// a file or folder with a name. The items are shown in a second volume,
// "NTFS deleted volume of "<name>"", under a folder "NTFS deleted"; at the end
// of the scan each is linked under its parent folder as far as the parent
// chain can be rebuilt (an unreadable parent becomes a placeholder folder
// "MFT <number>"). Once the MFT is walked the analyser is finished and lets
// the engine skip every further block.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/analyser.h"
#include "engine/hashtables64.h"

namespace vantrel {

class TNTFSVolume;
class TFileRecord;
class TMinFileRecord;
class TRcvdIndxBlk;
class TRangeCollection;
class TDisk;
class TNTFSVolumeItem;
class TVolumeItem;
class TStream;

class TNTFSAnalyser : public TAbstractAnalyser {
 public:
  // Store numbers of the scan state in the root list of the NTFS scan store.
  enum : uint16_t {
    tagInternSkipUABA = 1,
    tagScanICanceled = 2,
    tagFSkipAllAllocB = 3,
    tagFStopMarking = 4,
    tagDeletedITable = 5,
    tagDelVol = 7,
    tagFCurrMFTNo = 8,
    tagFRecsToScanPerC = 9,
    tagResetSysFileC = 10,
    tagSysfileCount = 11,
    tagMFTofs = 12,
    tagMFTClus = 13,
    tagMFTMirrOfs = 14,
    tagMFTMirrClus = 15,
    tagMFTRootOfs = 16,
    tagSectorBitmapSize = 35,
    tagRecVolumes = 36,
    tagVolsAddedToFRec = 37,
    tagIndexPoolMFTNo = 39,
    tagRecordPoolPMFTNo = 40,
    tagRecordPoolSMFTNo = 41,
    tagRecordPoolAMFTNo = 42,
    tagValidMFTRecBlks = 43,
    // Written once the search has met a copy of $MFT's record: stores of a
    // scan that met none, and those of earlier versions, lack it.
    tagMftCopies = 44,
    tagVolChild = 256,
  };
  // Parent chains longer than these are cut by the orphan placement.
  static constexpr int32_t kMaxUpwardDepth = 32;
  static constexpr int32_t kMaxDownwardDepth = 128;
  // Parent chains deeper than this are not followed.
  static constexpr int32_t kMaxParentDepth = 100;

  explicit TNTFSAnalyser(TRecovery* engine);
  ~TNTFSAnalyser() override;

  uint32_t SaveScanState(TCustomScanDataManager& store) override;
  void UpdateScanState(TCustomScanDataManager& store, bool final) override;
  void LoadScanState(TCustomScanDataManager& store) override;
  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  bool SupportsScanState(TScanType scanType) override { return scanType == scanLostFiles; }
  int32_t GetPreferredAnalyseSize() override;
  bool CheckAllocationBlockUsed(bool used) override;
  bool ignoresZeroBlock() override;

  // --- deleted-file search
  void FindDeletedBegin();
  void FindDeletedScan();
  void FindDeletedEnd();

  // --- lost-volume search: every NTFS boot sector that mounts becomes a lost
  // partition of the scanned disk.
  void FindLostVolumesScan();

  // --- lost-file search: INDX blocks, FILE records and boot sectors found
  // anywhere on the disk. A run of system records from "$MFT" to the root
  // folder rebuilds its volume on the spot; a boot sector mounts its volume.
  void FindLostFilesBegin();
  void FindLostFilesScan();
  void FindLostFilesEnd();
  // One walk over the scanned block for INDX blocks and, unless the block
  // lies in the mounted MFT, FILE records; true when either was found.
  bool DetectAndSaveStructures(bool withFileRecords);
  bool DetectAndSaveBootSectors();
  // Whether a disk byte offset lies in the MFT of a volume already mounted.
  bool inMountedMFT(int64_t diskOfs) const;
  // The first listed volume at v's disk offset with v's geometry; index -1 when none.
  TNTFSVolume* FindSameVolume(TNTFSVolume* v, int32_t& index);

  // --- end of the lost-file search: volumes inferred from the INDX blocks of
  // folders, every volume given a root and the record pools, the records
  // linked to their folders and volumes, and the volumes with items handed
  // to the engine.
  // Records pooled without a name whose attribute list names extension
  // records found on the disk take in their attributes (and so their name,
  // parent and data), and move to their parent in the pools.
  void RebuildNamelessRecords();
  // Records the Linux ntfs3 driver wrote (the older header, without the
  // record's own number) that no mounted MFT holds take the number their
  // place in an MFT a copy of record 0 describes gives them, where the
  // records themselves prove that MFT's place (see mftCopies_).
  void NumberRecordsByTheirPlace();
  void ReconstructVolOfs();
  void PrepareVolumes();
  void FreeIndexPool();
  void DumpLostFilesScanVars(std::vector<std::string>& out);
  // --- orphan placement
  void FindOrphanedItems();
  void UpwardMarking(TMinFileRecord* r, int32_t depth);
  void MarkDownward(TMinFileRecord* r, int32_t depth);
  void CreateVirtualParent(TMinFileRecord* r);
  // Whether record mftNo of the volume at volIdx is a folder its mounted MFT
  // holds (the folders a mount lists are not pooled); answers are kept per
  // marking pass in mountedFolders_.
  bool isMountedFolder(int16_t volIdx, int64_t mftNo);
  std::unordered_map<uint64_t, bool> mountedFolders_;

  bool InternSkipUsedAllocBlocksAllowed = false;
  bool scanInternCanceled = false;
  bool FSkipAllAllocBlocks = false;
  bool fStopMarking = false;
  // MFT number -> TNTFSVolumeItem; a key may hold several items. The items
  // are the analyser's until they are linked into the deleted volume's tree.
  std::unique_ptr<THashTable64> DeletedItemsTable;
  TNTFSVolumeItem* NTFSRootDeleted = nullptr;  // owned by delVol
  // The folder of deleted records without a name, under NTFSRootDeleted; made on first use.
  TNTFSVolumeItem* namelessFolder_ = nullptr;
  TNTFSVolumeItem* namelessFolder(TNTFSVolume& v);
  TNTFSVolume* delVol = nullptr;               // owned by the engine
  int64_t fCurrMFTNo = 0;
  int32_t fRecsToScanPerCall = 0;
  bool resetSysFileCounter = false;
  uint32_t sysfileCount = 0;
  int64_t MFTofs = 0;
  int64_t MFTClus = 0;
  int64_t MFTMirrOfs = 0;
  int64_t MFTMirrClus = 0;
  int64_t MFTRootOfs = 0;
  // Kept in the scan state; nothing sets it.
  int64_t sectorBitmapSize = 0;
  std::unique_ptr<TNTFSVolume> scanVolume;
  // Every volume found or rebuilt by the lost-file search; those handed to
  // the engine are the engine's (listed in volumesAddedToFRecovery), the
  // others are owned here through ownedVolumes_.
  std::vector<TNTFSVolume*> reconstructedVolumes;
  std::vector<TNTFSVolume*> volumesAddedToFRecovery;
  std::unique_ptr<THashTable64> indexPoolMFTNo;
  std::unique_ptr<THashTable64> recordPoolPMFTNo;
  std::unique_ptr<THashTable64> recordPoolSMFTNo;
  std::unique_ptr<THashTable64> recordPoolAMFTNo;
  std::unique_ptr<TRangeCollection> validMFTRecBlks;
  // A copy of record 0 ($MFT) the lost-file search met, in the MFT or in
  // its mirror: where it lay, the runs of the MFT it describes (VCN, length,
  // LCN) and, when the copy of $MFTMirr's record followed it, the mirror's
  // first cluster. Without a boot sector and with the MFT's first records
  // gone, the mirror's copy is all that tells where each record lies in the
  // MFT; a resumed scan does not meet it again, so the scan state keeps the
  // copies (tagMftCopies).
  struct MftCopy {
    int64_t foundAt = 0;
    uint32_t recordSize = 0;
    int64_t mirrorLcn = -1;
    std::vector<std::array<int64_t, 3>> runs;
  };
  std::vector<MftCopy> mftCopies_;
  // At most this many copies are kept (two for each volume on the disk).
  static constexpr size_t kMaxMftCopies = 64;

 private:
  TNTFSVolume* analysedVolume() const;
  std::unique_ptr<TNTFSVolume> CreateDeletedVolume(TNTFSVolume& v);
  TNTFSVolumeItem* FindExistingParent(int64_t mftNo);
  TNTFSVolumeItem* CreateNewParent(int32_t depth, bool lookUp, int64_t mftNo);
  void examineRecord(TNTFSVolume& v, int64_t mftNo);
  void freeDeletedItems();
  uint64_t scalarValue(uint16_t tag) const;
  bool setScalar(uint16_t tag, uint64_t value);
  void writeDeletedTable(TCustomScanDataManager& store, uint32_t index);
  void readDeletedTable(TCustomScanDataManager& store, uint32_t index);
  int64_t delVolPosition() const;
  void examineLostVolumeBootSector(const uint8_t* sector, int64_t diskOfs);
  void examineFileRecord(const uint8_t* p, uint32_t recSize, int64_t currOfs);
  // Pools the INDX block at p (available bytes); the bytes it takes.
  int64_t examineIndexBlock(const uint8_t* p, int64_t available, int64_t currOfs);
  // The cluster size at which the volume the system records point to holds
  // the $MFTMirr copy of record 0 and the root's first index block where
  // their runs say; 0 when no size is proven.
  int64_t provenClusterSize(TFileRecord& root, uint32_t recSize);
  void rebuildVolumeFromSystemRecords(TFileRecord& root, uint32_t recSize);
  // Keeps the runs of a copy of record 0 met at currOfs (see mftCopies_).
  void noteMftCopy(TFileRecord& mft, uint32_t recSize, int64_t currOfs);
  // Hands a volume with content to the engine (true), keeping it listed.
  bool handToEngine(std::unique_ptr<TNTFSVolume> vol);
  void keepVolume(std::unique_ptr<TNTFSVolume> vol);
  void releaseLostFileState();
  TDisk* lostFilesDisk() const;
  // The volume at a position of reconstructedVolumes, or null.
  TNTFSVolume* volumeAt(int64_t index) const;
  // How the scan state names a volume of reconstructedVolumes: 1 + its place
  // among the volumes the state stores (empty slots are not stored), 0 for
  // none. Both the list of volumes handed to the engine and the owners of the
  // mounted-MFT ranges use it.
  uint32_t storedVolumeId(const void* v) const;
  // The volume a stored id names once the stored volumes are read back; null for 0.
  TNTFSVolume* storedVolume(uint32_t id) const;
  // Takes a volume the analyser owns out of its keeping (null when it is not the analyser's).
  std::unique_ptr<TNTFSVolume> takeOwnedVolume(TNTFSVolume* v);
  // Whether a volume has been handed to the engine.
  bool isWithEngine(const TNTFSVolume* v) const;
  // Records without a volume get the volume whose start lies nearest before them.
  void AssignRecordsByPosition();
  void tryVolumeFromIndexBlock(TRcvdIndxBlk& blk, int32_t& count);
  void writeRecordPool(TCustomScanDataManager& store, uint32_t index, THashTable64* pool);
  void readRecordPool(TCustomScanDataManager& store, uint32_t index, std::unique_ptr<THashTable64>& pool);
  void writeLostFileContainers(TCustomScanDataManager& store, uint16_t tag, uint32_t index);
  void readVolumeList(TCustomScanDataManager& store, uint32_t index);
  void readVolumesAdded(TCustomScanDataManager& store, uint32_t index);
  void readOwnPool(TCustomScanDataManager& store, uint32_t index);
  void writeOwnPool(TCustomScanDataManager& store, uint32_t index);
  void writeMftCopies(TCustomScanDataManager& store, uint32_t index);
  void readMftCopies(TCustomScanDataManager& store, uint32_t index);
  std::unique_ptr<TMinFileRecord> readPoolRecord(TStream& s);

  std::vector<std::unique_ptr<TNTFSVolume>> ownedVolumes_;
  // Pooled records (the pools hold them without owning) until a volume takes
  // the pools over at the end of the search; the index pool owns its blocks.
  std::vector<std::unique_ptr<TMinFileRecord>> poolRecords_;
  // Records visited by the current upward or downward marking: old and new
  // MFT generations may name each other as parents, and such a crossing must
  // end instead of branching without end.
  std::unordered_set<const TMinFileRecord*> markVisited_;
  // The structure a detector examines: a copy, so that the fixups never
  // change the engine's data block that other analysers and saves read.
  std::vector<uint8_t> detectBuf_;
  // Copies size bytes at p into detectBuf_ (grown as needed); the copy.
  uint8_t* detectCopy(const uint8_t* p, size_t size);
  // The last record a search parsed and did not keep (the lost-file search
  // pools most files as small records, the deleted-file search makes items
  // of few unused records): the next record is parsed into it.
  std::unique_ptr<TFileRecord> spareRecord_;

  // Volumes the lost-volume search added, by the disk byte offset of their
  // backup boot sector (their last sector) and serial number: that copy is
  // no second volume.
  std::vector<std::pair<int64_t, uint64_t>> foundBackupBootSectors_;
};

}  // namespace vantrel
