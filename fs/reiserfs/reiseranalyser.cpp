#include "fs/reiserfs/reiseranalyser.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/lostpartitions.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "fs/reiserfs/reiseritems.h"
#include "fs/reiserfs/reiservolume.h"

namespace vantrel {

using namespace reiser;

namespace {
// A partition starts on a sector; so does its superblock.
constexpr int64_t kCandidateStep = 512;
constexpr int64_t kMinScanBytes = 64;
}  // namespace

TRFSAnalyser::TRFSAnalyser(TRecovery* engine) : TCommonAnalyser("TRFSAnalyser", engine) { fileSystemKind = fsReiser; }

TRFSAnalyser::~TRFSAnalyser() = default;

int32_t TRFSAnalyser::GetPreferredAnalyseSize() {
  const TRFSVolume* v = deletedVolume_ ? deletedVolume_ : lostVolume_.get();
  return v && v->blockSize() > 0 ? static_cast<int32_t>(v->blockSize()) : 512;
}

bool TRFSAnalyser::isPrintableName(const std::string& name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 32 && u <= 126;
  });
}

void TRFSAnalyser::ScanBegin() {
  deletedVolume_ = nullptr;
  lostVolume_.reset();
  lostVolumeEnd_ = 0;
  partitionEnd_ = 0;
  volumeCounter_ = 0;
  foundVolumes.clear();
  if (engine->FScanType != scanDeletedFiles) return;
  auto* v = dynamic_cast<TRFSVolume*>(engine->FVolume.get());
  if (!v || !v->hasFlag(flag_mountSuccess)) {
    // Another file system's volume (a scan of a whole disk runs every
    // reader): nothing for this reader to do, and nothing wrong.
    log(TLogLevel::INFO, "ScanBegin: Analysevolume must be TRFSVolume.; RFS deleted scan internally canceled.");
    AnalyserHasFinished = true;
    return;
  }
  v->clearAllTables();
  deletedVolume_ = v;
}

void TRFSAnalyser::scan() {
  if (AnalyserHasFinished) return;
  const TDataBlock* block = engine->FDataBlock.get();
  const int64_t valid = block && block->data() ? std::min<int64_t>(block->getSize(), engine->scanEngineBlockSize) : 0;
  if (valid < kMinScanBytes) {
    log(TLogLevel::DEBUG, "RFSAnalyser: We need at least a some data...");
    return;
  }
  const uint8_t* data = block->data();
  const int64_t ofs = engine->scanDiskOfs;
  switch (engine->FScanType) {
    case scanDeletedFiles:
      if (deletedVolume_) considerLeaves(*deletedVolume_, data, valid, ofs);
      break;
    case scanLostVolumes:
      for (int64_t p = 0; p < valid; p += kCandidateStep) {
        int64_t start = 0;
        int64_t superBlockOfs = 0;
        if (ofs + p < partitionEnd_ || !findSuperBlock(data + p, valid - p, ofs + p, start, superBlockOfs)) continue;
        TRFSSuperBlock sb;
        if (!parseSuperBlock(data + p, sb)) continue;
        addLostPartition(start, static_cast<int64_t>(sb.blockCount) * sb.blockSize, superBlockOfs);
      }
      break;
    case scanLostFiles:
      for (int64_t p = 0; p < valid; p += kCandidateStep) {
        const int64_t pos = ofs + p;
        if (lostVolume_ && pos >= lostVolumeEnd_) finishLostVolume();
        int64_t start = 0;
        int64_t superBlockOfs = 0;
        if (!lostVolume_ && findSuperBlock(data + p, valid - p, pos, start, superBlockOfs))
          startLostVolume(start, superBlockOfs);
      }
      if (lostVolume_ && ofs < lostVolumeEnd_) considerLeaves(*lostVolume_, data, valid, ofs);
      break;
    default:
      break;
  }
}

bool TRFSAnalyser::ignoresZeroBlock() {
  return AnalyserHasFinished || (engine->FScanType == scanDeletedFiles && !deletedVolume_);
}

bool TRFSAnalyser::findSuperBlock(const uint8_t* data, int64_t size, int64_t pos, int64_t& volumeStart,
                                  int64_t& superBlockOfs) {
  if (size < 62 || std::memcmp(data + 52, "ReIsEr", 6) != 0) return false;
  uint8_t record[kSuperBlockSize] = {};
  if (size >= kSuperBlockSize)
    std::memcpy(record, data, kSuperBlockSize);
  else if (!engine->FDisk->read(pos, kSuperBlockSize, record))
    return false;
  TRFSSuperBlock sb;
  if (!parseSuperBlock(record, sb) || sb.blockCount == 0) return false;
  bool confirmed = false;
  const int64_t distance = TRFSVolume::superBlockDistance(engine->FDisk.get(), pos, sb, &confirmed);
  if (!confirmed && TRFSVolume::isJournalCopy(engine->FDisk.get(), pos, record, sb, volumeStart)) {
    if (volumeStart < 0) {
      logFmt(TLogLevel::INFO, "ReiserFS superblock at disk byte %d is a copy in a journal whose volume is not found",
             pos);
      return false;
    }
    superBlockOfs = pos - volumeStart;
    logFmt(TLogLevel::INFO, "ReiserFS superblock at disk byte %d is a copy in the journal of the volume at %d", pos,
           volumeStart);
    return true;
  }
  if (pos < distance) return false;
  volumeStart = pos - distance;
  superBlockOfs = distance;
  logFmt(TLogLevel::INFO, "ReiserFS superblock found at disk byte %d (magic %s, %d blocks of %d bytes); volume at %d",
         pos, sb.magic, sb.blockCount, sb.blockSize, volumeStart);
  return true;
}

void TRFSAnalyser::addLostPartition(int64_t volumeStart, int64_t volumeBytes, int64_t superBlockOfs) {
  TDisk* disk = engine->FDisk.get();
  const int64_t dbs = disk->getBlockSize();
  if (dbs <= 0) return;
  const int64_t first = volumeStart / dbs;
  const int64_t count = volumeBytes / dbs;
  if (count <= 0 || first + count > disk->getBlockCount()) {
    logFmt(TLogLevel::INFO, "the volume at disk block %d (%d blocks) does not fit on the disk", first, count);
    return;
  }
  // Nothing before the end of this volume is searched again.
  partitionEnd_ = volumeStart + volumeBytes;
  // The volume of a partition the table lists is not lost.
  if (listedPartitionOf(*this, first, first + count - 1)) return;
  TDisk* base = disk->getBaseDisk();
  if (!base) base = disk;
  auto partition = std::make_unique<TPartition>("reiserfs", base, first, first + count - 1);
  TPartition* added = partition.get();
  added->setLost(true);
  if (base->findPartitionByID(added->getID())) {
    logFmt(TLogLevel::DEBUG, "the volume at disk block %d is listed already", first);
    return;
  }
  // A volume placed by a copy of its superblock in its journal (its own is
  // gone) mounts from that copy: no fixed place holds a superblock.
  if (superBlockOfs != kSuperBlockOffsetNew && superBlockOfs != kSuperBlockOffsetOld)
    added->setFileSystemOffset(superBlockOfs);
  if (!base->addPartition(std::move(partition))) return;
  logFmt(TLogLevel::INFO, "adding lost reiserfs volume at block: %d", engine->FScanEngineBlock);
  engine->fireDiskListChanged();
  if (onItemFound) onItemFound(this, added);
}

void TRFSAnalyser::startLostVolume(int64_t volumeStart, int64_t superBlockOfs) {
  auto v = std::make_unique<TRFSVolume>(engine->FDisk.get(), engine->FScanParams.get());
  v->setDiskOffset(volumeStart);
  v->superBlockPos = superBlockOfs;
  if (v->DiskOffset != volumeStart || !v->mount(false, false)) return;
  lostVolumeEnd_ = volumeStart + v->sizeBytes();
  logFmt(TLogLevel::INFO, "[Scan] Mount successful=True Name=\"%s\"; volume from disk byte %d to %d", v->Name,
         volumeStart, lostVolumeEnd_);
  lostVolume_ = std::move(v);
}

void TRFSAnalyser::finishLostVolume() {
  std::unique_ptr<TRFSVolume> v = std::move(lostVolume_);
  if (!v) return;
  ++volumeCounter_;
  const std::string name = !v->Name.empty() && isPrintableName(v->Name) ? v->Name : Format("Volume %d", volumeCounter_);
  v->Name = name;
  TRFSVolume* volume = v.get();
  // The items are built before the volume's root joins the result tree.
  recoverDeleted(*volume, volume->createRootItem(name), scanLostFiles);
  if (!engine->addVolume(fsReiser, std::move(v))) return;
  foundVolumes.push_back(volume);
  engine->fireItemChangedEvent(engine->getRootItem());
  if (onItemFound) onItemFound(this, volume);
}

void TRFSAnalyser::considerLeaves(TRFSVolume& volume, const uint8_t* data, int64_t size, int64_t ofs) {
  const int64_t bs = volume.blockSize();
  if (bs <= 0) return;
  const int64_t rel = ofs - volume.DiskOffset;
  // The first volume block that starts in this scan block.
  int64_t p = rel <= 0 ? -rel : (bs - rel % bs) % bs;
  for (; p + kBlockHeadSize + kItemHeadSize <= size; p += bs) {
    const int64_t blockNr = (rel + p) / bs;
    volume.considerLeafBlock(static_cast<uint64_t>(blockNr), data + p, static_cast<size_t>(size - p));
  }
}

void TRFSAnalyser::ScanEnd() {
  log(TLogLevel::DEBUG, "[RFSAnalyser.scanEnd] BEGIN");
  if (engine->FScanType == scanLostFiles) {
    finishLostVolume();
  } else if (engine->FScanType == scanDeletedFiles) {
    TVolumeItem* root = engine->getRootItem();
    if (!deletedVolume_ || !root) return;
    recoverDeleted(*deletedVolume_, root, scanDeletedFiles);
    engine->fireItemChangedEvent(root);
    if (onItemFound) onItemFound(this, nullptr);
  }
  log(TLogLevel::DEBUG, "[RFSAnalyser.scanEnd] END");
}

void TRFSAnalyser::recoverDeleted(TRFSVolume& volume, TVolumeItem* parent, TScanType scanType) {
  log(TLogLevel::DEBUG, "[RFSAnalyser.recoverDeleted] BEGIN");
  if (!parent) return;
  auto lostHolder = TDummyVolumeItem::create("Lost Files and Folders", true, &volume);
  TVolumeItem* lost = lostHolder.get();
  if (!parent->addChild(std::move(lostHolder))) return;
  logFmt(TLogLevel::DEBUG, "[RFSAnalyser.recoverDeleted] leaf blocks: %d", volume.unlinkedLeafBlocks.size());
  volume.collectObjects();
  logFmt(TLogLevel::DEBUG, "[RFSAnalyser.recoverDeleted] AFTER PROCESS NAMES UnlinkedObjects_Count=%d",
         volume.unlinkedObjects.size());
  if (scanType == scanDeletedFiles) {
    // What the live tree still reaches is not deleted: files it names in the
    // same folder leave the rebuilt listings, and folders that then lead to
    // no file data at all are dropped.
    volume.rebuildLiveLinks();
    for (auto& [id, o] : volume.unlinkedObjects) {
      if (!o->dirEntries) continue;
      std::vector<uint32_t> live;
      for (const TRFSNamedEntry& e : o->dirEntries->entries()) {
        const TRFSObject* named = volume.findObject(e.head.objectId);
        if (named && named->dirEntryCount() == 0 && volume.hasLiveLink(e.head.objectId, id))
          live.push_back(e.head.objectId);
      }
      o->dirEntries->removeEntriesForObjects(std::move(live));
    }
    std::vector<uint32_t> empty;
    for (auto& [id, o] : volume.unlinkedObjects)
      if (o->isDirectory() && !volume.hasFileDataInTree(*o)) empty.push_back(id);
    for (const uint32_t id : empty) volume.unlinkedObjects.erase(id);
  }
  std::vector<std::unique_ptr<TRFSVolumeItem>> items;
  const uint64_t status = scanType == scanDeletedFiles ? TVolumeItemStatus::DELETED : TVolumeItemStatus::LOST;
  auto rebuilt = [status](std::unique_ptr<TRFSVolumeItem> item) {
    item->rebuiltStatus = status;
    item->setStatus(status, true);
    return item;
  };
  // The root folder's files are listed from its entries below (its empty
  // files among them), when its entries were found.
  const TRFSObject* rootObject = volume.findObject(kRootObjectId);
  const bool rootListed = rootObject && rootObject->dirEntryCount() > 0;
  for (auto& [id, o] : volume.unlinkedObjects) {
    // A named file is shown in the folder that names it.
    if (o->dirEntryCount() == 0 && o->fileDataCount() > 0 && !o->name.empty()) continue;
    // So is an empty one the root names (an empty file, a FIFO, a device):
    // listed again here, it would stand twice in the rebuilt root.
    if ((scanType == scanLostFiles || scanType == scanDeletedFiles) && !o->isDirectory() && o->dirEntryCount() == 0 &&
        !o->name.empty() && o->parentId == kRootObjectId && rootListed)
      continue;
    // A file without data items (an empty one) that its folder still names
    // is live, not deleted.
    if (scanType == scanDeletedFiles && !o->isDirectory() && !o->name.empty() && volume.hasLiveLink(id, o->parentId))
      continue;
    // The parent shown: the folder that names the object, else the one its key says it was made in.
    const std::string title = (o->name.empty() ? Format("Object Nr %d", id) : o->name) +
                              Format(" <=>Parent=%d", o->name.empty() ? o->key.dirId : o->parentId);
    auto item = rebuilt(std::make_unique<TRFSVolumeItem>(title, o->key, &volume, o.get(), true));
    item->setStatData(o->stat);
    items.push_back(std::move(item));
    // A folder that also has data items is shown a second time as a file.
    if (o->fileDataCount() > 0 && o->isDirectory()) {
      TRFSStatData st = o->stat;
      st.mode &= static_cast<uint16_t>(~kModeDirectory);
      auto file = rebuilt(std::make_unique<TRFSVolumeItem>(title, o->key, &volume, o.get(), true));
      file->setStatData(st);
      items.push_back(std::move(file));
    }
  }
  log(TLogLevel::DEBUG, "[RFSAnalyser.recoverDeleted] BEFORE RECOVER HIERARCHY");
  std::vector<std::unique_ptr<TVolumeItem>> pending;
  for (std::unique_ptr<TRFSVolumeItem>& x : items) {
    if (x->key.objectId == kRootObjectId) {
      // The root folder's own files go straight under the parent; its
      // folders come as objects of their own.
      x->addChildren(0);
      while (x->getChildrenCount(true) > 0) {
        TVolumeItem* child = x->getChild(0, true);
        const bool folder = child->isContainer();
        std::unique_ptr<TVolumeItem> taken(child);
        x->removeChild(child);
        if (folder) continue;  // freed
        pending.push_back(std::move(taken));
      }
    } else if (x->sourceObject && x->sourceObject->name.empty()) {
      lost->addChild(std::move(x));
    } else if (x->sourceObject && x->sourceObject->parentId == kRootObjectId) {
      pending.push_back(std::move(x));
    }
    // Anything else is reached through the folder that names it (a file
    // moved into a subfolder keeps its first folder in its key, so the key
    // cannot tell where it lies now).
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    TVolumeItem* added = it->get();
    if (parent->addChild(std::move(*it)) && onItemFound) onItemFound(this, added);
  }
  log(TLogLevel::DEBUG, "[RFSAnalyser.recoverDeleted] END");
}

}  // namespace vantrel
