#include "fs/reiserfs/reiservolume.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <tuple>

#include "engine/analyser.h"
#include "engine/filesystems.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "fs/reiserfs/reiseranalyser.h"
#include "fs/reiserfs/reiseritems.h"

namespace vantrel {

using namespace reiser;

namespace {
// No ReiserFS tree is this high (the kernel's limit is 5 levels of nodes);
// a deeper descent runs through damaged pointers.
constexpr int kMaxTreeDepth = 16;
// Folders nested deeper than this on the way from the root end a walk.
constexpr int kMaxFolderDepth = 1024;
// Tree blocks kept in the cache; beyond this it starts afresh.
constexpr size_t kCacheBlocks = 4096;

uint64_t linkKey(uint32_t objectId, uint32_t dirId) { return objectId + (static_cast<uint64_t>(dirId) << 32); }
}  // namespace

// ---------------------------------------------------------------------------
// TRFSBlock

TRFSBlock::TRFSBlock(uint64_t blockNr, std::vector<uint8_t> bytes) : blockNr(blockNr), data(std::move(bytes)) {
  if (data.size() >= static_cast<size_t>(kBlockHeadSize)) head = parseBlockHead(data.data());
}

bool TRFSBlock::itemHead(uint32_t i, TRFSItemHead& out) const {
  const size_t at = kBlockHeadSize + static_cast<size_t>(i) * kItemHeadSize;
  if (at + kItemHeadSize > data.size()) return false;
  return parseItemHead(data.data() + at, out);
}

const uint8_t* TRFSBlock::itemBody(const TRFSItemHead& h) const {
  if (static_cast<size_t>(h.location) + h.length > data.size()) return nullptr;
  return data.data() + h.location;
}

bool TRFSBlock::internalKey(uint32_t i, TRFSKey& out) const {
  const size_t at = kBlockHeadSize + static_cast<size_t>(i) * kKeySize;
  if (i >= head.itemCount || at + kKeySize > data.size()) return false;
  parseKey(data.data() + at, out);
  return true;
}

bool TRFSBlock::childPointer(uint32_t i, uint32_t& out) const {
  const size_t at =
      kBlockHeadSize + static_cast<size_t>(head.itemCount) * kKeySize + static_cast<size_t>(i) * kChildPointerSize;
  if (i > head.itemCount || at + kChildPointerSize > data.size()) return false;
  out = Get32(data.data() + at);
  return true;
}

// ---------------------------------------------------------------------------
// TRFSDirEntries, TRFSFileData, TRFSObject

void TRFSDirEntries::addItem(const uint8_t* body, size_t length, uint16_t entryCount) {
  forEachDirEntry(body, length, entryCount, [this](const TRFSNamedEntry& e) { addEntry(e); });
}

void TRFSDirEntries::addEntry(const TRFSNamedEntry& e) {
  if (keys_.emplace(e.head.objectId, e.name).second) entries_.push_back(e);
}

void TRFSDirEntries::removeEntriesForObjects(std::vector<uint32_t> objectIds) {
  if (objectIds.empty()) return;
  std::sort(objectIds.begin(), objectIds.end());
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [this, &objectIds](const TRFSNamedEntry& e) {
                                  if (!std::binary_search(objectIds.begin(), objectIds.end(), e.head.objectId))
                                    return false;
                                  keys_.erase({e.head.objectId, e.name});
                                  return true;
                                }),
                 entries_.end());
}

void TRFSFileData::addDirect(uint64_t keyOffset, int64_t diskOffset, uint32_t length,
                             const std::function<bool(int64_t, uint32_t)>& startsWith) {
  if (keyOffset == 0 || length == 0) return;
  TSegment s;
  s.diskOffset = diskOffset;
  s.length = length;
  auto [it, added] = segments_.try_emplace(keyOffset - 1, std::move(s));
  // The kernel splits a file's tail between two leaves and joins it again
  // later, so loose leaves may hold the first part of a tail under the same
  // key as the whole of it: a copy that starts with the same bytes and has
  // more is the whole one.
  if (!added && !it->second.indirect && length > it->second.length && startsWith &&
      startsWith(it->second.diskOffset, it->second.length)) {
    it->second.diskOffset = diskOffset;
    it->second.length = length;
  }
}

void TRFSFileData::addIndirect(uint64_t keyOffset, const uint8_t* body, size_t length) {
  if (keyOffset == 0 || length < 4) return;
  TSegment s;
  s.indirect = true;
  s.pointers.reserve(length / 4);
  for (size_t i = 0; i + 4 <= length; i += 4) s.pointers.push_back(Get32(body + i));
  auto [it, added] = segments_.try_emplace(keyOffset - 1, std::move(s));
  // A file that grows gets pointers appended to its last indirect item, so
  // loose leaves may hold an older, shorter copy of it: a copy that starts
  // with the same pointers and has more is the later one.
  if (!added && it->second.indirect && s.pointers.size() > it->second.pointers.size() &&
      std::equal(it->second.pointers.begin(), it->second.pointers.end(), s.pointers.begin()))
    it->second.pointers = std::move(s.pointers);
}

bool TRFSFileData::locate(uint64_t pos, uint32_t blockSize, int64_t& diskOffset, int64_t& available, bool& hole) const {
  hole = false;
  diskOffset = 0;
  available = 0;
  auto next = segments_.upper_bound(pos);
  if (next != segments_.begin()) {
    const auto& [start, s] = *std::prev(next);
    const uint64_t within = pos - start;
    if (s.indirect) {
      const uint64_t index = within / blockSize;
      if (index < s.pointers.size()) {
        const uint64_t inBlock = within % blockSize;
        available = static_cast<int64_t>(blockSize - inBlock);
        // A pointer of 0 is a hole: the file reads zeros there, never volume block 0.
        if (s.pointers[index] == 0)
          hole = true;
        else
          diskOffset = static_cast<int64_t>(s.pointers[index]) * blockSize + static_cast<int64_t>(inBlock);
        return true;
      }
    } else if (within < s.length) {
      available = static_cast<int64_t>(s.length - within);
      diskOffset = s.diskOffset + static_cast<int64_t>(within);
      return true;
    }
  }
  if (next == segments_.end()) return false;
  // Bytes no item holds before the next one: a hole.
  hole = true;
  available = static_cast<int64_t>(std::min<uint64_t>(next->first - pos, INT32_MAX));
  return true;
}

TRFSDirEntries& TRFSObject::getDirEntries() {
  if (!dirEntries) {
    dirEntries = std::make_unique<TRFSDirEntries>();
    dirEntries->dirObjectId = key.objectId;
  }
  return *dirEntries;
}

TRFSFileData& TRFSObject::getFileData() {
  if (!fileData) fileData = std::make_unique<TRFSFileData>();
  return *fileData;
}

void TRFSObject::setDirectory(bool on) {
  if (on)
    stat.mode |= kModeDirectory;
  else
    stat.mode &= static_cast<uint16_t>(~kModeDirectory);
}

// ---------------------------------------------------------------------------
// TRFSVolume

TRFSVolume::TRFSVolume(TDisk* disk, TGeneralParams* scanParams) : TVolume("TRFSVolume", disk, scanParams) {}

TRFSVolume::~TRFSVolume() { clearAllTables(); }

bool TRFSVolume::tryMountAt(int64_t position) {
  uint8_t record[kSuperBlockSize] = {};
  if (position < 0 || !read(record, kSuperBlockSize, position)) return false;
  TRFSSuperBlock sb;
  if (!parseSuperBlock(record, sb)) return false;
  superBlock = sb;
  superBlockPos = position;
  blockSize_ = sb.blockSize;
  blockCount_ = sb.blockCount;
  volumeBytes = static_cast<int64_t>(sb.blockCount) * sb.blockSize;
  return true;
}

int64_t TRFSVolume::superBlockDistance(TDisk* disk, int64_t superBlockDiskOfs, const TRFSSuperBlock& sb,
                                       bool* confirmed) {
  if (confirmed) *confirmed = true;
  for (const int64_t d : {kSuperBlockOffsetNew, kSuperBlockOffsetOld}) {
    if (!disk || superBlockDiskOfs < d || sb.rootBlock >= sb.blockCount) continue;
    uint8_t head[kBlockHeadSize] = {};
    const int64_t at = superBlockDiskOfs - d + static_cast<int64_t>(sb.rootBlock) * sb.blockSize;
    if (!disk->read(at, kBlockHeadSize, head)) continue;
    const uint16_t level = parseBlockHead(head).level;
    // The superblock counts the tree's height from the level of the file data below the leaves.
    if (level >= kLeafLevel && (level == sb.treeHeight || level + 1 == sb.treeHeight)) return d;
  }
  if (confirmed) *confirmed = false;
  return sb.magic == "ReIsErFs" ? kSuperBlockOffsetOld : kSuperBlockOffsetNew;
}

bool TRFSVolume::isJournalCopy(TDisk* disk, int64_t superBlockDiskOfs, const uint8_t* record,
                               const TRFSSuperBlock& sb, int64_t& volumeStart) {
  volumeStart = -1;
  // The journal parameters: first block, device, size in blocks, most blocks a transaction.
  const uint32_t first = Get32(record + kJournalParamsOffset);
  const uint32_t device = Get32(record + kJournalParamsOffset + 4);
  const uint32_t size = Get32(record + kJournalParamsOffset + 8);
  const uint32_t transMax = Get32(record + kJournalParamsOffset + 12);
  const int64_t bs = sb.blockSize;
  // A journal on another device leaves no copy on this one.
  if (!disk || device != 0 || first == 0 || size == 0 || first + static_cast<uint64_t>(size) > sb.blockCount)
    return false;
  const int64_t diskEnd = disk->getSize();
  const uint64_t headerBlock = static_cast<uint64_t>(first) + size;
  // A copy lies in journal block headerBlock - k, k = 1..size; the volume's
  // own superblock lies before the journal, so never that near its header.
  for (int64_t k = 1; k <= size; ++k) {
    const int64_t at = superBlockDiskOfs + k * bs;
    if (at + kJournalHeaderSize > diskEnd) break;
    uint8_t header[kJournalHeaderSize] = {};
    if (!disk->read(at, kJournalHeaderSize, header)) break;
    if (std::memcmp(header + kJournalParamsOffset, record + kJournalParamsOffset, kJournalParamsSize) != 0) continue;
    // Other copies of the superblock repeat the parameters too; the header
    // starts with the offset in the journal of its first unflushed transaction.
    uint8_t magic[6] = {};
    if (Get32(header + 4) >= size || !disk->read(at + 52, sizeof magic, magic)) continue;
    if (std::memcmp(magic, "ReIsEr", sizeof magic) == 0) continue;
    const int64_t start = at - static_cast<int64_t>(headerBlock) * bs;
    if (start < 0) break;
    volumeStart = start;
    return true;
  }
  // The nearest description block before the copy opens its transaction.
  const int64_t half = (bs - 24) / 4;  // block numbers the description block holds
  for (int64_t k = 1; k <= std::min<int64_t>(transMax, half); ++k) {
    const int64_t at = superBlockDiskOfs - k * bs;
    if (at < 0) break;
    uint8_t magic[8] = {};
    if (!disk->read(at + bs - 12, sizeof magic, magic)) break;
    if (std::memcmp(magic, kJournalDescMagic, sizeof magic) != 0) continue;
    uint8_t head[12] = {};
    uint8_t real[4] = {};
    if (!disk->read(at, sizeof head, head) || !disk->read(at + 12 + 4 * (k - 1), sizeof real, real)) break;
    const uint32_t copied = Get32(real);
    return Get32(head + 4) >= k && (copied * bs == kSuperBlockOffsetNew || copied * bs == kSuperBlockOffsetOld);
  }
  return false;
}

bool TRFSVolume::mount(bool addRootItem, bool withDeleted) {
  TVolume::mount(addRootItem, withDeleted);
  bool result = superBlockPos >= 0 && tryMountAt(superBlockPos);
  // A lost partition found by a superblock copy in the journal says where it lies.
  if (!result && disk && disk->getFileSystemOffset() > 0) result = tryMountAt(disk->getFileSystemOffset());
  for (const int64_t p : kSuperBlockPositions) {
    if (result) break;
    result = tryMountAt(p);
  }
  if (result) {
    cache_.clear();
    rootBlock_ = superBlock.rootBlock < superBlock.blockCount ? getBlock(superBlock.rootBlock) : nullptr;
    if (!rootBlock_) {
      logFmt(TLogLevel::WARNING, "the root block %d cannot be read", superBlock.rootBlock);
      result = false;
    }
  }
  if (result) {
    logFmt(TLogLevel::INFO, "ReiserFS superblock at %d: magic %s, %d blocks of %d bytes, root block %d", superBlockPos,
           superBlock.magic, superBlock.blockCount, superBlock.blockSize, superBlock.rootBlock);
    Name = superBlock.label;
    setAllocBlockSize(static_cast<int32_t>(blockSize_));
    if (addRootItem) makeRootItem();
  }
  setFlag(flag_mountSuccess, result);
  return result;
}

void TRFSVolume::makeRootItem() {
  TRFSKey key;
  key.dirId = kRootDirId;
  key.objectId = kRootObjectId;
  key.type = itAny;
  auto root = std::make_unique<TRFSVolumeItem>("Root", key, this, nullptr);
  root->loadStatData();
  setRootItem(std::move(root));
}

std::shared_ptr<TRFSBlock> TRFSVolume::readBlock(uint64_t blockNr) {
  if (blockSize_ <= 0 || blockNr >= static_cast<uint64_t>(blockCount_)) return nullptr;
  std::vector<uint8_t> bytes(static_cast<size_t>(blockSize_));
  if (!read(bytes.data(), blockSize_, static_cast<int64_t>(blockNr) * blockSize_)) return nullptr;
  return std::make_shared<TRFSBlock>(blockNr, std::move(bytes));
}

std::shared_ptr<TRFSBlock> TRFSVolume::getBlock(uint64_t blockNr) {
  auto it = cache_.find(blockNr);
  if (it != cache_.end()) return it->second;
  std::shared_ptr<TRFSBlock> b = readBlock(blockNr);
  if (!b) return nullptr;
  if (cache_.size() >= kCacheBlocks) cache_.clear();
  cache_.emplace(blockNr, b);
  return b;
}

void TRFSVolume::takeItem(const TRFSBlock& leaf, const TRFSItemHead& h, TRFSObject& into, bool wantEntries,
                          bool wantData) {
  const uint8_t* body = leaf.itemBody(h);
  if (!body) return;
  switch (h.key.type) {
    case itStatData: {
      TRFSStatData st;
      // Loose leaves may hold several copies of one stat data (the journal
      // keeps older ones): the latest change wins, and of two in the same
      // second the larger file (a file is written after it was created).
      // A copy without links was written while the object was deleted (the
      // kernel cuts the size to 0 before it drops the stat data), so it
      // never wins over one the object had while it was linked.
      const auto rank = [](const TRFSStatData& s) {
        return std::make_tuple(s.linkCount > 0, s.changeTime, s.size);
      };
      if (parseStatData(body, h.length, h.version, st) && (!into.hasStat || rank(st) > rank(into.stat))) {
        into.stat = st;
        into.hasStat = true;
      }
      break;
    }
    case itDirectory:
      if (wantEntries) into.getDirEntries().addItem(body, h.length, h.entryCount);
      break;
    case itDirect:
      if (wantData)
        into.getFileData().addDirect(h.key.offset, static_cast<int64_t>(leaf.blockNr) * blockSize_ + h.location,
                                     h.length, [&](int64_t earlier, uint32_t n) {
                                       std::vector<uint8_t> bytes(n);
                                       return n <= h.length && read(bytes.data(), n, earlier) &&
                                              std::memcmp(bytes.data(), body, n) == 0;
                                     });
      break;
    case itIndirect:
      if (wantData) into.getFileData().addIndirect(h.key.offset, body, h.length);
      break;
    default:
      break;
  }
}

bool TRFSVolume::searchObject(uint32_t dirId, uint32_t objectId, bool wantEntries, bool wantData, TRFSObject& out) {
  out.key.dirId = dirId;
  out.key.objectId = objectId;
  if (!rootBlock_) return false;
  std::set<uint64_t> seen;
  return searchNode(rootBlock_->blockNr, dirId, objectId, wantEntries, wantData, out, 0, seen);
}

bool TRFSVolume::searchNode(uint64_t blockNr, uint32_t dirId, uint32_t objectId, bool wantEntries, bool wantData,
                            TRFSObject& out, int depth, std::set<uint64_t>& seen) {
  // A pointer back to a block already searched (a cycle or a shared subtree
  // of a damaged tree) or a descent deeper than any tree ends here.
  if (depth > kMaxTreeDepth || !seen.insert(blockNr).second) return false;
  std::shared_ptr<TRFSBlock> b = getBlock(blockNr);
  if (!b) return false;
  bool found = false;
  if (b->isLeaf()) {
    for (uint32_t i = 0; i < b->head.itemCount; ++i) {
      TRFSItemHead h;
      if (!b->itemHead(i, h)) break;
      const int c = compareObjects(h.key.dirId, h.key.objectId, dirId, objectId);
      if (c > 0) break;
      if (c < 0) continue;
      takeItem(*b, h, out, wantEntries, wantData);
      found = true;
    }
    return found;
  }
  const uint16_t level = b->head.level;
  if (level < 2 || level > kMaxTreeDepth) return false;
  const uint32_t n = b->head.itemCount;
  // Child i holds the keys from key i-1 up to (not including) key i.
  TRFSKey previous;
  for (uint32_t i = 0; i <= n; ++i) {
    TRFSKey k;
    const bool hasUpper = i < n;
    if (hasUpper && !b->internalKey(i, k)) break;
    if (i > 0 && compareObjects(previous.dirId, previous.objectId, dirId, objectId) > 0) break;
    if (!hasUpper || compareObjects(k.dirId, k.objectId, dirId, objectId) >= 0) {
      uint32_t child = 0;
      if (!b->childPointer(i, child)) break;
      std::shared_ptr<TRFSBlock> c = getBlock(child);
      // A child is always one level below its parent.
      if (c && c->head.level + 1 == level &&
          searchNode(child, dirId, objectId, wantEntries, wantData, out, depth + 1, seen))
        found = true;
    }
    previous = k;
  }
  return found;
}

// ---------------------------------------------------------------------------
// rebuilt objects

bool TRFSVolume::considerLeafBlock(uint64_t blockNr, const uint8_t* bytes, size_t size) {
  if (blockSize_ <= 0 || size < static_cast<size_t>(kBlockHeadSize + kItemHeadSize)) return false;
  if (blockNr == 0 || blockNr >= static_cast<uint64_t>(blockCount_)) return false;
  if (superBlockPos >= 0 && static_cast<int64_t>(blockNr) * blockSize_ == superBlockPos) return false;
  const TRFSBlockHead h = parseBlockHead(bytes);
  if (h.level != kLeafLevel || h.itemCount == 0 || h.freeSpace >= blockSize_) return false;
  if (kBlockHeadSize + static_cast<int64_t>(h.itemCount) * kItemHeadSize > blockSize_) return false;
  TRFSItemHead first;
  if (!parseItemHead(bytes + kBlockHeadSize, first)) return false;
  unlinkedLeafBlocks.push_back(blockNr);
  return true;
}

TRFSObject* TRFSVolume::findObject(uint32_t objectId) {
  auto it = unlinkedObjects.find(objectId);
  return it == unlinkedObjects.end() ? nullptr : it->second.get();
}

void TRFSVolume::clearObjectTables() { unlinkedObjects.clear(); }

void TRFSVolume::clearAllTables() {
  clearObjectTables();
  unlinkedLeafBlocks.clear();
  liveLinks.clear();
}

void TRFSVolume::collectObjects() {
  const auto started = std::chrono::steady_clock::now();
  clearObjectTables();
  std::set<uint64_t> taken;
  for (const uint64_t blockNr : unlinkedLeafBlocks) {
    if (!taken.insert(blockNr).second) continue;
    std::shared_ptr<TRFSBlock> leaf = readBlock(blockNr);
    if (!leaf || !leaf->isLeaf()) continue;
    for (uint32_t i = 0; i < leaf->head.itemCount; ++i) {
      TRFSItemHead h;
      // An unreadable item ends its leaf only.
      if (!leaf->itemHead(i, h)) break;
      // The kernel's save links (directory id ~0) mark files being unlinked
      // or truncated; they name an object but hold none of its data.
      if (h.key.dirId == kSaveLinkDirId) continue;
      std::unique_ptr<TRFSObject>& slot = unlinkedObjects[h.key.objectId];
      if (!slot) {
        slot = std::make_unique<TRFSObject>();
        slot->key = h.key;
      }
      takeItem(*leaf, h, *slot, true, true);
    }
  }
  // Names: the folder the object was created in first, else the first folder
  // (by object id) that names it, found through maps made in a single pass:
  // the first name of each object in each folder, and the first folder that
  // names it. A search of the folder per object took a folder of n names n
  // times over.
  std::unordered_map<uint32_t, std::pair<uint32_t, const std::string*>> anyName;
  std::unordered_map<uint64_t, const std::string*> nameInFolder;
  const auto inFolder = [](uint32_t folder, uint32_t object) { return (uint64_t{folder} << 32) | object; };
  for (const auto& [id, o] : unlinkedObjects) {
    if (!o->dirEntries) continue;
    for (const TRFSNamedEntry& e : o->dirEntries->entries()) {
      if (isDotEntry(e.name)) continue;
      anyName.emplace(e.head.objectId, std::make_pair(id, &e.name));
      nameInFolder.emplace(inFolder(id, e.head.objectId), &e.name);
    }
  }
  int64_t counter = 0;
  for (auto& [id, o] : unlinkedObjects) {
    if (++counter % 1000 == 0) logFmt(TLogLevel::DEBUG, "naming objects: %d of %d", counter, unlinkedObjects.size());
    const auto own = nameInFolder.find(inFolder(o->key.dirId, id));
    if (own != nameInFolder.end()) {
      o->name = *own->second;
      o->parentId = o->key.dirId;
    } else {
      // Renamed into another folder: its key still names the first one.
      auto it = anyName.find(id);
      if (it != anyName.end()) {
        o->parentId = it->second.first;
        o->name = *it->second.second;
      }
    }
    if (o->fileDataCount() > 0) o->setDirectory(false);
    if (o->dirEntryCount() > 0) o->setDirectory(true);
  }
  timeInProcessNames +=
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

void TRFSVolume::rebuildLiveLinks() {
  liveLinks.clear();
  if (!rootBlock_) return;
  std::set<uint32_t> walked;
  walkTree(kRootDirId, kRootObjectId, walked, 0);
}

void TRFSVolume::walkTree(uint32_t dirId, uint32_t objectId, std::set<uint32_t>& walked, int depth) {
  TRFSObject o;
  searchObject(dirId, objectId, true, false, o);
  if (!o.isDirectory()) return;
  // Every folder is walked once: one that leads back to a folder above it,
  // or that several folders name, ends the walk there (its files are
  // recorded the first time).
  if (depth > kMaxFolderDepth || !walked.insert(objectId).second) return;
  if (o.dirEntries)
    for (const TRFSNamedEntry& e : o.dirEntries->entries()) {
      if (isDotEntry(e.name)) continue;
      TRFSObject child;
      searchObject(e.head.dirId, e.head.objectId, false, false, child);
      if (child.isDirectory())
        walkTree(e.head.dirId, e.head.objectId, walked, depth + 1);
      else
        liveLinks.insert(linkKey(e.head.objectId, objectId));
    }
}

bool TRFSVolume::hasLiveLink(uint32_t objectId, uint32_t dirId) const {
  return liveLinks.count(linkKey(objectId, dirId)) != 0;
}

bool TRFSVolume::hasFileDataInTree(const TRFSObject& dir) {
  // Every folder is looked at once, so folders that reach each other end the search.
  std::set<uint32_t> seen{dir.key.objectId};
  std::vector<const TRFSObject*> pending{&dir};
  while (!pending.empty()) {
    const TRFSObject* d = pending.back();
    pending.pop_back();
    if (!d->dirEntries) continue;
    for (const TRFSNamedEntry& e : d->dirEntries->entries()) {
      if (isDotEntry(e.name)) continue;
      TRFSObject* o = findObject(e.head.objectId);
      if (!o) continue;
      if (o->fileDataCount() > 0) return true;
      if (o->dirEntryCount() > 0 && seen.insert(e.head.objectId).second) pending.push_back(o);
    }
  }
  return false;
}

void TRFSVolume::dumpProperties(std::vector<std::string>& lines) {
  TVolume::dumpProperties(lines);
  std::string leaves = "UnlinkedLeafBlocks";
  for (const uint64_t b : unlinkedLeafBlocks) leaves += Format(" [blocknr=$%x]", b);
  lines.push_back(leaves);
  std::string objects = "UnlinkedObjects";
  for (const auto& [id, o] : unlinkedObjects)
    objects += Format(" [ObjectID=$%d] filename=%s DirLis.count=%d FileData=%d", id, o->name,
                      o->dirEntries ? static_cast<int64_t>(o->dirEntries->count()) : -1,
                      o->fileData ? static_cast<int64_t>(o->fileData->count()) : -1);
  lines.push_back(objects);
  lines.push_back(Format("TimeIn_ProcessUnlinkedObjectsNames=%d ms", timeInProcessNames));
}

// ---------------------------------------------------------------------------

namespace reiservolume {

void registerFS() {
  LogFmt(TLogLevel::DEBUG, "reiservolume: registerFS");
  RegisterVolumeClass(fsReiser, [](TDisk* disk, TGeneralParams* scanParams, TRecovery*) -> std::unique_ptr<TVolume> {
    return std::make_unique<TRFSVolume>(disk, scanParams);
  });
  RegisterAnalyserClass(fsReiser, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<TRFSAnalyser>(engine);
  });
}

}  // namespace reiservolume

}  // namespace vantrel
