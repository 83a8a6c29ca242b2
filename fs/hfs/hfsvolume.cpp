#include "fs/hfs/hfsvolume.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "disk/disks.h"
#include "engine/filesystems.h"
#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "fs/hfs/hfsanalyser.h"

namespace vantrel {

namespace {
constexpr const char* kDashes = "----------------------------------------------------------------------------------------";
// Bitmaps up to these sizes are loaded without comparing them with the disk.
constexpr int64_t kPlainBitmapBlocksUnchecked = 0x50000;
constexpr int64_t kPlusBitmapBytesUnchecked = 0xA000;
}  // namespace

THFSVolume::THFSVolume(TDisk* disk, TGeneralParams* scanParams) : TVolume("THFSVolume", disk, scanParams) {
  if (disk) {
    allocBlockSize = static_cast<int32_t>(disk->getBlockSize());
    AllocBlockCount = disk->getBlockCount();
  }
}

THFSVolume::~THFSVolume() = default;

std::unique_ptr<TDataManagerObject> THFSVolume::CreateFromStream(TBaseObject*) {
  return std::make_unique<THFSVolume>(nullptr, nullptr);
}

bool THFSVolume::isValidAllocBlockSize(int64_t size, TDisk* disk) {
  // Volume reads go to the disk by the byte, so an allocation block smaller
  // than the disk's block is read as well as a larger one: xorriso writes
  // HFS Plus volumes of 512-byte blocks into hybrid images of 2048-byte
  // blocks (-hfsplus-block-size 512).
  return size % 512 == 0 && size >= 512 && size <= 65536;
}

// ---------------------------------------------------------------------------
// Mount

bool THFSVolume::mount(bool addRootItem, bool withDeleted) {
  bool ok = false;
  try {
    TVolume::mount(addRootItem, withDeleted);
    log(TLogLevel::DEBUG, "mount");
    uint8_t block[512] = {};
    if (!read(block, sizeof block, VolumeHeaderOfs)) {
      setFlag(flag_mountSuccess, false);
      return false;
    }
    bool plain = false;
    if (GetBe16(block) == kHFSMDBSignature) {
      log(TLogLevel::INFO, "================== Mount HFS volume header ====================");
      logFmt(TLogLevel::INFO, "diskOfs:        %d", DiskOffset);
      logFmt(TLogLevel::INFO, "signature:      $%x", GetBe16(block));
      const uint32_t alBlkSiz = GetBe32(block + 20);
      allocBlockSize = static_cast<int32_t>(std::min<uint32_t>(alBlkSiz, INT32_MAX));
      logFmt(TLogLevel::INFO, "folderCount:    %d", GetBe32(block + 88));
      logFmt(TLogLevel::INFO, "fileCount:      %d", GetBe32(block + 84));
      logFmt(TLogLevel::INFO, "allocBlockSize: %d", allocBlockSize);
      AllocBlockCount = GetBe16(block + 18);
      logFmt(TLogLevel::INFO, "allocBlocks:    %d", AllocBlockCount);
      logFmt(TLogLevel::INFO, "allocationFileFirstBlock: %d", GetBe16(block + 14));
      if (!isValidAllocBlockSize(alBlkSiz, disk)) {
        log(probing ? TLogLevel::DEBUG : TLogLevel::ERROR, "invalid allocBlockSize");
        setFlag(flag_mountSuccess, false);
        return false;
      }
      // The sector where allocation block 0 starts (drAlBlSt).
      const int64_t alBlSt = GetBe16(block + 28);
      if (GetBe16(block + 124) == kHFSPlusSignature) {
        const int64_t embedStart = GetBe16(block + 126);
        logFmt(TLogLevel::INFO, "drAlBlSt:       %d", alBlSt);
        logFmt(TLogLevel::INFO, "drEmbedExtend.startBlock: %d", embedStart);
        logFmt(TLogLevel::INFO, "drAlBlkSiz:     %d", alBlkSiz);
        const int64_t embedded = alBlSt * 512 + embedStart * alBlkSiz;
        logFmt(TLogLevel::INFO, "embeddded HFS+ volume at offset: %d", embedded);
        if (!read(block, sizeof block, embedded + kHFSVolumeHeaderOfs)) {
          setFlag(flag_mountSuccess, false);
          return false;
        }
        // From now on every volume offset counts from the embedded volume.
        const int64_t before = DiskOffset;
        setDiskOffset(DiskOffset + embedded);
        if (DiskOffset != before + embedded) {
          setFlag(flag_mountSuccess, false);
          return false;
        }
      } else {
        log(TLogLevel::INFO, "non embedded HFS+");
        // Allocation block 0 of plain HFS starts drAlBlSt sectors in, past
        // the boot blocks, the master directory block and the bitmap.
        allocBlockBaseOffset = alBlSt * 512;
        mountPlainBitmap(block);
        // No catalog is read to name the root: the name is the block's own.
        Name = plainHfsVolumeName(block);
        if (Name.empty()) Name = "Unknown";
        plain = true;
      }
    }
    if (!plain && !mountPlus(block)) {
      setFlag(flag_mountSuccess, false);
      return false;
    }
    findVolumeName();
    if (addRootItem) setRootItem(THFSVolumeItem::CreateRoot(Name, this));
    log(TLogLevel::DEBUG, "testing");
    ok = true;
  } catch (const std::exception& e) {
    logCaughtException(e);
    ok = false;
  }
  setFlag(flag_mountSuccess, ok);
  return ok;
}

void THFSVolume::mountPlainBitmap(const uint8_t* mdb) {
  log(TLogLevel::DEBUG, "----------------------------Allocation File---------------------------------------");
  const int64_t diskBlocks = disk ? disk->getBlockCount() : 0;
  if (AllocBlockCount > kPlainBitmapBlocksUnchecked && diskBlocks < AllocBlockCount) {
    logFmt(TLogLevel::ERROR, "mount error: allocation file blocks (%d) > total disk blocks (%d)", AllocBlockCount,
           diskBlocks);
  } else if (AllocBlockCount == 0) {
    log(TLogLevel::ERROR, "error allocation file size is zero");
  } else {
    AllocFileContentsSize = (AllocBlockCount + 7) / 8;
    allocFileContents.assign(static_cast<size_t>(AllocFileContentsSize), 0);
    if (!read(allocFileContents.data(), AllocFileContentsSize, static_cast<int64_t>(GetBe16(mdb + 14)) * 512)) {
      log(TLogLevel::ERROR, "error reading allocation file!");
    }
  }
  log(TLogLevel::DEBUG, kDashes);
}

bool THFSVolume::mountPlus(const uint8_t* h) {
  const uint16_t signature = GetBe16(h);
  if (signature != kHFSPlusSignature && signature != kHFSXSignature) {
    // Every disk the automount tries reaches here; not being HFS is no error.
    logFmt(TLogLevel::DEBUG, "not an HFS volume (diskOfs=%d, volumeHeaderOfs=%d, sig=%02x,%02x)!", DiskOffset,
           VolumeHeaderOfs, h[1], h[0]);
    return false;
  }
  log(TLogLevel::INFO, "================== Mount HFS Plus volume header ====================");
  logFmt(TLogLevel::INFO, "diskOfs:   %d", DiskOffset);
  logFmt(TLogLevel::INFO, "signature: $%x", signature);
  const uint32_t blockSize = GetBe32(h + 40);
  allocBlockSize = static_cast<int32_t>(std::min<uint32_t>(blockSize, INT32_MAX));
  logFmt(TLogLevel::INFO, "folderCount:    %d", GetBe32(h + 36));
  logFmt(TLogLevel::INFO, "fileCount:      %d", GetBe32(h + 32));
  logFmt(TLogLevel::INFO, "allocBlockSize: %d", allocBlockSize);
  AllocBlockCount = GetBe32(h + 44);
  logFmt(TLogLevel::INFO, "allocBlocks:    %d", AllocBlockCount);
  if (!isValidAllocBlockSize(blockSize, disk)) {
    log(probing ? TLogLevel::DEBUG : TLogLevel::ERROR, "invalid allocBlockSize");
    return false;
  }

  log(TLogLevel::DEBUG, "----------------------------Extents Overflow File---------------------------------------");
  auto extentsFork = std::make_unique<THFSForkData>(this, h + 192);
  extentsFork->dump();
  extentsTree = std::make_unique<THFSBTree>(std::move(extentsFork), "ExtentsOverflowFile", kHFSExtentsFileID);
  FExtentsFileRootNode = std::make_unique<THFSBTreeNode>(extentsTree.get(), extentsTree->rootNode);
  log(TLogLevel::DEBUG, kDashes);

  log(TLogLevel::DEBUG, "---------------------------------Catalog File-------------------------------------------");
  auto catalogFork = std::make_unique<THFSForkData>(this, h + 272);
  catalogFork->dump();
  catalogTree = std::make_unique<THFSBTree>(std::move(catalogFork), "CatalogFile", kHFSCatalogFileID);
  log(TLogLevel::DEBUG, kDashes);

  log(TLogLevel::DEBUG, "----------------------------Allocation File---------------------------------------");
  allocFileForkData = std::make_unique<THFSForkData>(this, h + 112);
  allocFileForkData->dump();
  const int64_t logicalSize = static_cast<int64_t>(std::min<uint64_t>(allocFileForkData->logicalSize, INT64_MAX));
  logFmt(TLogLevel::DEBUG, "allocationFile logicalSize=%d", logicalSize);
  const int64_t diskBlocks = disk ? disk->getBlockCount() : 0;
  // A bit per block, the last byte partly used: a volume that fills a disk of
  // 2 KiB blocks with 2 KiB allocation blocks (a hybrid ISO) has a bitmap of
  // (blocks + 7) / 8 bytes, one more than blocks / 8 unless blocks is a multiple of 8.
  // The file holds whole allocation blocks: a volume of 64 KiB blocks keeps
  // a bitmap of a few hundred bytes in a file of 64 KiB.
  const int64_t diskBitmapBytes = ((diskBlocks + 7) / 8 + allocBlockSize - 1) / allocBlockSize * allocBlockSize;
  if (logicalSize > kPlusBitmapBytesUnchecked && diskBitmapBytes < logicalSize) {
    logFmt(probing ? TLogLevel::DEBUG : TLogLevel::ERROR,
           "mount error: allocFileForkData.LogicalSize (%d) > totalDiskBlocks/8 (%d)", logicalSize, diskBitmapBytes);
  } else if (logicalSize == 0) {
    log(probing ? TLogLevel::DEBUG : TLogLevel::ERROR, "error allocation file size is zero");
  } else {
    AllocFileContentsSize = logicalSize;
    allocFileContents.assign(static_cast<size_t>(logicalSize), 0);
    if (!readFileAt(kHFSDataFork, allocFileContents.data(), *allocFileForkData, logicalSize, 0,
                    kHFSAllocationFileID)) {
      log(probing ? TLogLevel::DEBUG : TLogLevel::ERROR, "error reading allocation file!");
    }
  }
  log(TLogLevel::DEBUG, kDashes);
  return true;
}

void THFSVolume::findVolumeName() {
  // The root folder's record is the only one keyed by the root's parent.
  THFSVolumeItem parentOfRoot("", kHFSRootParentID, true, this);
  parentOfRoot.addChildren(0);
  if (parentOfRoot.children.count() > 0) {
    Name = parentOfRoot.getChild(0, true)->Name;
    logFmt(TLogLevel::INFO, "volume name: %s", Name);
    VolumeNameFound = true;
  }
}

bool THFSVolume::claimFolder(int64_t cnid, int64_t parent) {
  std::lock_guard lock(folderParentsLock_);
  const auto [it, added] = folderParents_.emplace(cnid, parent);
  return added || it->second == parent;
}

const uint8_t* THFSVolume::hardLinkForks(uint32_t reference, uint32_t& cnid) {
  std::lock_guard lock(hardLinksLock_);
  if (!catalogTree) return nullptr;
  if (!hardLinksRead_) {
    hardLinksRead_ = true;
    // The private folder: the root's folder named four NUL characters and
    // "HFS+ Private Data" (compared as stored: a name read as text ends at
    // its first NUL).
    static const std::string kPrivateFolder("\0\0\0\0HFS+ Private Data", 21);
    auto isPrivateFolder = [](const TKeyedRecord& r) {
      const int64_t units = static_cast<int64_t>(kPrivateFolder.size());
      if (r.keyLength < kHFSCatalogKeyMinLength + 2 * units || GetBe16(r.key + 4) != units) return false;
      for (int64_t i = 0; i < units; ++i)
        if (GetBe16(r.key + kHFSCatalogKeyMinLength + 2 * i) != static_cast<uint8_t>(kPrivateFolder[i])) return false;
      return true;
    };
    TCatalogFileComparator comparator;
    comparator.setKey(kHFSRootFolderID);
    TKeyedRecord* record = nullptr;
    THFSBTreeNode root(catalogTree.get(), catalogTree->rootNode);
    std::set<std::pair<int64_t, int32_t>> visited;
    int64_t privateFolder = 0;
    while (root.findLeafRecord(comparator, record)) {
      if (!visited.emplace(root.nodeNo, record->index).second) break;
      if (!isPrivateFolder(*record) || record->dataSize < kHFSFolderRecordSize ||
          static_cast<int16_t>(GetBe16(record->data)) != kHFSFolderRecord)
        continue;
      privateFolder = GetBe32(record->data + 8);
      break;
    }
    if (privateFolder == 0) return nullptr;
    comparator.setKey(privateFolder);
    record = nullptr;
    visited.clear();
    THFSBTreeNode node(catalogTree.get(), catalogTree->rootNode);
    while (node.findLeafRecord(comparator, record)) {
      if (!visited.emplace(node.nodeNo, record->index).second) break;
      int64_t parent = 0;
      std::string name;
      if (!catalogKeyOf(*record, parent, name) || record->dataSize < kHFSFileRecordSize ||
          static_cast<int16_t>(GetBe16(record->data)) != kHFSFileRecord || name.size() <= 5 ||
          name.size() > 15 || name.compare(0, 5, "iNode") != 0 ||
          name.find_first_not_of("0123456789", 5) != std::string::npos)
        continue;
      const uint64_t number = std::stoull(name.substr(5));
      if (number > UINT32_MAX) continue;
      THardLinkFile& file = hardLinkForks_[static_cast<uint32_t>(number)];
      file.cnid = GetBe32(record->data + 8);
      std::memcpy(file.forks.data(), record->data + 88, file.forks.size());
    }
    logFmt(TLogLevel::DEBUG, "hard links: %d files in the private folder %d", hardLinkForks_.size(), privateFolder);
  }
  auto it = hardLinkForks_.find(reference);
  if (it == hardLinkForks_.end()) return nullptr;
  cnid = it->second.cnid;
  return it->second.forks.data();
}

// ---------------------------------------------------------------------------
// Reads

bool THFSVolume::readFileAt(uint8_t forkType, void* buffer, THFSForkData& fork, int64_t count, int64_t offset,
                            int64_t fileID, int64_t* placed) {
  if (placed) *placed = 0;
  if (count <= 0) return count == 0;
  if (!buffer || offset < 0 || allocBlockSize <= 0) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  THFSForkData working;
  THFSForkData* current = &fork;
  TExtentsFileComparator comparator;
  int64_t forkStart = 0;
  // The record found by the previous lookup of this call (a copy: the node's
  // records change with every node read).
  TKeyedRecord previous;
  bool havePrevious = false;
  while (count > 0) {
    const int64_t block = offset / allocBlockSize;
    if (block - forkStart < 0 || static_cast<uint64_t>(block - forkStart) >= current->totalBlocks) {
      if (!FExtentsFileRootNode || !extentsTree) {
        log(TLogLevel::ERROR, "need to use Extents Overflow File, but FExtentsFileRootNode=nil for volume!");
        return false;
      }
      // The extents overflow file's own extents all lie in the volume header.
      if (fileID == kHFSExtentsFileID) {
        logFmt(TLogLevel::ERROR, "readFileAt - the extents overflow file ends at block %d", block);
        return false;
      }
      if (RFARecursiveCounter > kHFSMaxReadNesting) {
        log(TLogLevel::ERROR, "readFileAt - error! RFARecursiveCounter has maximum recursion reached! exiting");
        return false;
      }
      ++RFARecursiveCounter;
      comparator.setKey(fileID, forkType, block);
      comparator.acceptNearestLower = true;
      logFmt(TLogLevel::DEBUG, "---- findLeafRecord, fileID=%x, forkType=%d, logicalBlock=%d ---------", fileID,
             forkType, block);
      // Every call starts its first lookup at the root: the node object is
      // left on whatever leaf the last lookup reached.
      bool found = havePrevious || FExtentsFileRootNode->read(extentsTree->rootNode);
      TKeyedRecord* record = havePrevious ? &previous : nullptr;
      found = found && FExtentsFileRootNode->findLeafRecord(comparator, record);
      --RFARecursiveCounter;
      if (!found || !record || record->dataSize < kHFSExtentRecordSize || record->keyLength < kHFSExtentsKeyLength) {
        logFmt(TLogLevel::DEBUG, "readFileAt - error finding startBlock in Extents Overflow File=%d", block);
        log(TLogLevel::DEBUG, "---- search failed ---------");
        return false;
      }
      log(TLogLevel::DEBUG, "---- end search ---------");
      previous = *record;
      havePrevious = true;
      working.parseExtentRecord(this, record->data, 8);
      current = &working;
      forkStart = GetBe32(record->key + 6);
      logFmt(TLogLevel::DEBUG, "forkFileStartBlock = %d", forkStart);
      if (block < forkStart || static_cast<uint64_t>(block - forkStart) >= working.totalBlocks ||
          GetBe32(record->key + 2) != static_cast<uint64_t>(fileID) || record->key[0] != forkType) {
        log(TLogLevel::ERROR, "error - wrong key has been given in findLeafRecord!");
        return false;
      }
      log(TLogLevel::DEBUG, "---- continueing -------");
    }
    int64_t at = 0;
    int64_t run = 0;
    if (!current->getVolumeOfs(at, run, offset - forkStart * allocBlockSize) || run <= 0) {
      log(TLogLevel::ERROR, "getVolumeOfs result=false. Breaking.");
      return false;
    }
    const int64_t n = std::min(run, count);
    // A run that crosses the end of an image cut short gives the bytes the
    // medium has (readFileData): read as one request, the volume would refuse
    // it whole and the file would lose its bytes before the cut. A run the
    // image lacks whole is zeros counted unread in a user's file, whose later
    // runs may lie before the cut; a node of the volume's own trees there is
    // no node of zeros, and fails as before.
    if (fileID < kHFSFirstUserCatalogNodeID && lacksFileData(at, n)) return false;
    if (!readFileData(out, n, at)) return false;
    count -= n;
    offset += n;
    out += n;
    if (placed) *placed += n;
  }
  return true;
}

bool THFSVolume::isAllocationBlockUsed(int64_t block) {
  if (AllocFileContentsSize == 0 || block < 0) return false;
  const int64_t byte = block / 8;
  if (byte >= AllocFileContentsSize) {
    log(TLogLevel::DEBUG, "isAllocationBlockUsed error: index out of range!");
    return false;
  }
  return (allocFileContents[static_cast<size_t>(byte)] >> (7 - block % 8)) & 1;
}

// ---------------------------------------------------------------------------
// Registration

namespace hfsvolume {

void registerFS() {
  RegisterVolumeClass(fsHFS, [](TDisk* disk, TGeneralParams* scanParams, TRecovery*) -> std::unique_ptr<TVolume> {
    return std::make_unique<THFSVolume>(disk, scanParams);
  });
  RegisterAnalyserClass(fsHFS, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<THFSAnalyser>(engine);
  });
}

}  // namespace hfsvolume

}  // namespace vantrel
