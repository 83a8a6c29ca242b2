/*
 * Turns raw little-endian ReiserFS records into the structs the rest of the reader works with. The
 * parsers keep no state and, apart from the stat data and name readers, take no length, so the
 * caller must supply a buffer that covers the whole record. Item heads build on the key decoder,
 * and the version they yield selects the layout when the item's body is read as stat data.
 */
#include "fs/reiserfs/reiserformat.h"

#include <algorithm>
#include <cstring>

#include "foundation/bytes.h"

namespace vantrel::reiser {

std::string superBlockMagic(const uint8_t* record) {
  const char* p = reinterpret_cast<const char*>(record + 52);
  // The bound of 10 matters because the field may hold no zero byte.
  return std::string(p, strnlen(p, 10));
}

bool parseSuperBlock(const uint8_t* record, TRFSSuperBlock& out) {
  const std::string magic = superBlockMagic(record);
  // Both checks come before the first write to out, so a rejected record leaves it unchanged.
  if (magic != "ReIsErFs" && magic != "ReIsEr2Fs" && magic != "ReIsEr3Fs") return false;
  const uint32_t blockSize = Get16(record + 44);
  if (blockSize < kMinBlockSize || blockSize > kMaxBlockSize) return false;
  out.blockCount = Get32(record + 0);
  out.freeBlocks = Get32(record + 4);
  out.rootBlock = Get32(record + 8);
  out.blockSize = blockSize;
  out.treeHeight = Get16(record + 68);
  out.magic = magic;
  const char* label = reinterpret_cast<const char*>(record + 100);
  out.label.assign(label, strnlen(label, 16));
  return true;
}

// The top four bits of the second word tell the encodings apart. Uniqueness 500 (0x1F4) gives 0
// and 0xFFFFFFFE gives 15, so both take the old branch; 0x2000000000000001 gives 2, a direct item
// at offset 1. A new-style stat data key is all zero there and decodes the same either way. The
// key is filled even when the result is false.
bool parseKey(const uint8_t* p, TRFSKey& key) {
  key.dirId = Get32(p);
  key.objectId = Get32(p + 4);
  const uint64_t v = Get64(p + 8);
  const uint32_t top = static_cast<uint32_t>(v >> 60);
  if (top == 0 || top == 15) {
    // The 3.5 encoding: a 32-bit offset and a uniqueness word that names the type.
    key.offset = v & 0xFFFFFFFFu;
    switch (static_cast<uint32_t>(v >> 32)) {
      case 0:
        key.type = itStatData;
        break;
      case 500:
        key.type = itDirectory;
        break;
      case 0xFFFFFFFEu:
        key.type = itIndirect;
        break;
      case 0xFFFFFFFFu:
        key.type = itDirect;
        break;
      case 555:
        key.type = itAny;
        break;
      default:
        key.type = itUnknown;
        break;
    }
  } else {
    key.offset = v & 0x0FFFFFFFFFFFFFFFull;
    key.type = static_cast<uint8_t>(top);
  }
  return isValidType(key.type);
}

// The object order decides first, and offsets count only within one object: (1,2) against (1,5)
// gives 2 whatever the offsets.
int compareKeys(const TRFSKey& a, const TRFSKey& b) {
  const int c = compareObjects(a.dirId, a.objectId, b.dirId, b.objectId);
  if (c > 0) return 0;
  if (c < 0) return 2;
  if (a.offset == b.offset) return 1;
  return a.offset > b.offset ? 3 : 4;
}

TRFSBlockHead parseBlockHead(const uint8_t* p) {
  TRFSBlockHead h;
  h.level = Get16(p);
  h.itemCount = Get16(p + 2);
  h.freeSpace = Get16(p + 4);
  return h;
}

// The remaining fields are decoded even when the key is invalid, so check the result before using
// them.
bool parseItemHead(const uint8_t* p, TRFSItemHead& head) {
  const bool valid = parseKey(p, head.key);
  head.entryCount = Get16(p + 16);
  head.length = Get16(p + 18);
  head.location = Get16(p + 20);
  head.version = Get16(p + 22);
  return valid;
}

bool parseStatData(const uint8_t* p, size_t length, uint16_t version, TRFSStatData& out) {
  // Resetting first leaves zeros after a failure, and in attributes, which the old layout lacks.
  out = TRFSStatData();
  if (version == 0) {
    if (length < static_cast<size_t>(kStatDataV1Size)) return false;
    out.mode = Get16(p);
    out.linkCount = Get16(p + 2);
    out.ownerId = Get16(p + 4);
    out.groupId = Get16(p + 6);
    out.size = Get32(p + 8);
    out.accessTime = Get32(p + 12);
    out.modifiedTime = Get32(p + 16);
    out.changeTime = Get32(p + 20);
    out.blockCount = Get32(p + 24);
    out.generation = Get32(p + 28);
    return true;
  }
  if (version == 1) {
    if (length < static_cast<size_t>(kStatDataV2Size)) return false;
    out.mode = Get16(p);
    out.attributes = Get16(p + 2);
    out.linkCount = Get32(p + 4);
    out.size = Get64(p + 8);
    out.ownerId = Get32(p + 16);
    out.groupId = Get32(p + 20);
    out.accessTime = Get32(p + 24);
    out.modifiedTime = Get32(p + 28);
    out.changeTime = Get32(p + 32);
    out.blockCount = Get32(p + 36);
    out.generation = Get32(p + 40);
    return true;
  }
  return false;
}

TRFSDirEntryHead parseDirEntryHead(const uint8_t* p) {
  TRFSDirEntryHead h;
  h.offset = Get32(p);
  h.dirId = Get32(p + 4);
  h.objectId = Get32(p + 8);
  h.location = Get16(p + 12);
  h.state = Get16(p + 14);
  return h;
}

// The caller guarantees limit readable bytes; a name filling them needs no terminator.
std::string readName(const uint8_t* p, size_t limit) {
  const size_t n = std::min(limit, kMaxNameLength);
  const char* s = reinterpret_cast<const char*>(p);
  return std::string(s, strnlen(s, n));
}

}  // namespace vantrel::reiser
