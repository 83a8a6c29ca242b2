/*
 * Decodes ext2, ext3 and ext4 records from byte buffers into plain structs and verifies the
 * checksums of inodes and extent blocks. The superblock comes first: its parse settles the block
 * size, group count, descriptor size and checksum seed that the other functions take as arguments.
 * The checksum functions start from that seed, mix in the inode number and generation, and then
 * run over the record's own bytes. Two attribute lookups share one walk and differ only in where
 * entries start and what value offsets count from. Apart from the verification switch there is no
 * shared mutable state.
 */
#include "fs/ext/extformat.h"

#include <algorithm>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/format.h"
#include "fs/ext/extcrc32c.h"

namespace vantrel::ext {

// Consulted while a superblock is parsed, which fixes the outcome in inodeChecksums. Changing it
// later leaves superblocks already parsed as they are, and inodeChecksumFits itself does not look
// at it.
bool gVerifyMetadataChecksums = true;

namespace {

// Divides base out as often as it goes: 9 with base 3 ends at 1 and passes, 15 ends at 5 and
// fails. The first test also keeps out 0, on which the loop would never end.
bool isPowerOf(uint32_t n, uint32_t base) {
  if (n < base) return false;
  while (n % base == 0) n /= base;
  return n == 1;
}

struct TFeatureName {
  uint32_t bit;
  const char* text;
};

// Follows the order of the table, so a table must be sorted by bit to give names in bit order. A
// set bit with no entry adds nothing to the text.
std::string featureNames(uint32_t set, const TFeatureName* names, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i)
    if (set & names[i].bit) text += names[i].text;
  return text;
}

}  // namespace

// Works on a local copy and assigns sb only after the last check, so a refused superblock leaves
// the caller's sb untouched. On success why is empty.
bool parseSuperblock(const uint8_t* p, size_t size, TExtSuperblock& sb, std::string& why) {
  why.clear();
  if (!p || size < static_cast<size_t>(kSuperblockSize)) {
    why = "superblock too short";
    return false;
  }
  TExtSuperblock s;
  s.inodesCount = Get32(p + 0);
  s.blocksCount = Get32(p + 4);
  s.freeBlocksCount = Get32(p + 12);
  s.freeInodesCount = Get32(p + 16);
  s.firstDataBlock = Get32(p + 20);
  s.logBlockSize = Get32(p + 24);
  s.logClusterSize = Get32(p + 28);
  s.blocksPerGroup = Get32(p + 32);
  s.clustersPerGroup = Get32(p + 36);
  s.inodesPerGroup = Get32(p + 40);
  s.magic = Get16(p + 56);
  s.minorRevision = Get16(p + 62);
  s.revision = Get32(p + 76);
  // Revision 0 has fixed 128-byte inodes, the first free for files being
  // 11; its superblock's fields there are not defined (volumes of the
  // 1990s hold 0 in them) and the kernel does not read them.
  s.firstInode = 11;
  s.inodeSize = 128;
  if (s.revision >= 1) {
    s.firstInode = Get32(p + 84);
    s.inodeSize = Get16(p + 88);
    s.blockGroupNr = Get16(p + 90);
    s.featureCompat = Get32(p + 92);
    s.featureIncompat = Get32(p + 96);
    s.featureRoCompat = Get32(p + 100);
    s.descSizeField = Get16(p + 254);
    s.reservedGdtBlocks = Get16(p + 206);
    s.firstMetaBg = Get32(p + 260);
    s.backupGroups[0] = Get32(p + 588);
    s.backupGroups[1] = Get32(p + 592);
  }
  s.creatorOs = Get32(p + 72);
  s.checksumType = p[373];
  s.journalInode = Get32(p + 224);
  s.journalDevice = Get32(p + 228);
  s.lastOrphan = Get32(p + 232);
  // Must come after the feature words are read. Revision 0 leaves them 0, so such a volume never
  // takes the high halves.
  if (s.has64Bit()) {
    // The counts' high halves belong to 64-bit volumes only; elsewhere the
    // bytes may hold anything.
    s.blocksCount |= static_cast<uint64_t>(Get32(p + 336)) << 32;
    s.freeBlocksCount |= static_cast<uint64_t>(Get32(p + 344)) << 32;
  }

  if (s.magic != kSuperMagic) {
    why = "not an ext4/3 superblock!";
    return false;
  }
  if (s.revision >= 2) {
    why = "major revision not supported!";
    return false;
  }
  if (s.logBlockSize > kMaxLogBlockSize) {
    why = "we think there's a problem with blocksize";
    return false;
  }
  // The limit just checked keeps this shift in range: 0 gives 1024 bytes and 6 gives 65536.
  s.blockSize = 1024u << s.logBlockSize;
  // A bigalloc volume allocates clusters of 2^n blocks: its bitmaps, and so
  // the limits of a group, count clusters.
  uint32_t perGroup = s.blocksPerGroup;
  if (s.bigalloc()) {
    if (s.logClusterSize < s.logBlockSize || s.logClusterSize - s.logBlockSize > kMaxClusterShift) {
      why = "we think there's a problem with the cluster size";
      return false;
    }
    s.clusterShift = s.logClusterSize - s.logBlockSize;
    perGroup = s.clustersPerGroup;
    // Both per-group fields must describe the same group: 4 KiB blocks with 64 KiB clusters give a
    // shift of 4, so 32768 clusters need blocksPerGroup to be 524288. The cast comes before the
    // shift because clustersPerGroup has not been limited yet and could overflow 32 bits.
    if (static_cast<uint64_t>(perGroup) << s.clusterShift != s.blocksPerGroup) {
      why = "we think there's a problem with blocksPerGroup";
      return false;
    }
  }
  // Besides limiting the bitmap, the lower bound keeps blocksPerGroup from being 0, which the
  // division for the group count relies on.
  if (perGroup > kMaxBlocksPerGroup || perGroup < kMinBlocksPerGroup) {
    why = "we think there's a problem with blocksPerGroup";
    return false;
  }
  if (s.inodesPerGroup > kMaxInodesPerGroup || s.inodesPerGroup == 0) {
    why = "we think there's a problem with inodesPerGroup";
    return false;
  }
  if (s.featureIncompat & kIncompatCompression) {
    why = "disk compression not supported!";
    return false;
  }
  // The family's rule: a power of two from 128 bytes up to the block size
  // (mke2fs -I makes 512- and 1024-byte inodes).
  if (s.inodeSize < 128 || (s.inodeSize & (s.inodeSize - 1)) != 0 || s.inodeSize > s.blockSize) {
    why = "inode size should be a power of 2 and >= 128";
    return false;
  }
  // Keeps the subtraction in the group count from wrapping below 0.
  if (s.firstDataBlock >= s.blocksCount) {
    why = "first data block beyond the volume";
    return false;
  }
  // Rounds up, since the last group may be short: 100000 blocks from block 0 at 32768 per group
  // make 4 groups.
  const uint64_t groups = (s.blocksCount - s.firstDataBlock + s.blocksPerGroup - 1) / s.blocksPerGroup;
  if (groups == 0 || groups > 0xFFFFFFFFull) {
    why = "impossible number of block groups";
    return false;
  }
  s.groupCount = static_cast<uint32_t>(groups);
  if (s.has64Bit()) {
    // A 64-bit volume names its descriptor size: 64 bytes or more.
    s.descriptorSize = s.descSizeField;
    // parseGroupDesc reads the high halves from 64 bytes up, so a smaller size is refused here.
    // Volumes without the 64-bit feature keep the default of 32, whatever their size field holds.
    if (s.descriptorSize < 64 || s.descriptorSize > 1024 || (s.descriptorSize & (s.descriptorSize - 1)) != 0 || s.descriptorSize > s.blockSize) {
      why = "impossible group descriptor size";
      return false;
    }
  }
  if (s.descriptorTableBytes() > static_cast<uint64_t>(kMaxDescriptorTableBytes)) {
    why = "group descriptor table too large";
    return false;
  }
  // Without meta groups the whole table lies in the group of its superblock.
  if (!s.hasMetaBg() && s.descriptorTableBlocks() + 1 > s.blocksPerGroup) {
    why = "group descriptor table larger than its block group";
    return false;
  }
  // When any of these conditions fails, inodeChecksums stays false and checksumSeed stays 0, so
  // the seed means something only while the flag is set.
  if (gVerifyMetadataChecksums && s.revision >= 1 && (s.featureRoCompat & kRoCompatMetadataCsum) &&
      s.checksumType == 1 && s.creatorOs == 0) {
    s.inodeChecksums = true;
    s.checksumSeed = (s.featureIncompat & kIncompatCsumSeed) ? Get32(p + 624) : crc32c(~0u, p + 104, 16);
  }
  sb = s;
  return true;
}

bool freeCountsFit(const TExtSuperblock& sb) {
  return sb.freeInodesCount <= sb.inodesCount && sb.freeBlocksCount <= sb.blocksCount;
}

// The order of the tests matters. Group 0 is answered first, so an unused backup slot of 0 can
// match no group, and sparse_super2 overrides the older rule. Under plain sparse_super the copies
// lie in groups 0, 1, 3, 5, 7, 9, 25, 27, 49 and so on; without either feature every group has
// one.
bool groupHasSuperblock(const TExtSuperblock& sb, uint32_t g) {
  if (g == 0) return true;
  if (sb.sparseSuper2()) return g == sb.backupGroups[0] || g == sb.backupGroups[1];
  if (!sb.sparseSuper() || g == 1) return true;
  return isPowerOf(g, 3) || isPowerOf(g, 5) || isPowerOf(g, 7);
}

std::string roCompatFeatureNames(uint32_t set) {
  static const TFeatureName names[] = {
      {0x1, "Sparse Superblock, "},
      {0x2, ",Large file support/64-bit file size, "},
      {0x4, "Binary tree sorted directory files, "},
  };
  return featureNames(set, names, std::size(names));
}

std::string incompatFeatureNames(uint32_t set) {
  static const TFeatureName names[] = {
      {0x1, "Disk/File compression is used, "}, {0x2, "FILETYPE on, "},      {0x4, "Needs Recevery is on, "},
      {0x8, "JOURNAL_DEV on, "},                {0x10, "META_BG is on, "},   {0x40, "EXTENTS on, "},
      {0x80, "64BIT on, "},                     {0x100, "MMP on, "},         {0x200, "FLEX_BG on, "},
      {0x400, "EA_INODE on, "},                 {0x1000, "DIRDATA on, "},    {0x2000, "BG_USE_META_CSUM on, "},
      {0x4000, "LARGEDIR on, "},                {0x8000, "INLINEDATA on, "},
  };
  return featureNames(set, names, std::size(names));
}

// Reads 30 bytes of a short descriptor and up to byte 52 of a long one, without testing p. The
// high halves are joined on top of the low ones: a free block count of 5 with a high half of 1
// becomes 65541.
TExtGroupDesc parseGroupDesc(const uint8_t* p, uint32_t descriptorSize) {
  TExtGroupDesc d;
  d.blockBitmap = Get32(p + 0);
  d.inodeBitmap = Get32(p + 4);
  d.inodeTable = Get32(p + 8);
  d.freeBlocks = Get16(p + 12);
  d.freeInodes = Get16(p + 14);
  d.usedDirs = Get16(p + 16);
  d.flags = Get16(p + 18);
  d.itableUnused = Get16(p + 28);
  if (descriptorSize >= 64) {
    d.itableUnused |= static_cast<uint32_t>(Get16(p + 50)) << 16;
    d.blockBitmap |= static_cast<uint64_t>(Get32(p + 32)) << 32;
    d.inodeBitmap |= static_cast<uint64_t>(Get32(p + 36)) << 32;
    d.inodeTable |= static_cast<uint64_t>(Get32(p + 40)) << 32;
    d.freeBlocks |= static_cast<uint32_t>(Get16(p + 44)) << 16;
    d.freeInodes |= static_cast<uint32_t>(Get16(p + 46)) << 16;
    d.usedDirs |= static_cast<uint32_t>(Get16(p + 48)) << 16;
  }
  return d;
}

TExtInodeFields parseInode(const uint8_t* p, size_t size) {
  TExtInodeFields f;
  // A missing or short buffer yields all fields 0 rather than an error, so a caller cannot tell it
  // from an inode of zeros by the result alone.
  if (!p || size < 128) return f;
  f.mode = Get16(p + 0);
  f.uid = Get16(p + 2);
  f.sizeLow = Get32(p + 4);
  f.atime = Get32(p + 8);
  f.ctime = Get32(p + 12);
  f.mtime = Get32(p + 16);
  f.dtime = Get32(p + 20);
  f.gid = Get16(p + 24);
  f.linksCount = Get16(p + 26);
  f.flags = Get32(p + 32);
  // The high part has only 16 bits, which makes this a 48-bit count; the attribute block number
  // below is built the same way.
  f.blocks = Get32(p + 28) | (static_cast<uint64_t>(Get16(p + 116)) << 32);
  f.fileAcl = Get32(p + 104) | (static_cast<uint64_t>(Get16(p + 118)) << 32);
  f.sizeHigh = Get32(p + 108);
  // A 128-byte inode has no such field; extraSize then stays 0 and so do the three extra times.
  if (size >= 130) f.extraSize = Get16(p + 128);
  // Each extra field counts only where the inode's extra size covers it.
  auto extra = [&](size_t at) -> uint32_t { return 128u + f.extraSize >= at + 4 && size >= at + 4 ? Get32(p + at) : 0; };
  // With an extra size of 28 the covered part ends at 156, and all three fields are read. With 4
  // it ends at 132, short of the 136 this one needs, and the result is 0.
  f.ctimeExtra = extra(0x84);
  f.mtimeExtra = extra(0x88);
  f.atimeExtra = extra(0x8C);
  return f;
}

namespace {
constexpr size_t kChecksumLowAt = 124;   // l_i_checksum_lo, in the Linux fields at 116
constexpr size_t kChecksumHighAt = 130;  // i_checksum_hi, the first field past the extra size
}  // namespace

// The size test comes first, so the extra size at 128 is read only from an inode long enough to
// hold it. An extra size of 4 is the least that covers the high half.
bool inodeChecksumHasHigh(const uint8_t* p, size_t size) {
  return size >= kChecksumHighAt + 2 && 128u + Get16(p + 128) >= kChecksumHighAt + 2;
}

// Feeds two zero bytes in place of each stored half, so the result does not depend on the checksum
// already there and serves for checking and for writing alike. A 256-byte inode with both halves
// goes in as 124 + 2 + 4 + 2 + 124 bytes. Returns 0 for a null or short buffer.
uint32_t inodeChecksum(const uint8_t* p, size_t size, uint32_t inodeNumber, uint32_t seed) {
  if (!p || size < 128) return 0;
  uint8_t number[8];
  Put32(number, inodeNumber);
  std::memcpy(number + 4, p + 100, 4);  // the generation
  const uint8_t zeros[2] = {0, 0};
  uint32_t c = crc32c(seed, number, sizeof number);
  c = crc32c(c, p, kChecksumLowAt);
  c = crc32c(c, zeros, 2);
  // Without a high half the bytes at 130 are ordinary content and are summed as they stand.
  if (!inodeChecksumHasHigh(p, size)) return crc32c(c, p + kChecksumLowAt + 2, size - kChecksumLowAt - 2);
  c = crc32c(c, p + kChecksumLowAt + 2, kChecksumHighAt - kChecksumLowAt - 2);
  c = crc32c(c, zeros, 2);
  return crc32c(c, p + kChecksumHighAt + 2, size - kChecksumHighAt - 2);
}

bool inodeChecksumFits(const uint8_t* p, size_t size, uint32_t inodeNumber, uint32_t seed) {
  if (!p || size < 128) return false;
  if (std::all_of(p, p + size, [](uint8_t b) { return b == 0; })) return true;
  const uint32_t c = inodeChecksum(p, size, inodeNumber, seed);
  // Only 16 bits are stored here, so the upper half of the computed value is dropped before
  // comparing.
  if (!inodeChecksumHasHigh(p, size)) return (c & 0xFFFF) == Get16(p + kChecksumLowAt);
  return c == (static_cast<uint32_t>(Get16(p + kChecksumLowAt)) | static_cast<uint32_t>(Get16(p + kChecksumHighAt)) << 16);
}

bool extentBlockChecksumFits(const uint8_t* block, size_t blockBytes, uint32_t inodeNumber, uint32_t generation,
                             uint32_t seed) {
  if (!block || blockBytes < 16) return false;
  // The position follows from the node's capacity, not from the entries in use. In a 4096-byte
  // block a maximum of 340 puts the checksum at 4092, where it just fits; 341 would put it at 4104
  // and is refused below.
  const size_t tail = 12 + 12 * static_cast<size_t>(Get16(block + 4));  // after eh_max entries
  if (tail + 4 > blockBytes) return false;
  uint8_t number[8];
  Put32(number, inodeNumber);
  Put32(number + 4, generation);
  return crc32c(crc32c(seed, number, sizeof number), block, tail) == Get32(block + tail);
}

// Returns the fields as stored; comparing magic with kExtentMagic and entries with the node's
// capacity is left to the caller.
TExtentHeader parseExtentHeader(const uint8_t* p) {
  return TExtentHeader{Get16(p), Get16(p + 2), Get16(p + 4), Get16(p + 6)};
}

TExtentIndex parseExtentIndex(const uint8_t* p) {
  return TExtentIndex{Get32(p), Get32(p + 4) | (static_cast<uint64_t>(Get16(p + 8)) << 32)};
}

// A length above 32768 marks blocks that are allocated but unwritten: 32768 itself is a written
// extent of full length, while 32769 is an unwritten one of 1 block. The high part of the physical
// block precedes the low part here, the reverse of an index entry.
TExtentLeaf parseExtentLeaf(const uint8_t* p) {
  TExtentLeaf e;
  e.firstLogical = Get32(p);
  const uint16_t len = Get16(p + 4);
  e.unwritten = len > kExtentInitMaxLen;
  e.length = e.unwritten ? len - kExtentInitMaxLen : len;
  e.physical = (static_cast<uint64_t>(Get16(p + 6)) << 32) | Get32(p + 8);
  return e;
}

// Leaves out untouched on failure. A record length is at least 8 on success, so a caller that
// advances pos by recLen always moves on. An entry with inode 0 is returned like any other.
bool parseDirEntry(const uint8_t* block, size_t blockBytes, size_t pos, TExtDirEntry& out) {
  if (pos + 8 > blockBytes) return false;
  const uint8_t* p = block + pos;
  uint32_t recLen = Get16(p + 4);
  // The 16-bit field cannot hold 65536. In a block of exactly that size, such a record passes the
  // next test only at pos 0.
  if (blockBytes >= 65536 && (recLen == 0 || recLen == 65535)) recLen = 65536;
  if (recLen < 8 || pos + recLen > blockBytes) return false;
  const uint8_t nameLen = p[6];
  if (8u + nameLen > recLen) return false;
  out.inode = Get32(p);
  out.recLen = recLen;
  out.nameLen = nameLen;
  out.fileType = p[7];
  out.name.assign(reinterpret_cast<const char*>(p + 8), nameLen);
  return true;
}

namespace {

// Walks the entries from entriesStart up to the area's end; value offsets
// count from valueBase. Both are offsets inside the area.
bool findXattr(const uint8_t* area, size_t areaSize, size_t entriesStart, size_t valueBase, uint8_t nameIndex,
               const std::string& name, size_t maxValue, std::vector<uint8_t>& value) {
  size_t pos = entriesStart;
  // Each entry takes at least 16 bytes, so the walk ends within the area.
  while (pos + 16 <= areaSize) {
    const uint8_t* e = area + pos;
    if (Get32(e) == 0) break;  // the end of the entries
    const uint8_t nameLen = e[0];
    // Entries are padded to multiples of 4: a name of 4 bytes takes 20 in all, one of 5 takes 24.
    const size_t entryLen = (16u + nameLen + 3u) & ~size_t{3};
    if (pos + 16 + nameLen > areaSize) break;
    const uint16_t valueOffset = Get16(e + 2);
    const uint32_t valueInode = Get32(e + 4);
    const uint32_t valueSize = Get32(e + 8);
    if (e[1] == nameIndex && nameLen == name.size() && name.compare(0, nameLen, reinterpret_cast<const char*>(e + 16), nameLen) == 0) {
      if (valueInode != 0) return false;  // a value in an inode of its own is not read
      const size_t from = valueBase + valueOffset;
      // The size is tested first so that the subtraction cannot wrap. In an area of 100 bytes a
      // value of 20 may start at 80 at the latest. The whole value must fit even when maxValue
      // cuts the copy short.
      if (valueSize > areaSize || from > areaSize - valueSize) return false;
      const size_t n = std::min<size_t>(valueSize, maxValue);
      value.assign(area + from, area + from + n);
      return true;
    }
    pos += entryLen;
  }
  return false;
}

}  // namespace

bool findInodeXattr(const uint8_t* area, size_t areaSize, uint8_t nameIndex, const std::string& name,
                    size_t maxValue, std::vector<uint8_t>& value) {
  // Cleared before any test, so a failed search leaves no earlier value behind. An attribute with
  // an empty value also leaves it empty, and only the result tells the two apart.
  value.clear();
  if (!area || areaSize < 4 || Get32(area) != kXattrMagic) return false;
  return findXattr(area, areaSize, 4, 4, nameIndex, name, maxValue, value);
}

bool findBlockXattr(const uint8_t* block, size_t blockSize, uint8_t nameIndex, const std::string& name,
                    size_t maxValue, std::vector<uint8_t>& value) {
  value.clear();
  if (!block || blockSize < 32 || Get32(block) != kXattrMagic) return false;
  return findXattr(block, blockSize, 32, 0, nameIndex, name, maxValue, value);
}

std::string modeAttributesText(uint32_t mode, uint32_t uid, uint32_t gid, uint64_t aclValue) {
  std::string t = Format("UID=%d GID=%d, (ACL=%d)", uid, gid, aclValue);
  auto add = [&t](const char* word) { t += std::string(", ") + word; };
  // Compared as a whole, because the types share bits: a socket's 0xC000 contains those of a
  // regular file and of a directory. An unknown type adds no word.
  switch (mode & kModeTypeMask) {
    case kModeSocket: add("socket"); break;
    case kModeSymlink: add("symbolic link"); break;
    case kModeRegular: add("regular file"); break;
    case kModeBlockDevice: add("block device"); break;
    case kModeDirectory: add("directory"); break;
    case kModeCharDevice: add("character device"); break;
    case kModeFifo: add("fifo"); break;
    default: break;
  }
  if (mode & 0x800) add("user id set");
  if (mode & 0x400) add("group id set");
  if (mode & 0x200) add("sticky bit set");
  struct TWho {
    uint32_t mask, r, w, x;
    const char* head;
  };
  static const TWho who[] = {{0x1C0, 0x100, 0x80, 0x40, "user may: "},
                             {0x38, 0x20, 0x10, 0x8, "group may: "},
                             {0x7, 0x4, 0x2, 0x1, "other may: "}};
  for (const TWho& w : who) {
    // A class without permissions is left out altogether. Mode 0x81A4 gives ", regular file, user
    // may: , read, write, group may: , read, other may: , read" after the owner part, the comma
    // after each colon coming from add.
    if (!(mode & w.mask)) continue;
    add(w.head);
    if (mode & w.r) add("read");
    if (mode & w.w) add("write");
    if (mode & w.x) add("execute");
  }
  return t;
}

}  // namespace vantrel::ext
