/*
 * Searches a disk in 512-byte steps for HFS+ and HFSX volume headers and, when looking for lost
 * files, for leaf nodes of the catalog tree. In a search for lost volumes a header becomes a lost
 * partition. In a search for lost files, the records of each leaf node become items that wait in
 * pending_, because the volume they belong to may only be known later. The next header or the end
 * of the scan settles them: they are hung into the tree of currentVolume, or dropped when there is
 * none. folderMap_ and fileMap_ point at items they do not own and are emptied together with
 * pending_.
 */
#include "fs/hfs/hfsanalyser.h"

#include <algorithm>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/lostpartitions.h"
#include "engine/recovery.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "fs/hfs/hfsitems.h"
#include "fs/hfs/hfsvolume.h"

namespace vantrel {

namespace {

constexpr int32_t kLostFileAnalyseSize = 32768;
constexpr int64_t kStep = 512;
// 64 x 512 = 32768 bytes, the largest B-tree node HFS+ allows.
constexpr int32_t kMaxNodeUnits = 64;

}  // namespace

THFSAnalyser::THFSAnalyser(TRecovery* engine) : TAbstractAnalyser("THFSAnalyser", engine) {
  fileSystemKind = fsHFS;
  pending_.reserve(16);
}

THFSAnalyser::~THFSAnalyser() = default;

int32_t THFSAnalyser::GetPreferredAnalyseSize() {
  if (engine && engine->FScanType == scanLostFiles) return kLostFileAnalyseSize;
  TVolume* v = engine ? engine->FVolume.get() : nullptr;
  // Without a volume this is 512; an allocation block above 32768 bytes is cut to 32768.
  return std::clamp<int32_t>(v ? v->getAllocBlockSize() : 512, 512, kLostFileAnalyseSize);
}

void THFSAnalyser::ScanBegin() {
  currentVolume = nullptr;
  lastNodeSize = 0;
  nodesFound = 0;
  resumeAt_ = 0;
  pending_.clear();
  folderMap_.clear();
  fileMap_.clear();
}

void THFSAnalyser::ScanEnd() {
  // Items found after the last header are still waiting here and would otherwise never reach the
  // tree.
  if (engine->FScanType == scanLostFiles) assignLostItems();
  scratch_.clear();
  scratch_.shrink_to_fit();
}

void THFSAnalyser::scan() {
  const TScanType type = engine->FScanType;
  if (type != scanLostVolumes && type != scanLostFiles) return;
  const TDataBlock* block = engine->FDataBlock.get();
  const int64_t valid = block && block->data() ? block->getSize() : 0;
  if (valid < 512) throw EFatalError("dunno, we need at least some data...");
  // Only positions inside the engine's block are tried as starts, but examine sees all valid bytes
  // behind them. A structure that starts near the block's end can thus be checked beyond it.
  const int64_t length = std::min<int64_t>(std::max<int64_t>(engine->scanEngineBlockSize, kStep), valid);
  const uint8_t* data = block->data();
  for (int64_t pos = 0; pos < length; pos += kStep) {
    const int64_t ofs = engine->scanDiskOfs + pos;
    // Positions inside a leaf node that was already taken are passed over, also when the node
    // reaches into the next block.
    if (ofs < resumeAt_) continue;
    examine(data + pos, valid - pos, ofs);
  }
}

// ---------------------------------------------------------------------------
// Volume headers

bool THFSAnalyser::mountProbe(THFSVolume& volume) {
  volume.probing = true;
  // The test of catalogTree matters to checkVolumeHeader, which reads the tree's node size right
  // after a successful probe.
  return volume.mount(false, false) && volume.catalogTree && volume.AllocFileContentsSize > 0;
}

// First takes the header for the primary one and mounts the volume that would start before it. If
// that mounts but shows no usable catalog or name, the header is tried as the alternate one near
// the volume's end. found is filled only on success.
bool THFSAnalyser::checkVolumeHeader(const uint8_t* p, int64_t count, int64_t ofs, TFoundHeader& found) {
  if (count < 512) return false;
  const uint16_t signature = GetBe16(p);
  if (signature != kHFSPlusSignature && signature != kHFSXSignature) return false;
  const int64_t blockSize = GetBe32(p + 40);
  if (blockSize == 0 || blockSize % 512 != 0 || blockSize > 65536) return false;
  TDisk* source = engine->FDisk.get();
  // A header closer to the disk's start than this would put the volume's start below zero.
  if (!source || ofs < kHFSVolumeHeaderOfs) return false;
  const int64_t diskBlock = std::max<int64_t>(source->getBlockSize(), 1);
  logFmt(TLogLevel::DEBUG, "potential hfs volume header at ofs %d (block %d)", ofs, ofs / diskBlock);
  auto volume = std::make_unique<THFSVolume>(source, engine->FScanParams.get());
  volume->setDiskOffset(ofs - kHFSVolumeHeaderOfs);
  if (!mountProbe(*volume)) return false;
  if (!isValidNodeSize(volume->catalogTree->nodeSize) || !volume->VolumeNameFound) {
    log(TLogLevel::DEBUG,
        "invalid catalog node size or no volume name found => checking for alternate volume header...");
    const int64_t size = static_cast<int64_t>(GetBe32(p + 44)) * blockSize;
    bool matched = false;
    // The candidates include the start that puts the alternate header 1024
    // bytes before the last allocation block's end; with 512-byte blocks
    // that start lies more than two blocks back.
    const int64_t firstStep = std::max<int64_t>(2 * blockSize, kHFSVolumeHeaderOfs + blockSize / 2);
    // With 4096-byte blocks and 512-byte disk blocks, step runs from 8192 down to 512, 16
    // candidates. Step 3072 gives ofs + 3072 - size - 2048 = ofs + 1024 - size, the start for an
    // alternate header 1024 bytes before the end.
    for (int64_t step = firstStep; step > 0; step -= diskBlock) {
      // A fresh volume for each try, so nothing of a failed mount carries over. The one that
      // matches is read after the loop.
      volume = std::make_unique<THFSVolume>(source, engine->FScanParams.get());
      const int64_t candidate = ofs + step - size - blockSize / 2;
      if (candidate < 0 || candidate % diskBlock != 0) continue;
      volume->setDiskOffset(candidate);
      // Makes the mount use the header found at ofs instead of one at the usual place, which may
      // be gone.
      volume->VolumeHeaderOfs = ofs - volume->DiskOffset;
      logFmt(TLogLevel::DEBUG, "trying diskOfs=%d, volumeHeaderOfs=%d...", volume->DiskOffset,
             volume->VolumeHeaderOfs);
      if (mountProbe(*volume) && isValidNodeSize(volume->catalogTree->nodeSize) && volume->VolumeNameFound) {
        logFmt(TLogLevel::DEBUG, "found diskOfs=%d", volume->DiskOffset);
        matched = true;
        break;
      }
      log(TLogLevel::DEBUG, "does not look like an alternate volume header");
    }
    if (!matched) return false;
  }
  found.volOfs = volume->DiskOffset;
  found.volHdrOfs = volume->VolumeHeaderOfs;
  found.name = volume->Name;
  found.bytes = volume->AllocBlockCount * volume->allocBlockSize;
  log(TLogLevel::INFO, "================== seem to be valid volume header ====================");
  logFmt(TLogLevel::INFO, "volOfs:         %d", found.volOfs);
  logFmt(TLogLevel::INFO, "volHdrOfs:      %d", found.volHdrOfs);
  logFmt(TLogLevel::INFO, "signature: $%x", signature);
  logFmt(TLogLevel::INFO, "folderCount:    %d", GetBe32(p + 36));
  logFmt(TLogLevel::INFO, "fileCount:      %d", GetBe32(p + 32));
  logFmt(TLogLevel::INFO, "allocBlockSize: %d", blockSize);
  return true;
}

// Mounts once more with the offsets that checkVolumeHeader proved, since its own volume was only a
// probe. The engine takes the new volume over, and currentVolume keeps a plain pointer to it.
void THFSAnalyser::openVolume(const TFoundHeader& found) {
  auto v = std::make_unique<THFSVolume>(engine->FDisk.get(), engine->FScanParams.get());
  v->setDiskOffset(found.volOfs);
  v->VolumeHeaderOfs = found.volHdrOfs;
  v->probing = true;
  v->mount(false, false);
  currentVolume = dynamic_cast<THFSVolume*>(engine->addVolume(fsHFS, std::move(v)));
  if (currentVolume && onItemFound) onItemFound(this, currentVolume);
}

void THFSAnalyser::headerFound(const TFoundHeader& found, int64_t ofs) {
  TDisk* source = engine->FDisk.get();
  const int64_t bs = std::max<int64_t>(source->getBlockSize(), 1);
  if (engine->FScanType == scanLostVolumes) {
    // Only primary headers count here, so a volume is not listed a second time through its
    // alternate header.
    if (found.volHdrOfs != kHFSVolumeHeaderOfs) return;
    // The partition starts where the volume does and holds all its blocks.
    const int64_t first = found.volOfs / bs;
    // A volume at byte 1048576 with 104857600 bytes on 512-byte blocks covers blocks 2048 to
    // 206847. The end is cut at the disk's last block when the header claims more.
    const int64_t last = std::min(first + found.bytes / bs - 1, source->getBlockCount() - 1);
    if (last < first) return;
    addLostPartition(*this, found.name, first, last, nullptr);
    return;
  }
  logFmt(TLogLevel::INFO, "volume header found - volOfs=%d, volHdrOfs=%d", found.volOfs, found.volHdrOfs);
  if (ofs - kHFSVolumeHeaderOfs > found.volOfs) {
    // An alternate header closes the volume it ends.
    log(TLogLevel::INFO, "it is an alternate volume header");
    // Nodes were found but no primary header before them: the alternate header supplies the volume
    // they are assigned to.
    if (!pending_.empty() && !currentVolume) openVolume(found);
    assignLostItems();
    // Nodes found from here on lie behind the closed volume and must not be added to it.
    currentVolume = nullptr;
  } else {
    // Must run before openVolume replaces currentVolume, or the waiting items would land in the
    // new volume.
    assignLostItems();
    openVolume(found);
  }
  if (currentVolume) {
    logFmt(TLogLevel::INFO, "currVolume allocBlockSize = %d", currentVolume->allocBlockSize);
    logFmt(TLogLevel::INFO, "currVolume diskOfs        = %d", currentVolume->DiskOffset);
  }
  engine->fireItemChangedEvent(engine->getRootItem());
}

// ---------------------------------------------------------------------------
// Leaf nodes

bool THFSAnalyser::isLeafNode(const uint8_t* p, int64_t count, int32_t& units) {
  // A node does not state its own size, so it is derived. Byte 8 is the node kind, 0xFF (-1) for a
  // leaf, and the record offsets are stored backwards from the node's end. The last two bytes
  // therefore hold the offset of record 0, which follows the descriptor directly. The first
  // multiple of 512 that ends in that value gives the size: for a node of 8192 bytes it is found
  // at byte 8190, with units = 16.
  if (count < 512 || p[8] != 0xFF) return false;
  const uint32_t numRecords = GetBe16(p + 10);
  if (numRecords == 0) return false;
  units = 0;
  for (int32_t u = 1; u <= kMaxNodeUnits; ++u) {
    const int64_t at = int64_t{u} * 512 - 2;
    // The end was not found in the bytes at hand; examine then tries again with more data from the
    // disk.
    if (at + 2 > count) return false;
    if (GetBe16(p + at) == kHFSNodeDescriptorSize) {
      units = u;
      break;
    }
  }
  if (units == 0 || (units & (units - 1)) != 0) return false;
  const int64_t size = int64_t{units} * 512;
  // Keeps the offset table from running into the descriptor, and so the reads below inside the
  // node: a 512-byte node holds at most (512 - 14) / 2 = 249 offsets.
  if (numRecords > static_cast<uint32_t>((size - kHFSNodeDescriptorSize) / 2)) return false;
  uint32_t previous = 0;
  for (uint32_t i = 0; i < numRecords; ++i) {
    const uint32_t offset = GetBe16(p + size - 2 * (i + 1));
    // Records lie one after the other, so their offsets must rise strictly; random data rarely
    // passes this.
    if (offset <= previous) return false;
    previous = offset;
  }
  return true;
}

bool THFSAnalyser::parseLeafRecords(const uint8_t* node, int32_t nodeSize, std::vector<TKeyedRecord>& records) {
  THFSNodeFormat format;
  format.nodeSize = nodeSize;
  format.treeFileID = kHFSCatalogFileID;
  return parseNodeRecords(node, kHFSLeafNode, GetBe16(node + 10), format, records, nullptr);
}

// Turns the file and folder records of one leaf node into waiting items. The answer is true when
// at least one was new, which examine takes as leave to skip the rest of the node.
bool THFSAnalyser::addLostRecords(const std::vector<TKeyedRecord>& records) {
  bool made = false;
  for (const TKeyedRecord& r : records) {
    int64_t parentID = 0;
    std::string name;
    if (!catalogKeyOf(r, parentID, name) || name.empty() || r.dataSize < 2) continue;
    const auto type = static_cast<int16_t>(GetBe16(r.data));
    if (type != kHFSFolderRecord && type != kHFSFileRecord) continue;
    // currentVolume may still be null here; assignLostItems sets the volume later.
    std::unique_ptr<THFSVolumeItem> item = itemFromCatalogRecord(r, currentVolume);
    // The first user catalog node ID is 16; below it lie the volume's own files.
    if (!item || item->CNID < kHFSFirstUserCatalogNodeID) continue;
    if (type == kHFSFolderRecord) {
      const auto id = static_cast<uint64_t>(item->CNID);
      // The same node can lie on the disk in several copies. The first record of a folder ID wins,
      // and later ones are dropped.
      if (folderMap_.count(id)) continue;
      if (item->CNID == 28490 || name == "Users" || name == "Network" || parentID == kHFSRootFolderID)
        logFmt(TLogLevel::DEBUG, "folder: %s, id=%d  parent=%d", name, item->CNID, parentID);
      folderMap_[id] = item.get();
    } else {
      uint64_t h = 0;
      for (unsigned char c : name) h = 132 * h + c;
      // Files are told apart by name and parent as well as by ID, so a file found under an older
      // name or in another folder can be kept too. For the name "ab" the hash is 97 x 132 + 98 =
      // 12902.
      const uint64_t key = h + (static_cast<uint64_t>(item->CNID) << 32) + static_cast<uint64_t>(parentID);
      if (fileMap_.count(key)) continue;
      fileMap_[key] = item.get();
    }
    item->setStatus(TVolumeItemStatus::LOST, true);
    if (onItemFound) onItemFound(this, item.get());
    // Moving the pointer leaves the item where it is, so the entries just made in the maps stay
    // valid.
    pending_.push_back({parentID, std::move(item)});
    made = true;
  }
  return made;
}

void THFSAnalyser::examine(const uint8_t* p, int64_t avail, int64_t ofs) {
  TFoundHeader found;
  if (checkVolumeHeader(p, avail, ofs, found)) {
    headerFound(found, ofs);
    return;
  }
  if (engine->FScanType != scanLostFiles) return;
  // Repeats the cheap tests of isLeafNode, so that sectors which cannot be a leaf do not cost a 32
  // KB read below.
  if (avail < 512 || p[8] != 0xFF || GetBe16(p + 10) == 0) return;
  int32_t units = 0;
  const uint8_t* node = p;
  if (!isLeafNode(p, avail, units)) {
    // The node may run past the data in hand: its rest comes from the disk.
    const int64_t want = int64_t{kMaxNodeUnits} * 512;
    // The largest possible node was already in view, so more data would not change the answer.
    if (avail >= want) return;
    scratch_.assign(static_cast<size_t>(want), 0);
    TDisk* disk = engine->FDisk.get();
    const int64_t room = disk ? std::min<int64_t>(want, disk->getSize() - ofs) : 0;
    // Near the disk's end there may be nothing beyond the bytes already checked.
    if (room <= avail || !disk->read(ofs, room, scratch_.data())) return;
    if (!isLeafNode(scratch_.data(), room, units)) return;
    node = scratch_.data();
  }
  const int32_t nodeSize = units * 512;
  if (nodeSize != lastNodeSize) {
    logFmt(TLogLevel::DEBUG, "node size changed to: %d", nodeSize);
    lastNodeSize = nodeSize;
  }
  std::vector<TKeyedRecord> records;
  if (!parseLeafRecords(node, nodeSize, records)) return;
  ++nodesFound;
  if (!addLostRecords(records)) return;
  // Nothing else starts inside the node.
  resumeAt_ = ofs + nodeSize;
  const int64_t blockEnd = engine->scanDiskOfs + std::max<int64_t>(engine->scanEngineBlockSize, kStep);
  // For a node of 8192 bytes at 1000448 the scan resumes at 1008640. If that lies behind the
  // current block, the engine is told to move on, as the loop in scan can only pass over positions
  // in its own block.
  if (resumeAt_ > blockEnd) engine->skipScanToOfs(true, resumeAt_);
}

// ---------------------------------------------------------------------------
// Assembly

void THFSAnalyser::assignLostItems() {
  if (pending_.empty()) return;
  TVolumeItem* root = currentVolume ? currentVolume->RootItem() : nullptr;
  if (!root) {
    // The maps must be emptied along with the items, since their pointers would otherwise dangle.
    logFmt(TLogLevel::WARNING, "cannot assign %d items (no volume header found!)",
           static_cast<int64_t>(pending_.size()));
    pending_.clear();
    folderMap_.clear();
    fileMap_.clear();
    return;
  }
  logFmt(TLogLevel::INFO, "sorting %d items...", static_cast<int64_t>(pending_.size()));
  int64_t placed = 0;
  int64_t orphaned = 0;
  {
    // Held until the names are unique, so that no other holder of the lock sees a half-built tree.
    auto lock = engine->lockTree();
    TVolumeItem* orphans = nullptr;
    for (TPending& p : pending_) {
      engine->fireProgressEvent(false, -1);
      THFSVolumeItem* item = p.item.get();
      // Comes first because the item may have been made before any volume was known.
      item->setVolume(currentVolume);
      item->linkForks(currentVolume);
      item->resolveHardLink(currentVolume);
      TVolumeItem* parent = nullptr;
      auto it = folderMap_.find(static_cast<uint64_t>(p.parentID));
      if (it != folderMap_.end()) {
        parent = it->second;
        ++placed;
        // Damaged or mixed records can form a loop. If folder 20 names 21 as its parent and 21
        // names 20, then 20 goes under 21 first, and 21 is put under the root instead of under its
        // own child.
        if (parent == item || parent->isInParentChain(item)) parent = root;
      } else if (p.parentID == kHFSRootFolderID) {
        parent = root;
        ++placed;
      } else {
        if (!orphans) orphans = root->getOrAddDummyFolder("HFS_" + engine->translate("OrphanedFolders"));
        // The parent was not found, so a folder named after its ID takes its place. Entered in
        // folderMap_, it also collects later items with the same parent; those count as placed, so
        // three files of a missing folder log one orphan.
        auto folder = std::make_unique<THFSVolumeItem>(Format("CNID %d", p.parentID), 0, true, currentVolume);
        THFSVolumeItem* holder = folder.get();
        TVolumeItem* under = orphans ? orphans : root;
        if (under->addChild(std::move(folder))) {
          folderMap_[static_cast<uint64_t>(p.parentID)] = holder;
          parent = holder;
        } else {
          parent = root;
        }
        ++orphaned;
      }
      TVolumeItem* raw = p.item.release();
      // Ownership has left pending_ here. If neither the parent nor the root takes the item, it is
      // deleted, and its folderMap_ entry has to go first so that later children do not find a
      // freed folder.
      if (!parent->addChild(raw) && !root->addChild(raw)) {
        for (auto m = folderMap_.begin(); m != folderMap_.end();)
          m = m->second == raw ? folderMap_.erase(m) : std::next(m);
        delete raw;
      }
    }
    log(TLogLevel::INFO, "removing empty folders");
    root->removeEmptyFolders(false);
    log(TLogLevel::INFO, "renaming duplicate names");
    // Runs after the removal, so that folders already gone do not force others to be renamed.
    root->makeChildNamesUnique(true, false);
  }
  logFmt(TLogLevel::INFO, "nonOrphanedItemCount: %d", placed);
  logFmt(TLogLevel::INFO, "orphanedItemCount:    %d", orphaned);
  pending_.clear();
  // Catalog IDs are unique only within one volume; entries left here would draw the next volume's
  // items into this tree.
  folderMap_.clear();
  fileMap_.clear();
  log(TLogLevel::INFO, "done!");
}

}  // namespace vantrel
