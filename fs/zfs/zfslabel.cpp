/*
 * Reads the labels of a disk and builds the pool and its vdevs from them. label_read fetches and
 * validates one label's name-value list, and mountReadLabel takes the first good one, checks
 * features and state, creates the pool if there is none yet and raises its txg. vdev_from_config
 * then finds or makes the vdev, and vdev_register enters it in pool.vdevs, the list the lookups
 * search. The pool owns the vdevs through allVdevs; pool.vdevs holds plain pointers to them.
 * Calling mountReadLabel for disk after disk with the same pool fills in which disk holds which
 * child.
 */
#include "fs/zfs/zfslabel.h"

#include <algorithm>

#include "disk/disks.h"
#include "foundation/format.h"
#include "foundation/logger.h"

namespace vantrel::zfs {

namespace {

// Names are compared whole. A label that lists a feature for reading outside this table is refused
// by mountReadLabel.
const char* const kFeaturesForRead[] = {
    "org.illumos:lz4_compress", "com.delphix:hole_birth", "com.delphix:extensible_dataset",
    "com.delphix:embedded_data", "org.open-zfs:large_blocks",
};

TNvBuffer listOf(const std::vector<uint8_t>& area) { return TNvBuffer{area.data(), area.size()}; }

// value is left alone when the pair is missing or of another type; findU64Or relies on this to
// keep its fallback.
bool findU64(const TNvBuffer& buf, size_t list, const char* name, uint64_t& value) {
  TNvValue v;
  if (nv_find(buf, list, name, DATA_TYPE_UINT64, v) != 0) return false;
  value = v.u64;
  return true;
}

uint64_t findU64Or(const TNvBuffer& buf, size_t list, const char* name, uint64_t fallback) {
  uint64_t value = fallback;
  findU64(buf, list, name, value);
  return value;
}

std::string findStr(const TNvBuffer& buf, size_t list, const char* name) {
  TNvValue v;
  return nv_find(buf, list, name, DATA_TYPE_STRING, v) == 0 ? v.str : std::string();
}

// Tells a missing string from an empty one, which findStr returns alike.
bool hasStr(const TNvBuffer& buf, size_t list, const char* name) {
  TNvValue v;
  return nv_find(buf, list, name, DATA_TYPE_STRING, v) == 0;
}

}  // namespace

// The read function keeps a reference to disk, so the disk must outlive the device; the size is
// taken once, here.
TZfsDevice zfsDeviceOf(TDisk& disk) {
  TZfsDevice d;
  d.size = disk.getSize();
  d.read = [&disk](int64_t offset, int64_t length, void* buffer) { return disk.read(offset, length, buffer); };
  return d;
}

// The list area starts 0x4000 bytes into a label. Labels 0 and 1 lie at the front; 2 is the last
// whole label slot and 3 the one before it, counted from the size rounded down to a multiple of
// kLabelSize. Below 1 MiB there is no room for four, so 2 and 3 fall back to the place of label 0.
int64_t label_area_offset(int64_t deviceSize, int label) {
  if (deviceSize < 0x100000) return label == 1 ? kLabelSize + 0x4000 : 0x4000;
  const int64_t size = deviceSize / kLabelSize * kLabelSize;
  switch (label) {
    case 0: return 0x4000;
    case 1: return kLabelSize + 0x4000;
    case 2: return size - kLabelSize + 0x4000;
    default: return size - 2 * kLabelSize + 0x4000;
  }
}

// The whole area must lie inside the device. Its first byte is the list's encoding, where 1 means
// XDR, and the list itself follows the 4-byte header. On false, area may hold zeros or the bytes
// of a bad label.
bool label_read(const TZfsDevice& device, int label, std::vector<uint8_t>& area) {
  area.assign(kLabelAreaSize, 0);
  const int64_t offset = label_area_offset(device.size, label);
  if (!device.read || offset < 0 || offset + static_cast<int64_t>(kLabelAreaSize) > device.size) return false;
  if (!device.read(offset, static_cast<int64_t>(kLabelAreaSize), area.data())) return false;
  if (area[0] != 1) return false;
  try {
    return nv_walk(listOf(area), 4, kLabelListLength, TNvStyle::Validate, nullptr);
  } catch (const ENvlistError& e) {
    LogFmt(TLogLevel::DEBUG, "ZFS: label %d unreadable: %s", label, std::string(e.what()));
    return false;
  }
}

// The first label that validates wins, with no comparison of txg among the four. area then holds
// its bytes; -1 means none was good.
int label_read_first(const TZfsDevice& device, std::vector<uint8_t>& area) {
  for (int label = 0; label < 4; ++label)
    if (label_read(device, label, area)) return label;
  return -1;
}

void label_dump_all(const TZfsDevice& device, std::vector<std::string>& out) {
  std::vector<uint8_t> area;
  for (int label = 0; label < 4 && label_read(device, label, area); ++label) {
    out.push_back(Format("'===Label #%d===", label));
    // A list that throws here ends its own text, and the loop still goes on to the next label.
    try {
      nv_walk(listOf(area), 4, kLabelListLength, TNvStyle::Viewer, &out);
    } catch (const ENvlistError&) {
    }
    out.push_back("");
  }
}

// The numbers between 28 and the feature-flag version are refused, 29 for example.
bool zfs_version_supported(uint64_t version) {
  return (version >= 1 && version <= 28) || version == kZfsVersionFeatures;
}

bool zfs_feature_supported(const std::string& name) {
  for (const char* f : kFeaturesForRead)
    if (name == f) return true;
  return false;
}

// The value ~0, which vdev_from_config stores for a label without a state, comes out as Unknown.
const char* vdev_state_name(uint64_t state) {
  static const char* const kNames[] = {"Active", "Exported", "Destroyed", "Spare", "L2Cache",
                                       "Uninitialized", "Unavail", "Potentially Active"};
  return state < 8 ? kNames[state] : "Unknown";
}

// True means that record holds a vdev registered in the pool. The checks up to is_log come before
// the pool is created, so a label they refuse leaves a null pool null; a later failure can leave a
// new pool behind.
bool mountReadLabel(std::unique_ptr<freebsd_spa_t>& pool, std::vector<std::string>* traceList,
                    const TZfsDevice& device, const TVdevRead& vdevRead, int subDisk, TZfsLabelRecord& record) {
  record = TZfsLabelRecord();
  if (label_read_first(device, record.area) < 0) return false;
  const TNvBuffer buf = listOf(record.area);
  const size_t top = 4;
  try {
    if (traceList) {
      traceList->push_back(Format("[mountReadLabel] Disk=%d initial 4 Bytes [0]=%d [1]=%d [2]=%d [3]=%d", subDisk,
                                  record.area[0], record.area[1], record.area[2], record.area[3]));
      nv_walk(buf, top, kLabelListLength, TNvStyle::Trace, traceList);
    }
    uint64_t version = 0;
    if (!findU64(buf, top, "version", version))
      LogFmt(TLogLevel::DEBUG, "ZFS version not found in name-value list");
    else if (!zfs_version_supported(version))
      LogFmt(TLogLevel::DEBUG, "ZFS: unsupported ZFS version %d (should be %d)", version, kZfsVersionFeatures);

    TNvValue features;
    if (nv_find(buf, top, "features_for_read", DATA_TYPE_NVLIST, features) == 0) {
      nvlist_class_t list;
      nv_decode_list(buf, list, features.list, buf.size, buf.size - features.list);
      for (const auto& pair : list.pairs) {
        if (!zfs_feature_supported(pair->name)) {
          zfs_last_error_set("ZFS: unsupported feature: " + pair->name);
          return false;
        }
      }
    }

    uint64_t state = 0;
    // State 2 is a destroyed pool, as in vdev_state_name.
    if (!findU64(buf, top, "state", state) || state == 2) return false;
    uint64_t txg = 0, poolGuid = 0;
    if (!findU64(buf, top, "txg", txg) || !findU64(buf, top, "pool_guid", poolGuid) || !hasStr(buf, top, "name")) {
      LogFmt(TLogLevel::DEBUG, "ZFS: can't find pool details");
      return false;
    }
    // Separate log devices are not taken into the pool.
    if (findU64Or(buf, top, "is_log", 0) != 0) return false;
    if (!pool) {
      pool = pool_object_create(poolGuid);
      pool->traceList = traceList;
      pool->name = findStr(buf, top, "name");
    }
    bool newer = false;
    // The pool ends with the highest txg whatever the order of the disks: labels with 100, 120 and
    // 110 leave 120.
    if (txg > pool->txg) {
      pool->txg = txg;
      newer = true;
    }
    if (!findU64(buf, top, "guid", record.guid)) return false;
    TNvValue tree;
    if (nv_find(buf, top, "vdev_tree", DATA_TYPE_NVLIST, tree) != 0) return false;
    TVdev* vdev = nullptr;
    if (vdev_from_config(pool.get(), buf, tree.list, top, vdevRead, subDisk, newer, vdev) != 0) return false;
    record.vdev = vdev;
    record.ok = true;
    // Registration comes last, since vdev_from_config looks for an existing vdev in pool.vdevs and
    // a new one is entered there just now.
    vdev_register(*pool, vdev, subDisk, record.guid);
    return true;
  } catch (const ENvlistError& e) {
    LogFmt(TLogLevel::DEBUG, "ZFS: label of disk %d unreadable: %s", subDisk, std::string(e.what()));
    return false;
  }
}

// Returns 0, 2 when a needed value or an owner for a new vdev is missing, or 100 for a log device.
// Without labelPos the facts of the label keep their defaults. A new vdev goes to the pool, or to
// orphan when there is no pool.
int vdev_from_config(freebsd_spa_t* pool, const TNvBuffer& buf, size_t treePos, std::optional<size_t> labelPos,
                     const TVdevRead& read, int subDisk, bool, TVdev*& record, std::unique_ptr<TVdev>* orphan) {
  record = nullptr;
  uint64_t id = 0;
  if (!findU64(buf, treePos, "id", id)) {
    zfs_last_error_set("ZFS: can't find vdev ID");
    return 2;
  }
  if (!hasStr(buf, treePos, "type")) {
    zfs_last_error_set("ZFS: can't find vdev type");
    return 2;
  }
  const std::string type = findStr(buf, treePos, "type");
  uint64_t labelGuid = 0, vdevChildren = 0, state = ~uint64_t{0}, poolGuid = 0, topGuid = 0;
  std::string poolName;
  if (labelPos) {
    if (!findU64(buf, *labelPos, "guid", labelGuid)) {
      zfs_last_error_set("ZFS: can't find vdev GUID");
      return 2;
    }
    vdevChildren = findU64Or(buf, *labelPos, "vdev_children", 0);
    if (findU64Or(buf, *labelPos, "is_log", 0) != 0) return 100;
    state = findU64Or(buf, *labelPos, "state", ~uint64_t{0});
    poolGuid = findU64Or(buf, *labelPos, "pool_guid", 0);
    topGuid = findU64Or(buf, *labelPos, "top_guid", 0);
    poolName = findStr(buf, *labelPos, "name");
  }

  // The search also matches child guids, so the disks of one mirror share a vdev. If disk 0 has
  // guid A and disk 1 guid B, the first label makes a vdev with guid A and children A and B; the
  // second finds it through child B.
  TVdev* vdev = pool ? vdev_find_by_guid(*pool, labelGuid) : nullptr;
  if (!vdev) {
    auto made = std::make_unique<TVdev>();
    vdev = made.get();
    if (pool)
      pool->allVdevs.push_back(std::move(made));
    else if (orphan)
      *orphan = std::move(made);
    else
      return 2;
    vdev->name = type;
    vdev->guid = labelGuid;
    vdev->read = read;
    vdev->id = id;
    vdev->vdevChildren = vdevChildren;
    vdev->labelState = state;
    vdev->poolName = poolName;
    vdev->poolGuid = poolGuid;
    vdev->topGuid = topGuid;
    vdev->childIndex = -1;
    vdev->diskIndex = subDisk;
    vdev->type = type;
    vdev->ashift = static_cast<int32_t>(findU64Or(buf, treePos, "ashift", 0));
    vdev->nparity = static_cast<int32_t>(findU64Or(buf, treePos, "nparity", 0));
    // The name is the path if there is one, then raidz with its parity, such as raidz2, and
    // otherwise the bare type.
    if (hasStr(buf, treePos, "path"))
      vdev->name = findStr(buf, treePos, "path");
    else if (type == "raidz" && vdev->nparity >= 1 && vdev->nparity <= 3)
      vdev->name = Format("raidz%d", vdev->nparity);
  }

  // The children table is refreshed from every label that names the vdev;
  // claims made by earlier labels are kept.
  TNvValue children;
  if (nv_find(buf, treePos, "children", DATA_TYPE_NVLIST_ARRAY, children) == 0) {
    nvlist_class_t tree;
    nv_decode_list(buf, tree, treePos, buf.size, buf.size - treePos);
    std::vector<TVdevChild> table;
    if (const nvpair_class_t* pair = tree.find("children", DATA_TYPE_NVLIST_ARRAY)) {
      for (size_t k = 0; k < pair->lists.size(); ++k) {
        const nvlist_class_t& element = *pair->lists[k];
        TVdevChild child;
        if (const auto* g = element.find("guid", DATA_TYPE_UINT64)) child.guid = g->value;
        if (const auto* p = element.find("path", DATA_TYPE_STRING)) child.path = p->str;
        if (const auto* t = element.find("type", DATA_TYPE_STRING)) child.type = t->str;
        for (const TVdevChild& old : vdev->children)
          if (old.guid == child.guid) child.diskIndex = old.diskIndex;
        // The child whose guid is the label's own is the disk being read, so it is claimed for
        // subDisk.
        if (labelPos && child.guid == labelGuid) {
          child.diskIndex = subDisk;
          vdev->childIndex = static_cast<int32_t>(k);
          if (vdev->devicePath.empty()) vdev->devicePath = child.path;
        }
        table.push_back(std::move(child));
      }
    }
    // The old table is replaced after the loop, because the loop still reads the earlier claims
    // from it.
    vdev->children = std::move(table);
    vdev->childrenCount = static_cast<int32_t>(vdev->children.size());
  } else {
    vdev->childrenCount = 0;
  }
  record = vdev;
  return 0;
}

TVdev* vdev_find_by_guid(freebsd_spa_t& pool, uint64_t guid) {
  for (TVdev* v : pool.vdevs) {
    if (v->guid == guid) return v;
    for (const TVdevChild& c : v->children)
      if (c.guid == guid) return v;
  }
  return nullptr;
}

TVdev* vdev_find_by_disk(freebsd_spa_t& pool, int subDisk) {
  for (TVdev* v : pool.vdevs) {
    if (v->diskIndex == subDisk) return v;
    for (const TVdevChild& c : v->children)
      if (c.diskIndex == subDisk) return v;
  }
  return nullptr;
}

// The vdev's own disk comes before those of its children; -1 means that no disk is known.
int vdev_disk_of(const TVdev& vdev) {
  if (vdev.diskIndex >= 0) return vdev.diskIndex;
  for (const TVdevChild& c : vdev.children)
    if (c.diskIndex >= 0) return c.diskIndex;
  return -1;
}

// Several vdevs can share an id, as fallbacks are numbered from 0 too, so all matches are returned
// in the order they were registered.
std::vector<TVdev*> vdev_list_by_id(freebsd_spa_t& pool, uint64_t id) {
  std::vector<TVdev*> out;
  for (TVdev* v : pool.vdevs)
    if (v->id == id) out.push_back(v);
  return out;
}

// When the guid is already known, as a vdev or as a child, the vdev found is kept and just its
// disk number is set. A negative subDisk registers without claiming a disk.
void vdev_register(freebsd_spa_t& pool, TVdev* vdev, int subDisk, uint64_t guid) {
  TVdev* found = vdev_find_by_guid(pool, guid);
  if (!found) {
    pool.vdevs.push_back(vdev);
    found = vdev;
  }
  if (subDisk < 0) return;
  if (found->guid == guid) found->diskIndex = subDisk;
  for (TVdevChild& c : found->children)
    if (c.guid == guid) c.diskIndex = subDisk;
}

void vdev_add_fallbacks(std::unique_ptr<freebsd_spa_t>& pool, int subDiskCount, const TVdevRead& read) {
  if (!pool) pool = pool_object_create(0);
  for (int b = 0; b < std::max(1, subDiskCount); ++b) {
    auto v = std::make_unique<TVdev>();
    v->name = "fallback";
    v->type = "fallback";
    v->guid = 0;
    v->id = static_cast<uint64_t>(b);
    v->diskIndex = b;
    v->read = read;
    pool->vdevs.push_back(v.get());
    pool->allVdevs.push_back(std::move(v));
  }
}

}  // namespace vantrel::zfs
