// The on-disk structures of JFS as the reader reads them, and the small pure
// decoders that turn packed descriptors into plain values. Every integer on
// disk is little-endian; positions are bytes from the start of the volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel::jfs {

inline constexpr int64_t kPrimarySuperblockPos = 32768;
// 28,672 bytes after the primary.
inline constexpr int64_t kSecondarySuperblockPos = 61440;
inline constexpr int64_t kSuperblockDistance = kSecondarySuperblockPos - kPrimarySuperblockPos;
// The first inode allocation group page of the aggregate inode map.
inline constexpr int64_t kAggregateMapPos = 40960;
// Aggregate inode n (n < 32) lies at this position + n * 512.
inline constexpr int64_t kAggregateInodeTablePos = 45056;
inline constexpr int32_t kSuperblockBytes = 184;
inline constexpr int32_t kInodeSize = 512;
inline constexpr int32_t kPageSize = 4096;
inline constexpr int32_t kInodesPerExtent = 32;
inline constexpr int32_t kInodesPerGroup = 4096;
// The aggregate inode whose data is the inode map of fileset 0.
inline constexpr int64_t kFilesetMapInode = 16;
inline constexpr int64_t kRootInode = 2;
// The fileset number aggregate inodes carry; the inodes of fileset 0 carry 16.
inline constexpr uint32_t kFilesetOfFiles = 16;

// Inode fields.
inline constexpr size_t kInoStamp = 0;
inline constexpr size_t kInoFileset = 4;
inline constexpr size_t kInoNumber = 8;
inline constexpr size_t kInoGeneration = 12;
inline constexpr size_t kInoOwnExtent = 16;
inline constexpr size_t kInoSize = 24;
inline constexpr size_t kInoBlocks = 32;
inline constexpr size_t kInoUid = 44;
inline constexpr size_t kInoGid = 48;
inline constexpr size_t kInoMode = 52;
inline constexpr size_t kInoAtime = 56;
inline constexpr size_t kInoMtime = 72;
inline constexpr size_t kInoCtime = 80;
inline constexpr size_t kInoAclType = 124;
// The extent-tree root of a file, or the directory-tree root of a folder.
inline constexpr size_t kInoTreeRoot = 224;
inline constexpr size_t kTreeRootBytes = 288;
// A symbolic link's target shorter than 256 bytes lies in the inode itself,
// 32 bytes into the tree root's place (running on over the inline EA area
// past 128 bytes); a longer one is file data in blocks.
inline constexpr size_t kInoInlineLink = kInoTreeRoot + 32;
inline constexpr uint64_t kInlineLinkBytes = 256;

// The extent tree: a 32-byte header, then 16-byte entries from index 2.
inline constexpr int32_t kXtEntryStart = 2;
inline constexpr int32_t kXtRootEntries = 16;
// Entries of a 4096-byte page after its header.
inline constexpr int32_t kXtPageEntries = kPageSize / 16 - kXtEntryStart;
inline constexpr uint8_t kFlagInternal = 0x04;

// The directory tree: 32-byte slots, 9 in the root (slot 0 its header), 128 in a page.
inline constexpr int32_t kSlotSize = 32;
inline constexpr int32_t kRootSlots = 9;
inline constexpr int32_t kPageSlots = kPageSize / kSlotSize;
// A leaf entry's head slot holds 11 characters and a directory index; on
// volumes without persistent directory indexes (OS/2-compatible ones) it
// holds 13 characters and no index.
inline constexpr int32_t kHeadNameChars = 11;
inline constexpr int32_t kHeadNameCharsNoIndex = 13;
inline constexpr int32_t kMoreNameChars = 15;
// The superblock flag of persistent directory indexes.
inline constexpr uint32_t kFlagDirIndex = 0x00200000;
// The longest name JFS stores, in UTF-16 units.
inline constexpr int32_t kNameMax = 255;

// A decoded extent: logical block within the file, blocks, block on the volume.
struct TMemXad {
  int64_t offset = 0;
  int32_t length = 0;
  int64_t address = 0;
};

// The 8-byte extent descriptor: 24-bit length, 40-bit address.
uint32_t pxdLength(const uint8_t* p);
int64_t pxdAddress(const uint8_t* p);
TMemXad pxdToMem(const uint8_t* p);
// The 16-byte extent allocation descriptor: 40-bit offset, 24-bit length, 40-bit address.
int64_t xadOffset(const uint8_t* p);
uint32_t xadLength(const uint8_t* p);
int64_t xadAddress(const uint8_t* p);
TMemXad xadToMem(const uint8_t* p);

// Extent-tree and directory pages: the flags byte at offset 16.
inline bool isInternalPage(const uint8_t* header) { return (header[16] & kFlagInternal) != 0; }
inline bool isFolderMode(uint32_t mode) { return (mode & 0xF000) == 0x4000; }
inline bool isRegularMode(uint32_t mode) { return (mode & 0xF000) == 0x8000; }
inline bool isSymlinkMode(uint32_t mode) { return (mode & 0xF000) == 0xA000; }

// The superblock fields the reader uses.
struct TSuperblock {
  uint32_t version = 0;
  uint64_t aggregateBlocks = 0;  // in hardware blocks
  uint32_t blockSize = 0;
  uint32_t hwBlockSize = 0;
  uint32_t stamp = 0;  // the inode stamp: the time of the last update
  std::string label;
  // Directory entries carry an index (the flag kFlagDirIndex); set when no
  // superblock was read, as every Linux-made volume has it.
  bool dirIndex = true;
  // Where the inline log and the check work space end, in bytes from the
  // volume's start (they follow the aggregate); 0 when they do not fit.
  int64_t areasEnd = 0;
  // Bytes of the aggregate; 0 when the product does not fit.
  int64_t sizeInBytes() const;
};

// The magic "JFS1" (compared as text up to a NUL) and a block size of
// 512..8192; nothing else is tested. bytes holds kSuperblockBytes.
bool checkSuperblock(const uint8_t* bytes, TSuperblock& out);

// count UTF-16 units from bytes, cut where a unit is 0 or the index passes highestIndex.
std::u16string wideCharsToString(const uint8_t* bytes, int32_t highestIndex, int32_t count);
// Every unit but the last is non-zero, and every high surrogate among them is
// followed by a low surrogate.
bool isValidUTF16Name(const std::u16string& text);

}  // namespace vantrel::jfs
