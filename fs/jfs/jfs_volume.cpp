/*
 * Mounts a JFS volume and hands out its inodes. Mounting picks a superblock, copies its values
 * into the volume, then goes from the aggregate inode table through one aggregate inode to the
 * inode map of fileset 0, which later lookups use. A scan takes another path: raw positions are
 * tested one by one, and accepted inodes go into the unlinked tables, which lookups with fromScan
 * search instead of the map. Remounting the maps empties those tables too. The end of the code
 * registers factories for the volume and its analyser.
 */
#include "fs/jfs/jfs_volume.h"

#include <algorithm>
#include <cstring>

#include "disk/disks.h"
#include "engine/analyser.h"
#include "engine/filesystems.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "fs/jfs/jfs_analyser.h"
#include "fs/jfs/jfs_items.h"

namespace vantrel {

using namespace jfs;

TJFSVolume::TJFSVolume(TDisk* disk, TGeneralParams* scanParams) : TVolume("TJFSVolume", disk, scanParams) {}

TJFSVolume::~TJFSVolume() { clearInodeCache(); }

// With keep false this is only a probe: the bytes are checked, but no superblock is recorded or
// selected and the volume's values stay as they were.
bool TJFSVolume::tryMountAt(int64_t relativePos, bool keep) {
  auto info = std::make_unique<TJFSFoundSBInfo>();
  if (relativePos < 0 || !read(info->raw.data(), kSuperblockBytes, relativePos)) return false;
  TSuperblock s;
  const bool ok = checkSuperblock(info->raw.data(), s);
  if (ok && keep) {
    info->relativePos = relativePos;
    info->absolutePos = relativePos + DiskOffset;
    addFoundSB(std::move(info), true, false);
  }
  return ok;
}

// Validity is worked out again from the raw bytes, whatever info->valid held. If select is set and
// the check fails, s still has its defaults, so blockSize becomes 0 and stampKnown false. An
// invalid superblock is still listed unless onlyIfValid is set.
bool TJFSVolume::addFoundSB(std::unique_ptr<TJFSFoundSBInfo> info, bool select, bool onlyIfValid) {
  TSuperblock s;
  info->valid = checkSuperblock(info->raw.data(), s);
  const bool valid = info->valid;
  if (onlyIfValid && !valid) return false;
  if (select) {
    superblock = info->raw;
    sb = s;
    blockSize = s.blockSize;
    sizeInBytes = s.sizeInBytes();
    inodeStamp = s.stamp;
    stampKnown = inodeStamp != 0;
    setAllocBlockSize(static_cast<int32_t>(s.blockSize));
    // Taken before the push below, so the current size is the index the new entry will get.
    selectedSuperblock = static_cast<int32_t>(foundSuperblocks.size());
  }
  foundSuperblocks.push_back(std::move(info));
  return valid;
}

// Positions convert through DiskOffset: with an offset of 1048576, absolute 1081344 is relative
// 32768. A position already listed returns early and leaves the selection alone. Otherwise an
// entry is added and selected even if its bytes turn out invalid.
void TJFSVolume::addFoundSBAt(bool isAbsolute, uint8_t marker, int64_t position) {
  for (const auto& f : foundSuperblocks)
    if ((isAbsolute ? f->absolutePos : f->relativePos) == position) return;
  auto info = std::make_unique<TJFSFoundSBInfo>();
  info->relativePos = isAbsolute ? position - DiskOffset : position;
  info->absolutePos = isAbsolute ? position : position + DiskOffset;
  info->marker = marker;
  if (info->relativePos >= 0) read(info->raw.data(), kSuperblockBytes, info->relativePos);
  addFoundSB(std::move(info), true, false);
}

bool TJFSVolume::mount(bool addRootItem, bool withDeleted) {
  TVolume::mount(addRootItem, withDeleted);
  // Cleared first and set again only at the end, so each early return leaves the volume marked as
  // not mounted.
  setFlag(flag_mountSuccess, false);
  bool found = false;
  if (selectedSuperblock > 0 && static_cast<size_t>(selectedSuperblock) < foundSuperblocks.size())
    found = tryMountAt(foundSuperblocks[selectedSuperblock]->relativePos, true);
  for (int64_t pos : {kPrimarySuperblockPos, kSecondarySuperblockPos}) {
    if (found) break;
    found = tryMountAt(pos, true);
    if (found && pos == kSecondarySuperblockPos) log(TLogLevel::INFO, "mounted from the secondary superblock");
  }
  for (size_t i = 0; !found && i < foundSuperblocks.size(); ++i) found = tryMountAt(foundSuperblocks[i]->relativePos, false);
  if (!found) {
    log(TLogLevel::INFO, "no JFS superblock found");
    return false;
  }
  // The inode maps are walked in 4096-byte pages of whole blocks.
  if (blockSize < kPageSize) {
    logFmt(TLogLevel::INFO, "block size %d is not supported", blockSize);
    return false;
  }
  if (!mountInodeMaps()) return false;
  Name = sb.label;
  logFmt(TLogLevel::DEBUG, "label \"%s\", block size %d, %d bytes", Name, blockSize, sizeInBytes);
  if (addRootItem) createRootItem();
  setFlag(flag_mountSuccess, true);
  return true;
}

// The order matters: the aggregate table yields inode 16, whose data is the map, and that inode is
// loaded before the group built on it looks for its first page. On failure filesetInodeMaps stays
// empty, so getInode finds nothing for fileset 0.
bool TJFSVolume::mountInodeMaps() {
  clearInodeCache();
  aggregateInodeTable = std::make_unique<TJFSInodeGroup>(this, nullptr, -1);
  std::shared_ptr<TJFSInode> mapInode = aggregateInodeTable->getInode(kFilesetMapInode);
  if (!mapInode) return false;
  mapInode->load();
  auto map = std::make_unique<TJFSInodeGroup>(this, mapInode, 0);
  if (!map->selectIAG(0)) {
    log(TLogLevel::INFO, "the inode map of fileset 0 cannot be found");
    return false;
  }
  map->load();
  // Both vectors grow together: the index is the fileset number in getInode, and dumpProperties
  // pairs the entries by it.
  filesetMapInodes.push_back(std::move(mapInode));
  filesetInodeMaps.push_back(std::move(map));
  return true;
}

void TJFSVolume::clearInodeCache() {
  aggregateInodeTable.reset();
  filesetMapInodes.clear();
  filesetInodeMaps.clear();
  linkedObjects.clear();
  clearFileGroups();
  unlinkedFiles.clear();
  unlinkedFolders.clear();
}

// The item looks up its inode while being constructed, so the inode maps must be mounted before
// this call.
void TJFSVolume::createRootItem() {
  auto root = std::make_unique<TJFSVolumeItem>("Root", this, kRootInode, 0, true);
  root->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
  // A new root replaces the one before it.
  detachRootItem();
  setRootItem(std::move(root));
}

// A scan lookup never falls back to the inode map. It searches files before folders, so a number
// held in both tables gives the file, and it marks the inode it returns as referenced. Only
// lookups through the map are recorded as linked.
std::shared_ptr<TJFSInode> TJFSVolume::getInode(int32_t fileset, int64_t inodeNumber, bool fromScan) {
  if (inodeNumber < 2) return nullptr;
  if (fromScan) {
    auto it = unlinkedFiles.find(inodeNumber);
    if (it == unlinkedFiles.end()) {
      it = unlinkedFolders.find(inodeNumber);
      if (it == unlinkedFolders.end()) return nullptr;
    }
    it->second->referenced = true;
    return it->second;
  }
  if (fileset < 0 || static_cast<size_t>(fileset) >= filesetInodeMaps.size()) return nullptr;
  std::shared_ptr<TJFSInode> inode = filesetInodeMaps[fileset]->getInode(inodeNumber);
  if (inode) registerLinkedObject(*inode);
  return inode;
}

// The key is the inode's disk position, not its number.
void TJFSVolume::registerLinkedObject(const TJFSInode& inode) {
  if (linkRecording) linkedObjects.insert(inode.FDiskPos);
}

// The first inode found for a number stays in its table. A known folder blocks both kinds, but a
// known file blocks only another file: number 57 found as a file and then as a folder ends up in
// both tables, while in the reverse order the file is refused.
bool TJFSVolume::addUnlinkedInode(std::shared_ptr<TJFSInode> inode, bool isFolder) {
  const int64_t n = inode->FInoNr;
  if (unlinkedFolders.count(n)) return false;
  if (isFolder) {
    unlinkedFolders[n] = std::move(inode);
    return true;
  }
  if (unlinkedFiles.count(n)) return false;
  unlinkedFiles[n] = std::move(inode);
  return true;
}

bool TJFSVolume::isInodeCandidate(const uint8_t* raw) {
  // An inode extent holds 32 inodes of 512 bytes, 16384 bytes in all, which is 4 blocks of 4096.
  if (pxdLength(raw + kInoOwnExtent) != 4) return false;
  if (stampKnown && Get32(raw + kInoStamp) != inodeStamp) return false;
  // Aggregate inodes (the block map, the bad-block list, the fileset's map)
  // carry their own fileset number; they are no files of fileset 0 and would
  // shadow the files of the same numbers.
  if (Get32(raw + kInoFileset) != kFilesetOfFiles) return false;
  if (Get32(raw + kInoGeneration) == 0) return false;
  // The type is in the top four bits of the low half: 0x41ED is a folder, 0x81A4 a regular file,
  // 0xA1FF a link. Other types, such as devices, are refused.
  const uint32_t mode = Get32(raw + kInoMode);
  const bool folder = isFolderMode(mode & 0xFFFF);
  if (mode == 0 || !(folder || isRegularMode(mode & 0xFFFF) || isSymlinkMode(mode & 0xFFFF))) return false;
  const uint32_t number = Get32(raw + kInoNumber);
  if (number <= 1 || (number == kRootInode && !folder)) return false;
  // A size or block count beyond the disk's marks the bytes as no real inode. Without a disk both
  // limits are 0, so only an inode with neither size nor blocks passes.
  const int64_t diskBytes = disk ? disk->getSize() : 0;
  const int64_t diskBlocks = disk ? disk->getBlockCount() : 0;
  return Get64(raw + kInoSize) <= static_cast<uint64_t>(diskBytes) &&
         Get64(raw + kInoBlocks) <= static_cast<uint64_t>(diskBlocks);
}

// Returns an inode only if it was newly added to the unlinked tables. If raw is null the bytes are
// read here; otherwise raw must hold a whole inode.
std::shared_ptr<TJFSInode> TJFSVolume::examineScanPosition(int64_t absolutePos, const uint8_t* raw) {
  const int64_t r = absolutePos - DiskOffset;
  if (r <= 0 || r % kInodeSize != 0) return nullptr;
  // Inodes lie in the aggregate. The inline log after it holds copies of
  // inodes, of live files too, that no folder names: they are no deleted files.
  if (sizeInBytes > 0 && r >= sizeInBytes) return nullptr;
  uint8_t own[kInodeSize];
  if (!raw) {
    if (!read(own, kInodeSize, r)) return nullptr;
    raw = own;
  }
  if (!isInodeCandidate(raw)) return nullptr;
  const int64_t number = Get32(raw + kInoNumber);
  const bool folder = isFolderMode(Get32(raw + kInoMode) & 0xFFFF);
  // Tested before the extent tree is parsed, which spares that work for a number already known. A
  // folder may still join a file of the same number.
  if (unlinkedFolders.count(number) || (!folder && unlinkedFiles.count(number))) return nullptr;
  auto inode = std::make_shared<TJFSInode>(this, number, r);
  // A link's target shorter than 256 bytes lies in the inode: data without extents.
  const uint64_t size = Get64(raw + kInoSize);
  const bool linkInInode = isSymlinkMode(Get32(raw + kInoMode) & 0xFFFF) && size > 0 && size < kInlineLinkBytes;
  if (!folder && !linkInInode) {
    inode->parseExtentTree(raw);
    // Kept in a local before unload, so the answer does not depend on what unload releases.
    const bool hasData = !inode->Extents.empty();
    inode->unload();
    if (!hasData) return nullptr;
  }
  if (!addUnlinkedInode(inode, folder)) return nullptr;
  return inode;
}

void TJFSVolume::dumpProperties(std::vector<std::string>& lines) {
  TVolume::dumpProperties(lines);
  lines.push_back("");
  if (aggregateInodeTable) aggregateInodeTable->dump(lines, "AggregateInodeTable");
  for (size_t i = 0; i < filesetMapInodes.size(); ++i) {
    filesetMapInodes[i]->dump(lines, "Fileset_Zero_Inode");
    if (i < filesetInodeMaps.size()) filesetInodeMaps[i]->dump(lines, "Fileset_Zero_InodeTable");
  }
  lines.push_back("LinkedObjects");
  // Copied and sorted so that the positions are listed in ascending order.
  std::vector<int64_t> linked(linkedObjects.begin(), linkedObjects.end());
  std::sort(linked.begin(), linked.end());
  for (int64_t p : linked) lines.push_back(Format(" [offset=$%x]", p));
  auto table = [&](const char* title, const std::map<int64_t, std::shared_ptr<TJFSInode>>& inodes) {
    lines.push_back(title);
    for (const auto& [number, inode] : inodes) {
      // Zeroed for each inode, so the block count of the one before can never show up here.
      uint8_t raw[kInodeSize] = {};
      inode->readRaw(raw);
      lines.push_back(
          Format(" [FInoNr=%d] offset=$%x di_nblocks=%d", number, inode->FDiskPos, Get64(raw + kInoBlocks)));
    }
  };
  table("UnlinkedFileInodes", unlinkedFiles);
  table("UnlinkedDirInodes", unlinkedFolders);
}

// ---------------------------------------------------------------------------

namespace jfs_volume {

// Only factories are stored; a volume or analyser is created when one of them is called.
void registerFS() {
  LogFmt(TLogLevel::DEBUG, "jfs_volume: registerFS");
  RegisterVolumeClass(fsJFS, [](TDisk* disk, TGeneralParams* scanParams, TRecovery*) -> std::unique_ptr<TVolume> {
    return std::make_unique<TJFSVolume>(disk, scanParams);
  });
  RegisterAnalyserClass(fsJFS, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<TJFSAnalyser>(engine);
  });
}

}  // namespace jfs_volume

}  // namespace vantrel
