#include "fs/xfs/xfsvolume.h"

#include <algorithm>
#include <cstring>

#include "disk/disks.h"
#include "engine/analyser.h"
#include "engine/filesystems.h"
#include "foundation/bytes.h"
#include "foundation/format.h"
#include "fs/xfs/xfsanalyser.h"
#include "fs/xfs/xfsitems.h"

namespace vantrel {

using namespace xfs;

namespace {

constexpr int kBTreeBlockHeader = 24;  // magic, level, records, two sibling pointers
// Blocks of a data fork's B-tree one inode may make the reader visit: a
// damaged tree cannot send it through the whole disk.
constexpr int64_t kMaxBTreeBlocks = 1 << 20;

// Whether the bytes from at on are a short-form attribute fork: a header
// (total size, count) whose entries (name length, value length, flags, name,
// value) make up that total inside the bytes.
bool isShortFormAttributeFork(const std::vector<uint8_t>& bytes, size_t at) {
  if (at + 4 > bytes.size()) return false;
  const size_t total = GetBe16(bytes.data() + at);
  const unsigned count = bytes[at + 2];
  if (count == 0 || total < 4 || total > bytes.size() - at) return false;
  size_t pos = at + 4;
  for (unsigned k = 0; k < count; ++k) {
    if (pos + 3 > at + total || bytes[pos] == 0) return false;
    pos += 3 + size_t{bytes[pos]} + bytes[pos + 1];
  }
  return pos == at + total;
}

}  // namespace

// ---------------------------------------------------------------------------
// TXFSBlock

TXFSBlock::TXFSBlock(const char* className, TXFSVolume* volume, int64_t blockNumber)
    : TBaseObject(className),
      volume(volume),
      blockNumber(blockNumber),
      bytePosition(blockNumber * static_cast<int64_t>(volume->blockSize)) {}

void TXFSBlock::dump(std::vector<std::string>& lines) {
  lines.push_back(Format("[%s] BlockNr=%d", std::string(className()), blockNumber));
}

// ---------------------------------------------------------------------------
// TXFSDirEntries

TXFSDirEntries::TXFSDirEntries(TXFSVolume* volume, int64_t firstBlock, int64_t blockCount, bool found)
    : TXFSBlock("TXFSDirEntries", volume, firstBlock), blockCount(blockCount), found_(found) {
  const int64_t dirBlock = volume->sb.dirBlockSize();
  const int64_t total = blockCount * static_cast<int64_t>(volume->blockSize);
  std::vector<uint8_t> data(static_cast<size_t>(dirBlock));
  for (int64_t at = 0; at + dirBlock <= total; at += dirBlock) {
    if (!volume->readVolume(data.data(), dirBlock, bytePosition + at)) break;
    parse(data, bytePosition + at);
  }
}

TXFSDirEntries::TXFSDirEntries(TXFSVolume* volume, int64_t firstBlock, const std::vector<uint8_t>& bytes)
    : TXFSBlock("TXFSDirEntries", volume, firstBlock),
      blockCount(static_cast<int64_t>(bytes.size() / volume->blockSize)) {
  parse(bytes, bytePosition);
}

void TXFSDirEntries::parse(const std::vector<uint8_t>& data, int64_t position) {
  if (data.size() < 4) return;
  if (magic_.empty()) magic_.assign(reinterpret_cast<const char*>(data.data()), 4);
  if (!parseDirBlock(data.data(), data.size(), volume->sb.hasFileType(), entries) && isDirBlockMagic(data.data()))
    logFmt(found_ ? TLogLevel::DEBUG : TLogLevel::WARNING,
           "directory block %d is damaged; its entries up to the damage are listed", position / volume->blockSize);
}

void TXFSDirEntries::dump(std::vector<std::string>& lines) {
  lines.push_back(Format("[%s] BlockNr=%d FData.Length=%d Header=%s", std::string(className()), blockNumber,
                         static_cast<int64_t>(entries.size()), magic_));
}

void TXFSDirEntries::addItems(std::vector<std::unique_ptr<TXFSVolumeItem>>& list, uint64_t folderInode) {
  if (folderInode == 0)
    for (const TDirEntryData& e : entries)
      if (!e.deleted && e.name == ".") folderInode = e.inode;
  // The high half of an inode number is its allocation group's (a group
  // holds at most 2^32 inodes), and XFS gives a file an inode in its
  // folder's group: a deleted entry that lost its high half gets the
  // folder's. On volumes of fewer than 2^32 inodes that half is 0.
  const uint64_t folderHigh = folderInode & ~uint64_t{0xFFFFFFFF};
  for (const TDirEntryData& e : entries) {
    if (e.name == "." || e.name == "..") continue;
    const std::string name = e.deleted ? "[Deleted] " + e.name : e.name;
    const uint64_t inode = e.highHalfLost ? folderHigh | e.inode : e.inode;
    list.push_back(std::make_unique<TXFSVolumeItem>(name, volume, false, inode, e.deleted, true));
  }
}

// ---------------------------------------------------------------------------
// TXFSInode

TXFSInode::TXFSInode(TXFSVolume* volume, uint64_t inodeNumber, TXFSVolumeItem* owner)
    : TXFSBlock("TXFSInode", volume, 0), inodeNumber(inodeNumber), owner(owner) {
  if (inodeNumber == 0) return;
  // The inode of a deleted entry may be gone (its chunk freed and its
  // blocks used again, or a number whose lost high half was guessed
  // wrong): that is no damage of the volume.
  const TLogLevel missing = owner && owner->deletedEntry ? TLogLevel::DEBUG : TLogLevel::WARNING;
  uint64_t position = 0;
  if (!TXFSGeometry(volume->sb).inodePosition(inodeNumber, position) ||
      position >= static_cast<uint64_t>(volume->getPartitionBytes())) {
    logFmt(missing, "inode %d lies outside the volume", inodeNumber);
    return;
  }
  bytePosition = static_cast<int64_t>(position);
  blockNumber = bytePosition / volume->blockSize;
  std::vector<uint8_t> raw(volume->sb.inodeSize);
  if (!volume->readVolume(raw.data(), static_cast<int64_t>(raw.size()), bytePosition)) {
    logFmt(TLogLevel::WARNING, "cannot read inode %d", inodeNumber);
    unreadable = true;
    return;
  }
  core = parseCore(raw.data());
  if (!core.hasMagic()) {
    logFmt(missing, "inode %d has no inode magic", inodeNumber);
    core = TXFSInodeCore();
    return;
  }
  valid = true;
  // The data fork ends where the attribute fork begins.
  size_t forkSize = volume->sb.literalSize();
  if (core.forkOffset != 0) forkSize = std::min<size_t>(forkSize, core.forkOffset * size_t{8});
  fork.assign(raw.begin() + kInodeCoreBytes, raw.begin() + kInodeCoreBytes + static_cast<std::ptrdiff_t>(forkSize));
  // A freed inode (mode 0) is looked at now: it may turn out a folder.
  if (isDirectory() || core.mode == 0) loadForks();
}

void TXFSInode::dump(std::vector<std::string>& lines) {
  lines.push_back(
      Format("[%s] InodeNr=%d ItemsCount=%d", std::string(className()), inodeNumber, getItemsCount()));
}

int64_t TXFSInode::getFileSize() const {
  if (core.size < 0) return 0;
  // A sparse file may be larger than its volume (its holes take no space):
  // a regular file whose data the extents map keeps its size.
  const bool mappedFile =
      xfsIsRegular(core.mode) && !formatGuessed && (core.format == fmtExtents || core.format == fmtBTree);
  return core.size > volume->getPartitionBytes() && !mappedFile ? 0 : core.size;
}

int64_t TXFSInode::getItemsCount() {
  loadForks();
  return !shortForm.empty() ? static_cast<int64_t>(shortForm.size()) : static_cast<int64_t>(dirBlocks_.size());
}

void TXFSInode::setDirBlock(TXFSDirEntries* block) {
  makeDirectory();
  core.format = fmtExtents;
  forksLoaded_ = true;
  ownedDirBlocks_.clear();
  dirBlocks_.assign(1, block);
}

void TXFSInode::appendDirBlock(TXFSDirEntries* block) { dirBlocks_.push_back(block); }

TXFSDirEntries* TXFSInode::firstDirBlock() {
  loadForks();
  return dirBlocks_.empty() ? nullptr : dirBlocks_.front();
}

void TXFSInode::loadForks() {
  if (forksLoaded_) return;
  forksLoaded_ = true;
  if (!valid) return;
  if (core.mode == 0 && core.format == fmtExtents) {
    recoverFreedInode();
  } else if (core.format == fmtLocal) {
    if (isDirectory() && !parseShortForm(fork.data(), fork.size(), volume->sb.hasFileType(), shortFormParent, shortForm))
      logFmt(TLogLevel::WARNING, "the short-form folder of inode %d is damaged; %d entries listed", inodeNumber,
             static_cast<int64_t>(shortForm.size()));
  } else if (core.format == fmtExtents) {
    uint64_t count = core.extentCount;
    if (count * 16 > fork.size()) {
      logFmt(TLogLevel::WARNING, "inode %d claims %d extents; its fork holds %d", inodeNumber, count,
             static_cast<int64_t>(fork.size() / 16));
      count = fork.size() / 16;
    }
    readExtentList(fork.data(), count);
  } else if (core.format == fmtBTree) {
    readBTreeRoot();
  }
  sortExtents();
  if (isDirectory()) makeDirBlocks();
}

void TXFSInode::readExtentList(const uint8_t* p, uint64_t count) {
  for (uint64_t i = 0; i < count && extents.size() < kMaxExtents; ++i) {
    const xfs_extent_t e = xfsUnpackExtent(p + i * 16);
    if (e.blockCount == 0) continue;
    extents.push_back(e);
  }
}

void TXFSInode::readBTreeRoot(size_t forkBytes) {
  if (forkBytes < 4 || forkBytes > fork.size()) return;
  const int level = GetBe16(fork.data());
  const uint32_t records = GetBe16(fork.data() + 2);
  const uint32_t maxRecords = static_cast<uint32_t>((forkBytes - 4) / 16);
  if (level < 1 || level >= kMaxBTreeLevels || records > maxRecords) {
    logFmt(damageLevel(), "inode %d: B-tree root of level %d with %d records is damaged", inodeNumber, level,
           records);
    return;
  }
  btreeLevels = level + 1;
  const TXFSGeometry geo(volume->sb);
  for (uint32_t i = 0; i < records; ++i) {
    const uint64_t pointer = GetBe64(fork.data() + 4 + maxRecords * 8 + i * 8);
    uint64_t block = 0;
    if (pointer == 0 || !geo.fsbToBlock(pointer, block)) {
      logFmt(damageLevel(), "inode %d: B-tree pointer %d outside the volume", inodeNumber, pointer);
      continue;
    }
    readBTreeBlock(block, level - 1, 1);
  }
}

void TXFSInode::readBTreeBlock(uint64_t block, int level, int depth) {
  static thread_local int64_t visited = 0;
  if (depth == 1) visited = 0;
  if (++visited > kMaxBTreeBlocks || depth >= kMaxBTreeLevels || extents.size() >= kMaxExtents) return;
  const uint32_t bs = volume->blockSize;
  std::vector<uint8_t> data(bs);
  const int64_t unreadBefore = UnreadBytesOnThisThread();
  const bool read = volume->readVolume(data.data(), bs, static_cast<int64_t>(block * bs));
  // A block the end of an image cut short falls in holds zeros past it:
  // what it gives is taken, but the file may lack extents.
  if (!read || UnreadBytesOnThisThread() != unreadBefore) mapLost = true;
  if (!read) {
    logFmt(damageLevel(), "inode %d: cannot read B-tree block %d", inodeNumber, block);
    return;
  }
  const uint32_t maxRecords = (bs - kBTreeBlockHeader) / 16;
  const int stored = GetBe16(data.data() + 4);
  const uint32_t records = GetBe16(data.data() + 6);
  // Each child lies exactly one level below its parent: anything else is
  // damage (or a loop back up the tree).
  if (std::memcmp(data.data(), "BMAP", 4) != 0 || stored != level || records > maxRecords) {
    logFmt(damageLevel(), "inode %d: B-tree block %d is damaged (level %d where %d belongs)", inodeNumber, block,
           stored, level);
    return;
  }
  if (level == 0) {
    readExtentList(data.data() + kBTreeBlockHeader, records);
    return;
  }
  const TXFSGeometry geo(volume->sb);
  for (uint32_t i = 0; i < records; ++i) {
    const uint64_t pointer = GetBe64(data.data() + kBTreeBlockHeader + maxRecords * 8 + i * 8);
    uint64_t child = 0;
    if (pointer == 0 || !geo.fsbToBlock(pointer, child)) continue;
    readBTreeBlock(child, level - 1, depth + 1);
  }
}

void TXFSInode::recoverFreedInode() {
  // A freed inode keeps its old fork bytes; its mode and size are gone.
  if (owner) owner->markDeleted();
  // A symbolic link whose target lay in the inode keeps the target there
  // and its length as the size when freed. A freed folder's fork never
  // begins with that many bytes free of NUL: a short-form header's second
  // byte is 0 below 2^32 inodes and its 8-byte parent number has zero high
  // bytes above; an extent record starts with the high bits of its offset.
  if (core.size > 0 && static_cast<uint64_t>(core.size) <= fork.size() &&
      std::memchr(fork.data(), 0, static_cast<size_t>(core.size)) == nullptr) {
    core.format = fmtLocal;
    return;
  }
  if (core.size != 0) makeDirectory();
  if (core.size == 6 && fork.size() >= 2 && (fork[0] > 0 || fork[1] > 0)) {
    core.format = fmtLocal;
    formatGuessed = true;
    parseShortForm(fork.data(), fork.size(), volume->sb.hasFileType(), shortFormParent, shortForm);
    if (!shortForm.empty() && !shortForm[0].name.empty()) return;
    shortForm.clear();
  }
  if (fork.size() < 16) return;
  const xfs_extent_t first = xfsUnpackExtent(fork.data());
  if (first.blockCount == 0 || first.fileOffset != 0) {
    recoverFreedBTree();
    return;
  }
  // The old extent list: it ends at an all-zero record; the size becomes
  // what the extents hold, as long as they fit in the volume. A file with
  // extended attributes kept them after its extents, where its data fork
  // ended: the list also ends at a record that runs into a short-form
  // attribute fork, or that starts before the one before it ends (the first
  // record of an attribute fork of extents maps its offset 0).
  formatGuessed = true;
  const int64_t bs = volume->blockSize;
  const TXFSGeometry geo(volume->sb);
  int64_t total = 0;
  uint64_t listEnd = 0;
  for (size_t i = 0; i + 16 <= fork.size(); i += 16) {
    if (GetBe64(fork.data() + i) == 0 && GetBe64(fork.data() + i + 8) == 0) break;
    if (!extents.empty() && (isShortFormAttributeFork(fork, i) || isShortFormAttributeFork(fork, i + 8))) break;
    const xfs_extent_t e = xfsUnpackExtent(fork.data() + i);
    if (!extents.empty() && e.fileOffset < listEnd) break;
    listEnd = e.fileOffset + e.blockCount;
    uint64_t block = 0;
    if (e.blockCount == 0 || !geo.fsbToBlock(e.startBlock, block) ||
        static_cast<int64_t>(e.blockCount) > (volume->getPartitionBytes() - total) / bs) {
      extents.clear();
      return;
    }
    total = std::max<int64_t>(total, static_cast<int64_t>((e.fileOffset + e.blockCount) * bs));
    if (total > volume->getPartitionBytes()) {
      extents.clear();
      return;
    }
    extents.push_back(e);
  }
  core.size = isDirectory() ? core.size : total;
}

void TXFSInode::recoverFreedBTree() {
  // A file of more pieces than its inode holds kept the root of its B-tree
  // of extents; the tree's blocks, freed with it, may still hold the old
  // records. Only records that still follow one another from the file's
  // start, inside the volume, are taken for the file's.
  const int level = GetBe16(fork.data());
  const uint32_t records = GetBe16(fork.data() + 2);
  if (level < 1 || level >= kMaxBTreeLevels || records == 0 || records > (fork.size() - 4) / 16) return;
  const int64_t bs = volume->blockSize;
  const TXFSGeometry geo(volume->sb);
  // The root's pointers follow as many keys as its data fork had room for.
  // A file with extended attributes had less than the whole inode (its
  // attribute fork took the end), and the freed inode no longer says where
  // that fork began: each room from the whole inode down, in the 8-byte
  // steps the fork offset counts in, is tried until a tree reads as the
  // file's extents from its start.
  uint32_t tried = 0;
  for (size_t forkBytes = fork.size() / 8 * 8; forkBytes >= 4 + records * size_t{16}; forkBytes -= 8) {
    const auto maxRecords = static_cast<uint32_t>((forkBytes - 4) / 16);
    if (maxRecords == tried) continue;
    tried = maxRecords;
    extents.clear();
    btreeLevels = 0;
    mapLost = false;
    recovering_ = true;
    readBTreeRoot(forkBytes);
    recovering_ = false;
    uint64_t next = 0;
    bool whole = !extents.empty();
    for (const xfs_extent_t& e : extents) {
      uint64_t block = 0;
      if (e.fileOffset < next || (next == 0 && e.fileOffset != 0) || !geo.fsbToBlock(e.startBlock, block) ||
          static_cast<int64_t>(e.blockCount) > volume->getPartitionBytes() / bs) {
        whole = false;
        break;
      }
      next = e.fileOffset + e.blockCount;
    }
    if (!whole || static_cast<int64_t>(next) > volume->getPartitionBytes() / bs) continue;
    formatGuessed = true;
    if (!isDirectory()) core.size = static_cast<int64_t>(next) * bs;
    return;
  }
  extents.clear();
  btreeLevels = 0;
}

void TXFSInode::sortExtents() {
  std::stable_sort(extents.begin(), extents.end(),
                   [](const xfs_extent_t& a, const xfs_extent_t& b) { return a.fileOffset < b.fileOffset; });
}

void TXFSInode::makeDirBlocks() {
  const uint64_t bs = volume->blockSize;
  const uint64_t per = volume->sb.dirBlockSize() / bs;  // volume blocks of one directory block
  const uint64_t leafStart = kDirLeafOffset / bs;
  const TXFSGeometry geo(volume->sb);
  // A directory block larger than a volume block lies in pieces where the
  // writer found no free run long enough: those are gathered apart, by their
  // offset in the folder.
  std::vector<uint64_t> split;
  // The directory blocks by their offset in the folder, so that the listing
  // keeps the folder's order.
  std::vector<std::pair<uint64_t, std::unique_ptr<TXFSDirEntries>>> made;
  for (const xfs_extent_t& e : extents) {
    // Leaf and free-index blocks lie from 32 GiB on: no entries there.
    if (e.fileOffset >= leafStart) continue;
    uint64_t block = 0;
    if (!geo.fsbToBlock(e.startBlock, block)) continue;
    const uint64_t end = std::min<uint64_t>(e.fileOffset + e.blockCount, leafStart);
    const uint64_t wholeStart = (e.fileOffset + per - 1) / per * per;
    const uint64_t wholeEnd = end / per * per;
    if (e.fileOffset % per != 0) split.push_back(e.fileOffset / per * per);
    if (end % per != 0) split.push_back(wholeEnd);
    if (wholeStart >= wholeEnd) continue;
    const uint64_t first = block + (wholeStart - e.fileOffset);
    const uint64_t count = wholeEnd - wholeStart;
    auto entries = std::make_unique<TXFSDirEntries>(volume, static_cast<int64_t>(first), static_cast<int64_t>(count));
    if (volume->linkRecording)
      for (uint64_t k = 0; k < count; k += per) volume->registerLinkedObject(static_cast<int64_t>((first + k) * bs));
    made.emplace_back(wholeStart, std::move(entries));
  }
  std::sort(split.begin(), split.end());
  split.erase(std::unique(split.begin(), split.end()), split.end());
  for (const uint64_t start : split) {
    // Each volume block of the directory block from where the extents put
    // it; one they do not map leaves the directory block out.
    std::vector<uint8_t> bytes(static_cast<size_t>(per * bs));
    int64_t firstPosition = -1;
    bool whole = true;
    for (uint64_t k = 0; k < per && whole; ++k) {
      bool mapped = false;
      int64_t position = 0;
      int64_t run = 0;
      whole = mapOffset(static_cast<int64_t>((start + k) * bs), true, mapped, position, run) && mapped &&
              volume->readVolume(bytes.data() + k * bs, static_cast<int64_t>(bs), position);
      if (k == 0) firstPosition = position;
    }
    if (!whole) continue;
    auto entries = std::make_unique<TXFSDirEntries>(volume, firstPosition / static_cast<int64_t>(bs), bytes);
    if (volume->linkRecording) volume->registerLinkedObject(firstPosition);
    made.emplace_back(start, std::move(entries));
  }
  std::stable_sort(made.begin(), made.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [offset, entries] : made) {
    dirBlocks_.push_back(entries.get());
    ownedDirBlocks_.push_back(std::move(entries));
  }
}

bool TXFSInode::mapOffset(int64_t offset, bool allowDirectory, bool& mapped, int64_t& position, int64_t& run,
                          bool* hole) {
  mapped = false;
  position = 0;
  run = 0;
  if (hole) *hole = false;
  if (offset < 0 || (isDirectory() && !allowDirectory)) return false;
  loadForks();
  if (core.format == fmtLocal && !formatGuessed) {
    const int64_t inlineBytes = std::min<int64_t>(getFileSize(), static_cast<int64_t>(fork.size()));
    if (offset >= inlineBytes) return false;
    mapped = true;
    position = bytePosition + kInodeCoreBytes + offset;
    run = inlineBytes - offset;
    return true;
  }
  // A file of holes only (made by truncate) maps no extent: it reads as zeros.
  const bool mappedFork = !formatGuessed && (core.format == fmtExtents || core.format == fmtBTree);
  if (extents.empty() && !mappedFork) return false;
  const uint64_t bs = volume->blockSize;
  const auto block = static_cast<uint64_t>(offset) / bs;
  // The last extent that starts at or before the block.
  auto it = std::upper_bound(extents.begin(), extents.end(), block,
                             [](uint64_t b, const xfs_extent_t& e) { return b < e.fileOffset; });
  if (it != extents.begin()) {
    const xfs_extent_t& e = *(it - 1);
    const uint64_t start = e.fileOffset * bs;
    const uint64_t length = e.blockCount * bs;
    if (static_cast<uint64_t>(offset) < start + length) {
      uint64_t linear = 0;
      if (!TXFSGeometry(volume->sb).fsbToBlock(e.startBlock, linear)) return false;
      run = static_cast<int64_t>(start + length - static_cast<uint64_t>(offset));
      // Space reserved but never written reads as zeros.
      mapped = !e.unwritten;
      position = static_cast<int64_t>(linear * bs + (static_cast<uint64_t>(offset) - start));
      return true;
    }
  }
  // A hole: zeros up to the next extent (or the end of the file). A damaged
  // extent's file offset can lie past what a byte offset holds.
  if (hole) *hole = true;
  if (it == extents.end() || it->fileOffset > static_cast<uint64_t>(INT64_MAX) / bs)
    run = INT64_MAX - offset;
  else
    run = static_cast<int64_t>(it->fileOffset * bs) - offset;
  return true;
}

void TXFSInode::addItems(std::vector<std::unique_ptr<TXFSVolumeItem>>& list) {
  loadForks();
  if (!shortForm.empty()) {
    for (const TShortFormEntry& e : shortForm)
      if (e.name != "." && e.name != "..")
        list.push_back(std::make_unique<TXFSVolumeItem>(e.name, volume, false, e.inode, false, true));
    return;
  }
  for (TXFSDirEntries* block : dirBlocks_)
    if (block) block->addItems(list, inodeNumber);
}

// ---------------------------------------------------------------------------
// TXFSVolume

TXFSVolume::TXFSVolume(TDisk* disk, TGeneralParams* scanParams) : TVolume("TXFSVolume", disk, scanParams) {
  // A lost partition made by the lost-volume search says where its superblock lies.
  if (disk && disk->getFileSystemOffset() != 0) addFoundSBAt(false, true, disk->getFileSystemOffset());
}

TXFSVolume::~TXFSVolume() {
  // Items borrow the found objects: the trees go first.
  if (stashedRoot_) stashedRoot_.reset();
  if (auto root = detachRootItem()) root.reset();
  clearFoundObjects();
}

bool TXFSVolume::readVolume(void* buffer, int64_t count, int64_t position, bool fileData) {
  if (count <= 0) return count == 0;
  if (position < 0 || (getPartitionBytes() > 0 && (position > getPartitionBytes() || count > getPartitionBytes() - position))) {
    std::memset(buffer, 0, static_cast<size_t>(count));
    return false;
  }
  return fileData ? readFileData(buffer, count, position) : read(buffer, count, position);
}

bool TXFSVolume::checkSuperblock(const uint8_t* raw, size_t size, bool noStore) {
  TXFSSuperblock s;
  std::string why;
  if (!parseSuperblock(raw, size, s, &why)) {
    mountFailure = why;
    if (isVersion5Superblock(raw, size))
      log(TLogLevel::INFO, "XFS version 5 (CRC) file system: not supported by this reader");
    else
      logFmt(TLogLevel::DEBUG, "no XFS superblock: %s", why);
    return false;
  }
  if (noStore) return true;
  sb = s;
  blockSize = s.blockSize;
  sizeInBytes = static_cast<int64_t>(s.volumeBytes());
  setAllocBlockSize(static_cast<int32_t>(blockSize));
  allocBlockBaseOffset = 0;
  return true;
}

bool TXFSVolume::tryMountAt(int64_t position) {
  uint8_t raw[kSuperblockBytes];
  if (position < 0 || !read(raw, kSuperblockBytes, position)) return false;
  if (!checkSuperblock(raw, sizeof raw, false)) return false;
  superblockPosition = position;
  return true;
}

bool TXFSVolume::mount(bool addRootItem, bool withDeleted) {
  TVolume::mount(addRootItem, withDeleted);
  mountFailure.clear();
  bool ok = superblockPosition != 0 && tryMountAt(superblockPosition);
  if (!ok) ok = tryMountAt(0);
  // mkfs fills in the root inode of only some secondary superblocks (the
  // last group's among them); the others name none (all ones). A copy that
  // names one goes first, or the volume would show no tree and take no
  // inode the scans find.
  for (size_t i = 0; !ok && i < foundSBs.size(); ++i)
    if (foundSBs[i].SBValid && foundSBs[i].SB.rootInode != kNoInode) ok = tryMountAt(foundSBs[i].Pos);
  for (size_t i = 0; !ok && i < foundSBs.size(); ++i) ok = tryMountAt(foundSBs[i].Pos);
  if (ok) {
    mountFailure.clear();
    Name = sb.labelText();
    logFmt(TLogLevel::DEBUG, "XFS: block size %d, %d groups of %d blocks, inode size %d, root inode %d",
           sb.blockSize, sb.agCount, sb.agBlocks, sb.inodeSize, sb.rootInode);
    if (addRootItem) createRoot();
  }
  setFlag(flag_mountSuccess, ok);
  return ok;
}

void TXFSVolume::createRoot() {
  detachRootItem();
  auto root = std::make_unique<TXFSVolumeItem>("Root", this, true, sb.rootInode, false, true);
  root->setStatus(TVolumeItemStatus::IS_FS_ROOT, true);
  setRootItem(std::move(root));
}

void TXFSVolume::addFoundSBAt(bool isAbsolute, bool positionValid, int64_t position) {
  for (const TXFSFoundSBInfo& f : foundSBs)
    if ((isAbsolute ? f.DiskPos : f.Pos) == position) return;
  TXFSFoundSBInfo info;
  if (isAbsolute) {
    info.Pos = position - DiskOffset;
    info.DiskPos = position;
  } else {
    info.Pos = position;
    info.DiskPos = position + DiskOffset;
  }
  if (info.Pos < 0) return;
  info.PosValid = positionValid;
  uint8_t raw[kSuperblockBytes];
  if (read(raw, kSuperblockBytes, info.Pos)) info.SBValid = parseSuperblock(raw, sizeof raw, info.SB);
  foundSBs.push_back(info);
}

void TXFSVolume::relocateFoundSBs() {
  for (TXFSFoundSBInfo& f : foundSBs) {
    if (f.PosValid || f.DiskPos < DiskOffset) continue;
    f.Pos = f.DiskPos - DiskOffset;
    f.PosValid = true;
  }
}

bool TXFSVolume::placeFromLastSuperblock(int64_t diskBlockSize, int64_t& firstBlock, int64_t& sizeBlocks,
                                         int64_t& endBlock) {
  if (foundSBs.empty() || !foundSBs.front().SBValid || diskBlockSize <= 0) return false;
  const TXFSSuperblock& s = foundSBs.front().SB;
  const int64_t groupBytes = static_cast<int64_t>(s.agBlocks) * s.blockSize;
  const int64_t back = static_cast<int64_t>(s.agCount - 1) * groupBytes;
  const int64_t start = foundSBs.back().DiskPos - back;
  if (start < 0) return false;
  setDiskOffset(start);
  if (DiskOffset != start) return false;
  firstBlock = start / diskBlockSize;
  sizeBlocks = static_cast<int64_t>(s.volumeBytes()) / diskBlockSize;
  endBlock = firstBlock + sizeBlocks;
  return true;
}

void TXFSVolume::setInodeProbeStep() {
  if (blockSize == 0) blockSize = 4096;
  inodeProbeStep = 256;
  if (sb.inodeSize > 256 && sb.inodeSize % 256 == 0 && sb.inodeSize > blockSize / 2) inodeProbeStep = sb.inodeSize;
}

void TXFSVolume::clearFoundObjects() {
  foundObjects.clear();
  linkedObjects->clear();
}

bool TXFSVolume::registerLinkedObject(int64_t position) {
  if (!linkRecording) return false;
  return !linkedObjects->insert(position).second;
}

void TXFSVolume::unregisterLinkedObject(int64_t position) {
  if (linkRecording) linkedObjects->erase(position);
}

void TXFSVolume::stashRootItem() { stashedRoot_ = detachRootItem(); }

void TXFSVolume::restoreRootItem() {
  detachRootItem();
  if (stashedRoot_) setRootItem(std::move(stashedRoot_));
}

bool TXFSVolume::isInodeAt(int format, const TXFSInodeCore& c) const {
  if (!c.hasMagic() || !(xfsIsDirectory(c.mode) || xfsIsRegular(c.mode)) || c.format != format) return false;
  switch (format) {
    case fmtLocal:
      return c.blocks == 0 && c.extentSizeHint == 0 && c.extentCount == 0 && c.attrExtentCount == 0;
    case fmtExtents:
      return c.blocks >= 1 && c.blocks <= 65534 && c.extentCount >= 1 && c.extentCount <= 254;
    case fmtBTree:
      return c.blocks >= 1 && c.blocks <= 65534 && c.extentCount >= 1 && c.extentCount <= 65534;
    default:
      return false;
  }
}

bool TXFSVolume::isFreedShortFormFolder(const TXFSInodeCore& c) {
  // A folder is empty when it is removed, so the kernel frees a short-form
  // one of 6 bytes (the header alone); it clears the mode and the extent
  // count but leaves the old entries in the fork, which the inode reads back.
  return c.hasMagic() && c.mode == 0 && c.format == fmtExtents && c.size == 6 && c.blocks == 0 &&
         c.extentCount == 0 && c.attrExtentCount == 0;
}

TXFSBlock* TXFSVolume::examineBlock(int scanType, int64_t position, const uint8_t* bytes, int64_t available) {
  const int64_t rel = position - DiskOffset;
  if (rel <= 0 || rel == superblockPosition || rel >= getPartitionBytes() || isLinkedObject(rel)) return nullptr;
  uint8_t head[kInodeCoreBytes];
  if (available < kInodeCoreBytes) {
    if (!readVolume(head, kInodeCoreBytes, rel)) return nullptr;
    bytes = head;
  }
  if (bytes[0] == 'I' && bytes[1] == 'N' && rel % sb.inodeSize == 0) {
    const TXFSInodeCore c = parseCore(bytes);
    if (isInodeAt(fmtLocal, c) || isFreedShortFormFolder(c) ||
        (scanType == 2 && (isInodeAt(fmtExtents, c) || isInodeAt(fmtBTree, c)))) {
      const TXFSGeometry geo(sb);
      const uint64_t ino = geo.positionToInodeNumber(static_cast<uint64_t>(rel));
      if (ino < sb.rootInode) return nullptr;
      auto inode = std::make_shared<TXFSInode>(this, ino, nullptr);
      if (inode->bytePosition != rel || inode->getItemsCount() == 0) return nullptr;
      TXFSInode* found = inode.get();
      addFoundObject(std::move(inode));
      return found;
    }
    return nullptr;
  }
  if (rel % blockSize == 0 && isDirBlockMagic(bytes)) {
    auto block = std::make_shared<TXFSDirEntries>(this, rel / blockSize, sb.dirBlockSize() / blockSize, true);
    TXFSDirEntries* found = block.get();
    addFoundObject(std::move(block));
    return found;
  }
  return nullptr;
}

void TXFSVolume::dumpProperties(std::vector<std::string>& lines) {
  if (RootItem()) {
    lines.push_back(Format("Partition: %s DiskOffset=%x VolumeSize=%d", Name, DiskOffset, getPartitionBytes()));
    for (const auto& object : foundObjects) object->dump(lines);
    std::string found = "FoundSB: ";
    for (size_t i = 0; i < foundSBs.size(); ++i) {
      const TXFSFoundSBInfo& f = foundSBs[i];
      found += Format("[%d] Pos=%x DiskPos=%x PosValid=%s SBValid=%s ", static_cast<int64_t>(i), f.Pos, f.DiskPos,
                      f.PosValid ? "True" : "False", f.SBValid ? "True" : "False");
    }
    lines.push_back(found);
  }
  TVolume::dumpProperties(lines);
}

// ---------------------------------------------------------------------------

namespace xfsvolume {

void registerFS() {
  LogFmt(TLogLevel::DEBUG, "xfs: registerFS");
  RegisterVolumeClass(fsXFS, [](TDisk* disk, TGeneralParams* scanParams, TRecovery*) -> std::unique_ptr<TVolume> {
    return std::make_unique<TXFSVolume>(disk, scanParams);
  });
  RegisterAnalyserClass(fsXFS, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<TXFSAnalyser>(engine);
  });
}

}  // namespace xfsvolume

}  // namespace vantrel
