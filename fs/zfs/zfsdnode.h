// ZFS objects: a 512-byte dnode and the tree of block pointers below it, the
// dnodes of an object set fetched by number, a file's mode, owner, size and
// times from its znode or system attributes, the plausibility test of the
// lost-file scan, and a dnode's text line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/bytes.h"
#include "fs/zfs/zfspool.h"

namespace vantrel::zfs {

inline constexpr size_t kDnodeSize = 512;
inline constexpr int DMU_OT_NUMTYPES = 54;
inline constexpr uint16_t DN_BONUS_SA = 44;
inline constexpr uint8_t DNODE_FLAG_SPILL_BLKPTR = 4;
inline constexpr size_t kZnodeSize = 264;
inline constexpr uint64_t kMaxObjectNumber = uint64_t{1} << 48;

// The identity of a dnode for the pool's block cache: the object set it
// belongs to and its object number there. Two copies of one dnode share it;
// a dnode that came from nowhere known (kNoObjset) is never served from the
// cache.
inline constexpr uint64_t kNoObjset = ~uint64_t{0};
inline constexpr uint64_t kMosObjset = ~uint64_t{0} - 1;
inline constexpr uint64_t kMetaDnodeObject = ~uint64_t{0};
// Object sets of dnodes found by the lost-file scan: this bit and a number
// unique per found dnode.
inline constexpr uint64_t kLostObjsetBit = uint64_t{1} << 62;

struct TZfsDnode {
  uint8_t raw[kDnodeSize] = {};
  uint64_t objset = kNoObjset;
  uint64_t object = 0;
};

// Fields of a raw dnode.
inline uint8_t dn_type(const uint8_t* d) { return d[0]; }
inline uint8_t dn_indblkshift(const uint8_t* d) { return d[1]; }
inline uint8_t dn_nlevels(const uint8_t* d) { return d[2]; }
inline uint8_t dn_nblkptr(const uint8_t* d) { return d[3]; }
inline uint8_t dn_bonustype(const uint8_t* d) { return d[4]; }
inline uint8_t dn_flags(const uint8_t* d) { return d[7]; }
inline uint16_t dn_datablkszsec(const uint8_t* d) { return Get16(d + 8); }
inline uint16_t dn_bonuslen(const uint8_t* d) { return Get16(d + 10); }
inline uint64_t dn_maxblkid(const uint8_t* d) { return Get64(d + 16); }
inline uint64_t dn_used(const uint8_t* d) { return Get64(d + 24); }
inline const uint8_t* dn_blkptr(const uint8_t* d, int i) { return d + 64 + 128 * i; }
// The bonus buffer starts behind the block pointers (at most 3 counted).
inline size_t dn_bonus_offset(const uint8_t* d) { return 64 + 128 * size_t(dn_nblkptr(d) > 3 ? 3 : dn_nblkptr(d)); }
// The bonus bytes that lie inside the dnode (a spill pointer ends them at 384).
size_t dn_bonus_avail(const uint8_t* d);
inline const uint8_t* dn_spill(const uint8_t* d) { return d + 384; }

// The object's file information: mode, owner and size; the times as Unix
// seconds (0 when the dnode holds none).
struct TZfsStat {
  uint64_t mode = 0;
  uint64_t uid = 0;
  uint64_t gid = 0;
  uint64_t size = 0;
  uint64_t parent = 0;  // the folder's object, for ".."
  uint64_t atime = 0;
  uint64_t mtime = 0;
  uint64_t ctime = 0;
  uint64_t crtime = 0;
  uint64_t crtimeNsec = 0;
  uint64_t gen = 0;  // the txg that created the object
};

// Copies length bytes of the object from offset into dst (or only walks to
// them without dst); 0 or an error (5 mostly). deviceOffset gets the device
// offset of the last data block read.
int dnode_read(freebsd_spa_t& pool, const TZfsDnode& dnode, uint64_t offset, size_t length, uint8_t* dst,
               uint64_t* deviceOffset = nullptr);
// Dnode number n of the object set (objsetId names it for the cache); 0, 1
// (n of 2^48 or more) or the read's error.
int objset_get_dnode(freebsd_spa_t& pool, const uint8_t* objset, uint64_t objsetId, uint64_t n, TZfsDnode& out,
                     uint64_t* deviceOffset = nullptr, uint64_t* innerOffset = nullptr);
int dnode_stat(freebsd_spa_t& pool, const TZfsDnode& dnode, TZfsStat& st);
bool dnode_plausible(const uint8_t* dnode);
const char* dmu_object_type_name(int type);
std::string os_meta_dnode(const uint8_t* dnode);

}  // namespace vantrel::zfs
