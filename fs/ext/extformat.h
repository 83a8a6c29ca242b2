// The on-disk records of ext2, ext3 and ext4 as the ext reader uses them:
// the superblock with its geometry, the group descriptor, the inode, the
// extent-tree node, the directory entry and the extended-attribute areas.
// Pure functions over byte buffers; each parse checks every field it takes
// and refuses the record on the first impossible value, so nothing that
// uses a parsed record checks it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::ext {

inline constexpr uint16_t kSuperMagic = 0xEF53;
inline constexpr int64_t kSuperblockOffset = 1024;
inline constexpr int32_t kSuperblockSize = 1024;
inline constexpr uint32_t kRootInode = 2;

// Feature bits.
inline constexpr uint32_t kRoCompatSparseSuper = 0x1;
inline constexpr uint32_t kCompatHasJournal = 0x4;
// Backups only in the (at most two) groups the superblock names.
inline constexpr uint32_t kCompatSparseSuper2 = 0x200;
inline constexpr uint32_t kRoCompatGdtCsum = 0x10;
inline constexpr uint32_t kRoCompatBigalloc = 0x200;
// Every inode, group descriptor, bitmap and tree block carries a CRC-32C.
inline constexpr uint32_t kRoCompatMetadataCsum = 0x400;
inline constexpr uint32_t kIncompatCompression = 0x1;
inline constexpr uint32_t kIncompatFiletype = 0x2;
inline constexpr uint32_t kIncompatMetaBg = 0x10;
inline constexpr uint32_t kIncompatExtents = 0x40;
inline constexpr uint32_t kIncompat64Bit = 0x80;
// The checksum seed is kept in the superblock instead of being derived from
// the UUID (which may then change without rewriting every checksum).
inline constexpr uint32_t kIncompatCsumSeed = 0x2000;
inline constexpr uint32_t kIncompatLargeDir = 0x4000;
inline constexpr uint32_t kIncompatInlineData = 0x8000;

// Inode flags.
// The data (and a folder's names, a link's target) are encrypted under a
// key the volume does not hold.
inline constexpr uint32_t kInodeFlagEncrypt = 0x800;
inline constexpr uint32_t kInodeFlagHugeFile = 0x40000;
inline constexpr uint32_t kInodeFlagExtents = 0x80000;
inline constexpr uint32_t kInodeFlagInlineData = 0x10000000;

// Inode mode: file types and permission bits.
inline constexpr uint32_t kModeTypeMask = 0xF000;
inline constexpr uint32_t kModeFifo = 0x1000;
inline constexpr uint32_t kModeCharDevice = 0x2000;
inline constexpr uint32_t kModeDirectory = 0x4000;
inline constexpr uint32_t kModeBlockDevice = 0x6000;
inline constexpr uint32_t kModeRegular = 0x8000;
inline constexpr uint32_t kModeSymlink = 0xA000;
inline constexpr uint32_t kModeSocket = 0xC000;

// Geometry limits. Blocks per group below 8 cannot hold a group's own
// metadata; above 524288 no block bitmap of the largest block covers them.
inline constexpr uint32_t kMinBlocksPerGroup = 8;
inline constexpr uint32_t kMaxBlocksPerGroup = 0x80000;
inline constexpr uint32_t kMaxInodesPerGroup = 0x80000;
inline constexpr uint32_t kMaxLogBlockSize = 6;
// Blocks per bigalloc cluster, as a shift. mke2fs makes clusters of up to
// 256 MiB: 2^18 blocks of 1 KiB; one step more leaves room.
inline constexpr uint32_t kMaxClusterShift = 19;
// The largest descriptor table the reader holds in memory (a million groups
// of 64 bytes: 128 TiB at 4 KiB blocks).
inline constexpr int64_t kMaxDescriptorTableBytes = 64ll << 20;

// The superblock fields the reader uses, and the geometry derived from them.
// Whether the metadata checksums of volumes that keep them are verified (an
// inode or extent block that fails its checksum is taken for damaged). On by
// default; the fuzz targets turn it off before their first input, so that
// their mutations reach the inode and extent parsing behind the checksums
// instead of ending at them.
extern bool gVerifyMetadataChecksums;

struct TExtSuperblock {
  uint32_t inodesCount = 0;
  uint64_t blocksCount = 0;
  uint64_t freeBlocksCount = 0;
  uint32_t freeInodesCount = 0;
  uint32_t firstDataBlock = 0;
  uint32_t logBlockSize = 0;
  uint32_t logClusterSize = 0;
  uint32_t blocksPerGroup = 0;
  uint32_t clustersPerGroup = 0;
  uint32_t inodesPerGroup = 0;
  uint16_t magic = 0;
  uint32_t revision = 0;
  uint16_t minorRevision = 0;
  uint32_t firstInode = 0;
  uint16_t inodeSize = 0;
  uint16_t blockGroupNr = 0;
  uint32_t featureCompat = 0;
  uint32_t featureIncompat = 0;
  uint32_t featureRoCompat = 0;
  uint32_t journalInode = 0;
  uint32_t journalDevice = 0;
  uint32_t lastOrphan = 0;
  uint16_t descSizeField = 0;
  uint32_t firstMetaBg = 0;
  uint16_t reservedGdtBlocks = 0;
  uint32_t backupGroups[2] = {0, 0};  // sparse_super2: the groups that hold copies (0: none)
  uint32_t creatorOs = 0;              // 0: Linux
  uint8_t checksumType = 0;            // 1: CRC-32C

  // Derived.
  uint32_t blockSize = 0;
  uint32_t descriptorSize = 32;
  uint32_t groupCount = 0;
  // Blocks per allocation cluster as a shift: 0 but on bigalloc volumes,
  // whose block bitmaps hold one bit per cluster.
  uint32_t clusterShift = 0;
  // Whether each inode's checksum can be verified: metadata checksums of
  // the one kind there is (CRC-32C), on a volume made for Linux (other
  // systems keep other fields where Linux keeps the checksum).
  bool inodeChecksums = false;
  // The register every metadata checksum starts from: the superblock's
  // seed, or the CRC-32C of the UUID.
  uint32_t checksumSeed = 0;

  bool has64Bit() const { return (featureIncompat & kIncompat64Bit) != 0; }
  bool hasInlineData() const { return (featureIncompat & kIncompatInlineData) != 0; }
  bool hasMetaBg() const { return (featureIncompat & kIncompatMetaBg) != 0; }
  bool sparseSuper() const { return (featureRoCompat & kRoCompatSparseSuper) != 0; }
  bool sparseSuper2() const { return (featureCompat & kCompatSparseSuper2) != 0; }
  bool hasJournal() const { return (featureCompat & kCompatHasJournal) != 0; }
  bool bigalloc() const { return (featureRoCompat & kRoCompatBigalloc) != 0; }
  // Bits of a group's block bitmap.
  uint32_t bitsPerGroup() const { return blocksPerGroup >> clusterShift; }
  // The first block of group g.
  uint64_t groupFirstBlock(uint32_t g) const {
    return firstDataBlock + static_cast<uint64_t>(g) * blocksPerGroup;
  }
  // The block of group g's superblock copy: the group's first block, but for
  // the primary copy at byte 1024 of a volume of 1 KiB blocks whose groups
  // start at block 0 (bigalloc), which lies in block 1.
  uint64_t superblockBlock(uint32_t g) const {
    return groupFirstBlock(g) + (g == 0 && firstDataBlock == 0 && blockSize == 1024 ? 1 : 0);
  }
  // Bytes and blocks of the whole descriptor table.
  uint64_t descriptorTableBytes() const { return static_cast<uint64_t>(groupCount) * descriptorSize; }
  uint64_t descriptorTableBlocks() const { return (descriptorTableBytes() + blockSize - 1) / blockSize; }
  uint64_t inodeTableBlocks() const {
    return (static_cast<uint64_t>(inodesPerGroup) * inodeSize + blockSize - 1) / blockSize;
  }
};

// Decodes and checks a 1024-byte superblock. False with the reason in why
// (the texts the mount logs) on the first impossible field.
bool parseSuperblock(const uint8_t* p, size_t size, TExtSuperblock& sb, std::string& why);

// Whether the free counts lie within the totals. The kernel keeps them
// lazily and recounts them from the groups at mount: a volume whose counts
// are wrong still mounts. Only the search for lost volumes asks, to pass
// over bytes that merely look like a superblock.
bool freeCountsFit(const TExtSuperblock& sb);

// Whether group g holds a superblock copy (and a descriptor table copy).
bool groupHasSuperblock(const TExtSuperblock& sb, uint32_t g);

// The concatenated names of the set bits of a feature set, in bit order.
std::string roCompatFeatureNames(uint32_t set);
std::string incompatFeatureNames(uint32_t set);

// A group descriptor in its 64-byte form (a 32-byte one widened, high halves 0).
struct TExtGroupDesc {
  uint64_t blockBitmap = 0;
  uint64_t inodeBitmap = 0;
  uint64_t inodeTable = 0;
  uint32_t freeBlocks = 0;
  uint32_t freeInodes = 0;
  uint32_t usedDirs = 0;
  uint16_t flags = 0;
  // Inodes at the end of the group's table never used (with group or
  // metadata checksums only).
  uint32_t itableUnused = 0;
};
// p holds descriptorSize bytes (32 or more).
TExtGroupDesc parseGroupDesc(const uint8_t* p, uint32_t descriptorSize);

// The inode fields the reader uses. The raw bytes stay with the inode for
// the block area and the in-inode attribute area.
struct TExtInodeFields {
  uint16_t mode = 0;
  uint16_t uid = 0;
  uint16_t gid = 0;
  uint32_t sizeLow = 0;
  uint32_t sizeHigh = 0;
  uint32_t atime = 0;
  uint32_t ctime = 0;
  uint32_t mtime = 0;
  uint32_t dtime = 0;
  uint16_t linksCount = 0;
  uint32_t flags = 0;
  // Blocks the inode holds (its map and attribute block included): 512-byte
  // units, file-system blocks with the huge-file flag.
  uint64_t blocks = 0;
  uint64_t fileAcl = 0;
  uint16_t extraSize = 0;
  // The extra time fields of a large inode (epoch bits and nanoseconds); 0
  // where the inode's extra size does not reach them.
  uint32_t ctimeExtra = 0;
  uint32_t mtimeExtra = 0;
  uint32_t atimeExtra = 0;
};
// Seconds since 1970 of an inode time and its extra field: the 32-bit field
// is signed (times before 1970 lie below 0, as the kernel reads them), and
// the extra field's two epoch bits add multiples of 2^32 seconds.
inline int64_t inodeTime(uint32_t seconds, uint32_t extra) {
  return static_cast<int64_t>(static_cast<int32_t>(seconds)) + (static_cast<int64_t>(extra & 3) << 32);
}
// The nanoseconds of the same extra field (its upper 30 bits).
inline uint32_t inodeNanoseconds(uint32_t extra) { return extra >> 2; }
inline constexpr size_t kInodeBlockArea = 40;
inline constexpr size_t kInodeBlockAreaSize = 60;
// p holds size bytes, at least 128.
TExtInodeFields parseInode(const uint8_t* p, size_t size);
// Whether the on-disk inode (size bytes, the superblock's inode size) holds
// the checksum of its bytes: the CRC-32C from the volume's seed over the
// inode number, the generation and the whole inode with the checksum
// fields taken as zeros; its high half is compared only where the inode's
// extra size covers it. An inode of zeros only was never written (the
// kernel leaves never-used tables as mke2fs zeroed them) and passes.
bool inodeChecksumFits(const uint8_t* p, size_t size, uint32_t inodeNumber, uint32_t seed);
// The checksum the inode's bytes call for (all 32 bits; the field at 124
// keeps the low half, the one at 130 the high half where the inode's extra
// size covers it, as inodeChecksumHasHigh tells).
uint32_t inodeChecksum(const uint8_t* p, size_t size, uint32_t inodeNumber, uint32_t seed);
bool inodeChecksumHasHigh(const uint8_t* p, size_t size);

// Extent-tree nodes: a 12-byte header, then 12-byte entries.
inline constexpr uint16_t kExtentMagic = 0xF30A;
inline constexpr uint32_t kExtentMaxDepth = 5;
inline constexpr uint16_t kExtentInitMaxLen = 32768;
struct TExtentHeader {
  uint16_t magic = 0;
  uint16_t entries = 0;
  uint16_t max = 0;
  uint16_t depth = 0;
};
TExtentHeader parseExtentHeader(const uint8_t* p);
struct TExtentIndex {
  uint32_t firstLogical = 0;
  uint64_t child = 0;
};
TExtentIndex parseExtentIndex(const uint8_t* p);
struct TExtentLeaf {
  uint32_t firstLogical = 0;
  uint32_t length = 0;  // blocks, the unwritten marker taken off
  bool unwritten = false;
  uint64_t physical = 0;
};
TExtentLeaf parseExtentLeaf(const uint8_t* p);
// Whether an extent tree block (blockBytes, a whole block) holds the
// checksum of its header and entries, up to its capacity, in the four bytes
// after them: the CRC-32C from the volume's seed over the inode number and
// generation of the inode it belongs to, then those bytes.
bool extentBlockChecksumFits(const uint8_t* block, size_t blockBytes, uint32_t inodeNumber, uint32_t generation,
                             uint32_t seed);
// Entries a node of nodeBytes holds after its header.
inline uint32_t extentNodeCapacity(size_t nodeBytes) {
  return nodeBytes < 12 ? 0 : static_cast<uint32_t>((nodeBytes - 12) / 12);
}

// One directory entry.
struct TExtDirEntry {
  uint32_t inode = 0;
  uint32_t recLen = 0;
  uint8_t nameLen = 0;
  uint8_t fileType = 0;
  std::string name;
};
inline constexpr uint8_t kDirEntryTypeDirectory = 2;
// The entry at offset pos of a directory block of blockBytes (the block's
// own size); false when it does not fit there: a record length of 0 or
// below 8, one that runs past the block, or a name longer than its record.
// A 64 KiB block stores its full-block length as 0 or 65535.
bool parseDirEntry(const uint8_t* block, size_t blockBytes, size_t pos, TExtDirEntry& out);

// Extended attributes: the value of the attribute (name index, name) in an
// attribute area. The in-inode area starts with the magic and its value
// offsets count from its first entry; a block's area starts with a 32-byte
// header and its value offsets count from the block start. Every entry and
// value must lie inside the area; a value kept in an inode of its own is not
// read. Answers false when there is no such attribute; value gets at most
// maxValue bytes.
inline constexpr uint32_t kXattrMagic = 0xEA020000;
inline constexpr uint8_t kXattrIndexSystem = 7;
bool findInodeXattr(const uint8_t* area, size_t areaSize, uint8_t nameIndex, const std::string& name,
                    size_t maxValue, std::vector<uint8_t>& value);
bool findBlockXattr(const uint8_t* block, size_t blockSize, uint8_t nameIndex, const std::string& name,
                    size_t maxValue, std::vector<uint8_t>& value);

// The item attribute text of a mode and its owner fields.
std::string modeAttributesText(uint32_t mode, uint32_t uid, uint32_t gid, uint64_t aclValue);

}  // namespace vantrel::ext
