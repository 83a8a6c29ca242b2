/*
 * Reads the data of an object through its tree of block pointers. dnode_read walks from the
 * dnode's own pointers down the indirect blocks, level by level in the pool's one block buffer,
 * and records which data block the buffer ends up holding so that the next read of it needs no
 * walk. objset_get_dnode uses the same path, because the dnodes of an object set are themselves
 * the data of its meta dnode. dnode_stat then takes file attributes from a dnode's bonus buffer or
 * spill block.
 */
#include "fs/zfs/zfsdnode.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/format.h"
#include "fs/zfs/zfsblkptr.h"

namespace vantrel::zfs {

namespace {

// Indexed by type number, so the order is fixed; the last entry names the count itself.
const char* const kTypeNames[DMU_OT_NUMTYPES + 1] = {
    "DMU_OT_NONE", "DMU_OT_OBJECT_DIRECTORY", "DMU_OT_OBJECT_ARRAY", "DMU_OT_PACKED_NVLIST",
    "DMU_OT_PACKED_NVLIST_SIZE", "DMU_OT_BPOBJ", "DMU_OT_BPOBJ_HDR", "DMU_OT_SPACE_MAP_HEADER",
    "DMU_OT_SPACE_MAP", "DMU_OT_INTENT_LOG", "DMU_OT_DNODE", "DMU_OT_OBJSET", "DMU_OT_DSL_DIR",
    "DMU_OT_DSL_DIR_CHILD_MAP", "DMU_OT_DSL_DS_SNAP_MAP", "DMU_OT_DSL_PROPS", "DMU_OT_DSL_DATASET",
    "DMU_OT_ZNODE", "DMU_OT_OLDACL", "DMU_OT_PLAIN_FILE_CONTENTS", "DMU_OT_DIRECTORY_CONTENTS",
    "DMU_OT_MASTER_NODE", "DMU_OT_UNLINKED_SET", "DMU_OT_ZVOL", "DMU_OT_ZVOL_PROP", "DMU_OT_PLAIN_OTHER",
    "DMU_OT_UINT64_OTHER", "DMU_OT_ZAP_OTHER", "DMU_OT_ERROR_LOG", "DMU_OT_SPA_HISTORY",
    "DMU_OT_SPA_HISTORY_OFFSETS", "DMU_OT_POOL_PROPS", "DMU_OT_DSL_PERMS", "DMU_OT_ACL", "DMU_OT_SYSACL",
    "DMU_OT_FUID", "DMU_OT_FUID_SIZE", "DMU_OT_NEXT_CLONES", "DMU_OT_SCAN_QUEUE", "DMU_OT_USERGROUP_USED",
    "DMU_OT_USERGROUP_QUOTA", "DMU_OT_USERREFS", "DMU_OT_DDT_ZAP", "DMU_OT_DDT_STATS", "DMU_OT_SA",
    "DMU_OT_SA_MASTER_NODE", "DMU_OT_SA_ATTR_REGISTRATION", "DMU_OT_SA_ATTR_LAYOUTS", "DMU_OT_SCAN_XLATE",
    "DMU_OT_DEDUP", "DMU_OT_DEADLIST", "DMU_OT_DEADLIST_HDR", "DMU_OT_DSL_CLONES", "DMU_OT_BPOBJ_SUBOBJ",
    "DMU_OT_NUMTYPES",
};

// Where the stat fields lie in a znode and behind a system-attribute header.
struct TStatLayout {
  size_t mode, size, parent, uid, gid, atime, mtime, ctime, crtime, gen;
};
// Times are pairs of 8-byte words, seconds then nanoseconds, hence the steps of 16. The
// system-attribute offsets count from the end of the header, whose length varies.
constexpr TStatLayout kZnode{72, 80, 88, 128, 136, 0, 16, 32, 48, 64};
constexpr TStatLayout kSystemAttributes{0, 8, 40, 24, 32, 56, 72, 88, 104, 16};

// Fields that would pass the end of the available bytes become 0, so a short buffer gives no
// error.
void fillStat(const uint8_t* p, size_t avail, const TStatLayout& l, TZfsStat& st) {
  auto word = [&](size_t at) { return at + 8 <= avail ? Get64(p + at) : uint64_t{0}; };
  st.mode = word(l.mode);
  st.size = word(l.size);
  st.parent = word(l.parent);
  st.uid = word(l.uid);
  st.gid = word(l.gid);
  st.atime = word(l.atime);
  st.mtime = word(l.mtime);
  st.ctime = word(l.ctime);
  st.crtime = word(l.crtime);
  st.crtimeNsec = word(l.crtime + 8);
  st.gen = word(l.gen);
}

}  // namespace

// The spill pointer takes the dnode's last 128 bytes, so with it the bonus buffer must end at 384.
// With three block pointers the buffer starts at 448; the comparison then gives 0 where the
// subtraction would wrap.
size_t dn_bonus_avail(const uint8_t* d) {
  const size_t start = dn_bonus_offset(d);
  const size_t end = (dn_flags(d) & DNODE_FLAG_SPILL_BLKPTR) ? 384 : kDnodeSize;
  return end > start ? std::min<size_t>(dn_bonuslen(d), end - start) : 0;
}

// Copies length bytes from offset, block by block. The file size isn't checked: bytes past the
// last block read as zeros, so the caller must limit the length. A null dst still walks the
// blocks. deviceOffset gets the position of the last data block read from the device and stays 0
// if holes or the cached block served the whole read.
int dnode_read(freebsd_spa_t& pool, const TZfsDnode& dnode, uint64_t offset, size_t length, uint8_t* dst,
               uint64_t* deviceOffset) {
  pool.traceText.clear();
  if (deviceOffset) *deviceOffset = 0;
  const uint8_t* dn = dnode.raw;
  const int indblkshift = dn_indblkshift(dn);
  const uint64_t bsize = uint64_t{dn_datablkszsec(dn)} * 512;
  const int levels = dn_nlevels(dn);
  // A damaged count must not lead past the three pointers a dnode has room for.
  const int nblkptr = std::min<int>(dn_nblkptr(dn), 3);
  if (bsize > kZfsSharedBufferSize) {
    zfs_last_error_set(Format("ZFS: I/O error - block size %d is beyond the largest block", bsize));
    return 5;
  }
  if (bsize == 0) {
    zfs_last_error_set("ZFS: I/O error - block size is zero");
    return 5;
  }
  const bool cacheable = dnode.objset != kNoObjset;
  uint8_t* const buffer = pool.blockBuffer;
  while (length > 0) {
    const uint64_t bn = offset / bsize;
    const uint64_t boff = offset % bsize;
    if (!(cacheable && pool.cacheHolds(dnode.objset, dnode.object, static_cast<int64_t>(bn)))) {
      if (dn_type(dn) == 0) {
        zfs_last_error_set("ZFS: dnode^.dn_type = DMU_OT_NONE");
        return 5;
      }
      // An indirect block holds 2^(indblkshift - 7) pointers; the shift must
      // give whole pointers and fit the block buffer.
      if (levels < 1 || (levels > 1 && (indblkshift < 7 || indblkshift > 24))) {
        zfs_last_error_set(Format("ZFS: damaged dnode: %d levels, indirect shift %d", levels, indblkshift));
        return 5;
      }
      const int ibshift = levels > 1 ? indblkshift - 7 : 0;
      // The walk overwrites the buffer, so the cache fields are set again only after it has ended
      // without error.
      pool.claimBlockBuffer();
      // Blocks past the last one written are holes: a file extended by
      // truncate, or whose trailing blocks were all zeros, keeps its size
      // without them.
      bool hole = bn > dn_maxblkid(dn);
      if (hole) std::memset(buffer, 0, bsize);
      for (int i = 0; i < levels && !hole; ++i) {
        const int shift = (levels - i - 1) * ibshift;
        // With 3 levels and an indirect shift of 14 (128 pointers, ibshift 7), block 20000 takes
        // pointer 1 of the dnode, then 28, then 32: 1 * 16384 + 28 * 128 + 32. A shift of 64 or
        // more is undefined in C++, hence the test.
        const uint64_t index = shift >= 64 ? 0 : (bn >> shift) & ((uint64_t{1} << ibshift) - 1);
        uint8_t bp[kBlkptrSize];
        if (i == 0) {
          // The top level indexes the dnode's own pointers.
          const uint64_t top = shift >= 64 ? 0 : bn >> shift;
          if (top >= static_cast<uint64_t>(nblkptr)) {
            zfs_last_error_set(Format("ZFS: block %d lies beyond the dnode's %d block pointers", bn, nblkptr));
            return 5;
          }
          std::memcpy(bp, dn_blkptr(dn, static_cast<int>(top)), kBlkptrSize);
        } else {
          // Copied out because the next read goes into the same buffer and overwrites the pointer.
          std::memcpy(bp, buffer + index * kBlkptrSize, kBlkptrSize);
        }
        const bool last = i == levels - 1;
        // A hole at an upper level covers all blocks below it, so the walk can stop with a zeroed
        // data block.
        if (bp_hole(bp)) {
          std::memset(buffer, 0, bsize);
          hole = true;
          break;
        }
        pool.traceText = Format("offset=$%x bn=$%x boff=$%x bsize=$%x level=%d ibn=%d", offset, bn, boff, bsize, i,
                                index);
        // Indirect blocks are read whole and must be as large as the shift
        // says; a data block must not be larger than the dnode's block size.
        const size_t dest = last ? bsize : (size_t{1} << indblkshift);
        // Zeroed before the read, as a shorter block doesn't fill the rest; zero bytes taken as a
        // pointer count as a hole.
        if (!last && bp_lsize(bp) < dest) std::memset(buffer, 0, dest);
        if (last && bp_lsize(bp) < bsize) std::memset(buffer, 0, bsize);
        const int rc = zio_read(pool, bp, buffer, dest, last ? deviceOffset : nullptr);
        if (rc != 0) return rc;
      }
      if (cacheable) {
        pool.cachedObjset = dnode.objset;
        pool.cachedObject = dnode.object;
        pool.cachedBlock = static_cast<int64_t>(bn);
      }
    }
    // Only the first block can start in its middle: 200 bytes at 131000 with 128 KiB blocks give
    // 72 bytes of block 0, then 128 of block 1.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(bsize - boff, length));
    if (dst) {
      std::memcpy(dst, buffer + boff, n);
      dst += n;
    }
    offset += n;
    length -= n;
  }
  return 0;
}

// Treats the dnodes as an array of 512-byte records. With 16 KiB blocks object 70 lies at 35840,
// in block 2 at inner offset 3072. The result carries its object set and number, which dnode_read
// needs for the cache. An object number out of range gives 1.
int objset_get_dnode(freebsd_spa_t& pool, const uint8_t* objset, uint64_t objsetId, uint64_t n, TZfsDnode& out,
                     uint64_t* deviceOffset, uint64_t* innerOffset) {
  if (innerOffset) *innerOffset = 0;
  if (n >= kMaxObjectNumber) return 1;
  TZfsDnode meta;
  std::memcpy(meta.raw, objset, kDnodeSize);
  meta.objset = objsetId;
  meta.object = kMetaDnodeObject;
  const uint64_t bsize = uint64_t{dn_datablkszsec(meta.raw)} * 512;
  if (innerOffset && bsize != 0) *innerOffset = (n * kDnodeSize) % bsize;
  // An object number past the dnode array's last block names no object.
  if (bsize != 0 && n * kDnodeSize / bsize > dn_maxblkid(meta.raw)) return 5;
  const int rc = dnode_read(pool, meta, n * kDnodeSize, kDnodeSize, out.raw, deviceOffset);
  out.objset = objsetId;
  out.object = n;
  return rc;
}

int dnode_stat(freebsd_spa_t& pool, const TZfsDnode& dnode, TZfsStat& st) {
  st = TZfsStat();
  const uint8_t* dn = dnode.raw;
  const uint8_t* bonus = dn + dn_bonus_offset(dn);
  const size_t avail = dn_bonus_avail(dn);
  if (dn_bonustype(dn) != DN_BONUS_SA) {
    fillStat(bonus, avail, kZnode, st);
    return 0;
  }
  const uint8_t* header = bonus;
  size_t headerAvail = avail;
  std::vector<uint8_t> spill;
  // An empty bonus buffer of the system-attribute type means that the attributes moved to the
  // spill block; without one there is nothing to read.
  if (dn_bonuslen(dn) == 0) {
    if (!(dn_flags(dn) & DNODE_FLAG_SPILL_BLKPTR)) return 5;
    const uint8_t* bp = dn_spill(dn);
    // The spill block's buffer is made once a copy of it has read.
    const int rc = zio_read_alloc(pool, bp, spill);
    if (rc != 0) return rc;
    header = spill.data();
    headerAvail = spill.size();
  }
  if (headerAvail < 8) return 5;
  const size_t hdrSize = ((Get16(header + 4) >> 10) & 0x3F) * size_t{8};
  if (hdrSize > headerAvail) return 5;
  fillStat(header + hdrSize, headerAvail - hdrSize, kSystemAttributes, st);
  return 0;
}

bool dnode_plausible(const uint8_t* d) {
  const uint8_t type = dn_type(d);
  // Types with the top bit set are not in the name table; their low six bits select one of ten
  // byte-order kinds.
  if (type & 0x80) {
    if ((type & 0x3F) >= 10) return false;
  } else if (type >= DMU_OT_NUMTYPES) {
    return false;
  }
  if (type == 0) return true;
  if (dn_indblkshift(d) > 24 || dn_nlevels(d) > 30) return false;
  if (dn_nblkptr(d) < 1 || dn_nblkptr(d) > 3) return false;
  if (dn_bonuslen(d) > 320) return false;
  // The pointers beyond the first take their room from the 320 bytes of bonus space: three
  // pointers leave 320 - 256 = 64. The count was checked above, so the product can't be negative.
  return (dn_nblkptr(d) - 1) * 128 + dn_bonuslen(d) <= 320;
}

const char* dmu_object_type_name(int type) {
  return type >= 0 && type <= DMU_OT_NUMTYPES ? kTypeNames[type] : "DMU_OT_UNKNOWN";
}

std::string os_meta_dnode(const uint8_t* d) {
  return Format(
      "[os_meta_dnode] dn_type=%s dn_indblkshift=%d dn_nlevels=%d dn_nblkptr=%d dn_bonustype=%d dn_checksum=%d "
      "dn_compress=%d dn_flags=%d dn_datablkszsec=%d dn_bonuslen=%d dn_maxblkid=%d dn_used=%d BlockPtr[0]=%s",
      dmu_object_type_name(dn_type(d)), dn_indblkshift(d), dn_nlevels(d), dn_nblkptr(d), dn_bonustype(d), d[5], d[6],
      dn_flags(d), dn_datablkszsec(d), dn_bonuslen(d), dn_maxblkid(d), dn_used(d), bp_text(dn_blkptr(d, 0)));
}

}  // namespace vantrel::zfs
