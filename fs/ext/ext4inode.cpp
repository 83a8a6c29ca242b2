#include "fs/ext/ext4inode.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "foundation/bytes.h"
#include "fs/ext/ext4volume.h"

namespace vantrel {

using namespace ext;

namespace {
// The longest run one mapping step answers: a read of that many blocks at once.
constexpr uint64_t kMaxRunBlocks = 4096;
}  // namespace

Text4Inode::Text4Inode(Text4Volume* volume, const uint8_t* raw, size_t size, uint32_t inodeNumber)
    : TBaseObject("Text4Inode"), volume(volume), inodeNumber(inodeNumber), raw_(raw, raw + size) {
  // A short record reads as an empty inode.
  if (raw_.size() < 128) raw_.resize(128, 0);
  fields = parseInode(raw_.data(), raw_.size());
}

uint64_t Text4Inode::fileSize() const {
  // The high half counts for regular files, and for every kind on volumes
  // with large folders, as the kernel reads it; elsewhere it may hold anything.
  const uint32_t type = fields.mode & kModeTypeMask;
  // A type no file has (an inode overwritten with other bytes, all ones
  // in the damaged tables met) is refused by the kernel: nothing to read.
  if (type != 0 && type != kModeFifo && type != kModeCharDevice && type != kModeDirectory &&
      type != kModeBlockDevice && type != kModeRegular && type != kModeSymlink && type != kModeSocket)
    return 0;
  if (type != kModeRegular && !(volume->sb.featureIncompat & kIncompatLargeDir)) return fields.sizeLow;
  const uint64_t size = fields.sizeLow | (static_cast<uint64_t>(fields.sizeHigh) << 32);
  if (size <= static_cast<uint64_t>(INT64_MAX)) return size;
  // A size the kernel refuses as damaged: at most the bytes of the blocks
  // the inode holds, and no more than the volume, rather than exabytes of
  // zeros for a save to write.
  const uint64_t unit = (fields.flags & kInodeFlagHugeFile) ? volume->blockSize() : 512;
  const uint64_t held = fields.blocks > UINT64_MAX / unit ? UINT64_MAX : fields.blocks * unit;
  return std::min({size, held, volume->blockCount() * volume->blockSize()});
}

bool Text4Inode::isFastSymlink() const {
  return (fields.mode & kModeTypeMask) == kModeSymlink && !usesExtents() && !hasInlineData() &&
         fileSize() < kInodeBlockAreaSize;
}

// ---------------------------------------------------------------------------
// Block mapping

Text4Inode::TBlockRun Text4Inode::mapBlocks(uint64_t logical, uint64_t wanted) {
  // Only runs on the disk are held to the longest read: a hole answers as
  // far as it goes, so a walk over a sparse file's map (the deleted-files
  // scan's search for its first data) crosses gigabytes of hole in a step.
  wanted = std::max<uint64_t>(wanted, 1);
  if (dataInInode()) return TBlockRun{};
  return usesExtents() ? mapExtents(logical, wanted) : mapIndirect(logical, wanted);
}

bool Text4Inode::getBlockByOfs(uint64_t& block, uint64_t offset) {
  block = 0;
  const TBlockRun run = mapBlocks(offset / volume->blockSize(), 1);
  if (run.kind != TRunKind::mapped) return false;
  block = run.physical;
  return true;
}

Text4Inode::TBlockRun Text4Inode::mapExtents(uint64_t logical, uint64_t wanted) {
  TBlockRun run;
  auto fromExtent = [&](const TExtentLeaf& e) {
    run.kind = e.unwritten ? TRunKind::zeros : TRunKind::mapped;
    run.physical = e.physical + (logical - e.firstLogical);
    run.count = std::min<uint64_t>(e.firstLogical + static_cast<uint64_t>(e.length) - logical,
                                   e.unwritten ? wanted : std::min(wanted, kMaxRunBlocks));
    return run;
  };
  if (haveExtent_ && logical >= lastExtent_.firstLogical && logical < lastExtent_.firstLogical + lastExtent_.length)
    return fromExtent(lastExtent_);

  const uint32_t bs = volume->blockSize();
  std::vector<uint8_t> node(blockArea(), blockArea() + kInodeBlockAreaSize);
  TExtentHeader h = parseExtentHeader(node.data());
  if (h.magic != kExtentMagic || h.entries > extentNodeCapacity(node.size()) || h.depth > kExtentMaxDepth) {
    logFmt(problemLevel, "inode %d: damaged extent header", inodeNumber);
    return run;
  }
  // Logical blocks from the next sibling on belong to another subtree: a
  // hole ends there.
  uint64_t upper = UINT64_MAX;
  std::set<uint64_t> visited;
  while (h.depth > 0) {
    int chosen = -1;
    for (int i = 0; i < h.entries; ++i) {
      if (parseExtentIndex(node.data() + 12 + 12 * i).firstLogical > logical) break;
      chosen = i;
    }
    if (chosen < 0) {
      // Before the first subtree: a hole up to it.
      const uint64_t first = h.entries > 0 ? parseExtentIndex(node.data() + 12).firstLogical : UINT64_MAX;
      run.kind = TRunKind::zeros;
      run.count = std::min<uint64_t>(std::min(first, upper) - logical, wanted);
      return run;
    }
    if (chosen + 1 < h.entries)
      upper = std::min<uint64_t>(upper, parseExtentIndex(node.data() + 12 + 12 * (chosen + 1)).firstLogical);
    const uint64_t child = parseExtentIndex(node.data() + 12 + 12 * chosen).child;
    if (!volume->isDataBlock(child) || !visited.insert(child).second) {
      logFmt(problemLevel, "inode %d: extent tree block %d is outside the volume or met twice", inodeNumber,
             child);
      return run;
    }
    node.assign(bs, 0);
    if (!volume->readBlockBytes(child, 0, node.data(), bs)) {
      logFmt(problemLevel, "inode %d: cannot read extent tree block %d", inodeNumber, child);
      return run;
    }
    const TExtentHeader childHeader = parseExtentHeader(node.data());
    if (childHeader.magic != kExtentMagic || childHeader.depth + 1 != h.depth ||
        childHeader.entries > extentNodeCapacity(node.size())) {
      logFmt(problemLevel, "inode %d: damaged extent tree block %d", inodeNumber, child);
      return run;
    }
    // A tree block of other bytes that still look like one (another file's
    // old block, an entry changed) would map the file onto other data.
    if (volume->sb.inodeChecksums && !extentBlockChecksumFits(node.data(), node.size(), inodeNumber,
                                                              Get32(raw_.data() + 100), volume->sb.checksumSeed)) {
      logFmt(problemLevel, "inode %d: extent tree block %d fails its checksum", inodeNumber, child);
      return run;
    }
    h = childHeader;
  }
  uint64_t nextStart = upper;
  for (int i = 0; i < h.entries; ++i) {
    const TExtentLeaf e = parseExtentLeaf(node.data() + 12 + 12 * i);
    if (e.firstLogical > logical) {
      nextStart = std::min<uint64_t>(nextStart, e.firstLogical);
      continue;
    }
    if (logical >= static_cast<uint64_t>(e.firstLogical) + e.length) continue;
    if (e.physical < volume->sb.firstDataBlock || e.physical >= volume->blockCount() ||
        e.length > volume->blockCount() - e.physical) {
      logFmt(problemLevel, "inode %d: extent at block %d runs outside the volume", inodeNumber, e.physical);
      return run;
    }
    haveExtent_ = true;
    lastExtent_ = e;
    return fromExtent(e);
  }
  run.kind = TRunKind::zeros;
  run.count = std::min<uint64_t>(nextStart - logical, wanted);
  return run;
}

const std::vector<uint32_t>* Text4Inode::pointerBlock(int level, uint64_t block) {
  TPointerCache& c = pointerCache_[static_cast<size_t>(level)];
  if (c.block == block && !c.entries.empty()) return &c.entries;
  const uint32_t bs = volume->blockSize();
  std::vector<uint8_t> bytes(bs);
  c.block = 0;
  c.entries.clear();
  if (!volume->readBlockBytes(block, 0, bytes.data(), bs)) {
    logFmt(problemLevel, "inode %d: cannot read indirect block %d", inodeNumber, block);
    return nullptr;
  }
  c.entries.resize(bs / 4);
  for (size_t i = 0; i < c.entries.size(); ++i) c.entries[i] = Get32(bytes.data() + 4 * i);
  c.block = block;
  return &c.entries;
}

Text4Inode::TRunKind Text4Inode::lookupIndirect(uint64_t logical, uint64_t& physical, uint64_t& span) {
  const uint64_t k = volume->blockSize() / 4;
  span = 1;
  physical = 0;
  uint64_t pointer = 0;
  int levels = 0;  // indirect levels below the inode's pointer
  uint64_t rest = logical;
  if (rest < 12) {
    pointer = Get32(blockArea() + 4 * rest);
    // A hole over this and the direct pointers after it that are 0 too.
    if (pointer == 0) {
      while (rest + span < 12 && Get32(blockArea() + 4 * (rest + span)) == 0) ++span;
      return TRunKind::zeros;
    }
  } else {
    rest -= 12;
    uint64_t cover = k;
    for (levels = 1; levels <= 3; ++levels) {
      if (rest < cover) break;
      rest -= cover;
      cover *= k;
    }
    if (levels > 3) {
      logFmt(problemLevel, "inode %d: logical block %d lies beyond the block map", inodeNumber, logical);
      return TRunKind::failed;
    }
    pointer = Get32(blockArea() + 4 * (11 + levels));
    // Walk down: at each level the digit of rest in base k picks the entry.
    uint64_t below = cover / k;  // blocks each entry of this level covers
    for (int level = 0; level < levels; ++level) {
      if (pointer == 0) {
        span = below * k - rest % (below * k);
        return TRunKind::zeros;
      }
      if (!volume->isDataBlock(pointer)) {
        logFmt(problemLevel, "inode %d: indirect block %d lies outside the volume", inodeNumber, pointer);
        return TRunKind::failed;
      }
      const std::vector<uint32_t>* entries = pointerBlock(level, pointer);
      if (!entries) return TRunKind::failed;
      const uint64_t index = (rest / below) % k;
      pointer = (*entries)[index];
      if (pointer == 0) {
        // A hole over the rest of this entry's blocks and over the entries
        // after it in the same pointer block that are 0 too (each covers
        // below blocks): a hole read block by block would take one step
        // for every block of it.
        span = below - rest % below;
        for (uint64_t next = index + 1; next < k && (*entries)[next] == 0; ++next) span += below;
        return TRunKind::zeros;
      }
      below /= k;
    }
  }
  if (pointer == 0) return TRunKind::zeros;
  if (!volume->isDataBlock(pointer)) {
    logFmt(problemLevel, "inode %d: data block %d lies outside the volume", inodeNumber, pointer);
    return TRunKind::failed;
  }
  physical = pointer;
  return TRunKind::mapped;
}

Text4Inode::TBlockRun Text4Inode::mapIndirect(uint64_t logical, uint64_t wanted) {
  TBlockRun run;
  uint64_t span = 1;
  run.kind = lookupIndirect(logical, run.physical, span);
  if (run.kind == TRunKind::zeros) {
    run.count = std::min(span, wanted);
    return run;
  }
  if (run.kind != TRunKind::mapped) return run;
  // Blocks that follow each other on the disk are one run.
  while (run.count < std::min(wanted, kMaxRunBlocks)) {
    uint64_t next = 0;
    if (lookupIndirect(logical + run.count, next, span) != TRunKind::mapped || next != run.physical + run.count) break;
    ++run.count;
  }
  return run;
}

// ---------------------------------------------------------------------------
// Data

const std::vector<uint8_t>& Text4Inode::inlineData() {
  if (!inlineLoaded_) {
    inlineLoaded_ = true;
    const uint64_t size = fileSize();
    inline_.assign(blockArea(), blockArea() + std::min<uint64_t>(size, kInodeBlockAreaSize));
    if (size > kInodeBlockAreaSize && hasInlineData()) {
      std::vector<uint8_t> rest;
      if (getAttribute(kXattrIndexSystem, "data", rest, size - kInodeBlockAreaSize))
        inline_.insert(inline_.end(), rest.begin(), rest.end());
    }
  }
  return inline_;
}

int64_t Text4Inode::readData(void* buffer, int64_t count, int64_t offset, bool* failed) {
  if (failed) *failed = false;
  const uint64_t size = fileSize();
  if (!buffer || count <= 0 || offset < 0 || static_cast<uint64_t>(offset) >= size) return 0;
  count = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(count), size - static_cast<uint64_t>(offset)));
  auto* out = static_cast<uint8_t*>(buffer);

  if (dataInInode()) {
    const std::vector<uint8_t>& data = inlineData();
    const int64_t have = std::max<int64_t>(0, static_cast<int64_t>(data.size()) - offset);
    const int64_t n = std::min(count, have);
    if (n > 0) std::memcpy(out, data.data() + offset, static_cast<size_t>(n));
    if (n < count) {
      logFmt(problemLevel, "inode %d: inline data ends at %d of %d bytes", inodeNumber, data.size(), size);
      if (failed) *failed = true;
    }
    return n;
  }

  const uint64_t bs = volume->blockSize();
  int64_t done = 0;
  while (done < count) {
    const uint64_t pos = static_cast<uint64_t>(offset + done);
    const uint64_t inBlock = pos % bs;
    const uint64_t wanted = (inBlock + static_cast<uint64_t>(count - done) + bs - 1) / bs;
    const TBlockRun run = mapBlocks(pos / bs, wanted);
    if (run.kind == TRunKind::failed) {
      if (failed) *failed = true;
      return done;
    }
    const int64_t piece = static_cast<int64_t>(std::min<uint64_t>(run.count * bs - inBlock, static_cast<uint64_t>(count - done)));
    if (run.kind == TRunKind::zeros) {
      std::memset(out + done, 0, static_cast<size_t>(piece));
    } else if (volume->zeroLackedFileData(out + done, static_cast<int64_t>(run.physical * bs + inBlock), piece)) {
      // A piece an image cut short lacks: zeros counted unread, and the
      // file's later pieces, which may lie before the cut, are read still.
    } else if (!volume->readBlockBytes(run.physical, static_cast<uint32_t>(inBlock), out + done, piece)) {
      // Keep what lies before the first unreadable block.
      int64_t good = 0;
      uint64_t block = run.physical;
      uint64_t at = inBlock;
      while (good < piece) {
        const int64_t n = std::min<int64_t>(static_cast<int64_t>(bs - at), piece - good);
        if (!volume->readBlockBytes(block, static_cast<uint32_t>(at), out + done + good, n)) break;
        good += n;
        ++block;
        at = 0;
      }
      // Of the block that failed, the sectors before the one that failed: an
      // image cut short ends inside a block, and what the medium still holds
      // of it is the file's as much as the blocks before it.
      const int64_t sector = volume->disk ? std::max<int64_t>(volume->disk->getBlockSize(), 1) : 0;
      while (sector > 0 && good < piece && at < bs) {
        const int64_t n = std::min<int64_t>({sector - static_cast<int64_t>(at) % sector,
                                             static_cast<int64_t>(bs - at), piece - good});
        if (!volume->readBlockBytes(block, static_cast<uint32_t>(at), out + done + good, n)) break;
        good += n;
        at += static_cast<uint64_t>(n);
      }
      logFmt(problemLevel, "inode %d: cannot read block %d", inodeNumber, block);
      if (failed) *failed = true;
      return done + good;
    }
    done += piece;
  }
  return done;
}

bool Text4Inode::getAttribute(uint8_t nameIndex, const std::string& name, std::vector<uint8_t>& value,
                              size_t maxValue) {
  value.clear();
  const size_t areaStart = 128u + fields.extraSize;
  if (raw_.size() > 128 && areaStart + 4 <= raw_.size() &&
      findInodeXattr(raw_.data() + areaStart, raw_.size() - areaStart, nameIndex, name, maxValue, value))
    return true;
  if (fields.fileAcl == 0 || !volume->isDataBlock(fields.fileAcl)) return false;
  std::vector<uint8_t> block(volume->blockSize());
  if (!volume->readBlockBytes(fields.fileAcl, 0, block.data(), static_cast<int64_t>(block.size()))) return false;
  return findBlockXattr(block.data(), block.size(), nameIndex, name, maxValue, value);
}

// ---------------------------------------------------------------------------
// Directory entries

bool Text4Inode::listEntriesOf(const uint8_t* data, size_t size, bool checkDots, std::vector<TListedEntry>& entries) {
  size_t pos = 0;
  for (int index = 0; pos < size; ++index) {
    TExtDirEntry e;
    if (!parseDirEntry(data, size, pos, e)) return false;
    if (checkDots && ((index == 0 && e.nameLen != 1) || (index == 1 && e.nameLen != 2))) return false;
    pos += e.recLen;
    if (e.nameLen == 0 || e.name == "." || e.name == ".." || e.name == std::string(1, '\0')) continue;
    bool folder = e.fileType == kDirEntryTypeDirectory;
    // Without the filetype feature (volumes of revision 0 and those made
    // with -O ^filetype) the type byte is the high byte of the name length,
    // 0 for every entry: only the entry's inode tells a folder. With it, a
    // type of 0 says "unknown" (entries written before the feature was
    // turned on), and the inode tells there too, as it does for the kernel.
    if ((!(volume->sb.featureIncompat & kIncompatFiletype) || e.fileType == 0) && e.inode != 0) {
      std::unique_ptr<Text4Inode> target = volume->getInode(e.inode);
      folder = target && target->isDirectory();
    }
    entries.push_back(TListedEntry{e.name, e.inode, folder});
  }
  return true;
}

namespace {
// Whether a folder's first block starts with its "." and ".." entries.
bool startsWithDots(const uint8_t* block, size_t size) {
  TExtDirEntry dot;
  TExtDirEntry dotdot;
  return parseDirEntry(block, size, 0, dot) && dot.name == "." &&
         parseDirEntry(block, size, dot.recLen, dotdot) && dotdot.name == "..";
}
}  // namespace

bool Text4Inode::listDirectory(std::vector<TListedEntry>& entries) {
  if (hasInlineData()) {
    // An inline folder: the parent's number, then entries in the rest of the
    // block area and in the "system.data" attribute.
    bool ok = listEntriesOf(blockArea() + 4, kInodeBlockAreaSize - 4, false, entries);
    std::vector<uint8_t> more;
    if (ok && getAttribute(kXattrIndexSystem, "data", more) && !more.empty())
      ok = listEntriesOf(more.data(), more.size(), false, entries);
    return ok;
  }
  const uint64_t bs = volume->blockSize();
  const uint64_t blocks = (fileSize() + bs - 1) / bs;
  // A folder has no more blocks than the part of the volume on its disk.
  uint64_t budget = volume->blockCount();
  if (volume->disk) budget = std::min<uint64_t>(budget, static_cast<uint64_t>(volume->disk->getSize()) / bs + 1);
  std::vector<uint8_t> block(bs);
  uint64_t logical = 0;
  // Each folder block holds whole entries: once the first block has shown
  // "." and "..", a damaged block loses only its own entries after the
  // damage, and the blocks after it are read on, as the kernel does.
  bool damaged = false;
  while (logical < blocks) {
    const TBlockRun run = mapBlocks(logical, blocks - logical);
    if (run.kind == TRunKind::failed) return false;
    if (run.kind == TRunKind::zeros) {
      logical += run.count;
      continue;
    }
    for (uint64_t i = 0; i < run.count; ++i) {
      if (budget-- == 0) {
        logFmt(problemLevel, "inode %d: the folder has more blocks than the volume", inodeNumber);
        return false;
      }
      if (!volume->readBlockBytes(run.physical + i, 0, block.data(), static_cast<int64_t>(bs))) {
        logFmt(problemLevel, "inode %d: cannot read folder block %d", inodeNumber, run.physical + i);
        return false;
      }
      // A damaged first block ends the listing (the entries before the
      // damage stay): the inode may be no folder at all.
      if (!listEntriesOf(block.data(), bs, logical + i == 0, entries)) {
        logFmt(problemLevel, "inode %d: damaged folder block %d", inodeNumber, logical + i);
        if (logical + i == 0 && !startsWithDots(block.data(), bs)) return false;
        damaged = true;
      }
    }
    logical += run.count;
  }
  return !damaged;
}

}  // namespace vantrel
