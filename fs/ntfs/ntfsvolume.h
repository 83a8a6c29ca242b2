// The NTFS volume: the geometry, the $MFT record through which every other
// record is found, the mount ($Volume name, $Bitmap, $BadClus), the cluster
// read of the attribute layer, the table of unused MFT records that the
// deleted-file view lists, the record pools of volumes rebuilt from stray
// records, and the volume's scan-session record.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/hashtables64.h"
#include "engine/volumes.h"
#include "foundation/gcommon.h"
#include "fs/ntfs/ntfshelpers.h"
#include "fs/ntfs/ntfsrecords.h"

namespace vantrel {

// The largest $Bitmap the mount reads into memory: one bit for each of the
// 2^32 clusters a volume can have (a volume of over 2^31 clusters, such as
// 3 TiB in 1 KiB clusters, needs more than 256 MiB). Only the bits of the
// clusters the disk holds are kept, so a damaged size costs no more.
inline constexpr int64_t kMaxClusBitmapSize = 0x20000000;
// Volume flag of a volume rebuilt by the lost-file scan whose tree comes from its record pools.
inline constexpr uint64_t flag_recordPoolVolume = 0x40000;
// Volume flag of a volume found by the lost-file scan whose root has children.
inline constexpr uint64_t flag_hasItems = 0x20000;
// The mount's name for the root folder of a volume without a label.
inline constexpr const char* kNtfsUnlabelledRootName = "Root";

class TNTFSVolume : public TVolume {
 public:
  TNTFSVolume(TDisk* disk, TGeneralParams* hook);
  ~TNTFSVolume() override;

  // The restore constructor: owner is the engine (its source disk and scan
  // parameters are taken) or null.
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  bool isAllocationBlockUsed(int64_t cluster) override;
  void setAllocBlockSize(int32_t size) override;
  int64_t getVolumeSize() override;
  // The volume's mount (mountFS): boot sector, $MFT, $Volume, $Bitmap,
  // $BadClus, and the unused MFT records when readDeleted is set.
  bool mount(bool addRootItem, bool readDeleted) override;
  bool mountFS(bool addRootItem, bool readDeleted) { return mount(addRootItem, readDeleted); }
  bool addMetadataRanges(TRangeCollection& ranges) override;
  void dumpProperties(std::vector<std::string>& lines) override;
  TDataManagerObjectClass getItemClass() override;

  // Reads the boot sector at the volume's disk offset, derives the geometry
  // and loads $MFT and $Volume. False when the boot sector needed a
  // correction or $MFT could not be loaded.
  bool LoadBootSectorAndMFT();
  bool loadBackupBootSector();
  bool CreateMFTandVolumeInfo();
  void ReadClusBitmap();
  void ReadBadClus();
  void unmount();
  void FreeClusBitmapAndBadClusRecord();
  void MapMFTToCollection(TRangeCollection* ranges);
  void setDisk(TDisk* d) { disk = d; }

  // count whole clusters from lcn into buffer (bufferSize bytes). once: the
  // clusters of a file's contents, read past the disk's cache lines.
  bool ReadClusRun(int64_t count, void* buffer, int64_t lcn, int64_t bufferSize, bool once = false);
  // size bytes at a disk byte offset: whole blocks when aligned, else a byte
  // read. once: kept in no cache line (TCachedDisk::readBlocksOnce).
  bool readDiskBytes(int64_t offset, void* buffer, int64_t size, bool once = false);

  // The $MFT record's $BITMAP into fMFTbitmap and the record count into
  // fMFTEntriesCount; true at once when already loaded.
  bool LoadMFTBitmap();
  // The bytes of $MFT's data up to the end of the last cluster its runs place
  // on the disk (from the volume's start); -1 when that cannot be told.
  int64_t mftBytesOnDisk() const;
  // The first record from n on whose first cluster a run of $MFT places on
  // the disk (n itself when it is; fMFTEntriesCount or more when none is).
  int64_t nextMftRecordOnDisk(int64_t n) const;
  void FreeMFTBitmap();
  bool hasMFTBitmap() const { return fMFTbitmapLoaded; }
  // Whether MFT record n is in use by the bitmap (a number beyond it is free).
  bool isMFTRecordUsed(int64_t n) const;
  // How many of the fMFTEntriesCount records isMFTRecordUsed answers for.
  int64_t usedMFTRecordCount() const;
  void ReadMFTDeleted();

  // The memory a folder's index allocation is read into, kept between
  // folders: fresh memory costs a page fault per page when first written,
  // and a listing reads one allocation per folder. A taken buffer is the
  // caller's until it is given back; empty when none is kept.
  std::vector<uint8_t> takeIndexBuffer();
  void giveIndexBuffer(std::vector<uint8_t> buffer);

  // The number of pool places that now hold the new record: none when the
  // parent pool does not list the old record under its parent number.
  int32_t ReplaceMinRec(TMinFileRecord* oldRecord, TMinFileRecord* newRecord);
  void FreeRecordPool();
  bool IsRecordInVolume(TMinFileRecord* record);
  // The number of the MFT record that starts at a disk byte offset, by the
  // runs of $MFT's data; -1 when no record of this volume's MFT starts there.
  int64_t MftNoAtDiskOffset(int64_t diskOfs) const;
  static bool IsSameRecord(TMinFileRecord* a, TMinFileRecord* b);

  std::unique_ptr<TFileRecord> FbadClusRecord;
  std::vector<uint8_t> fClusbitmap;  // empty: not held
  int32_t fClusbitmapsize = 0;
  // The bytes of $MFT's $BITMAP that a read can take from the disk, one piece
  // after another (fMFTbitmapPieces says where each lies in the bitmap);
  // every other byte reads as zeros (no run, a sparse run, a run past the
  // disk's end) and is not held. A damaged bitmap may claim hundreds of
  // megabytes on a disk of a few blocks: what is held is bounded by what its
  // runs place on the disk.
  struct TMftBitmapPiece {
    int64_t firstByte;  // in the bitmap
    int64_t length;
    int64_t at;  // in fMFTbitmap
  };
  std::vector<uint8_t> fMFTbitmap;
  std::vector<TMftBitmapPiece> fMFTbitmapPieces;  // by firstByte, apart
  bool fMFTbitmapLoaded = false;
  int32_t fMFTbitmapsz = 0;
  int32_t fMFTbitmapszAlloc = 0;
  int64_t fMFTEntriesCount = 0;
  bool fHasToFreeRecordPools = false;
  std::vector<std::string> fAnalyserLog;
  std::unique_ptr<TFileRecord> fMFTRecord;
  bool fOnScanDisk = false;
  bool fNTFSSkipBadMarkedClus = false;
  std::unique_ptr<TNTFSParams> ntfsparams;
  // Parent MFT number -> MFT number (as the value) of an unused record.
  std::unique_ptr<THashTable64> fDeletedRecPool;
  // Records of a volume rebuilt from stray records (TMinFileRecord or TFileRecord).
  std::unique_ptr<THashTable64> recordPoolPMFTNo;
  std::unique_ptr<THashTable64> recordPoolSMFTNo;
  std::unique_ptr<THashTable64> recordPoolAMFTNo;
  // Minimal pool records whose places full records took (ReplaceMinRec).
  std::vector<std::unique_ptr<TMinFileRecord>> retiredRecords;
  int32_t fVolIdx = -1;
  int32_t CreateFromStream_Short_Time_1 = 0;
  int32_t CreateFromStream_Short_Time_2 = 0;
  int32_t CreateFromStream_Short_Time_3 = 0;

 private:
  bool readClusRunSkippingBad(int64_t count, uint8_t* buffer, int64_t lcn, int64_t bufferSize);
  // The byte ranges [first, end) of the first `held` bytes of $MFT's bitmap
  // whose reads can take bytes from the disk, sorted and apart; the reads of
  // the rest give zeros. All of [0, held) when that cannot be told.
  std::vector<std::pair<int64_t, int64_t>> mftBitmapBytesOnDisk(TAttribute* bitmap, int64_t held) const;

  std::mutex indexBufferMutex_;
  std::vector<uint8_t> indexBuffer_;
};

// The volumes the NTFS analyser keeps (its rebuilt volumes, those it added to the engine).
using TNTFSVolumeVector = TVector<TNTFSVolume*>;

namespace ntfsvolume {
// The reader's registration: the volume class of kind NTFS.
void registerFS();
}  // namespace ntfsvolume

}  // namespace vantrel
