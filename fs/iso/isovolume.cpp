#include "fs/iso/isovolume.h"

#include <algorithm>
#include <cstring>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "foundation/streamforms.h"
#include "foundation/utils.h"
#include "fs/iso/isoanalyser.h"

namespace vantrel {

namespace {

// The volume identifier of a primary descriptor: 32 characters, trailing
// blanks and control characters removed.
std::string primaryVolumeName(const uint8_t* s) {
  std::string name(reinterpret_cast<const char*>(s + 40), 32);
  while (!name.empty() && static_cast<uint8_t>(name.back()) < 0x21) name.pop_back();
  return name;
}

// A Joliet volume identifier: 16 UCS-2 big-endian units, padded with blanks.
std::string jolietVolumeName(const uint8_t* s) {
  std::string name = UTF16BufferToString(s + 40, 16, 32, true);
  while (!name.empty() && static_cast<uint8_t>(name.back()) < 0x21) name.pop_back();
  return name;
}

}  // namespace

TISOVolume::TISOVolume(TDisk* disk, TGeneralParams* scanParams, TRecovery* engine)
    : TVolume("TISOVolume", disk, scanParams), engine(engine) {}

std::unique_ptr<TDataManagerObject> TISOVolume::CreateFromStream(TBaseObject*) {
  return std::make_unique<TISOVolume>(nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Mount

bool TISOVolume::mount(bool addRootItem, bool withDeleted) {
  TVolume::mount(addRootItem, withDeleted);
  log(TLogLevel::DEBUG, "mount");
  const TLogLevel failLevel = probing ? TLogLevel::DEBUG : TLogLevel::ERROR;
  const int64_t fsOfs = disk ? disk->getFileSystemOffset() : 0;
  bool primaryFound = false;
  bool rootRemembered = false;
  // A supplementary descriptor of other names (the ISO 9660:1999 one that
  // libarchive's writer puts before the Joliet one) gives the tree unless a
  // Joliet descriptor follows it; it is kept here while the search goes on.
  bool otherSupplementary = false;
  std::array<uint8_t, kISOSectorSize> otherDescriptor{};
  TISODirRecord root;
  for (int n = 16; n < 16 + kISOMaxDescriptors; ++n) {
    const int64_t ofs = fsOfs + n * kISOSectorSize;
    if (!read(volumeDescriptor.data(), kISOSectorSize, ofs)) {
      if (otherSupplementary) break;
      // A disk that ends before the descriptors (a small partition, the image
      // of a few sectors) holds no ISO volume: nothing failed.
      if (disk && DiskOffset + ofs + kISOSectorSize > disk->getSize()) {
        logFmt(TLogLevel::DEBUG, "block %d lies past the disk's end: not an ISO volume", n);
        return false;
      }
      log(failLevel, "error reading ISO volume descriptor");
      return false;
    }
    const uint8_t* s = volumeDescriptor.data();
    if (!isVolumeDescriptor(s)) {
      if (otherSupplementary) break;
      if (TLogger* l = GetLogger(); l && l->wants(TLogLevel::DEBUG)) l->logHexDump("standard id", s + 1, 5);
      logFmt(TLogLevel::DEBUG, "block %d: not an ISO volume!", n);
      return false;
    }
    const TISODescriptor d = readDescriptor(s);
    logFmt(TLogLevel::DEBUG, "ISO volume descriptor at block %d - type=%d, version=%d", n, d.type, d.version);
    if (d.type == isoTerminator) break;
    if (d.type != isoPrimary && d.type != isoSupplementary) continue;
    if (otherSupplementary && (d.type != isoSupplementary || d.jolietLevel == 0)) continue;
    log(TLogLevel::DEBUG, "-------------prim/suppl descriptor data-----------------------------------");
    if (TLogger* l = GetLogger(); l && l->wants(TLogLevel::DEBUG)) {
      l->logHexDump("system id", s + 8, 32);
      l->logHexDump("volume id", s + 40, 32);
    }
    logFmt(TLogLevel::DEBUG, "volume space size (blocks): %d", d.volumeSpaceSize);
    logFmt(TLogLevel::DEBUG, "volume set size (count): %d", d.volumeSetSize);
    logFmt(TLogLevel::DEBUG, "volume sequence number (index): %d", d.volumeSequenceNumber);
    logFmt(TLogLevel::DEBUG, "logical block size (bytes): %d", d.logicalBlockSize);
    logFmt(TLogLevel::DEBUG, "path table size (bytes): %d", d.pathTableSize);
    logFmt(TLogLevel::DEBUG, "location of occurrence of type L path table (block): %d", d.typeLPathTable);
    logFmt(TLogLevel::DEBUG, "location of optional occurrence of type L path table (block): %d", d.optTypeLPathTable);
    logFmt(TLogLevel::DEBUG, "location of occurrence of type M path table (block): %d", d.typeMPathTable);
    logFmt(TLogLevel::DEBUG, "location of optional occurrence of type M path table (block): %d", d.optTypeMPathTable);
    if (TLogger* l = GetLogger(); l && l->wants(TLogLevel::DEBUG)) l->logHexDump("root directory record", s + 156, 34);
    logFmt(TLogLevel::DEBUG, "file structure version: %d", d.fileStructureVersion);
    // A descriptor whose block size or root record makes no sense names no
    // volume this reader can follow.
    if (!isValidLogicalBlockSize(d.logicalBlockSize) ||
        parseDirRecord(s + 156, 34, root) != TISORecordParse::ok || !root.isDirectory()) {
      if (otherSupplementary) break;
      // A damaged supplementary descriptor leaves the primary tree readable.
      if (primaryFound && d.type == isoSupplementary) {
        logFmt(probing ? TLogLevel::DEBUG : TLogLevel::WARNING,
               "block %d: unusable supplementary descriptor (logical block size %d or root record); the primary "
               "tree is read",
               n, d.logicalBlockSize);
        break;
      }
      logFmt(failLevel, "block %d: unusable descriptor (logical block size %d or root record)", n,
             d.logicalBlockSize);
      return false;
    }
    logFmt(TLogLevel::DEBUG, "root block: %d", root.extent);
    logFmt(TLogLevel::DEBUG, "root size:  %d", root.dataLength);
    volumeSpaceSize = d.volumeSpaceSize;
    logicalBlockSize = d.logicalBlockSize;
    rootExtent = root.extent;
    rootLength = root.dataLength;
    rootRemembered = true;
    if (d.type == isoPrimary) {
      primDescOfs = ofs;
      primaryDescriptor_ = volumeDescriptor;
      log(TLogLevel::DEBUG, "this is a primary volume desriptor");
      Name = primaryVolumeName(s);
      primaryFound = true;
      log(TLogLevel::DEBUG, "----------------------------------------------------------------------------");
      continue;
    }
    supplDescOfs = ofs;
    log(TLogLevel::DEBUG, "this is a supplementary volume desriptor");
    if (TLogger* l = GetLogger(); l && l->wants(TLogLevel::DEBUG)) l->logHexDump("escape sequences", s + 88, 32);
    if (d.jolietLevel > 0) {
      logFmt(TLogLevel::DEBUG, "UCS-2, Level: %d", d.jolietLevel);
      Name = jolietVolumeName(s);
      jolietNames = true;
      otherSupplementary = false;
      break;
    }
    otherSupplementary = true;
    otherDescriptor = volumeDescriptor;
  }
  // No Joliet descriptor after it: the other one is the descriptor kept.
  if (otherSupplementary) volumeDescriptor = otherDescriptor;
  if (!primaryFound || !rootRemembered) {
    log(failLevel, "no primary descriptor found");
    return false;
  }
  logFmt(TLogLevel::DEBUG, "volume name: %s", Name);
  // A later session of a multi-session disc numbers its blocks from the
  // disc's start, but genisoimage -M gives as its volume space size the
  // blocks of the session alone: a volume that would end before its own
  // descriptors counts its size from the session's start.
  sessionSpaceSize = 0;
  if (fsOfs > 0 && blockOffset(volumeSpaceSize) <= fsOfs + kISODescriptorStart) {
    sessionSpaceSize = volumeSpaceSize;
    volumeSpaceSize += (fsOfs + logicalBlockSize - 1) / logicalBlockSize;
    logFmt(TLogLevel::DEBUG, "volume space size counted from the session's start: %d blocks", volumeSpaceSize);
  }
  setAllocBlockSize(static_cast<int32_t>(kISOSectorSize));
  {
    std::lock_guard lock(folderParentsLock_);
    folderParents_.clear();
    folderParents_.emplace(rootExtent, rootExtent);
  }
  if (addRootItem) {
    auto item = std::make_unique<TISOVolumeItem>(this, rootLength, rootExtent);
    item->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
    setRootItem(std::move(item));
  }
  setFlag(flag_mountSuccess, true);
  return true;
}

bool TISOVolume::claimFolder(int64_t extent, int64_t parentExtent) {
  std::lock_guard lock(folderParentsLock_);
  const auto [it, added] = folderParents_.emplace(extent, parentExtent);
  return added || it->second == parentExtent;
}

bool TISOVolume::primaryRoot(int64_t& extent, int64_t& length) {
  if (primDescOfs < 0) return false;
  // A volume restored from a stored session has not read its descriptor.
  std::array<uint8_t, kISOSectorSize> descriptor = primaryDescriptor_;
  if (!isVolumeDescriptor(descriptor.data()) && !read(descriptor.data(), kISOSectorSize, primDescOfs)) return false;
  TISODirRecord root;
  if (!isVolumeDescriptor(descriptor.data()) || descriptor[0] != isoPrimary ||
      parseDirRecord(descriptor.data() + 156, 34, root) != TISORecordParse::ok || !root.isDirectory())
    return false;
  extent = root.extent;
  length = root.dataLength;
  return true;
}

bool TISOVolume::addMetadataRanges(TRangeCollection& ranges) {
  const int64_t bs = disk ? disk->getBlockSize() : 0;
  if (bs <= 0) return false;
  const int64_t lbs = logicalBlockSize;
  auto add = [&](int64_t firstByte, int64_t bytes) {
    const int64_t at = DiskOffset + firstByte;
    ranges.addRange(this, at / bs, (at + std::max<int64_t>(bytes, 1) - 1) / bs);
  };
  if (primDescOfs >= 0) {
    const uint8_t* s = primaryDescriptor_.data();
    add(primDescOfs, kISOSectorSize);
    const TISODescriptor d = readDescriptor(s);
    for (const uint32_t at : {d.typeLPathTable, d.optTypeLPathTable})
      if (at > 0) add(at * lbs, d.pathTableSize);
    for (const uint32_t at : {d.typeMPathTable, d.optTypeMPathTable})
      if (at > 0) add(at * lbs, d.pathTableSizeBE);
    TISODirRecord root;
    if (parseDirRecord(s + 156, 34, root) == TISORecordParse::ok) add(root.extent * lbs, root.dataLength);
  }
  if (supplDescOfs >= 0) add(supplDescOfs, kISOSectorSize);
  return false;
}

// ---------------------------------------------------------------------------
// Store record

void TISOVolume::WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  TVolume::WriteToStream(list, index, stream, dataManager);
  writeLE64(stream, static_cast<uint64_t>(volumeSpaceSize));
  writeLE64(stream, static_cast<uint64_t>(primDescOfs));
  writeLE64(stream, static_cast<uint64_t>(supplDescOfs));
  writeLE32(stream, static_cast<uint32_t>(logicalBlockSize));
  writeLE64(stream, static_cast<uint64_t>(rootExtent));
  writeLE64(stream, static_cast<uint64_t>(rootLength));
  writeLE32(stream, jolietNames ? 1 : 0);
}

void TISOVolume::ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) {
  TVolume::ReadFromStream(list, index, stream, dataManager);
  const auto space = static_cast<int64_t>(readLE64(stream));
  const auto prim = static_cast<int64_t>(readLE64(stream));
  const auto suppl = static_cast<int64_t>(readLE64(stream));
  const uint32_t lbs = readLE32(stream);
  const auto extent = static_cast<int64_t>(readLE64(stream));
  const auto length = static_cast<int64_t>(readLE64(stream));
  const uint32_t joliet = readLE32(stream);
  volumeSpaceSize = space;
  primDescOfs = prim;
  supplDescOfs = suppl;
  // A stored record is outside data too: only a block size a volume may have.
  logicalBlockSize = isValidLogicalBlockSize(lbs) ? static_cast<int32_t>(lbs) : static_cast<int32_t>(kISOSectorSize);
  rootExtent = extent;
  rootLength = length;
  jolietNames = joliet != 0;
}

int64_t TISOVolume::GetStreamSize() { return TVolume::GetStreamSize() + 8 * 5 + 4 + 4; }

bool TISOVolume::IsEqual(const TDataManagerObject& other) const {
  const auto* o = dynamic_cast<const TISOVolume*>(&other);
  return o && volumeSpaceSize == o->volumeSpaceSize && primDescOfs == o->primDescOfs &&
         supplDescOfs == o->supplDescOfs && logicalBlockSize == o->logicalBlockSize && rootExtent == o->rootExtent &&
         rootLength == o->rootLength && jolietNames == o->jolietNames && TVolume::IsEqual(other);
}

// ---------------------------------------------------------------------------
// Directory parser

bool parseDir(TDisk* disk, std::vector<std::unique_ptr<TISOVolumeItem>>& list, int64_t dataLength, int64_t ofs,
              TISONames names, bool* jolietRead) {
  if (!disk) return false;
  const bool ucs2 = names == TISONames::joliet;
  if (jolietRead) *jolietRead = ucs2;
  // The identifiers of the items this call made, for a second reading as Joliet names.
  std::vector<std::pair<TISOVolumeItem*, std::string>> identifiers;
  bool jolietSeen = false;
  std::vector<uint8_t> sector(kISOSectorSize);
  // A file in several extents: its item while further records of it may follow.
  TISOVolumeItem* open = nullptr;
  // The associated file just listed, at its place in the list: the file it
  // belongs to follows it under the same name.
  size_t associatedAt = SIZE_MAX;
  for (int64_t consumed = 0;; consumed += kISOSectorSize) {
    if (dataLength > 0 && consumed >= dataLength) break;
    if (!disk->read(ofs + consumed, kISOSectorSize, sector.data())) {
      LogFmt(TLogLevel::ERROR, "ISO parseDir - error reading ISO directory!");
      if (consumed == 0) return false;
      break;
    }
    uint32_t self = 0;
    uint32_t parent = 0;
    // Only the first sector of a directory begins with self and parent.
    if (consumed > 0 && isDirectoryStart(sector.data(), kISOSectorSize, self, parent)) break;
    const int64_t limit = dataLength > 0 ? std::min<int64_t>(kISOSectorSize, dataLength - consumed) : kISOSectorSize;
    int64_t pos = 0;
    bool bad = false;
    int64_t recordsInSector = 0;
    while (pos < limit) {
      TISODirRecord r;
      const TISORecordParse p = parseDirRecord(sector.data() + pos, limit - pos, r);
      if (p == TISORecordParse::end) break;
      if (p == TISORecordParse::bad) {
        // A damaged record (a flipped bit in a length byte) must not hide the
        // sound records after it: the sector goes on with the next position
        // that holds a believable record, and a sector whose damage comes
        // after records of its own is followed by the rest of the directory's
        // known length. A sector without a single record ends the directory,
        // as the stray bytes past a directory's real end do.
        int64_t next = pos + 1;
        while (next < limit && !isPlausibleDirRecord(sector.data() + next, limit - next)) ++next;
        const bool goesOn = next < limit || (recordsInSector > 0 && dataLength > 0);
        LogFmt(TLogLevel::WARNING, "ISO parseDir: damaged directory record at byte %d of the directory at %d; %s",
               consumed + pos, ofs, goesOn ? "the records after it are read" : "the rest is not read");
        if (next < limit) {
          pos = next;
          continue;
        }
        bad = !goesOn;
        pos = kISOSectorSize;
        break;
      }
      ++recordsInSector;
      const bool joliet = ucs2 && !(r.isSelf() || r.isParent());
      const std::string name = dirRecordName(r, joliet);
      LogFmt(TLogLevel::DEBUG, "ISO parseDir name: %s, len: %d", name, r.dataLength);
      pos += r.length;
      if (r.isDirectory() && (r.isSelf() || r.isParent())) continue;
      if (open && !r.isDirectory() && open->Name == name) {
        open->appendExtent(r.extent, r.dataLength);
        if (!r.isMultiExtent()) open = nullptr;
        continue;
      }
      if (open) {
        LogFmt(TLogLevel::WARNING, "ISO parseDir: \"%s\" ends without its last extent", open->Name);
        open = nullptr;
      }
      auto item = std::make_unique<TISOVolumeItem>(name, r.isDirectory(), r.dataLength, r.extent, nullptr);
      item->recordingTime = ISODirRecordDateToUnixTime(r.date);
      if (names == TISONames::perDirectory) {
        identifiers.emplace_back(item.get(), std::string(reinterpret_cast<const char*>(r.id), r.idLength));
        jolietSeen = jolietSeen || (r.idLength > 1 && r.id[0] == 0);
      }
      if (r.isMultiExtent() && !r.isDirectory()) {
        item->appendExtent(r.extent, r.dataLength);
        open = item.get();
      }
      list.push_back(std::move(item));
      // The file's own record after its associated file's: the file goes
      // first, so that its name leads to its own bytes, in a view and in a
      // save, where the fork gets a name of its own.
      if (associatedAt < list.size() - 1 && !r.isAssociated() && list[associatedAt]->Name == name)
        std::swap(list[associatedAt], list.back());
      associatedAt = r.isAssociated() && !r.isDirectory() ? list.size() - 1 : SIZE_MAX;
    }
    if (bad) break;
    // Without a known length the directory ends with its first padded sector.
    if (dataLength <= 0 && pos < kISOSectorSize) break;
  }
  if (jolietSeen && jolietRead) *jolietRead = true;
  if (jolietSeen)
    for (auto& [item, id] : identifiers) {
      TISODirRecord r;
      r.idLength = static_cast<uint8_t>(id.size());
      r.id = reinterpret_cast<const uint8_t*>(id.data());
      item->Name = dirRecordName(r, true);
    }
  return true;
}

// ---------------------------------------------------------------------------
// Registration

namespace isovolume {

void registerFS() {
  LogFmt(TLogLevel::DEBUG, "isovolume: registerFS");
  RegisterVolumeClass(fsISO, [](TDisk* disk, TGeneralParams* scanParams, TRecovery* engine) -> std::unique_ptr<TVolume> {
    return std::make_unique<TISOVolume>(disk, scanParams, engine);
  });
  RegisterAnalyserClass(fsISO, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<TISOAnalyser>(engine);
  });
}

}  // namespace isovolume

}  // namespace vantrel
