#include "fs/exfat/exfatitems.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/imagefileruns.h"
#include "foundation/bytes.h"
#include "foundation/streamforms.h"
#include "fs/exfat/exfatdirparser.h"
#include "fs/exfat/exfatformat.h"
#include "fs/exfat/exfatvolume.h"

namespace vantrel {

TExFATVolumeItem::TExFATVolumeItem(const std::string& name, bool isContainer, int64_t size, uint32_t firstCluster,
                                   TVolume* volume)
    : TFATFamilyItem("TExFATVolumeItem", name, isContainer, volume) {
  this->firstCluster = firstCluster;
  this->size = size;
}

std::unique_ptr<TDataManagerObject> TExFATVolumeItem::CreateFromStream(TBaseObject* owner) {
  return std::make_unique<TExFATVolumeItem>("", false, 0, 0, volumeOfOwner(owner));
}

TExFATVolume* TExFATVolumeItem::exfatVolume() const { return dynamic_cast<TExFATVolume*>(volume); }

// ---------------------------------------------------------------------------
// Store record

void TExFATVolumeItem::WriteToStream(uint32_t list, uint32_t index, TStream& stream,
                                     TCustomScanDataManager* dataManager) {
  TVolumeItem::WriteToStream(list, index, stream, dataManager);
  writeLE64(stream, static_cast<uint64_t>(entryOffset));
  writeLE32(stream, firstCluster);
  writeLE32(stream, modified);
  writeLE32(stream, created);
  writeLE32(stream, accessed);
  writeLE16(stream, nameHash);
  writeLE16(stream, attributes);
  writeLE64(stream, static_cast<uint64_t>(size));
}

void TExFATVolumeItem::ReadFromStream(uint32_t list, uint32_t index, TStream& stream,
                                      TCustomScanDataManager* dataManager) {
  TVolumeItem::ReadFromStream(list, index, stream, dataManager);
  // All fields are read before any is set: a short record leaves them as they were.
  const auto entry = static_cast<int64_t>(readLE64(stream));
  const uint32_t first = readLE32(stream);
  const uint32_t mod = readLE32(stream);
  const uint32_t cre = readLE32(stream);
  const uint32_t acc = readLE32(stream);
  const uint16_t hash = readLE16(stream);
  const uint16_t attr = readLE16(stream);
  const auto sz = static_cast<int64_t>(readLE64(stream));
  entryOffset = entry;
  firstCluster = first;
  modified = mod;
  created = cre;
  accessed = acc;
  nameHash = hash;
  attributes = attr;
  size = sz;
}

int64_t TExFATVolumeItem::GetStreamSize() { return TVolumeItem::GetStreamSize() + kStreamFieldsSize; }

bool TExFATVolumeItem::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const TExFATVolumeItem*>(&other);
  if (!o) return false;
  return entryOffset == o->entryOffset && nameHash == o->nameHash && sameFamilyFields(*o) &&
         TVolumeItem::IsEqual(other);
}

// ---------------------------------------------------------------------------
// Offsets

int64_t TExFATVolumeItem::getAllocEntryOffset() {
  TExFATVolume* v = exfatVolume();
  if (!v || hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS)) return 0;
  return v->DiskOffset + v->fatStart() + static_cast<int64_t>(firstCluster) * 4;
}

int64_t TExFATVolumeItem::getDataOffset() {
  TExFATVolume* v = exfatVolume();
  if (!v || !v->disk || v->disk->getBlockSize() == 0) return 0;
  return (v->DiskOffset + v->clusterToOffset(firstCluster)) / v->disk->getBlockSize();
}

// ---------------------------------------------------------------------------
// Data

int64_t TExFATVolumeItem::validLength() {
  if (validSize < 0) {
    // The stream extension follows the file entry; it must still name this
    // file's first cluster and size, else the whole size counts as written.
    validSize = size;
    TExFATVolume* v = exfatVolume();
    uint8_t set[64];
    if (v && entryOffset >= v->DiskOffset && v->readBytes(entryOffset - v->DiskOffset, sizeof set, set) == sizeof set &&
        (set[0] & 0x7F) == (exfatFile & 0x7F) && (set[32] & 0x7F) == (exfatStreamExtension & 0x7F) &&
        Get32(set + 32 + 20) == firstCluster && static_cast<int64_t>(Get64(set + 32 + 24)) == size)
      validSize = static_cast<int64_t>(Get64(set + 32 + 8));
  }
  return validSize >= 0 && validSize < size ? validSize : size;
}

int32_t TExFATVolumeItem::readFileAt(void* buffer, int32_t count, int64_t offset) {
  const int32_t got = readClustersAt(buffer, count, offset);
  // Past the valid data length the file holds zeros, whatever its clusters hold.
  const int64_t valid = got > 0 ? validLength() : size;
  if (got > 0 && offset + got > valid) {
    const int64_t from = std::max<int64_t>(valid - offset, 0);
    std::memset(static_cast<uint8_t*>(buffer) + from, 0, static_cast<size_t>(got - from));
  }
  return got;
}

int32_t TExFATVolumeItem::readClustersAt(void* buffer, int32_t count, int64_t offset) {
  TExFATVolume* v = exfatVolume();
  if (!v || count <= 0 || !buffer || offset < 0 || offset >= size) return 0;
  // The file ends at its size: the rest of its last cluster is not its data.
  count = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
  auto* out = static_cast<uint8_t*>(buffer);
  const TExFATSuperBlock& sb = *v->superBlock;
  const int64_t clusterSize = sb.ClusterSize;
  if (clusterSize <= 0) return 0;
  const uint64_t clusToAdvance = static_cast<uint64_t>(offset) >> sb.blockbits >> sb.blocksperclusterbits;
  int64_t clusOfs = offset % clusterSize;
  const bool usingAFAT = !hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS) && sb.fatCount != 0;
  auto logShort = [&](int64_t result, int64_t readOfs) {
    logFmt(TLogLevel::ERROR,
           "usingAFAT=%d, result=%d, vol.DiskOffset=%d, clusToAdvance=%d, clusOfs=%d, readOfs=%d, ofs=%d, count=%d, "
           "vol.superBlock.blocksperclusterbits=%d, vol.superBlock.ClusterSize=%d",
           usingAFAT ? 1 : 0, result, v->DiskOffset, clusToAdvance, clusOfs, readOfs, offset, count,
           sb.blocksperclusterbits, sb.ClusterSize);
  };
  if (clusToAdvance > 0xFFFFFFFFull) {
    logShort(0, 0);
    std::memset(out, 0, static_cast<size_t>(count));
    return 0;
  }

  if (!usingAFAT) {
    // The clusters follow each other: one read from the first cluster on.
    const int64_t at = v->clusterToOffset(firstCluster) + offset;
    const int64_t got = v->readBytes(at, count, out);
    if (got != count) logShort(got, v->DiskOffset + at);
    return static_cast<int32_t>(got);
  }

  int64_t done = 0;
  uint64_t index = clusToAdvance;
  while (done < count) {
    // Clusters that follow each other on the disk are read in one request.
    const auto wanted = static_cast<uint32_t>((clusOfs + (count - done) + clusterSize - 1) / clusterSize);
    uint32_t cluster = 0;
    uint32_t runClusters = 0;
    if (!v->chainRunAt(firstCluster, index, wanted, cluster, runClusters)) {
      // The chain ends before the count: what it holds is the file.
      std::memset(out + done, 0, static_cast<size_t>(count - done));
      return static_cast<int32_t>(done);
    }
    const int64_t run = static_cast<int64_t>(runClusters) * clusterSize - clusOfs;
    const int64_t piece = std::min<int64_t>(run, count - done);
    const int64_t at = v->clusterToOffset(cluster) + clusOfs;
    int64_t got = piece;
    // A piece an image cut short lacks reads as zeros counted unread, and
    // the file's later pieces, which may lie before the cut, are read still.
    if (!v->zeroLackedFileData(out + done, at, piece)) got = v->readBytes(at, piece, out + done);
    done += got;
    if (got != piece) {
      // A failed piece is no success: the rest stays zero and the bytes before it are the answer.
      std::memset(out + done, 0, static_cast<size_t>(count - done));
      logShort(done, v->DiskOffset + at + got);
      return static_cast<int32_t>(done);
    }
    index += runClusters;
    clusOfs = 0;
  }
  return static_cast<int32_t>(done);
}

bool TExFATVolumeItem::getDataRun(int64_t offset, int& fd, int64_t& fileOffset, int64_t& length) {
  TExFATVolume* v = exfatVolume();
  if (!v || !v->superBlock || !v->disk || isContainer() || offset < 0 || offset >= size) return false;
  const TExFATSuperBlock& sb = *v->superBlock;
  const int64_t clusterSize = sb.ClusterSize;
  if (clusterSize <= 0) return false;
  // The clusters past the valid data length are no data of the file: readFileAt gives its zeros.
  const int64_t valid = validLength();
  if (offset >= valid) return false;
  const int64_t rest = valid - offset;
  int64_t at = 0;
  if (hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS) || sb.fatCount == 0) {
    at = v->clusterToOffset(firstCluster) + offset;
    length = std::min(rest, kDataRunLimit);
  } else {
    const uint64_t index = static_cast<uint64_t>(offset) >> sb.blockbits >> sb.blocksperclusterbits;
    if (index > 0xFFFFFFFFull) return false;
    const int64_t clusOfs = offset % clusterSize;
    const auto wanted =
        static_cast<uint32_t>(std::min((clusOfs + rest + clusterSize - 1) / clusterSize, kDataRunLimit / clusterSize + 1));
    uint32_t cluster = 0;
    uint32_t runClusters = 0;
    if (!v->chainRunAt(firstCluster, index, wanted, cluster, runClusters)) return false;
    at = v->clusterToOffset(cluster) + clusOfs;
    length = std::min(static_cast<int64_t>(runClusters) * clusterSize - clusOfs, rest);
  }
  return at >= 0 && length > 0 && ImageFileRun(v->disk, v->DiskOffset + at, length, fd, fileOffset);
}

// ---------------------------------------------------------------------------
// Children

namespace {

// The folder above item, on the same volume, whose data starts at the same
// cluster: a folder entry that points at its own folder or one above it.
const TExFATVolumeItem* folderAboveWithSameData(const TExFATVolumeItem& item) {
  if (item.firstCluster < 2) return nullptr;
  for (const TVolumeItem* p = item.parent; p; p = p->parent) {
    const auto* above = dynamic_cast<const TExFATVolumeItem*>(p);
    if (above && above->volume == item.volume && above->isContainer() && above->firstCluster == item.firstCluster)
      return above;
  }
  return nullptr;
}

}  // namespace

bool TExFATVolumeItem::addChildren(int32_t depth) {
  bool result = false;
  if (needsChildren() && isContainer()) {
    // Listed, such a folder would show the one above inside itself, level
    // after level, without end.
    if (const TExFATVolumeItem* above = folderAboveWithSameData(*this)) {
      logFmt(TLogLevel::WARNING, "folder \"%s\" leads back to \"%s\" (cluster %d): not listed", Name, above->Name,
             firstCluster);
      return false;
    }
    logFmt(TLogLevel::DEBUG, "Adding children in \"%s\", cluster=%d, level=%d", Name, firstCluster, depth);
    TExFATVolume* v = exfatVolume();
    if (firstCluster != 0 && v) {
      auto parser =
          TExFATDirectoryParser::forCluster(v, hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS), firstCluster);
      const int64_t clusterSize = v->superBlock->ClusterSize;
      if (hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS) && size > 0 && clusterSize > 0)
        // Rounded up without adding first: a damaged entry may give a size near the top of int64.
        parser->clusterLimit = static_cast<uint64_t>(size / clusterSize + (size % clusterSize != 0));
      TExFATVolumeItemVisitor visitor(this, 0);
      parser->parse(&visitor, true);
      // Writers zero a folder's clusters before they use them and never
      // write an entry that is none: files after either are damage (a
      // stretch wiped or overwritten) that hides them.
      if (const uint32_t past = parser->clusterWithFilesPastEnd(); past != 0) {
        if (parser->endMet)
          logFmt(TLogLevel::WARNING,
                 "folder \"%s\" (cluster %d) is damaged: its end-of-directory entry comes before files in cluster "
                 "%d (a stretch wiped to zeros); the entries after it are not listed",
                 Name, firstCluster, past);
        else
          logFmt(TLogLevel::WARNING,
                 "folder \"%s\" (cluster %d) is damaged: %d entries that are none (overwritten) end its listing "
                 "before files in cluster %d; those are not listed",
                 Name, firstCluster, parser->invalidCount, past);
      }
    }
    if (depth > 0)
      for (uint32_t i = 0; i < children.count(); ++i)
        if (TVolumeItem* child = children.get(i)) child->addChildren(depth - 1);
    result = true;
  }
  TVolumeItem::addChildren(depth);
  return result;
}

void TExFATVolumeItem::addSequenceItems(const TDirEntriesSeq& run, uint64_t extraStatus) {
  TExFATVolume* v = exfatVolume();
  if (!v || run.entryCount == 0) return;
  auto parser = TExFATDirectoryParser::forOffset(v, hasStatus(TVolumeItemStatus::DATA_CONTIGUOUS), run.startOffset);
  parser->entryLimit = static_cast<int32_t>(std::min<uint32_t>(run.entryCount, INT32_MAX));
  TExFATVolumeItemVisitor visitor(this, extraStatus);
  parser->parse(&visitor, true);
}

}  // namespace vantrel
