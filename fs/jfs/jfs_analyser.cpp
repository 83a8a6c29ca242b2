#include "fs/jfs/jfs_analyser.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/lostpartitions.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "fs/jfs/jfs_items.h"
#include "fs/jfs/jfs_volume.h"

namespace vantrel {

using namespace jfs;

namespace {
constexpr int64_t kStep = 512;

bool startsWithMagic(const uint8_t* p) { return std::memcmp(p, "JFS1", 4) == 0; }
}  // namespace

TJFSAnalyser::TJFSAnalyser(TRecovery* engine) : TCommonAnalyser("TJFSAnalyser", engine) { fileSystemKind = fsJFS; }

TJFSAnalyser::~TJFSAnalyser() = default;

int32_t TJFSAnalyser::GetPreferredAnalyseSize() {
  return working && working->blockSize > 0 ? static_cast<int32_t>(working->blockSize) : 512;
}

void TJFSAnalyser::ScanBegin() {
  currentPartitionStart = 0;
  FCurrentPartitionBlockEnd = 0;
  volumeNumberBase = 0;
  placed_ = false;
  volumeEnd_ = 0;
  earlierLostFilesVolumes_.clear();
  if (engine->FScanType == scanLostFiles) {
    createLostFilesVolume();
    return;
  }
  if (engine->FScanType != scanDeletedFiles) return;
  auto* volume = dynamic_cast<TJFSVolume*>(engine->FVolume.get());
  if (!volume) {
    // Another file system's volume (a scan of a whole disk runs every
    // reader): nothing for this reader to do, and nothing wrong.
    log(TLogLevel::INFO, "ScanBegin: Analysevolume must be TJFSVolume; JFS deleted scan internally canceled.");
    AnalyserHasFinished = true;
    return;
  }
  working = volume;
  markLinkedObjects(*volume);
  if (!volume->hasMountedRoot()) {
    log(TLogLevel::ERROR, "ScanBegin: the root item is not a JFS item; JFS deleted scan internally canceled.");
    AnalyserHasFinished = true;
    working = nullptr;
  }
}

void TJFSAnalyser::markLinkedObjects(TJFSVolume& volume) {
  // A second scan of the same volume starts from empty tables.
  volume.linkedObjects.clear();
  volume.clearFileGroups();
  volume.unlinkedFiles.clear();
  volume.unlinkedFolders.clear();
  volume.linkRecording = true;
  // The live tree, folder by folder, each folder once: every inode an entry
  // names is looked up through the inode map and so recorded.
  std::set<int64_t> seen = {kRootInode};
  std::deque<std::shared_ptr<TJFSInode>> folders;
  if (auto root = volume.getInode(0, kRootInode, false)) folders.push_back(std::move(root));
  int64_t count = 0;
  while (!folders.empty()) {
    std::shared_ptr<TJFSInode> folder = std::move(folders.front());
    folders.pop_front();
    uint8_t raw[kInodeSize] = {};
    folder->readRaw(raw);
    std::vector<TJFSDirEntry> entries;
    TJFSDirTreePage(&volume).readDirectory(raw, &entries);
    for (const TJFSDirEntry& e : entries) {
      std::shared_ptr<TJFSInode> inode = volume.getInode(0, e.inodeNumber, false);
      ++count;
      if (!inode || !seen.insert(e.inodeNumber).second) continue;
      uint8_t entryRaw[kInodeSize] = {};
      inode->readRaw(entryRaw);
      if (isFolderMode(Get32(entryRaw + kInoMode) & 0xFFFF)) folders.push_back(std::move(inode));
    }
  }
  volume.linkRecording = false;
  logFmt(TLogLevel::INFO, "live tree: %d entries, %d inodes linked", count, volume.linkedObjects.size());
}

void TJFSAnalyser::createLostFilesVolume() {
  if (!lostFilesVolume_) {
    lostFilesVolume_ = std::make_unique<TJFSVolume>(engine->FDisk.get(), engine->FScanParams.get());
    lostFilesVolume_->Name = "";
    TDisk* disk = engine->FDisk.get();
    if (disk && currentPartitionStart > 0) lostFilesVolume_->setDiskOffset(currentPartitionStart * disk->getBlockSize());
  }
  working = lostFilesVolume_.get();
  // Until a real superblock is met: 4096-byte blocks, no inode stamp, and
  // folder entries with an index, as every Linux-made volume has them.
  auto info = std::make_unique<TJFSFoundSBInfo>();
  std::memcpy(info->raw.data(), "JFS1", 4);
  Put32(info->raw.data() + 16, 4096);
  Put32(info->raw.data() + 24, 512);
  Put32(info->raw.data() + 36, kFlagDirIndex);
  info->marker = 1;
  working->addFoundSB(std::move(info), true, false);
}

void TJFSAnalyser::scan() {
  const TDataBlock* block = engine->FDataBlock.get();
  const int64_t valid = block && block->data() ? std::min<int64_t>(block->getSize(), engine->scanEngineBlockSize) : 0;
  if (valid < 64) {
    log(TLogLevel::DEBUG, "JFSAnalyser: We need at least a some data...");
    return;
  }
  const uint8_t* data = block->data();
  switch (engine->FScanType) {
    case scanDeletedFiles:
      if (working && engine->FVolume) scanDeleted(data, valid);
      break;
    case scanLostFiles:
      if (working) scanLostFileBlock(data, valid);
      break;
    case scanLostVolumes:
      // Every 512-byte place of the block may hold a superblock.
      for (int64_t pos = 0; pos < valid; pos += kStep)
        if (scanLostVolume(data, valid, pos)) break;
      break;
    default:
      break;
  }
}

bool TJFSAnalyser::ignoresZeroBlock() {
  return engine->FScanType == scanDeletedFiles && !(working && engine->FVolume);
}

void TJFSAnalyser::scanDeleted(const uint8_t* data, int64_t valid) {
  for (int64_t pos = 0; pos < valid; pos += kStep) {
    const int64_t ofs = engine->scanDiskOfs + pos;
    if (working->isLinkedObject(ofs - working->DiskOffset)) continue;
    working->examineScanPosition(ofs, pos + kInodeSize <= valid ? data + pos : nullptr);
  }
}

void TJFSAnalyser::scanLostFileBlock(const uint8_t* data, int64_t valid) {
  for (int64_t pos = 0; pos < valid; pos += kStep) {
    const int64_t ofs = engine->scanDiskOfs + pos;
    const uint8_t* here = pos + kInodeSize <= valid ? data + pos : nullptr;
    if (here && !startsWithMagic(here)) {
      if (!placed_ && placeByInode(ofs, here)) continue;
      working->examineScanPosition(ofs, here);
      continue;
    }
    if (!superblockAt(ofs, nullptr, 0, nullptr)) {
      working->examineScanPosition(ofs, here);
      continue;
    }
    // The volume starts 32768 bytes before a primary superblock (one whose
    // secondary follows it). Met before any inode, it places the volume, so
    // that a volume inside a partition reads its blocks from the right place.
    int64_t size = 0;
    const bool primary = ofs >= kPrimarySuperblockPos && superblockAt(ofs + kSuperblockDistance, nullptr, 0, nullptr);
    const bool empty = working->unlinkedFiles.empty() && working->unlinkedFolders.empty();
    if (!placed_ && empty && primary) {
      placed_ = true;
      if (ofs - kPrimarySuperblockPos != working->DiskOffset) moveWorkingTo(ofs - kPrimarySuperblockPos);
      if (superblockAt(ofs, nullptr, 0, &size) && size > 0) volumeEnd_ = working->DiskOffset + size;
    } else if ((placed_ || !empty) && (primary || ofs >= kSecondarySuperblockPos)) {
      // A superblock of a volume that starts past the one being read (past
      // its end, when a superblock gave one) begins another volume of the
      // disk: its inodes are read from its own place, their numbers apart
      // from the first volume's. A superblock without its twin may be a
      // secondary or a primary: the first inode then places the volume.
      const int64_t end = std::max(volumeEnd_, working->sizeInBytes > 0
                                                   ? working->DiskOffset + working->getPartitionBytes()
                                                   : int64_t{0});
      int64_t start = ofs - (primary ? kPrimarySuperblockPos : kSecondarySuperblockPos);
      if (start < end) start = ofs - kPrimarySuperblockPos;
      if (start > working->DiskOffset && start >= end) {
        logFmt(TLogLevel::INFO, "JFS superblock at disk byte %d: another volume, at %d", ofs, start);
        earlierLostFilesVolumes_.push_back(std::move(lostFilesVolume_));
        createLostFilesVolume();
        moveWorkingTo(start);
        placed_ = primary;
        volumeEnd_ = primary && superblockAt(ofs, nullptr, 0, &size) && size > 0 ? start + size : 0;
      }
    }
    working->addFoundSBAt(true, 1, ofs);
  }
}

void TJFSAnalyser::moveWorkingTo(int64_t offset) {
  working->setDiskOffset(offset);
  for (auto& f : working->foundSuperblocks) f->relativePos = f->absolutePos - working->DiskOffset;
}

bool TJFSAnalyser::placeByInode(int64_t ofs, const uint8_t* raw) {
  // Both superblocks gone: the first inode met places the volume instead,
  // for it names the block of the inode extent it lies in. Left at the
  // scanned disk's start, a volume inside a partition would read every
  // block its inodes name from the wrong place.
  if (!working->unlinkedFiles.empty() || !working->unlinkedFolders.empty()) return false;
  if (ofs - working->DiskOffset <= 0 || !working->isInodeCandidate(raw) || working->blockSize <= 0) return false;
  const int64_t extentStart = ofs - (Get32(raw + kInoNumber) % kInodesPerExtent) * kInodeSize;
  const int64_t start = extentStart - pxdAddress(raw + kInoOwnExtent) * working->blockSize;
  if (start < 0) return false;
  const int64_t before = working->DiskOffset;
  moveWorkingTo(start);
  // Only an inode the scan takes places the volume; anything else leaves
  // the place to the next inode or superblock.
  if (working->DiskOffset != start || !working->examineScanPosition(ofs, raw)) {
    moveWorkingTo(before);
    return false;
  }
  placed_ = true;
  logFmt(TLogLevel::INFO, "no superblock met: inode %d at disk byte %d places the volume at %d",
         Get32(raw + kInoNumber), ofs, start);
  return true;
}

bool TJFSAnalyser::superblockAt(int64_t ofs, const uint8_t* data, int64_t valid, int64_t* sizeInBytes) {
  TDisk* disk = engine->FDisk.get();
  uint8_t raw[kSuperblockBytes] = {};
  if (data && valid >= kSuperblockBytes)
    std::memcpy(raw, data, kSuperblockBytes);
  else if (!disk || ofs < 0 || !disk->read(ofs, kSuperblockBytes, raw))
    return false;
  TSuperblock s;
  if (!checkSuperblock(raw, s)) return false;
  if (sizeInBytes) *sizeInBytes = s.sizeInBytes() > 0 ? std::max(s.sizeInBytes(), s.areasEnd) : 0;
  return true;
}

bool TJFSAnalyser::scanLostVolume(const uint8_t* data, int64_t valid, int64_t pos) {
  if (pos + 4 > valid || !startsWithMagic(data + pos)) return false;
  TDisk* disk = engine->FDisk.get();
  const int64_t B = disk ? disk->getBlockSize() : 0;
  if (B <= 0) return false;
  const int64_t ofs = engine->scanDiskOfs + pos;
  const int64_t c = ofs / B;
  // A superblock inside the last volume found belongs to it.
  if (FCurrentPartitionBlockEnd > c) return false;
  int64_t z = 0;
  if (!superblockAt(ofs, data + pos, valid - pos, &z) || z <= 0) return false;
  const int64_t floor = FCurrentPartitionBlockEnd * B;
  // Another superblock 28672 bytes on: this one is the primary.
  const bool primary = superblockAt(ofs + kSuperblockDistance, nullptr, 0, nullptr);
  int64_t start = ofs - (primary ? kPrimarySuperblockPos : kSecondarySuperblockPos);
  if (start < floor) start = ofs - kPrimarySuperblockPos;
  if (start < floor || start % B != 0) return false;
  const int64_t s = start / B;
  const int64_t e = s + (z + B - 1) / B;
  logFmt(TLogLevel::INFO,
         "[DoScanLostVolumes] %s JFS superblock found; startBlock=%d curBlock=%d; Partition Size=%d bytes; "
         "endBlock=%d; block size=%d",
         primary ? "primary" : "secondary", s, c, z, e, B);
  if (disk->getBlockCount() <= s || disk->getBlockCount() < e) {
    logFmt(TLogLevel::INFO, "[DoScanLostVolumes] the volume does not fit on the disk of %d blocks", disk->getBlockCount());
    return false;
  }
  currentPartitionStart = s;
  FCurrentPartitionBlockEnd = e;
  TDisk* base = disk->getBaseDisk();
  if (!base) base = disk;
  auto partition = std::make_unique<TPartition>("jfs", base, s, e - 1);
  TPartition* added = partition.get();
  added->setLost(true);
  engine->skipScanToOfs(true, std::min(start + z, disk->getSize() - 1));
  // A volume the partition table lists already is no lost one (the table's
  // partition has a name of its own: its ID never equals this one's).
  if (base->findPartitionByID(added->getID()) || listedPartitionOf(*this, s, e - 1)) {
    logFmt(TLogLevel::DEBUG, "the volume at disk block %d is listed already", s);
    return true;
  }
  if (!base->addPartition(std::move(partition))) return true;
  logFmt(TLogLevel::INFO, "adding lost jfs volume at block: %d", c);
  engine->fireDiskListChanged();
  if (onItemFound) onItemFound(this, added);
  return true;
}

void TJFSAnalyser::ScanEnd() {
  TVolumeItem* root = engine->getRootItem();
  if (working)
    logFmt(TLogLevel::INFO, "ScanEnd: %d unlinked files, %d unlinked folders", working->unlinkedFiles.size(),
           working->unlinkedFolders.size());
  if (engine->FScanType == scanDeletedFiles) {
    if (!working || !root) return;
    buildLostTree(*working, root);
    engine->fireItemChangedEvent(root);
    working = nullptr;
    return;
  }
  if (engine->FScanType != scanLostFiles || !lostFilesVolume_) return;
  working = nullptr;
  std::vector<std::unique_ptr<TJFSVolume>> volumes = std::move(earlierLostFilesVolumes_);
  earlierLostFilesVolumes_.clear();
  volumes.push_back(std::move(lostFilesVolume_));
  if (engine->FVolume) engine->FVolume->clearAssociatedVolumes();
  int32_t number = volumeNumberBase;
  for (std::unique_ptr<TJFSVolume>& volume : volumes) {
    // No inode found: the place holds no JFS the scan could show, and an
    // empty volume would claim one on any disk.
    if (volume->unlinkedFiles.empty() && volume->unlinkedFolders.empty()) continue;
    if (engine->FVolume) engine->FVolume->addAssociatedVolume(volume.get());
    // A superblock met on the way names the volume (the stand-in has no label).
    if (volume->Name.empty()) volume->Name = volume->sb.label;
    buildVolumeTree(*volume, ++number);
    auto* added = static_cast<TJFSVolume*>(engine->addVolume(fsJFS, std::move(volume)));
    if (!added) continue;
    engine->fireItemChangedEvent(engine->getRootItem());
    if (onItemFound) onItemFound(this, added);
  }
}

void TJFSAnalyser::buildVolumeTree(TJFSVolume& volume, int32_t number) {
  const std::string name = volume.Name.empty() ? Format("Volume %d", number) : volume.Name;
  auto it = volume.unlinkedFolders.find(kRootInode);
  if (it != volume.unlinkedFolders.end()) {
    it->second->referenced = true;
    auto root = std::make_unique<TJFSVolumeItem>(name, &volume, kRootInode, 0, false, true);
    TJFSVolumeItem* rootItem = root.get();
    rootItem->setInode(it->second);
    volume.setRootItem(std::move(root));
    if (rootItem->isContainer()) rootItem->addChildren(0);
    markReachable(volume);
  } else {
    auto root = std::make_unique<TDummyVolumeItem>(name, true, &volume);
    volume.setRootItem(std::move(root));
  }
  if (volume.RootItem()) buildLostTree(volume, volume.RootItem());
}

void TJFSAnalyser::markReachable(TJFSVolume& volume) {
  // Everything the rebuilt tree shows below its root, each folder once: the
  // lost folders and files then hold only what no folder shows.
  std::set<int64_t> seen = {kRootInode};
  std::deque<int64_t> folders = {kRootInode};
  while (!folders.empty()) {
    auto it = volume.unlinkedFolders.find(folders.front());
    folders.pop_front();
    if (it == volume.unlinkedFolders.end()) continue;
    uint8_t raw[kInodeSize] = {};
    it->second->readRaw(raw);
    std::vector<TJFSDirEntry> entries;
    TJFSDirTreePage(&volume).readDirectory(raw, &entries);
    for (const TJFSDirEntry& e : entries) {
      if (!seen.insert(e.inodeNumber).second) continue;
      if (auto file = volume.unlinkedFiles.find(e.inodeNumber); file != volume.unlinkedFiles.end())
        file->second->referenced = true;
      if (auto folder = volume.unlinkedFolders.find(e.inodeNumber); folder != volume.unlinkedFolders.end()) {
        folder->second->referenced = true;
        folders.push_back(e.inodeNumber);
      }
    }
  }
}

void TJFSAnalyser::buildLostTree(TJFSVolume& volume, TVolumeItem* parent) {
  const bool deleted = engine->FScanType == scanDeletedFiles;
  auto mark = [&](TVolumeItem* item) { item->setStatus(deleted ? TVolumeItemStatus::DELETED : TVolumeItemStatus::LOST, true); };
  TVolumeItem* lostFolders = parent->getOrAddDummyFolder("$Lost Folders");
  int32_t n = 1;
  for (auto it = volume.unlinkedFolders.begin(); it != volume.unlinkedFolders.end();) {
    TJFSInode& inode = *it->second;
    if (inode.referenced) {
      ++it;
      continue;
    }
    uint8_t raw[kInodeSize] = {};
    inode.readRaw(raw);
    // A folder that names none of the found inodes shows nothing. It stays
    // in the table: a folder that names it shows it as the folder it was.
    if (!TJFSDirTreePage(&volume).readDirectory(raw, nullptr)) {
      ++it;
      continue;
    }
    inode.referenced = true;
    auto item = std::make_unique<TJFSVolumeItem>(Format("$Folder %d", n++), &volume, inode.FInoNr, 0, false, true);
    item->setInode(it->second);
    mark(item.get());
    TJFSVolumeItem* added = item.get();
    if (lostFolders && lostFolders->addChild(std::move(item)) && onItemFound) onItemFound(this, added);
    ++it;
  }
  groupUnlinkedFiles(volume);
  TVolumeItem* lostFiles = parent->getOrAddDummyFolder("$Lost Files");
  if (!lostFiles) return;
  for (auto& [key, inodes] : volume.fileGroups) {
    TVolumeItem* group = lostFiles->getOrAddDummyFolder(Format("$Lost Folder #%x", key));
    if (!group) continue;
    int32_t i = 1;
    for (TJFSInode* inode : inodes) {
      auto found = volume.unlinkedFiles.find(inode->FInoNr);
      if (found == volume.unlinkedFiles.end()) continue;
      auto item = std::make_unique<TJFSVolumeItem>(Format("$File %d", i++), &volume, inode->FInoNr, 0, false, true);
      item->setInode(found->second);
      mark(item.get());
      TJFSVolumeItem* added = item.get();
      if (group->addChild(std::move(item)) && onItemFound) onItemFound(this, added);
    }
  }
}

void TJFSAnalyser::groupUnlinkedFiles(TJFSVolume& volume) {
  volume.clearFileGroups();
  // The folder whose entry names a file is the file's group; the first such folder counts.
  std::map<int64_t, int64_t> parentOf;
  for (const auto& [number, folder] : volume.unlinkedFolders) {
    uint8_t raw[kInodeSize] = {};
    folder->readRaw(raw);
    std::vector<TJFSDirEntry> entries;
    TJFSDirTreePage(&volume).readDirectory(raw, &entries);
    for (const TJFSDirEntry& e : entries) parentOf.emplace(e.inodeNumber, number);
  }
  for (const auto& [number, inode] : volume.unlinkedFiles) {
    // A listed folder shows it already. It stays in the table: folders
    // listed later find their entries there.
    if (inode->referenced) continue;
    auto parent = parentOf.find(number);
    volume.getFileGroup(parent == parentOf.end() ? 0 : static_cast<uint64_t>(parent->second)).push_back(inode.get());
  }
}

}  // namespace vantrel
