// Where bytes of a disk lie unchanged in the image file under it: a save
// from an image can then let the kernel copy a file's data runs
// (copy_file_range) instead of reading them through the disk chain.
#pragma once

#include <cstdint>

namespace vantrel {

class TDisk;

// The longest data run an item needs to look for at once: a save copies no
// more in one step.
inline constexpr int64_t kDataRunLimit = 64 * 1048576;

// Whether the length bytes at offset of the disk are the bytes at fileOffset
// of an open image file (fd, not to be closed): only through partitions and
// caches down to a plain raw image (no compression, no sector translation,
// no known bad blocks, no simulated faults), wholly inside every disk on the
// way. False: the caller reads through the disk.
bool ImageFileRun(TDisk* disk, int64_t offset, int64_t length, int& fd, int64_t& fileOffset);

}  // namespace vantrel
