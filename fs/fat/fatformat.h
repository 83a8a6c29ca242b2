// The on-disk vocabulary of FAT12/16/32: the boot-sector fields the reader
// takes, the FAT type by cluster count, the classes of allocation-table
// values, the tests that recognise the start of a table in a raw block, and
// the 32-byte directory entries with their short and long names.
//
// Everything here is a pure function over bytes: it reads a buffer the caller
// holds and answers; nothing reads a disk. All values are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/bytes.h"
#include "fs/fat/fatfamily.h"

namespace vantrel {

// The FAT code's names for the shared little-endian loads and stores.
inline constexpr auto fatGet16 = Get16;
inline constexpr auto fatGet32 = Get32;
inline constexpr auto fatPut16 = Put16;
inline constexpr auto fatPut32 = Put32;

// ---------------------------------------------------------------------------
// FAT types and table values

enum class TFatType : int32_t { FATnone = 0, FAT12 = 1, FAT16 = 2, FAT32 = 3 };

// "FAT n/a", "FAT12", "FAT16", "FAT32".
const char* FatTypeName(TFatType type);
// Fewer than 4085 clusters FAT12, fewer than 65525 FAT16, otherwise FAT32.
TFatType FatTypeForClusterCount(uint64_t clusterCount);

// The class of a table value (fecUsed, fecFree, fecBad, fecEOF: fatfamily.h).
inline TFatEntryClass fatEntryClass(TFatType type, uint32_t value) {
  if (value == 0) return fecFree;
  uint32_t badFirst = 0;
  uint32_t badLast = 0;
  switch (type) {
    case TFatType::FAT12: badFirst = 0xFF1; badLast = 0xFF7; break;
    case TFatType::FAT16: badFirst = 0xFFF1; badLast = 0xFFF7; break;
    case TFatType::FAT32: badFirst = 0x0FFFFFF1; badLast = 0x0FFFFFF7; break;
    default: return fecUsed;
  }
  if (value > badLast) return fecEOF;
  if (value >= badFirst) return fecBad;
  return fecUsed;
}
// "used", "free", "bad", "eof" ("" for anything else).
const char* FatEntryClassName(int32_t entryClass);

// Byte offset of a cluster's entry inside one copy of the table.
inline uint64_t fatEntryOffset(TFatType type, uint64_t cluster) {
  switch (type) {
    case TFatType::FAT12: return cluster + cluster / 2;
    case TFatType::FAT16: return cluster * 2;
    default: return cluster * 4;
  }
}
// Decodes the entry of cluster whose bytes start at p (two bytes for FAT12
// and FAT16, four for FAT32 must be readable).
inline uint32_t decodeFatEntry(TFatType type, const uint8_t* p, uint64_t cluster) {
  switch (type) {
    case TFatType::FAT12: {
      const uint16_t w = fatGet16(p);
      return (cluster & 1) ? static_cast<uint32_t>(w >> 4) : static_cast<uint32_t>(w & 0x0FFF);
    }
    case TFatType::FAT16: return fatGet16(p);
    default: return fatGet32(p) & 0x0FFFFFFF;
  }
}

// The media bytes a table copy may begin with (0xFF is not among them).
inline constexpr std::array<uint8_t, 8> FatMediaBytes = {0xF0, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE};

// Whether the first bytes of a buffer look like the start of a table copy of that type.
bool isFatStart(const uint8_t* buffer, int64_t length, TFatType type);
// isFatStart for FAT32, then FAT12, then FAT16.
bool looksLikeFatStart(const uint8_t* buffer, int64_t length);
// Entry n of a table copy held in the buffer; 0 when it does not lie wholly inside.
uint32_t fatEntryInBuffer(const uint8_t* buffer, int64_t length, TFatType type, uint64_t n);
// Whether the buffer holds (part of) a table copy: more than 32 links to the
// next cluster and no used value twice. Types are tried FAT32, FAT16, FAT12.
bool detectFatType(const uint8_t* buffer, int64_t length, bool& isStart, TFatType& type, uint32_t& maxValue);

// ---------------------------------------------------------------------------
// Boot sector

// The fields of a boot sector (BPB) as they stand on disk; judged by the mount.
struct TFATBootSector {
  static constexpr int64_t kSize = 512;

  uint16_t bytesPerSector = 0;    // BPB_BytesPSec, offset 11
  uint8_t sectorsPerCluster = 0;  // BPB_SecPerClus, 13
  uint16_t reservedSectors = 0;   // 14
  uint8_t numFATs = 0;            // BPB_NumFATs, 16
  uint16_t rootEntCnt = 0;        // BPB_RootEntCnt, 17
  uint16_t totSec16 = 0;          // BPB_TotSec16, 19
  uint8_t media = 0;              // 21
  uint16_t fatSz16 = 0;           // BPB_FATsz16, 22
  uint32_t totSec32 = 0;          // BPB_TotSec32, 32
  uint32_t fatSz32 = 0;           // BPB_FATsz32, 36
  std::array<uint8_t, 11> label16{};  // 43
  uint32_t rootClus = 0;          // BPB_RootClus, 44
  uint16_t backupBootSector = 0;  // 50
  std::array<uint8_t, 11> label32{};  // 71
  uint8_t sig510 = 0;
  uint8_t sig511 = 0;

  // p holds kSize bytes.
  static TFATBootSector decode(const uint8_t* p);
  // 0x55 0xAA at 510 and a media byte of 0xF0 or at least 0xF8.
  bool signatureValid() const;
  // The FAT32 layout: no 16-bit table size, a 32-bit one, no fixed root folder.
  bool hasFat32Layout() const { return fatSz16 == 0 && fatSz32 != 0 && rootEntCnt == 0; }
};

// The geometry a mount takes from a boot sector (or, for a rebuilt volume,
// from values set beforehand) after every sanity limit has been applied.
struct TFATGeometry {
  // Set by the caller for a rebuilt volume: its cluster size and the offset
  // of its cluster 2 (rootDirCluster and rootDirOfs are taken as set, too).
  uint32_t presetClusterSize = 0;
  int64_t presetVolDataOfs = 0;

  uint32_t sectorSizeField = 0;  // as read (shown as "Sector size")
  TClusterGeometry clusters;     // sector and cluster size, cluster count, offset of cluster 2
  int64_t blockCount = 0;        // sectors of the volume
  uint32_t rootDirSize = 0;
  int64_t fatSize = 0;  // bytes of one copy
  int64_t reservedBytes = 0;
  int32_t fatCount = 0;
  TFatType fatType = TFatType::FATnone;
  uint32_t rootDirCluster = 0;
  int64_t rootDirOfs = 0;
  uint16_t backupBootSector = 0;

  uint32_t sectorSize() const { return clusters.sectorSize(); }
  uint32_t sectorsPerCluster() const { return clusters.sectorsPerCluster(); }
  uint32_t clusterSize() const { return clusters.clusterSize(); }
  uint32_t clusterCount() const { return clusters.clusterCount(); }
  int64_t volDataOfs() const { return clusters.dataOfs(); }
};

// The mount's judgement of every field, in mount order. Each value out of its
// limits appends its line to errors and fails the call, unless tolerant, which
// takes the named default and goes on. The sector size must be 512, 1024,
// 2048 or 4096 and the sectors per cluster a power of two up to 128.
// bootSector null: a rebuilt volume, whose cluster size, data offset, root
// cluster and root offset are taken from geometry as the caller set them and
// whose size is the disk's.
bool computeFATGeometry(const TFATBootSector* bootSector, bool tolerant, uint32_t diskBlockSize,
                        int64_t diskBlockCount, TFATGeometry& geometry, std::vector<std::string>& errors);

// The last disk block (inclusive) of a volume of fsSectors sectors of
// sectorSize bytes that starts at disk block firstBlock: partition windows
// are made from it. firstBlock - 1 for an empty volume.
int64_t FatLastDiskBlock(int64_t firstBlock, int64_t fsSectors, uint32_t sectorSize, uint32_t diskBlockSize);

// ---------------------------------------------------------------------------
// Directory entries

inline constexpr int64_t kFatDirEntrySize = 32;
inline constexpr uint8_t faReadOnlyAttr = 0x01;
inline constexpr uint8_t faHiddenAttr = 0x02;
inline constexpr uint8_t faSystemAttr = 0x04;
inline constexpr uint8_t faVolumeAttr = 0x08;
inline constexpr uint8_t faDirectoryAttr = 0x10;
inline constexpr uint8_t faArchiveAttr = 0x20;
inline constexpr uint8_t faLongNameMask = 0x0F;
inline constexpr uint8_t faReservedBits = 0xC0;
// A directory holds at most this many entries.
inline constexpr int64_t kFatMaxDirEntries = 65536;

// One 32-byte entry, decoded.
struct TFATDirEntry {
  std::array<uint8_t, 11> name{};
  uint8_t attributes = 0;
  uint8_t caseFlags = 0;  // byte 12: 0x08 lower-case base, 0x10 lower-case extension
  uint8_t createTenMs = 0;  // byte 13: the creation time's 10 ms count, 0 to 199
  uint16_t createTime = 0;
  uint16_t createDate = 0;
  uint16_t accessDate = 0;
  uint16_t clusterHigh = 0;
  uint16_t writeTime = 0;
  uint16_t writeDate = 0;
  uint16_t clusterLow = 0;
  uint32_t size = 0;

  // p holds 32 bytes.
  static TFATDirEntry decode(const uint8_t* p);
  bool isEnd() const { return name[0] == 0x00; }
  // Only 0xE5 marks a deleted entry: a first 0x05 stands for a name that starts with 0xE5.
  bool isDeleted() const { return name[0] == 0xE5; }
  bool isLongName() const { return (attributes & faLongNameMask) == faLongNameMask; }
  bool isDirectory() const { return (attributes & faDirectoryAttr) != 0; }
  bool isVolumeLabel() const { return (attributes & faVolumeAttr) != 0 && !isLongName(); }
  uint32_t firstCluster() const { return (static_cast<uint32_t>(clusterHigh) << 16) | clusterLow; }
};

// entry: 32 bytes.
bool isValidShortName(const uint8_t* entry);
// The name of a volume-label entry: a label is one field of 11 characters, so
// blanks may stand inside it ("MY DISK"), but not first.
bool isValidLabelName(const uint8_t* entry);
// A volume label (11 bytes, CP850, from a label entry or a boot sector) as it
// is shown: blanks at its end dropped, those inside kept, a first 0x05 read
// as the 0xE5 it stands for.
std::string labelToText(const uint8_t* eleven);
bool entryTimesValid(const uint8_t* entry);
bool hasValidFirstCluster(const uint8_t* entry);
// name: the 11 name bytes. Spaces and NUL bytes dropped, a "." before the
// extension with addDot, bytes below 0x20 as "_", a deletion mark (0xE5) first as "_",
// a first 0x05 as the 0xE5 it stands for.
std::string shortNameToText(const uint8_t* name, bool addDot);
// The short name as the listing shows it: CP850 to UTF-8, letters lowered as
// byte 12 asks, made safe as a file name ("." and ".." kept).
std::string shortNameToDisplayName(const uint8_t* entry);
// The characters of a long-name entry up to its terminator or padding.
std::u16string lfnEntryChars(const uint8_t* entry);
// The same units written to out (room for 13); returns how many.
int lfnEntryCharsTo(const uint8_t* entry, char16_t* out);
// False when one of its 13 code units could not be shown as a name character.
bool isValidLfnEntry(const uint8_t* entry);
// The checksum a long name carries of its short entry's 11 name bytes.
uint8_t lfnChecksum(const uint8_t* name);
// Entry 0 is the "." folder and entry 1 the ".." folder (buffer of length bytes).
bool isDotDirStart(const uint8_t* buffer, int64_t length);
bool getDotClusters(const uint8_t* buffer, int64_t length, uint32_t& dotCluster, uint32_t& dotDotCluster);
// Whether a block of raw data is a directory cluster.
bool isDirCluster(const uint8_t* buffer, int64_t length);

}  // namespace vantrel
