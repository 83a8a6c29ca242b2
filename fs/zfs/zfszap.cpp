#include "fs/zfs/zfszap.h"

#include <cstring>
#include <vector>

#include "engine/itemsearch.h"
#include "foundation/format.h"

namespace vantrel::zfs {

namespace {

constexpr uint32_t ZAP_LEAF_MAGIC = 0x2AB1EAF;
constexpr size_t kLeafHeader = 48;
constexpr size_t kChunkSize = 24;
constexpr size_t kArrayBytes = 21;
// The longest name a fat-ZAP listing pastes together.
constexpr size_t kMaxListedName = 256;

// Block 0 of the map, read into the ZAP buffer.
int readBlock0(freebsd_spa_t& pool, const TZfsDnode& zap, uint64_t& type, size_t& bsize) {
  bsize = size_t{dn_datablkszsec(zap.raw)} * 512;
  if (bsize < 512 || bsize > kZfsSharedBufferSize) return 5;
  const int rc = dnode_read(pool, zap, 0, bsize, pool.zapBuffer);
  if (rc != 0) return rc;
  // Blocks of the other byte order come from zio_read already turned round.
  type = Get64(pool.zapBuffer);
  return 0;
}

std::string microName(const uint8_t* entry) {
  const char* name = reinterpret_cast<const char*>(entry + 14);
  return std::string(name, strnlen(name, MZAP_NAME_LEN - 1));
}

// The fat-ZAP header fields the walks need (block 0 is overwritten by leaves).
struct TFatHeader {
  size_t bsize = 0;
  int bs = 0;
  uint64_t tableBlock = 0, tableBlocks = 0, tableShift = 0;
  uint64_t freeBlock = 0, leaves = 0, salt = 0;
  uint64_t normFlags = 0;
};

// zap_normflags: a folder of a dataset made with casesensitivity=insensitive
// or mixed hashes its names upper-cased, one with normalization=formC/formD/
// formKC/formKD in that Unicode form.
constexpr uint64_t kNormToUpper = 0x2;

int fatHeader(freebsd_spa_t& pool, const TZfsDnode& zap, size_t bsize, TFatHeader& h) {
  const uint8_t* b = pool.zapBuffer;
  if (Get64(b + 8) != ZAP_MAGIC) {
    zfs_last_error_set("ZFS: fat ZAP without its magic");
    return 5;
  }
  h.bsize = bsize;
  h.bs = zfs_log2(bsize);
  // Leaves need a hash table of 2^(bs - 5) slots and room for chunks.
  if (h.bs < 10 || h.bs > 24) return 5;
  h.tableBlock = Get64(b + 16);
  h.tableBlocks = Get64(b + 24);
  h.tableShift = Get64(b + 32);
  h.freeBlock = Get64(b + 56);
  h.leaves = Get64(b + 64);
  h.salt = Get64(b + 80);
  h.normFlags = Get64(b + 88);
  (void)zap;
  return 0;
}

// One leaf in the ZAP buffer, with every chunk access checked.
struct TLeaf {
  const uint8_t* block = nullptr;
  size_t bsize = 0;
  int bs = 0;
  size_t hashEntries() const { return size_t{1} << (bs - 5); }
  size_t chunkCount() const { return (bsize - 2 * hashEntries()) / kChunkSize - 2; }
  const uint8_t* chunk(size_t i) const { return block + kLeafHeader + 2 * hashEntries() + i * kChunkSize; }
  bool valid() const {
    return Get64(block) == ZBT_LEAF && Get32(block + 24) == ZAP_LEAF_MAGIC;
  }
  // The bytes of an array chain, at most `limit`; false on a chunk number
  // outside the leaf, a chunk of another kind or a chain that loops.
  bool array(uint16_t first, size_t limit, std::vector<uint8_t>& out) const {
    out.clear();
    std::vector<bool> seen(chunkCount(), false);
    uint16_t c = first;
    while (out.size() < limit) {
      if (c == CHAIN_END) return false;
      if (c >= chunkCount() || seen[c]) return false;
      seen[c] = true;
      const uint8_t* p = chunk(c);
      if (p[0] != ZAP_CHUNK_ARRAY) return false;
      const size_t n = std::min(kArrayBytes, limit - out.size());
      out.insert(out.end(), p + 1, p + 1 + n);
      c = Get16(p + 22);
    }
    return true;
  }
  bool entryName(const uint8_t* e, size_t cap, std::string& name) const {
    const size_t len = std::min<size_t>(Get16(e + 6), cap);
    std::vector<uint8_t> bytes;
    if (!array(Get16(e + 4), len, bytes)) return false;
    name.assign(reinterpret_cast<const char*>(bytes.data()), strnlen(reinterpret_cast<const char*>(bytes.data()), len));
    return true;
  }
  // The first 8 bytes of the value chain, big-endian.
  bool entryValue(const uint8_t* e, uint64_t& value) const {
    const size_t len = std::min<size_t>(size_t{e[1]} * Get16(e + 10), 8);
    std::vector<uint8_t> bytes;
    if (!array(Get16(e + 8), len, bytes)) return false;
    value = 0;
    for (uint8_t b : bytes) value = (value << 8) | b;
    return true;
  }
};

int readFatBlock(freebsd_spa_t& pool, const TZfsDnode& zap, const TFatHeader& h, uint64_t block,
                 uint64_t* deviceOffset) {
  if (block > dn_maxblkid(zap.raw)) return 5;
  return dnode_read(pool, zap, block << h.bs, h.bsize, pool.zapBuffer, deviceOffset);
}

// Walks the leaves of a fat ZAP: every block after the header that is a
// leaf, up to the first free block (a pointer table that grew out of the
// header lies among them and is passed over).
int fatWalk(freebsd_spa_t& pool, const TZfsDnode& zap, const TFatHeader& h,
            const std::function<bool(const TLeaf&, const uint8_t* entry)>& visit) {
  const uint64_t last = std::min<uint64_t>(h.freeBlock, dn_maxblkid(zap.raw) + 1);
  for (uint64_t block = 1; block < last; ++block) {
    if (readFatBlock(pool, zap, h, block, nullptr) != 0) return 5;
    TLeaf leaf{pool.zapBuffer, h.bsize, h.bs};
    if (!leaf.valid()) continue;
    for (size_t c = 0; c < leaf.chunkCount(); ++c) {
      const uint8_t* e = leaf.chunk(c);
      if (e[0] != ZAP_CHUNK_ENTRY) continue;
      if (!visit(leaf, e)) return 0;
    }
  }
  return 0;
}

// The entry of that exact name, found by walking every leaf.
int fzapWalkLookup(freebsd_spa_t& pool, const TZfsDnode& zap, const TFatHeader& h, const std::string& name,
                   uint64_t& value) {
  int rc = 2;
  const int walk = fatWalk(pool, zap, h, [&](const TLeaf& leaf, const uint8_t* e) {
    const size_t len = Get16(e + 6);
    std::vector<uint8_t> bytes;
    if (len != name.size() + 1 || !leaf.array(Get16(e + 4), len, bytes) ||
        std::memcmp(bytes.data(), name.c_str(), len) != 0)
      return true;
    rc = size_t{e[1]} * Get16(e + 10) > 8 ? 7 : leaf.entryValue(e, value) ? 0 : 2;
    return false;
  });
  return walk != 0 ? walk : rc;
}

// The entry of the name in the leaf its hash (of key: the name itself, or
// its normal form) points at.
int fzapHashLookup(freebsd_spa_t& pool, const TZfsDnode& zap, size_t bsize, const TFatHeader& h,
                   const std::string& key, uint64_t* deviceOffset, uint64_t& value,
                   const std::string* exactName = nullptr);

int fzapLookup(freebsd_spa_t& pool, const TZfsDnode& zap, size_t bsize, const std::string& name,
               uint64_t* deviceOffset, uint64_t& value) {
  TFatHeader h;
  if (fatHeader(pool, zap, bsize, h) != 0) return 5;
  if (h.normFlags == 0) return fzapHashLookup(pool, zap, bsize, h, name, deviceOffset, value);
  // A normalising folder hashes the name's normal form. Of a name in ASCII
  // that is the name, upper-cased for a case-insensitive one; other names
  // (and any miss) are looked for leaf by leaf.
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  if (ascii) {
    const std::string key = (h.normFlags & kNormToUpper) ? upperASCII(name) : name;
    const int rc = fzapHashLookup(pool, zap, bsize, h, key, deviceOffset, value, &name);
    if (rc != 2) return rc;
  }
  return fzapWalkLookup(pool, zap, h, name, value);
}

int fzapHashLookup(freebsd_spa_t& pool, const TZfsDnode& zap, size_t bsize, const TFatHeader& h,
                   const std::string& key, uint64_t* deviceOffset, uint64_t& value, const std::string* exactName) {
  const std::string& name = exactName ? *exactName : key;
  const uint64_t hash = zap_hash(pool.crc64Table, h.salt, key);
  if (h.tableShift == 0 || h.tableShift > 63) return 5;
  const uint64_t index = hash >> (64 - h.tableShift);
  const uint64_t perBlock = bsize / 8;
  uint64_t leafBlock = 0;
  if (h.tableBlock == 0) {
    // The table fills the second half of the header block.
    if (index >= perBlock / 2) return 5;
    leafBlock = Get64(pool.zapBuffer + bsize / 2 + index * 8);
  } else {
    if (index >= h.tableBlocks * perBlock) return 5;
    if (readFatBlock(pool, zap, h, h.tableBlock + index / perBlock, nullptr) != 0) return 5;
    leafBlock = Get64(pool.zapBuffer + (index % perBlock) * 8);
  }
  if (readFatBlock(pool, zap, h, leafBlock, deviceOffset) != 0) return 5;
  TLeaf leaf{pool.zapBuffer, bsize, h.bs};
  const uint16_t prefixLen = Get16(leaf.block + 32);
  const uint64_t prefix = Get64(leaf.block + 16);
  if (prefixLen > 64) return 2;
  if (prefixLen > 0 && prefix != (hash >> (64 - prefixLen))) return 2;
  const int hashShift = h.bs - 5;
  if (hashShift + prefixLen >= 64) return 2;
  const uint64_t slot = (hash >> (64 - hashShift - prefixLen)) & ((uint64_t{1} << hashShift) - 1);
  uint16_t c = Get16(leaf.block + kLeafHeader + 2 * slot);
  std::vector<bool> seen(leaf.chunkCount(), false);
  while (c != CHAIN_END) {
    if (c >= leaf.chunkCount() || seen[c]) return 2;
    seen[c] = true;
    const uint8_t* e = leaf.chunk(c);
    if (e[0] != ZAP_CHUNK_ENTRY) return 2;
    if (Get64(e + 16) == hash) {
      // Names are compared byte for byte, the terminating zero included.
      // Entries of one hash differ by name: the chain goes on past others.
      const size_t len = Get16(e + 6);
      std::vector<uint8_t> bytes;
      if (len == name.size() + 1 && leaf.array(Get16(e + 4), len, bytes) &&
          std::memcmp(bytes.data(), name.c_str(), len) == 0) {
        if (size_t{e[1]} * Get16(e + 10) > 8) return 7;
        return leaf.entryValue(e, value) ? 0 : 2;
      }
    }
    c = Get16(e + 2);
  }
  return 2;
}

}  // namespace

uint64_t zap_hash(const uint64_t crc64Table[256], uint64_t salt, const std::string& name) {
  uint64_t crc = salt;
  for (unsigned char c : name) {
    if (c == 0) break;
    crc = (crc >> 8) ^ crc64Table[(crc ^ c) & 0xFF];
  }
  return crc & ~((uint64_t{1} << 36) - 1);
}

int zap_lookup(freebsd_spa_t& pool, const TZfsDnode& zap, const std::string& name, uint64_t* deviceOffset,
               uint64_t& value) {
  uint64_t type = 0;
  size_t bsize = 0;
  const int rc = readBlock0(pool, zap, type, bsize);
  if (rc != 0) return rc;
  if (type == ZBT_MICRO) {
    // An exact name wins; else the first that differs only in letter case
    // (ASCII folding, as the engine compares names).
    const size_t count = bsize / 64 - 1;
    const std::string folded = upperASCII(name);
    int found = -1;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* e = pool.zapBuffer + 64 + 64 * i;
      const std::string entry = microName(e);
      if (entry.empty()) continue;
      if (entry == name.substr(0, MZAP_NAME_LEN - 1)) {
        value = Get64(e);
        return 0;
      }
      if (found < 0 && upperASCII(entry) == folded.substr(0, MZAP_NAME_LEN - 1)) found = static_cast<int>(i);
    }
    if (found < 0) return 2;
    value = Get64(pool.zapBuffer + 64 + 64 * static_cast<size_t>(found));
    return 0;
  }
  if (type == ZBT_HEADER) return fzapLookup(pool, zap, bsize, name, deviceOffset, value);
  zfs_last_error_set(Format("ZFS: invalid zap_type=%d", static_cast<uint32_t>(type)));
  return 5;
}

int zap_list_entries(freebsd_spa_t& pool, const TZfsDnode& zap, const TZapCallback& callback) {
  uint64_t type = 0;
  size_t bsize = 0;
  const int rc = readBlock0(pool, zap, type, bsize);
  if (rc != 0) return rc;
  if (type == ZBT_MICRO) {
    std::vector<std::pair<std::string, uint64_t>> entries;
    const size_t count = bsize / 64 - 1;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* e = pool.zapBuffer + 64 + 64 * i;
      const std::string name = microName(e);
      if (name.empty()) {
        pool.trace(Format("mzap_list <empty name>=%d", Get64(e)));
        continue;
      }
      pool.trace(Format("mzap_list %s=$%x", name, Get64(e)));
      entries.emplace_back(name, Get64(e));
    }
    if (callback)
      for (const auto& e : entries)
        if (!callback(e.first, e.second)) break;
    return 0;
  }
  TFatHeader h;
  if (type != ZBT_HEADER || fatHeader(pool, zap, bsize, h) != 0) return 5;
  return fatWalk(pool, zap, h, [&](const TLeaf& leaf, const uint8_t* e) {
    std::string name;
    uint64_t value = 0;
    if (!leaf.entryName(e, kMaxListedName, name) || !leaf.entryValue(e, value)) return true;
    if (name.size() > kMaxListedName - 1) name.resize(kMaxListedName - 1);
    pool.trace(Format("fzap_list %s=$%x", name, value));
    return callback ? callback(name, value) : true;
  });
}

int zap_name_of(freebsd_spa_t& pool, const TZfsDnode& zap, uint64_t value, std::string& name) {
  uint64_t type = 0;
  size_t bsize = 0;
  const int rc = readBlock0(pool, zap, type, bsize);
  if (rc != 0) return rc;
  if (type == ZBT_MICRO) {
    const size_t count = bsize / 64 - 1;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* e = pool.zapBuffer + 64 + 64 * i;
      if (!microName(e).empty() && Get64(e) == value) {
        name = microName(e);
        return 0;
      }
    }
    return 2;
  }
  TFatHeader h;
  if (type != ZBT_HEADER || fatHeader(pool, zap, bsize, h) != 0) return 5;
  bool found = false;
  const int walk = fatWalk(pool, zap, h, [&](const TLeaf& leaf, const uint8_t* e) {
    uint64_t v = 0;
    if (e[1] != 8 || Get16(e + 10) != 1 || !leaf.entryValue(e, v) || v != value) return true;
    found = leaf.entryName(e, Get16(e + 6), name);
    return !found;
  });
  if (walk != 0) return walk;
  return found ? 0 : 2;
}

}  // namespace vantrel::zfs
