// The on-disk records of UFS1 and UFS2 (either byte order): the superblock
// fields the reader evaluates, the cylinder-group arithmetic that places
// superblock copies and inodes, the two inode layouts, directory-entry
// headers and the soft-updates journal records. Pure functions over bytes.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel::ufs {

inline constexpr int32_t kSuperblockSize = 1377;
inline constexpr uint32_t kMagicUfs2 = 0x19540119;
inline constexpr uint32_t kMagic44Bsd = 0x00011954;
inline constexpr uint32_t kFlavourNextStep = 128;
inline constexpr uint32_t kFlavourSun = 64;
inline constexpr uint32_t kRootInode = 2;
inline constexpr uint16_t kModeTypeMask = 0xF000;
inline constexpr uint16_t kModeDirectory = 0x4000;
inline constexpr uint16_t kModeCharDevice = 0x2000;
inline constexpr uint16_t kModeBlockDevice = 0x6000;
inline constexpr uint16_t kModeSymlink = 0xA000;
inline constexpr uint8_t kEntryTypeDirectory = 4;
// A deleted file's data whose inode claims more than the disk holds.
inline constexpr uint64_t kClampedSize = 10485760;

// Superblock positions a mount tries, after the one that last succeeded.
inline constexpr int64_t kSuperblockPositions[] = {65536, 8192, 0, 262144, 172032, 106496};
inline constexpr int64_t kNextStepPositionA = 172032;
inline constexpr int64_t kNextStepPositionB = 106496;

// Unsigned 64-bit arithmetic that raises std::overflow_error instead of wrapping.
uint64_t checkedAdd(uint64_t a, uint64_t b);
uint64_t checkedMul(uint64_t a, uint64_t b);
uint64_t checkedSub(uint64_t a, uint64_t b);

// The variant and byte order a superblock's magic word (read little-endian,
// as stored) names: version 1 or 2, or -1 for no UFS magic.
struct TMagicClass {
  int32_t version = -1;
  bool bigEndian = false;
};
TMagicClass classifyMagic(uint32_t stored);

// Loads in a volume's byte order.
struct TByteOrder {
  bool big = false;
  uint16_t u16(const uint8_t* p) const;
  uint32_t u32(const uint8_t* p) const;
  uint64_t u64(const uint8_t* p) const;
};

// The superblock fields the reader evaluates, in host order.
struct TUfsGeometry {
  uint32_t flavourKey = 0;
  uint32_t sblkno = 0;
  uint32_t cblkno = 0;
  uint32_t iblkno = 0;
  uint32_t dblkno = 0;
  uint32_t cgOffset = 0;
  uint32_t cgMask = 0;
  uint64_t fsSize = 0;  // fragments
  uint32_t cgCount = 0;
  uint32_t blockSize = 0;
  uint32_t fragmentSize = 0;
  uint32_t fragsPerBlock = 0;
  uint32_t fragShift = 0;
  uint32_t fsbtodb = 0;
  uint32_t inodesPerBlock = 0;
  uint32_t inodesPerGroup = 0;
  uint32_t fragsPerGroup = 0;
  uint32_t inodesPerFragment = 0;
  uint32_t fragmentBase = 0;
  uint32_t magic = 0;
  int64_t primaryLocation = 0;  // UFS2 fs_sblockloc; 0 for UFS1

  bool isUfs2() const { return magic == kMagicUfs2; }
  // Inodes and indirect entries follow the flavour: a superblock found where
  // NeXTSTEP keeps it reads as UFS1 whatever its magic says.
  bool ufs2Layout() const { return flavourKey == kMagicUfs2; }
  uint32_t inodeSize() const { return ufs2Layout() ? 256 : 128; }
  uint32_t pointerSize() const { return ufs2Layout() ? 8 : 4; }

  uint64_t cgBase(uint64_t cg) const;
  uint64_t cgStart(uint64_t cg) const;
  uint64_t cgSuperblockStart(uint64_t cg) const { return checkedAdd(cgStart(cg), sblkno); }
  uint64_t cgInodeStart(uint64_t cg) const { return checkedAdd(cgStart(cg), iblkno); }
  // The byte position of a group's superblock copy from the volume's start.
  // Counted in fragments, not through fs_fsbtodb: makefs -S 4096 gives that
  // shift in sectors of the size it was told (0 for fragments of 4 KiB), not
  // in 512-byte ones.
  uint64_t cgSuperblockPosition(uint64_t cg) const { return checkedMul(cgSuperblockStart(cg), fragmentSize); }
  // The fragment (without the fragment-address base) that holds inode n,
  // and the inode's index inside it. Raises on a geometry without inodes.
  uint64_t inodeFragmentAddress(uint64_t n) const;
  uint64_t inodeFragmentIndex(uint64_t n) const;
  // The volume-relative byte position of a fragment.
  uint64_t fragmentPosition(uint64_t fragment) const {
    return checkedMul(checkedAdd(fragment, fragmentBase), fragmentSize);
  }
};

// Fills the geometry from a superblock of at least kSuperblockSize bytes
// (the flavour key, fragment base and magic are the caller's).
void readGeometry(const uint8_t* sb, const TByteOrder& order, TUfsGeometry& g);

bool isPowerOfTwo(uint64_t value);

// The inode fields of both variants, widened.
struct TUfsInodeRecord {
  uint16_t mode = 0;
  uint16_t linkCount = 0;
  uint64_t size = 0;
  uint64_t sectors = 0;
  // Seconds since 1970, signed as the inode keeps them (32 bits in UFS1, 64
  // in UFS2): a time before 1970 lies below 0.
  int64_t accessTime = 0;
  int64_t modifiedTime = 0;
  int64_t thirdTime = 0;
  int64_t fourthTime = 0;
  uint64_t direct[12] = {};
  uint64_t indirect[3] = {};
};
// raw holds inodeSize() bytes of the layout the geometry names.
TUfsInodeRecord parseInode(const uint8_t* raw, bool ufs2, const TByteOrder& order);

inline bool isDirectoryMode(uint16_t mode) { return (mode & kModeTypeMask) == kModeDirectory; }
inline bool isSymlinkMode(uint16_t mode) { return (mode & kModeTypeMask) == kModeSymlink; }
inline bool isDeviceMode(uint16_t mode) {
  const uint16_t t = mode & kModeTypeMask;
  return t == kModeCharDevice || t == kModeBlockDevice;
}

// A directory entry's 8-byte header in host order.
struct TDirEntryHeader {
  uint32_t inode = 0;
  uint16_t recordLength = 0;
  uint8_t type = 0;      // 4.4BSD entries only
  uint16_t nameLength = 0;
};
// bsd44: the 8-bit name length at offset 7 (and the type at 6); otherwise
// the 16-bit length at offset 6.
TDirEntryHeader parseDirEntryHeader(const uint8_t* p, const TByteOrder& order, bool bsd44);
// The bytes an entry of that name length needs: the header and the name with
// its terminating zero, rounded up to 4 (so a 4-byte name takes 16, not 12).
inline uint32_t neededEntryLength(uint32_t nameLength) { return 8 + ((nameLength + 1 + 3) & ~3u); }

// Soft-updates journal records: 32 bytes, little-endian whatever the volume.
inline constexpr int32_t kJournalRecordSize = 32;
inline constexpr int32_t kJournalSectorSize = 512;
enum TJournalOp : uint32_t {
  JOP_ADDREF = 1,
  JOP_REMREF = 2,
  JOP_NEWBLK = 3,
  JOP_FREEBLK = 4,
  JOP_MVREF = 5,
  JOP_TRUNC = 6,
  JOP_SYNC = 7,
};
struct TJournalRecord {
  uint8_t bytes[kJournalRecordSize] = {};
  uint32_t op() const;
  uint32_t inode() const;
  uint32_t parent() const;  // ADDREF, REMREF, MVREF
  uint64_t value64() const;  // NEWBLK, FREEBLK: block; TRUNC: size
  // Segment header fields.
  uint64_t sequence() const { return value64At(0); }
  uint16_t validCount() const;

 private:
  uint64_t value64At(int offset) const;
};
// "JOP_ADDREF" ... "JOP_SYNC", else "Unknown=<code>".
std::string journalOpName(uint32_t op);
// One record's dump line.
std::string journalRecordText(const TJournalRecord& r);

}  // namespace vantrel::ufs
