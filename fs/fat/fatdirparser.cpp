#include "fs/fat/fatdirparser.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "foundation/utils.h"
#include "fs/fat/fat.h"
#include "fs/fat/fatfamily.h"
#include "fs/fat/fatformat.h"
#include "fs/fat/fatitems.h"

namespace vantrel {

namespace {

// The largest cluster of a FAT volume (4096-byte sectors, 128 per cluster).
constexpr int32_t kMaxParserBlock = int32_t{1} << kFatMaxClusterLog;
// A long name has at most 20 entries of 13 characters.
constexpr size_t kMaxLongNameUnits = 20 * 13;

// The buffer of the last parser gone on this thread, taken up by the next
// one: one folder is parsed at the mount, when listed and for the reverse
// table, and a fresh buffer per parser cost more than the parse of a small
// folder. Its bytes never matter: a parser fills its buffer before it reads.
thread_local std::vector<uint8_t> tSpareBuffer;
// The same for the list of records, handed back empty; the list of a huge
// folder is not kept.
thread_local std::vector<TFATDirRecord> tSpareRecords;
constexpr size_t kMaxSpareRecords = 4096;

}  // namespace

TFATDirParser::TFATDirParser(TVolume* volume, int32_t clusterSize, uint32_t firstCluster, int64_t ofs,
                             bool parseDeleted, bool followChain, bool ofMountedTree)
    : TBaseObject("TFATDirParser"),
      parseDeleted(parseDeleted),
      followChain(followChain),
      ofMountedTree(ofMountedTree),
      nextCluster(firstCluster),
      clusterSize(clusterSize),
      dotCluster(firstCluster),
      volume(volume) {
  logFmt(TLogLevel::DEBUG, "FATDirParser cluster=%d, ofs=%d", firstCluster, ofs);
  firstOfs_ = ofs;
  // Blocks read from an offset follow one another on disk: a scan block larger
  // than any cluster is read in cluster-sized pieces, with the same entries.
  if (firstCluster == 0 && clusterSize > kMaxParserBlock && clusterSize % kMaxParserBlock == 0)
    this->clusterSize = clusterSize = kMaxParserBlock;
  if (clusterSize < kFatDirEntrySize || clusterSize > kMaxParserBlock || clusterSize % kFatDirEntrySize != 0) {
    logFmt(TLogLevel::ERROR, "FATDirParser: unusable cluster size %d", clusterSize);
    this->clusterSize = 0;
    return;
  }
  logFmt(TLogLevel::DEBUG2, "Allocating memory (%d bytes)", clusterSize);
  buffer = std::move(tSpareBuffer);
  tSpareBuffer.clear();
  buffer.resize(static_cast<size_t>(clusterSize));
  readCluster(firstCluster, ofs);
  getRecords();
}

TFATDirParser::TFATDirParser(TVolume* volume, std::vector<uint8_t> bytes, bool parseDeleted)
    : TBaseObject("TFATDirParser"),
      parseDeleted(parseDeleted),
      followChain(false),
      nextCluster(0),
      clusterSize(0),
      dotCluster(0),
      volume(volume) {
  // A whole folder, up to the most entries one may hold (a FAT12/16 root of
  // 32,768 entries is 1 MiB, more than any cluster).
  const auto size = static_cast<int64_t>(bytes.size());
  if (size < kFatDirEntrySize || size > kFatMaxDirEntries * kFatDirEntrySize || size % kFatDirEntrySize != 0) return;
  clusterSize = static_cast<int32_t>(size);
  buffer = std::move(bytes);
  getRecords();
}

TFATDirParser::~TFATDirParser() {
  // The larger of the two is kept for the next parser.
  if (buffer.capacity() > tSpareBuffer.capacity()) tSpareBuffer = std::move(buffer);
  if (records.capacity() > tSpareRecords.capacity() && records.capacity() <= kMaxSpareRecords) {
    records.clear();
    tSpareRecords = std::move(records);
  }
}

bool TFATDirParser::readCluster(uint32_t cluster, int64_t ofs) {
  std::fill(buffer.begin(), buffer.end(), 0);
  curCluster = cluster;
  curOfs = ofs;
  unreadCluster_ = false;
  if (cluster != 0) {
    auto* fatVolume = dynamic_cast<TFATVolume*>(volume);
    if (!fatVolume) return false;
    // A cluster the table does not hold (an entry damaged, or one a scan took
    // from a file's bytes) names no sector: the folder lists nothing, as a
    // link past the last cluster ends its chain, and no read of the disk failed.
    if (const TFAT* fat = fatVolume->fat(); fat && !fat->isValidCluster(cluster)) {
      logFmt(TLogLevel::INFO, "directory cluster %d lies outside the volume's clusters (2 to %d): nothing listed",
             cluster, fat->lastCluster());
      clustersRead.push_back(cluster);
      return true;
    }
    TFATReadRequest request;
    request.count = clusterSize;
    const int64_t unreadBefore = UnreadBytesOnThisThread();
    const bool read = fatVolume->readFileAt(cluster, buffer.data(), request);
    if (!read || UnreadBytesOnThisThread() != unreadBefore) {
      // Unreadable sectors come back as zeros, which would read as the end of
      // the folder: their entries are lost, those after them are still listed.
      logFmt(TLogLevel::ERROR, "directory cluster %d could not be read whole: its unreadable entries are skipped",
             cluster);
      if (!read) std::fill(buffer.begin(), buffer.end(), 0);
      unreadCluster_ = true;
    }
    clustersRead.push_back(cluster);
    return true;
  }
  if (!volume || !volume->read(buffer.data(), clusterSize, ofs)) {
    logFmt(TLogLevel::WARNING, "error reading directory at ofs %d", ofs);
    return false;
  }
  return true;
}

void TFATDirParser::getRecords() {
  logFmt(TLogLevel::DEBUG, "getRecords");
  records.clear();
  if (clusterSize <= 0) return;
  if (records.capacity() == 0) {
    records = std::move(tSpareRecords);
    tSpareRecords.clear();
  }
  // The long name collected so far, its entries met last part first: each
  // entry's units go in front of those already held, which end at the array's end.
  char16_t longUnits[kMaxLongNameUnits + 13];
  constexpr size_t kLongEnd = sizeof longUnits / sizeof longUnits[0];
  size_t longStart = kLongEnd;
  uint8_t checksum = 0;
  int64_t examined = 0;
  int64_t blocksRead = 0;
  const int64_t entriesPerBlock = clusterSize / kFatDirEntrySize;
  // The clusters of the chain read so far, the first put in at the first step along it.
  std::unordered_set<uint32_t> clustersSeen;

  for (;;) {
    bool endSeen = false;
    for (int64_t i = 0; i < entriesPerBlock; ++i) {
      if (blocksRead * entriesPerBlock + i >= kFatMaxDirEntries) {
        logFmt(TLogLevel::WARNING, "directory holds more than %d entries: the rest is not listed", kFatMaxDirEntries);
        endSeen = true;
        break;
      }
      const uint8_t* p = buffer.data() + i * kFatDirEntrySize;
      if (p[0] == 0x00) {
        if (unreadCluster_) continue;  // zeros for an unreadable sector, no end mark
        endSeen = true;
        if (ofMountedTree && followChain && curCluster >= 2) findEntriesPastEnd(i, clustersSeen);
        break;
      }
      ++examined;
      const uint8_t attr = p[11];
      if (attr & faReservedBits) continue;
      if ((attr & faLongNameMask) == faLongNameMask) {
        if (fatGet16(p + 26) == 0 && isValidLfnEntry(p)) {
          if (p[0] & 0x40) checksum = p[13];
          if (kLongEnd - longStart >= kMaxLongNameUnits) longStart = kLongEnd;
          char16_t units[13];
          const auto n = static_cast<size_t>(lfnEntryCharsTo(p, units));
          longStart -= n;
          std::copy(units, units + n, longUnits + longStart);
        }
        continue;
      }

      const TFATDirEntry e = TFATDirEntry::decode(p);
      const bool label = e.isVolumeLabel();
      // A label entry has neither data nor size: it is judged by its name and times only.
      const bool sizeOk = e.isDirectory() ? e.size == 0 : e.size > 0;
      const bool stampsOk = (ofMountedTree && !e.isDeleted()) || entryTimesValid(p);
      const bool nameOk = label ? isValidLabelName(p) : isValidShortName(p);
      const bool accepted = stampsOk && nameOk && (label || (sizeOk && hasValidFirstCluster(p)));
      if (accepted) {
        const int64_t indexInDir = blocksRead * entriesPerBlock + i;
        entryIndex = static_cast<uint16_t>(indexInDir);
        // A label is shown as written, blanks inside and all.
        std::string name = label ? labelToText(p) : shortNameToDisplayName(p);
        const uint32_t cluster = e.firstCluster();
        if (name == "." && !label) {
          dotCluster = cluster;
        } else if (name == ".." && !label) {
          dotDotCluster = cluster;
        } else {
          const bool deleted = e.isDeleted();
          if (!deleted || parseDeleted) {
            // A deleted entry lost its first name byte, so its checksum no longer matches.
            if (longStart != kLongEnd && (lfnChecksum(p) == checksum || deleted)) {
              name = UTF16StringToString(std::u16string_view(longUnits + longStart, kLongEnd - longStart), false);
              std::replace(name.begin(), name.end(), '/', '_');
            }
            if (label) {
              volumeLabel = name;
            } else {
              auto item = std::make_unique<TFATVolumeItem>(name, e.isDirectory(), volume);
              item->attributes = e.attributes;
              if (deleted) item->setStatus(TVolumeItemStatus::DELETED, true);
              item->firstCluster = cluster;
              item->dirCluster = dotCluster;
              item->parentCluster = dotDotCluster;
              item->entryIndex = entryIndex;
              item->size = e.size;
              item->modified = dosStampToUnix(e.writeDate, e.writeTime);
              item->created = addTenMilliseconds(dosStampToUnix(e.createDate, e.createTime), e.createTenMs);
              // FAT keeps the access day only: noon of that day.
              item->accessed = dosDayToUnix(e.accessDate);
              TFATDirRecord record;
              record.index = static_cast<int32_t>(records.size());
              record.item = std::move(item);
              std::memcpy(record.entry.data(), p, 32);
              records.push_back(std::move(record));
            }
          }
        }
      }
      longStart = kLongEnd;
      checksum = 0;
    }

    if (endSeen || !followChain) break;
    if (curCluster == 0) {
      if (!volume) break;
      if (!readCluster(0, curOfs + clusterSize)) break;
    } else {
      auto* fatVolume = dynamic_cast<TFATVolume*>(volume);
      if (!fatVolume) break;
      TFAT* fat = fatVolume->fat();
      if (!fat) return;
      if (clustersSeen.empty()) clustersSeen.insert(curCluster);
      nextCluster = fat->getChainEntry(curCluster);
      // A link below 2 or past the last cluster ends the directory as an end mark does.
      if (fatEntryClass(fat->fatType, nextCluster) != fecUsed || !fat->isValidCluster(nextCluster)) break;
      if (!clustersSeen.insert(nextCluster).second) {
        logFmt(TLogLevel::WARNING, "directory chain comes back to cluster %d: the listing ends there", nextCluster);
        break;
      }
      if (!readCluster(nextCluster, 0)) break;
    }
    ++blocksRead;
  }
  dirEndOfs = firstOfs_ + examined * kFatDirEntrySize;
}

void TFATDirParser::findEntriesPastEnd(int64_t mark, std::unordered_set<uint32_t>& clustersSeen) {
  // A short entry in use: neither free, deleted nor a long-name part, with a
  // name and a first cluster an entry can have.
  const auto inUse = [](const uint8_t* p) {
    return p[0] != 0x00 && p[0] != 0xE5 && (p[11] & faLongNameMask) != faLongNameMask &&
           (p[11] & faReservedBits) == 0 && isValidShortName(p) && hasValidFirstCluster(p);
  };
  const int64_t entriesPerBlock = clusterSize / kFatDirEntrySize;
  for (int64_t i = mark + 1; i < entriesPerBlock; ++i)
    if (inUse(buffer.data() + i * kFatDirEntrySize)) {
      entriesPastEnd = curCluster;
      return;
    }
  auto* fatVolume = dynamic_cast<TFATVolume*>(volume);
  TFAT* fat = fatVolume ? fatVolume->fat() : nullptr;
  if (!fat) return;
  clustersSeen.insert(curCluster);
  std::vector<uint8_t> cluster(static_cast<size_t>(clusterSize));
  // No further than a folder's most entries reach.
  const int64_t most = kFatMaxDirEntries * kFatDirEntrySize / clusterSize + 1;
  uint32_t at = curCluster;
  for (int64_t n = 0; n < most; ++n) {
    const uint32_t next = fat->getChainEntry(at);
    if (fatEntryClass(fat->fatType, next) != fecUsed || !fat->isValidCluster(next) ||
        !clustersSeen.insert(next).second)
      return;
    TFATReadRequest request;
    request.count = clusterSize;
    if (!fatVolume->readFileAt(next, cluster.data(), request)) return;
    for (int64_t i = 0; i < entriesPerBlock; ++i)
      if (inUse(cluster.data() + i * kFatDirEntrySize)) {
        entriesPastEnd = next;
        return;
      }
    at = next;
  }
}

}  // namespace vantrel
