// On-disk records of the Windows dynamic-disk database (Logical Disk Manager):
// the private header at the end of the disk, the database header (VMDB) and
// the 128-byte record blocks (VBLK) that describe volumes, their components,
// the partitions (extents) of the components and the disks of the group.
// Every number of the database is big-endian; each structure is decoded from
// its bytes with explicit loads, and every field of a record block is read
// through a cursor that cannot leave the block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel {

using TGUID = std::array<uint8_t, 16>;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of a GUID in the Windows byte order
// (first three groups little-endian, as GPT and the database store them).
std::string GUIDToString(const TGUID& guid);
// Parses the 36-character form, with or without braces; false for anything else.
bool StringToGUID(const std::string& text, TGUID& guid);

// A name read from a medium as UTF-8: valid sequences stay, every other byte
// becomes U+FFFD and control characters become "?".
std::string MediaText(const std::string& raw);

// --- private header -----------------------------------------------------------
inline constexpr size_t kPrivHeadSize = 391;
inline constexpr uint64_t kMaxPrivHeadTotalSizeBlks = 16777216;

struct TPrivHead {
  std::string magic;  // "PRIVHEAD"
  uint64_t time = 0;  // FILETIME
  std::string diskID_GUID;
  std::string hostID_GUID;
  std::string diskGroupID_GUID;
  std::string diskGroupName;
  uint64_t diskStartBlk = 0;
  uint64_t diskSizeBlks = 0;
  uint64_t configStartBlk = 0;
  uint64_t totalSizeBlks = 0;
  uint64_t numOfTocs = 0;
  uint64_t tocSize = 0;
  uint32_t numOfConfigs = 0;
  uint32_t numOfLogs = 0;
  uint64_t configSizeBlks = 0;
  uint64_t logSize = 0;
  uint32_t diskSignature = 0;
  TGUID diskSet_GUID{};
  TGUID diskSet_GUID_copy{};
};

// p holds kPrivHeadSize bytes.
TPrivHead decodePrivHead(const uint8_t* p);

// --- database header ----------------------------------------------------------
inline constexpr size_t kVmdbSize = 198;

struct TVmdb {
  std::string magic;  // "VMDB"
  uint32_t OFS_VBLK = 0;  // first record block, from the start of this header
  std::string DISKGROUPNAME;
  std::string DISKGROUPID_GUID;
  uint32_t com_vol_vblks = 0;
  uint32_t com_comp_vblks = 0;
  uint32_t com_part_vblks = 0;
  uint32_t com_disk_vblks = 0;
  uint32_t pend_vol_vblks = 0;
  uint32_t pend_comp_vblks = 0;
  uint32_t pend_part_vblks = 0;
  uint32_t pend_disk_vblks = 0;
};

// p holds kVmdbSize bytes.
TVmdb decodeVmdb(const uint8_t* p);

// --- record blocks ------------------------------------------------------------
inline constexpr size_t kVblkSize = 128;
inline constexpr size_t kVblkDataStart = 24;
inline constexpr size_t kMaxVblkText = 128;

enum TVblkKind : uint8_t { vkVolume = 0x51, vkComponent = 0x32, vkPartition = 0x33, vkDisk = 0x34 };

struct TVblkHeader {
  std::string magic;  // "VBLK"
  uint32_t sequence = 0;
  uint32_t group = 0;
  uint16_t recordNo = 0;
  uint16_t recordCount = 0;
  uint16_t status = 0;
  uint8_t flags = 0;
  uint8_t kind = 0;
  uint32_t dataLength = 0;
};

// p holds kVblkSize bytes.
TVblkHeader decodeVblkHeader(const uint8_t* p);

// A cursor over one record block. Reads that would leave the block read
// nothing and mark the cursor overrun; a record whose cursor overran is dropped.
class TVblkCursor {
 public:
  TVblkCursor(const uint8_t* block, size_t size, size_t pos = kVblkDataStart) : block_(block), size_(size), pos_(pos) {}

  // Length byte L (1..8), then L bytes of a big-endian number. L = 0 or L > 8
  // is an error: the value is 0 and the cursor moves by L only.
  uint64_t readVarNumber(bool& error);
  // Length byte L (1..maxLength), then L bytes of text. Otherwise the text is
  // empty, error is set and the cursor moves by L only.
  std::string readVarText(size_t maxLength, bool& error);
  // n bytes as text, no terminator (a zero byte ends the text early).
  std::string readFixedText(size_t n);

  // Byte, 32-bit and 64-bit big-endian values at pos + rel, without moving;
  // 0 and overrun outside the block.
  uint8_t byteAt(size_t rel);
  uint32_t be32At(size_t rel);
  uint64_t be64At(size_t rel);
  // Moves by n (overrun when that leaves the block).
  void skip(size_t n);

  size_t pos() const { return pos_; }
  bool overrun() const { return overrun_; }

 private:
  bool have(size_t rel, size_t n);

  const uint8_t* block_;
  size_t size_;
  size_t pos_;
  bool overrun_ = false;
};

// --- decoded records ----------------------------------------------------------

class TVolInfo {
 public:
  int64_t id = 0;
  int64_t numOfChildren = 0;
  int64_t sizeBlks = 0;
  std::string name;          // up to 255 characters
  std::string volumeType;    // up to 30 characters
  uint8_t volumeTypeCode = 0;
  TGUID GUID{};
};

class TCompInfo {
 public:
  int64_t id = 0;
  std::string name;
  bool active = false;
  uint8_t type = 0;
  int64_t numOfChildren = 0;
  int64_t parentId = 0;  // the volume
  int64_t stripeSize = 0;
  int64_t numOfColumns = 0;
};

class TPartInfo {
 public:
  int64_t id = 0;
  std::string name;
  int64_t startBlk = 0;
  int64_t volumeOfs = 0;
  int64_t blkSize = 0;
  int64_t parentId = 0;  // the component
  int64_t diskId = 0;
  int64_t compIdx = 0;
};

class TDiskInfo {
 public:
  int64_t id = 0;
  std::string name;
  TGUID GUID{};
};

// 1 "Stripe", 2 "Basic or Spanned", 3 "RAID", anything else "".
std::string getComponentTypeName(uint8_t type);

// What became of one record block: kept whole, kept with the fields read so
// far, or dropped (a parse error).
enum class TVblkResult { kept, partial, dropped };

// Each reads the record data of one block (kVblkSize bytes).
TVblkResult parseVolumeRecord(const uint8_t* block, TVolInfo& vol);
TVblkResult parseComponentRecord(const uint8_t* block, TCompInfo& comp);
TVblkResult parsePartitionRecord(const uint8_t* block, TPartInfo& part);
TVblkResult parseDiskRecord(const uint8_t* block, TDiskInfo& disk);

}  // namespace vantrel
