#include "fs/ntfs/ntfsvolume.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/containerstreams.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "engine/scandataformat.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/streamforms.h"
#include "fs/ntfs/ntfsanalyser.h"
#include "fs/ntfs/ntfsattributes.h"
#include "fs/ntfs/ntfshelpers.h"
#include "fs/ntfs/ntfsitems.h"
#include "fs/ntfs/ntfsruns.h"

namespace vantrel {

namespace {

// The attribute mode of the metafile loads: index root and allocation, bodies copied.
constexpr int32_t kMetaMode = pmIndexRoot | pmIndexAlloc | pmCopyBodies;

void deleteRecord(void* value) { delete static_cast<TMinFileRecord*>(value); }

}  // namespace

TNTFSVolume::TNTFSVolume(TDisk* disk, TGeneralParams* hook) : TVolume("TNTFSVolume", disk, hook) {
  ntfsparams = std::make_unique<TNTFSParams>(disk);
  TNTFSVolume::setAllocBlockSize(static_cast<int32_t>(ntfsparams->BytesPerClus));
}

TNTFSVolume::~TNTFSVolume() {
  try {
    if (fHasToFreeRecordPools) FreeRecordPool();
    unmount();
    fDeletedRecPool.reset();
    FreeMFTBitmap();
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "Destroy: EXCEPTION occured: %s", std::string(e.what()));
  }
  // Pool records of a volume that does not free them belong to whoever made them.
  recordPoolPMFTNo.release();
  recordPoolSMFTNo.release();
  recordPoolAMFTNo.release();
}

std::unique_ptr<TDataManagerObject> TNTFSVolume::CreateFromStream(TBaseObject* owner) {
  auto* engine = dynamic_cast<TRecovery*>(owner);
  TDisk* d = engine && engine->FDisk ? engine->FDisk->getBaseDisk() : nullptr;
  return std::make_unique<TNTFSVolume>(d, engine ? engine->FScanParams.get() : nullptr);
}

TDataManagerObjectClass TNTFSVolume::getItemClass() { return &TNTFSVolumeItem::CreateFromStream; }

// ---------------------------------------------------------------------------
// Volume contract

bool TNTFSVolume::isAllocationBlockUsed(int64_t cluster) {
  if (fClusbitmap.empty() || cluster < 0) return false;
  if (cluster / 8 >= fClusbitmapsize) {
    logFmt(TLogLevel::ERROR, "isAllocationBlockUsed: cluster=%d (div 8=%d) exceeds binary clusbitmapsize=%d", cluster,
           cluster / 8, fClusbitmapsize);
    return false;
  }
  // Past the disk's end: its bits are not held, nothing there can be read.
  if (cluster / 8 >= static_cast<int64_t>(fClusbitmap.size())) return false;
  return (fClusbitmap[static_cast<size_t>(cluster / 8)] >> (cluster % 8)) & 1;
}

void TNTFSVolume::setAllocBlockSize(int32_t size) {
  TVolume::setAllocBlockSize(size);
  if (ntfsparams && size > 0 && ntfsparams->BytesPerClus != static_cast<uint32_t>(size))
    ntfsparams->PrepareParams(ntfsparams->BytesPerIndexBlock, size, ntfsparams->TotalBytes);
}

int64_t TNTFSVolume::getVolumeSize() {
  if (!ntfsparams || ntfsparams->BytesPerClus == 0) return 0;
  return ntfsparams->CountOfClusters;
}

bool TNTFSVolume::addMetadataRanges(TRangeCollection& ranges) {
  if (!fMFTRecord || !disk) return false;
  const int64_t blockSize = disk->getBlockSize();
  if (blockSize <= 0) return false;
  if (ntfsparams->BootSecOfs != -1) ranges.addRange(this, ntfsparams->BootSecOfs / blockSize, ntfsparams->BootSecOfs / blockSize);
  if (ntfsparams->BootSecMirrorOfs != -1)
    ranges.addRange(this, ntfsparams->BootSecMirrorOfs / blockSize, ntfsparams->BootSecMirrorOfs / blockSize);
  MapMFTToCollection(&ranges);
  return false;
}

void TNTFSVolume::MapMFTToCollection(TRangeCollection* ranges) {
  log(TLogLevel::INFO, "MapMFTToCollection: mapping $MFT to TRangeCollection...");
  try {
    if (!fMFTRecord) {
      logFmt(TLogLevel::ERROR, "MapMFTToCollection: $MFT for volume \"%s\" not assigned.", Name);
      return;
    }
    if (!ranges) {
      log(TLogLevel::ERROR, "MapMFTToCollection: blocks param=nil");
      return;
    }
    TAttribute* data = fMFTRecord->data;
    if (!data) {
      log(TLogLevel::ERROR, "MapMFTToCollection: MFT.dataObj=nil");
      return;
    }
    const int64_t records = ntfsparams->BytesPerFileRecord ? data->GetDataSize() / ntfsparams->BytesPerFileRecord : 0;
    logFmt(TLogLevel::INFO, "MapMFTToCollection: MFT of volume \"%s\", diskOffset=%d has %d records", Name, DiskOffset,
           records);
    if (records == 0 || !disk || disk->getBlockSize() == 0) return;
    const int64_t blockSize = disk->getBlockSize();
    const int64_t bpc = ntfsparams->BytesPerClus;
    int32_t runs = 0;
    for (const TNtfsRun& run : data->decodedRuns()) {
      if (run.lcn <= 0 || run.length <= 0) continue;
      int64_t first = 0;
      int64_t bytes = 0;
      if (__builtin_mul_overflow(run.lcn, bpc, &first) || __builtin_add_overflow(first, DiskOffset, &first) ||
          __builtin_mul_overflow(run.length, bpc, &bytes))
        continue;
      first /= blockSize;
      const int64_t last = first + bytes / blockSize - 1;
      if (last < first) continue;
      ranges->addRange(this, first, last);
      ++runs;
    }
    // $MFTMirr holds copies of the first records (a whole cluster of them
    // when clusters are large): they belong to the MFT as much as the originals.
    const int64_t mirrorLcn = ntfsparams->MetaMftMirrorStartLcn;
    const int64_t mirrorBytes = std::max<int64_t>(4 * static_cast<int64_t>(ntfsparams->BytesPerFileRecord), bpc);
    int64_t mirrorFirst = 0;
    if (mirrorLcn > 0 && !__builtin_mul_overflow(mirrorLcn, bpc, &mirrorFirst) &&
        !__builtin_add_overflow(mirrorFirst, DiskOffset, &mirrorFirst)) {
      ranges->addRange(this, mirrorFirst / blockSize, (mirrorFirst + mirrorBytes) / blockSize - 1);
      ++runs;
    }
    logFmt(TLogLevel::INFO,
           "MapMFTToCollection: mapping $MFT to blocks - done: %d ranges/MFT runs added. Total number of range "
           "entries: %d",
           runs, ranges->getCount());
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "MapMFTToCollection: EXCEPTION occured: %s at address: %p", std::string(e.what()),
           addressOf(this));
  }
}

void TNTFSVolume::dumpProperties(std::vector<std::string>& lines) {
  lines.push_back(Format("Name=%s", Name));
  lines.push_back(Format("ClassName=%s", std::string(className())));
  lines.push_back(Format("fClusbitmapsize=$%x", fClusbitmapsize));
  lines.push_back(Format("fMFTbitmapsz=$%x", fMFTbitmapsz));
  lines.push_back(Format("fMFTbitmapszAlloc=$%x", fMFTbitmapszAlloc));
  lines.push_back(Format("fMFTEntriesCount=$%x", fMFTEntriesCount));
  lines.push_back(Format("fHasToFreeRecordPools=$%x", fHasToFreeRecordPools ? 1 : 0));
  lines.push_back(Format("fNTFSSkipBadMarkedClus=$%x", fNTFSSkipBadMarkedClus ? 1 : 0));
  lines.push_back(Format("fVolIdx=$%x", fVolIdx));
  lines.push_back(Format("CreateFromStream_Short_Time_1=$%x", CreateFromStream_Short_Time_1));
  lines.push_back(Format("CreateFromStream_Short_Time_2=$%x", CreateFromStream_Short_Time_2));
  lines.push_back(Format("CreateFromStream_Short_Time_3=$%x", CreateFromStream_Short_Time_3));
  lines.push_back("===Analyser START===");
  for (const std::string& line : fAnalyserLog) lines.push_back(line);
  lines.push_back("===Analyser END===");
  if (RootItem()) RootItem()->dumpTree(lines, 0);
  TVolume::dumpProperties(lines);
}

// ---------------------------------------------------------------------------
// Mount

bool TNTFSVolume::mount(bool addRootItem, bool readDeleted) {
  TVolume::mount(addRootItem, readDeleted);
  logFmt(TLogLevel::INFO, "mountFS: volname=%s, diskofs=%d, bytesPerClus=%d, blocksize=%d, addRootItem=%d", Name,
         DiskOffset, ntfsparams->BytesPerClus, disk ? disk->getBlockSize() : 0, addRootItem ? 1 : 0);
  bool result = false;
  // Set by the closing part of the metafile reads: an exception in them
  // still leaves the mount done.
  bool mftDone = false;
  if (fMFTRecord) {
    result = true;
  } else {
    try {
      if (LoadBootSectorAndMFT()) {
        logFmt(TLogLevel::INFO, "mountFS: $MFT ofs=%d", fMFTRecord->diskOffset);
        if (!fMFTRecord->data || fMFTRecord->data->GetDataSize() == 0) {
          log(TLogLevel::ERROR, "mountFS: $MFT dataobj is empty or size=0");
        } else {
          // The root item is made whatever the three reads do.
          struct TClosing {
            TNTFSVolume* v;
            bool addRoot;
            bool& done;
            ~TClosing() {
              try {
                if (addRoot && !v->RootItem()) {
                  std::unique_ptr<TNTFSVolumeItem> root = TNTFSVolumeItem::CreateFromMFTNo(v, 5, kMetaMode);
                  root->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
                  // Named as the volume is; a volume without a label gives
                  // its root the name other readers give theirs, never the
                  // record's "." (which a save would make "_dot_").
                  root->Name = v->Name.empty() ? std::string(kNtfsUnlabelledRootName) : v->Name;
                  v->setRootItem(std::unique_ptr<TVolumeItem>(root.release()));
                }
                done = true;
              } catch (const std::exception& e) {
                v->logException("mountFS", e);
              }
            }
          };
          TClosing closing{this, addRootItem, mftDone};
          ReadClusBitmap();
          ReadBadClus();
          if (readDeleted) ReadMFTDeleted();
        }
      }
    } catch (...) {
      // Whatever the metafiles did, the result says it.
    }
    result = mftDone;
  }
  logFmt(TLogLevel::INFO, "mountFS: done, allocBlockSize/ClusterSize=%d, result=%d (1=success)", allocBlockSize,
         result ? 1 : 0);
  setFlag(flag_mountSuccess, result);
  return result;
}

bool TNTFSVolume::LoadBootSectorAndMFT() {
  if (!disk) return false;
  if (!hasFlag(flag_bsrebuilt)) {
    const uint32_t blockSize = disk->getBlockSize();
    if (blockSize == 0 || DiskOffset < 0) return false;
    std::vector<uint8_t> block(std::max<uint32_t>(blockSize, 512));
    const bool read = DiskOffset % blockSize == 0 ? disk->readBlocks(DiskOffset / blockSize, 1, block.data())
                                                  : disk->read(DiskOffset, 512, block.data());
    if (!read) {
      log(TLogLevel::ERROR, "mountFS: error reading bootsector");
      return false;
    }
    std::memcpy(ntfsparams->BootSector.data(), block.data(), 512);
    if (!ntfsparams->CalcParamsFromBootB() && !loadBackupBootSector()) {
      // A probe of a sector without NTFS ends here; that is no error.
      log(TLogLevel::DEBUG, "mountFS: bootsec is invalid");
      return false;
    }
    setFlag(flag_bsondisk, true);
  }
  ntfsparams->BootSecOfs = DiskOffset;
  ntfsparams->BootSecMirrorOfs = DiskOffset + ntfsparams->TotalBytes - ntfsparams->BytesPerSectorBPB;
  setAllocBlockSize(static_cast<int32_t>(ntfsparams->BytesPerClus));
  return CreateMFTandVolumeInfo();
}

bool TNTFSVolume::loadBackupBootSector() {
  // A lost-volumes scan that found this volume through its backup boot sector
  // (its first sector gone) leaves where that backup lies in the partition.
  // Only that sector is read, and only when the sectors it counts end right
  // before it, so a stale backup elsewhere is never taken. ntfsresize counts
  // whole clusters only: up to a cluster's sectors less one may lie between
  // them and the backup in the partition's last sector.
  const int64_t hint = disk->getFileSystemOffset();
  if (DiskOffset != 0 || hint <= 0 || hint % 512 != 0) return false;
  std::array<uint8_t, 512> sector{};
  if (hint > disk->getSize() - 512 || !disk->read(hint, 512, sector.data()) || !IsNTFSBootSector(sector.data()))
    return false;
  const int64_t bytesPerSec = Get16(sector.data() + 0x0B);
  const uint64_t totalSec = Get64(sector.data() + 0x28);
  const int64_t gaps = NtfsBackupGapSectors(sector.data());
  if (bytesPerSec <= 0 || totalSec == 0 || totalSec > static_cast<uint64_t>(hint) / bytesPerSec ||
      hint - static_cast<int64_t>(totalSec) * bytesPerSec >= gaps * bytesPerSec)
    return false;
  std::memcpy(ntfsparams->BootSector.data(), sector.data(), 512);
  if (!ntfsparams->CalcParamsFromBootB()) return false;
  logFmt(TLogLevel::INFO, "mountFS: first sector is no boot sector; the backup boot sector at %d is read", hint);
  return true;
}

bool TNTFSVolume::CreateMFTandVolumeInfo() {
  log(TLogLevel::INFO, "CreateMFTandVolumeInfo - entered");
  bool result = false;
  if (!fMFTRecord) {
    try {
      fMFTRecord = TFileRecord::CreateFromMFTNo(this, 0, kMetaMode);
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "CreateMFTandVolumeInfo: EXCEPTION occured: %s at address: %p ", std::string(e.what()),
             addressOf(this));
      fMFTRecord.reset();
      return false;
    }
  }
  if (fMFTRecord->GetValid()) {
    result = true;
    std::unique_ptr<TFileRecord> volumeRecord;
    try {
      volumeRecord = TFileRecord::CreateFromMFTNo(this, 3, kMetaMode);
    } catch (const std::exception& e) {
      logException("CreateMFTandVolumeInfo", e);
    }
    if (volumeRecord && volumeRecord->GetValid()) {
      if (auto* name = dynamic_cast<TAttributeVolumeName*>(volumeRecord->FindAttribute(atVolumeName, {}, true))) {
        Name = name->volName;
        logFmt(TLogLevel::INFO, "CreateMFTandVolumeInfo: VolumeName is: %s", Name);
      } else {
        log(TLogLevel::ERROR, "CreateMFTandVolumeInfo: $Volume file attributeVolumeName is NIL!");
      }
      if (auto* info = dynamic_cast<TAttributeVOLUMEINFORMATION*>(
              volumeRecord->FindAttribute(atVolumeInformation, {}, true))) {
        logFmt(TLogLevel::INFO, "CreateMFTandVolumeInfo: Volume MajorVersion: %d, MinorVersion: %d, flags: %d",
               info->majorVersion, info->minorVersion, info->volFlags);
        if (info->volFlags & 0x0001)
          log(TLogLevel::INFO,
              "CreateMFTandVolumeInfo: volume dirty flag is set. Run chkdsk /f or restart Windows to fix this problem.");
      } else {
        log(TLogLevel::ERROR, "CreateMFTandVolumeInfo: $Volume file attributeVolumeInformation is NIL!");
      }
    } else {
      log(TLogLevel::ERROR, "CreateMFTandVolumeInfo: $Volume file is invalid!");
    }
  } else {
    logFmt(TLogLevel::ERROR, "CreateMFTandVolumeInfo: MFT.isValid=%d", 0);
  }
  if (!result) fMFTRecord.reset();
  logFmt(TLogLevel::INFO, "CreateMFTandVolumeInfo: result=%d", result ? 1 : 0);
  return result;
}

void TNTFSVolume::ReadClusBitmap() {
  log(TLogLevel::INFO, "ReadClusBitmap: entered, reading $Bitmap size...");
  if (fClusbitmapsize > 0) {
    log(TLogLevel::DEBUG, "ReadClusBitmap: done");
    return;
  }
  std::unique_ptr<TFileRecord> bitmapRecord;
  try {
    fClusbitmapsize = 0;
    bitmapRecord = TFileRecord::CreateFromMFTNo(this, 6, kMetaMode);
    if (bitmapRecord->GetValid() && bitmapRecord->data) {
      const int64_t size = bitmapRecord->data->GetDataSize();
      if (size < 0 || size > std::numeric_limits<int32_t>::max()) throw std::range_error("Range check error");
      fClusbitmapsize = static_cast<int32_t>(size);
      logFmt(TLogLevel::INFO, "ReadClusBitmap: clusbitmapsize=%d", fClusbitmapsize);
    }
    if (static_cast<int64_t>(fClusbitmapsize) * 8 < ntfsparams->CountOfClusters)
      logFmt(TLogLevel::WARNING, "ReadClusBitmap: clusbitmapsize*8 < countofclusters (%d<%d)",
             static_cast<int64_t>(fClusbitmapsize) * 8, ntfsparams->CountOfClusters);
    if (fClusbitmapsize > kMaxClusBitmapSize) {
      logFmt(TLogLevel::ERROR, "ReadClusBitmap: clusbitmapsize=%d > 512MB => exiting", fClusbitmapsize);
    } else if (fClusbitmapsize > 0) {
      // Only the bits of the clusters the disk holds are read and held: no
      // scan asks past the disk's end, and a damaged $Bitmap may claim
      // hundreds of megabytes on a small disk (the size stays as claimed).
      int64_t held = fClusbitmapsize;
      const int64_t bpc = ntfsparams->BytesPerClus;
      if (disk && bpc > 0) held = std::min(held, std::max<int64_t>(disk->getSize() - DiskOffset, 0) / bpc / 8 + 1);
      fClusbitmap.assign(static_cast<size_t>(held), 0);
      const int64_t got =
          ReadNonResidentBody(bitmapRecord->data, fClusbitmap.data(), held, this, false, false, held, 0);
      if (got != held) logFmt(TLogLevel::ERROR, "ReadClusBitmap: clusbitmapsize<>bytesRead (%d<>%d)", held, got);
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "ReadClusBitmap: Error reading bitmap, EXCEPTION occured: %s at address: %p",
           std::string(e.what()), addressOf(this));
  }
  log(TLogLevel::DEBUG, "ReadClusBitmap: done");
}

void TNTFSVolume::ReadBadClus() {
  log(TLogLevel::DEBUG, "ReadBadClus: entered, trying to read $BadClus");
  try {
    if (FbadClusRecord) {
      log(TLogLevel::ERROR, "ReadBadClus: FbadClusRecord has been already read. Exiting.");
    } else {
      FbadClusRecord = TFileRecord::CreateFromMFTNo(this, 8, kMetaMode);
      if (FbadClusRecord->GetValid()) {
        log(TLogLevel::DEBUG, "ReadBadClus: valid $BadClus record found");
        TAttribute* bad = FbadClusRecord->FindAttribute(atData, "$Bad");
        if (!bad || bad->IsResident() || bad->GetDataSize() == 0) {
          log(TLogLevel::DEBUG, "ReadBadClus: $BadClus data attribute is empty!");
          FbadClusRecord.reset();
        } else {
          logFmt(TLogLevel::DEBUG, "ReadBadClus: $BadClus data attribute size=%d", bad->GetDataSize());
        }
      }
    }
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "ReadBadClus: Error reading badclus, EXCEPTION occured: %s at address: %p",
           std::string(e.what()), addressOf(this));
  }
  log(TLogLevel::DEBUG, "ReadBadClus: done");
}

void TNTFSVolume::unmount() {
  logFmt(TLogLevel::DEBUG, "unmount: volume %s", Name);
  fMFTRecord.reset();
  FbadClusRecord.reset();
  fClusbitmap.clear();
  fClusbitmap.shrink_to_fit();
  fClusbitmapsize = 0;
  if (dynamic_cast<TNTFSVolumeItem*>(RootItem())) {
    // A root that already hangs in the result tree belongs to it: only the
    // volume's own root is freed here.
    std::unique_ptr<TVolumeItem> kept = detachRootItem();
    kept.reset();
  }
  log(TLogLevel::DEBUG, "unmount: done");
}

void TNTFSVolume::FreeClusBitmapAndBadClusRecord() {
  logFmt(TLogLevel::DEBUG, "FreeClusBitmapAndBadClusRecord: volume %s", Name);
  FbadClusRecord.reset();
  fClusbitmap.clear();
  fClusbitmap.shrink_to_fit();
  log(TLogLevel::DEBUG, "FreeClusBitmapAndBadClusRecord: done");
}

// ---------------------------------------------------------------------------
// Cluster reads

namespace {

// size bytes at offset of the disk: whole blocks by block, else through the
// byte reads; with once, blocks the cache does not hold are kept out of it.
bool readBytesOf(TDisk* disk, int64_t offset, void* buffer, int64_t size, bool once) {
  const int64_t blockSize = disk->getBlockSize();
  if (blockSize > 0 && size >= blockSize && offset % blockSize == 0 && size % blockSize == 0) {
    const int32_t shift = disk->getBlockShift();
    if (once)
      if (auto* cache = dynamic_cast<TCachedDisk*>(disk)) return cache->readBlocksOnce(offset >> shift, size >> shift, buffer);
    return disk->readBlocks(offset >> shift, size >> shift, buffer);
  }
  return disk->read(offset, size, buffer);
}

}  // namespace

bool TNTFSVolume::readDiskBytes(int64_t offset, void* buffer, int64_t size, bool once) {
  if (!disk || offset < 0 || size < 0) return false;
  // A run that crosses the end of an image cut short (or of the disk a
  // partition claims to cover) gives the bytes the medium has; the rest are
  // zeros counted unread, which the save tells. It is read so, and not as one
  // request the disk would refuse whole: the caller would put zeros over the
  // bytes the disk has, and ask again for the rest of the run a cluster at a time.
  const int64_t end = BytesOnMedium(disk);
  if (offset < end && size > end - offset) {
    const int64_t have = end - offset;
    auto* out = static_cast<uint8_t*>(buffer);
    if (!readBytesOf(disk, offset, out, have, once)) return false;
    std::memset(out + have, 0, static_cast<size_t>(size - have));
    NoteUnreadBytes(out + have, size - have);
    return true;
  }
  return readBytesOf(disk, offset, buffer, size, once);
}

bool TNTFSVolume::ReadClusRun(int64_t count, void* buffer, int64_t lcn, int64_t bufferSize, bool once) {
  const int64_t bpc = ntfsparams->BytesPerClus;
  int64_t bytes = 0;
  if (count < 0 || __builtin_mul_overflow(count, bpc, &bytes)) return false;
  if (bufferSize < bytes) {
    logFmt(TLogLevel::ERROR, "Error: bufsize < bytestoread (%d<%d)", bufferSize, bytes);
    return false;
  }
  // A run before the volume's start is as impossible as one past its end.
  if (lcn < 0 || lcn > ntfsparams->CountOfClusters - count) {
    logFmt(TLogLevel::ERROR, "Error: lcn+clustoread > CountOfClusters (%d>%d)", lcn + count,
           ntfsparams->CountOfClusters);
    return false;
  }
  if (bytes == 0) return true;
  try {
    if (FbadClusRecord && fNTFSSkipBadMarkedClus)
      return readClusRunSkippingBad(count, static_cast<uint8_t*>(buffer), lcn, bufferSize);
    return readDiskBytes(DiskOffset + lcn * bpc, buffer, bytes, once);
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "EXCEPTION occured: %s at address: %p (LCN %d, count %d)", std::string(e.what()),
           addressOf(this), lcn, count);
    return false;
  }
}

namespace {

// Where a cluster stands in $Bad, whose VCNs are the volume's LCNs: 0 no run
// holds it, 1 a sparse run (a good cluster), 2 an allocated run (marked bad).
int badClusterState(const TAttribute* bad, int64_t cluster) {
  for (const TNtfsRun& run : bad->decodedRuns())
    if (cluster >= run.vcn && cluster - run.vcn < run.length) return run.lcn < 0 ? 1 : 2;
  return 0;
}

}  // namespace

bool TNTFSVolume::readClusRunSkippingBad(int64_t count, uint8_t* buffer, int64_t lcn, int64_t bufferSize) {
  const int64_t bpc = ntfsparams->BytesPerClus;
  TAttribute* bad = FbadClusRecord->FindAttribute(atData, "$Bad");
  bool marked = false;
  if (bad)
    for (const TNtfsRun& run : bad->decodedRuns())
      if (run.lcn >= 0 && run.vcn < lcn + count && run.vcn + run.length > lcn) {
        marked = true;
        break;
      }
  if (!marked) return readDiskBytes(DiskOffset + lcn * bpc, buffer, count * bpc);
  logFmt(TLogLevel::ERROR, "ntfs bad cluster in block-request at LCN %d ClusToRead %d", lcn, count);
  bool result = false;
  for (int64_t c = lcn; c < lcn + count; ++c) {
    const int64_t slot = (c - lcn) * bpc;
    if (slot < 0 || slot + bpc > bufferSize) continue;
    if (badClusterState(bad, c) == 1)
      result = readDiskBytes(DiskOffset + c * bpc, buffer + slot, bpc);
    else
      std::memset(buffer + slot, 0, static_cast<size_t>(bpc));
  }
  return result;
}

// ---------------------------------------------------------------------------
// The $MFT bitmap and the unused records

int64_t TNTFSVolume::mftBytesOnDisk() const {
  TAttribute* data = fMFTRecord ? fMFTRecord->data : nullptr;
  const int64_t bpc = ntfsparams->BytesPerClus;
  const int64_t diskBytes = disk ? disk->getSize() - DiskOffset : 0;
  if (!data || data->IsResident() || bpc <= 0 || diskBytes <= 0) return -1;
  const int64_t diskClusters = diskBytes / bpc;
  // A record is read through a run only inside the attribute's VCN range
  // (FindRun), and only the clusters of the data's claimed size are asked.
  const int64_t claimed = data->GetDataSize();
  const int64_t low = std::max<int64_t>(data->GetLowVCN(), 0);
  const int64_t high = std::min({data->GetHighVCN(), claimed / bpc, std::numeric_limits<int64_t>::max() - 1});
  int64_t end = 0;
  for (const TNtfsRun& run : data->decodedRuns()) {
    if (run.lcn < 0 || run.lcn >= diskClusters || run.length <= 0 || run.vcn > high) continue;
    const int64_t onDisk = std::min(run.length, diskClusters - run.lcn);
    const int64_t runEnd = run.vcn > high - onDisk ? high + 1 : run.vcn + onDisk;
    if (runEnd > std::max(run.vcn, low)) end = std::max(end, runEnd);
  }
  int64_t bytes = 0;
  return __builtin_mul_overflow(end, bpc, &bytes) ? -1 : bytes;
}

// A record that starts in a gap of $MFT's run list, in a sparse run or in a
// run past the disk's end reads as zeros: it holds nothing to find. A
// damaged $MFT whose last run lies far beyond such a gap had the
// deleted-files scan load every record of the gap, one at a time.
int64_t TNTFSVolume::nextMftRecordOnDisk(int64_t n) const {
  TAttribute* data = fMFTRecord ? fMFTRecord->data : nullptr;
  const int64_t bpc = ntfsparams->BytesPerClus;
  const int64_t recordSize = ntfsparams->BytesPerFileRecord;
  if (!data || data->IsResident() || !disk || bpc <= 0 || recordSize <= 0) return n;
  const int64_t diskClusters = std::max<int64_t>(disk->getSize() - DiskOffset, 0) / bpc;
  while (n >= 0 && n < fMFTEntriesCount) {
    int64_t pos = 0;
    if (__builtin_mul_overflow(n, recordSize, &pos)) return n;
    const int64_t vcn = pos / bpc;
    const int64_t limit = fMFTEntriesCount * recordSize / bpc + 1 - vcn;
    TRunPos run;
    int64_t zeros = 0;
    if (!FindRun(data, vcn, run))
      zeros = ClustersWithoutRun(data, vcn, std::max<int64_t>(limit, 1));
    else if (run.lcn < 0 || run.lcn >= diskClusters)
      zeros = run.clustersLeft;  // a run's clusters go up from its start: all of it lies past the end
    else
      return n;
    int64_t end = 0;
    if (zeros <= 0 || __builtin_add_overflow(vcn, zeros, &end) || __builtin_mul_overflow(end, bpc, &end)) return n;
    const int64_t next = end / recordSize + (end % recordSize != 0 ? 1 : 0);
    if (next <= n) return n;
    n = next;
  }
  return n;
}

// Walks the bitmap's clusters as ReadClusters reads them, one request per
// run: a request that ends past the disk's end fails whole (and so does each
// retry of it, whose end stays), so its clusters read as zeros, as do those
// with no run or a sparse one. The other requests become the pieces, read
// later with the same requests, so the bytes held are the bytes a read of
// the whole bitmap gives.
std::vector<std::pair<int64_t, int64_t>> TNTFSVolume::mftBitmapBytesOnDisk(TAttribute* bitmap, int64_t held) const {
  std::vector<std::pair<int64_t, int64_t>> pieces;
  if (held <= 0) return pieces;
  const int64_t bpc = ntfsparams->BytesPerClus;
  const int64_t diskBytes = disk ? disk->getSize() - DiskOffset : 0;
  // Bad clusters skipped one at a time may let a request across the end
  // succeed in part: then every request is read, as before.
  const bool skipsBad = FbadClusRecord && fNTFSSkipBadMarkedClus;
  if (bitmap->IsResident() || !bitmap->IsValid() || bpc <= 0 || diskBytes <= 0 || skipsBad) return {{0, held}};
  const int64_t diskClusters = diskBytes / bpc;
  auto add = [&](int64_t first, int64_t end) {
    if (!pieces.empty() && pieces.back().second == first)
      pieces.back().second = end;
    else
      pieces.emplace_back(first, end);
  };
  // The whole clusters, then the part of the last one (its own request).
  const int64_t whole = held / bpc;
  int64_t vcn = 0;
  while (vcn < whole) {
    const int64_t count = whole - vcn;
    TRunPos run;
    int64_t k = 0;
    if (FindRun(bitmap, vcn, run)) {
      k = std::min(run.clustersLeft, count);
      if (run.lcn >= 0 && run.lcn < diskClusters && k <= diskClusters - run.lcn) add(vcn * bpc, (vcn + k) * bpc);
    } else {
      k = std::min(ClustersWithoutRun(bitmap, vcn, count), count);
    }
    vcn += std::max<int64_t>(k, 1);
  }
  if (held % bpc != 0) {
    TRunPos run;
    if (FindRun(bitmap, whole, run) && run.lcn >= 0 && run.lcn < diskClusters) add(whole * bpc, held);
  }
  return pieces;
}

bool TNTFSVolume::LoadMFTBitmap() {
  if (fMFTbitmapLoaded) return true;
  bool result = false;
  try {
    if (!fMFTRecord) {
      log(TLogLevel::ERROR, "LoadMFTBitmap: error: $MFT not found!");
    } else if (TAttribute* bitmap = fMFTRecord->FindAttribute(atBitmap); !bitmap) {
      log(TLogLevel::ERROR, "LoadMFTBitmap: error: $MFT record AttributeBitmap not found.");
    } else {
      const int64_t size = bitmap->GetDataSize();
      // A resident bitmap has no allocated size of its own: its value is all of it.
      const int64_t alloc = bitmap->IsResident() ? size : bitmap->GetAllocSize();
      if (size < 0 || alloc < 0 || size > std::numeric_limits<int32_t>::max() ||
          alloc > std::numeric_limits<int32_t>::max())
        throw std::range_error("Range check error");
      fMFTbitmapsz = static_cast<int32_t>(size);
      fMFTbitmapszAlloc = static_cast<int32_t>(alloc);
      if (alloc < size) {
        logFmt(TLogLevel::ERROR, "LoadMFTBitmap: MFTbitmapszAlloc=%d < MFTbitmapsz=%d.", fMFTbitmapszAlloc,
               fMFTbitmapsz);
      } else if (alloc > kMaxClusBitmapSize) {
        // Far more than any MFT a volume can hold: not a bitmap to read into memory.
        logFmt(TLogLevel::ERROR, "LoadMFTBitmap: MFTbitmapszAlloc=%d is larger than any MFT bitmap.", fMFTbitmapszAlloc);
      } else {
        const int64_t recordSize = ntfsparams->BytesPerFileRecord;
        const int64_t claimed = fMFTRecord->data ? fMFTRecord->data->GetDataSize() : 0;
        // The MFT lies inside the volume: a $MFT claiming more bytes than the
        // volume has is damaged, and a deleted-files scan would examine
        // hundreds of millions of records that cannot exist. Nor are there
        // records past the last cluster its runs place on the disk (a volume
        // may claim far more than its disk holds): what lies there reads as
        // zeros.
        int64_t room = ntfsparams->TotalBytes > 0 ? ntfsparams->TotalBytes : -1;  // -1: no limit known
        const int64_t onDisk = mftBytesOnDisk();
        if (onDisk >= 0 && (room < 0 || onDisk < room)) room = onDisk;
        const bool cut = room >= 0 && claimed > room;
        const int64_t mftBytes = cut ? room : claimed;
        const int64_t entries = recordSize > 0 ? mftBytes / recordSize : 0;
        // Only the bits of the MFT's records (and the one after them) are ever
        // asked (isMFTRecordUsed), so neither the bitmap's allocated tail nor
        // what its real size claims beyond them is read or held: a damaged
        // $MFT may claim hundreds of megabytes of it for a few bytes of bits.
        // Of those, only the pieces a read takes from the disk are held.
        const int64_t held = std::min<int64_t>(size, entries / 8 + 1);
        fMFTbitmap.clear();
        fMFTbitmapPieces.clear();
        fMFTbitmapLoaded = true;
        bool read = true;
        const std::vector<std::pair<int64_t, int64_t>> pieces = mftBitmapBytesOnDisk(bitmap, held);
        int64_t bytes = 0;
        for (const auto& [first, end] : pieces) bytes += end - first;
        fMFTbitmap.reserve(static_cast<size_t>(bytes));
        for (const auto& [first, end] : pieces) {
          const int64_t length = end - first;
          const auto at = static_cast<int64_t>(fMFTbitmap.size());
          fMFTbitmap.resize(static_cast<size_t>(at + length));
          fMFTbitmapPieces.push_back({first, length, at});
          uint8_t* dest = fMFTbitmap.data() + at;
          if (ReadNonResidentBody(bitmap, dest, length, this, false, false, length, first) != length) {
            read = false;
            break;
          }
        }
        if (!read) {
          log(TLogLevel::ERROR, "LoadMFTBitmap: BlockReadBody for AttributeBitmap failed");
        } else {
          if (cut)
            logFmt(TLogLevel::WARNING,
                   "LoadMFTBitmap: $MFT claims %d bytes on a volume of %d, its runs place %d on the disk; only %d are "
                   "read",
                   claimed, ntfsparams->TotalBytes, onDisk, room);
          fMFTEntriesCount = entries;
          if (fMFTEntriesCount <= static_cast<int64_t>(fMFTbitmapsz) * 8) {
            logFmt(TLogLevel::INFO,
                   "LoadMFTBitmap: MFTEntriesCount=%d <= MFTBitmapSz*8=%d <= MFTbitmapszAlloc*8=%d ; Bitmap looks "
                   "good!",
                   fMFTEntriesCount, static_cast<int64_t>(fMFTbitmapsz) * 8,
                   static_cast<int64_t>(fMFTbitmapszAlloc) * 8);
            result = true;
          } else {
            logFmt(TLogLevel::ERROR,
                   "LoadMFTBitmap: MFTEntriesCount=%d > MFTBitmapSz*8=%d. MFT data attribute does not correspond "
                   "with bitmap attribute size. Setting MFTBitmap=nil.",
                   fMFTEntriesCount, static_cast<int64_t>(fMFTbitmapsz) * 8);
          }
        }
      }
    }
  } catch (...) {
    FreeMFTBitmap();
    throw;
  }
  if (!result) FreeMFTBitmap();
  return result;
}

void TNTFSVolume::FreeMFTBitmap() {
  fMFTbitmap.clear();
  fMFTbitmap.shrink_to_fit();
  fMFTbitmapPieces.clear();
  fMFTbitmapPieces.shrink_to_fit();
  fMFTbitmapLoaded = false;
}

bool TNTFSVolume::isMFTRecordUsed(int64_t n) const {
  if (n < 0 || n / 8 >= fMFTbitmapsz) return false;
  const int64_t byte = n / 8;
  auto it = std::upper_bound(fMFTbitmapPieces.begin(), fMFTbitmapPieces.end(), byte,
                             [](int64_t b, const TMftBitmapPiece& piece) { return b < piece.firstByte; });
  if (it == fMFTbitmapPieces.begin()) return false;
  --it;
  if (byte - it->firstByte >= it->length) return false;
  return (fMFTbitmap[static_cast<size_t>(it->at + byte - it->firstByte)] >> (n % 8)) & 1;
}

int64_t TNTFSVolume::usedMFTRecordCount() const {
  const int64_t entries = std::max<int64_t>(fMFTEntriesCount, 0);
  const int64_t bytes = std::min<int64_t>(fMFTbitmapsz, (entries + 7) / 8);
  const int64_t whole = std::min(bytes, entries / 8);  // bytes all of whose bits are records
  int64_t used = 0;
  for (const TMftBitmapPiece& piece : fMFTbitmapPieces) {
    const uint8_t* bits = fMFTbitmap.data() + piece.at;
    const int64_t end = std::min(piece.length, whole - piece.firstByte);
    // Eight bytes at a time: a damaged volume's MFT may claim millions of
    // records, and the count is taken before every deleted-files scan.
    int64_t i = 0;
    for (; i + 8 <= end; i += 8) {
      uint64_t word;
      std::memcpy(&word, bits + i, sizeof word);
      used += __builtin_popcountll(word);
    }
    for (; i < end; ++i) used += __builtin_popcount(bits[i]);
    // The last record's byte, without the bits past it.
    if (whole < bytes && whole >= piece.firstByte && whole - piece.firstByte < piece.length)
      used += __builtin_popcount(bits[whole - piece.firstByte] & ((1u << (entries % 8)) - 1));
  }
  return used;
}

namespace {
// A buffer larger than this (a folder of some hundred thousand entries) goes
// back to the heap rather than staying with the volume.
constexpr size_t kKeptIndexBufferBytes = size_t{8} << 20;
}  // namespace

std::vector<uint8_t> TNTFSVolume::takeIndexBuffer() {
  std::lock_guard<std::mutex> guard(indexBufferMutex_);
  return std::move(indexBuffer_);
}

void TNTFSVolume::giveIndexBuffer(std::vector<uint8_t> buffer) {
  if (buffer.size() > kKeptIndexBufferBytes) return;
  std::lock_guard<std::mutex> guard(indexBufferMutex_);
  if (buffer.size() > indexBuffer_.size()) indexBuffer_ = std::move(buffer);
}

void TNTFSVolume::ReadMFTDeleted() {
  try {
    if (!LoadMFTBitmap()) {
      log(TLogLevel::ERROR, "ReadMFTDeleted: Error loading MFT bitmap.");
      return;
    }
    if (fMFTEntriesCount <= 17) {
      logFmt(TLogLevel::ERROR, "ReadMFTDeleted: $MFT data attr. has less than 17 entries. MFTEntriesCount=%d",
             fMFTEntriesCount);
      return;
    }
    fDeletedRecPool = std::make_unique<THashTable64>(4);
    for (int64_t n = 16; n < fMFTEntriesCount; ++n) {
      if (isMFTRecordUsed(n)) continue;
      std::unique_ptr<TNTFSVolumeItem> item = TNTFSVolumeItem::CreateFromMFTNo(this, n, pmFileNameOnly);
      const int64_t parent = item->getParentID();
      if (parent >= 16 || parent == 5) fDeletedRecPool->add(reinterpret_cast<void*>(static_cast<uintptr_t>(n)), parent);
    }
    logFmt(TLogLevel::INFO, "ReadMFTDeleted: %d items added to pool", fDeletedRecPool->count());
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "ReadMFTDeleted: EXCEPTION occured: %s at address: %p", std::string(e.what()),
           addressOf(this));
  }
}

// ---------------------------------------------------------------------------
// Record pools

int32_t TNTFSVolume::ReplaceMinRec(TMinFileRecord* oldRecord, TMinFileRecord* newRecord) {
  int32_t replaced = 0;
  if (!recordPoolPMFTNo || !oldRecord) return 0;
  // The volume that frees the pools frees what the parent pool lists, and the
  // caller keeps the old record once it is replaced. A record the parent pool
  // does not list under its parent number (a damaged scan store put it under
  // another) is replaced nowhere: replaced only in the own-number pool, the
  // old record was freed twice and the new one by no one.
  const int64_t parent = oldRecord->GetParentMftNo();
  bool listed = false;
  if (parent != 0)
    for (void* v = recordPoolPMFTNo->findFirst(parent); v && !listed; v = recordPoolPMFTNo->findNext(parent))
      listed = v == oldRecord;
  if (!listed) return 0;
  if (oldRecord->mftNo != 0 && recordPoolSMFTNo) {
    THashTable64& t = *recordPoolSMFTNo;
    for (void* v = t.findFirst(oldRecord->mftNo); v; v = t.findNext(oldRecord->mftNo)) {
      if (v != oldRecord) continue;
      if (LogWanted(TLogLevel::DEBUG))
        logFmt(TLogLevel::DEBUG, "REPLACEMINREC1: pos=%d, MFTNo=%d, parentMFTNo=%d, name=%s", t.cursor(),
               oldRecord->mftNo, oldRecord->GetParentMftNo(), oldRecord->GetName());
      t.setCurrentValue(newRecord);
      ++replaced;
    }
  }
  {
    THashTable64& t = *recordPoolPMFTNo;
    for (void* v = t.findFirst(parent); v; v = t.findNext(parent)) {
      if (v != oldRecord) continue;
      if (LogWanted(TLogLevel::DEBUG))
        logFmt(TLogLevel::DEBUG, "REPLACEMINREC2: pos=%d, parentMFTNo=%d, name=%s", t.cursor(), parent,
               oldRecord->GetName());
      t.setCurrentValue(newRecord);
      ++replaced;
    }
  }
  return replaced;
}

void TNTFSVolume::FreeRecordPool() {
  log(TLogLevel::INFO, "FreeRecordPool: entered");
  auto freeValues = [this](std::unique_ptr<THashTable64>& table) {
    if (!table) return;
    int64_t key = 0;
    for (table->first(key); table->cursor() < table->capacity(); table->next(key)) {
      int64_t k = 0;
      void* v = table->currentEntry(k);
      if (!v) continue;
      try {
        deleteRecord(v);
      } catch (const std::exception& e) {
        logException("FreeRecordPool", e);
      }
    }
    table.reset();
  };
  // The own-number pool holds the same records as the parent pool, except
  // the roots (number 5), which have no parent and are only listed there.
  if (recordPoolSMFTNo) {
    for (void* v = recordPoolSMFTNo->findFirst(5); v; v = recordPoolSMFTNo->findNext(5)) {
      if (static_cast<TMinFileRecord*>(v)->mftNo != 5) continue;
      try {
        deleteRecord(v);
      } catch (const std::exception& e) {
        logException("FreeRecordPool", e);
      }
    }
  }
  freeValues(recordPoolPMFTNo);
  recordPoolSMFTNo.reset();
  freeValues(recordPoolAMFTNo);
  LogFmt(TLogLevel::INFO, "FreeRecordPool: done");
}

bool TNTFSVolume::IsRecordInVolume(TMinFileRecord* record) {
  if (!record) return false;
  if (record->diskOffset == -1) return true;
  return record->diskOffset > DiskOffset && record->diskOffset <= ntfsparams->TotalBytes;
}

int64_t TNTFSVolume::MftNoAtDiskOffset(int64_t diskOfs) const {
  if (!fMFTRecord || !fMFTRecord->data || !ntfsparams || diskOfs < DiskOffset) return -1;
  const int64_t bpc = ntfsparams->BytesPerClus;
  const int64_t recordSize = ntfsparams->BytesPerFileRecord;
  if (bpc <= 0 || recordSize <= 0) return -1;
  const int64_t inVolume = diskOfs - DiskOffset;
  for (const TNtfsRun& run : fMFTRecord->data->decodedRuns()) {
    if (run.lcn < 0 || run.length <= 0 || run.lcn > inVolume / bpc) continue;
    const int64_t into = inVolume - run.lcn * bpc;
    if (into / bpc >= run.length) continue;
    // A damaged run list may place a run at a VCN no byte offset can hold.
    if (run.vcn < 0 || run.vcn > (std::numeric_limits<int64_t>::max() - into) / bpc) return -1;
    const int64_t byteInMft = run.vcn * bpc + into;
    return byteInMft % recordSize == 0 ? byteInMft / recordSize : -1;
  }
  // $MFTMirr copies the MFT's first records: four, or a whole cluster of
  // them where ntfs-3g and the ntfs3 driver format clusters that hold more.
  // A copy found on the disk without its number is that record's copy.
  const int64_t mirrorLcn = ntfsparams->MetaMftMirrorStartLcn;
  if (mirrorLcn > 0 && mirrorLcn <= inVolume / bpc) {
    const int64_t into = inVolume - mirrorLcn * bpc;
    if (into < std::max(bpc, 4 * recordSize) && into % recordSize == 0) return into / recordSize;
  }
  return -1;
}

bool TNTFSVolume::IsSameRecord(TMinFileRecord* a, TMinFileRecord* b) {
  return a && b && a->NameIs(b->GetName()) && a->GetParentMftNo() == b->GetParentMftNo() && a->mftNo == b->mftNo;
}

// ---------------------------------------------------------------------------
// Store record

void TNTFSVolume::WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  TVolume::WriteToStream(list, index, stream, dataManager);
  writeLE32(stream, static_cast<uint32_t>(fMFTbitmapsz));
  writeLE32(stream, static_cast<uint32_t>(fMFTbitmapszAlloc));
  writeLE64(stream, static_cast<uint64_t>(fMFTEntriesCount));
  WriteBooleanToStream(stream, fOnScanDisk);
  WriteBooleanToStream(stream, fHasToFreeRecordPools);
  WriteBooleanToStream(stream, fNTFSSkipBadMarkedClus);
  ntfsparams->WriteToStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  writeValueHashTable(fDeletedRecPool.get(), stream);
  writeLE32(stream, static_cast<uint32_t>(fVolIdx));
}

void TNTFSVolume::ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  TVolume::ReadFromStream(list, index, stream, dataManager);
  unmount();
  fMFTbitmapsz = static_cast<int32_t>(readLE32(stream));
  fMFTbitmapszAlloc = static_cast<int32_t>(readLE32(stream));
  fMFTEntriesCount = static_cast<int64_t>(readLE64(stream));
  fOnScanDisk = ReadBooleanFromStream(stream);
  fHasToFreeRecordPools = ReadBooleanFromStream(stream);
  fNTFSSkipBadMarkedClus = ReadBooleanFromStream(stream);
  ntfsparams->ReadFromStream(ScanStoreNoBlock, ScanStoreNoBlock, stream, nullptr);
  ntfsparams->Disk = disk;
  TVolume::setAllocBlockSize(static_cast<int32_t>(ntfsparams->BytesPerClus));
  auto pool = std::make_unique<THashTable64>(4);
  const int64_t before = stream.position();
  const uint32_t present = readLE32(stream);
  stream.setPosition(before);
  readValueHashTable(*pool, stream);
  if (present != 0)
    fDeletedRecPool = std::move(pool);
  else
    fDeletedRecPool.reset();
  fVolIdx = static_cast<int32_t>(readLE32(stream));
}

int64_t TNTFSVolume::GetStreamSize() {
  return TVolume::GetStreamSize() + 4 + 4 + 8 + 3 * GetBooleanStreamSize() + ntfsparams->GetStreamSize() +
         valueHashTableStreamSize(fDeletedRecPool.get()) + 4;
}

// ---------------------------------------------------------------------------

namespace ntfsvolume {

void registerFS() {
  LogFmt(TLogLevel::DEBUG, "ntfsvolume: registerFS");
  RegisterVolumeClass(fsNTFS, [](TDisk* disk, TGeneralParams* scanParams, TRecovery*) -> std::unique_ptr<TVolume> {
    return std::make_unique<TNTFSVolume>(disk, scanParams);
  });
  RegisterAnalyserClass(fsNTFS, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<TNTFSAnalyser>(engine);
  });
}

}  // namespace ntfsvolume

}  // namespace vantrel
