#include "fs/fat/fat.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recoveryoptions.h"
#include "fs/fat/fatanalyser.h"
#include "fs/fat/fatdirparser.h"
#include "fs/fat/fatitems.h"
#include "foundation/format.h"
#include "foundation/unicodestream.h"

namespace vantrel {

namespace {

constexpr uint32_t kDeletedOrLost = static_cast<uint32_t>(TVolumeItemStatus::DELETED | TVolumeItemStatus::LOST);
// Largest piece of one disk request (the block cache takes at most 8 MiB).
constexpr int64_t kMaxReadPiece = 4 * 1024 * 1024;
// Folder levels the reverse-table walk descends.
constexpr int32_t kMaxFolderDepth = 64;

bool usedOrEnd(int32_t entryClass) { return entryClass == fecUsed || entryClass == fecEOF; }

}  // namespace

// ---------------------------------------------------------------------------
// TFAT

TFAT::TFAT(TFATVolume* volume, int32_t fatCount, int64_t fatSize, int64_t fatOfs, TFatType fatType)
    : TBaseObject("TFAT"),
      fatVolume(volume),
      fatType(fatType),
      fatOfs(fatOfs),
      fatSize(fatSize),
      fatCount(fatCount),
      tableLast_(0x0FFFFFFF),
      cache_(volume && volume->disk ? volume->disk->getBlockSize() : 512,
             [this](uint8_t* dest, int64_t bytes, int64_t ofs) { return readTableBytes(dest, bytes, ofs); }) {
  if (fatSize > 0) {
    // Entries that one copy holds: a damaged boot sector may give fewer than clusters.
    const auto bytes = static_cast<uint64_t>(fatSize);
    const uint64_t entries =
        fatType == TFatType::FAT12 ? bytes * 2 / 3 : fatType == TFatType::FAT16 ? bytes / 2 : bytes / 4;
    tableLast_ = std::min<uint64_t>(tableLast_, entries > 0 ? entries - 1 : 0);
  }
  logFmt(TLogLevel::DEBUG2, "Allocating memory (%d bytes)",
         static_cast<int64_t>(cache_.sectorSize()) * static_cast<int64_t>(TTableSectorCache::kDefaultSectors));
}

uint64_t TFAT::lastCluster() const {
  const uint64_t volumeLast =
      fatVolume && fatVolume->geometry().valid() ? fatVolume->geometry().lastCluster() : 0x0FFFFFFF;
  return std::min(volumeLast, tableLast_);
}

uint32_t TFAT::getEntry(uint32_t cluster) {
  auto lock = cache_.lock();
  return entryLocked(cluster);
}

uint32_t TFAT::getChainEntry(uint32_t cluster) {
  auto lock = cache_.lock();
  return TClusterChainWalker<TFAT>::chainEntry(*this, cluster);
}

uint32_t TFAT::entryLocked(uint32_t cluster) {
  if (useFat == 0) return cluster < 0xFFFFFFFEu ? cluster + 1 : 0;
  // Entries 0 and 1 are the table's own marks; nothing lies past the last cluster.
  if (cluster > lastCluster() || !fatVolume) return 0;
  const int64_t position =
      fatSize * (useFat - 1) + fatOfs + static_cast<int64_t>(fatEntryOffset(fatType, cluster));
  uint8_t bytes[4];
  if (!cache_.readLocked(position, bytes, fatType == TFatType::FAT32 ? 4 : 2)) {
    // Said once per table: a walk over a table the disk does not hold (cut
    // short, or a damaged boot sector's table past the end) would otherwise
    // log one line per cluster, hundreds of thousands for one file.
    if (!toldUnreadable_) {
      toldUnreadable_ = true;
      logFmt(TLogLevel::ERROR,
             "error reading FAT at byte %d of the volume (the entry of cluster %d) in every copy: entries that "
             "cannot be read are taken as free, a chain that reaches one is read on as consecutive clusters",
             position, cluster);
    }
    return 0;
  }
  return decodeFatEntry(fatType, bytes, cluster);
}

uint32_t TFAT::linkInOtherCopies(uint32_t cluster) {
  if (useFat == 0 || !fatVolume || fatCount < 2 || fatSize <= 0 || cluster > lastCluster()) return 0;
  const int64_t within = static_cast<int64_t>(fatEntryOffset(fatType, cluster));
  for (int32_t k = 0; k < fatCount; ++k) {
    if (k == useFat - 1) continue;
    uint8_t bytes[4] = {};
    if (!fatVolume->read(bytes, fatType == TFatType::FAT32 ? 4 : 2, fatOfs + k * fatSize + within)) continue;
    const uint32_t e = decodeFatEntry(fatType, bytes, cluster);
    const TFatEntryClass c = fatEntryClass(fatType, e);
    if (c != fecUsed && c != fecEOF) continue;
    if (!toldOtherLink_) {
      toldOtherLink_ = true;
      logFmt(TLogLevel::WARNING,
             "FAT copy %d has cluster %d of a live chain free: copy %d links it, and its links are followed "
             "where copy %d has none",
             useFat, cluster, k + 1, useFat);
    }
    return e;
  }
  return 0;
}

bool TFAT::readTableBytes(uint8_t* dest, int64_t bytes, int64_t ofs) {
  if (!fatVolume) return false;
  // The sector that failed last fails again at once, its unread bytes
  // counted as before: a walk asks for a sector's entries one after another,
  // and each would go to the disk and the other copies for the same failure.
  if (ofs == failedOfs_ && bytes == failedBytes_) {
    for (const auto& [rel, n] : failedGaps_) NoteUnreadBytes(dest + rel, n);
    return false;
  }
  // A table sector the disk cannot read comes back as zeros, which read as
  // free clusters: every chain through it would end there, and files that
  // are whole on the disk would be saved cut. The copies hold the same
  // entries, so the sector is read from the next copy that reads whole; only
  // when none does is the gap counted for the caller.
  TUnreadSpanCapture::Spans gaps;
  bool read = false;
  {
    TUnreadSpanCapture capture(gaps);
    read = fatVolume->read(dest, bytes, ofs);
  }
  if (read && gaps.empty()) return true;
  const int64_t within = fatSize > 0 && ofs >= fatOfs ? (ofs - fatOfs) % fatSize : -1;
  const int64_t copy = fatSize > 0 && ofs >= fatOfs ? (ofs - fatOfs) / fatSize : -1;
  if (within >= 0 && within + bytes <= fatSize && copy < fatCount) {
    std::vector<uint8_t> other(static_cast<size_t>(bytes));
    for (int32_t k = 0; k < fatCount; ++k) {
      if (k == copy) continue;
      TUnreadSpanCapture::Spans otherGaps;
      bool otherRead = false;
      {
        TUnreadSpanCapture capture(otherGaps);
        otherRead = fatVolume->read(other.data(), bytes, fatOfs + k * fatSize + within);
      }
      if (!otherRead || !otherGaps.empty()) continue;
      std::memcpy(dest, other.data(), static_cast<size_t>(bytes));
      if (!toldOtherCopy_) {
        toldOtherCopy_ = true;
        logFmt(TLogLevel::WARNING, "FAT copy %d cannot be read at byte %d of the volume: copy %d is read there",
               static_cast<int32_t>(copy + 1), ofs, k + 1);
      }
      return true;
    }
  }
  for (const auto& [at, n] : gaps) NoteUnreadBytes(at, n);
  if (!read) {
    failedOfs_ = ofs;
    failedBytes_ = bytes;
    failedGaps_.clear();
    for (const auto& [at, n] : gaps) failedGaps_.emplace_back(at - dest, n);
  }
  return read;
}

int64_t TFAT::clusterSizeOf() const {
  if (!fatVolume) return 0;
  if (fatVolume->geometry().valid()) return fatVolume->geometry().clusterSize();
  return fatVolume->getAllocBlockSize();
}

uint32_t TFAT::rootClusterForChains() const {
  // A rebuilt volume's root is a guess of the scan: it ends no chain.
  if (fatType != TFatType::FAT32 || !fatVolume || fatVolume->hasFlag(flag_fsreconstructed)) return 0;
  return fatVolume->rootDirCluster();
}

bool TFAT::getClusterForOffset(uint32_t firstCluster, uint32_t status, int32_t creationTime, int64_t ofs,
                               uint32_t& cluster, const TRangeCollection* reverse) {
  const int64_t clusterSize = clusterSizeOf();
  if (ofs < 0 || clusterSize <= 0) return false;
  const bool byChain = (status & kDeletedOrLost) == 0 && usedOrEnd(fatEntryClass(fatType, firstCluster));
  auto lock = cache_.lock();
  walker_.setRootCluster(rootClusterForChains());
  return walker_.clusterAt(*this, firstCluster, byChain, creationTime, static_cast<uint64_t>(ofs / clusterSize),
                           cluster, reverse);
}

uint32_t TFAT::getContiguousRun(uint32_t startCluster, uint32_t maxCount, uint32_t status, int32_t creationTime,
                                uint32_t& count, const TRangeCollection* reverse) {
  auto lock = cache_.lock();
  walker_.setRootCluster(rootClusterForChains());
  return walker_.contiguousRun(*this, startCluster, maxCount, (status & kDeletedOrLost) == 0, creationTime, count,
                               reverse);
}

void TFAT::addChainRuns(TRangeCollection& reverse, uint32_t firstCluster, uint32_t maxRun, TFATReverseOwner* owner) {
  auto lock = cache_.lock();
  walker_.addChainRuns(*this, reverse, firstCluster, maxRun, owner);
}

void TFAT::dump(const std::function<void(const std::string&)>& writer) {
  writer("--------TFAT.dump--------");
  writer(Format("fatType:  %s", FatTypeName(fatType)));
  writer(Format("fatOfs:   %d", fatOfs));
  writer(Format("fatSize:  %d", fatSize));
  writer(Format("fatCount: %d", fatCount));
  writer(Format("useFat:   %d", useFat));
  for (uint32_t c = 0; c < 20; ++c) {
    const uint32_t e = getEntry(c);
    writer(Format("cluster %d: %08X (%s)", c, e, FatEntryClassName(fatEntryClass(fatType, e))));
  }
}

void TFAT::dumpToLog() {
  TLogger* l = GetLogger();
  if (!l || !l->wants(TLogLevel::DEBUG)) return;
  dump([this](const std::string& line) { logFmt(TLogLevel::DEBUG, "%s", line); });
}

void TFAT::dumpToStrings(std::vector<std::string>& lines) {
  dump([&lines](const std::string& line) { lines.push_back(line); });
}

// ---------------------------------------------------------------------------
// TFATVolume

TFATVolume::TFATVolume(TDisk* disk, TGeneralParams* jobParams) : TFATVolume("TFATVolume", disk, jobParams) {}

TFATVolume::TFATVolume(const char* className, TDisk* disk, TGeneralParams* jobParams)
    : TVolume(className, disk, jobParams) {
  allocBlockSize = disk ? static_cast<int32_t>(disk->getBlockSize()) : 512;
}

void TFATVolume::setFAT(std::unique_ptr<TFAT> fat) {
  std::lock_guard<std::recursive_mutex> lock(reverseMutex_);
  reverseTable_.reset();
  FAT = std::move(fat);
}

TFATVolume::~TFATVolume() {
  reverseTable_.reset();
  FAT.reset();
}

TDataManagerObjectClass TFATVolume::getItemClass() { return &TFATVolumeItem::CreateFromStream; }

void TFATVolume::useBootSectorCopy(const uint8_t* sector) {
  bootSectorCopy_.assign(sector, sector + TFATBootSector::kSize);
}

bool TFATVolume::mount(bool addRootItem, bool withDeleted) {
  TVolume::mount(addRootItem, withDeleted);
  return mountFAT(addRootItem, false, false);
}

bool TFATVolume::mountFAT(bool addRootItem, bool tolerant, bool reconstructed) {
  bool result = false;
  struct TSetFlags {
    TFATVolume* v;
    bool reconstructed;
    bool& result;
    ~TSetFlags() {
      v->setFlag(flag_bsondisk, !reconstructed);
      v->setFlag(flag_mountSuccess, result);
    }
  } setFlags{this, reconstructed, result};

  if (!disk) {
    logFmt(TLogLevel::ERROR, "read - error: no disk assigned!");
    return false;
  }
  const uint32_t diskBlockSize = disk->getBlockSize();
  TFATBootSector bs;
  if (!reconstructed) {
    uint8_t sector[TFATBootSector::kSize];
    if (bootSectorCopy_.size() == TFATBootSector::kSize) {
      std::memcpy(sector, bootSectorCopy_.data(), sizeof sector);
    } else if (!read(sector, TFATBootSector::kSize, 0)) {
      logFmt(TLogLevel::ERROR, "error reading bootblock");
      return false;
    }
    bs = TFATBootSector::decode(sector);
    logFmt(TLogLevel::DEBUG, "FATVolume::mount sig: %02X, %02X, media: %02X", bs.sig510, bs.sig511, bs.media);
    if (!bs.signatureValid()) {
      logFmt(TLogLevel::DEBUG, "$55AA bootblock signature is missing");
      if (!tolerant) return false;
    }
    logFmt(TLogLevel::INFO, "BPB_BytesPSec: %d, BPB_SecPerClus: %d", bs.bytesPerSector, bs.sectorsPerCluster);
    logFmt(TLogLevel::INFO, "BPB_RootEntCnt: %d, BPB_FATsz16: %d, BPB_FATsz32: %d", bs.rootEntCnt, bs.fatSz16,
           bs.fatSz32);
    logFmt(TLogLevel::INFO, "BPB_TotSec16: %d, BPB_TotSec32: %d, BPB_NumFATs: %d, BPB_RootClus: %d", bs.totSec16,
           bs.totSec32, bs.numFATs, bs.rootClus);
  }

  // A rebuilt volume brings its cluster size, data offset and root as set beforehand.
  TFATGeometry g;
  g.presetClusterSize = static_cast<uint32_t>(std::max(allocBlockSize, 0));
  g.presetVolDataOfs = volDataOfs();
  g.rootDirCluster = FRootDirCluster;
  g.rootDirOfs = FRootDirOfs;
  std::vector<std::string> errors;
  const bool ok =
      computeFATGeometry(reconstructed ? nullptr : &bs, tolerant, diskBlockSize, disk->getBlockCount(), g, errors);
  // A boot sector turned down is a probe that found nothing (the mount tries
  // every volume of a disk as FAT); a tolerant mount that goes on with
  // defaults reads a damaged volume, which the user is told about.
  const TLogLevel level = ok && tolerant ? TLogLevel::ERROR : TLogLevel::DEBUG;
  for (const std::string& line : errors) logFmt(level, "%s", line);
  if (!ok) return false;

  sectorSize_ = g.sectorSizeField;
  geometry_ = g.clusters;
  allocBlockSize = static_cast<int32_t>(geometry_.clusterSize());
  FBlockCount = g.blockCount;
  FRootDirSize = g.rootDirSize;
  allocBlockBaseOffset = std::max<int64_t>(0, geometry_.dataOfs() - 2 * static_cast<int64_t>(geometry_.clusterSize()));
  logFmt(TLogLevel::INFO, "countOfClusters: %d", geometry_.clusterCount());
  FBootBLoc = DiskOffset / diskBlockSize;
  FRootDirCluster = g.rootDirCluster;
  FRootDirOfs = g.rootDirOfs;
  // The backup boot sector's number counts the volume's sectors, which may
  // be larger than the disk's blocks (4 KiB sectors on an image read in
  // blocks of 512 bytes).
  if (g.fatType == TFatType::FAT32 && !reconstructed)
    FBootBCopyLoc = (DiskOffset + static_cast<int64_t>(g.backupBootSector) * g.sectorSize()) / diskBlockSize;
  logFmt(TLogLevel::INFO, "FRootDirCluster=%d, FBootBCopyLoc=%d, FRootDirOfs=%d", FRootDirCluster, FBootBCopyLoc,
         FRootDirOfs);

  if (reconstructed) {
    Name = Format("FAT volume at block %d", geometry_.dataOfs() >> geometry_.sectorLog());
  } else {
    reverseTable_.reset();
    FAT = std::make_unique<TFAT>(this, g.fatCount, g.fatSize, g.reservedBytes, g.fatType);
    FAT->dumpToLog();
    // Labels are CP850 like every short name.
    Name = labelToText(g.fatType == TFatType::FAT32 ? bs.label32.data() : bs.label16.data());
  }

  {
    TFATDirParser parser(this, allocBlockSize, FRootDirCluster, FRootDirOfs, false, false, !reconstructed);
    if (!parser.volumeLabel.empty()) Name = parser.volumeLabel;
  }
  if (Name.empty()) Name = Format("%d - %s", DiskOffset, disk->getName());
  dump();

  if (addRootItem && !RootItem()) setRootItem(std::make_unique<TFATVolumeItem>(Name, true, this));
  if (TVolumeItem* root = RootItem()) {
    root->Name = Name;
    root->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
    if (auto* fatRoot = dynamic_cast<TFATVolumeItem*>(root)) {
      fatRoot->firstCluster = FRootDirCluster;
      fatRoot->dataOfs = FRootDirOfs;
    }
  }
  result = true;
  return true;
}

bool TFATVolume::isAllocationBlockUsed(int64_t block) {
  // Blocks 0 and 1 are the table's own entries; past the last cluster there is no entry.
  if (!FAT || block < 0 || static_cast<uint64_t>(block) > FAT->lastCluster()) return false;
  // End-of-chain and bad clusters are in use as much as linked ones: only a free entry is free.
  return fatEntryClass(FAT->fatType, FAT->getEntry(static_cast<uint32_t>(block))) != fecFree;
}

bool TFATVolume::addMetadataRanges(TRangeCollection& ranges) {
  if (!FAT || !disk) return false;
  const int64_t bs = disk->getBlockSize();
  if (FBootBLoc != -1) ranges.addRange(this, FBootBLoc, FBootBLoc);
  if (FBootBCopyLoc != -1) ranges.addRange(this, FBootBCopyLoc, FBootBCopyLoc);
  const int64_t first = DiskOffset + FAT->fatOfs;
  const int64_t bytes = 2 * FAT->fatSize;
  if (bytes > 0) ranges.addRange(this, first / bs, (first + bytes - 1) / bs);
  return false;
}

int64_t TFATVolume::lastDiskBlock() {
  if (!disk) return -1;
  return FatLastDiskBlock(DiskOffset / disk->getBlockSize(), FBlockCount,
                          geometry_.valid() ? geometry_.sectorSize() : 512, disk->getBlockSize());
}

void TFATVolume::dump() {
  TLogger* l = GetLogger();
  if (!l || !l->wants(TLogLevel::DEBUG)) return;
  logFmt(TLogLevel::DEBUG, "--------TFATVolume.dump-- (%s on disk %s) ------", Name, disk ? disk->getName() : "");
  logFmt(TLogLevel::DEBUG, "diskOfs:        %d", DiskOffset);
  logFmt(TLogLevel::DEBUG, "allocBlockSize: %d", allocBlockSize);
  logFmt(TLogLevel::DEBUG, "rootDirCluster: %d", FRootDirCluster);
  logFmt(TLogLevel::DEBUG, "rootDirSize:    %d", FRootDirSize);
  logFmt(TLogLevel::DEBUG, "rootDirOfs:     %d", FRootDirOfs);
  logFmt(TLogLevel::DEBUG, "VolDataOfs:     %d", volDataOfs());
  logFmt(TLogLevel::DEBUG, "blockCount:     %d", FBlockCount);
  logFmt(TLogLevel::DEBUG, "--------------------------------");
}

void TFATVolume::dumpProperties(std::vector<std::string>& lines) {
  lines.push_back(Format("FRootDirCluster=$%x", FRootDirCluster));
  lines.push_back(Format("FRootDirSize=$%x", FRootDirSize));
  lines.push_back(Format("FRootDirOfs=$%x", FRootDirOfs));
  lines.push_back(Format("FVolDataOfs=$%x", volDataOfs()));
  lines.push_back(Format("FBlockCount=$%x", FBlockCount));
  lines.push_back(Format("FClusterCount=$%x", geometry_.clusterCount()));
  lines.push_back(Format("FBootBLoc=$%x", FBootBLoc));
  lines.push_back(Format("FBootBCopyLoc=$%x", FBootBCopyLoc));
  lines.push_back(Format("Sector size=$%x", sectorSize_));
  lines.push_back(Format("Cluster Size=FAllocBlockSize=$%x", allocBlockSize));
  if (FAT) FAT->dumpToStrings(lines);
  TVolume::dumpProperties(lines);
}

// ---------------------------------------------------------------------------
// Reading

bool TFATVolume::readRun(int64_t at, int64_t bytes, uint8_t* dest, int64_t& good) {
  good = 0;
  // A partition may claim more than its disk holds (an image cut short):
  // the medium's end is where the bytes end, so that a run crossing it gives
  // those before it.
  const int64_t diskSize = BytesOnMedium(disk);
  const int64_t start = DiskOffset + at;
  if (!disk || at < 0 || start >= diskSize) {
    logFmt(TLogLevel::ERROR, "cannot read ofs=%d (disk.size=%d, disk.name)", at, diskSize);
    std::memset(dest, 0, static_cast<size_t>(bytes));
    return false;
  }
  // A volume that ends early (a truncated image): what lies on the disk is read, the rest is not.
  const int64_t inside = std::min(bytes, diskSize - start);
  const int64_t blockSize = disk->getBlockSize();
  while (good < inside) {
    const int64_t piece = std::min(kMaxReadPiece, inside - good);
    const int64_t pos = start + good;
    bool ok;
    if (pos % blockSize == 0 && piece % blockSize == 0)
      ok = disk->readBlocks(pos / blockSize, piece / blockSize, dest + good);
    else
      ok = read(dest + good, piece, at + good);
    if (!ok) {
      std::memset(dest + good, 0, static_cast<size_t>(bytes - good));
      return false;
    }
    good += piece;
  }
  if (inside < bytes) {
    logFmt(TLogLevel::ERROR, "cannot read ofs=%d (disk.size=%d, disk.name)", at + inside, diskSize);
    std::memset(dest + inside, 0, static_cast<size_t>(bytes - inside));
    return false;
  }
  return true;
}

bool TFATVolume::readFileAt(uint32_t firstCluster, void* buffer, const TFATReadRequest& request, int64_t* bytesRead) {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  auto finish = [&](bool ok) {
    if (!ok && request.count > done) std::memset(out + done, 0, static_cast<size_t>(request.count - done));
    if (bytesRead) *bytesRead = ok ? request.count : done;
    return ok;
  };
  if (request.count <= 0) return finish(request.count == 0);
  if (!buffer || request.ofs < 0 || !disk) return finish(false);

  const bool deletedOrLost = (request.status & kDeletedOrLost) != 0;
  const bool useReverse = request.reverseLookup && deletedOrLost;
  if (useReverse) CreateReverseLookupTable();
  const int64_t clusterSize = geometry_.valid() ? geometry_.clusterSize() : allocBlockSize;

  if (FAT && request.useTable && geometry_.valid()) {
    const TRangeCollection* reverse = nullptr;
    if (useReverse && request.creationTime != 0) {
      std::lock_guard<std::recursive_mutex> lock(reverseMutex_);
      reverse = reverseTable_.get();
    }
    int64_t remaining = request.count;
    int64_t ofs = request.ofs;
    int64_t skip = ofs % clusterSize;
    uint32_t cluster = 0;  // the last cluster found, named when the next is not
    while (remaining > 0) {
      if (!FAT->getClusterForOffset(firstCluster, request.status, request.creationTime, ofs, cluster, reverse)) {
        logFmt(TLogLevel::INFO, "readFileAt error: cannot get cluster for data offset: %d (clus=%d)", ofs, cluster);
        return finish(false);
      }
      const int64_t clusterStart = geometry_.clusterOffset(cluster);
      int64_t bytes;
      int64_t at;
      if (skip == 0 && remaining >= clusterSize) {
        const int64_t wanted = std::min<int64_t>(remaining / clusterSize, 0xFFFFFFFFll);
        uint32_t run = 1;
        if (wanted > 1)
          FAT->getContiguousRun(cluster, static_cast<uint32_t>(wanted), request.status, request.creationTime, run,
                                reverse);
        bytes = static_cast<int64_t>(run) * clusterSize;
        at = clusterStart;
      } else {
        bytes = std::min(clusterSize - skip, remaining);
        at = clusterStart + skip;
      }
      int64_t good = 0;
      bool ok = true;
      if (request.fileData && zeroLackedFileData(out + done, at, bytes)) {
        // A piece an image cut short lacks: zeros counted unread, and the
        // file's later pieces, which may lie before the cut, are read still.
        good = bytes;
      } else {
        ok = readRun(at, bytes, out + done, good);
      }
      done += good;
      if (!ok) return finish(false);
      ofs += bytes;
      remaining -= bytes;
      skip = 0;
    }
    return finish(true);
  }

  logFmt(TLogLevel::DEBUG, "readFileAt warning: no FAT assigned!");
  const int64_t at = (static_cast<int64_t>(firstCluster) - 2) * clusterSize + volDataOfs() + request.ofs;
  if (at < 0 || DiskOffset + at >= disk->getSize()) {
    logFmt(TLogLevel::ERROR, "readFileAt (noFAT) read error: ofs=%d (disk.size=%d, disk.name)", at, disk->getSize());
    return finish(false);
  }
  int64_t good = 0;
  const bool ok = readRun(at, request.count, out, good);
  done = good;
  return finish(ok);
}

const TFATReverseOwner* TFATVolume::reverseOwnerOf(uint32_t cluster) const {
  if (!reverseTable_) return nullptr;
  int64_t left = 0;
  const int64_t index = reverseTable_->findRange(cluster, left);
  if (index < 0) return nullptr;
  const TRange* range = reverseTable_->getItem(index);
  return range ? static_cast<const TFATReverseOwner*>(range->data) : nullptr;
}

bool TFATVolume::reverseTableDisabled() const {
  return jobParams && (jobParams->options & TRecoveryOption::DisableFATReverseLookupTable) != 0;
}

void TFATVolume::CreateReverseLookupTable() {
  if (!FAT || reverseTableDisabled()) return;
  std::lock_guard<std::recursive_mutex> lock(reverseMutex_);
  // The walk below reads folders through readFileAt, which comes back here.
  if (reverseTable_ || buildingReverse_) return;
  buildingReverse_ = true;
  struct TDone {
    bool& flag;
    ~TDone() { flag = false; }
  } done{buildingReverse_};

  logFmt(TLogLevel::INFO, "CreateReverseLookupTable: processing tree of %s", Name);
  auto table = std::make_unique<TRangeCollection>();
  const int64_t clusterSize = allocBlockSize;

  // The live files of the volume, folder by folder, without touching the item
  // tree: the views may hold it, and ranges must not point at items the user
  // can free. Each run points at a record of its file's creation time.
  struct TPending {
    uint32_t cluster;
    int64_t ofs;
    int32_t depth;
  };
  std::vector<TPending> pending{{FRootDirCluster, FRootDirOfs, 0}};
  std::unordered_set<uint32_t> foldersSeen;
  if (FRootDirCluster >= 2) foldersSeen.insert(FRootDirCluster);
  while (!pending.empty()) {
    const TPending folder = pending.back();
    pending.pop_back();
    TFATDirParser parser(this, allocBlockSize, folder.cluster, folder.cluster ? 0 : folder.ofs, false, true,
                         !hasFlag(flag_fsreconstructed));
    for (const auto& record : parser.records) {
      const TFATVolumeItem* item = record.item.get();
      if (!item || item->isDeleted() || item->isLost()) continue;
      if (item->isContainer()) {
        if (folder.depth + 1 < kMaxFolderDepth && foldersSeen.insert(item->firstCluster).second)
          pending.push_back({item->firstCluster, 0, folder.depth + 1});
        continue;
      }
      logFmt(TLogLevel::DEBUG, "Processing %s", item->Name);
      if (item->size == 0 || clusterSize <= 0) continue;
      if (!reverseOwners_) reverseOwners_ = std::make_unique<std::deque<TFATReverseOwner>>();
      reverseOwners_->push_back({item->created, item->Name});
      const auto maxRun =
          static_cast<uint32_t>(std::min<int64_t>((item->size + clusterSize - 1) / clusterSize, 0xFFFFFFFFll));
      FAT->addChainRuns(*table, item->firstCluster, maxRun, &reverseOwners_->back());
    }
  }
  logFmt(TLogLevel::INFO, "CreateReverseLookupTable - done. %d items in table.", table->getCount());
  reverseTable_ = std::move(table);
}

// ---------------------------------------------------------------------------

namespace fat {

void registerFS() {
  LogFmt(TLogLevel::DEBUG, "fat: registerFS");
  RegisterVolumeClass(fsFAT, [](TDisk* disk, TGeneralParams* scanParams, TRecovery*) -> std::unique_ptr<TVolume> {
    return std::make_unique<TFATVolume>(disk, scanParams);
  });
  RegisterAnalyserClass(fsFAT, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<TFATAnalyser>(engine);
  });
  const auto& names = ItemStatusNames();
  if (std::find(names.begin(), names.end(), "FAT_HIGHCLUSRECONSTRUCTED") == names.end())
    AddItemStatusName("FAT_HIGHCLUSRECONSTRUCTED");
}

}  // namespace fat

}  // namespace vantrel
