#include "fs/fat/fatanalyser.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/jobparams.h"
#include "engine/lostpartitions.h"
#include "engine/recovery.h"
#include "engine/recoveryoptions.h"
#include "engine/scandatamanager.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "foundation/streamforms.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatdirparser.h"
#include "fs/fat/fatitems.h"

namespace vantrel {

namespace {

// Root-directory blocks (no "." entry) are given to a rebuilt volume when they
// lie at most this many bytes before its data area, or after its start.
constexpr int64_t kOrphanLeadBytes = 1024;
// The largest root folder a FAT12/16 boot sector can give (65,535 entries).
constexpr int64_t kMostRootBytes = 65535 * 32;

// Whether a FAT32 table starts at the disk offset: its first entry holds the
// media byte and ones, its second the end-of-chain mark.
bool fat32TableStartsAt(TDisk* disk, int64_t offset, uint8_t media) {
  uint8_t entry[8] = {};
  if (offset < 0 || !disk->read(offset, sizeof entry, entry)) return false;
  return entry[0] == media && entry[1] == 0xFF && entry[2] == 0xFF && (entry[3] & 0x0F) == 0x0F;
}

// Whether the FAT32 boot sector at offset is the backup copy of a volume
// whose own first sector is gone: its table does not start where it says,
// but does where it would for a volume its backup number of sectors earlier.
bool isLoneFat32Backup(TDisk* disk, const uint8_t* boot, int64_t offset) {
  const TFATBootSector bs = TFATBootSector::decode(boot);
  const int64_t sectorSize = bs.bytesPerSector;
  const int64_t reserved = bs.reservedSectors;
  const int64_t backup = bs.backupBootSector;
  if (!disk || !bs.hasFat32Layout() || backup == 0 || backup >= reserved || sectorSize == 0) return false;
  return !fat32TableStartsAt(disk, offset + reserved * sectorSize, bs.media) &&
         fat32TableStartsAt(disk, offset - backup * sectorSize + reserved * sectorSize, bs.media);
}

}  // namespace

// ---------------------------------------------------------------------------
// TFATDir

TFATDir::TFATDir(TFATDirParser* parser, int64_t position) : TDataManagerObject("TFATDir"), position(position) {
  if (parser) {
    cluster = parser->dotCluster;
    parentCluster = parser->dotDotCluster;
  }
}

std::unique_ptr<TDataManagerObject> TFATDir::CreateFromStream(TBaseObject*) {
  return std::make_unique<TFATDir>(nullptr, 0);
}

void TFATDir::WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  writeLE32(stream, cluster);
  writeLE32(stream, parentCluster);
  writeLE64(stream, static_cast<uint64_t>(position));
  writeLE32(stream, static_cast<uint32_t>(children.size()));
  for (auto& child : children) {
    child->statisticsVolume = statisticsVolume;
    child->WriteToStream(list, index, stream, dataManager);
  }
}

void TFATDir::ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  const uint32_t c = readLE32(stream);
  const uint32_t p = readLE32(stream);
  const auto pos = static_cast<int64_t>(readLE64(stream));
  const uint32_t n = readLE32(stream);
  // Every child record holds at least the item's fixed fields.
  checkStreamCount(stream, n, TFATVolumeItem::kStreamFieldsSize, "TFATDir.ReadFromStream");
  std::vector<std::unique_ptr<TFATVolumeItem>> read;
  read.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    auto item = std::make_unique<TFATVolumeItem>("", false, nullptr);
    item->ReadFromStream(list, index, stream, dataManager);
    read.push_back(std::move(item));
  }
  cluster = c;
  parentCluster = p;
  position = pos;
  children = std::move(read);
}

int64_t TFATDir::GetStreamSize() {
  int64_t size = 20;
  for (auto& child : children) size += child->GetStreamSize();
  return size;
}

// ---------------------------------------------------------------------------
// TFATDirList_Streamer

TFATDirList_Streamer::TFATDirList_Streamer(std::vector<std::unique_ptr<TFATDir>>* owner)
    : TDataManagerObject("TFATDirList_Streamer"), owner(owner) {}

std::unique_ptr<TDataManagerObject> TFATDirList_Streamer::CreateFromStream(TBaseObject*) {
  return std::make_unique<TFATDirList_Streamer>(nullptr);
}

void TFATDirList_Streamer::add(int32_t size, int32_t block, int64_t offset) {
  clusterSize = size;
  entries.push_back({block, offset});
}

void TFATDirList_Streamer::reparseAll(TFATAnalyser& analyser) {
  TVolume* volume = analyser.engine ? analyser.engine->FVolume.get() : nullptr;
  TDisk* disk = analyser.engine ? analyser.engine->FDisk.get() : nullptr;
  const int64_t blockSize = disk && disk->getBlockSize() > 0 ? disk->getBlockSize() : 512;
  // Past 1 TiB the 32-bit block field wraps: the block comes from the offset.
  for (const Entry& e : entries)
    if (e.offset >= 0) analyser.parseFoundDirectory(volume, clusterSize, false, e.offset, e.offset / blockSize);
}

void TFATDirList_Streamer::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  writeLE32(stream, 0);
  writeLE32(stream, static_cast<uint32_t>(clusterSize));
  writeLE32(stream, static_cast<uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    writeLE32(stream, static_cast<uint32_t>(e.block));
    writeLE64(stream, static_cast<uint64_t>(e.offset));
  }
}

void TFATDirList_Streamer::ReadFromStream(uint32_t list, uint32_t index, TStream& stream,
                                          TCustomScanDataManager* dataManager) {
  if (owner) owner->clear();
  const uint32_t tag = readLE32(stream);
  if (tag == 1) {
    // Directories stored inline with their items.
    const uint32_t n = readLE32(stream);
    checkStreamCount(stream, n, 20, "TFATDirList_Streamer.ReadFromStream");
    std::vector<std::unique_ptr<TFATDir>> read;
    for (uint32_t i = 0; i < n; ++i) {
      auto dir = std::make_unique<TFATDir>(nullptr, 0);
      dir->ReadFromStream(list, index, stream, dataManager);
      read.push_back(std::move(dir));
    }
    entries.clear();
    if (owner)
      for (auto& d : read) owner->push_back(std::move(d));
    return;
  }
  const auto size = static_cast<int32_t>(readLE32(stream));
  const uint32_t n = readLE32(stream);
  checkStreamCount(stream, n, 12, "TFATDirList_Streamer.ReadFromStream");
  std::vector<Entry> read(n);
  for (Entry& e : read) {
    e.block = static_cast<int32_t>(readLE32(stream));
    e.offset = static_cast<int64_t>(readLE64(stream));
  }
  clusterSize = size;
  entries = std::move(read);
}

int64_t TFATDirList_Streamer::GetStreamSize() { return 12 + 12 * static_cast<int64_t>(entries.size()); }

// ---------------------------------------------------------------------------
// TFATList_Streamer

TFATList_Streamer::TFATList_Streamer(std::vector<TFATListEntry>* owner)
    : TDataManagerObject("TFATList_Streamer"), owner(owner) {}

std::unique_ptr<TDataManagerObject> TFATList_Streamer::CreateFromStream(TBaseObject*) {
  return std::make_unique<TFATList_Streamer>(nullptr);
}

void TFATList_Streamer::WriteToStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  const size_t n = owner ? owner->size() : 0;
  writeLE32(stream, static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) {
    writeLE32(stream, static_cast<uint32_t>((*owner)[i].type));
    writeLE64(stream, static_cast<uint64_t>((*owner)[i].offset));
  }
}

void TFATList_Streamer::ReadFromStream(uint32_t, uint32_t, TStream& stream, TCustomScanDataManager*) {
  const uint32_t n = readLE32(stream);
  checkStreamCount(stream, n, 12, "TFATList_Streamer.ReadFromStream");
  std::vector<TFATListEntry> read(n);
  for (TFATListEntry& e : read) {
    const uint32_t type = readLE32(stream);
    e.offset = static_cast<int64_t>(readLE64(stream));
    // A type outside the enumeration is no table anyone can read.
    e.type = type <= static_cast<uint32_t>(TFatType::FAT32) ? static_cast<TFatType>(type) : TFatType::FATnone;
  }
  if (owner) *owner = std::move(read);
}

int64_t TFATList_Streamer::GetStreamSize() { return 4 + 12 * static_cast<int64_t>(owner ? owner->size() : 0); }

// ---------------------------------------------------------------------------
// TFATAnalyser

struct TFATAnalyser::TRebuilt {
  int64_t dataStartBlock;
  int64_t spc;
  TFATVolume* volume;
  std::vector<TFATDir*> dirs;
};

TFATAnalyser::TFATAnalyser(TRecovery* engine) : TAbstractAnalyser("TFATAnalyser", engine) {
  fileSystemKind = fsFAT;
  dirListStreamer = std::make_unique<TFATDirList_Streamer>(&FDirList);
  fatListStreamer = std::make_unique<TFATList_Streamer>(&FFatList);
  bootListStreamer = std::make_unique<TFATList_Streamer>(&FBootList);
}

TFATAnalyser::~TFATAnalyser() = default;

int32_t TFATAnalyser::GetPreferredAnalyseSize() {
  TVolume* v = engine ? engine->FVolume.get() : nullptr;
  if (!v || v->getAllocBlockSize() <= 0) return 512;
  // Room for a whole cluster that starts inside the scan block (see clusterPhase).
  return static_cast<int32_t>(v->getAllocBlockSize() + clusterPhase(v->getAllocBlockSize()));
}

namespace {

// The cheap first test of a block, on its first entry's name and attribute
// bytes: true when it can begin neither a table (whose first byte is a media
// byte, 0xF0 and up) nor a folder (whose first entry is in use, with no
// reserved attribute bits, unless it is the "." entry). Most blocks of a disk
// (zeros, file data) end here; the full tests would turn them down as well.
bool cannotBeginAnything(const uint8_t* data) {
  if (data[0] >= 0xF0) return false;
  return data[0] == 0x00 || (data[0] != '.' && (data[11] & faReservedBits) != 0);
}

// The first cluster of an empty folder: its "." and ".." entries and nothing
// after them (writers clear the cluster they make a folder in). It holds no
// entry that the directory test counts, yet the folder is there to be listed.
bool holdsOnlyDotEntries(const uint8_t* data, int64_t length) {
  uint32_t dot = 0, dotDot = 0;
  if (!getDotClusters(data, length, dot, dotDot) || dot < 2 || !entryTimesValid(data)) return false;
  for (int64_t i = 2 * kFatDirEntrySize; i < length; ++i)
    if (data[i] != 0) return false;
  return true;
}

}  // namespace

int64_t TFATAnalyser::clusterPhase(int64_t blockSize) {
  auto* v = dynamic_cast<TFATVolume*>(engine ? engine->FVolume.get() : nullptr);
  if (!v || !v->hasFlag(flag_mountSuccess) || blockSize <= 0) return 0;
  const int64_t phase = (v->DiskOffset + v->volDataOfs()) % blockSize;
  return phase < 0 ? phase + blockSize : phase;
}

void TFATAnalyser::ScanBegin() {
  const TScanType type = engine->FScanType;
  parseDeleted = type == scanDeletedFiles;
  if (type == scanLostFiles) parseDeleted = engine->hasOption(TRecoveryOption::detDelInLostFileScan);
  if (type == scanLostVolumes) FPartitionList = std::make_unique<TPartitionList_With_Streamer>(nullptr);
  backupBootBlocks_.clear();
  reservedBlocks_.clear();
  MaxClusterCount = engine->FDisk ? engine->FDisk->getBlockCount() : 0;
  if (TVolume* v = engine->FVolume.get(); v && v->disk && v->getAllocBlockSize() > 0)
    MaxClusterCount = v->disk->getSize() / v->getAllocBlockSize();
  fNextOfsToAn = 0;
  scanPhase_ = clusterPhase(engine->scanEngineBlockSize);
  logFmt(TLogLevel::INFO, "DefaultParseDeleted=%d, MaxClusterCount=%d", parseDeleted ? 1 : 0, MaxClusterCount);
}

void TFATAnalyser::scan() {
  const TDataBlock* block = engine->FDataBlock.get();
  int64_t length = block && block->data() ? block->getSize() : 0;
  if (length < 512 || length < engine->scanEngineBlockSize) {
    logFmt(TLogLevel::DEBUG, "buf too small! nothing to do!");
    return;
  }
  const uint8_t* data = block->data();
  int64_t ofs = engine->scanDiskOfs;
  int64_t diskBlock = engine->scanDiskBlock;

  if (engine->FScanType == scanLostVolumes) {
    // A FAT32 volume's backup boot sector mounts as well, as a volume shifted
    // into the middle of the one already added.
    if (backupBootBlocks_.count(diskBlock)) {
      logFmt(TLogLevel::DEBUG, "backup boot sector at block %d of a volume already added", diskBlock);
      return;
    }
    if (!isFatBootCandidate(data, length, ofs)) return;
    // A boot sector among the reserved sectors of a volume already added is
    // a copy left there: a resizer that turned FAT32 into FAT16 keeps the
    // old backup boot sector, which mounts as a volume a few sectors late.
    // The ranges are keyed by the block after the volume's boot sector.
    if (auto r = reservedBlocks_.upper_bound(diskBlock); r != reservedBlocks_.begin() && diskBlock < (--r)->second) {
      logFmt(TLogLevel::INFO, "boot sector at block %d lies in the reserved sectors of the volume at block %d; not added",
             diskBlock, r->first - 1);
      return;
    }
    TDisk* source = engine->FDisk.get();
    // Taken for a volume of its own, a FAT32 backup boot sector whose volume
    // lost its first sector gives a partition a few sectors too late, which
    // lists nothing; the lost-files scan rebuilds that volume from its tables.
    if (isLoneFat32Backup(source, data, ofs)) {
      logFmt(TLogLevel::INFO, "backup boot sector at block %d: its volume's first sector is gone; not added", diskBlock);
      return;
    }
    auto volume = std::make_unique<TFATVolume>(source, engine->FScanParams.get());
    volume->setDiskOffset(ofs);
    if (volume->DiskOffset != ofs || !volume->mount(true, true)) return;
    // The volume's sectors may be larger than the disk's blocks: its length in disk blocks.
    const int64_t last = std::max<int64_t>(diskBlock, volume->lastDiskBlock());
    // Its backup boot sector is known whether the volume is added now or the table lists it.
    if (volume->bootBCopyLoc() > diskBlock) backupBootBlocks_.insert(volume->bootBCopyLoc());
    if (const int64_t blockSize = source ? source->getBlockSize() : 0; volume->fat() && blockSize > 0)
      reservedBlocks_[diskBlock + 1] = diskBlock + volume->fat()->fatOfs / blockSize;
    addLostPartition(*this, volume->Name, diskBlock, last, FPartitionList.get());
    return;
  }

  // The scan blocks count from the volume's start, but its clusters (and its
  // tables and root directory, which lie in step with them on an unaligned
  // volume) may start in the middle of a block: they are examined where they start.
  const int64_t blockSize = engine->scanEngineBlockSize;
  const int64_t phase = scanPhase_;
  if (phase != 0) {
    const int64_t diskBlockSize = engine->FDisk ? engine->FDisk->getBlockSize() : 512;
    if (length < phase + blockSize || diskBlockSize <= 0) return;
    data += phase;
    length -= phase;
    ofs += phase;
    diskBlock += phase / diskBlockSize;
  }

  if (data[510] == 0x55 && data[511] == 0xAA && isFatBootCandidate(data, length, ofs)) {
    logFmt(TLogLevel::DEBUG, "FAT boot sector at block %d (ofs %d)", diskBlock, ofs);
    FBootList.push_back({ofs, TFatType::FATnone});
    return;
  }
  if (cannotBeginAnything(data)) return;
  if (looksLikeFatStart(data, length)) {
    bool isStart = false;
    TFatType type = TFatType::FATnone;
    uint32_t maxValue = 0;
    if (detectFatType(data, length, isStart, type, maxValue)) {
      logFmt(TLogLevel::DEBUG, "%s begin at block %d (ofs %d)", FatTypeName(type), diskBlock, ofs);
      FFatList.push_back({ofs, type});
    }
    return;
  }
  if (ofs < fNextOfsToAn) return;
  if (!isDirCluster(data, blockSize) && !holdsOnlyDotEntries(data, blockSize)) {
    if (isDotDirStart(data, blockSize)) {
      logFmt(TLogLevel::DEBUG, "*** no dir entries found at block: %d", diskBlock);
      if (TLogger* l = GetLogger(); l && l->wants(TLogLevel::DEBUG)) l->logHexDump("*** not detected", data, 512);
    }
    return;
  }
  logFmt(TLogLevel::DEBUG, "dir at block %d", diskBlock);
  parseFoundDirectory(engine->FVolume.get(), static_cast<int32_t>(blockSize), true, ofs, diskBlock);
}

// Zeros hold no boot sector, table or folder entry, and scan() keeps nothing of a block it rejects.
bool TFATAnalyser::ignoresZeroBlock() { return true; }

bool TFATAnalyser::isFatBootCandidate(const uint8_t* buffer, int64_t length, int64_t position) {
  if (!buffer || length < 512 || buffer[510] != 0x55 || buffer[511] != 0xAA) return false;
  const uint16_t sectorSize = fatGet16(buffer + 11);
  if (sectorSize == 0 || sectorSize % 512 != 0 || buffer[13] == 0 || (buffer[16] != 1 && buffer[16] != 2))
    return false;
  // A jump instruction opens every boot sector a formatter writes; a table or
  // a folder never starts with one.
  if (buffer[0] != 0xEB && buffer[0] != 0xE9) return false;
  logFmt(TLogLevel::INFO, "potential fat boot sector at %d", position);
  TFATVolume volume(engine->FDisk.get(), engine->FScanParams.get());
  volume.setDiskOffset(position);
  if (volume.DiskOffset != position) return false;
  return volume.mount(false, true);
}

void TFATAnalyser::parseFoundDirectory(TVolume* volume, int32_t clusterSize, bool record, int64_t ofs,
                                       int64_t block) {
  // The parser reads volume-relative offsets; the scan's are the disk's.
  const int64_t base = volume ? volume->DiskOffset : 0;
  if (!volume || ofs < base) return;
  // One block only: the blocks after it may belong to another folder or to
  // none. Which clusters make up a folder is settled at the end of the scan,
  // when the volume's grid and table are known.
  TFATDirParser parser(volume, clusterSize, 0, ofs - base, parseDeleted, false);
  fNextOfsToAn = std::max(fNextOfsToAn, parser.dirEndOfs + base);
  logFmt(TLogLevel::DEBUG, "currentDirCluster=%d, parentDirCluster=%d", parser.dotCluster, parser.dotDotCluster);
  // A folder's first cluster counts even when it lists nothing of its own:
  // an empty folder, or one whose first entry set runs on into its next cluster.
  if (parser.records.empty() && parser.dotCluster < 2) return;
  // The stored block field has 32 bits; the offset, which has 64, is the one read back.
  if (record) dirListStreamer->add(clusterSize, static_cast<int32_t>(block), ofs);
  auto dir = std::make_unique<TFATDir>(&parser, block);
  dir->children.reserve(parser.records.size());
  if (onItemFound) onItemFound(this, dir.get());
  for (auto& r : parser.records) {
    if (!r.item) continue;
    TFATVolumeItem* item = r.item.get();
    item->setVolume(nullptr);
    if (onItemFound) onItemFound(this, item);
    logFmt(TLogLevel::DEBUG, "child: %s , cluster=%d, size=%d", item->Name, item->firstCluster, item->size);
    dir->children.push_back(std::move(r.item));
  }
  FDirList.push_back(std::move(dir));
}

void TFATAnalyser::ScanEnd() {
  logFmt(TLogLevel::DEBUG, "dirList size: %d", static_cast<int64_t>(FDirList.size()));
  if (engine->FScanType == scanLostVolumes) {
    FPartitionList.reset();
    return;
  }
  orphanedDirList();
  bootVolumes_.clear();
}

// ---------------------------------------------------------------------------
// Scan state

uint32_t TFATAnalyser::SaveScanState(TCustomScanDataManager& store) {
  store.AddInlineItem(0, tagNextOfsToAn, 8, "fNextOfsToAn", static_cast<uint64_t>(fNextOfsToAn));
  uint32_t index = store.NewList(0, tagDirList, false, dirListStreamer->GetStreamSize(), "FDirList");
  TDataManagerObject::WriteToDataManager(dirListStreamer.get(), store, 0, index);
  index = store.NewList(0, tagFatList, false, fatListStreamer->GetStreamSize(), "FFatList");
  TDataManagerObject::WriteToDataManager(fatListStreamer.get(), store, 0, index);
  index = store.NewList(0, tagPartitionList, false, FPartitionList ? FPartitionList->GetStreamSize() : 0,
                        "FPartitionList");
  TDataManagerObject::WriteToDataManager(FPartitionList.get(), store, 0, index);
  index = store.NewList(0, tagBootList, false, bootListStreamer->GetStreamSize(), "FBootList");
  TDataManagerObject::WriteToDataManager(bootListStreamer.get(), store, 0, index);
  return 0;
}

void TFATAnalyser::UpdateScanState(TCustomScanDataManager& store, bool) {
  const uint32_t count = store.GetItemCount(0);
  for (uint32_t i = 0; i < count; ++i) {
    TScanStoreEntry entry;
    store.GetListEntry(0, i, entry);
    switch (entry.SubKind) {
      case tagNextOfsToAn:
        entry.Data = static_cast<uint64_t>(fNextOfsToAn);
        store.SetListEntry(0, i, entry);
        break;
      case tagDirList:
        if (TVolume* v = engine->FVolume.get()) {
          ++v->profDirListSaves;
          dirListStreamer->statisticsVolume = v;
        }
        TDataManagerObject::WriteToDataManager(dirListStreamer.get(), store, 0, i);
        break;
      case tagFatList:
        TDataManagerObject::WriteToDataManager(fatListStreamer.get(), store, 0, i);
        break;
      case tagPartitionList:
        TDataManagerObject::WriteToDataManager(FPartitionList.get(), store, 0, i);
        break;
      case tagBootList:
        TDataManagerObject::WriteToDataManager(bootListStreamer.get(), store, 0, i);
        break;
      default:
        break;
    }
  }
}

void TFATAnalyser::LoadScanState(TCustomScanDataManager& store) {
  try {
    loadScanStateItems(store);
  } catch (...) {
    // A store that cannot be read leaves nothing half-loaded: the analyser is
    // as new, and the engine starts it afresh (its first save needs both streamers).
    FDirList.clear();
    FFatList.clear();
    FBootList.clear();
    fNextOfsToAn = 0;
    dirListStreamer = std::make_unique<TFATDirList_Streamer>(&FDirList);
    fatListStreamer = std::make_unique<TFATList_Streamer>(&FFatList);
    bootListStreamer = std::make_unique<TFATList_Streamer>(&FBootList);
    if (engine && engine->FScanType == scanLostVolumes)
      FPartitionList = std::make_unique<TPartitionList_With_Streamer>(nullptr);
    else
      FPartitionList.reset();
    throw;
  }
}

void TFATAnalyser::loadScanStateItems(TCustomScanDataManager& store) {
  const uint32_t count = store.GetItemCount(0);
  int64_t nextOfs = 0;
  for (uint32_t i = 0; i < count; ++i) {
    TScanStoreEntry entry;
    store.GetListEntry(0, i, entry);
    switch (entry.SubKind) {
      case tagNextOfsToAn:
        nextOfs = entry.Data <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(entry.Data) : 0;
        fNextOfsToAn = nextOfs;
        break;
      case tagDirList: {
        // Read into a streamer of its own: the analyser's stays whole when the read fails.
        FDirList.clear();
        std::unique_ptr<TFATDirList_Streamer> s = std::make_unique<TFATDirList_Streamer>(&FDirList);
        TDataManagerObject::ReadFromDataManager(s, &TFATDirList_Streamer::CreateFromStream, nullptr, store, 0, i);
        if (s) {
          s->owner = &FDirList;
          dirListStreamer = std::move(s);
        } else {
          dirListStreamer = std::make_unique<TFATDirList_Streamer>(&FDirList);
        }
        dirListStreamer->reparseAll(*this);
        break;
      }
      case tagFatList: {
        std::vector<TFATListEntry> read;
        std::unique_ptr<TFATList_Streamer> s = std::make_unique<TFATList_Streamer>(&read);
        TDataManagerObject::ReadFromDataManager(s, &TFATList_Streamer::CreateFromStream, nullptr, store, 0, i);
        FFatList = std::move(read);
        break;
      }
      case tagBootList: {
        std::vector<TFATListEntry> read;
        std::unique_ptr<TFATList_Streamer> s = std::make_unique<TFATList_Streamer>(&read);
        TDataManagerObject::ReadFromDataManager(s, &TFATList_Streamer::CreateFromStream, nullptr, store, 0, i);
        FBootList = std::move(read);
        break;
      }
      case tagPartitionList: {
        TDisk* base = engine->FDisk ? engine->FDisk->getBaseDisk() : nullptr;
        if (!base) base = engine->FDisk.get();
        TDataManagerObject::ReadFromDataManager(FPartitionList, &TPartitionList_With_Streamer::CreateFromStream, base, store, 0, i);
        addLoadedPartitions();
        break;
      }
      default:
        break;
    }
  }
  // The re-parse moves the mark only forward: the stored one stands.
  fNextOfsToAn = std::max(fNextOfsToAn, nextOfs);
}

void TFATAnalyser::addLoadedPartitions() {
  if (FPartitionList) restoreLostPartitions(*this, *FPartitionList);
}

// ---------------------------------------------------------------------------
// Reconstruction

namespace {

// A folder holds at most this many bytes of entries.
constexpr int64_t kMaxFolderBytes = kFatMaxDirEntries * kFatDirEntrySize;
// The highest cluster number a FAT32 table can link to.
constexpr uint32_t kMaxFatCluster = 0x0FFFFFF6;

bool hasEndEntry(const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i + kFatDirEntrySize <= bytes.size(); i += kFatDirEntrySize)
    if (bytes[i] == 0x00) return true;
  return false;
}

// The block starts with a "." entry: the first cluster of a folder.
bool startsFolder(const std::vector<uint8_t>& bytes, uint32_t& dot, uint32_t& dotDot) {
  return getDotClusters(bytes.data(), static_cast<int64_t>(bytes.size()), dot, dotDot) || dot != 0;
}

// The clusters the entries of a directory cluster point at, in entry order:
// (first cluster, clusters taken), a folder counting one.
std::vector<std::pair<uint32_t, uint64_t>> entryClusters(const std::vector<uint8_t>& bytes, int64_t clusterSize) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (size_t i = 0; i + kFatDirEntrySize <= bytes.size(); i += kFatDirEntrySize) {
    const uint8_t* p = bytes.data() + i;
    if (p[0] == 0x00) break;
    if ((p[11] & faLongNameMask) == faLongNameMask || !isValidShortName(p) || !hasValidFirstCluster(p)) continue;
    const TFATDirEntry e = TFATDirEntry::decode(p);
    if (e.isVolumeLabel() || e.firstCluster() < 2 || (p[0] == '.' && e.isDirectory())) continue;
    if (!e.isDirectory() && e.size == 0) continue;
    const uint64_t clusters = e.isDirectory() ? 1 : (static_cast<uint64_t>(e.size) + clusterSize - 1) / clusterSize;
    out.push_back({e.firstCluster(), clusters});
  }
  return out;
}

}  // namespace

// The cluster grid of a rebuilt volume, in absolute byte offsets.
struct TFATAnalyser::TGrid {
  TFATVolume* volume = nullptr;
  TFAT* fat = nullptr;
  int64_t dataOfs = 0;
  int64_t clusterSize = 0;
  uint32_t maxCluster = 0;

  bool clusterAt(int64_t ofs, uint32_t& cluster) const {
    if (ofs < dataOfs) return false;
    const int64_t k = (ofs - dataOfs) / clusterSize + 2;
    if (k > maxCluster) return false;
    cluster = static_cast<uint32_t>(k);
    return true;
  }
  int64_t offsetOf(uint32_t cluster) const { return dataOfs + (static_cast<int64_t>(cluster) - 2) * clusterSize; }
  // The bytes read matter only when the read succeeds, and then all of them
  // are read: the buffer, the same one call after call, is not cleared first.
  bool readAt(int64_t ofs, int64_t length, std::vector<uint8_t>& bytes) const {
    bytes.resize(static_cast<size_t>(length));
    return volume->read(bytes.data(), length, ofs);
  }
  bool read(uint32_t cluster, std::vector<uint8_t>& bytes) const { return readAt(offsetOf(cluster), clusterSize, bytes); }
};

// One folder of a rebuilt volume: where its entries lie and the items parsed from them.
struct TFATAnalyser::TFolderPlan {
  enum Kind { root, folder, lostRun };
  Kind kind = folder;
  uint32_t cluster = 0;  // folder: its "." cluster; lostRun: its first cluster; root: its first cluster (FAT32)
  uint32_t parent = 0;   // folder: its ".." cluster
  // Byte extents in their order: whole clusters, or the root directory of FAT12/16.
  std::vector<std::pair<int64_t, int64_t>> extents;
  int64_t bytes = 0;
  uint32_t tail = 0;  // the last cluster taken while the folder may go on; 0 when it ends
  bool open = false;  // the table does not say where the folder goes on
  std::vector<std::unique_ptr<TFATVolumeItem>> items;
  TVolumeItem* holder = nullptr;
};

TFATVolume* TFATAnalyser::matchingAnalysisVolume(const TFATVolume& rebuilt) {
  auto matches = [&](TFATVolume* v) {
    return v && v->fat() && v->hasFlag(flag_mountSuccess) &&
           v->DiskOffset + v->volDataOfs() == rebuilt.DiskOffset + rebuilt.volDataOfs() &&
           v->allocBlockSize == rebuilt.allocBlockSize;
  };
  if (auto* v = dynamic_cast<TFATVolume*>(engine->FVolume.get()); matches(v)) return v;
  for (auto& b : bootVolumes_)
    if (matches(b.get())) return b.get();
  return nullptr;
}

const TFATVolume* TFATAnalyser::enclosingMountedVolume(const TFATVolume& rebuilt) {
  const int64_t dataStart = rebuilt.DiskOffset + rebuilt.volDataOfs();
  auto encloses = [&](const TFATVolume* v) {
    if (!v || !v->fat() || !v->hasFlag(flag_mountSuccess) || v->allocBlockSize <= 0) return false;
    const int64_t end = v->DiskOffset + v->volDataOfs() + static_cast<int64_t>(v->clusterCount()) * v->allocBlockSize;
    return dataStart > v->DiskOffset && dataStart < end && dataStart != v->DiskOffset + v->volDataOfs();
  };
  if (auto* v = dynamic_cast<TFATVolume*>(engine->FVolume.get()); encloses(v)) return v;
  for (auto& b : bootVolumes_)
    if (encloses(b.get())) return b.get();
  return nullptr;
}

void TFATAnalyser::mountFoundBootVolumes() {
  bootVolumes_.clear();
  TDisk* disk = engine->FDisk.get();
  const int64_t diskBlockSize = disk ? disk->getBlockSize() : 0;
  if (!disk || diskBlockSize <= 0) return;
  std::set<int64_t> backups;
  std::set<int64_t> dataStarts;
  for (const TFATListEntry& e : FBootList) {
    if (e.offset < 0 || backups.count(e.offset / diskBlockSize)) continue;
    auto v = std::make_unique<TFATVolume>(disk, engine->FScanParams.get());
    // A FAT32 backup boot sector whose volume lost its first sector describes
    // that volume, which starts its backup number of sectors earlier: the
    // volume is mounted there from the backup's bytes.
    uint8_t boot[TFATBootSector::kSize];
    int64_t start = e.offset;
    if (disk->read(e.offset, sizeof boot, boot) && isLoneFat32Backup(disk, boot, e.offset)) {
      const TFATBootSector bs = TFATBootSector::decode(boot);
      start = e.offset - static_cast<int64_t>(bs.backupBootSector) * bs.bytesPerSector;
      v->useBootSectorCopy(boot);
      logFmt(TLogLevel::INFO, "FAT32 backup boot sector at block %d: its volume starts at block %d",
             e.offset / diskBlockSize, start / diskBlockSize);
    }
    v->setDiskOffset(start);
    if (v->DiskOffset != start || !v->mount(false, true) || !v->fat() || v->allocBlockSize <= 0 ||
        v->allocBlockSize % diskBlockSize != 0)
      continue;
    if (v->bootBCopyLoc() > e.offset / diskBlockSize) backups.insert(v->bootBCopyLoc());
    // The table must start where the boot sector puts it: a backup boot
    // sector read as a volume of its own puts it a few sectors off.
    uint8_t table[512];
    if (!disk->read(v->DiskOffset + v->fat()->fatOfs, sizeof table, table) || !looksLikeFatStart(table, sizeof table)) {
      logFmt(TLogLevel::DEBUG, "FAT boot sector at block %d: no table where it says", e.offset / diskBlockSize);
      continue;
    }
    if (!dataStarts.insert(v->DiskOffset + v->volDataOfs()).second) continue;
    logFmt(TLogLevel::INFO, "FAT boot sector at block %d: data area at %d, cluster size %d", e.offset / diskBlockSize,
           v->DiskOffset + v->volDataOfs(), v->allocBlockSize);
    bootVolumes_.push_back(std::move(v));
  }
}

void TFATAnalyser::addBootVolumes(std::vector<TRebuilt>& volumes, std::map<int64_t, size_t>& volumeAt,
                                  const std::vector<bool>& assigned) {
  TDisk* disk = engine->FDisk.get();
  const int64_t diskBlockSize = disk ? disk->getBlockSize() : 0;
  if (diskBlockSize <= 0) return;
  for (auto& b : bootVolumes_) {
    const int64_t dataStart = (b->DiskOffset + b->volDataOfs()) / diskBlockSize;
    const int64_t spc = b->allocBlockSize / diskBlockSize;
    if (volumeAt.count(dataStart)) continue;
    // The volume's extent on the disk; its root directory of FAT12/16 lies before the data area.
    const int64_t first = (b->DiskOffset + b->rootDirOfs()) / diskBlockSize;
    const int64_t last = dataStart + static_cast<int64_t>(b->clusterCount()) * spc;
    bool holds = false;
    for (size_t i = 0; i < FDirList.size() && !holds; ++i) {
      const TFATDir* d = FDirList[i].get();
      // Blocks with no "." entry were set aside as orphans; they count as well.
      if ((assigned[i] && d->cluster >= 2) || d->position < first || d->position >= last) continue;
      // A folder start lies on the volume's grid; a block with no "." entry anywhere in it.
      holds = d->cluster < 2 || d->position - (static_cast<int64_t>(d->cluster) - 2) * spc == dataStart;
    }
    if (!holds) continue;
    logFmt(TLogLevel::INFO, "FAT volume of the boot sector at block %d holds found folders",
           b->DiskOffset / diskBlockSize);
    if (!createRebuiltVolume(volumes, spc, dataStart)) return;
    volumeAt[dataStart] = volumes.size() - 1;
  }
}

TFATVolume* TFATAnalyser::createRebuiltVolume(std::vector<TRebuilt>& volumes, int64_t spc, int64_t dataStartBlock) {
  TVolume* added = engine->addVolume(fsFAT, nullptr);
  auto* volume = dynamic_cast<TFATVolume*>(added);
  if (!volume) return nullptr;
  volume->setFlag(flag_fsreconstructed, true);
  const int64_t diskBlockSize = volume->disk ? volume->disk->getBlockSize() : 512;
  volume->setVolDataOfs(dataStartBlock * diskBlockSize);
  volume->setAllocBlockSize(static_cast<int32_t>(diskBlockSize * spc));
  volume->parseDeleted = parseDeleted;
  if (TFATVolume* a = matchingAnalysisVolume(*volume)) {
    // The mounted volume the scan ran on has this data area: its root directory
    // is this one's, so that the live files can be found for the reverse table.
    volume->setRootDir(a->rootDirCluster(), a->rootDirCluster() ? 0 : a->DiskOffset + a->rootDirOfs());
  }
  volume->mountFAT(false, true, true);
  // A volume whose boot sector was found is named by its first block.
  int64_t nameBlock = dataStartBlock;
  for (auto& b : bootVolumes_)
    if (b.get() == matchingAnalysisVolume(*volume)) nameBlock = b->DiskOffset / diskBlockSize;
  if (TVolumeItem* root = volume->RootItem()) {
    root->Name = Format("FAT volume at block %d", nameBlock);
    root->setStatus(TVolumeItemStatus::IS_FS_ROOT | TVolumeItemStatus::LOST, true);
  }
  volume->Name = Format("FAT volume at block %d", nameBlock);
  engine->fireItemChangedEvent(engine->getRootItem());
  volumes.push_back({dataStartBlock, spc, volume, {}});
  return volume;
}

void TFATAnalyser::assignOrphanDirs(std::vector<TFATDir*>& orphans, std::vector<TRebuilt>& volumes) {
  if (volumes.empty() && !orphans.empty()) {
    auto* v = dynamic_cast<TFATVolume*>(engine->FVolume.get());
    const int64_t diskBlockSize = engine->FDisk ? engine->FDisk->getBlockSize() : 512;
    if (v && v->sectorSizeField() != 0 && diskBlockSize > 0 && v->allocBlockSize > 0 &&
        v->allocBlockSize % diskBlockSize == 0) {
      // Counted in the scanned disk's blocks, where the rebuilt volume lives.
      createRebuiltVolume(volumes, v->allocBlockSize / diskBlockSize, (v->DiskOffset + v->volDataOfs()) / diskBlockSize);
    } else {
      // Directory-looking blocks alone, with no boot sector and no volume of
      // their own: text or other data that happens to read as entries.
      logFmt(TLogLevel::DEBUG, "%d directory blocks without a volume left out", static_cast<int64_t>(orphans.size()));
    }
  }
  // Each orphan goes to the volume whose area starts nearest before it. A
  // FAT12/16 root directory lies right before the data area and may be far
  // longer than the lead: the analysis volume gives its real length.
  std::set<int64_t> orphanBlocks;
  {
    const int64_t diskBlockSize = engine->FDisk ? engine->FDisk->getBlockSize() : 512;
    const int64_t span = diskBlockSize > 0 ? std::max<int64_t>(1, engine->scanEngineBlockSize / diskBlockSize) : 1;
    for (const TFATDir* o : orphans)
      for (int64_t b = 0; b < span; ++b) orphanBlocks.insert(o->position + b);
  }
  std::map<int64_t, TRebuilt*> byStart;
  for (TRebuilt& r : volumes) {
    int64_t lead = kOrphanLeadBytes;
    if (TFATVolume* a = matchingAnalysisVolume(*r.volume))
      lead = std::max<int64_t>(lead, a->rootDirSize());
    else
      lead = std::max<int64_t>(lead, unknownRootLead(*r.volume, orphanBlocks));
    byStart.emplace(r.volume->volDataOfs() - lead, &r);  // the first of equal starts wins
  }
  for (size_t k = 0; k < orphans.size(); ++k) {
    TFATDir* orphan = orphans[k];
    const int64_t blockSize = engine->FDisk ? engine->FDisk->getBlockSize() : 512;
    auto it = byStart.upper_bound(orphan->position * blockSize);
    if (it == byStart.begin()) {
      logFmt(TLogLevel::DEBUG, "could not assign orphaned item index: %d", static_cast<int64_t>(k));
      continue;
    }
    std::prev(it)->second->dirs.push_back(orphan);
  }
}

// A FAT12/16 root folder lies right before the data area: its blocks in use
// (found by the scan as folder blocks without a "." entry), then the zeros of
// its unused entries. Without a boot sector its size is unknown: the lead
// reaches back over such blocks to the earliest found one, and stops at the
// first block that is neither (a table, or another volume's data).
int64_t TFATAnalyser::unknownRootLead(const TFATVolume& volume, const std::set<int64_t>& orphanBlocks) {
  TDisk* disk = engine->FDisk.get();
  const int64_t blockSize = disk ? disk->getBlockSize() : 0;
  if (blockSize <= 0 || orphanBlocks.empty()) return 0;
  const int64_t dataBlock = (volume.DiskOffset + volume.volDataOfs()) / blockSize;
  const int64_t most = kMostRootBytes / blockSize + 1;
  std::vector<uint8_t> buffer(static_cast<size_t>(blockSize));
  int64_t rootStart = dataBlock;
  for (int64_t b = dataBlock - 1; b >= 0 && dataBlock - b <= most; --b) {
    if (orphanBlocks.count(b)) {
      rootStart = b;
      continue;
    }
    if (!disk->read(b * blockSize, static_cast<int32_t>(blockSize), buffer.data()) ||
        std::any_of(buffer.begin(), buffer.end(), [](uint8_t v) { return v != 0; }))
      break;
  }
  return (dataBlock - rootStart) * blockSize;
}

void TFATAnalyser::orphanedDirList() {
  logFmt(TLogLevel::DEBUG, "comparing %d items...", static_cast<int64_t>(FDirList.size()));
  struct TClear {
    std::vector<std::unique_ptr<TFATDir>>& list;
    ~TClear() { list.clear(); }  // the items the scan parsed go with their directories
  } clearAtEnd{FDirList};

  mountFoundBootVolumes();
  std::vector<TRebuilt> volumes;
  std::vector<TFATDir*> orphans;
  const size_t n = FDirList.size();
  std::vector<bool> assigned(n, false);
  const int64_t diskBlockSize = engine->FDisk ? engine->FDisk->getBlockSize() : 512;
  std::map<int64_t, size_t> volumeAt;  // data start block -> index in volumes
  static constexpr int64_t kSpcs[] = {1, 2, 4, 8, 16, 32, 64, 128};

  // A block found twice (an inline store read next to a scan) counts once:
  // the first found.
  {
    std::vector<std::pair<int64_t, size_t>> positions(n);
    for (size_t i = 0; i < n; ++i) positions[i] = {FDirList[i]->position, i};
    std::sort(positions.begin(), positions.end());
    for (size_t k = 1; k < n; ++k)
      if (positions[k].first == positions[k - 1].first) assigned[positions[k].second] = true;
  }
  // Two folders belong to one volume when their positions and clusters grow
  // in step: both lie on the grid of the same data start for one cluster size.
  // The folders are bucketed by the data start each cluster size gives, so
  // that a pair is found without comparing every folder with every other. A
  // bucket is a run of one key in a sorted list, its folders in their order;
  // bucketEnd, at a run's first place, is where the folders still to pair end.
  auto dataStartOf = [](const TFATDir* d, int64_t spc) {
    return d->position - (static_cast<int64_t>(d->cluster) - 2) * spc;
  };
  auto bucketKey = [](int64_t spcIndex, int64_t dataStart) {
    return (static_cast<uint64_t>(dataStart) << 3) ^ static_cast<uint64_t>(spcIndex);
  };
  std::vector<std::pair<uint64_t, size_t>> buckets;
  for (size_t i = 0; i < n; ++i) {
    const TFATDir* d = FDirList[i].get();
    if (assigned[i] || d->cluster < 2) continue;
    for (int64_t s = 0; s < 8; ++s) {
      const int64_t ds = dataStartOf(d, kSpcs[s]);
      if (ds >= 0 && ds < (INT64_C(1) << 60)) buckets.emplace_back(bucketKey(s, ds), i);
    }
  }
  std::sort(buckets.begin(), buckets.end());
  std::vector<size_t> bucketEnd(buckets.size());
  for (size_t k = 0; k < buckets.size();) {
    size_t end = k + 1;
    while (end < buckets.size() && buckets[end].first == buckets[k].first) ++end;
    bucketEnd[k] = end;
    k = end;
  }
  auto volumeFor = [&](int64_t spc, int64_t dataStart) -> TRebuilt* {
    if (auto it = volumeAt.find(dataStart); it != volumeAt.end()) return &volumes[it->second];
    logFmt(TLogLevel::INFO, "new FAT volume detected: dirfirstDataBlk=%d/ofs=%d (relative to analyseVolume start)",
           dataStart, dataStart * diskBlockSize);
    if (!createRebuiltVolume(volumes, spc, dataStart)) return nullptr;
    volumeAt[dataStart] = volumes.size() - 1;
    return &volumes.back();
  };

  std::vector<std::pair<size_t, int64_t>> matches;
  bool noVolumes = false;  // the engine takes no volume: pairing would only fail again
  for (size_t i = 0; i < n; ++i) {
    if (assigned[i]) continue;
    TFATDir* a = FDirList[i].get();
    if (a->cluster == 0) {
      orphans.push_back(a);
      assigned[i] = true;
      continue;
    }
    if (a->cluster < 2 || noVolumes) continue;
    matches.clear();
    for (int64_t s = 0; s < 8; ++s) {
      const int64_t ds = dataStartOf(a, kSpcs[s]);
      if (ds < 0) continue;
      const std::pair<uint64_t, size_t> first{bucketKey(s, ds), 0};
      const auto it = std::lower_bound(buckets.begin(), buckets.end(), first);
      if (it == buckets.end() || it->first != first.first) continue;
      // Folders before this one or already placed never pair again.
      const size_t begin = static_cast<size_t>(it - buckets.begin());
      const auto live = std::remove_if(it, buckets.begin() + static_cast<ptrdiff_t>(bucketEnd[begin]),
                                       [&](const auto& e) { return e.second <= i || assigned[e.second]; });
      bucketEnd[begin] = static_cast<size_t>(live - buckets.begin());
      for (auto e = it; e != live; ++e) {
        const TFATDir* other = FDirList[e->second].get();
        if (other->cluster != a->cluster && dataStartOf(other, kSpcs[s]) == ds) matches.push_back({e->second, kSpcs[s]});
      }
    }
    std::sort(matches.begin(), matches.end());
    for (const auto& [j, spc] : matches) {
      if (assigned[j]) continue;
      TRebuilt* r = volumeFor(spc, dataStartOf(a, spc));
      if (!r) {
        noVolumes = true;
        break;
      }
      if (!assigned[i]) {
        r->dirs.push_back(a);
        assigned[i] = true;
      }
      r->dirs.push_back(FDirList[j].get());
      assigned[j] = true;
    }
  }
  logFmt(TLogLevel::DEBUG, "orphanedDirList: %d", static_cast<int64_t>(orphans.size()));
  addBootVolumes(volumes, volumeAt, assigned);
  assignOrphanDirs(orphans, volumes);
  // A folder that paired with none but lies exactly on the grid of a volume
  // (a volume with a single folder besides its root) belongs to it.
  for (size_t i = 0; i < n; ++i) {
    TFATDir* d = FDirList[i].get();
    if (assigned[i] || d->cluster < 2) continue;
    for (TRebuilt& r : volumes)
      if (dataStartOf(d, r.spc) == r.dataStartBlock) {
        r.dirs.push_back(d);
        assigned[i] = true;
        break;
      }
  }

  for (TRebuilt& r : volumes) {
    TFATVolume* volume = r.volume;
    logFmt(TLogLevel::INFO, "processing volume %s", volume->Name);
    // The nearest FAT copy before the data area.
    const TFATListEntry* best = nullptr;
    for (const TFATListEntry& e : FFatList) {
      const int64_t distance = volume->volDataOfs() - e.offset;
      if (distance > 0 && (!best || distance < volume->volDataOfs() - best->offset)) best = &e;
    }
    if (best) {
      volume->setFAT(std::make_unique<TFAT>(volume, 1, 0, best->offset, best->type));
      volume->fat()->dumpToLog();
      logFmt(TLogLevel::INFO, "FAT at %d (type=%s) assigned to volume %s", best->offset, FatTypeName(best->type),
             volume->Name);
    } else if (TFATVolume* a = matchingAnalysisVolume(*volume)) {
      // No copy was recognised, but the mounted volume the scan ran on has the
      // same data area: its table describes this one.
      const TFAT* t = a->fat();
      volume->setFAT(std::make_unique<TFAT>(volume, t->fatCount, t->fatSize, a->DiskOffset + t->fatOfs, t->fatType));
      volume->fat()->dumpToLog();
      logFmt(TLogLevel::INFO, "FAT at %d (type=%s) assigned to volume %s", a->DiskOffset + t->fatOfs,
             FatTypeName(t->fatType), volume->Name);
    } else if (const TFATVolume* host = enclosingMountedVolume(*volume)) {
      // Folder clusters a resizer copied and left behind: they lie on the grid
      // of the volume's layout before the resize, whose table it overwrote.
      // Nothing of the mounted volume is damaged.
      logFmt(TLogLevel::INFO,
             "no FAT for volume %s: its data area lies inside the mounted volume at disk offset %d (folders of an "
             "earlier layout); its files are read as contiguous",
             volume->Name, host->DiskOffset);
    } else {
      logFmt(TLogLevel::ERROR, "could not assign FAT to volume %s", volume->Name);
    }
    std::vector<std::unique_ptr<TFolderPlan>> plans;
    planFolders(r, plans);
    linkVolumeItems(volume, plans);
    engine->fireItemChangedEvent(engine->getRootItem());
  }
}

void TFATAnalyser::planFolders(TRebuilt& r, std::vector<std::unique_ptr<TFolderPlan>>& plans) {
  TFATVolume* v = r.volume;
  const int64_t diskBlockSize = v->disk ? v->disk->getBlockSize() : 512;
  TGrid g;
  g.volume = v;
  g.fat = v->fat();
  g.dataOfs = v->volDataOfs();
  g.clusterSize = v->allocBlockSize;
  if (g.clusterSize < kFatDirEntrySize || g.clusterSize > kMaxFolderBytes || diskBlockSize <= 0) return;
  {
    int64_t last = v->disk ? (v->disk->getSize() - g.dataOfs) / g.clusterSize + 1 : kMaxFatCluster;
    if (v->clusterCount() > 0) last = std::min<int64_t>(last, static_cast<int64_t>(v->clusterCount()) + 1);
    g.maxCluster = static_cast<uint32_t>(std::clamp<int64_t>(last, 0, kMaxFatCluster));
  }

  // Where the scan found directory blocks: clusters of the data area, folders
  // found off this grid, and blocks before the data area (a FAT12/16 root).
  std::set<uint32_t> found;
  std::vector<TFATDir*> offGrid;
  int64_t firstBeforeData = -1;
  // A block with no "." entry found inside a cluster, not at its start,
  // stands for its cluster when the cluster's entries, read from the start,
  // run on to it: a later sector of a folder's cluster, found on its own
  // when an entry before it is damaged. An end entry before the block means
  // the cluster lists nothing of it: file bytes (a photo's) that happen to
  // read as an entry, which made an empty lost folder named after the
  // cluster. A cluster that does not read whole is not judged: the zeros of
  // an unreadable sector are no end entry.
  std::map<uint32_t, int64_t> entryBytes;  // cluster -> bytes of entries before its first end entry
  auto listingReaches = [&](uint32_t k, int64_t ofs) {
    auto it = entryBytes.find(k);
    if (it == entryBytes.end()) {
      std::vector<uint8_t> cluster;
      const int64_t unreadBefore = UnreadBytesOnThisThread();
      int64_t n = g.clusterSize;
      if (g.read(k, cluster) && UnreadBytesOnThisThread() == unreadBefore) {
        n = 0;
        while (n + kFatDirEntrySize <= g.clusterSize && cluster[static_cast<size_t>(n)] != 0x00) n += kFatDirEntrySize;
      }
      it = entryBytes.emplace(k, n).first;
    }
    return ofs - g.offsetOf(k) <= it->second;
  };
  for (TFATDir* d : r.dirs) {
    const int64_t ofs = d->position * diskBlockSize;
    uint32_t k = 0;
    if (ofs < g.dataOfs) {
      if (firstBeforeData < 0 || ofs < firstBeforeData) firstBeforeData = ofs;
    } else if (g.clusterAt(ofs, k)) {
      if (d->cluster >= 2 && g.offsetOf(k) != ofs) {
        offGrid.push_back(d);
      } else if (d->cluster < 2 && g.offsetOf(k) != ofs && !listingReaches(k, ofs)) {
        logFmt(TLogLevel::DEBUG, "directory block at %d lies past the end of the entries of cluster %d: not a folder",
               d->position, k);
      } else {
        found.insert(k);
      }
    }
  }

  // Folder starts (a "." entry) and later clusters. Of several clusters that
  // name the same folder (copies), the one at its own place wins, else the first.
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> heads;  // "." cluster -> (cluster holding it, "..")
  std::set<uint32_t> claimed;  // clusters that belong to a folder; a folder's start never continues another
  std::vector<uint32_t> later;
  // Later clusters by the cluster their first entry points at.
  std::multimap<uint32_t, uint32_t> byFirstEntry;
  std::vector<uint8_t> bytes;
  for (uint32_t k : found) {
    if (!g.read(k, bytes)) continue;
    uint32_t dot = 0, dotDot = 0;
    if (!startsFolder(bytes, dot, dotDot)) {
      later.push_back(k);
      const auto entries = entryClusters(bytes, g.clusterSize);
      if (!entries.empty()) byFirstEntry.emplace(entries.front().first, k);
      continue;
    }
    claimed.insert(k);
    if (dot < 2) continue;
    auto it = heads.find(dot);
    if (it == heads.end() || (k == dot && it->second.first != dot)) heads[dot] = {k, dotDot};
  }

  auto accept = [&](uint32_t next, std::vector<uint8_t>& b) {
    if (next < 2 || next > g.maxCluster || claimed.count(next) || !g.read(next, b)) return false;
    uint32_t dot = 0, dotDot = 0;
    return !startsFolder(b, dot, dotDot) && isDirCluster(b.data(), g.clusterSize);
  };
  auto take = [&](TFolderPlan& p, uint32_t cluster, const std::vector<uint8_t>& b) {
    claimed.insert(cluster);
    p.extents.push_back({g.offsetOf(cluster), g.clusterSize});
    p.bytes += g.clusterSize;
    p.tail = hasEndEntry(b) ? 0 : cluster;
  };
  // The chain in the volume's table, as far as it leads to clusters that read
  // as the rest of a directory and belong to no other folder.
  // The clusters read while folders are followed, one buffer for all.
  std::vector<uint8_t> b;
  std::vector<uint8_t> last;
  auto followTable = [&](TFolderPlan& p) {
    std::set<uint32_t> seen;
    while (p.tail != 0 && p.bytes + g.clusterSize <= kMaxFolderBytes) {
      if (!g.fat) {
        p.open = true;
        return;
      }
      const uint32_t next = g.fat->getEntry(p.tail);
      const TFatEntryClass cls = fatEntryClass(g.fat->fatType, next);
      if (cls != fecUsed) {
        // The end of the chain ends the folder; a free or bad entry says nothing.
        p.open = cls != fecEOF;
        if (!p.open) p.tail = 0;
        return;
      }
      if (!seen.insert(next).second || !accept(next, b)) {
        p.tail = 0;
        return;
      }
      take(p, next, b);
    }
  };
  // Without the table's word: the cluster that follows the folder's last one
  // on disk, or a later cluster whose first entry goes on where the last
  // entry of the folder's last cluster ends (a writer takes the free clusters
  // in turn for the files it lists and for the folder itself), when it reads
  // as the rest of a directory.
  auto followContiguity = [&](TFolderPlan& p) {
    while (p.open && p.tail != 0 && p.tail < g.maxCluster && p.bytes + g.clusterSize <= kMaxFolderBytes) {
      uint32_t next = p.tail + 1;
      bool found = accept(next, b);
      if (!found && g.read(p.tail, last)) {
        const auto entries = entryClusters(last, g.clusterSize);
        if (entries.empty()) return;
        const uint64_t end = entries.back().first + entries.back().second;
        // The next cluster's first entry starts at that end, or right after
        // it when the folder's cluster itself was taken there.
        for (uint64_t first : {end, end + 1}) {
          if (first > kMaxFatCluster) break;
          auto [from, to] = byFirstEntry.equal_range(static_cast<uint32_t>(first));
          for (auto it = from; it != to && !found; ++it)
            if ((first == end || it->second == end) && accept(it->second, b)) {
              next = it->second;
              found = true;
            }
          if (found) break;
        }
      }
      if (!found) return;
      take(p, next, b);
    }
  };
  auto startAt = [&](TFolderPlan& p, uint32_t cluster) {
    if (!g.read(cluster, bytes)) return false;
    take(p, cluster, bytes);
    return true;
  };

  // The root directory.
  TFATVolume* a = matchingAnalysisVolume(*v);
  if (a && a->rootDirCluster() >= 2 && a->rootDirCluster() <= g.maxCluster) {
    auto p = std::make_unique<TFolderPlan>();
    p->kind = TFolderPlan::root;
    p->cluster = a->rootDirCluster();
    claimed.erase(p->cluster);
    if (startAt(*p, p->cluster)) plans.push_back(std::move(p));
  } else if (a && a->rootDirCluster() == 0 && a->rootDirSize() > 0) {
    auto p = std::make_unique<TFolderPlan>();
    p->kind = TFolderPlan::root;
    p->bytes = std::min<int64_t>(a->rootDirSize(), kMaxFolderBytes);
    p->extents.push_back({a->DiskOffset + a->rootDirOfs(), p->bytes});
    plans.push_back(std::move(p));
  } else if (!a && firstBeforeData >= 0) {
    // Directory blocks right before the data area: the root directory of a FAT12/16 volume.
    auto p = std::make_unique<TFolderPlan>();
    p->kind = TFolderPlan::root;
    p->bytes = std::min<int64_t>(g.dataOfs - firstBeforeData, kMaxFolderBytes);
    p->bytes -= p->bytes % kFatDirEntrySize;
    p->extents.push_back({g.dataOfs - p->bytes, p->bytes});
    if (p->bytes > 0) plans.push_back(std::move(p));
  }

  // The found folders: first every chain the table gives, then, where it
  // says nothing (a deleted folder, a cleared table), the clusters that follow.
  for (const auto& [dot, at] : heads) {
    auto p = std::make_unique<TFolderPlan>();
    p->cluster = dot;
    p->parent = at.second;
    claimed.erase(at.first);
    if (!startAt(*p, at.first)) continue;
    // A copy away from its own place has no chain in the table.
    if (at.first != dot) p->open = p->tail != 0;
    plans.push_back(std::move(p));
  }
  for (TFATDir* d : offGrid) {
    if (heads.count(d->cluster)) continue;  // a copy of a folder found at its place
    auto p = std::make_unique<TFolderPlan>();
    p->cluster = d->cluster;
    p->parent = d->parentCluster;
    p->bytes = g.clusterSize;
    p->extents.push_back({d->position * diskBlockSize, g.clusterSize});
    heads[d->cluster] = {0, d->parentCluster};
    plans.push_back(std::move(p));
  }
  for (auto& p : plans)
    if (!p->open) followTable(*p);
  for (auto& p : plans) followContiguity(*p);

  // Later clusters no folder claims: each run of them is a lost folder named
  // after its first cluster. A run starts at a cluster no other one leads to.
  std::vector<uint32_t> loose;
  for (uint32_t k : later)
    if (!claimed.count(k)) loose.push_back(k);
  const std::set<uint32_t> looseSet(loose.begin(), loose.end());
  std::set<uint32_t> ledTo;
  for (uint32_t k : loose) {
    uint32_t next = k + 1;
    if (g.fat) {
      const uint32_t e = g.fat->getEntry(k);
      const TFatEntryClass cls = fatEntryClass(g.fat->fatType, e);
      if (cls == fecUsed) next = e;
      if (cls == fecEOF) next = 0;
    }
    if (next != k && looseSet.count(next)) ledTo.insert(next);
  }
  std::stable_partition(loose.begin(), loose.end(), [&](uint32_t k) { return !ledTo.count(k); });
  for (uint32_t k : loose) {
    if (claimed.count(k)) continue;
    auto p = std::make_unique<TFolderPlan>();
    p->kind = TFolderPlan::lostRun;
    p->cluster = k;
    if (!startAt(*p, k)) continue;
    followTable(*p);
    followContiguity(*p);
    plans.push_back(std::move(p));
  }

  // Each folder's entries read as one directory.
  // One buffer for all, taken back from each parser.
  std::vector<uint8_t> all;
  for (auto& p : plans) {
    all.clear();
    all.reserve(static_cast<size_t>(p->bytes));
    for (const auto& [ofs, length] : p->extents) {
      // Each extent read in place at the end, zeros where it cannot be read.
      const size_t at = all.size();
      all.resize(at + static_cast<size_t>(length), 0);
      v->read(all.data() + at, length, ofs);
    }
    TFATDirParser parser(v, std::move(all), parseDeleted);
    p->items.reserve(p->items.size() + parser.records.size());
    for (auto& rec : parser.records) {
      if (!rec.item) continue;
      if (p->kind == TFolderPlan::lostRun) rec.item->dirCluster = p->cluster;
      p->items.push_back(std::move(rec.item));
    }
    all = std::move(parser.buffer);
  }
}

void TFATAnalyser::linkVolumeItems(TFATVolume* volume, std::vector<std::unique_ptr<TFolderPlan>>& plans) {
  std::map<uint32_t, TVolumeItem*> folderMap;
  std::map<uint32_t, TFATVolumeItem*> fileMap;
  std::map<uint32_t, TFolderPlan*> planOf;
  uint32_t rootCluster = 0;
  std::vector<TLinkItem> items;
  for (auto& p : plans) {
    if (p->kind == TFolderPlan::folder) planOf.emplace(p->cluster, p.get());
    if (p->kind == TFolderPlan::root) rootCluster = p->cluster;
  }
  for (auto& p : plans)
    for (auto& child : p->items) {
      TFATVolumeItem* item = child.get();
      if (item->isContainer()) {
        if (folderMap.count(item->firstCluster)) continue;
        folderMap[item->firstCluster] = item;
      } else {
        auto it = fileMap.find(item->firstCluster);
        if (it != fileMap.end() && it->second->size == item->size) continue;
        if (it == fileMap.end()) fileMap[item->firstCluster] = item;
      }
      items.push_back({&child, p.get()});
    }
  dumpFolderMap(items, folderMap);
  if (items.empty()) return;
  logFmt(TLogLevel::INFO, "linking %d items...", static_cast<int64_t>(items.size()));
  engine->fireProgressEvent(false, -1);
  TVolumeItem* root = volume->RootItem();
  auto lock = engine->lockTree();

  auto lostFolder = [&](TVolumeItem* under, uint32_t cluster, uint32_t first) -> TVolumeItem* {
    auto folder = std::make_unique<TFATVolumeItem>(Format("Cluster %d", cluster), true, volume);
    folder->firstCluster = first;
    folder->setStatus(TVolumeItemStatus::LOST, true);
    TVolumeItem* raw = folder.get();
    return under->addChild(std::move(folder)) ? raw : nullptr;
  };
  // Lost folders named after a cluster under the volume's root: the missing
  // parents of found folders and the runs of later clusters no folder claims.
  std::map<uint32_t, TVolumeItem*> lost;
  auto missingParent = [&](uint32_t cluster) -> TVolumeItem* {
    TVolumeItem*& f = lost[cluster];
    if (!f) f = lostFolder(root, cluster, 0);
    return f ? f : root;
  };
  for (auto& p : plans)
    if (p->kind == TFolderPlan::lostRun) p->holder = lost[p->cluster] = lostFolder(root, p->cluster, p->cluster);
  // A found folder whose own entry was not found is "Cluster %d" after its
  // cluster, under its parent: the folder of its ".." cluster, or the lost
  // folder of that missing parent. Parents are followed without recursion;
  // a loop of them ends under the volume's root.
  std::map<uint32_t, TVolumeItem*> unnamed;
  auto holderOf = [&](uint32_t cluster) -> TVolumeItem* {
    std::vector<uint32_t> chain;
    std::set<uint32_t> seen;
    TVolumeItem* top = nullptr;
    for (uint32_t x = cluster;;) {
      if (auto it = folderMap.find(x); it != folderMap.end()) {
        top = it->second;
        break;
      }
      if (auto it = unnamed.find(x); it != unnamed.end()) {
        top = it->second;
        break;
      }
      if (rootCluster != 0 && x == rootCluster) {
        top = root;
        break;
      }
      auto it = planOf.find(x);
      if (it == planOf.end() || x < 2) {
        top = missingParent(x);
        break;
      }
      if (!seen.insert(x).second) {
        top = root;
        break;
      }
      chain.push_back(x);
      x = it->second->parent;
    }
    for (auto c = chain.rbegin(); c != chain.rend(); ++c) {
      TVolumeItem* f = lostFolder(top, *c, *c);
      if (!f) f = lostFolder(root, *c, *c);
      if (auto* fi = dynamic_cast<TFATVolumeItem*>(f)) fi->parentCluster = planOf[*c]->parent;
      unnamed[*c] = f;
      top = f ? f : root;
    }
    return top;
  };
  for (auto& p : plans) {
    if (p->kind == TFolderPlan::root) p->holder = root;
    // An empty folder whose own entry was not found leaves no lost folder behind.
    if (p->kind == TFolderPlan::folder && !p->items.empty()) p->holder = holderOf(p->cluster);
  }

  int64_t nonOrphaned = 0;
  int64_t orphaned = 0;
  std::set<uint32_t> foundFolders;
  for (const auto& [cluster, p] : planOf) foundFolders.insert(cluster);
  for (TLinkItem& link : items) {
    TFATVolumeItem* item = link.slot->get();
    item->setVolume(volume);
    TVolumeItem* parent = link.plan->holder ? link.plan->holder : root;
    if (parent->isInParentChain(item)) parent = root;
    ++(parent->isLost() && parent != root ? orphaned : nonOrphaned);
    // A folder whose own directory the scan found gets its children from that
    // directory here; any other is kept only when its listing shows something.
    const bool keep =
        !item->isContainer() || foundFolders.count(item->firstCluster) != 0 || !item->isEmptyFolder(true);
    if (!keep || !parent->addChild(static_cast<TVolumeItem*>(item))) continue;
    (void)link.slot->release();
    if (parent->isLost()) item->setStatus(TVolumeItemStatus::LOST, true);
  }
  logFmt(TLogLevel::INFO, "nonOrphanedItemCount: %d", nonOrphaned);
  logFmt(TLogLevel::INFO, "orphanedItemCount:    %d", orphaned);
  logFmt(TLogLevel::INFO, "done!");
}

void TFATAnalyser::dumpFolderMap(const std::vector<TLinkItem>& items,
                                 const std::map<uint32_t, TVolumeItem*>& folderMap) {
  TLogger* l = GetLogger();
  if (!l || !l->wants(TLogLevel::DEBUG)) return;
  logFmt(TLogLevel::DEBUG, "---------dumpFolderMap begin---------");
  for (const auto& [cluster, item] : folderMap) logFmt(TLogLevel::DEBUG, "folderMap %d: %s", cluster, item->Name);
  for (const TLinkItem& l : items)
    logFmt(TLogLevel::DEBUG, "parentList %s, cluster: %d", (*l.slot)->Name, l.plan->cluster);
  logFmt(TLogLevel::DEBUG, "---------dumpFolderMap end---------");
}

}  // namespace vantrel
