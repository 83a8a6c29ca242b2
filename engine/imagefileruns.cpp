#include "engine/imagefileruns.h"

#include <typeinfo>

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "disk/imagedisk.h"
#include "disk/rawfiledisk.h"

namespace vantrel {

namespace {

// A disk whose blocks are its device's blocks one for one, from byte 0 on.
bool blocksAreLinear(TDisk& disk) {
  const uint32_t physical = disk.getPhysicalBlockSize();
  return disk.physicalBlockOfs == 0 && (physical == 0 || physical == disk.getBlockSize());
}

}  // namespace

bool ImageFileRun(TDisk* disk, int64_t offset, int64_t length, int& fd, int64_t& fileOffset) {
  if (!disk || offset < 0 || length <= 0) return false;
  // The read path would spoil or fail these bytes on purpose.
  if (SimulatesReadErrors() || SimulatesCorruptDisk()) return false;
  TDisk* d = disk;
  for (int depth = 0; d && depth < 16; ++depth) {
    // Outside the disk, or where known bad blocks read as zeros: the read path decides.
    if (offset > d->getSize() - length || d->getBadBlockMan().getCount() > 0 || !blocksAreLinear(*d)) return false;
    if (typeid(*d) == typeid(TImageDisk)) {
      auto* image = static_cast<TImageDisk*>(d);
      if (image->fHdr.compressionType != static_cast<int32_t>(TImageCompression::RAW) || !image->isFileOpen())
        return false;
      fd = image->fileHandle();
      fileOffset = offset;
      return true;
    }
    if (typeid(*d) == typeid(TRawFileDisk)) {
      auto* raw = static_cast<TRawFileDisk*>(d);
      if (raw->fileHandle() < 0) return false;
      fd = raw->fileHandle();
      fileOffset = offset;
      return true;
    }
    if (typeid(*d) == typeid(TPartition)) {
      auto* partition = static_cast<TPartition*>(d);
      TDisk* parent = partition->parentDisk;
      if (!parent || parent == d || partition->getBlockSize() != parent->getBlockSize()) return false;
      offset += partition->firstBlock * static_cast<int64_t>(parent->getBlockSize());
      d = parent;
      continue;
    }
    // A filter (the cache) hands every read to its inner disk unchanged.
    if (typeid(*d) == typeid(TCachedDisk) && d->filteredDisk) {
      d = d->filteredDisk;
      continue;
    }
    return false;
  }
  return false;
}

}  // namespace vantrel
