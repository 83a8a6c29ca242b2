/*
 * Walks from a pool's meta object set (MOS) to a file. zfs_spa_init must fill pool.mos before the
 * dataset functions can work, and zfs_mount_dataset must fill pool.mountedObjset before the two
 * lookups can. Datasets are found by stepping between MOS dnodes, whose bonus buffers hold the
 * object number of the next directory, child map or dataset, while ZAP objects turn names into
 * numbers. Path lookup does the same with the dnodes of the mounted object set.
 */
#include "fs/zfs/zfsdataset.h"

#include <cstring>

#include "foundation/format.h"
#include "fs/zfs/zfsblkptr.h"
#include "fs/zfs/zfszap.h"

namespace vantrel::zfs {

namespace {

constexpr uint64_t kObjectDirectory = 1;
constexpr uint64_t kMasterNode = 1;
constexpr uint64_t kObjsetTypeMeta = 1;
constexpr uint64_t kObjsetTypeZfs = 2;

int mosDnode(freebsd_spa_t& pool, uint64_t n, TZfsDnode& out, uint64_t* dev = nullptr, uint64_t* inner = nullptr) {
  return objset_get_dnode(pool, pool.mos, kMosObjset, n, out, dev, inner);
}

int fsDnode(freebsd_spa_t& pool, uint64_t n, TZfsDnode& out, uint64_t* dev = nullptr, uint64_t* inner = nullptr) {
  return objset_get_dnode(pool, pool.mountedObjset, pool.mountedDataset, n, out, dev, inner);
}

// Reads one word of a DSL structure in the bonus buffer. A word that would pass the buffer's end
// gives 0, which a caller can't tell from a stored 0.
uint64_t bonusWord(const TZfsDnode& d, size_t at) {
  return at + 8 <= dn_bonus_avail(d.raw) ? Get64(d.raw + dn_bonus_offset(d.raw) + at) : 0;
}

// The type follows the 512-byte meta dnode and the 192-byte intent log header: 512 + 192 = 704.
uint64_t objsetType(const uint8_t* objset) { return Get64(objset + 704); }

bool isDirectory(freebsd_spa_t& pool, const TZfsDnode& d) {
  TZfsStat st;
  return dnode_stat(pool, d, st) == 0 && zfs_is_dir(static_cast<uint16_t>(st.mode));
}

// The target of a symbolic link: behind the znode in the bonus buffer when
// it fits there, else the object's data. With system attributes the target
// is an attribute of its own, the last the link got: the bonus buffer ends
// with it, and the header's last variable length is its length.
int linkTarget(freebsd_spa_t& pool, const TZfsDnode& link, uint64_t size, std::string& target) {
  // Checked first because size comes from disk: it sizes the string below and is added to
  // kZnodeSize, where a huge value would wrap.
  if (size > kZfsMaxPath) return 5;
  const uint8_t* bonus = link.raw + dn_bonus_offset(link.raw);
  const size_t avail = dn_bonus_avail(link.raw);
  if (dn_bonustype(link.raw) != DN_BONUS_SA && size + kZnodeSize <= avail) {
    target.assign(reinterpret_cast<const char*>(bonus + kZnodeSize), size);
    return 0;
  }
  if (dn_bonustype(link.raw) == DN_BONUS_SA && avail >= 8) {
    // Bits 10 to 15 of the 16-bit word at 4 give the header size in units of 8 bytes: 0x0402 gives
    // 1, so 8 bytes. The variable lengths start at 6, so that header has room for one and a
    // 16-byte header for five; zero entries are passed over.
    const size_t hdrSize = ((Get16(bonus + 4) >> 10) & 0x3F) * size_t{8};
    uint16_t lastLength = 0;
    for (size_t at = 6; at + 2 <= hdrSize && at + 2 <= avail; at += 2)
      if (Get16(bonus + at) != 0) lastLength = Get16(bonus + at);
    // The target is taken from the buffer's end only if the last length equals the link's size;
    // the sum keeps its start out of the header. Otherwise it is read as object data.
    if (hdrSize >= 8 && lastLength == size && hdrSize + size <= avail) {
      target.assign(reinterpret_cast<const char*>(bonus + avail - size), size);
      return 0;
    }
  }
  pool.trace("zfs_lookup MA dnode_read");
  std::string buffer(size, '\0');
  const int rc = dnode_read(pool, link, 0, size, reinterpret_cast<uint8_t*>(buffer.data()));
  if (rc != 0) return rc;
  target = buffer;
  return 0;
}

}  // namespace

int zfs_spa_init(freebsd_spa_t& pool, const uint8_t* ubRootBp) {
  pool.trace("zfs_spa_init START");
  std::memset(pool.mos, 0, sizeof pool.mos);
  if (zio_read(pool, ubRootBp, pool.mos, sizeof pool.mos) != 0) {
    zfs_last_error_set("ZFS: can't read MOS of pool " + pool.name);
    return 5;
  }
  if (objsetType(pool.mos) != kObjsetTypeMeta) {
    zfs_last_error_set("ZFS: corrupted MOS of pool " + pool.name);
    return 5;
  }
  pool.trace("zfs_spa_init END");
  return 0;
}

// Prefers the dataset named by the pool's bootfs property. If a step towards it fails or the value
// is 0, the head dataset of the root DSL directory (its word 8) is taken. root stays 0 on failure.
int pool_root_dataset(freebsd_spa_t& pool, uint64_t& root) {
  root = 0;
  zfs_last_error_clear();
  TZfsDnode dir;
  uint64_t dev = 0, inner = 0;
  if (mosDnode(pool, kObjectDirectory, dir, &dev, &inner) != 0) {
    zfs_last_error_prefix("ZFS: can't read MOS object directory");
    return 5;
  }
  pool.trace(Format("MOS object directory: dnode_disk_offset=$%x dnode_inner_offset=$%x | %s", dev, inner,
                    os_meta_dnode(dir.raw)));
  uint64_t props = 0, bootfs = 0;
  TZfsDnode propsDnode;
  if (zap_lookup(pool, dir, "pool_props", nullptr, props) == 0 && mosDnode(pool, props, propsDnode) == 0 &&
      zap_lookup(pool, propsDnode, "bootfs", nullptr, bootfs) == 0 && bootfs != 0) {
    root = bootfs;
    return 0;
  }
  uint64_t zapOffset = 0, rootDir = 0;
  if (zap_lookup(pool, dir, "root_dataset", &zapOffset, rootDir) != 0) {
    zfs_last_error_set(
        Format("ZFS: can't find root dsl_dir, zap_disk_offset=$%x dnode_disk_offset=$%x dnode_inner_offset=$%x",
               zapOffset, dev, inner));
    return 5;
  }
  TZfsDnode dsl;
  if (mosDnode(pool, rootDir, dsl) != 0) {
    zfs_last_error_set(Format("ZFS: can't find root dnode, root=%d", rootDir));
    return 5;
  }
  root = bonusWord(dsl, 8);
  return 0;
}

// Climbs from the dataset's directory to the root, putting each name in front. For usr/home, name
// grows from "/home" to "/usr/home"; the root's zero parent then ends the walk and the leading
// slash is dropped. The root dataset gives an empty name. After a failure name may hold part of
// the path.
int dataset_name_of(freebsd_spa_t& pool, uint64_t dataset, std::string& name) {
  name.clear();
  TZfsDnode ds;
  if (mosDnode(pool, dataset, ds) != 0) {
    zfs_last_error_set(Format("ZFS: cannot find dataset objnum=%d", dataset));
    return 5;
  }
  uint64_t dir = bonusWord(ds, 0);
  // A chain of directories longer than a name can be is a loop.
  for (int depth = 0; depth <= static_cast<int>(kZfsMaxComponent); ++depth) {
    TZfsDnode dirDnode, parentDnode, mapDnode;
    if (mosDnode(pool, dir, dirDnode) != 0) return 5;
    const uint64_t parent = bonusWord(dirDnode, 16);
    if (parent == 0) {
      if (!name.empty()) name.erase(0, 1);
      return 0;
    }
    if (mosDnode(pool, parent, parentDnode) != 0) return 5;
    // The name is taken from the parent's child map (word 32), where it is the key of the entry
    // whose value is dir, so the map is searched by value.
    if (mosDnode(pool, bonusWord(parentDnode, 32), mapDnode) != 0) return 5;
    std::string component;
    if (zap_name_of(pool, mapDnode, dir, component) != 0) return 5;
    name = "/" + component + name;
    if (name.size() > kZfsMaxComponent + 1) return 5;
    dir = parent;
  }
  return 5;
}

// Goes down the DSL directories one component at a time, starting below the pool's root; an empty
// name gives the root dataset. 2 means that looking up a component in its child map failed, 5
// stands for the other failures.
int dataset_by_name(freebsd_spa_t& pool, const std::string& name, uint64_t& dataset) {
  TZfsDnode objdir;
  uint64_t dir = 0;
  if (mosDnode(pool, kObjectDirectory, objdir) != 0) return 5;
  if (zap_lookup(pool, objdir, "root_dataset", nullptr, dir) != 0) return 5;
  size_t pos = 0;
  for (;;) {
    TZfsDnode dirDnode;
    if (mosDnode(pool, dir, dirDnode) != 0) return 5;
    while (pos < name.size() && name[pos] == '/') ++pos;
    if (pos >= name.size()) {
      dataset = bonusWord(dirDnode, 8);
      return 0;
    }
    const size_t end = std::min(name.find('/', pos), name.size());
    if (end - pos > kZfsMaxComponent) return 5;
    const std::string component = name.substr(pos, end - pos);
    pos = end;
    TZfsDnode mapDnode;
    if (mosDnode(pool, bonusWord(dirDnode, 32), mapDnode) != 0) return 5;
    if (zap_lookup(pool, mapDnode, component, nullptr, dir) != 0) return 2;
  }
}

int dataset_list_children(freebsd_spa_t& pool, uint64_t dataset) {
  TZfsDnode ds, dir, map;
  if (mosDnode(pool, dataset, ds) != 0) {
    zfs_last_error_set(Format("ZFS: cannot find dataset: %d", dataset));
    return 5;
  }
  const uint64_t dirObj = bonusWord(ds, 0);
  if (mosDnode(pool, dirObj, dir) != 0) {
    zfs_last_error_set(Format("ZFS: cannot find dirobj: %d", dirObj));
    return 5;
  }
  const uint64_t mapObj = bonusWord(dir, 32);
  if (mosDnode(pool, mapObj, map) != 0) {
    zfs_last_error_set(Format("ZFS: cannot find child zap: %d", mapObj));
    return 5;
  }
  return zap_list_entries(pool, map, nullptr) != 0 ? 1 : 0;
}

// The pool holds one mounted object set, and mounting replaces it. A failed mount leaves the
// earlier one in place, because the pool's fields change only after the block has been read into a
// local buffer.
int zfs_mount_dataset(freebsd_spa_t& pool, uint64_t dataset) {
  pool.trace("zfs_mount_dataset START");
  TZfsDnode ds;
  if (mosDnode(pool, dataset, ds) != 0) {
    zfs_last_error_set(Format("ZFS: cannot find dataset: %d", dataset));
    return 5;
  }
  // The object-set pointer lies 128 bytes into the dataset's bonus buffer.
  if (dn_bonus_avail(ds.raw) < 128 + kBlkptrSize) {
    zfs_last_error_set(Format("ZFS: cannot read object set for dataset: %d", dataset));
    return 5;
  }
  uint8_t bp[kBlkptrSize];
  std::memcpy(bp, ds.raw + dn_bonus_offset(ds.raw) + 128, kBlkptrSize);
  uint8_t objset[kZfsObjsetSize] = {};
  if (zio_read(pool, bp, objset, sizeof objset) != 0) {
    zfs_last_error_set(Format("ZFS: cannot read object set for dataset: %d", dataset));
    return 5;
  }
  std::memcpy(pool.mountedObjset, objset, sizeof objset);
  pool.mountedDataset = dataset;
  // Blocks cached under another object set of the same number are not this one's.
  pool.cacheClear();
  pool.trace("zfs_mount_dataset END");
  return 0;
}

// Resolves one component per turn, with out as the current position, so out may be partly filled
// after a failure. A link in the last component is followed too. A trailing slash is passed over
// without testing for a directory.
int zfs_lookup(freebsd_spa_t& pool, const std::string& pathIn, TZfsLookup& out) {
  pool.trace("zfs_lookup START path=" + pathIn);
  if (objsetType(pool.mountedObjset) != kObjsetTypeZfs) {
    zfs_last_error_set(Format("ZFS: unexpected object set type %d", objsetType(pool.mountedObjset)));
    return 5;
  }
  if (pathIn.size() > kZfsMaxPath) return 5;
  pool.trace("zfs_lookup objset_get_dnode MASTER_NODE_OBJ=1");
  TZfsDnode master;
  int rc = fsDnode(pool, kMasterNode, master);
  if (rc != 0) return rc;
  pool.trace("zfs_lookup zap_lookup");
  uint64_t rootnum = 0;
  rc = zap_lookup(pool, master, "ROOT", nullptr, rootnum);
  if (rc != 0) return rc;
  rootnum &= kMaxObjectNumber - 1;
  pool.trace(Format("zfs_lookup objset_get_dnode rootnum=%d offset=$%x", rootnum, rootnum * 512));
  rc = fsDnode(pool, rootnum, out.dnode, &out.deviceOffset, &out.innerOffset);
  if (rc != 0) return rc;
  pool.trace(Format("zfs_lookup MID root disk_pos=$%X sub_offset=$%X", out.deviceOffset, out.innerOffset));
  out.object = rootnum;

  std::string path = pathIn;
  size_t pos = 0;
  int links = 0;
  for (;;) {
    while (pos < path.size() && path[pos] == '/') ++pos;
    if (pos >= path.size()) break;
    const size_t end = std::min(path.find('/', pos), path.size());
    if (end - pos > kZfsMaxComponent) {
      zfs_last_error_set("ZFS: a path component is longer than 255 bytes");
      return 5;
    }
    const std::string component = path.substr(pos, end - pos);
    pos = end;
    // Tested before "." and ".." are handled, so "file/.." fails with 20 instead of resolving.
    if (!isDirectory(pool, out.dnode)) return 20;
    // A folder's map holds neither "." nor "..": links such as
    // "../lib/x" go up through the znode's parent (the root is its own).
    if (component == ".") continue;
    if (component == "..") {
      TZfsStat st;
      if (dnode_stat(pool, out.dnode, st) != 0) return 5;
      // The root is its own parent here, so extra ".." components stay in it. Elsewhere 0 also
      // covers a parent word missing from the attributes.
      const uint64_t up = out.object == rootnum ? rootnum : st.parent & (kMaxObjectNumber - 1);
      if (up == 0) return 5;
      out.object = up;
      rc = fsDnode(pool, out.object, out.dnode, &out.deviceOffset, &out.innerOffset);
      if (rc != 0) return rc;
      continue;
    }
    out.parent = out.object;
    TZfsDnode dir = out.dnode;
    uint64_t entry = 0;
    rc = zap_lookup(pool, dir, component, nullptr, entry);
    if (rc != 0) return rc;
    // ZFS directory entries keep the file type in their top bits. The mask leaves the object
    // number, which objset_get_dnode would otherwise refuse as too large.
    out.object = entry & (kMaxObjectNumber - 1);
    pool.trace(Format("zfs_lookup MA objset_get_dnode objnum=%d offset=$%x", out.object, out.object * 512));
    rc = fsDnode(pool, out.object, out.dnode, &out.deviceOffset, &out.innerOffset);
    if (rc != 0) return rc;
    TZfsStat st;
    // An object whose attributes can't be read is treated as no link; if more path follows,
    // isDirectory stops the walk with 20.
    if (dnode_stat(pool, out.dnode, st) != 0 || !zfs_is_lnk(static_cast<uint16_t>(st.mode))) continue;
    // The eleventh link is refused, which also ends a link that points to itself.
    if (++links > kZfsMaxSymlinks) return 31;
    std::string target;
    rc = linkTarget(pool, out.dnode, st.size, target);
    if (rc != 0) return rc;
    // The rest is empty or starts with a slash, so it fits straight behind the target: when bin
    // links to usr/bin, "bin/tool" becomes "usr/bin/tool" and is walked from its start.
    const std::string rest = path.substr(pos);
    if (target.size() + rest.size() > kZfsMaxPath) return 5;
    path = target + rest;
    pos = 0;
    // An absolute target starts again at the root, a relative one in the
    // link's own folder.
    out.object = !target.empty() && target[0] == '/' ? rootnum : out.parent;
    pool.trace(Format("zfs_lookup MB objset_get_dnode objnum=%d offset=$%x", out.object, out.object * 512));
    rc = fsDnode(pool, out.object, out.dnode, &out.deviceOffset, &out.innerOffset);
    if (rc != 0) return rc;
  }
  pool.trace("zfs_lookup END");
  return 0;
}

// Looks up just the last name, in a folder the caller has already resolved. parent must belong to
// the mounted object set, since the entry's number is looked up there. out.parent is not set.
int zfs_lookup_with_parent_objnum(freebsd_spa_t& pool, const std::string& path, const TZfsDnode& parent,
                                  TZfsLookup& out) {
  pool.trace("zfs_lookup_with_parent_objnum START");
  if (objsetType(pool.mountedObjset) != kObjsetTypeZfs) {
    zfs_last_error_set(Format("ZFS: unexpected object set type %d", objsetType(pool.mountedObjset)));
    return 5;
  }
  const std::string name = zfs_path_last(path);
  if (name.size() > kZfsMaxComponent) return 5;
  uint64_t entry = 0;
  int rc = zap_lookup(pool, parent, name, nullptr, entry);
  if (rc != 0) return rc;
  out.object = entry & (kMaxObjectNumber - 1);
  rc = fsDnode(pool, out.object, out.dnode, &out.deviceOffset, &out.innerOffset);
  if (rc != 0) return rc;
  TZfsStat st;
  rc = dnode_stat(pool, out.dnode, st);
  if (rc != 0) return rc;
  if (zfs_is_lnk(static_cast<uint16_t>(st.mode))) return 11;
  pool.trace("zfs_lookup_with_parent_objnum END");
  return 0;
}

}  // namespace vantrel::zfs
