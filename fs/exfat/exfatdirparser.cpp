#include "fs/exfat/exfatdirparser.h"

#include <algorithm>

#include "foundation/bytes.h"
#include "foundation/utf8.h"
#include "fs/exfat/exfatformat.h"
#include "fs/exfat/exfatitems.h"
#include "fs/exfat/exfatvolume.h"
#include "fs/fat/fatfamily.h"

namespace vantrel {

namespace {

// Bytes read from the disk at a time in offset mode: one sector first, then
// twice as many at every further read, up to the largest piece.
constexpr int64_t kFirstOffsetChunk = 512;
constexpr int64_t kOffsetChunk = 65536;
// A file entry has at most this many secondary entries.
constexpr uint8_t kMaxSecondaryCount = 20;
// The longest volume label, in characters.
constexpr uint8_t kMaxLabelLength = 11;
// Root-heap flags the lost-file scan sets for bitmap, label and up-case entries met in a row.
constexpr uint32_t kAllRootHeapFlags = 7;
// Clusters a parse looks through one by one before it keeps them in a set.
constexpr size_t kClustersSearched = 16;

// The buffer of the last parser gone on this thread, taken up by the next
// one: a parser is made for every folder listed and every trial of a scan.
// Its bytes never matter: every read fills the buffer before it is parsed.
thread_local std::vector<uint8_t> tSpareBuffer;

// Deleted file, stream and name entries carry the in-use bit clear.
uint8_t foldInUse(uint8_t type) {
  if ((type & 0x80) == 0 && (type == 0x03 || type == 0x05 || type == 0x40 || type == 0x41))
    return static_cast<uint8_t>(type | 0x80);
  return type;
}

}  // namespace

TExFATDirectoryParser::TExFATDirectoryParser(TExFATVolume* volume, bool contiguous)
    : TBaseObject("TExFATDirectoryParser"), contiguous(contiguous), volume(volume) {
  // Taken empty: what the parser holds is what it has read.
  buffer_ = std::move(tSpareBuffer);
  buffer_.clear();
  tSpareBuffer.clear();
  resetEntry();
}

TExFATDirectoryParser::~TExFATDirectoryParser() {
  // The larger of the two is kept for the next parser.
  if (buffer_.capacity() > tSpareBuffer.capacity()) tSpareBuffer = std::move(buffer_);
}

bool TExFATDirectoryParser::clusterRead(uint32_t cluster) const {
  if (clustersRead.size() <= kClustersSearched)
    return std::find(clustersRead.begin(), clustersRead.end(), cluster) != clustersRead.end();
  return visited_.count(cluster) != 0;
}

void TExFATDirectoryParser::noteClusterRead(uint32_t cluster) {
  clustersRead.push_back(cluster);
  if (clustersRead.size() <= kClustersSearched) return;
  if (visited_.empty())
    visited_.insert(clustersRead.begin(), clustersRead.end());
  else
    visited_.insert(cluster);
}

std::unique_ptr<TExFATDirectoryParser> TExFATDirectoryParser::forCluster(TExFATVolume* volume, bool contiguous,
                                                                         uint32_t cluster) {
  std::unique_ptr<TExFATDirectoryParser> p(new TExFATDirectoryParser(volume, contiguous));
  p->startCluster = cluster;
  p->currentCluster = cluster;
  return p;
}

std::unique_ptr<TExFATDirectoryParser> TExFATDirectoryParser::forOffset(TExFATVolume* volume, bool contiguous,
                                                                        int64_t diskOffset) {
  std::unique_ptr<TExFATDirectoryParser> p(new TExFATDirectoryParser(volume, contiguous));
  p->startOffset = diskOffset;
  p->fParserDiskOfs = diskOffset;
  p->offsetMode = true;
  p->base_ = diskOffset;
  return p;
}

std::unique_ptr<TExFATDirectoryParser> TExFATDirectoryParser::forBuffer(TExFATVolume* volume, int64_t diskOffset,
                                                                        const uint8_t* buffer, int64_t size) {
  auto p = forOffset(volume, true, diskOffset);
  p->external_ = buffer;
  p->externalSize_ = buffer ? std::max<int64_t>(size, 0) : 0;
  return p;
}

void TExFATDirectoryParser::resetEntry() {
  entryOffset = 0;
  deleted = false;
  firstCluster = 0;
  nameLength = 0;
  setChecksum = 0;
  secondariesLeft = -1;
  nameUnits.clear();
  name.clear();
  creationTime = modificationTime = accessTime = 0;
  attributes = 0;
  secondaryFlags = 0;
  nameHash = 0;
  validDataLength = dataLength = 0;
}

bool TExFATDirectoryParser::refill(bool readMore) {
  const int64_t held = external_ ? externalSize_ : static_cast<int64_t>(buffer_.size());
  if (position_ + kExFATEntrySize <= held) return true;
  if (!readMore || !volume || !volume->disk) return false;
  if (offsetMode) {
    // The caller's buffer (or the last chunk) is used up: go on on the disk.
    // The offset may come from a damaged scan store: only the disk's bytes go on.
    const int64_t diskSize = volume->disk->getSize();
    if (base_ < 0 || held > diskSize || base_ > diskSize - held) return false;
    base_ += held;
    external_ = nullptr;
    externalSize_ = 0;
    nextChunk_ = nextChunk_ == 0 ? kFirstOffsetChunk : std::min(kOffsetChunk, nextChunk_ * 2);
    const int64_t bytes = std::min(nextChunk_, diskSize - base_);
    if (bytes < kExFATEntrySize) return false;
    buffer_.resize(static_cast<size_t>(bytes));
    diskBytesRead += bytes;
    if (!volume->disk->read(base_, bytes, buffer_.data())) {
      logFmt(TLogLevel::ERROR, "read error at disk offset %d", base_);
      return false;
    }
    position_ = 0;
    return true;
  }
  const int64_t clusterCount = volume->superBlock->clustercount;
  if (haveCluster_) {
    uint32_t next;
    if (contiguous) {
      next = currentCluster + 1;
    } else {
      next = volume->getNextFatCluster(currentCluster);
      if (next == exfatEndOfChain) return false;
      if (next < 2 || next >= exfatBadCluster) next = currentCluster + 1;
    }
    currentCluster = next;
  }
  // A chain that comes back on itself, or runs longer than the volume, has no end entry to find.
  if (clusterLimit != 0 && clustersRead.size() >= clusterLimit) return false;
  if (clusterRead(currentCluster) || static_cast<int64_t>(clustersRead.size()) >= clusterCount) {
    logFmt(TLogLevel::WARNING, "directory at cluster %d: cluster %d read already or chain longer than the volume (%d clusters); parse ended",
           startCluster, currentCluster, clusterCount);
    return false;
  }
  if (!volume->readCluster(buffer_, currentCluster)) return false;
  noteClusterRead(currentCluster);
  haveCluster_ = true;
  position_ = 0;
  return true;
}

void TExFATDirectoryParser::parse(TExFATDirectoryVisitor* visitor, bool readMore) {
  visitor_ = visitor;
  if (visitor_) visitor_->parser = this;
  entriesParsed = 0;
  invalidCount = 0;
  filesFound = 0;
  filesReported = 0;
  invalid = false;
  entriesSinceSet_ = 0;
  endMet = false;
  bool ended = false;
  while (!ended && invalidCount < kMaxInvalidEntries) {
    if (!refill(readMore)) break;
    const uint8_t* entry = (external_ ? external_ : buffer_.data()) + position_;
    fParserDiskOfs = offsetMode ? base_ + position_ : position_;
    uint8_t type = entry[0];
    if (secondariesLeft > 0) --secondariesLeft;
    type = foldInUse(type);
    rawType_ = entry[0];
    invalid = false;
    if (type == exfatEndOfDirectory) {
      ended = true;
      endMet = true;
    } else {
      handleEntry(type, entry);
    }
    if (invalid) ++invalidCount;
    if (invalidCount == 0) lastGoodOffset = fParserDiskOfs;
    position_ += kExFATEntrySize;
    if (ended) break;
    if (secondariesLeft == 0) {
      judgeSet();
      resetEntry();
    }
    if (invalid || (type != exfatAllocationBitmap && type != exfatUpcaseTable && type != exfatVolumeLabel) ||
        rootHeapFlags == kAllRootHeapFlags)
      rootHeapFlags = 0;
    ++entriesParsed;
    if (entryLimit != -1 && entriesParsed >= static_cast<uint32_t>(entryLimit)) break;
    if (entriesWithoutSetLimit != 0 && ++entriesSinceSet_ >= entriesWithoutSetLimit) break;
  }
  if (invalidCount >= kMaxInvalidEntries)
    logFmt(TLogLevel::DEBUG, "%d invalid entries: parse ended at offset %d (last good %d)", invalidCount,
           fParserDiskOfs, lastGoodOffset);
}

uint32_t TExFATDirectoryParser::clusterWithFilesPastEnd() {
  if ((!endMet && invalidCount < kMaxInvalidEntries) || offsetMode || external_ || !volume || !volume->superBlock ||
      !haveCluster_)
    return 0;
  // A file entry in use that begins a set: a stream extension follows it.
  const auto filesIn = [](const uint8_t* bytes, int64_t from, int64_t size) {
    for (int64_t at = from; at + 2 * kExFATEntrySize <= size; at += kExFATEntrySize)
      if (bytes[at] == exfatFile && bytes[at + 1] >= 2 && bytes[at + kExFATEntrySize] == exfatStreamExtension)
        return true;
    return false;
  };
  if (filesIn(buffer_.data(), position_, static_cast<int64_t>(buffer_.size()))) return currentCluster;
  // A contiguous folder of unknown length has no end to keep to.
  if (contiguous && clusterLimit == 0) return 0;
  const int64_t clusterCount = volume->superBlock->clustercount;
  const uint64_t most = clusterLimit != 0 ? clusterLimit : static_cast<uint64_t>(clusterCount);
  std::unordered_set<uint32_t> seen(clustersRead.begin(), clustersRead.end());
  std::vector<uint8_t> bytes;
  uint32_t at = currentCluster;
  for (uint64_t n = clustersRead.size(); n < most; ++n) {
    const uint32_t next = contiguous ? at + 1 : volume->getNextFatCluster(at);
    if (next < 2 || static_cast<int64_t>(next) > clusterCount + 1 || !seen.insert(next).second) return 0;
    if (!volume->readCluster(bytes, next)) return 0;
    if (filesIn(bytes.data(), 0, static_cast<int64_t>(bytes.size()))) return next;
    at = next;
  }
  return 0;
}

void TExFATDirectoryParser::handleEntry(uint8_t type, const uint8_t* e) {
  const int64_t clusterLimit = volume ? volume->superBlock->clustercount + 1 : 0;
  switch (type) {
    case exfatAllocationBitmap: {
      firstCluster = Get32(e + 20);
      dataLength = static_cast<int64_t>(Get64(e + 24));
      const double bits = static_cast<double>(volume ? volume->superBlock->clustercount : 0) / 0.9;
      invalid = firstCluster < 2 || firstCluster > clusterLimit || dataLength < 0 ||
                static_cast<double>(dataLength) * 8 > std::round(bits);
      if (!invalid && visitor_) visitor_->visitBitmap();
      break;
    }
    case exfatUpcaseTable: {
      const uint32_t checksum = Get32(e + 4);
      firstCluster = Get32(e + 20);
      dataLength = static_cast<int64_t>(Get64(e + 24));
      invalid = firstCluster < 2 || firstCluster > clusterLimit || dataLength < 0 ||
                dataLength > kExFATMaxUpcaseBytes;
      if (!invalid && visitor_) visitor_->visitUpcaseTable(checksum);
      break;
    }
    case exfatVolumeLabel: {
      const uint8_t count = e[1];
      invalid = count > kMaxLabelLength;
      labelInUse = rawType_ == exfatVolumeLabel;
      if (!invalid) {
        const std::string label = count == 0 ? "noname" : UTF16ToUTF8(e + 2, count, false);
        if (visitor_) visitor_->visitVolumeLabel(label);
      }
      break;
    }
    case exfatFile: {
      const uint8_t secondaries = e[1];
      const uint16_t attrs = Get16(e + 4);
      const uint32_t stamps[3] = {Get32(e + 8), Get32(e + 12), Get32(e + 16)};
      const uint8_t offsets[3] = {e[22], e[23], e[24]};
      invalid = secondaries > kMaxSecondaryCount || (attrs & 0xFFC8) != 0;
      for (int i = 0; i < 3 && !invalid; ++i)
        invalid = !exfatTimestampValid(stamps[i]) || !exfatUtcOffsetValid(offsets[i]);
      if (invalid) break;
      // A file entry starts a set of its own: what a set left unfinished
      // collected (its secondaries cut off where a folder's cluster ends and
      // the disk goes on with another folder's entries) is not this set's.
      resetEntry();
      setChecksum = Get16(e + 2);
      attributes = attrs;
      secondariesLeft = secondaries;
      // Decided by each file entry: a live set may follow a deleted entry that was refused.
      deleted = rawType_ == 0x05;
      entryOffset = offsetMode || currentCluster == 0
                        ? fParserDiskOfs
                        : volume->DiskOffset + volume->clusterToOffset(currentCluster) + position_;
      // The creation and modification stamps have a 10 ms count each (bytes 20
      // and 21) for their odd second; the access stamp has none.
      creationTime = addTenMilliseconds(exfatStampToUnixTime(stamps[0], offsets[0]), e[20]);
      modificationTime = addTenMilliseconds(exfatStampToUnixTime(stamps[1], offsets[1]), e[21]);
      accessTime = exfatStampToUnixTime(stamps[2], offsets[2]);
      break;
    }
    case exfatStreamExtension: {
      secondaryFlags = e[1];
      nameLength = e[3];
      nameHash = Get16(e + 4);
      validDataLength = static_cast<int64_t>(Get64(e + 8));
      firstCluster = Get32(e + 20);
      dataLength = static_cast<int64_t>(Get64(e + 24));
      invalid = nameLength == 0 || firstCluster > clusterLimit || dataLength < 0 || validDataLength < 0 ||
                dataLength < validDataLength;
      break;
    }
    case exfatFileName: {
      invalid = nameLength == 0;
      if (invalid) break;
      for (int i = 0; i < 15; ++i) {
        const uint16_t unit = Get16(e + 2 + 2 * i);
        if (unit == 0) break;
        nameUnits.push_back(static_cast<char16_t>(unit));
      }
      break;
    }
    default:
      invalid = true;
      break;
  }
}

void TExFATDirectoryParser::judgeSet() {
  // The name has NameLength units; anything a name entry holds beyond them is not part of it.
  if (nameUnits.size() > nameLength) nameUnits.resize(nameLength);
  if (nameUnits.empty() || !volume) return;
  if (exfatNameHash(nameUnits, volume->upcaseTable()) != nameHash) return;
  if (static_cast<int64_t>(firstCluster) > volume->superBlock->clustercount + 1) return;
  name = UTF16ToUTF8(nameUnits);
  ++filesFound;
  lastSetEndOffset = fParserDiskOfs;
  entriesSinceSet_ = 0;
  if (visitor_) {
    visitor_->visitFile();
    ++filesReported;
  }
}

// ---------------------------------------------------------------------------

void TExFATVolumeItemVisitor::visitFile() {
  if (!parentItem || !parser) return;
  const TExFATDirectoryParser& p = *parser;
  auto item = std::make_unique<TExFATVolumeItem>(p.name, (p.attributes & exfatDirectoryAttr) != 0, p.dataLength,
                                                 p.firstCluster, parentItem->volume);
  item->created = p.creationTime;
  item->modified = p.modificationTime;
  item->accessed = p.accessTime;
  item->attributes = p.attributes;
  item->nameHash = p.nameHash;
  item->entryOffset = p.entryOffset;
  item->validSize = p.validDataLength;
  if (p.secondaryFlags & exfatNoFatChain) item->setStatus(TVolumeItemStatus::DATA_CONTIGUOUS, true);
  if (p.deleted) item->setStatus(TVolumeItemStatus::DELETED, true);
  if (extraStatus) item->setStatus(extraStatus, true);
  parentItem->addChild(std::move(item));
}

void TExFATGetRootInfoVisitor::visitVolumeLabel(const std::string& name) {
  // Some writers leave an empty label entry not in use first and put the
  // label later into a free entry: the one in use names the volume.
  if (labelInUseSeen_ && !parser->labelInUse) return;
  labelInUseSeen_ = parser->labelInUse;
  volume->labelOfs = volume->clusterToOffset(parser->currentCluster);
  volume->Name = name;
}

void TExFATGetRootInfoVisitor::visitBitmap() {
  if (volume->bitmapLength != 0 &&
      (volume->superBlock->volumestate & TExFATVolume::volumeStateFlag_ScndFATactive) == 0) {
    LogFmt(TLogLevel::ERROR,
           "Second bitmap found, but volumeStateFlag_ScndFATactive is not set => using still first bitmap!");
    return;
  }
  volume->bitmapClus = parser->firstCluster;
  volume->bitmapOfs = volume->clusterToOffset(parser->firstCluster);
  volume->bitmapLength = parser->dataLength;
  volume->loadBitmap();
}

void TExFATGetRootInfoVisitor::visitUpcaseTable(uint32_t) {
  volume->upcaseClus = parser->firstCluster;
  volume->upcaseOfs = volume->clusterToOffset(parser->firstCluster);
  volume->upcaseLength = parser->dataLength;
}

}  // namespace vantrel
