#include "fs/xfs/xfstypes.h"

#include <cstring>

#include "foundation/bytes.h"

namespace vantrel::xfs {

namespace {

constexpr uint32_t kSuperblockMagic = 0x58465342;  // "XFSB"
constexpr uint16_t kVersionMask = 0x000F;
constexpr uint16_t kFreeTag = 0xFFFF;
constexpr size_t kDirHeaderBytes = 16;
constexpr size_t kDirTailBytes = 8;

bool fail(std::string* why, const char* text) {
  if (why) *why = text;
  return false;
}

bool isPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

std::string TXFSSuperblock::labelText() const {
  size_t n = 0;
  while (n < label.size() && label[n] != '\0') ++n;
  return std::string(label.data(), n);
}

bool isVersion5Superblock(const uint8_t* p, size_t size) {
  return size >= 104 && GetBe32(p) == kSuperblockMagic && (GetBe16(p + 100) & kVersionMask) == 5;
}

bool parseSuperblock(const uint8_t* p, size_t size, TXFSSuperblock& out, std::string* why) {
  if (size < static_cast<size_t>(kSuperblockBytes)) return fail(why, "too short");
  if (GetBe32(p) != kSuperblockMagic) return fail(why, "no XFSB magic");
  TXFSSuperblock s;
  s.magic = GetBe32(p);
  s.blockSize = GetBe32(p + 4);
  if (s.blockSize < 512 || s.blockSize > 65536) return fail(why, "block size outside 512..65536");
  s.dataBlocks = GetBe64(p + 8);
  s.rtBlocks = GetBe64(p + 16);
  s.rtExtents = GetBe64(p + 24);
  std::memcpy(s.uuid.data(), p + 32, 16);
  s.logStart = GetBe64(p + 48);
  s.rootInode = GetBe64(p + 56);
  s.rbmInode = GetBe64(p + 64);
  s.rsumInode = GetBe64(p + 72);
  s.rtExtSize = GetBe32(p + 80);
  s.agBlocks = GetBe32(p + 84);
  s.agCount = GetBe32(p + 88);
  s.rbmBlocks = GetBe32(p + 92);
  s.logBlocks = GetBe32(p + 96);
  s.versionNum = GetBe16(p + 100);
  s.sectorSize = GetBe16(p + 102);
  s.inodeSize = GetBe16(p + 104);
  s.inodesPerBlock = GetBe16(p + 106);
  std::memcpy(s.label.data(), p + 108, 12);
  s.blockLog = p[120];
  s.sectorLog = p[121];
  s.inodeLog = p[122];
  s.inopbLog = p[123];
  s.agBlockLog = p[124];
  s.rtExtLog = p[125];
  s.inProgress = p[126];
  s.imaxPct = p[127];
  s.inodeCount = GetBe64(p + 128);
  s.freeInodes = GetBe64(p + 136);
  s.freeDataBlocks = GetBe64(p + 144);
  s.freeRtExtents = GetBe64(p + 152);
  s.userQuotaInode = GetBe64(p + 160);
  s.groupQuotaInode = GetBe64(p + 168);
  s.quotaFlags = GetBe16(p + 176);
  s.flags = p[178];
  s.sharedVn = p[179];
  s.inodeAlignment = GetBe32(p + 180);
  s.stripeUnit = GetBe32(p + 184);
  s.stripeWidth = GetBe32(p + 188);
  s.dirBlockLog = p[192];
  s.logSectorLog = p[193];
  s.logSectorSize = GetBe16(p + 194);
  s.logStripeUnit = GetBe32(p + 196);
  s.features2 = GetBe32(p + 200);
  s.badFeatures2 = GetBe32(p + 204);
  std::memcpy(s.raw.data(), p, kSuperblockBytes);

  // Version 5 keeps checksums and self-describing headers in every block:
  // another layout of inodes and directories.
  const unsigned version = s.versionNum & kVersionMask;
  if (version == 5) return fail(why, "version 5 (CRC) file system");
  if (version < 1 || version > 4) return fail(why, "unknown version");
  if (s.inodeSize == 0 || s.blockSize / s.inodeSize != s.inodesPerBlock) return fail(why, "inodes per block");
  // The logarithms drive every shift: they must describe the sizes, and a
  // stray byte must not become a shift wider than the word.
  if (s.blockLog >= 32 || s.inodeLog >= 32 || s.inopbLog >= 32) return fail(why, "size logarithms");
  if ((uint64_t{1} << s.blockLog) != s.blockSize) return fail(why, "block log");
  if (s.inodeSize < 256 || !isPowerOfTwo(s.inodeSize) || (1u << s.inodeLog) != s.inodeSize)
    return fail(why, "inode size");
  if ((1u << s.inopbLog) != s.inodesPerBlock) return fail(why, "inodes per block log");
  if (s.agBlocks == 0 || s.agCount == 0 || s.agBlockLog > 32 || (uint64_t{1} << s.agBlockLog) < s.agBlocks)
    return fail(why, "allocation group geometry");
  if (s.dirBlockLog > 8 || s.dirBlockSize() > 65536) return fail(why, "directory block size");
  if (s.dataBlocks == 0 || s.dataBlocks > (uint64_t{1} << 62) / s.blockSize) return fail(why, "data block count");
  out = s;
  return true;
}

TXFSInodeCore parseCore(const uint8_t* p) {
  TXFSInodeCore c;
  c.magic = {static_cast<char>(p[0]), static_cast<char>(p[1])};
  c.mode = GetBe16(p + 2);
  c.version = p[4];
  c.format = p[5];
  c.linksV1 = GetBe16(p + 6);
  c.uid = GetBe32(p + 8);
  c.gid = GetBe32(p + 12);
  c.links = GetBe32(p + 16);
  c.projectId = GetBe16(p + 20);
  c.flushCounter = GetBe16(p + 30);
  c.atime = GetBe32(p + 32);
  c.atimeNs = GetBe32(p + 36);
  c.mtime = GetBe32(p + 40);
  c.mtimeNs = GetBe32(p + 44);
  c.ctime = GetBe32(p + 48);
  c.ctimeNs = GetBe32(p + 52);
  c.size = static_cast<int64_t>(GetBe64(p + 56));
  c.blocks = GetBe64(p + 64);
  c.extentSizeHint = GetBe32(p + 72);
  c.extentCount = GetBe32(p + 76);
  c.attrExtentCount = GetBe16(p + 80);
  c.forkOffset = p[82];
  c.attrFormat = p[83];
  c.dmEventMask = GetBe32(p + 84);
  c.dmState = GetBe16(p + 88);
  c.flags = GetBe16(p + 90);
  c.generation = GetBe32(p + 92);
  c.nextUnlinked = GetBe32(p + 96);
  return c;
}

xfs_extent_t xfsUnpackExtent(uint64_t first, uint64_t second) {
  xfs_extent_t e;
  e.unwritten = (first >> 63) != 0;
  e.fileOffset = (first >> 9) & xfsMask(54);
  e.startBlock = ((first & xfsMask(9)) << 43) | (second >> 21);
  e.blockCount = second & xfsMask(21);
  return e;
}

xfs_extent_t xfsUnpackExtent(const uint8_t* p) { return xfsUnpackExtent(GetBe64(p), GetBe64(p + 8)); }

uint32_t TXFSGeometry::inodeToAgNumber(uint64_t ino) const {
  return agInodeBits() >= 64 ? 0 : static_cast<uint32_t>(ino >> agInodeBits());
}

uint64_t TXFSGeometry::makeInodeNumber(uint64_t agno, uint64_t agbno, uint64_t index) const {
  return (agno << agInodeBits()) | (agbno << sb.inopbLog) | index;
}

bool TXFSGeometry::fsbToBlock(uint64_t fsbno, uint64_t& block) const {
  const uint64_t agno = blockToAgNumber(fsbno);
  const uint64_t agbno = blockToAgBlock(fsbno);
  if (agno >= sb.agCount || agbno >= sb.agBlocks) return false;
  block = agno * sb.agBlocks + agbno;
  return true;
}

bool TXFSGeometry::inodePosition(uint64_t ino, uint64_t& position) const {
  const uint64_t agno = inodeToAgNumber(ino);
  const uint64_t agbno = inodeToAgBlock(ino);
  if ((agInodeBits() < 64 && (ino >> agInodeBits()) >= sb.agCount) || agno >= sb.agCount || agbno >= sb.agBlocks)
    return false;
  position = (agno * sb.agBlocks + agbno) * sb.blockSize + inodeToIndex(ino) * sb.inodeSize;
  return true;
}

uint64_t TXFSGeometry::positionToInodeNumber(uint64_t position) const {
  const uint64_t block = position / sb.blockSize;
  const uint64_t index = (position % sb.blockSize) / sb.inodeSize;
  return makeInodeNumber(block / sb.agBlocks, block % sb.agBlocks, index);
}

uint32_t xfsDataEntrySize(uint32_t nameLength, bool fileType) {
  // Inode number, name length, name, file type, tag; rounded up to 8.
  const uint32_t raw = 8 + 1 + nameLength + (fileType ? 1 : 0) + 2;
  return (raw + 7) & ~7u;
}

uint64_t xfsSwapInodeNumber(const uint8_t* p, int width) { return width == 4 ? GetBe32(p) : GetBe64(p); }

bool isValidEntryName(const uint8_t* name, uint32_t length) {
  if (length == 0 || name[0] == 0xFF) return false;
  return std::memchr(name, 0, length) == nullptr;
}

bool parseShortForm(const uint8_t* p, size_t size, bool fileType, uint64_t& parent,
                    std::vector<TShortFormEntry>& entries) {
  entries.clear();
  if (size < 2) return false;
  const unsigned count = p[0];
  const int width = p[1] != 0 ? 8 : 4;
  size_t pos = 2;
  if (pos + width > size) return false;
  parent = xfsSwapInodeNumber(p + pos, width);
  pos += width;
  for (unsigned i = 0; i < count; ++i) {
    if (pos + 3 > size) return false;
    const uint32_t length = p[pos];
    pos += 3;  // name length and the offset tag
    const size_t need = length + (fileType ? 1 : 0) + width;
    if (pos + need > size || !isValidEntryName(p + pos, length)) return false;
    TShortFormEntry e;
    e.name.assign(reinterpret_cast<const char*>(p + pos), length);
    pos += length + (fileType ? 1 : 0);
    e.inode = xfsSwapInodeNumber(p + pos, width);
    pos += width;
    entries.push_back(std::move(e));
  }
  return true;
}

bool isDirBlockMagic(const uint8_t* p) { return std::memcmp(p, "XD2B", 4) == 0 || std::memcmp(p, "XD2D", 4) == 0; }

namespace {

// The names still readable in an unused region [start, end): the first
// deleted entry lost the high half of its inode number to the region's
// header; an entry merged into the region after it keeps its number whole,
// unless it had been a region of its own first (its old header is still
// there).
void deletedEntries(const uint8_t* p, size_t start, size_t end, bool fileType, std::vector<TDirEntryData>& out) {
  for (size_t q = start; q + 16 <= end;) {
    const uint32_t length = p[q + 8];
    const uint32_t size = xfsDataEntrySize(length, fileType);
    if (length == 0 || q + size > end || !isValidEntryName(p + q + 9, length)) return;
    // Each entry ends with its own offset, or, where it once ended a free
    // region, with that region's start: an offset from the region's start
    // up to the entry. Anything else is no entry (a directory block read
    // past its end into other data).
    const uint16_t tag = GetBe16(p + q + size - 2);
    if (tag < start || tag > q || tag % 8 != 0) return;
    TDirEntryData e;
    e.name.assign(reinterpret_cast<const char*>(p + q + 9), length);
    e.highHalfLost = GetBe16(p + q) == kFreeTag;
    e.inode = e.highHalfLost ? GetBe64(p + q) & 0xFFFFFFFFu : GetBe64(p + q);
    e.offset = static_cast<uint32_t>(q);
    e.deleted = true;
    out.push_back(std::move(e));
    q += size;
  }
}

}  // namespace

bool parseDirBlock(const uint8_t* p, size_t size, bool fileType, std::vector<TDirEntryData>& out) {
  if (size < kDirHeaderBytes + kDirTailBytes || !isDirBlockMagic(p)) return false;
  size_t end = size;
  bool tailDamaged = false;
  if (std::memcmp(p, "XD2B", 4) == 0) {
    // A single-block directory: leaf entries and the tail follow the data.
    const uint64_t leaves = GetBe32(p + size - kDirTailBytes);
    const uint64_t tailStart = size - kDirTailBytes;
    // A tail that cannot be one is damage, or the block was found on the
    // disk by its first piece and the rest lies elsewhere (a directory block
    // larger than a volume block the writer split): the entries still run
    // from the start, so they are read up to the first thing that cannot
    // be one.
    if (leaves * 8 > tailStart - kDirHeaderBytes)
      tailDamaged = true;
    else
      end = static_cast<size_t>(tailStart - leaves * 8);
  }
  size_t pos = kDirHeaderBytes;
  while (pos + 4 <= end) {
    if (GetBe16(p + pos) == kFreeTag) {
      const size_t length = GetBe16(p + pos + 2);
      // A region that cannot be one ends the block; each step moves on by its length.
      if (length < 8 || length % 8 != 0 || pos + length > end) return false;
      deletedEntries(p, pos, pos + length, fileType, out);
      pos += length;
      continue;
    }
    if (pos + 16 > end) return false;
    const uint32_t length = p[pos + 8];
    const uint32_t entrySize = xfsDataEntrySize(length, fileType);
    // A live entry ends with its own offset in the block.
    if (length == 0 || pos + entrySize > end || !isValidEntryName(p + pos + 9, length) ||
        GetBe16(p + pos + entrySize - 2) != pos)
      return false;
    TDirEntryData e;
    e.name.assign(reinterpret_cast<const char*>(p + pos + 9), length);
    e.inode = GetBe64(p + pos);
    e.offset = static_cast<uint32_t>(pos);
    out.push_back(std::move(e));
    pos += entrySize;
  }
  return !tailDamaged;
}

}  // namespace vantrel::xfs
