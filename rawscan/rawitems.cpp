/*
 * Reads, wipes and persists files found on the scanned disk, all from one absolute start byte.
 * Reading, direct runs and wiping first ask scannedDisk for the disk, and a null answer makes them
 * fail without touching data. A record is saved with its folder chain as text; on loading,
 * ReadFromStream fills that text, rebuildPath turns it into folders under a root, and the caller
 * adds the item to the last one.
 */
#include "rawscan/rawitems.h"

#include <algorithm>
#include <cstring>

#include "disk/cacheddisk.h"
#include "engine/imagefileruns.h"
#include "foundation/logger.h"
#include "foundation/streamforms.h"
#include "rawscan/rawanalyser.h"

namespace vantrel {

namespace {

// A stored parent path longer than this is refused (a folder chain is a few
// short names; a longer text comes from a damaged record).
constexpr int32_t kMaxStoredParentPath = 65536;
// Folders below the root a stored path may name.
constexpr int kMaxPathDepth = 64;

// Falls back to 512 without a disk or when it reports zero, so callers can divide by the result
// unchecked.
int64_t blockSizeOf(TDisk* disk) {
  const int64_t bs = disk ? static_cast<int64_t>(disk->getBlockSize()) : 0;
  return bs > 0 ? bs : 512;
}

}  // namespace

// ---------------------------------------------------------------------------
// TRawVolumeItem

TRawVolumeItem::TRawVolumeItem(const std::string& name, int64_t startBlock, int64_t size, TVolume* volume,
                               int64_t startOffset)
    : TRawVolumeItem("TRawVolumeItem", name, startBlock, size, volume, startOffset) {}

TRawVolumeItem::TRawVolumeItem(const char* className, const std::string& name, int64_t startBlock, int64_t size,
                               TVolume* volume, int64_t startOffset)
    : TVolumeItem(className, name, false, volume), startBlock(startBlock), size(size) {
  // A negative startOffset means the data starts on the block boundary: block 100 with 512-byte
  // blocks gives byte 51200. An explicit offset, including 0, is kept.
  this->startOffset = startOffset >= 0 ? startOffset : startBlock * blockSizeOf(volume ? volume->disk : nullptr);
}

std::unique_ptr<TDataManagerObject> TRawVolumeItem::CreateFromStream(TBaseObject* owner) {
  return std::make_unique<TRawVolumeItem>("Name", 0, 0, volumeOfOwner(owner), 0);
}

// Field order and widths must match ReadFromStream and the sum in GetStreamSize; a change here
// needs the same change in both.
void TRawVolumeItem::WriteToStream(uint32_t list, uint32_t index, TStream& stream,
                                   TCustomScanDataManager* dataManager) {
  TVolumeItem::WriteToStream(list, index, stream, dataManager);
  writeLE64(stream, static_cast<uint64_t>(startBlock));
  writeLE64(stream, static_cast<uint64_t>(size));
  // An item in the tree is saved with the path of its present parent; one without a parent uses
  // the text set beforehand.
  WriteStringToStream(stream, parent ? buildParentPath(parent) : parentPath);
  writeLE64(stream, static_cast<uint64_t>(startOffset));
}

void TRawVolumeItem::ReadFromStream(uint32_t list, uint32_t index, TStream& stream,
                                    TCustomScanDataManager* dataManager) {
  TVolumeItem::ReadFromStream(list, index, stream, dataManager);
  // The values go into locals and are assigned after the last check, so a refused record leaves
  // this class's own fields unchanged.
  const auto block = static_cast<int64_t>(readLE64(stream));
  const auto length = static_cast<int64_t>(readLE64(stream));
  if (!CheckNextLength(stream, kMaxStoredParentPath))
    throw EScanStoreError("[TRawVolumeItem.ReadFromStream] parent path too long");
  std::string path;
  ReadStringFromStream(stream, path);
  const auto first = static_cast<int64_t>(readLE64(stream));
  if (block < 0 || length < 0 || first < 0)
    throw EScanStoreError("[TRawVolumeItem.ReadFromStream] negative position or size");
  startBlock = block;
  size = length;
  parentPath = std::move(path);
  startOffset = first;
}

int64_t TRawVolumeItem::GetStreamSize() {
  const std::string path = parent ? buildParentPath(parent) : parentPath;
  // 16 covers start block and size, 8 the start byte. The path follows the same rule as in
  // WriteToStream, or the size would not match the bytes written.
  return TVolumeItem::GetStreamSize() + 16 + GetStringStreamSize(path) + 8;
}

TDisk* TRawVolumeItem::scannedDisk() const {
  if (!volume || !volume->disk) return nullptr;
  // The data must lie on the part of the disk the volume covers; a volume
  // that begins after it would read and wipe another place.
  if (startOffset < volume->DiskOffset) return nullptr;
  return volume->disk;
}

int32_t TRawVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  // At the file's end a read is cut short: with size 1000, offset 900 and count 512, 100 bytes are
  // read.
  if (!buffer || count <= 0 || offset < 0 || offset >= size) return 0;
  // Never past the file's end: the bytes after it belong to whatever follows on the disk.
  count = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
  TDisk* disk = scannedDisk();
  // volume->read counts from the volume's start, so its disk offset is taken off: data at byte
  // 1050000 in a volume at 1048576 is read from 1424 plus offset.
  if (!disk || !volume->read(buffer, count, startOffset - volume->DiskOffset + offset)) {
    logFmt(TLogLevel::ERROR, "read error");
    return 0;
  }
  return count;
}

bool TRawVolumeItem::getDataRun(int64_t offset, int& fd, int64_t& fileOffset, int64_t& length) {
  // Only a file found as one contiguous stretch of bytes is read as it lies.
  if (isContainer() || offset < 0 || offset >= size || !hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS)) return false;
  TDisk* disk = scannedDisk();
  if (!disk) return false;
  length = std::min(size - offset, kDataRunLimit);
  // The disk byte readFileAt reads for this offset.
  return ImageFileRun(disk, startOffset + offset, length, fd, fileOffset);
}

int32_t TRawVolumeItem::wipe(TWipeParams& params) {
  // 20 is the result for a container, a missing pattern or a cancelled job. Past that check the
  // result becomes 0 for a written block or 3 for a refusal or failed write.
  params.itemError = 20;
  if (isContainer() || !params.patternBuffer || params.cancelled) return params.itemError;
  logFmt(TLogLevel::INFO, "wiping raw item %s", Name);
  params.currentItem = this;
  params.currentName = Name;
  if (params.onStatusText) params.onStatusText(this, params);

  TDisk* disk = scannedDisk();
  const int64_t blockSize = blockSizeOf(disk);
  // Rounds down to the block holding the first byte: byte 51300 with 512-byte blocks lies in block
  // 100. With a null disk the 512 fallback keeps the division valid until the check below.
  const int64_t block = startOffset / blockSize;
  if (!disk) {
    logFmt(TLogLevel::ERROR, "wipe refused: the item's volume does not hold the scanned disk at %d", startOffset);
    params.itemError = 3;
  } else if (!RawFileStartHolds(*disk, startOffset, typeText)) {
    // What the scan found may have been written over since: another file's
    // bytes are not this file's to wipe.
    logFmt(TLogLevel::ERROR, "wipe refused: no %s starts at %d any more", typeText, startOffset);
    params.itemError = 3;
  } else if (params.patternLength < blockSize || block >= disk->getBlockCount()) {
    // A whole block is written from the pattern buffer, so the pattern must be at least that long:
    // 512 bytes do not serve a 4096-byte block.
    logFmt(TLogLevel::ERROR, "wipe refused: block %d cannot be written with a pattern of %d bytes", block,
           params.patternLength);
    params.itemError = 3;
  } else if (disk->writeBlocks(block, 1, params.patternBuffer)) {
    // Reads through a cache must not see the bytes from before the wipe.
    if (auto* cached = dynamic_cast<TCachedDisk*>(disk)) cached->invalidate();
    params.itemError = 0;
    setStatus(TVolumeItemStatus::WIPED, true);
  } else {
    logFmt(TLogLevel::ERROR, "wipe error: block %d could not be written", block);
    params.itemError = 3;
  }
  // Progress advances by the full file size and one item after a refusal or failure too, although
  // at most one block is written.
  params.bytesProcessed += size;
  params.itemsProcessed += 1;
  params.checkCancel(this);
  if (params.onProgress) params.onProgress(this, params);
  if (params.onItemReport) params.onItemReport(this, params);
  return params.itemError;
}

// Collects the folders upwards and joins their names in reverse, so the root comes first. The
// depth cap ends the walk even if parent links formed a loop.
std::string TRawVolumeItem::buildParentPath(TVolumeItem* folder) {
  std::vector<TVolumeItem*> chain;
  for (TVolumeItem* f = folder; f && static_cast<int32_t>(chain.size()) < kItemTreeMaxDepth; f = f->parent)
    chain.push_back(f);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) path += (*it)->Name + "\\";
  return path;
}

TVolumeItem* TRawVolumeItem::rebuildPath(TVolumeItem* root, bool lowMem) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (from < parentPath.size()) {
    const size_t to = parentPath.find('\\', from);
    parts.push_back(parentPath.substr(from, to == std::string::npos ? std::string::npos : to - from));
    if (to == std::string::npos) break;
    from = to + 1;
  }
  parentPath.clear();
  if (!root) return nullptr;
  TVolumeItem* current = root;
  bool below = false;
  int depth = 0;
  // Part 0 is the root's own name and is skipped: "root\image\png\" leads to image, then png.
  // Folders past the 64th are ignored, so the file lands in the 64th.
  for (size_t i = 1; i < parts.size() && depth < kMaxPathDepth; ++i) {
    if (parts[i].empty()) continue;
    TVolumeItem* next = current->findChild(parts[i]);
    // A plain file of the same name cannot hold children, so a folder is made beside it.
    if (!next || !next->isContainer()) {
      std::unique_ptr<TVolumeItem> made = lowMem ? TRaw_LowMemVolumeItem::create(parts[i], true, current->volume)
                                                 : TDummyVolumeItem::create(parts[i], true, current->volume);
      next = made.get();
      if (!current->addChild(std::move(made))) return nullptr;
    }
    next->setStatus(TVolumeItemStatus::DELETED, true);
    current = next;
    below = true;
    ++depth;
  }
  if (!below && lowMem) return nullptr;
  return current;
}

// ---------------------------------------------------------------------------
// TRaw_LowMemVolumeItem

TRaw_LowMemVolumeItem::TRaw_LowMemVolumeItem(const std::string& name, bool isContainer, TVolume* volume)
    : TLowMemVolumeItem("TRaw_LowMemVolumeItem", name, isContainer, volume) {}

std::unique_ptr<TVolumeItem> TRaw_LowMemVolumeItem::create(const std::string& name, bool isContainer,
                                                           TVolume* volume) {
  return std::make_unique<TRaw_LowMemVolumeItem>(name, isContainer, volume);
}

// volumeRecord is the list and recordNumber the entry in it. An unreadable record is logged and
// left out of the folder.
void TRaw_LowMemVolumeItem::loadChild(TCustomScanDataManager& store, int32_t volumeRecord, int64_t recordNumber) {
  std::unique_ptr<TRawVolumeItem> item;
  try {
    TDataManagerObject::ReadFromDataManager(item, &TRawVolumeItem::CreateFromStream, volume, store,
                                            static_cast<uint32_t>(volumeRecord), static_cast<uint32_t>(recordNumber));
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "loadChild: record %d cannot be read: %s", recordNumber, std::string(e.what()));
    return;
  }
  if (!item) return;
  // Once filed, the item's path is built from its parent, so the stored text is dropped.
  item->parentPath.clear();
  addChild(std::unique_ptr<TVolumeItem>(item.release()));
}

}  // namespace vantrel
