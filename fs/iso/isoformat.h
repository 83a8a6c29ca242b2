// The on-disk structures of ISO 9660 as pure functions over bytes: volume
// descriptors, directory records, the start of a directory, and the two date
// forms. Nothing here reads a disk; every function is told how many bytes it
// may look at.
//
// Positions on an ISO volume count in its logical block (the descriptor's
// logical block size, 2048 on every disc a real writer makes); the volume
// descriptors and the zero padding of directories follow the 2048-byte
// logical sector. Neither has anything to do with the block size of the
// device the volume lies on.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace vantrel {

// The logical sector: descriptors are one sector each, and a directory
// record never crosses a sector's end (the rest is zero padding).
inline constexpr int64_t kISOSectorSize = 2048;
// The descriptor set starts at logical sector 16.
inline constexpr int64_t kISODescriptorStart = 16 * kISOSectorSize;
// Descriptors looked at before the search gives up (sectors 16 to 99).
inline constexpr int kISOMaxDescriptors = 84;
// The fixed part of a directory record before its identifier.
inline constexpr int64_t kISORecordHeaderSize = 33;

enum TISODescriptorType : uint8_t {
  isoBootRecord = 0,
  isoPrimary = 1,
  isoSupplementary = 2,
  isoPartition = 3,
  isoTerminator = 255,
};

// File flags of a directory record.
inline constexpr uint8_t isoFlagDirectory = 0x02;
inline constexpr uint8_t isoFlagAssociated = 0x04;
inline constexpr uint8_t isoFlagMultiExtent = 0x80;

// One directory record as it stands; id points into the caller's buffer.
struct TISODirRecord {
  uint8_t length = 0;
  uint32_t extent = 0;
  uint32_t dataLength = 0;
  const uint8_t* date = nullptr;  // 7 bytes
  uint8_t flags = 0;
  uint8_t idLength = 0;
  const uint8_t* id = nullptr;

  bool isDirectory() const { return (flags & isoFlagDirectory) != 0; }
  bool isMultiExtent() const { return (flags & isoFlagMultiExtent) != 0; }
  // An associated file (the Mac resource fork genisoimage -apple writes):
  // its record stands just before the record of the file it belongs to.
  bool isAssociated() const { return (flags & isoFlagAssociated) != 0; }
  // The "self" (0x00) and "parent" (0x01) entries every directory begins with.
  bool isSelf() const { return idLength == 1 && id[0] == 0; }
  bool isParent() const { return idLength == 1 && id[0] == 1; }
};

enum class TISORecordParse { ok, end, bad };

// The record at p with avail bytes up to the end of its sector: end for a
// record length of 0 (the rest of the sector is padding), bad when the
// record is not sound (shorter than its header, longer than avail, the two
// byte-order halves of its extent or length disagree, its identifier
// overruns it).
TISORecordParse parseDirRecord(const uint8_t* p, int64_t avail, TISODirRecord& record);

// Whether a sound record at p (see parseDirRecord) also has what a record
// found again after a damaged one must show before it is believed: the two
// halves of its volume sequence number agree and its date is a date or
// unset. Stray bytes rarely pass all of that.
bool isPlausibleDirRecord(const uint8_t* p, int64_t avail);

// The name of a record: UCS-2 big-endian when ucs2 is set or when an
// identifier of more than one byte starts with 0 (a Joliet name read without
// its descriptor), else one character per byte; the version number at its
// end (";1") cut, and of a name of one byte a character the period of an
// empty extension too.
std::string dirRecordName(const TISODirRecord& record, bool ucs2);

// Whether the bytes begin a directory: two sound directory records named
// self and parent. selfLBA and parentLBA are their extents; selfLength the
// directory's data length the self record gives.
bool isDirectoryStart(const uint8_t* p, int64_t count, uint32_t& selfLBA, uint32_t& parentLBA);
bool isDirectoryStart(const uint8_t* p, int64_t count, uint32_t& selfLBA, uint32_t& parentLBA,
                      uint32_t& selfLength);

// The fields of a primary or supplementary volume descriptor that the reader
// uses (little-endian halves unless named otherwise).
struct TISODescriptor {
  uint8_t type = 0;
  uint8_t version = 0;
  uint32_t volumeSpaceSize = 0;
  uint16_t volumeSetSize = 0;
  uint16_t volumeSequenceNumber = 0;
  uint16_t logicalBlockSize = 0;
  uint32_t pathTableSize = 0;
  uint32_t pathTableSizeBE = 0;
  uint32_t typeLPathTable = 0;
  uint32_t optTypeLPathTable = 0;
  uint32_t typeMPathTable = 0;
  uint32_t optTypeMPathTable = 0;
  uint8_t fileStructureVersion = 0;
  // UCS-2 level of a Joliet descriptor (its escape sequence), 0 for none.
  int jolietLevel = 0;
};

// Whether a 2048-byte sector carries the standard identifier "CD001".
bool isVolumeDescriptor(const uint8_t* sector);
TISODescriptor readDescriptor(const uint8_t* sector);
// 512, 1024 and 2048 are the logical block sizes a volume may have.
bool isValidLogicalBlockSize(uint32_t size);

// Unix seconds (UTC) of a directory record's 7-byte date and of a volume
// descriptor's 17-byte date; 0 when the date does not encode or lies before
// 1970. Values past 2038 are kept as unsigned 32-bit seconds.
int32_t ISODirRecordDateToUnixTime(const uint8_t* d);
int32_t ISOVolDescDateToUnixTime(const uint8_t* d);

}  // namespace vantrel
