#include "fs/iso/isoanalyser.h"

#include <algorithm>
#include <cstring>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/format.h"
#include "engine/lostpartitions.h"
#include "fs/iso/isoformat.h"
#include "fs/iso/isoitems.h"
#include "fs/iso/isovolume.h"

namespace vantrel {

namespace {

// Most bytes a scan call asks to see.
constexpr int32_t kMaxPreferredAnalyseSize = 1024 * 1024;
// A lost directory is read to the length its self record gives, up to this:
// a damaged record cannot send the scan through gigabytes of zeros.
constexpr int64_t kMaxLostDirectoryBytes = 16 * 1024 * 1024;
// Without its descriptor, a lost directory's volume is taken to count in
// 2048-byte logical blocks, as every disc a real writer makes does.
constexpr int64_t kLostLogicalBlock = kISOSectorSize;
// What a hybrid image's volume counts past its GPT partition: the backup
// table (33 sectors of 512 bytes) and the alignment before it; xorriso
// leaves 28 to 32 KiB.
constexpr int64_t kMaxHybridTableTail = 64 * 1024;
constexpr int64_t kGptSector = 512;

}  // namespace

TISOAnalyser::TISOAnalyser(TRecovery* engine) : TAbstractAnalyser("TISOAnalyser", engine) {
  fileSystemKind = fsISO;
  pendingItems_.reserve(16);
}

TISOAnalyser::~TISOAnalyser() = default;

int32_t TISOAnalyser::GetPreferredAnalyseSize() {
  TVolume* v = engine ? engine->FVolume.get() : nullptr;
  const int32_t size = v ? v->getAllocBlockSize() : static_cast<int32_t>(kISOSectorSize);
  return std::clamp<int32_t>(size, 512, kMaxPreferredAnalyseSize);
}

void TISOAnalyser::ScanBegin() {
  currentVolume = nullptr;
  lastVolumeStart = -1;
  directoriesFound = 0;
  volumesAdded = 0;
  addedVolumes_.clear();
  pendingItems_.clear();
  directoryMap_.clear();
}

void TISOAnalyser::ScanEnd() {
  if (engine->FScanType == scanLostFiles) mergeLostItems();
}

void TISOAnalyser::scan() {
  const TScanType type = engine->FScanType;
  if (type != scanLostVolumes && type != scanLostFiles) return;
  const TDataBlock* block = engine->FDataBlock.get();
  const int64_t valid = block && block->data() ? block->getSize() : 0;
  TDisk* disk = engine->FDisk.get();
  if (!disk || valid <= 0) return;
  // A volume starts on a device block; its descriptors and directories lie
  // on 2048-byte steps from there.
  const int64_t step = std::clamp<int64_t>(disk->getBlockSize(), 512, kISOSectorSize);
  const int64_t length = std::min<int64_t>(std::max<int64_t>(engine->scanEngineBlockSize, step), valid);
  const uint8_t* data = block->data();
  for (int64_t pos = 0; pos < length; pos += step) {
    const int64_t ofs = engine->scanDiskOfs + pos;
    if (type == scanLostVolumes)
      examineDescriptor(data + pos, valid - pos, ofs);
    else
      examineDirectory(data + pos, valid - pos, ofs);
  }
}

// ---------------------------------------------------------------------------
// Lost volumes

bool TISOAnalyser::checkISOVolume(int64_t descOfs, TFoundVolume& found) {
  TDisk* source = engine->FDisk.get();
  const int64_t bs = source ? source->getBlockSize() : 0;
  const int64_t start = descOfs - kISODescriptorStart;
  if (bs <= 0 || start < 0 || start % bs != 0 || source->getBlockCount() <= 0) return false;
  // The volume is mounted through a window on the whole disk whose
  // descriptors begin where this one does.
  TPartition whole("", source, 0, source->getBlockCount() - 1);
  whole.setFileSystemOffset(start);
  TISOVolume volume(&whole, engine->FScanParams.get(), engine);
  volume.probing = true;
  logFmt(TLogLevel::DEBUG, "potential ISO volume at block %d", descOfs / bs);
  if (!volume.mount(false, false)) return false;

  // A multi-session disc numbers the blocks of every session from the
  // disc's start: its root directory is found there by its number. A
  // session writes its whole tree anew, so its root lies in the session,
  // past its start; a directory of that number before it belongs to another
  // volume (an image before this one whose root has the same number).
  int64_t origin = start;
  const int64_t rootAt = volume.blockOffset(volume.rootExtent);
  auto rootFrom = [&](int64_t base) {
    scratch_.assign(kISOSectorSize, 0);
    uint32_t self = 0;
    uint32_t parent = 0;
    return base + rootAt >= start && base + rootAt + kISOSectorSize <= source->getSize() &&
           source->read(base + rootAt, kISOSectorSize, scratch_.data()) &&
           isDirectoryStart(scratch_.data(), kISOSectorSize, self, parent) && self == volume.rootExtent;
  };
  if (rootFrom(0)) {
    log(TLogLevel::DEBUG, "ISO root dir seems to be correct");
    origin = 0;
  } else {
    for (const TPartition* earlier : addedVolumes_) {
      const int64_t base = earlier->firstBlock * bs;
      if (base < start && rootFrom(base)) {
        logFmt(TLogLevel::DEBUG, "ISO descriptor belongs to the volume at block %d", earlier->firstBlock);
        origin = base;
        break;
      }
    }
  }
  logFmt(TLogLevel::DEBUG, "firstDiscBlock %d", origin / bs);
  found.name = volume.Name;
  found.origin = origin;
  found.bytes = volume.blockOffset(volume.volumeSpaceSize);
  // A size counted from the session's start: the volume ends that far past
  // the session's start, its bytes count from its origin.
  if (volume.sessionSpaceSize > 0) found.bytes = volume.blockOffset(volume.sessionSpaceSize) + (start - origin);
  return true;
}

void TISOAnalyser::examineDescriptor(const uint8_t* p, int64_t avail, int64_t ofs) {
  if (avail < 6 || ofs < kISODescriptorStart || !isVolumeDescriptor(p)) return;
  // A supplementary descriptor or a terminator ends the search for a primary
  // one at once: no volume begins there.
  if (p[0] == isoSupplementary || p[0] == isoTerminator) return;
  TFoundVolume found;
  if (!checkISOVolume(ofs, found)) return;
  TDisk* source = engine->FDisk.get();
  const int64_t bs = source->getBlockSize();
  logFmt(TLogLevel::DEBUG, "ISO volume found at block %d", ofs / bs);
  const int64_t first = found.origin / bs;
  const int64_t blocks = found.bytes / bs;
  if (blocks <= 0) {
    logFmt(TLogLevel::DEBUG, "ISO volume at block %d gives no size; not added", ofs / bs);
    return;
  }
  // A volume that claims more than the disk holds ends with the disk.
  const int64_t last = std::min(first + blocks - 1, source->getBlockCount() - 1);
  if (last < first) return;
  for (TPartition* earlier : addedVolumes_)
    if (earlier->firstBlock == first && earlier->isLost()) {
      // Another session of a volume already added: one disc, one partition,
      // read through its last session.
      logFmt(TLogLevel::DEBUG, "ISO descriptor at block %d is a later session of the volume at block %d", ofs / bs,
             first);
      if (last > earlier->lastBlock) {
        earlier->lastBlock = last;
        earlier->setFileSystemOffset(ofs - kISODescriptorStart - found.origin);
        engine->fireDiskListChanged();
      }
      return;
    }
  if (TPartition* own = hybridPartitionOf(first, last)) {
    addedVolumes_.push_back(own);
    return;
  }
  TPartition* added = addLostPartition(*this, found.name, first, last, nullptr);
  if (!added) {
    // The table lists it, or an earlier search of the disk found it: its
    // later sessions and the copies of its descriptors further in are its
    // own all the same, no volume of their own.
    TPartition* known = listedPartitionOf(*this, first, last);
    if (!known) known = lostPartitionAt(*this, first);
    if (known) addedVolumes_.push_back(known);
    return;
  }
  added->setFileSystemOffset(ofs - kISODescriptorStart - found.origin);
  addedVolumes_.push_back(added);
  ++volumesAdded;
}

// A hybrid image (xorriso -isohybrid-gpt-basdat, as Debian's installer
// images are made) counts its backup GPT at its end into the volume's size,
// while its GPT's partition for the volume starts with it and stops before
// that table. That partition is the volume: it ends at most a table's tail
// before the volume, which ends with the backup header.
TPartition* TISOAnalyser::hybridPartitionOf(int64_t first, int64_t last) {
  TDisk* source = engine->FDisk.get();
  const int64_t bs = source->getBlockSize();
  if (bs <= 0) return nullptr;
  const int64_t tailBlocks = kMaxHybridTableTail / bs;
  if (last - first <= tailBlocks) return nullptr;
  char header[8] = {};
  if (!source->read((last + 1) * bs - kGptSector, sizeof header, header) ||
      std::memcmp(header, "EFI PART", sizeof header) != 0)
    return nullptr;
  TPartition* listed = listedPartitionOf(*this, first, last - tailBlocks);
  if (!listed || !(listed->getFlags() & dfGUIDpart)) return nullptr;
  logFmt(TLogLevel::INFO, "ISO volume at block %d ends with the backup GPT of the hybrid image", first);
  return listed;
}

// ---------------------------------------------------------------------------
// Lost files

void TISOAnalyser::openLostVolume(int64_t start) {
  auto v = std::make_unique<TISOVolume>(engine->FDisk.get(), engine->FScanParams.get(), engine);
  v->setDiskOffset(start);
  // Where the descriptors survive they give the name and the block size.
  v->probing = true;
  const bool mounted = v->mount(false, false);
  currentVolume = dynamic_cast<TISOVolume*>(engine->addVolume(fsISO, std::move(v)));
  lastVolumeStart = start;
  jolietDirectories_.clear();
  int64_t jolietRoot = currentVolume && currentVolume->jolietNames ? currentVolume->rootExtent : 0;
  // Without its primary descriptor nothing mounts, but a Joliet descriptor
  // after it still names the root of the Joliet tree: a root whose every
  // name starts with a character above U+00FF has no record that tells.
  if (!mounted && currentVolume) {
    scratch_.assign(kISOSectorSize, 0);
    TISODirRecord root;
    for (int n = 17; n < 16 + kISOMaxDescriptors; ++n) {
      const int64_t at = start + n * kISOSectorSize;
      if (at + kISOSectorSize > engine->FDisk->getSize() ||
          !engine->FDisk->read(at, kISOSectorSize, scratch_.data()) || !isVolumeDescriptor(scratch_.data()) ||
          scratch_[0] == isoTerminator)
        break;
      if (readDescriptor(scratch_.data()).jolietLevel > 0 &&
          parseDirRecord(scratch_.data() + 156, 34, root) == TISORecordParse::ok && root.isDirectory()) {
        jolietRoot = root.extent;
        break;
      }
    }
  }
  if (jolietRoot > 0 && jolietRoot <= UINT32_MAX) jolietDirectories_.insert(static_cast<uint32_t>(jolietRoot));
  engine->fireItemChangedEvent(engine->getRootItem());
}

void TISOAnalyser::examineDirectory(const uint8_t* p, int64_t avail, int64_t ofs) {
  // The self record's fixed fields first: most positions fail here.
  if (avail < 34 || p[0] < 34 || !(p[25] & isoFlagDirectory) || p[32] != 1 || p[33] != 0) return;
  TDisk* disk = engine->FDisk.get();
  const uint8_t* sector = p;
  int64_t count = std::min<int64_t>(avail, kISOSectorSize);
  if (count < kISOSectorSize) {
    // The scan block ends inside the sector: the rest comes from the disk.
    scratch_.assign(kISOSectorSize, 0);
    if (disk->read(ofs, kISOSectorSize, scratch_.data())) {
      sector = scratch_.data();
      count = kISOSectorSize;
    }
  }
  uint32_t self = 0;
  uint32_t parent = 0;
  uint32_t selfLength = 0;
  if (!isDirectoryStart(sector, count, self, parent, selfLength)) return;
  const int64_t start = ofs - static_cast<int64_t>(self) * kLostLogicalBlock;
  if (start < 0) return;
  ++directoriesFound;
  const int64_t bs = disk->getBlockSize();
  logFmt(TLogLevel::INFO, "ISO dir (%lld) found at block %d/ofs=%d (firstDiscBlock=%d, parentDirBlock=%d)",
         static_cast<int64_t>(self), ofs / bs, ofs, start / bs, static_cast<int64_t>(parent));
  if (start != lastVolumeStart) {
    mergeLostItems();
    openLostVolume(start);
  }
  std::vector<std::unique_ptr<TISOVolumeItem>> found;
  const int64_t length = std::min<int64_t>(selfLength, kMaxLostDirectoryBytes);
  // A volume with a Joliet descriptor holds two trees over the same files:
  // only the Joliet one has UCS-2 names. A directory of neither known tree
  // tells by its own records, and one that read as Joliet makes its
  // subfolders Joliet ones too: a folder whose every name starts with a
  // character above U+00FF (Japanese names, say) has no record that tells.
  const bool joliet = jolietDirectories_.count(self) > 0 || jolietDirectories_.count(parent) > 0;
  bool jolietRead = false;
  parseDir(disk, found, length, ofs, joliet ? TISONames::joliet : TISONames::perDirectory, &jolietRead);
  if (jolietRead) jolietDirectories_.insert(self);
  for (auto& item : found) {
    if (item->isContainer()) directoryMap_[static_cast<uint64_t>(item->extentLBA)] = item.get();
    if (onItemFound) onItemFound(this, item.get());
    pendingItems_.push_back({self, std::move(item)});
  }
}

void TISOAnalyser::mergeLostItems() {
  if (pendingItems_.empty()) return;
  TVolumeItem* root = currentVolume ? currentVolume->RootItem() : nullptr;
  if (!root) {
    pendingItems_.clear();
    directoryMap_.clear();
    return;
  }
  logFmt(TLogLevel::INFO, "merging %d items...", static_cast<int64_t>(pendingItems_.size()));
  engine->fireProgressEvent(false, -1);
  int64_t placed = 0;
  int64_t orphaned = 0;
  {
    auto lock = engine->lockTree();
    TVolumeItem* orphans = nullptr;
    for (TPendingItem& pending : pendingItems_) {
      TISOVolumeItem* item = pending.item.get();
      item->setVolume(currentVolume);
      TVolumeItem* parent = nullptr;
      auto it = directoryMap_.find(static_cast<uint64_t>(pending.directory));
      if (it != directoryMap_.end()) {
        parent = it->second;
        ++placed;
        // A folder cannot hold itself or a folder above it.
        if (parent == item || parent->isInParentChain(item)) parent = root;
      } else {
        if (!orphans) orphans = root->getOrAddDummyFolder("ISO_" + engine->translate("OrphanedFolders"));
        auto folder = std::make_unique<TISOVolumeItem>(Format("Extent %d", pending.directory), true, 0, 0,
                                                       currentVolume);
        TISOVolumeItem* holder = folder.get();
        TVolumeItem* under = orphans ? orphans : root;
        if (under->addChild(std::move(folder))) {
          directoryMap_[static_cast<uint64_t>(pending.directory)] = holder;
          parent = holder;
        } else {
          parent = root;
        }
        ++orphaned;
      }
      TVolumeItem* raw = pending.item.release();
      if (!parent->addChild(raw) && !root->addChild(raw)) {
        // Nothing takes it: it goes, and no later entry may find it as a folder.
        for (auto m = directoryMap_.begin(); m != directoryMap_.end();)
          m = m->second == raw ? directoryMap_.erase(m) : std::next(m);
        delete raw;
      }
    }
  }
  logFmt(TLogLevel::INFO, "nonOrphanedItemCount: %d", placed);
  logFmt(TLogLevel::INFO, "orphanedItemCount: %d", orphaned);
  pendingItems_.clear();
  directoryMap_.clear();
  engine->fireItemChangedEvent(engine->getRootItem());
  log(TLogLevel::INFO, "done!");
}

}  // namespace vantrel
