#include "fs/exfat/exfatanalyser.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <limits>
#include <map>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/jobparams.h"
#include "engine/lostpartitions.h"
#include "engine/recovery.h"
#include "engine/recoverystatistic.h"
#include "engine/scandatamanager.h"
#include "engine/volumes.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/exfat/extlists.h"

namespace vantrel {

namespace {

// Volume flags of this reader: the working volume a scan begins with, and a
// volume the lost-file scan has just made.
constexpr uint64_t volFlagWorkingVolume = 0x20000;
constexpr uint64_t volFlagNewReconstructed = 0x40000;
// Root-heap flags of the visitor: bitmap, label, up-case.
constexpr uint32_t rootHeapBitmap = 1;
constexpr uint32_t rootHeapLabel = 2;
constexpr uint32_t rootHeapUpcase = 4;
constexpr uint32_t rootHeapAll = 7;
constexpr int64_t kMaxProbeClusterSize = 33554432;

// Entry types that may start a run of directory entries.
bool startsTrial(uint8_t type) {
  switch (type) {
    case 0x03:
    case 0x05:
    case 0x40:
    case 0x41:
    case 0x81:
    case 0x82:
    case 0x83:
    case 0x85:
    case 0xC0:
      return true;
    default:
      return false;
  }
}

std::string storeName(const char* name) { return std::string(name).substr(0, 15); }

bool isZeroSector(const uint8_t* data, int64_t size) {
  uint64_t any = 0;
  int64_t i = 0;
  // Every sector of a scan passes here: 32 bytes copied at a time.
  for (; i + 32 <= size; i += 32) {
    uint64_t words[4];
    std::memcpy(words, data + i, 32);
    any |= words[0] | words[1] | words[2] | words[3];
  }
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    any |= word;
  }
  for (; i < size; ++i) any |= data[i];
  return any == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// TExFATLostFileScanVisitor

void TExFATLostFileScanVisitor::noteRootEntry(uint32_t flag) {
  if (parser->rootHeapFlags == 0) parser->RootHeapFirstEntryOfs = parser->fParserDiskOfs;
  parser->rootHeapFlags |= flag;
  if (parser->rootHeapFlags == rootHeapAll) RootHeapFound();
}

void TExFATLostFileScanVisitor::visitVolumeLabel(const std::string& name) {
  // A root whose label entry was the empty one not in use (some writers leave
  // it first, before the bitmap and up-case entries) is named by the label in
  // use its later entries hold.
  TexFATAnalyser::TPendingRoot* pending = analyser->pendingRoot_.get();
  if (pending && !pending->labelInUse && parser->labelInUse) {
    pending->label = name;
    pending->labelOfs = parser->fParserDiskOfs;
    pending->labelInUse = true;
    return;
  }
  label = name;
  labelInUse = parser->labelInUse;
  labelOfs = parser->fParserDiskOfs;
  noteRootEntry(rootHeapLabel);
}

void TExFATLostFileScanVisitor::visitBitmap() {
  bitmapClus = parser->firstCluster;
  bitmapLength = parser->dataLength;
  noteRootEntry(rootHeapBitmap);
}

void TExFATLostFileScanVisitor::visitUpcaseTable(uint32_t) {
  upcaseClus = parser->firstCluster;
  upcaseLength = parser->dataLength;
  noteRootEntry(rootHeapUpcase);
}

void TExFATLostFileScanVisitor::visitFile() {
  TRecovery* engine = analyser->engine;
  if ((parser->attributes & exfatDirectoryAttr) != 0) {
    if (run) run->containers.push_back({parser->firstCluster, parser->entryOffset});
    if (engine && engine->FStatistic) ++engine->FStatistic->TotalFoldersFound;
  } else if (engine && engine->FStatistic) {
    ++engine->FStatistic->TotalFilesFound;
  }
}

void TExFATLostFileScanVisitor::RootHeapFound() {
  TexFATAnalyser& a = *analyser;
  const int64_t rootFirst = parser->RootHeapFirstEntryOfs;
  LogFmt(TLogLevel::INFO,
         "TExFATLostFileScanVisitor.RootHeapFound:  currParserOfs=%d, lastFoundFATOfs=%d, bitmapOfs=%d, bitmapClus=%d, "
         "upcaseOfs=%d, upcaseStartClus=%d, RootHeapFirstEntryOfs=%d",
         parser->fParserDiskOfs, a.FLastFoundFATOfs, a.fBitmapOfs, bitmapClus, a.fUpcaseOfs, upcaseClus, rootFirst);
  const bool bitmapOk = a.fBitmapOfs > 0 && bitmapClus != 0 && a.fBitmapOfs < rootFirst;
  const bool upcaseOk = a.fUpcaseOfs > 0 && upcaseClus != 0 && a.fUpcaseOfs < rootFirst;
  if (!upcaseOk) {
    LogFmt(TLogLevel::ERROR, "TExFATLostFileScanVisitor.RootHeapFound: upcase table invalid => discarding volume");
  } else {
    // The volume switch waits until the trial's parse has ended: the parse
    // reads through the current volume.
    a.pendingRoot_ = std::make_unique<TexFATAnalyser::TPendingRoot>();
    TexFATAnalyser::TPendingRoot& p = *a.pendingRoot_;
    p.rootOfs = rootFirst;
    p.label = label;
    p.labelOfs = labelOfs;
    p.labelInUse = labelInUse;
    p.bitmapClus = bitmapOk ? bitmapClus : 0;
    p.bitmapOfs = bitmapOk ? a.fBitmapOfs : 0;
    p.upcaseClus = upcaseClus;
    p.upcaseOfs = a.fUpcaseOfs;
    p.fatOfs = a.FLastFoundFATOfs;
    if (run) run->flags |= TDirEntriesSeq::seqRootEntries;
  }
  a.fBitmapOfs = 0;
  a.fUpcaseOfs = 0;
  a.fpotentialBitmapOfs = 0;
  a.fBitMapBufCounter = 0;
  a.FLastFoundFATOfs = 0;
  labelOfs = 0;
  bitmapClus = 0;
  upcaseClus = 0;
}

// ---------------------------------------------------------------------------
// TexFATAnalyser

TexFATAnalyser::TexFATAnalyser(TRecovery* engine) : TAbstractAnalyser("TexFATAnalyser", engine) {
  fileSystemKind = fsExFAT;
  superblock = std::make_unique<TExFATSuperBlock>();
}

TexFATAnalyser::~TexFATAnalyser() = default;

std::string TexFATAnalyser::orphanFolderName(TRecovery* engine) { return exfatOrphanFolderName(engine); }

int32_t TexFATAnalyser::GetPreferredAnalyseSize() {
  TVolume* v = engine ? engine->FVolume.get() : nullptr;
  const int32_t size = v ? v->getAllocBlockSize() : 512;
  // A cluster may be 32 MiB: the engine's data block stays small all the
  // same, since the analyser works sector by sector and reads on where it must.
  return std::clamp<int32_t>(size, 512, kMaxPreferredAnalyseSize);
}

std::unique_ptr<TExFATVolume> TexFATAnalyser::newVolume() {
  TDisk* disk = engine->FDisk.get();
  auto v = std::make_unique<TExFATVolume>(disk, engine->FScanParams.get(), engine);
  if (disk) v->superBlock->setDisk(disk);
  return v;
}

void TexFATAnalyser::ScanBegin() {
  fNextOfsToAnalyse = 0;
  FLastFoundFATOfs = 0;
  fUpcaseOfs = 0;
  fBitmapOfs = 0;
  fpotentialBitmapOfs = 0;
  fBitMapBufCounter = 0;
  fLastSequenceOfs = 0;
  trialCount = 0;
  trialDiskBytes = 0;
  foundBootOfs_.clear();
  bootGeometries_.clear();
  pendingRoot_.reset();
  const int64_t size = engine->FDisk ? engine->FDisk->getSize() : 0;
  fMaxFatSize = (size >> 12) * 4;
  fMinBitmapSize = 1024;
  fMaxBitmapSize = size >> 15;
  fFoundVolumes.clear();
  fCurrentVol.reset();
  if (engine->FScanType == scanLostVolumes) {
    FPartitionList = std::make_unique<TPartitionList_With_Streamer>(nullptr);
    return;
  }
  FPartitionList.reset();
  if (engine->FScanType != scanDeletedFiles && engine->FScanType != scanLostFiles) return;
  auto v = newVolume();
  if (engine->FVolume) v->setDiskOffset(engine->FVolume->DiskOffset);
  v->setFlag(volFlagWorkingVolume, true);
  if (!v->mount(true, true)) {
    v->Name = "exFAT_" + engine->translate("Lost");
    v->setRootItem(std::make_unique<TExFATVolumeItem>(v->Name, true, 0, 0, v.get()));
  }
  if (TVolumeItem* root = v->RootItem()) root->setStatus(TVolumeItemStatus::IS_FS_ROOT | TVolumeItemStatus::LOST, true);
  fCurrentVol = std::move(v);
}

void TexFATAnalyser::scan() {
  const TDataBlock* block = engine->FDataBlock.get();
  const int64_t valid = block && block->data() ? block->getSize() : 0;
  const int64_t blockSize = engine->scanEngineBlockSize;
  if (valid < 512 || blockSize < 512) {
    logFmt(TLogLevel::DEBUG, "buf too small! nothing to do!");
    return;
  }
  const TScanType type = engine->FScanType;
  if (type != scanLostVolumes && type != scanDeletedFiles && type != scanLostFiles) return;
  const uint8_t* data = block->data();
  const int64_t sector = std::max<int64_t>(engine->FDisk ? engine->FDisk->getBlockSize() : 512, 512);
  // Every sector of the scan block, whatever size the block has.
  const int64_t length = std::min(blockSize, valid);
  for (int64_t pos = 0; pos + sector <= length; pos += sector) {
    const int64_t ofs = engine->scanDiskOfs + pos;
    currentOfs_ = ofs;
    if (type == scanLostVolumes)
      examineBootSector(data + pos, valid - pos, ofs);
    else
      examineSector(data + pos, sector, valid - pos, ofs);
  }
}

// A zero sector ends a run of bitmap-like sectors; once none is open, zeros change nothing.
bool TexFATAnalyser::ignoresZeroBlock() {
  const TScanType type = engine->FScanType;
  if (type != scanDeletedFiles && type != scanLostFiles) return true;
  return fBitMapBufCounter == 0 && fpotentialBitmapOfs == 0;
}

bool TexFATAnalyser::isExFATBootSector(const uint8_t* data, int64_t valid) {
  try {
    superblock->loadFromBuffer(data, valid);
    return valid >= TExFATSuperBlock::kBootSectorSize && superblock->isValidBootSector();
  } catch (...) {
    return false;
  }
}

void TexFATAnalyser::examineBootSector(const uint8_t* data, int64_t valid, int64_t ofs) {
  if (!isExFATBootSector(data, valid)) return;
  // The backup boot region repeats the boot sector twelve sectors on.
  if (foundBootOfs_.count(ofs - (kExFATBackupBootSectors << superblock->blockbits))) {
    logFmt(TLogLevel::DEBUG, "backup boot sector at %d of a volume already added", ofs);
    return;
  }
  TDisk* source = engine->FDisk.get();
  const int64_t diskBlock = source ? source->getBlockSize() : 0;
  if (!source || diskBlock <= 0 || ofs % diskBlock != 0) return;
  auto mountAt = [&](int64_t at) -> std::unique_ptr<TExFATVolume> {
    auto v = std::make_unique<TExFATVolume>(source, engine->FScanParams.get(), engine);
    v->setDiskOffset(at);
    if (v->DiskOffset != at || !v->mount(true, true)) return nullptr;
    return v;
  };
  // A root directory that names the allocation bitmap and the up-case table
  // tells where the volume really starts.
  auto rootFound = [](const TExFATVolume* v) { return v && v->bitmapClus != 0 && v->upcaseClus != 0; };
  std::unique_ptr<TExFATVolume> volume = mountAt(ofs);
  const int64_t sectorSize = int64_t{1} << superblock->blockbits;
  const int64_t backupLead = kExFATBackupBootSectors * sectorSize;
  if (!rootFound(volume.get()) && ofs >= backupLead && exfatBootRegionChecksumValid(source, ofs, sectorSize)) {
    // A backup boot region found on its own: the volume starts twelve sectors
    // before it (its main boot sector, unusable, was not found there).
    std::unique_ptr<TExFATVolume> shifted = mountAt(ofs - backupLead);
    if (rootFound(shifted.get())) {
      logFmt(TLogLevel::INFO, "boot region at %d is the backup of the exFAT volume at %d", ofs, ofs - backupLead);
      volume = std::move(shifted);
      ofs -= backupLead;
    }
  }
  if (!volume) return;
  const TExFATSuperBlock& sb = *volume->superBlock;
  // The volume's length is VolumeLength in its own sectors, converted to disk
  // blocks; a volume that claims more than the disk holds ends with the disk.
  const int64_t first = ofs / diskBlock;
  const int64_t diskBlocks = source->getBlockCount();
  int64_t blocks = 0;
  const uint64_t length = static_cast<uint64_t>(sb.blockcount);
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) >> sb.blockbits;
  if (sb.blockcount > 0 && length <= limit) blocks = static_cast<int64_t>((length << sb.blockbits) / diskBlock);
  if (blocks <= 0) {
    logFmt(TLogLevel::WARNING, "exFAT volume at %d gives no usable length (%d sectors); not added", ofs, sb.blockcount);
    return;
  }
  int64_t last = first + blocks - 1;
  if (last >= diskBlocks) {
    logFmt(TLogLevel::WARNING, "exFAT volume at block %d is longer (%d blocks) than the disk: cut at its end", first,
           blocks);
    last = diskBlocks - 1;
  }
  // Its backup boot region is known whether the volume is added now or the table lists it.
  foundBootOfs_.insert(ofs);
  addLostPartition(*this, volume->Name, first, last, FPartitionList.get());
}

int64_t TexFATAnalyser::findFAT(const uint8_t* data, int64_t size, int64_t blockOffset) {
  if (!data || size < 512) return -1;
  if (Get32(data) != 0xFFFFFFF8u || Get32(data + 4) != 0xFFFFFFFFu) return -1;
  const uint32_t third = Get32(data + 8);
  if (third != 3 && third != 0xFFFFFFFFu) return -1;
  const int64_t entries = size / 4;
  int64_t freePairs = 0;
  int64_t consecutive = 0;
  bool chainEnd = false;
  for (int64_t i = 5; i + 1 < entries; ++i) {
    const uint32_t a = Get32(data + 4 * i);
    const uint32_t b = Get32(data + 4 * (i + 1));
    if (a == 0 && b == 0) {
      ++freePairs;
    } else if (a == 0xFFFFFFFFu || a == 0xFFFFFFF7u) {
      chainEnd = true;
    } else if (b == a + 1) {
      ++consecutive;
    }
  }
  const double n = static_cast<double>(entries - 1);
  if (static_cast<double>(freePairs) >= 0.1 * n || static_cast<double>(consecutive) > 0.1 * n || chainEnd)
    return blockOffset;
  return -1;
}

int64_t TexFATAnalyser::countFFBytes(const uint8_t* data, int64_t valid) {
  // Every sector of a scan is counted: 32 bytes at a time, a dword of all
  // ones counted by arithmetic (its complement is zero) rather than compared.
  auto zeroDword = [](uint64_t v) { return 1 - ((v + 0xFFFFFFFFu) >> 32); };  // v below 2^32
  int64_t words = 0;
  int64_t i = 0;
  for (; i + 32 <= valid; i += 32) {
    uint64_t w[4];
    std::memcpy(w, data + i, 32);
    for (uint64_t x : w) words += static_cast<int64_t>(zeroDword(~x & 0xFFFFFFFFu) + zeroDword(~x >> 32));
  }
  for (; i + 8 <= valid; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    w = ~w;
    words += static_cast<int64_t>(zeroDword(w & 0xFFFFFFFFu) + zeroDword(w >> 32));
  }
  if (i + 4 <= valid && Get32(data + i) == 0xFFFFFFFFu) ++words;
  return 4 * words;
}

bool TexFATAnalyser::isUpcaseTable(const uint8_t* data, int64_t size) {
  if (!data || size < 512) return false;
  bool plain = true;
  for (int i = 0; i <= 122 && plain; ++i) {
    const uint16_t v = Get16(data + 2 * i);
    plain = i < 97 ? v == i : v == i - 32;
  }
  if (plain) return true;
  static const uint16_t compressedStart[2] = {0xFFFF, 0x0061};
  if (Get16(data) != compressedStart[0] || Get16(data + 2) != compressedStart[1]) return false;
  for (int i = 0; i < 26; ++i)
    if (Get16(data + 4 + 2 * i) != 0x41 + i) return false;
  return Get16(data + 56) == 0xFFFF && Get16(data + 58) == 0x0005;
}

void TexFATAnalyser::noteBootSector(const uint8_t* data, int64_t size, int64_t ofs) {
  TExFATSuperBlock sb;
  sb.loadFromBuffer(data, size);
  if (!sb.isValidBootSector() || sb.ClusterSize == 0 || sb.rootdircluster < 2) return;
  const int64_t root = (sb.clusterblockstart << sb.blockbits) + (sb.rootdircluster - 2) * int64_t{sb.ClusterSize};
  bootGeometries_.push_back({ofs + root, sb.ClusterSize});
  // The sector may be the backup, twelve sectors into the volume.
  const int64_t backupLead = kExFATBackupBootSectors << sb.blockbits;
  if (ofs >= backupLead) bootGeometries_.push_back({ofs - backupLead + root, sb.ClusterSize});
}

void TexFATAnalyser::examineSector(const uint8_t* data, int64_t sectorSize, int64_t dataSize, int64_t ofs) {
  // A rebuilt volume whose clusters nothing else gives takes the size the
  // boot sector placing its root says.
  if (sectorSize >= TExFATSuperBlock::kBootSectorSize && std::memcmp(data + 3, "EXFAT   ", 8) == 0)
    noteBootSector(data, sectorSize, ofs);
  if (ofs + sectorSize <= fNextOfsToAnalyse) return;
  // A sector of zeros (most of an unused disk) holds no table, bitmap, up-case
  // table or directory entry: it only ends a run of bitmap-like sectors.
  const bool zero = isZeroSector(data, sectorSize);
  if (ofs >= fNextOfsToAnalyse) {
    const int64_t fat = zero ? -1 : findFAT(data, sectorSize, ofs);
    if (fat >= 0) {
      logFmt(TLogLevel::DEBUG, "exFAT begin at block=%d (ofs=%d)", fat / sectorSize, fat);
      FLastFoundFATOfs = fat;
      fUpcaseOfs = 0;
      fNextOfsToAnalyse = ofs + sectorSize;
      return;
    }
    const int64_t ff = zero ? 0 : countFFBytes(data, sectorSize);
    if (2 * ff >= sectorSize) {
      if (fBitMapBufCounter == 0) fpotentialBitmapOfs = ofs;
      fBitMapBufCounter += static_cast<uint32_t>(ff);
      return;
    }
    if (fBitMapBufCounter >= fMinBitmapSize && fBitMapBufCounter <= fMaxBitmapSize && fMaxFatSize > 0 &&
        FLastFoundFATOfs < fpotentialBitmapOfs && fUpcaseOfs == 0) {
      // The bitmap follows the FAT at about the FAT's size at 4 KiB clusters.
      const int64_t x = std::llabs(fpotentialBitmapOfs - FLastFoundFATOfs) / fMaxFatSize;
      if (x == 1) {
        fBitmapOfs = fpotentialBitmapOfs;
        logFmt(TLogLevel::DEBUG, "potential exFAT bitmap found at ofs=%d", fBitmapOfs);
      }
    }
    fpotentialBitmapOfs = 0;
    fBitMapBufCounter = 0;
    if (!zero && isUpcaseTable(data, sectorSize)) {
      fUpcaseOfs = ofs;
      return;
    }
  }
  if (zero) return;
  const int64_t from = fNextOfsToAnalyse > ofs ? (fNextOfsToAnalyse - ofs + kExFATEntrySize - 1) / kExFATEntrySize * kExFATEntrySize : 0;
  if (detectAndSaveItemEntries(data, from, sectorSize, dataSize, ofs))
    logFmt(TLogLevel::DEBUG, "exFAT entries sequence found: %d - %d", fLastSequenceOfs, fNextOfsToAnalyse);
}

bool TexFATAnalyser::detectAndSaveItemEntries(const uint8_t* data, int64_t from, int64_t size, int64_t dataSize,
                                              int64_t blockOfs) {
  TDisk* disk = engine->FDisk.get();
  const int64_t diskBlock = disk ? disk->getBlockSize() : 512;
  if (size < diskBlock || dataSize < size || !fCurrentVol) return false;
  bool found = false;
  const int64_t positions = size / kExFATEntrySize;
  for (int64_t i = std::max<int64_t>(from, 0) / kExFATEntrySize; i < positions;) {
    const int64_t at = i * kExFATEntrySize;
    if (!startsTrial(data[at])) {
      ++i;
      continue;
    }
    const int64_t trialOfs = blockOfs + at;
    int64_t advance = 1;
    try {
      auto run = std::make_unique<TDirEntriesSeq>();
      auto parser = TExFATDirectoryParser::forBuffer(fCurrentVol.get(), trialOfs, data + at, dataSize - at);
      parser->entriesWithoutSetLimit = kTrialEntriesWithoutSet;
      TExFATLostFileScanVisitor visitor(this);
      visitor.run = run.get();
      parser->parse(&visitor, true);
      ++trialCount;
      trialDiskBytes += parser->diskBytesRead;
      advance = static_cast<int64_t>(parser->entriesParsed) + 1;
      if (pendingRoot_) startPendingVolume();
      if (parser->filesFound > 0 && parser->lastSetEndOffset >= trialOfs) {
        run->startOffset = trialOfs;
        run->endOffset = parser->lastSetEndOffset;
        run->entryCount = static_cast<uint32_t>((run->endOffset - trialOfs) / kExFATEntrySize + 1);
        run->fileCount = static_cast<uint32_t>(std::min<int64_t>(parser->filesFound, UINT32_MAX));
        fLastSequenceOfs = trialOfs;
        if (fCurrentVol->rootOfs == 0) fCurrentVol->rootOfs = trialOfs;
        fNextOfsToAnalyse = std::max(fNextOfsToAnalyse, run->endOffset + kExFATEntrySize);
        fCurrentVol->addSequence(std::move(run));
        found = true;
        advance = std::max<int64_t>(1, (fNextOfsToAnalyse - blockOfs) / kExFATEntrySize - i);
      }
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "detectAndSaveItemEntries EXCEPTION occured: %s", std::string(e.what()));
    }
    i += advance;
  }
  return found;
}

void TexFATAnalyser::startPendingVolume() {
  std::unique_ptr<TPendingRoot> p = std::move(pendingRoot_);
  // The root of the volume the scan mounted from its boot sector: its
  // clusters are as large as that boot sector says, which a volume of few
  // files and no folders (nothing to probe with) could not show otherwise.
  int64_t bootClusterSize = 0;
  if (fCurrentVol && fCurrentVol->hasFlag(volFlagWorkingVolume) && fCurrentVol->hasFlag(flag_mountSuccess) &&
      fCurrentVol->DiskOffset + fCurrentVol->rootOfs == p->rootOfs)
    bootClusterSize = fCurrentVol->superBlock->ClusterSize;
  // The candidates the root confirmed are the new volume's, not the one pushed.
  PushCurrVol();
  auto v = newVolume();
  v->setFlag(flag_fsreconstructed | volFlagNewReconstructed, true);
  if (engine->FVolume) v->setDiskOffset(engine->FVolume->DiskOffset);
  v->rootOfs = p->rootOfs;
  v->bitmapClus = p->bitmapClus;
  v->bitmapOfs = p->bitmapOfs;
  v->upcaseClus = p->upcaseClus;
  v->upcaseOfs = p->upcaseOfs;
  v->labelOfs = p->labelOfs;
  v->bootClusterSize = bootClusterSize;
  v->Name = p->label;
  v->setFlag(flag_fsreconstructed, true);
  auto root = std::make_unique<TExFATVolumeItem>(p->label, true, 0, 0, v.get());
  TExFATVolumeItem* rootItem = root.get();
  v->setRootItem(std::move(root));
  rootItem->setStatus(TVolumeItemStatus::IS_FS_ROOT | TVolumeItemStatus::LOST, true);
  LogFmt(TLogLevel::INFO,
         "TExFATLostFileScanVisitor.RootHeapFound: new exFAT volume \"%s\" at %d (rootOfs=%d, labelOfs=%d) created",
         v->Name, v->DiskOffset, v->rootOfs, v->labelOfs);
  if (p->fatOfs > 0) {
    v->setDiskOffset(p->fatOfs);
    v->superBlock->fatblockstart = 0;
    v->superBlock->fatCount = 1;
    v->forgetTable();
  }
  fCurrentVol = std::move(v);
}

void TexFATAnalyser::PushCurrVol() {
  if (!fCurrentVol) return;
  TExFATVolume& v = *fCurrentVol;
  v.endOfs = currentOfs_ - 1;
  if (v.entrySequences.empty()) {
    fCurrentVol.reset();
    return;
  }
  if (v.DiskOffset <= 0 && FLastFoundFATOfs > 0) {
    v.setDiskOffset(FLastFoundFATOfs);
    v.superBlock->fatblockstart = 0;
    v.superBlock->fatCount = 1;
    v.forgetTable();
  }
  FLastFoundFATOfs = 0;
  if (v.bitmapOfs <= 0 && fBitmapOfs > 0) v.bitmapOfs = fBitmapOfs;
  fBitmapOfs = 0;
  if (v.upcaseOfs <= 0 && fUpcaseOfs > 0) v.upcaseOfs = fUpcaseOfs;
  fUpcaseOfs = 0;
  LogFmt(TLogLevel::INFO,
         "TExFATLostFileScanVisitor.PushCurrVol: adding exFAT volume \"%s\" at ofs=%d to foundVolumes (bitmapOfs=%d, "
         "UpcaseOfs=%d, rootOfs=%d) ",
         v.Name, v.DiskOffset, v.bitmapOfs, v.upcaseOfs, v.rootOfs);
  TVolume* added = engine->addVolume(fsExFAT, std::move(fCurrentVol));
  fCurrentVol.reset();
  if (!added) return;
  fFoundVolumes.push_back(static_cast<TExFATVolume*>(added));
  engine->fireItemChangedEvent(engine->getRootItem());
  if (onItemFound) onItemFound(this, added);
}

void TexFATAnalyser::ScanEnd() {
  const TScanType type = engine->FScanType;
  if (type == scanLostVolumes) {
    FPartitionList.reset();
    return;
  }
  if (type != scanDeletedFiles && type != scanLostFiles) return;
  try {
    if (pendingRoot_) startPendingVolume();
    currentOfs_ = engine->FDisk ? engine->FDisk->getSize() : currentOfs_;
    PushCurrVol();
    FinishFoundVolumes();
  } catch (const std::exception& e) {
    LogFmt(TLogLevel::ERROR, "TexFATAnalyser.scanEnd: EXCEPTION occured: %s", std::string(e.what()));
  }
  logFmt(TLogLevel::INFO, "trials: %d, bytes they read from the disk: %d", trialCount, trialDiskBytes);
}

// ---------------------------------------------------------------------------
// Completion of the found volumes

void TexFATAnalyser::FinishFoundVolumes() {
  logFmt(TLogLevel::INFO, "FinishFoundVolumes: processing %d volumes", static_cast<int64_t>(fFoundVolumes.size()));
  for (TExFATVolume* v : fFoundVolumes)
    if (v && !v->entrySequences.empty()) finishVolume(*v);
}

bool TexFATAnalyser::adaptVolumeToClusterSize(TExFATVolume& v, int64_t diskOfsOrig, int64_t c) {
  const int64_t diskSize = v.disk ? v.disk->getSize() : 0;
  int64_t anyOfs = 0;
  int64_t anyClus = 0;
  if (v.upcaseOfs > 0 && v.upcaseClus != 0) {
    anyOfs = v.upcaseOfs - diskOfsOrig;
    anyClus = v.upcaseClus;
  } else if (v.bitmapOfs > 0 && v.bitmapClus != 0) {
    anyOfs = v.bitmapOfs - diskOfsOrig;
    anyClus = v.bitmapClus;
  } else if (v.rootOfs > 0) {
    anyOfs = v.rootOfs - diskOfsOrig;
    anyClus = 4;
  }
  if (anyOfs < 0 || anyOfs >= diskSize || anyClus <= 1) {
    // Each cluster size is probed in turn: one that places nothing is passed over.
    logFmt(TLogLevel::DEBUG,
           "adaptVolumeToClusterSize: anyOfs=%d < diskOfsOrig=%d OR anyClus=%d < 2; probeClusterSize=%d => discarded",
           anyOfs, diskOfsOrig, anyClus, c);
    return false;
  }
  const int64_t clusStartOfs = anyOfs - (anyClus - 2) * c;
  logFmt(TLogLevel::INFO, "adaptVolumeToClusterSize: anyOfs=%d, anyClus=%d => clusStartOfs=%d", anyOfs, anyClus,
         clusStartOfs);
  if (clusStartOfs < 0) {
    logFmt(TLogLevel::DEBUG, "adaptVolumeToClusterSize: clusStartOfs=%d < 0 ; probeClusterSize=%d", clusStartOfs, c);
    return false;
  }
  TExFATSuperBlock& sb = *v.superBlock;
  const int64_t sector = sb.blocksizeLogical;
  if (sector <= 0 || c < sector) return false;
  sb.clusterblockstart = clusStartOfs / sector;
  const int64_t r = clusStartOfs % sector;
  v.setDiskOffset(diskOfsOrig + r);
  if (r != 0) logFmt(TLogLevel::INFO, "adaptVolumeToClusterSize: changing diskOfs to block boundary=%d", v.DiskOffset);
  sb.setClusterSize(c);
  v.setAllocBlockSize(static_cast<int32_t>(c));
  int64_t size = diskSize;
  if (v.bitmapOfs > 0 && v.bitmapClus != 0 && v.bitmapLength != 0 && v.bitmapLength <= diskSize)
    size = v.bitmapLength * 8 * c;
  sb.clustercount = size / c;
  v.forgetTable();
  logFmt(TLogLevel::INFO, "clusterBlockStart=%d, clusCount=%d", sb.clusterblockstart, sb.clustercount);
  return true;
}

int64_t TexFATAnalyser::CalcClusterSize(TExFATVolume& v) {
  LogFmt(TLogLevel::INFO, "TexFATAnalyser.CalcClusterSize: determining best clustersize via %d sequence offsets",
         static_cast<int64_t>(v.entrySequences.size()));
  std::map<uint32_t, uint32_t> histogram;
  int64_t previous = -1;
  for (auto& run : v.entrySequences) {
    const int64_t a = previous;
    previous = run->startOffset;
    if (a > 0 && a < previous && previous - a <= 0x7FFFFFFF) ++histogram[static_cast<uint32_t>(previous - a)];
  }
  fMaxValue = fMaxValueKey = fMinKey = fMinKeyValue = fMaxKey = fMaxKeyValue = 0;
  if (!histogram.empty()) {
    for (const auto& [distance, count] : histogram)
      if (count > fMaxValue) {
        fMaxValue = count;
        fMaxValueKey = distance;
      }
    fMinKey = histogram.begin()->first;
    fMinKeyValue = histogram.begin()->second;
    fMaxKey = histogram.rbegin()->first;
    fMaxKeyValue = histogram.rbegin()->second;
  }
  int64_t c;
  if (fMinKey != 0 && fMinKey <= INT32_MAX && isValidClusterSize(static_cast<int32_t>(fMinKey))) {
    c = fMinKey;
    LogFmt(TLogLevel::INFO, "using minimum difference between sequences for clustersize=%d", c);
  } else if (fMaxKey != 0 && fMaxKey <= INT32_MAX && isValidClusterSize(static_cast<int32_t>(fMaxKey))) {
    c = fMaxKey;
    LogFmt(TLogLevel::INFO, "using histogram maximum for clustersize=%d", c);
  } else {
    c = 32768;
    LogFmt(TLogLevel::INFO, "All detected clustersizes invalid. Using default value for clustersize=%d", c);
  }
  LogFmt(TLogLevel::INFO, "TexFATAnalyser.CalcClusterSize: best-clustersize=%d ; min=%d, minCount=%d, max=%d; maxCount=%d",
         c, fMinKey, fMinKeyValue, fMaxKey, fMaxKeyValue);
  return c;
}

void TexFATAnalyser::markFolderRuns(TExFATVolume& v, uint32_t firstCluster, const TDirEntriesSeq* self,
                                    const std::map<int64_t, TDirEntriesSeq*>& runs) {
  if (firstCluster < 2 || static_cast<int64_t>(firstCluster) > v.superBlock->clustercount + 1) return;
  auto parser = TExFATDirectoryParser::forCluster(&v, false, firstCluster);
  parser->parse(nullptr, true);
  const int64_t clusterSize = v.superBlock->ClusterSize;
  for (uint32_t cluster : parser->clustersRead) {
    const int64_t from = v.DiskOffset + v.clusterToOffset(cluster);
    for (auto it = runs.lower_bound(from); it != runs.end() && it->first < from + clusterSize; ++it)
      if (it->second != self) it->second->flags |= TDirEntriesSeq::seqReferenced;
  }
}

void TexFATAnalyser::finishVolume(TExFATVolume& v) {
  TExFATSuperBlock& sb = *v.superBlock;
  logFmt(TLogLevel::INFO,
         "FinishFoundVolumes: processing volume \"%s\", diskOfs=%d, status=%d, endOfs=%d, bitmapOfs=%d, upcaseOfs=%d, "
         "rootOfs=%d, labelOfs=%d",
         v.Name, v.DiskOffset, v.flags, v.endOfs, v.bitmapOfs, v.upcaseOfs, v.rootOfs, v.labelOfs);
  const int64_t diskOfsOrig = v.DiskOffset;
  const int64_t diskSize = v.disk ? v.disk->getSize() : 0;
  int64_t best = 0;
  // The bitmap and the up-case table found at known clusters give the size at once.
  if (v.upcaseClus != 0 && v.bitmapClus != 0 && v.upcaseClus != v.bitmapClus) {
    const int64_t c = std::llabs(v.upcaseOfs - v.bitmapOfs) /
                      std::llabs(static_cast<int64_t>(v.upcaseClus) - static_cast<int64_t>(v.bitmapClus));
    if (c > 0 && c < kMaxProbeClusterSize && isValidClusterSize(static_cast<int32_t>(c))) best = c;
  }
  if (best == 0 && v.bootClusterSize > 0 && isValidClusterSize(static_cast<int32_t>(v.bootClusterSize)))
    best = v.bootClusterSize;
  for (const TBootGeometry& g : bootGeometries_)
    if (best == 0 && g.rootOfs == v.rootOfs && isValidClusterSize(static_cast<int32_t>(g.clusterSize))) {
      logFmt(TLogLevel::INFO, "the boot sector placing the root at %d gives clusterSize=%d", v.rootOfs, g.clusterSize);
      best = g.clusterSize;
    }
  if (best == 0) {
    int64_t span = v.endOfs - v.DiskOffset;
    if (span < 0) span = diskSize;
    std::vector<int32_t> candidates;
    clusterSizeCandidates(&candidates, span);
    std::vector<int32_t> hits(candidates.size(), 0);
    int64_t bestIndex = -1;
    int32_t bestHits = 0;
    for (size_t k = 0; k < candidates.size(); ++k) {
      const int64_t c = candidates[k];
      if (!adaptVolumeToClusterSize(v, diskOfsOrig, c)) continue;
      logFmt(TLogLevel::INFO, "Probing with clusterSize=%d", c);
      for (auto& run : v.entrySequences)
        for (const TContainerInfo& info : run->containers) {
          // A folder never starts in the run that holds its own entry, nor
          // at the root: a size that puts it there is a wrong one that
          // happens to land on entries (the root's run at half the size).
          const TDirEntriesSeq* target = v.findSequence(v.DiskOffset + v.clusterToOffset(info.firstCluster));
          if (!target || target == run.get() || (target->flags & TDirEntriesSeq::seqRootEntries)) continue;
          if (++hits[k] > bestHits) {
            bestHits = hits[k];
            bestIndex = static_cast<int64_t>(k);
          }
        }
    }
    if (bestIndex < 0) {
      best = CalcClusterSize(v);
      logFmt(TLogLevel::INFO, "Cluster probing failed. Using estimated bestClusterSize=%d", best);
    } else {
      best = candidates[static_cast<size_t>(bestIndex)];
      logFmt(TLogLevel::INFO, "Cluster probing results:");
      for (size_t k = 0; k < candidates.size(); ++k)
        logFmt(TLogLevel::INFO, "clusSize=%d ; hits=%d", candidates[k], hits[k]);
      logFmt(TLogLevel::INFO, "BestClusterSize=%d", best);
    }
  }
  logFmt(TLogLevel::INFO, "Setting bestClusterSize=%d", best);
  if (!adaptVolumeToClusterSize(v, diskOfsOrig, best))
    logFmt(TLogLevel::WARNING, "Setting bestClusterSize=%d failed!", best);

  auto* root = dynamic_cast<TExFATVolumeItem*>(v.RootItem());
  bool rootByCluster = false;
  if (root && v.rootOfs >= v.DiskOffset) {
    int64_t r = ((v.rootOfs - v.DiskOffset) >> sb.blockbits) - sb.clusterblockstart;
    if (r < 0) r = 0;
    const int64_t rootCluster = (r >> sb.blocksperclusterbits) + 2;
    if (rootCluster <= UINT32_MAX) {
      root->firstCluster = static_cast<uint32_t>(rootCluster);
      sb.rootdircluster = rootCluster;
      // Where the root's entries lie exactly at its cluster, it is read as a
      // folder (through its chain): a root over several clusters is whole.
      rootByCluster = v.DiskOffset + v.clusterToOffset(root->firstCluster) == v.rootOfs;
    }
    logFmt(TLogLevel::INFO, "Root cluster=%d, rootOfs=%d, diskOfs=%d", rootCluster, v.rootOfs, v.DiskOffset);
  } else {
    logFmt(TLogLevel::ERROR, "rootOfs=%d < diskOfs=%d !", v.rootOfs, v.DiskOffset);
  }

  logFmt(TLogLevel::INFO, "Sorting/marking %d sequences", static_cast<int64_t>(v.entrySequences.size()));
  std::map<int64_t, TDirEntriesSeq*> byOffset;
  for (auto& run : v.entrySequences) byOffset[run->startOffset] = run.get();
  for (auto& run : v.entrySequences) {
    for (const TContainerInfo& info : run->containers) {
      if (TDirEntriesSeq* target = v.findSequence(v.DiskOffset + v.clusterToOffset(info.firstCluster)))
        if (target != run.get()) target->flags |= TDirEntriesSeq::seqReferenced;
      // The later clusters of a folder are read with it when it is opened: runs found there are its own.
      markFolderRuns(v, info.firstCluster, run.get(), byOffset);
    }
    run->containers.clear();
    run->containers.shrink_to_fit();
  }
  if (rootByCluster) markFolderRuns(v, root->firstCluster, nullptr, byOffset);

  LogFmt(TLogLevel::INFO, "Adding root volume items in %d sequences", static_cast<int64_t>(v.entrySequences.size()));
  auto lock = engine->lockTree();
  if (rootByCluster) root->addChildren(0);
  const auto count = static_cast<int64_t>(v.entrySequences.size());
  for (int64_t k = 0; k < count; ++k) {
    if (k % 512 == 0) logFmt(TLogLevel::INFO, "checking exFAT sequence %d/%d", k, count);
    TDirEntriesSeq& run = *v.entrySequences[static_cast<size_t>(k)];
    if (run.flags & TDirEntriesSeq::seqReferenced) continue;
    run.flags |= TDirEntriesSeq::seqPlaced;
    if (run.flags & TDirEntriesSeq::seqRootEntries) {
      if (root) root->addSequenceItems(run, 0);
      continue;
    }
    if (!root) continue;
    if (!v.orphanFolder) {
      auto folder = std::make_unique<TExFATVolumeItem>(orphanFolderName(engine), true, 0, 0, &v);
      folder->setStatus(TVolumeItemStatus::DELETED, true);
      v.orphanFolder = folder.get();
      root->addChild(std::move(folder));
    }
    v.orphanFolder->addSequenceItems(run, TVolumeItemStatus::LOST);
  }
  // The report waits for the user interface, which may need the tree itself.
  lock.unlock();
  if (root) engine->fireItemChangedEvent(root);
  logFmt(TLogLevel::INFO, "----volume finished----");
}

// ---------------------------------------------------------------------------
// Scan state

namespace {

}  // namespace

uint32_t TexFATAnalyser::SaveScanState(TCustomScanDataManager& store) {
  const std::pair<uint16_t, const char*> scalars[] = {
      {tagMaxValue, "fMaxValue"},
      {tagMaxValueKey, "fMaxValueKey"},
      {tagMinKey, "fMinKey"},
      {tagMinKeyValue, "fMinKeyValue"},
      {tagMaxKey, "fMaxKey"},
      {tagMaxKeyValue, "fMaxKeyValue"},
      {tagLastFoundFATOfs, "FLastFoundFATOfs"},
      {tagNextOfsToAnalyse, "fNextOfsToAnalyse"},
      {tagUpcaseOfs, "fUpcaseOfs"},
      {tagBitmapOfs, "fBitmapOfs"},
      {tagPotentialBitmapOfs, "fpotentialBitmapOfs"},
      {tagBitMapBufCounter, "fBitMapBufCounter"},
      {tagLastSequenceOfs, "fLastSequenceOfs"},
      {tagMaxFatSize, "fMaxFatSize"},
      {tagMinBitmapSize, "fMinBitmapSize"},
      {tagMaxBitmapSize, "fMaxBitmapSize"},
  };
  for (const auto& [tag, name] : scalars) store.AddInlineItem(0, tag, 8, storeName(name), scalarValue(tag));
  uint32_t index = store.NewList(0, tagCurrentVol, false, 0, "fCurrentVol");
  writeCurrentVolume(store, index);
  index = store.CreateList(0, tagFoundVolumes, 0, "fFoundVolumes");
  writeFoundVolumes(store, index);
  index = store.NewList(0, tagPartitionList, false, FPartitionList ? FPartitionList->GetStreamSize() : 0,
                        "FPartitionList");
  TDataManagerObject::WriteToDataManager(FPartitionList.get(), store, 0, index);
  return 0;
}

uint64_t TexFATAnalyser::scalarValue(uint16_t tag) const {
  switch (tag) {
    case tagMaxValue: return fMaxValue;
    case tagMaxValueKey: return fMaxValueKey;
    case tagMinKey: return fMinKey;
    case tagMinKeyValue: return fMinKeyValue;
    case tagMaxKey: return fMaxKey;
    case tagMaxKeyValue: return fMaxKeyValue;
    case tagLastFoundFATOfs: return static_cast<uint64_t>(FLastFoundFATOfs);
    case tagNextOfsToAnalyse: return static_cast<uint64_t>(fNextOfsToAnalyse);
    case tagUpcaseOfs: return static_cast<uint64_t>(fUpcaseOfs);
    case tagBitmapOfs: return static_cast<uint64_t>(fBitmapOfs);
    case tagPotentialBitmapOfs: return static_cast<uint64_t>(fpotentialBitmapOfs);
    case tagBitMapBufCounter: return fBitMapBufCounter;
    case tagLastSequenceOfs: return static_cast<uint64_t>(fLastSequenceOfs);
    case tagMaxFatSize: return static_cast<uint64_t>(fMaxFatSize);
    case tagMinBitmapSize: return static_cast<uint64_t>(fMinBitmapSize);
    case tagMaxBitmapSize: return static_cast<uint64_t>(fMaxBitmapSize);
    default: return 0;
  }
}

bool TexFATAnalyser::setScalar(uint16_t tag, uint64_t value) {
  // Offsets come from a file: a value beyond the signed range is none.
  const int64_t v = value <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(value) : 0;
  const auto u32 = static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
  switch (tag) {
    case tagMaxValue: fMaxValue = u32; return true;
    case tagMaxValueKey: fMaxValueKey = u32; return true;
    case tagMinKey: fMinKey = u32; return true;
    case tagMinKeyValue: fMinKeyValue = u32; return true;
    case tagMaxKey: fMaxKey = u32; return true;
    case tagMaxKeyValue: fMaxKeyValue = u32; return true;
    case tagLastFoundFATOfs: FLastFoundFATOfs = v; return true;
    case tagNextOfsToAnalyse: fNextOfsToAnalyse = v; return true;
    case tagUpcaseOfs: fUpcaseOfs = v; return true;
    case tagBitmapOfs: fBitmapOfs = v; return true;
    case tagPotentialBitmapOfs: fpotentialBitmapOfs = v; return true;
    case tagBitMapBufCounter: fBitMapBufCounter = u32; return true;
    case tagLastSequenceOfs: fLastSequenceOfs = v; return true;
    case tagMaxFatSize: fMaxFatSize = v; return true;
    case tagMinBitmapSize: fMinBitmapSize = v; return true;
    case tagMaxBitmapSize: fMaxBitmapSize = v; return true;
    default: return false;
  }
}

void TexFATAnalyser::writeCurrentVolume(TCustomScanDataManager& store, uint32_t index) {
  if (fCurrentVol) fCurrentVol->SetStorable(true);
  TDataManagerObject::WriteToDataManager(fCurrentVol.get(), store, 0, index);
}

void TexFATAnalyser::writeFoundVolumes(TCustomScanDataManager& store, uint32_t index) {
  const uint32_t sub = store.GetItemBlock(0, index);
  store.ClearList(sub);
  for (TExFATVolume* v : fFoundVolumes) {
    const uint32_t k = store.CreateList(sub, 0, 0, "");
    v->SetStorable(true);
    TDataManagerObject::WriteToDataManager(v, store, sub, k);
  }
}

void TexFATAnalyser::UpdateScanState(TCustomScanDataManager& store, bool) {
  const uint32_t count = store.GetItemCount(0);
  for (uint32_t i = 0; i < count; ++i) {
    TScanStoreEntry entry;
    store.GetListEntry(0, i, entry);
    switch (entry.SubKind) {
      case tagCurrentVol:
        writeCurrentVolume(store, i);
        break;
      case tagFoundVolumes:
        writeFoundVolumes(store, i);
        break;
      case tagPartitionList:
        TDataManagerObject::WriteToDataManager(FPartitionList.get(), store, 0, i);
        break;
      default:
        if (entry.SubKind >= tagMaxValue && entry.SubKind <= tagMaxBitmapSize) {
          const uint64_t value = scalarValue(entry.SubKind);
          if (entry.Data != value) {
            entry.Data = value;
            store.SetListEntry(0, i, entry);
          }
        }
        break;
    }
  }
}

void TexFATAnalyser::LoadScanState(TCustomScanDataManager& store) {
  try {
    loadScanStateItems(store);
  } catch (...) {
    // A store that cannot be read leaves the analyser as ScanBegin made it.
    fCurrentVol.reset();
    fFoundVolumes.clear();
    pendingRoot_.reset();
    throw;
  }
}

void TexFATAnalyser::loadScanStateItems(TCustomScanDataManager& store) {
  const uint32_t count = store.GetItemCount(0);
  for (uint32_t i = 0; i < count; ++i) {
    TScanStoreEntry entry;
    store.GetListEntry(0, i, entry);
    switch (entry.SubKind) {
      case tagCurrentVol: {
        std::unique_ptr<TDataManagerObject> o = TExFATVolume::CreateFromStream(engine);
        o->SetStorable(true);
        TDataManagerObject::ReadFromDataManager(o, &TExFATVolume::CreateFromStream, engine, store, 0, i);
        // Without a stored volume the working volume of ScanBegin stays.
        if (auto* v = dynamic_cast<TExFATVolume*>(o.get())) {
          o.release();
          fCurrentVol.reset(v);
        }
        break;
      }
      case tagFoundVolumes: {
        fFoundVolumes.clear();
        const uint32_t sub = store.GetItemBlock(0, i);
        const uint32_t n = store.GetItemCount(sub);
        for (uint32_t k = 0; k < n; ++k) {
          std::unique_ptr<TDataManagerObject> o = TExFATVolume::CreateFromStream(engine);
          o->SetStorable(true);
          TDataManagerObject::ReadFromDataManager(o, &TExFATVolume::CreateFromStream, engine, store, sub, k);
          auto* v = dynamic_cast<TExFATVolume*>(o.get());
          if (!v) continue;
          o.release();
          // The engine of this run has not seen them: they go under its root again.
          TVolume* added = engine->addVolume(fsExFAT, std::unique_ptr<TVolume>(v));
          if (added) fFoundVolumes.push_back(static_cast<TExFATVolume*>(added));
        }
        if (!fFoundVolumes.empty()) engine->fireItemChangedEvent(engine->getRootItem());
        break;
      }
      case tagPartitionList: {
        TDisk* base = engine->FDisk ? engine->FDisk->getBaseDisk() : nullptr;
        if (!base) base = engine->FDisk.get();
        TDataManagerObject::ReadFromDataManager(FPartitionList, &TPartitionList_With_Streamer::CreateFromStream, base,
                                                store, 0, i);
        if (FPartitionList) {
          restoreLostPartitions(*this, *FPartitionList);
          for (TPartition* p : FPartitionList->partitions)
            if (p->getBlockSize() > 0) foundBootOfs_.insert(p->firstBlock * p->getBlockSize());
        }
        if (engine->FScanType == scanLostVolumes && !FPartitionList)
          FPartitionList = std::make_unique<TPartitionList_With_Streamer>(nullptr);
        break;
      }
      default:
        setScalar(entry.SubKind, entry.Data);
        break;
    }
  }
}

}  // namespace vantrel
