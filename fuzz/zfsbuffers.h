// The pool reader's two 16 MiB block buffers live while any pool object
// does. Made and freed for every input, under the address sanitizer (which
// maps, poisons and quarantines them each time) they took nine tenths of a
// ZFS target's time; an object kept for the whole run holds them. The
// buffers are scratch space that every reader fills before it reads them,
// so what one input left in them is never seen by the next.
#pragma once

#include "fs/zfs/zfspool.h"

namespace vantrel::fuzz {

inline void keepZfsBlockBuffers() {
  static const zfs::Tzfs_mount* const keeper = new zfs::Tzfs_mount;
  (void)keeper;
}

}  // namespace vantrel::fuzz
