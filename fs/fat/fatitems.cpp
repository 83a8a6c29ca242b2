#include "fs/fat/fatitems.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/imagefileruns.h"
#include "engine/osvolume.h"
#include "foundation/format.h"
#include "foundation/streamforms.h"
#include "foundation/unicodestream.h"
#include "foundation/utils.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatdirparser.h"
#include "fs/fat/fatformat.h"

namespace vantrel {

namespace {

constexpr int64_t kMaxLongNameEntries = 20;

// A first 0x05 is no mark: it stands for a live name that starts with 0xE5.
bool isDeletedMark(uint8_t b) { return b == 0xE5; }
bool isLongNameEntry(const uint8_t* e) { return (e[11] & faLongNameMask) == faLongNameMask; }

int64_t millisecondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

}  // namespace

TFATVolumeItem::TFATVolumeItem(const std::string& name, bool isContainer, TVolume* volume)
    : TFATVolumeItem("TFATVolumeItem", name, isContainer, volume) {}

TFATVolumeItem::TFATVolumeItem(const char* className, const std::string& name, bool isContainer, TVolume* volume)
    : TFATFamilyItem(className, name, isContainer, volume) {}

std::unique_ptr<TDataManagerObject> TFATVolumeItem::CreateFromStream(TBaseObject* owner) {
  return std::make_unique<TFATVolumeItem>("", false, volumeOfOwner(owner));
}

// ---------------------------------------------------------------------------
// Store record

void TFATVolumeItem::WriteToStream(uint32_t list, uint32_t index, TStream& stream,
                                   TCustomScanDataManager* dataManager) {
  const auto t0 = std::chrono::steady_clock::now();
  TVolumeItem::WriteToStream(list, index, stream, dataManager);
  const auto t1 = std::chrono::steady_clock::now();
  writeLE64(stream, static_cast<uint64_t>(dataOfs));
  writeLE32(stream, firstCluster);
  writeLE32(stream, dirCluster);
  writeLE32(stream, parentCluster);
  writeLE32(stream, modified);
  writeLE32(stream, created);
  writeLE32(stream, accessed);
  writeLE64(stream, static_cast<uint64_t>(size));
  writeLE16(stream, attributes);
  writeLE16(stream, entryIndex);
  if (statisticsVolume) {
    const auto t2 = std::chrono::steady_clock::now();
    ++statisticsVolume->profItemWrites;
    statisticsVolume->profItemWriteBaseMs += millisecondsBetween(t0, t1);
    statisticsVolume->profItemWriteReaderMs += millisecondsBetween(t1, t2);
  }
}

void TFATVolumeItem::ReadFromStream(uint32_t list, uint32_t index, TStream& stream,
                                    TCustomScanDataManager* dataManager) {
  TVolumeItem::ReadFromStream(list, index, stream, dataManager);
  // All fields are read before any is set: a short record leaves them as they were.
  const auto ofs = static_cast<int64_t>(readLE64(stream));
  const uint32_t first = readLE32(stream);
  const uint32_t dir = readLE32(stream);
  const uint32_t parentClus = readLE32(stream);
  const uint32_t mod = readLE32(stream);
  const uint32_t cre = readLE32(stream);
  const uint32_t acc = readLE32(stream);
  const auto sz = static_cast<int64_t>(readLE64(stream));
  const uint16_t attr = readLE16(stream);
  const uint16_t idx = readLE16(stream);
  dataOfs = ofs;
  firstCluster = first;
  dirCluster = dir;
  parentCluster = parentClus;
  modified = mod;
  created = cre;
  accessed = acc;
  size = sz;
  attributes = attr;
  entryIndex = idx;
}

int64_t TFATVolumeItem::GetStreamSize() { return TVolumeItem::GetStreamSize() + kStreamFieldsSize; }

bool TFATVolumeItem::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const TFATVolumeItem*>(&other);
  if (!o) return false;
  return dataOfs == o->dataOfs && dirCluster == o->dirCluster && parentCluster == o->parentCluster &&
         entryIndex == o->entryIndex && sameFamilyFields(*o) && TVolumeItem::IsEqual(other);
}

// ---------------------------------------------------------------------------
// Fields

int64_t TFATVolumeItem::getEntryOffset() {
  auto* v = dynamic_cast<TFATVolume*>(volume);
  if (!v) return 0;
  const int64_t entryOfs = static_cast<int64_t>(entryIndex) * kFatDirEntrySize;
  if (parentCluster < 2) {
    // The entry lies in a root directory read from a byte offset.
    auto* holder = dynamic_cast<TFATVolumeItem*>(parent);
    return holder ? v->DiskOffset + holder->dataOfs + entryOfs : 0;
  }
  const int64_t clusterSize = v->getAllocBlockSize();
  if (clusterSize <= 0) return 0;
  // entryIndex counts from the folder's start: an entry past its first cluster
  // lies in the cluster the folder's chain reaches there.
  uint32_t cluster = parentCluster;
  if (entryOfs >= clusterSize) {
    if (!v->fat() || !v->fat()->getClusterForOffset(parentCluster, 0, 0, entryOfs, cluster)) return 0;
  }
  return v->DiskOffset + v->volDataOfs() + (static_cast<int64_t>(cluster) - 2) * clusterSize + entryOfs % clusterSize;
}

int64_t TFATVolumeItem::getAllocEntryOffset() {
  auto* v = dynamic_cast<TFATVolume*>(volume);
  if (!v || !v->fat() || v->fat()->useFat == 0 || firstCluster == 0) return 0;
  const TFAT* f = v->fat();
  return f->fatSize * (f->useFat - 1) + f->fatOfs + static_cast<int64_t>(fatEntryOffset(f->fatType, firstCluster)) +
         v->DiskOffset;
}

int64_t TFATVolumeItem::getDataOffset() {
  auto* v = dynamic_cast<TFATVolume*>(volume);
  if (!v || !v->disk) return 0;
  const int64_t blockSize = v->disk->getBlockSize();
  if (firstCluster < 2) return dataOfs / blockSize;
  return (v->volDataOfs() + (static_cast<int64_t>(firstCluster) - 2) * v->getAllocBlockSize()) / blockSize;
}

std::string TFATVolumeItem::getAttributesText() {
  std::string text = "(" + std::to_string(attributes) + ") ";
  if ((attributes & faLongNameMask) == faLongNameMask) return text + ", Long filename";
  static constexpr std::pair<uint16_t, const char*> kNames[] = {
      {faReadOnlyAttr, "Read only"}, {faHiddenAttr, "Hidden"},     {faSystemAttr, "System"},
      {faVolumeAttr, "Volume"},      {faDirectoryAttr, "SubDir"}, {faArchiveAttr, "Archive"}};
  for (const auto& [bit, name] : kNames)
    if (attributes & bit) text += std::string(", ") + name;
  return text;
}

void TFATVolumeItem::setFirstCluster(int64_t value) {
  if (value < 0 || value > 0xFFFFFFFFll) {
    logFmt(TLogLevel::ERROR, "setFirstCluster: %d does not fit 32 bits", value);
    return;
  }
  firstCluster = static_cast<uint32_t>(value);
}

// ---------------------------------------------------------------------------
// Data and children

int32_t TFATVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  if (isContainer() || !buffer || count <= 0 || offset < 0 || offset >= size) return 0;
  auto* v = dynamic_cast<TFATVolume*>(volume);
  if (!v) return 0;
  reconstructHighCluster();
  TFATReadRequest request;
  request.status = static_cast<uint32_t>(fStatus & 0xFFFFFFFFu);
  request.creationTime = created;
  request.useTable = true;
  request.count = std::min<int64_t>(count, size - offset);
  request.ofs = offset;
  request.fileData = true;
  // Deleted and lost files are read around the runs of older live files.
  request.reverseLookup = isDeleted() || isLost();
  // Read as consecutive clusters, a fragmented live file found by a scan
  // would get another file's clusters in place of its later pieces.
  if (isLost() && !isDeleted() && hasIntactChain()) {
    request.status &= ~static_cast<uint32_t>(TVolumeItemStatus::LOST);
    request.reverseLookup = false;
  }
  int64_t got = 0;
  v->readFileAt(firstCluster, buffer, request, &got);
  return static_cast<int32_t>(got);
}

bool TFATVolumeItem::getDataRun(int64_t offset, int& fd, int64_t& fileOffset, int64_t& length) {
  if (isContainer() || offset < 0 || offset >= size || isDeleted() || isLost()) return false;
  auto* v = dynamic_cast<TFATVolume*>(volume);
  TFAT* table = v ? v->fat() : nullptr;
  if (!table || !v->geometry().valid() || !v->disk) return false;
  const int64_t clusterSize = v->geometry().clusterSize();
  // The clusters readFileAt would read for this offset, looked up the same way.
  const auto status = static_cast<uint32_t>(fStatus & 0xFFFFFFFFu);
  uint32_t cluster = 0;
  if (!table->getClusterForOffset(firstCluster, status, created, offset, cluster)) return false;
  const int64_t skip = offset % clusterSize;
  // A run reaching past the disk's end is left to the read path
  // (ImageFileRun): the walk along the table looks no further than the disk
  // holds clusters (a volume cut before its data area had it walk, and fail
  // to read, up to 64 MiB of table entries for each run asked).
  const int64_t at = v->DiskOffset + v->geometry().clusterOffset(cluster);
  const int64_t diskSize = v->disk->getSize();
  const int64_t onDisk = at < diskSize ? (diskSize - at) / clusterSize : 0;  // whole clusters
  if (onDisk <= 0) return false;
  const int64_t wanted = std::min<int64_t>({(skip + size - offset + clusterSize - 1) / clusterSize,
                                            kDataRunLimit / clusterSize + 1, onDisk});
  uint32_t run = 1;
  if (wanted > 1) table->getContiguousRun(cluster, static_cast<uint32_t>(wanted), status, created, run);
  length = std::min<int64_t>(static_cast<int64_t>(run) * clusterSize - skip, size - offset);
  return length > 0 &&
         ImageFileRun(v->disk, v->DiskOffset + v->geometry().clusterOffset(cluster) + skip, length, fd, fileOffset);
}

bool TFATVolumeItem::hasIntactChain() {
  if (intactChain_ >= 0) return intactChain_ == 1;
  intactChain_ = 0;
  auto* v = dynamic_cast<TFATVolume*>(volume);
  TFAT* table = v ? v->fat() : nullptr;
  const int64_t clusterSize = volume ? volume->getAllocBlockSize() : 0;
  if (!table || table->useFat == 0 || clusterSize <= 0 || size <= 0 || firstCluster < 2) return false;
  const int64_t needed = (size + clusterSize - 1) / clusterSize;
  // A chain can be no longer than the volume: the walk is bounded by that, and
  // by the size, so a looping table cannot hold it.
  if (needed > static_cast<int64_t>(v->clusterCount())) return false;
  uint32_t c = firstCluster;
  for (int64_t i = 1;; ++i) {
    if (!table->isValidCluster(c)) return false;
    // A cluster the table read has free while another copy links it on
    // (the first copy zeroed) is no break in the chain.
    const uint32_t e = table->getChainEntry(c);
    const TFatEntryClass k = fatEntryClass(table->fatType, e);
    if (i == needed) {
      intactChain_ = k == fecEOF ? 1 : 0;
      return intactChain_ == 1;
    }
    if (k != fecUsed) return false;
    c = e;
  }
}

const TFATVolumeItem* TFATVolumeItem::folderAboveWithSameData() const {
  if (firstCluster < 2) return nullptr;
  for (const TVolumeItem* p = parent; p; p = p->parent) {
    const auto* above = dynamic_cast<const TFATVolumeItem*>(p);
    if (above && above->volume == volume && above->isContainer() && above->firstCluster == firstCluster) return above;
  }
  return nullptr;
}

bool TFATVolumeItem::addChildren(int32_t depth) {
  if (!isContainer() || depth < 0 || !volume) return false;
  auto* v = dynamic_cast<TFATVolume*>(volume);
  // A folder entry that points at its own folder or one above it would list
  // that folder again inside itself, level after level.
  if (const TFATVolumeItem* above = folderAboveWithSameData()) {
    logFmt(TLogLevel::WARNING, "folder %s leads back to %s (cluster %d): not listed", Name, above->Name,
           firstCluster);
    if (v) v->countLoopingFolder();
    return false;
  }
  logFmt(TLogLevel::DEBUG,
         "================== TFATVolumeItem.addChildren: %s (dataCluster=%d, dataOfs=%d) =========================",
         Name, firstCluster, dataOfs);
  {
    TFATDirParser parser(volume, volume->getAllocBlockSize(), firstCluster, dataOfs, v ? v->parseDeleted : true,
                         true, v && !v->hasFlag(flag_fsreconstructed));
    for (auto& record : parser.records) {
      std::unique_ptr<TFATVolumeItem> child = std::move(record.item);
      if (!child) continue;
      child->setVolume(volume);
      child->parentCluster = firstCluster;
      logFmt(TLogLevel::DEBUG, "adding child...%s , cluster=%d", child->Name, child->firstCluster);
      TFATVolumeItem* raw = child.get();
      if (addChild(std::unique_ptr<TVolumeItem>(std::move(child))) && depth > 0) raw->addChildren(depth - 1);
    }
    if (parser.entriesPastEnd != 0)
      logFmt(TLogLevel::WARNING,
             "folder %s (cluster %d) is damaged: its end mark comes before entries in use in cluster %d (a stretch "
             "wiped to zeros); the entries after the mark are not listed",
             Name, firstCluster, parser.entriesPastEnd);
  }
  logFmt(TLogLevel::DEBUG, "================== TFATVolumeItem.addChildren done =========================");
  return true;
}

// ---------------------------------------------------------------------------
// Wipe of deleted and lost entries

int32_t TFATVolumeItem::wipeEntryInBuffer(uint8_t* buffer, int64_t length, int64_t position) {
  if (!buffer || position < 0 || position + kFatDirEntrySize > length) return 0;
  uint8_t* entry = buffer + position;
  if ((entry[11] & faReservedBits) || isLongNameEntry(entry) || !isValidShortName(entry) || !isDeletedMark(entry[0]))
    return 0;
  const std::string shortName = shortNameToDisplayName(entry);
  if (shortName == "." || shortName == "..") return 0;

  // The long-name entries of a name stand right before its short entry, first part nearest.
  std::u16string longName;
  int64_t lfnCount = 0;
  for (int64_t q = position - kFatDirEntrySize; q >= 0 && lfnCount < kMaxLongNameEntries; q -= kFatDirEntrySize) {
    const uint8_t* e = buffer + q;
    if (!isLongNameEntry(e) || !isDeletedMark(e[0])) break;
    longName += lfnEntryChars(e);
    ++lfnCount;
  }
  std::string expected = shortName;
  if (lfnCount > 0) {
    expected = UTF16StringToString(longName, false);
    std::replace(expected.begin(), expected.end(), '/', '_');
  }
  if (Name != expected) return 0;
  // Byte 0 keeps the deletion mark; everything else of each entry goes.
  for (int64_t k = 0; k <= lfnCount; ++k) std::memset(entry - k * kFatDirEntrySize + 1, 0, kFatDirEntrySize - 1);
  return static_cast<int32_t>(1 + lfnCount);
}

int32_t TFATVolumeItem::wipeOwnEntry(TWipeParams& params) {
  TDisk* d = volume ? volume->disk : nullptr;
  const int64_t offset = getEntryOffset();
  if (!d || offset <= 0) return wipeResultNotWiped;
  const int64_t blockSize = d->getBlockSize();
  // The blocks that hold the short entry and the longest long name in front of it.
  const int64_t first = std::max<int64_t>(0, offset - kMaxLongNameEntries * kFatDirEntrySize) / blockSize;
  const int64_t last = std::min<int64_t>((offset + kFatDirEntrySize - 1) / blockSize, d->getBlockCount() - 1);
  if (last < first) return wipeResultNotWiped;
  const int64_t count = last - first + 1;
  std::vector<uint8_t> blocks(static_cast<size_t>(count * blockSize));
  if (!d->readBlocks(first, count, blocks.data())) {
    logFmt(TLogLevel::ERROR, "Wipe error: Could not read FAT entries at block %d", first);
    return wipeResultNotWiped;
  }
  const int64_t position = offset - first * blockSize;
  const int32_t wiped = wipeEntryInBuffer(blocks.data(), static_cast<int64_t>(blocks.size()), position);
  if (wiped <= 0) return wipeResultNotWiped;
  logFmt(TLogLevel::INFO, "FAT entry wipe: blk=%d, blkOfs=%d, FAT entriesWiped=%d", first, position, wiped);
  if (d->writeBlocks(first, count, blocks.data())) {
    logFmt(TLogLevel::INFO, "Wipe success: entries written to disk.");
    setStatus(TVolumeItemStatus::WIPED, true);
    params.bytesProcessed += getSize();
    params.itemsProcessed += 1;
    return 0;
  }
  logFmt(TLogLevel::ERROR, "Wipe error: Could not write FAT entries to disk");
  return 3;
}

int32_t TFATVolumeItem::wipe(TWipeParams& params) {
  return wipeWithOwnEntry(params, "wiping deleted or lost FAT folder: %s");
}

}  // namespace vantrel
