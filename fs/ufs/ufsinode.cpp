#include "fs/ufs/ufsinode.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "disk/disks.h"
#include "fs/ufs/ufsvolume.h"

namespace vantrel {

using namespace ufs;

namespace {
// Indirect blocks a block list may read: a damaged inode cannot make one
// listing read without end.
constexpr int kIndirectBudget = 1 << 20;
// Indirect blocks a list may read whatever the inode's sector count says, so
// that a file whose count was damaged low keeps its first megabytes.
constexpr uint64_t kIndirectFloor = 16;
}  // namespace

TUFSInode::TUFSInode(TUFSVolume* volume, uint32_t inodeNumber) : volume(volume), inodeNumber(inodeNumber) {
  // Inodes 0 and 1 are never read: a name without an inode has no data.
  empty = true;
  if (inodeNumber < 2 || !volume) return;
  const TUfsGeometry& g = volume->geometry;
  bytePosition = checkedAdd(g.fragmentPosition(g.inodeFragmentAddress(inodeNumber)),
                            checkedMul(g.inodeFragmentIndex(inodeNumber), g.inodeSize()));
  uint8_t raw[256] = {};
  // An inode the end of an image cut short falls in reads, but with zeros
  // past that end: counted unread.
  const int64_t unreadBefore = UnreadBytesOnThisThread();
  unreadable = !volume->readBytes(raw, g.inodeSize(), bytePosition) || UnreadBytesOnThisThread() != unreadBefore;
  rec = parseInode(raw, g.ufs2Layout(), volume->order);
  // The area of the 15 block pointers holds a short link's target (60 bytes
  // in UFS1, 120 in UFS2); a target that fills it goes to a block.
  const uint32_t pointerArea = 15 * g.pointerSize();
  if (isSymlinkMode(rec.mode) && rec.sectors == 0 && rec.size < pointerArea) {
    const uint8_t* area = raw + (g.ufs2Layout() ? 112 : 40);
    inlineTarget_ = std::make_unique<std::string>(reinterpret_cast<const char*>(area), static_cast<size_t>(rec.size));
  }
  empty = rec.mode == 0 && rec.linkCount == 0 && rec.size == 0 && rec.direct[0] == 0;
  invalid = empty;
  // Against what the volume claims as well: on an image cut short the disk
  // ends early, and a file there keeps the size its inode gives.
  const uint64_t diskBytes = static_cast<uint64_t>(
      std::max<int64_t>({volume->disk ? volume->disk->getSize() : 0, volume->sizeBytes(), 0}));
  if (diskBytes < rec.size) {
    invalid = true;
    rec.size = kClampedSize;
  }
  for (uint64_t p : rec.direct) invalid = invalid || p > volume->lastFragment;
}

uint64_t TUFSInode::fragmentAddress() const {
  return inodeNumber < 2 ? 0 : volume->geometry.inodeFragmentAddress(inodeNumber);
}

uint64_t TUFSBlockList::operator[](uint64_t i) const {
  const auto before = [](const std::pair<uint64_t, uint64_t>& m, uint64_t index) { return m.first < index; };
  const auto it = std::lower_bound(mapped_.begin(), mapped_.end(), i, before);
  return it != mapped_.end() && it->first == i ? it->second : 0;
}

const TUFSBlockList& TUFSInode::blocks() {
  if (!blocksBuilt) buildBlockList();
  return blockList_;
}

void TUFSInode::setBlocks(std::vector<uint64_t> list, uint64_t size) {
  extraBlocks = std::move(list);
  blockList_.clear();
  for (uint64_t b : extraBlocks) blockList_.push(b);
  blocksBuilt = true;
  rec.size = size;
}

void TUFSInode::buildBlockList() {
  blockList_.clear();
  blocksBuilt = true;
  const uint32_t bs = volume->blockSize;
  if (bs != 0 && !inlineTarget_) {
    // The blocks the size needs, holes kept as 0 so that the data after a
    // hole stays at its offset (a file of holes only owns no sectors).
    uint64_t want = rec.size / bs + (rec.size % bs ? 1 : 0);
    if (isDeviceMode(rec.mode)) {
      for (uint64_t p : rec.direct) {
        if (p == 0) break;
        blockList_.push(p);
      }
      want = 0;
    }
    for (int i = 0; i < 12 && want > 0; ++i, --want) blockList_.push(rec.direct[i]);
    // Each indirect block read is a block the inode owns, and its sector
    // count says how many it owns: a damaged inode whose size claims
    // terabytes cannot make the list read a million blocks of whatever its
    // pointers happen to name (hours of reading on a real disk).
    const uint64_t owned = rec.sectors / (bs / 512 ? bs / 512 : 1) + 1;
    int budget = static_cast<int>(std::min<uint64_t>(kIndirectBudget, std::max(owned, kIndirectFloor)));
    for (int level = 1; level <= 3 && want > 0; ++level) appendIndirect(rec.indirect[level - 1], level, want, budget);
  }
  for (uint64_t b : extraBlocks) blockList_.push(b);
}

void TUFSInode::appendIndirect(uint64_t fragment, int level, uint64_t& want, int& budget) {
  const TUfsGeometry& g = volume->geometry;
  const uint32_t width = g.pointerSize();
  const uint64_t perBlock = volume->blockSize / width;
  // The blocks one entry of this level stands for.
  uint64_t span = 1;
  for (int l = 1; l < level; ++l) span = checkedMul(span, perBlock);
  if (fragment == 0 || !volume->fragmentOnDisk(fragment) || --budget < 0) {
    // A hole: every block below it reads as zeros. A block named but off
    // the disk (past the end of an image cut short), or past what the inode
    // owns, leaves them unknown.
    if (fragment != 0) mapLost = true;
    const uint64_t holes = std::min(want, checkedMul(span, perBlock));
    blockList_.addHoles(holes);
    want -= holes;
    return;
  }
  std::vector<uint8_t> block(volume->blockSize);
  // A block the end of an image cut short falls in reads, but with zeros
  // past that end: counted unread.
  const int64_t unreadBefore = UnreadBytesOnThisThread();
  if (!volume->readBytes(block.data(), block.size(), g.fragmentPosition(fragment)) ||
      UnreadBytesOnThisThread() != unreadBefore)
    mapLost = true;
  for (uint64_t i = 0; i < perBlock && want > 0; ++i) {
    const uint8_t* p = block.data() + i * width;
    const uint64_t entry = width == 8 ? volume->order.u64(p) : volume->order.u32(p);
    if (level == 1) {
      blockList_.push(entry);
      --want;
    } else {
      appendIndirect(entry, level - 1, want, budget);
    }
  }
}

// ---------------------------------------------------------------------------

TUFSDirEntries::TUFSDirEntries(TUFSVolume* volume, uint64_t fragment, uint32_t limit)
    : volume(volume), fragment(fragment) {
  const uint32_t size = std::min(limit, volume->blockSize);
  length = size;
  if (size < 12) return;
  std::vector<uint8_t> block(size);
  volume->readBytes(block.data(), size, volume->geometry.fragmentPosition(fragment));
  const TByteOrder& order = volume->order;
  const bool bsd44 = volume->bsd44Entries;
  const uint64_t maxInode = volume->inodeCount();
  bool inGap = false;
  uint32_t gapEnd = 0;
  bool first = true;
  uint32_t p = 0;
  while (p + 8 <= size) {
    const TDirEntryHeader h = parseDirEntryHeader(block.data() + p, order, bsd44);
    if (inGap) {
      // What lies in the slack is only a removed entry when it still reads
      // as one. A removed entry's record may itself have grown over entries
      // removed after it: the walk goes on behind its name, four bytes at a
      // time where nothing reads as an entry.
      const bool plausible = h.inode != 0 && h.inode <= maxInode && h.recordLength >= 12 &&
                             h.recordLength % 4 == 0 && p + h.recordLength <= gapEnd && h.nameLength > 0 &&
                             neededEntryLength(h.nameLength) <= h.recordLength &&
                             std::memchr(block.data() + p + 8, 0, h.nameLength) == nullptr;
      if (plausible) {
        TUFSDirEntry e;
        e.header = h;
        e.name.assign(reinterpret_cast<const char*>(block.data() + p + 8), std::min<uint16_t>(h.nameLength, 255));
        e.deleted = true;
        entries.push_back(std::move(e));
        p += neededEntryLength(h.nameLength);
      } else {
        p += 4;
      }
      if (p >= gapEnd || gapEnd - p < 12) {
        p = gapEnd;
        inGap = false;
      }
      continue;
    }
    if (h.recordLength == 0 || h.recordLength % 4 != 0 || p + h.recordLength > size) break;
    const bool named = h.nameLength > 0 && neededEntryLength(h.nameLength) <= h.recordLength &&
                       std::memchr(block.data() + p + 8, 0, h.nameLength) == nullptr;
    if (h.inode == 0 && !named) {
      // A free slot.
      p += h.recordLength;
      continue;
    }
    if (h.inode != 0 && first) {
      const uint8_t* raw = block.data() + p;
      oldFormat = order.big ? !(raw[6] != 0 && raw[7] != 0) : raw[7] == 0;
      first = false;
    }
    if (p + 8 + static_cast<uint32_t>(h.nameLength) > size) break;
    TUFSDirEntry e;
    e.header = h;
    e.name.assign(reinterpret_cast<const char*>(block.data() + p + 8), std::min<uint16_t>(h.nameLength, 255));
    // The first entry of a 512-byte chunk keeps its place and its name when
    // removed, with inode 0.
    e.deleted = h.inode == 0;
    entries.push_back(std::move(e));
    const uint32_t needed = neededEntryLength(h.nameLength);
    if (h.recordLength >= needed + 12) {
      inGap = true;
      gapEnd = p + h.recordLength;
      p += needed;
    } else {
      p += h.recordLength;
    }
  }
}

bool TUFSDirEntries::listsIno(uint32_t inode) const {
  for (size_t i = 2; i < entries.size(); ++i)
    if (entries[i].header.inode == inode) return true;
  return false;
}

}  // namespace vantrel
