// The XFS on-disk structures of a version-4 file system (version-2
// directories, inode cores with the data fork at byte 100) decoded from
// big-endian bytes, and the arithmetic that turns inode numbers and
// allocation-group block numbers into byte positions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::xfs {

constexpr int kSuperblockBytes = 208;
constexpr int kInodeCoreBytes = 100;  // the core with the next-unlinked word; the data fork follows
constexpr uint64_t kDirLeafOffset = 34359738368ULL;  // 32 GiB: directory offsets from here hold leaf blocks
// The B-tree of a data fork is at most this deep; a deeper claim is damage.
constexpr int kMaxBTreeLevels = 9;
// Extents of one data fork a reader keeps at most (the count field is 32-bit,
// but no real file has more than a few million pieces).
constexpr uint64_t kMaxExtents = 16777215;
constexpr uint64_t kNoInode = ~uint64_t{0};  // an inode field that names none

enum TForkFormat : uint8_t { fmtDevice = 0, fmtLocal = 1, fmtExtents = 2, fmtBTree = 3 };

struct TXFSSuperblock {
  uint32_t magic = 0;
  uint32_t blockSize = 0;
  uint64_t dataBlocks = 0;
  uint64_t rtBlocks = 0;
  uint64_t rtExtents = 0;
  std::array<uint8_t, 16> uuid{};
  uint64_t logStart = 0;
  uint64_t rootInode = 0;
  uint64_t rbmInode = 0;
  uint64_t rsumInode = 0;
  uint32_t rtExtSize = 0;
  uint32_t agBlocks = 0;
  uint32_t agCount = 0;
  uint32_t rbmBlocks = 0;
  uint32_t logBlocks = 0;
  uint16_t versionNum = 0;
  uint16_t sectorSize = 0;
  uint16_t inodeSize = 0;
  uint16_t inodesPerBlock = 0;
  std::array<char, 12> label{};
  uint8_t blockLog = 0;
  uint8_t sectorLog = 0;
  uint8_t inodeLog = 0;
  uint8_t inopbLog = 0;
  uint8_t agBlockLog = 0;
  uint8_t rtExtLog = 0;
  uint8_t inProgress = 0;
  uint8_t imaxPct = 0;
  uint64_t inodeCount = 0;
  uint64_t freeInodes = 0;
  uint64_t freeDataBlocks = 0;
  uint64_t freeRtExtents = 0;
  uint64_t userQuotaInode = 0;
  uint64_t groupQuotaInode = 0;
  uint16_t quotaFlags = 0;
  uint8_t flags = 0;
  uint8_t sharedVn = 0;
  uint32_t inodeAlignment = 0;
  uint32_t stripeUnit = 0;
  uint32_t stripeWidth = 0;
  uint8_t dirBlockLog = 0;
  uint8_t logSectorLog = 0;
  uint16_t logSectorSize = 0;
  uint32_t logStripeUnit = 0;
  uint32_t features2 = 0;
  uint32_t badFeatures2 = 0;
  std::array<uint8_t, kSuperblockBytes> raw{};

  // The label up to its first NUL.
  std::string labelText() const;
  // Directory entries carry a file-type byte after the name.
  bool hasFileType() const { return (features2 & 0x200) != 0; }
  uint32_t dirBlockSize() const { return blockSize << dirBlockLog; }
  uint64_t volumeBytes() const { return dataBlocks * blockSize; }
  // The literal area of an inode: everything after the core.
  uint32_t literalSize() const { return inodeSize - kInodeCoreBytes; }
};

// Decodes and checks a superblock. False (with the reason in why) for
// anything but a version-4 XFS superblock whose geometry holds together.
bool parseSuperblock(const uint8_t* p, size_t size, TXFSSuperblock& out, std::string* why = nullptr);
// Whether the bytes are the superblock of a version-5 (CRC) XFS volume.
bool isVersion5Superblock(const uint8_t* p, size_t size);

// The inode core (the first 100 bytes of an inode).
struct TXFSInodeCore {
  std::array<char, 2> magic{};
  uint16_t mode = 0;
  uint8_t version = 0;
  uint8_t format = 0;
  uint16_t linksV1 = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t links = 0;
  uint16_t projectId = 0;
  uint16_t flushCounter = 0;
  uint32_t atime = 0, atimeNs = 0;
  uint32_t mtime = 0, mtimeNs = 0;
  uint32_t ctime = 0, ctimeNs = 0;
  int64_t size = 0;
  uint64_t blocks = 0;
  uint32_t extentSizeHint = 0;
  uint32_t extentCount = 0;
  uint16_t attrExtentCount = 0;
  uint8_t forkOffset = 0;  // in 8-byte units; 0: no attribute fork
  uint8_t attrFormat = 0;
  uint32_t dmEventMask = 0;
  uint16_t dmState = 0;
  uint16_t flags = 0;
  uint32_t generation = 0;
  uint32_t nextUnlinked = 0;

  bool hasMagic() const { return magic[0] == 'I' && magic[1] == 'N'; }
};

// Decodes the 100 core bytes (p must hold them). Nothing is checked.
TXFSInodeCore parseCore(const uint8_t* p);

inline bool xfsIsRegular(uint16_t mode) { return (mode & 0xF000) == 0x8000; }
inline bool xfsIsDirectory(uint16_t mode) { return (mode & 0xF000) == 0x4000; }
inline uint64_t xfsMask(unsigned n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// One unpacked extent record.
struct xfs_extent_t {
  bool unwritten = false;
  uint64_t fileOffset = 0;  // in blocks
  uint64_t startBlock = 0;  // AG-encoded (fsbno)
  uint64_t blockCount = 0;
};
xfs_extent_t xfsUnpackExtent(uint64_t first, uint64_t second);
// The 16-byte record at p.
xfs_extent_t xfsUnpackExtent(const uint8_t* p);

// Address arithmetic over a checked superblock.
struct TXFSGeometry {
  explicit TXFSGeometry(const TXFSSuperblock& sb) : sb(sb) {}
  unsigned agInodeBits() const { return sb.inopbLog + sb.agBlockLog; }
  uint32_t inodeToAgNumber(uint64_t ino) const;
  uint64_t inodeToAgBlock(uint64_t ino) const { return (ino >> sb.inopbLog) & xfsMask(sb.agBlockLog); }
  uint64_t inodeToIndex(uint64_t ino) const { return ino & xfsMask(sb.inopbLog); }
  uint64_t makeInodeNumber(uint64_t agno, uint64_t agbno, uint64_t index) const;
  uint64_t blockToAgNumber(uint64_t fsbno) const { return sb.agBlockLog >= 64 ? 0 : fsbno >> sb.agBlockLog; }
  uint64_t blockToAgBlock(uint64_t fsbno) const { return fsbno & xfsMask(sb.agBlockLog); }
  // The linear block of an AG-encoded block number; false when it lies
  // outside every allocation group.
  bool fsbToBlock(uint64_t fsbno, uint64_t& block) const;
  // The volume byte position of an inode; false outside the volume's groups.
  bool inodePosition(uint64_t ino, uint64_t& position) const;
  // The inode number of the inode at a volume byte position (rounded down
  // to its slot).
  uint64_t positionToInodeNumber(uint64_t position) const;

  const TXFSSuperblock& sb;
};

// Bytes of a data entry of a directory block with a name of that length.
uint32_t xfsDataEntrySize(uint32_t nameLength, bool fileType);
// A 4- or 8-byte big-endian inode number.
uint64_t xfsSwapInodeNumber(const uint8_t* p, int width);

// A name of a directory entry as stored: its length matches, it holds no
// NUL and does not start with 0xFF.
bool isValidEntryName(const uint8_t* name, uint32_t length);

// One entry of a short-form directory.
struct TShortFormEntry {
  std::string name;
  uint64_t inode = 0;
};
// Decodes a short-form directory from the bytes of the data fork (size
// bytes at most; a count that runs past them ends the list).
bool parseShortForm(const uint8_t* p, size_t size, bool fileType, uint64_t& parent,
                    std::vector<TShortFormEntry>& entries);

// An entry of a directory data block.
struct TDirEntryData {
  std::string name;  // as stored, without the "[Deleted] " prefix
  uint64_t inode = 0;
  uint32_t offset = 0;  // byte offset in the directory block
  bool deleted = false;  // found inside an unused region
  // A deleted entry whose first four bytes an unused region's header took:
  // inode holds the low half of its number only.
  bool highHalfLost = false;
};
// The entries of one directory data block ("XD2B" or "XD2D"), live ones and
// those left in unused regions. False when the magic is neither or the
// block's structure breaks off (the entries before the break are kept).
bool parseDirBlock(const uint8_t* p, size_t size, bool fileType, std::vector<TDirEntryData>& out);
bool isDirBlockMagic(const uint8_t* p);

}  // namespace vantrel::xfs
