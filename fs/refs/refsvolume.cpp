/*
 * Mounts a ReFS volume, sorts its blocks into kinds during a scan, and saves and restores the
 * outcome. A mount follows a chain from the boot sector through the partition-offset,
 * master-offset and master file table blocks to the partition block. The scan steps collect stray
 * blocks in lists instead, and the found directory tables are later turned into folder items
 * marked deleted. Tables are shared through a reference-counted cache: a block taken with getBlock
 * is given back with releaseBlock, and the cache has to outlive the item tree and the list of
 * found tables. The stored record names found tables by cache position, so the cache is written
 * and read before them.
 */
#include "fs/refs/refsvolume.h"

#include <algorithm>
#include <cstring>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recovery.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/logger.h"
#include "foundation/streamforms.h"
#include "foundation/utf8.h"
#include "fs/refs/refsanalyser.h"

namespace vantrel {

using namespace refs;

namespace {

// The string is created on first use, so it is ready even when another static initialiser asks for
// it.
std::string& orphanFolderName() {
  static std::string name = "reFS_OrphanedFolders";
  return name;
}

// Class codes of the cached blocks in the volume's record.
uint32_t blockClassCode(const TReFSBlock* b) {
  // These numbers go into stored records and blockOfCode turns them back into classes, so a code
  // must keep its class. A null block fails every cast and ends up as 0, any other class as 16.
  if (dynamic_cast<const TReFSBlock_POMB*>(b)) return 1;
  if (dynamic_cast<const TReFSBlock_MOMB*>(b)) return 2;
  if (dynamic_cast<const TReFSBlock_MFTMB*>(b)) return 3;
  if (dynamic_cast<const TReFSBlock_PMB*>(b)) return 4;
  if (dynamic_cast<const TReFSBlock_DBL*>(b)) return 5;
  return b ? 16 : 0;
}

// Blocks are built without a volume and with number -1. ReadFromStream fills them afterwards and
// the caller sets Volume. Codes 0 and 16, like any unlisted code, give a plain block of unknown
// kind.
std::unique_ptr<TReFSBlock> blockOfCode(uint32_t code) {
  switch (code) {
    case 1: return std::make_unique<TReFSBlock_POMB>(nullptr, -1);
    case 2: return std::make_unique<TReFSBlock_MOMB>(nullptr, -1);
    case 3: return std::make_unique<TReFSBlock_MFTMB>(nullptr, -1);
    case 4: return std::make_unique<TReFSBlock_PMB>(nullptr, -1);
    case 5: return std::make_unique<TReFSBlock_DBL>(nullptr, -1);
    default: return std::make_unique<TReFSBlock>(nullptr, -1, rbkUnknown);
  }
}

// The flag goes first so that the reader knows whether a block follows; a null block leaves the
// flag alone in the stream.
template <class T>
void writeOptionalBlock(TStream& s, T* block) {
  if (TDataManagerObject::WriteAssignedFlag(s, block)) block->WriteToStream(0, 0, s, nullptr);
}

template <class T>
void readOptionalBlock(TStream& s, std::unique_ptr<T>& block, TReFSVolume* volume) {
  if (!TDataManagerObject::ReadAssignedFlag(s)) {
    block.reset();
    return;
  }
  // The block is read in full before it replaces the old one, so an exception while reading leaves
  // the previous block in place.
  auto fresh = std::make_unique<T>(nullptr, -1);
  fresh->ReadFromStream(0, 0, s, nullptr);
  fresh->Volume = volume;
  block = std::move(fresh);
}

// Has to match writeOptionalBlock: 4 bytes for the flag, then the block if there is one. A null
// block therefore counts 4.
template <class T>
int64_t optionalBlockSize(T* block) {
  return 4 + (block ? block->GetStreamSize() : 0);
}

template <class T>
void writeBlockArray(TStream& s, const std::vector<std::unique_ptr<T>>& blocks) {
  writeLE32(s, static_cast<uint32_t>(blocks.size()));
  for (const auto& b : blocks) writeOptionalBlock(s, b.get());
}

template <class T>
void readBlockArray(TStream& s, std::vector<std::unique_ptr<T>>& blocks, TReFSVolume* volume) {
  const uint32_t n = readLE32(s);
  // An entry that is only its flag takes 4 bytes, so that is the smallest size passed with the
  // count. The check comes before resize, which would allocate n slots on the word of the stream.
  checkStreamCount(s, n, 4, "TReFSVolume.ReadFromStream");
  blocks.clear();
  blocks.resize(n);
  for (auto& b : blocks) readOptionalBlock(s, b, volume);
}

template <class T>
int64_t blockArraySize(const std::vector<std::unique_ptr<T>>& blocks) {
  int64_t size = 4;
  for (const auto& b : blocks) size += optionalBlockSize(b.get());
  return size;
}

}  // namespace

// Returns a reference to the one shared string, so a caller that keeps it sees a name set later.
// Folders already built keep the name they were given.
const std::string& ReFSOrphanFolderName() { return orphanFolderName(); }
void SetReFSOrphanFolderName(const std::string& name) { orphanFolderName() = name; }

TReFSVolume::TReFSVolume(TDisk* disk, TGeneralParams* scanParams) : TVolume("TReFSVolume", disk, scanParams) {
  setAllocBlockSize(static_cast<int32_t>(kBlockSize));
  // Rounds down over the whole disk, whereas lastBlockIndex rounds up and starts at DiskOffset, so
  // the two can differ. Without a disk the count is 0.
  blockCount = disk && disk->getSize() > 0 ? disk->getSize() / kBlockSize : 0;
}

TReFSVolume::~TReFSVolume() {
  // Items of the tree hold tables of the cache: the tree goes first.
  if (std::unique_ptr<TVolumeItem> root = detachRootItem()) root.reset();
  foundMasterOffsetBlocks.clear();
  foundMasterFileTableBlocks.clear();
  foundPartitionBlocks.clear();
  // Must run while the cache is still filled: releaseBlock reads each table's count, and
  // clearCache destroys the tables whatever their counts are.
  releaseFoundTables();
  partitionOffsetBlock.reset();
  masterOffsetBlock.reset();
  backupMasterOffsetBlock.reset();
  masterFileTableBlock.reset();
  partitionBlock.reset();
  clearCache();
}

// Only a TRecovery owner supplies a disk and scan parameters, and both stay owned by it. For
// another owner the volume has no disk and lastBlockIndex gives 0.
std::unique_ptr<TDataManagerObject> TReFSVolume::CreateFromStream(TBaseObject* owner) {
  if (auto* engine = dynamic_cast<TRecovery*>(owner))
    return std::make_unique<TReFSVolume>(engine->FDisk.get(), engine->FScanParams.get());
  return std::make_unique<TReFSVolume>(nullptr, nullptr);
}

uint64_t TReFSVolume::lastBlockIndex() const {
  const int64_t size = disk ? disk->getSize() - DiskOffset : 0;
  if (size <= 0) return 0;
  // Rounds up so that a partial block at the end still counts. With 16384-byte blocks, 40000 bytes
  // give (40000 + 16383) / 16384 = 3 blocks, so the last index is 2. A volume of one block gives
  // 0, the same as no disk.
  return static_cast<uint64_t>((size + kBlockSize - 1) / kBlockSize - 1);
}

int64_t TReFSVolume::getVolumeSize() {
  const uint64_t sectors = le64(bootSector.data() + 24);
  // For example, 2097152 sectors of 512 bytes are 1073741824 bytes, which makes 65536 allocation
  // blocks of 16 KiB.
  const uint64_t bytesPerSector = le32(bootSector.data() + 32);
  // In allocation blocks, as the properties show it.
  return getAllocBlockSize() > 0 ? static_cast<int64_t>(sectors * bytesPerSector / getAllocBlockSize()) : 0;
}

void TReFSVolume::createDefaultRootItem() {
  // An existing root is kept, so calling this after a mount that added one changes nothing.
  if (RootItem()) return;
  std::unique_ptr<TDataManagerObject> o = TReFSVolumeItem::CreateFromStream(this);
  setRootItem(std::unique_ptr<TVolumeItem>(static_cast<TVolumeItem*>(o.release())));
}

// ---------------------------------------------------------------------------
// Mount

bool TReFSVolume::mountForce(bool addRootItem, bool force) {
  TVolume::mount(false, false);
  bool result = false;
  try {
    // force skips the signature test but not the read: a boot sector that can't be read fails the
    // mount either way.
    if (read(bootSector.data(), 512, 0) && (force || isReFSBootSector(bootSector.data(), 512))) {
      partitionOffsetBlock = std::make_unique<TReFSBlock_POMB>(this, static_cast<int64_t>(kPartitionOffsetBlock));
      if (partitionOffsetBlock->Valid) {
        masterOffsetBlock = std::make_unique<TReFSBlock_MOMB>(
            this, static_cast<int64_t>(partitionOffsetBlock->masterOffsetBlock()), rbkMetadata_MasterOffset);
        backupMasterOffsetBlock = std::make_unique<TReFSBlock_MOMB>(
            this, static_cast<int64_t>(partitionOffsetBlock->backupMasterOffsetBlock()), rbkMetadata_BackupMasterOffset);
        // A master-offset block counts when it lies inside the volume and carries its signature.
        auto usable = [this](const TReFSBlock_MOMB& m) {
          std::vector<uint8_t> block;
          // The number is compared as unsigned, so a negative one becomes huge and fails the range
          // test. The tests run from cheap to costly, and the whole block is read only for a
          // number inside the volume.
          return m.Valid && static_cast<uint64_t>(m.BlockNr) <= lastBlockIndex() && m.readWholeBlock(block) &&
                 isMasterOffsetSignature(block.data(), block.size());
        };
        const bool primaryOk = usable(*masterOffsetBlock);
        const bool backupOk = usable(*backupMasterOffsetBlock);
        // The outcome is stored back in Valid, so later code sees the full test and not just what
        // the constructor found.
        masterOffsetBlock->Valid = primaryOk;
        backupMasterOffsetBlock->Valid = backupOk;
        if (primaryOk || backupOk) {
          // The primary wins whenever it is usable; the backup is followed only in its absence.
          // With no entries in the chosen block, the default position of the master file table is
          // used.
          const TReFSBlock_MOMB& momb = primaryOk ? *masterOffsetBlock : *backupMasterOffsetBlock;
          const uint64_t mftBlock = momb.entries.empty() ? kDefaultMasterFileTableBlock : momb.entries[0].blockNr;
          masterFileTableBlock = std::make_unique<TReFSBlock_MFTMB>(this, static_cast<int64_t>(mftBlock));
          masterFileTableBlock->readContent();
          const uint64_t pmbBlock = masterFileTableBlock->objectEntries.empty()
                                        ? kDefaultPartitionBlock
                                        : masterFileTableBlock->objectEntries.front()->blockNr();
          partitionBlock = std::make_unique<TReFSBlock_PMB>(this, static_cast<int64_t>(pmbBlock));
          if (partitionBlock->labelEntry()) Name = partitionBlock->label;
          // Claims from an earlier mount would make claimFolder refuse folders that now turn up
          // under another parent.
          folderParents_.clear();
          if (addRootItem) {
            auto root = std::make_unique<TReFSVolumeItem>(Name.empty() || Name == "Unknown" ? "Root" : Name, 0, 0,
                                                          true, true, this);
            root->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
            setRootItem(std::move(root));
          }
          result = true;
        }
      }
    }
  } catch (...) {
    // The flag is cleared before the exception goes on, so a mount that threw never looks
    // successful.
    setFlag(flag_mountSuccess, false);
    throw;
  }
  setFlag(flag_mountSuccess, result);
  return result;
}

// Returns the block of an object's table, or 0 when there is none. The volume's own master file
// table is asked first, then its secondary entries, then the found tables in scan order, and the
// first hit wins. Without masterFileTableBlock the answer is 0 and the found tables are not
// consulted.
uint64_t TReFSVolume::findObjectBlock(bool checkSecondary, bool checkFoundTables, uint64_t objectId) const {
  if (!masterFileTableBlock) return 0;
  auto lookup = [&](const TReFSBlock_MFTMB& m, bool secondary) -> uint64_t {
    const TReFS_MasterFileTableEntry* e = m.findEntry(secondary, objectId);
    return e ? e->blockNr() : 0;
  };
  uint64_t r = lookup(*masterFileTableBlock, false);
  if (r == 0 && checkSecondary) {
    r = lookup(*masterFileTableBlock, true);
    if (r != 0) return r;
  }
  if (r == 0 && checkFoundTables) {
    for (const auto& m : foundMasterFileTableBlocks) {
      r = lookup(*m, false);
      if (r == 0 && checkSecondary) r = lookup(*m, true);
      if (r != 0) break;
    }
  }
  return r;
}

void TReFSVolume::ensureMasterFileTable() {
  if (!masterFileTableBlock)
    masterFileTableBlock = std::make_unique<TReFSBlock_MFTMB>(this, static_cast<int64_t>(kDefaultMasterFileTableBlock));
}

// The first found partition block that has a label decides the name, and the number is then left
// out even if showNumber is set.
std::string TReFSVolume::getVolumeName(bool showNumber, int32_t number) const {
  std::string name = showNumber ? Format("ReFS Volume #%d", static_cast<int64_t>(number)) : std::string("ReFS Volume");
  for (const auto& p : foundPartitionBlocks)
    if (p && p->labelEntry()) return "ReFS Volume: " + p->label;
  return name;
}

// ---------------------------------------------------------------------------
// Scan steps

void TReFSVolume::classifyBlock(int64_t blockNr) {
  if (blockNr <= 0 || static_cast<uint64_t>(blockNr) > lastBlockIndex()) return;
  uint8_t head[kDataOffset + kMFTMBRecordSize];
  if (!read(head, sizeof head, blockNr * kBlockSize)) return;
  // A metadata block carries its own number in its first 8 bytes; file data rarely does, so this
  // drops most blocks before the finer tests.
  if (le64(head) != static_cast<uint64_t>(blockNr)) return;
  if (isMasterOffsetSignature(head, sizeof head)) {
    foundMasterOffsetBlocks.push_back(std::make_unique<TReFSBlock_MOMB>(this, blockNr, rbkMetadata_MasterOffset));
    return;
  }
  // The table the volume already uses must not appear a second time among the found ones.
  if (masterFileTableBlock && masterFileTableBlock->BlockNr == blockNr) return;
  if (isMasterFileTableSignature(head, sizeof head)) {
    auto m = std::make_unique<TReFSBlock_MFTMB>(this, blockNr);
    m->readContent();
    foundMasterFileTableBlocks.push_back(std::move(m));
    return;
  }
  if (le64(head + 24) == kPartitionObjectId && le64(head + 16) == 0 && le64(head + 32) == 1) {
    foundPartitionBlocks.push_back(std::make_unique<TReFSBlock_PMB>(this, blockNr));
    return;
  }
  const uint64_t id = le64(head + 24);
  if (id < kFirstTableObjectId || id > kLastTableObjectId) return;
  // Outside mode 2, a table whose object id already resolves through the volume's master file
  // table is left alone. Found master file tables are not asked here.
  if (ScanMode != 2 && findObjectBlock(true, false, id) != 0) return;
  TReFSBlock_DBL* table = getDataBlockLink(true, blockNr);
  if (!table) return;
  // A table met again (the scan went back) is held once.
  if (std::find(foundTables.begin(), foundTables.end(), table) != foundTables.end()) {
    // The reference just taken is given back; the one taken when the table was first found stays
    // with foundTables.
    TReFSBlock* b = table;
    releaseBlock(b);
    return;
  }
  // The reference from getDataBlockLink passes to foundTables and lasts until releaseFoundTables.
  foundTables.push_back(table);
  // A scan can get here without a mount, so there may be no master file table yet to take the
  // entry. The entry links the object id to this block and carries the table's entry count as its
  // weight.
  ensureMasterFileTable();
  TReFS_MasterFileTableEntry e;
  e.setObjectId(static_cast<uint32_t>(id));
  e.setBlockNr(static_cast<uint64_t>(blockNr));
  e.replaceFlag = 0xFFFFFFFF;
  e.weight = static_cast<uint64_t>(table->getEntryCount());
  masterFileTableBlock->addObjectEntry(e);
}

// Lets a table hang under one parent only, which also ends loops. If 5 claims 10 and 10 claims 20,
// a later claim of 10 by 20 is refused, as 10 belongs to 5. The same parent may claim again, for
// instance when its children are filled anew. A table of 0 is accepted without being recorded.
bool TReFSVolume::claimFolder(uint64_t table, uint64_t parentTable) {
  if (table == 0) return true;
  if (table == parentTable) return false;
  auto [it, added] = folderParents_.emplace(table, parentTable);
  return added || it->second == parentTable;
}

void TReFSVolume::releaseFoundTables() {
  for (TReFSBlock_DBL*& t : foundTables) releaseBlock(t);
  foundTables.clear();
}

// The second argument becomes the item's objectId, against which collectFolderItems matches the
// parent ids of other tables. Both callers pass the table's own headerObjectId.
std::unique_ptr<TReFSVolumeItem> TReFSVolume::makeFolderItem(TReFSBlock_DBL* table, uint64_t parentObjectId) {
  auto item = std::make_unique<TReFSVolumeItem>(UTF16ToUTF8(table->folderName), static_cast<uint64_t>(table->BlockNr),
                                                parentObjectId, false, true, this);
  if (item->Name.empty()) item->Name = Format("Block %d", table->BlockNr);
  item->modified = FileTimeForView(table->folderModifiedTime());
  item->created = FileTimeForView(table->folderCreationTime());
  item->accessed = FileTimeForView(table->folderAccessTime());
  item->setStatus(TVolumeItemStatus::DELETED, true);
  return item;
}

void TReFSVolume::collectFolderItems(std::vector<std::unique_ptr<TReFSVolumeItem>>& items, TReFSVolumeItem* parent,
                                     bool recurse, uint64_t key, TVolumeItem* orphanParent) {
  // Every table is listed at most once, so the recursion ends with the found tables.
  for (TReFSBlock_DBL* table : foundTables) {
    if (!table || table->listed || table->excluded) continue;
    // With a parent, only tables that name its objectId as their parent are taken. A table without
    // a folder header can't name one and is skipped, as it is for a nonzero key.
    if (parent && (!table->hasFolderHeader() || table->parentObjectId() != parent->objectId)) continue;
    if (key != 0 && (!table->hasFolderHeader() || table->parentObjectId() != key)) continue;
    // Marked before the recursion, so a table that names itself as its parent is not picked up
    // again below itself.
    table->listed = true;
    std::unique_ptr<TReFSVolumeItem> item = makeFolderItem(table, table->headerObjectId);
    if (recurse) {
      std::vector<std::unique_ptr<TReFSVolumeItem>> sub;
      collectFolderItems(sub, item.get(), true, 0, nullptr);
      for (auto it = sub.rbegin(); it != sub.rend(); ++it) {
        // The raw pointer is taken first because the move empties the list entry; it is used only
        // if addChild accepted the item.
        TReFSVolumeItem* child = it->get();
        if (item->addChild(std::move(*it))) child->setVolume(this);
      }
    }
    item->addChildrenToDepth(0, false);
    items.push_back(std::move(item));
  }
  // Nested calls pass no orphanParent, so only the outermost call gets here, after the whole
  // recursion has marked what it could place. The tables left over go flat into one folder.
  if (recurse && orphanParent) {
    auto orphans = std::make_unique<TReFSVolumeItem>(ReFSOrphanFolderName(), 0, 0, false, true, this);
    TReFSVolumeItem* holder = orphans.get();
    if (!orphanParent->addChild(std::move(orphans))) return;
    for (TReFSBlock_DBL* table : foundTables)
      if (table && !table->listed) holder->addChild(makeFolderItem(table, table->headerObjectId));
  }
}

// A table without a folder header takes it from the first other found table with the same
// headerObjectId that has one. This should run before collectFolderItems, which can't match a
// headerless table to a parent.
void TReFSVolume::inheritFolderHeaders() {
  for (TReFSBlock_DBL* t : foundTables) {
    if (!t || t->hasFolderHeader()) continue;
    for (TReFSBlock_DBL* other : foundTables)
      if (other && other != t && other->headerObjectId == t->headerObjectId && other->hasFolderHeader()) {
        t->inheritFolderHeader(*other);
        break;
      }
  }
}

void TReFSVolume::dumpProperties(std::vector<std::string>& lines) {
  TVolume::dumpProperties(lines);
  const uint64_t last = lastBlockIndex();
  for (uint64_t i = 0; i <= last;) {
    // Read past the cache, so each block lives for one turn of the loop and releaseBlock deletes
    // it. Null means that the block's first four bytes were zero, and the walk moves on by one.
    TReFSBlock* b = getBlock(rbkUnknown, false, static_cast<int64_t>(i));
    if (!b) {
      ++i;
      continue;
    }
    // A data cluster spans four blocks, so one found at block 8 moves the walk on to block 12.
    if (b->Kind == rbkCluster_Generic) {
      i += 4;
      lines.push_back(Format("Data Block Nr=%d", static_cast<int64_t>(i)));
    } else {
      i += 1;
      lines.push_back(Format("Metadata Block Nr=%d", static_cast<int64_t>(i)));
    }
    releaseBlock(b);
  }
  lines.emplace_back();
}

// ---------------------------------------------------------------------------
// Block cache

std::string TReFSVolume::getBlockKey(TReFSBlockKind kind, int64_t blockNr) {
  return std::string(ReFSBlockKindName(kind)) + std::to_string(blockNr);
}

// Returns a block with one reference added for the caller, or null when the number is outside the
// volume or the kind has no class. With useCache the cache owns the block and later calls share
// it; without it the caller's reference is the only hold.
TReFSBlock* TReFSVolume::getBlock(TReFSBlockKind kind, bool useCache, int64_t blockNr) {
  if (static_cast<uint64_t>(blockNr) > lastBlockIndex()) return nullptr;
  const std::string key = getBlockKey(kind, blockNr);
  if (useCache) {
    auto it = cacheIndex_.find(key);
    if (it != cacheIndex_.end()) {
      TReFSBlock* b = cache_[it->second].get();
      ++b->RefCount;
      return b;
    }
  }
  std::unique_ptr<TReFSBlock> block;
  switch (kind) {
    case rbkUnknown: {
      uint8_t first[4] = {};
      read(first, 4, blockNr * kBlockSize);
      const uint32_t v = le32(first);
      // A block that starts with its own number is metadata, and other nonzero content is file
      // data. Zero yields no block, except for block 0, where zero equals the number and so counts
      // as metadata.
      if (v == static_cast<uint32_t>(blockNr))
        block = std::make_unique<TReFSBlock>(this, blockNr, rbkMetadata_Generic);
      else if (v != 0)
        block = std::make_unique<TReFSBlock>(this, blockNr, rbkCluster_Generic);
      break;
    }
    case rbkMetadata_PartitionOffset: block = std::make_unique<TReFSBlock_POMB>(this, blockNr); break;
    case rbkMetadata_MasterOffset:
    case rbkMetadata_BackupMasterOffset: block = std::make_unique<TReFSBlock_MOMB>(this, blockNr, kind); break;
    case rbkMetadata_MasterFileTable: block = std::make_unique<TReFSBlock_MFTMB>(this, blockNr); break;
    case rbkMetadata_Partition: block = std::make_unique<TReFSBlock_PMB>(this, blockNr); break;
    case rbkMetadata_DataBlockLink: block = std::make_unique<TReFSBlock_DBL>(this, blockNr); break;
    default: break;
  }
  if (!block) return nullptr;
  ++block->RefCount;
  TReFSBlock* raw = block.get();
  if (useCache) {
    // The block enters the cache before its content is read, so a request for the same key during
    // readContent finds it instead of building another.
    cacheIndex_[key] = cache_.size();
    cache_.push_back(std::move(block));
    raw->readContent();
    return raw;
  }
  raw->readContent();
  return block.release();
}

TReFSBlock_DBL* TReFSVolume::getDataBlockLink(bool useCache, int64_t blockNr) {
  return dynamic_cast<TReFSBlock_DBL*>(getBlock(rbkMetadata_DataBlockLink, useCache, blockNr));
}

int32_t TReFSVolume::getCachedBlockIndex(const TReFSBlock* block) const {
  if (!block) return -1;
  auto it = cacheIndex_.find(getBlockKey(block->Kind, block->BlockNr));
  // The address is compared too, because an uncached block can have the same kind and number as a
  // cached one. releaseBlock depends on this to choose between erasing and deleting.
  return it == cacheIndex_.end() || cache_[it->second].get() != block ? -1 : static_cast<int32_t>(it->second);
}

TReFSBlock* TReFSVolume::getCachedBlock(int32_t index) const {
  return index >= 0 && index < static_cast<int32_t>(cache_.size()) ? cache_[static_cast<size_t>(index)].get() : nullptr;
}

// Drops one reference and destroys the block with the last one. The caller's pointer is set to
// null only in that case; while others still hold the block, the pointer keeps its value and must
// not be used as if it were still counted.
void TReFSVolume::releaseBlock(TReFSBlock*& block) {
  if (!block) return;
  if (--block->RefCount > 0) return;
  const int32_t index = getCachedBlockIndex(block);
  if (index >= 0) {
    cache_.erase(cache_.begin() + index);
    // Erasing shifts the later blocks: with position 2 of 5 gone, 3 and 4 become 2 and 3, and the
    // stored positions would point at the wrong blocks.
    rebuildCacheIndex();
  } else {
    delete block;
  }
  block = nullptr;
}

void TReFSVolume::rebuildCacheIndex() {
  cacheIndex_.clear();
  for (size_t i = 0; i < cache_.size(); ++i) cacheIndex_[getBlockKey(cache_[i]->Kind, cache_[i]->BlockNr)] = i;
}

// Destroys the blocks whatever their reference counts are, so pointers into the cache must be
// dropped beforehand.
void TReFSVolume::clearCache() {
  cache_.clear();
  cacheIndex_.clear();
}

// ---------------------------------------------------------------------------
// Store record

void TReFSVolume::WriteToStream(uint32_t list, uint32_t index, TStream& s, TCustomScanDataManager* dataManager) {
  TVolume::WriteToStream(list, index, s, dataManager);
  const uint8_t* b = bootSector.data();
  // Only these boot sector fields are kept, 24 bytes in all, with the two single bytes at 40 and
  // 41 widened to 16 bits.
  writeLE16(s, le16(b + 20));
  writeLE16(s, le16(b + 22));
  writeLE64(s, le64(b + 24));
  writeLE32(s, le32(b + 32));
  writeLE32(s, le32(b + 36));
  writeLE16(s, b[40]);
  writeLE16(s, b[41]);
  writeLE32(s, static_cast<uint32_t>(cache_.size()));
  for (size_t i = 0; i < cache_.size(); ++i) {
    WriteStringToStream(s, getBlockKey(cache_[i]->Kind, cache_[i]->BlockNr));
    writeLE32(s, blockClassCode(cache_[i].get()));
    cache_[i]->WriteToStream(0, 0, s, nullptr);
  }
  writeOptionalBlock(s, partitionOffsetBlock.get());
  writeOptionalBlock(s, masterOffsetBlock.get());
  writeOptionalBlock(s, backupMasterOffsetBlock.get());
  writeOptionalBlock(s, masterFileTableBlock.get());
  writeOptionalBlock(s, partitionBlock.get());
  writeLE32(s, storedValue);
  writeLE32(s, blockSize);
  writeLE32(s, static_cast<uint32_t>(lastBlockIndex()));
  writeLE64(s, static_cast<uint64_t>(blockCount));
  writeBlockArray(s, foundMasterOffsetBlocks);
  writeBlockArray(s, foundMasterFileTableBlocks);
  writeBlockArray(s, foundPartitionBlocks);
  writeLE32(s, static_cast<uint32_t>(foundTables.size()));
  // A table that is not in the cache is written as -1, which the reader drops.
  for (TReFSBlock_DBL* t : foundTables) writeLE32(s, static_cast<uint32_t>(getCachedBlockIndex(t)));
}

void TReFSVolume::ReadFromStream(uint32_t list, uint32_t index, TStream& s, TCustomScanDataManager* dataManager) {
  TVolume::ReadFromStream(list, index, s, dataManager);
  uint8_t* b = bootSector.data();
  // Bytes outside the stored fields stay zero after a load, apart from the "ReFS" name put back at
  // offset 3.
  bootSector.fill(0);
  const uint16_t v20 = readLE16(s);
  const uint16_t v22 = readLE16(s);
  const uint64_t v24 = readLE64(s);
  const uint32_t v32 = readLE32(s);
  const uint32_t v36 = readLE32(s);
  std::memcpy(b + 20, &v20, 2);
  std::memcpy(b + 22, &v22, 2);
  std::memcpy(b + 24, &v24, 8);
  std::memcpy(b + 32, &v32, 4);
  std::memcpy(b + 36, &v36, 4);
  b[40] = static_cast<uint8_t>(readLE16(s));
  b[41] = static_cast<uint8_t>(readLE16(s));
  std::memcpy(b + 3, "ReFS", 4);
  // The pointers are dropped without releaseBlock, since clearCache destroys their blocks next.
  foundTables.clear();
  clearCache();
  const uint32_t n = readLE32(s);
  checkStreamCount(s, n, 8 + 38, "TReFSVolume.ReadFromStream");
  for (uint32_t i = 0; i < n; ++i) {
    std::string key;
    // The key is read only to move past it; rebuildCacheIndex derives the keys again from each
    // block's kind and number.
    ReadStringFromStream(s, key);
    std::unique_ptr<TReFSBlock> block = blockOfCode(readLE32(s));
    block->ReadFromStream(0, 0, s, nullptr);
    block->Volume = this;
    cache_.push_back(std::move(block));
  }
  rebuildCacheIndex();
  readOptionalBlock(s, partitionOffsetBlock, this);
  readOptionalBlock(s, masterOffsetBlock, this);
  readOptionalBlock(s, backupMasterOffsetBlock, this);
  readOptionalBlock(s, masterFileTableBlock, this);
  readOptionalBlock(s, partitionBlock, this);
  storedValue = readLE32(s);
  blockSize = readLE32(s);
  blockSize = static_cast<uint32_t>(kBlockSize);  // the reader works in 16 KiB blocks whatever was stored
  (void)readLE32(s);                              // the last block index follows from the disk
  blockCount = static_cast<int64_t>(readLE64(s));
  readBlockArray(s, foundMasterOffsetBlocks, this);
  readBlockArray(s, foundMasterFileTableBlocks, this);
  readBlockArray(s, foundPartitionBlocks, this);
  const uint32_t tables = readLE32(s);
  checkStreamCount(s, tables, 4, "TReFSVolume.ReadFromStream");
  // Positions refer to the cache in stored order, so nothing may be released or reordered between
  // loading the cache and this loop.
  for (uint32_t i = 0; i < tables; ++i)
    foundTables.push_back(dynamic_cast<TReFSBlock_DBL*>(getCachedBlock(static_cast<int32_t>(readLE32(s)))));
  // A table named twice, or a position that names no table, is dropped.
  std::vector<TReFSBlock_DBL*> unique;
  for (TReFSBlock_DBL* t : foundTables)
    if (t && std::find(unique.begin(), unique.end(), t) == unique.end()) unique.push_back(t);
  foundTables = std::move(unique);
}

// Adds up exactly what WriteToStream writes. With nothing cached or found, that is 84 bytes on top
// of the base: 28 for the boot fields and cache count, 20 for five flags, 20 for the fixed fields,
// 12 for three empty arrays and 4 for the table count.
int64_t TReFSVolume::GetStreamSize() {
  int64_t size = TVolume::GetStreamSize() + 24 + 4;
  for (const auto& b : cache_)
    size += GetStringStreamSize(getBlockKey(b->Kind, b->BlockNr)) + 4 + b->GetStreamSize();
  size += optionalBlockSize(partitionOffsetBlock.get()) + optionalBlockSize(masterOffsetBlock.get()) +
          optionalBlockSize(backupMasterOffsetBlock.get()) + optionalBlockSize(masterFileTableBlock.get()) +
          optionalBlockSize(partitionBlock.get());
  size += 20;
  size += blockArraySize(foundMasterOffsetBlocks) + blockArraySize(foundMasterFileTableBlocks) +
          blockArraySize(foundPartitionBlocks);
  return size + 4 + 4 * static_cast<int64_t>(foundTables.size());
}

// ---------------------------------------------------------------------------
// Registration

namespace refsvolume {

// Hands the engine two factories under fsReFS, one for volumes and one for analysers. No object is
// created until the engine calls them.
void registerFS() {
  LogFmt(TLogLevel::DEBUG, "reFSvolume: registerFS");
  RegisterVolumeClass(fsReFS, [](TDisk* disk, TGeneralParams* scanParams, TRecovery*) -> std::unique_ptr<TVolume> {
    return std::make_unique<TReFSVolume>(disk, scanParams);
  });
  RegisterAnalyserClass(fsReFS, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<TReFSAnalyser>(engine);
  });
}

}  // namespace refsvolume

}  // namespace vantrel
