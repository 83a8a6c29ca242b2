// The on-disk records of ReiserFS version 3 (formats 3.5 and 3.6) as the
// ReiserFS reader uses them: the superblock, the block head of a tree node,
// keys in both of their encodings, item heads, stat data in its two layouts
// and the entry heads of a directory item. Pure functions over byte buffers;
// all integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantrel::reiser {

inline constexpr int32_t kSuperBlockSize = 204;
inline constexpr int32_t kBlockHeadSize = 24;
inline constexpr int32_t kKeySize = 16;
inline constexpr int32_t kChildPointerSize = 8;
inline constexpr int32_t kItemHeadSize = 24;
inline constexpr int32_t kDirEntryHeadSize = 16;
inline constexpr int32_t kStatDataV1Size = 32;
inline constexpr int32_t kStatDataV2Size = 44;
inline constexpr uint32_t kMinBlockSize = 512;
inline constexpr uint32_t kMaxBlockSize = 8192;
inline constexpr uint16_t kLeafLevel = 1;
// The root directory: directory id 1, object id 2.
inline constexpr uint32_t kRootDirId = 1;
inline constexpr uint32_t kRootObjectId = 2;
// The directory id of the kernel's save links: items that record a file
// being unlinked or truncated, keyed by its object id.
inline constexpr uint32_t kSaveLinkDirId = 0xFFFFFFFFu;
// Where the superblock lies in its volume: 3.6 (and 3.5 volumes made by
// later tools) at 64 KiB, the original 3.5 layout at 8 KiB.
inline constexpr int64_t kSuperBlockOffsetNew = 65536;
inline constexpr int64_t kSuperBlockOffsetOld = 8192;
inline constexpr uint16_t kModeDirectory = 0x4000;
// The journal's parameters (first block, device, size, ...) in the superblock
// and, repeated, in the journal header that follows the journal.
inline constexpr int64_t kJournalParamsOffset = 12;
inline constexpr int64_t kJournalParamsSize = 32;
inline constexpr int64_t kJournalHeaderSize = kJournalParamsOffset + kJournalParamsSize;
// A transaction's description block ends with this, 12 bytes before its end.
inline constexpr char kJournalDescMagic[8] = {'R', 'e', 'I', 's', 'E', 'r', 'L', 'B'};
// The longest name a directory entry gives.
inline constexpr size_t kMaxNameLength = 256;

// The byte offsets at which a mount looks for the superblock, in order.
inline constexpr int64_t kSuperBlockPositions[] = {
    8192,   65536,  77824,  94208,  143360, 167936, 192512, 225280,  262144,  303104,  356352,  389120,  425984,
    454656, 466944, 479232, 491520, 503808, 516096, 565248, 1982464, 2023424, 2052096, 2064384, 2076672, 2088960};

enum TRFSItemType : uint8_t {
  itStatData = 0,
  itIndirect = 1,
  itDirect = 2,
  itDirectory = 3,
  itUnknown = 4,
  itAny = 15,
};

struct TRFSSuperBlock {
  uint32_t blockCount = 0;
  uint32_t freeBlocks = 0;
  uint32_t rootBlock = 0;
  uint32_t blockSize = 0;
  uint16_t treeHeight = 0;
  std::string magic;
  std::string label;
};

// The superblock's magic text: up to its first zero byte, all ten bytes without one.
std::string superBlockMagic(const uint8_t* record);
// Whether the 204 bytes are a superblock the reader accepts (one of the
// three magics, block size 512..8192); fills out when they are.
bool parseSuperBlock(const uint8_t* record, TRFSSuperBlock& out);
// The old "ReIsErFs" magic marks the 3.5 format.
inline bool isFormat35(const TRFSSuperBlock& sb) { return sb.magic == "ReIsErFs"; }

struct TRFSKey {
  uint32_t dirId = 0;
  uint32_t objectId = 0;
  uint64_t offset = 0;
  uint8_t type = 0;
};

// Decodes a 16-byte key of either encoding; true when its type is 0..3.
bool parseKey(const uint8_t* p, TRFSKey& key);
inline bool isValidType(uint8_t type) { return type <= itDirectory; }

// Orders the objects of two keys by (directory id, object id): -1, 0 or 1.
inline int compareObjects(uint32_t dirA, uint32_t objA, uint32_t dirB, uint32_t objB) {
  if (dirA != dirB) return dirA < dirB ? -1 : 1;
  if (objA != objB) return objA < objB ? -1 : 1;
  return 0;
}

// The five answers of comparing key A with key B: 0 A's object greater,
// 2 A's object smaller, 1 same object and offset, 3 same object with A's
// offset greater, 4 same object with A's offset smaller. Types never count.
int compareKeys(const TRFSKey& a, const TRFSKey& b);

struct TRFSBlockHead {
  uint16_t level = 0;
  uint16_t itemCount = 0;
  uint16_t freeSpace = 0;
};
TRFSBlockHead parseBlockHead(const uint8_t* p);

struct TRFSItemHead {
  TRFSKey key;
  uint16_t entryCount = 0;
  uint16_t length = 0;
  uint16_t location = 0;
  uint16_t version = 0;
};
// Decodes a 24-byte item head; true when its key is valid.
bool parseItemHead(const uint8_t* p, TRFSItemHead& head);

// Both stat-data layouts in the wider one.
struct TRFSStatData {
  uint16_t mode = 0;
  uint16_t attributes = 0;
  uint32_t linkCount = 0;
  uint64_t size = 0;
  uint32_t ownerId = 0;
  uint32_t groupId = 0;
  uint32_t accessTime = 0;
  uint32_t modifiedTime = 0;
  uint32_t changeTime = 0;
  uint32_t blockCount = 0;
  uint32_t generation = 0;
};
// The body of a stat-data item of the item version (0 old, 1 new); false
// for another version or a body too short for it.
bool parseStatData(const uint8_t* body, size_t length, uint16_t version, TRFSStatData& out);
// Only the directory bit is tested (sockets and devices that set it too show as folders).
inline bool modeIsDirectory(uint16_t mode) { return (mode & kModeDirectory) != 0; }

struct TRFSDirEntryHead {
  uint32_t offset = 0;
  uint32_t dirId = 0;
  uint32_t objectId = 0;
  uint16_t location = 0;
  uint16_t state = 0;
};
TRFSDirEntryHead parseDirEntryHead(const uint8_t* p);

// A name of limit bytes at most, ended early by a zero byte and never longer than 256.
std::string readName(const uint8_t* p, size_t limit);

struct TRFSNamedEntry {
  TRFSDirEntryHead head;
  std::string name;
};
// The entries of a directory item whose body is body[0 .. length): entry
// heads first, names at the end in reverse order, each name running to the
// previous entry's name. Entries whose head or name lies outside the body
// are left out. Calls add(entry) for each.
template <class TAdd>
void forEachDirEntry(const uint8_t* body, size_t length, uint16_t entryCount, TAdd add) {
  size_t prev = length;
  for (uint32_t i = 0; i < entryCount; ++i) {
    const size_t at = static_cast<size_t>(i) * kDirEntryHeadSize;
    if (at + kDirEntryHeadSize > length) break;
    TRFSNamedEntry e;
    e.head = parseDirEntryHead(body + at);
    if (e.head.location >= prev) continue;
    e.name = readName(body + e.head.location, prev - e.head.location);
    prev = e.head.location;
    add(e);
  }
}

inline bool isDotEntry(const std::string& name) { return name == "." || name == ".."; }

}  // namespace vantrel::reiser
