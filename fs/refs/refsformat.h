// The ReFS on-disk layouts this reader understands (the early 1.x format):
// the boot sector, the 48-byte header of a 16 KiB metadata block, the
// signatures of the block kinds that lead from block 30 to the directory
// tables, and bounded readers for the names inside a block. Every integer
// is little-endian; texts are UTF-16LE.
//
// The reader works in 16384-byte blocks whatever the disk's block size:
// block n starts at volume byte n x 16384, and a block's record starts at
// offset 48 (its data offset).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vantrel::refs {

inline constexpr int64_t kBlockSize = 16384;
inline constexpr int64_t kDataOffset = 48;
inline constexpr uint64_t kPartitionOffsetBlock = 30;
inline constexpr uint64_t kDefaultMasterFileTableBlock = 85;
inline constexpr uint64_t kDefaultPartitionBlock = 98;
inline constexpr uint64_t kMasterOffsetSearchBlock1 = 359;
inline constexpr uint64_t kMasterOffsetSearchBlock2 = 3964;
inline constexpr uint64_t kPartitionObjectId = 0x500;
inline constexpr uint64_t kRootObjectId = 0x600;
inline constexpr uint64_t kFirstTableObjectId = 0x701;
inline constexpr uint64_t kLastTableObjectId = 0xFFFFFFFF;
// A reference list's block number that stands for no table.
inline constexpr uint64_t kNoTableBlock = 0x808020000ULL;
// A file record's marker of a deleted file.
inline constexpr uint32_t kDeletedFileMarker = 184;
// An extent that only deleted files use.
inline constexpr uint32_t kDeletedOnlyExtentFlags = 0x100004;
inline constexpr uint64_t kVolumeLabelEntryType = 0x510;

// Sizes of the records a block kind reads at its data offset.
inline constexpr size_t kPOMBRecordSize = 464;
inline constexpr size_t kMOMBRecordSize = 80;
inline constexpr size_t kMFTMBRecordSize = 240;
inline constexpr size_t kPMBRecordSize = 232;
inline constexpr size_t kDBLRecordSize = 232;
inline constexpr size_t kFolderHeaderSize = 542;
inline constexpr uint32_t kNamedFolderHeaderLength = 1064;
inline constexpr size_t kMFTEntriesStart = 320;
inline constexpr size_t kMFTEntrySize = 56;
inline constexpr size_t kPMBEntriesStart = 312;
inline constexpr size_t kEntryHeadSize = 20;
inline constexpr size_t kNameEntrySize = 52;
inline constexpr size_t kFileRecordSize = 400;
inline constexpr size_t kFolderValueSize = 72;
inline constexpr size_t kExtentEntrySize = 48;
// An entry longer than this is not believed.
inline constexpr uint32_t kMaxPlausibleEntryLength = 8192;

// Entry types of a directory table.
inline constexpr uint16_t kEntryFile = 1;
inline constexpr uint16_t kEntryFolder = 2;
inline constexpr uint16_t kEntryName = 0x8000;

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t le64(const uint8_t* p) { return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// The OEM text at 3 is "ReFS" ended by a NUL (what follows the NUL does not
// count) and the bytes per sector are a multiple of 512. volumeBytes gets
// sector count x bytes per sector.
bool isReFSBootSector(const uint8_t* sector, size_t available, uint64_t* volumeBytes = nullptr);
// The header test of a metadata block of number blockNr as a volume search
// uses it: u64 at 0 = blockNr, at 16 = 0, at 32 = 1, at 40 = 0.
bool isMetadataHeader(const uint8_t* block, uint64_t blockNr);
// The partition-offset block's signature (block 30); needs 512 bytes.
bool isPartitionOffsetSignature(const uint8_t* block, size_t available);
// A master-offset block at blockNr as the lost-volume search recognises it;
// needs 60 bytes.
bool isMasterOffsetSearchSignature(const uint8_t* block, size_t available, uint64_t blockNr);
// The master-offset record's six signature fields (block classification);
// needs 72 bytes.
bool isMasterOffsetSignature(const uint8_t* block, size_t available);
// The master-file-table record's signature; needs 80 bytes.
bool isMasterFileTableSignature(const uint8_t* block, size_t available);
// A folder or folder-entry name ends at 0x0000, 0x0001 or 0x0701..0x07FF.
inline bool isNameTerminator(char16_t c) { return c == 0 || c == 1 || (c >= 0x0701 && c <= 0x07FF); }
// The UTF-16 units from start up to a terminator, never at or past end.
std::u16string readTerminatedName(const uint8_t* data, size_t start, size_t end);
// Units from start up to 0x0000 or 0x00A8 (long-form file names), never past end.
std::u16string readFileEntryName(const uint8_t* data, size_t start, size_t end);
// count units from start, fewer when end comes first.
std::u16string readUnits(const uint8_t* data, size_t start, size_t count, size_t end);
// A directory-table entry head that resynchronisation may start at.
bool isPlausibleEntryHead(const uint8_t* p);

// The block-number offsets of a reference list start: the four u32 around
// it move the start as the format's variants place it.
size_t adjustReferenceListStart(const uint8_t* block, size_t start, size_t end);

}  // namespace vantrel::refs
