// From the pool's meta object set to a file: the MOS of the selected
// uberblock, the root dataset through the object directory and the DSL
// directories, a dataset's name and its children, the mounted object set, and
// path lookup in it with symbolic links followed.
#pragma once

#include <cstdint>
#include <string>

#include "fs/zfs/zfsdnode.h"

namespace vantrel::zfs {

inline constexpr size_t kZfsMaxPath = 1023;
inline constexpr size_t kZfsMaxComponent = 255;
inline constexpr int kZfsMaxSymlinks = 10;

// Reads the MOS through the selected uberblock's root block pointer
// (ubRootBp); 0 or 5.
int zfs_spa_init(freebsd_spa_t& pool, const uint8_t* ubRootBp);
int pool_root_dataset(freebsd_spa_t& pool, uint64_t& root);
int dataset_name_of(freebsd_spa_t& pool, uint64_t dataset, std::string& name);
int dataset_by_name(freebsd_spa_t& pool, const std::string& name, uint64_t& dataset);
// The child directories of the dataset's directory, to the trace; 0, 1 or 5.
int dataset_list_children(freebsd_spa_t& pool, uint64_t dataset);
// Reads the dataset's object set into the pool's mounted object set.
int zfs_mount_dataset(freebsd_spa_t& pool, uint64_t dataset);

struct TZfsLookup {
  TZfsDnode dnode;
  uint64_t object = 0;
  uint64_t deviceOffset = 0;
  uint64_t innerOffset = 0;
  uint64_t parent = 0;
};

// Resolves a path in the mounted object set, following symbolic links.
int zfs_lookup(freebsd_spa_t& pool, const std::string& path, TZfsLookup& out);
// The path's last component inside the directory dnode; 11 for a symbolic
// link (not followed; its object and dnode are given).
int zfs_lookup_with_parent_objnum(freebsd_spa_t& pool, const std::string& path, const TZfsDnode& parent,
                                  TZfsLookup& out);

}  // namespace vantrel::zfs
