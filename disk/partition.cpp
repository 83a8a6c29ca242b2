// TPartition: a window of consecutive blocks on a parent disk.
#include <algorithm>
#include <cstdint>

#include "disk/diskmath.h"
#include "disk/disks.h"

namespace vantrel {

using diskmath::kInt64Max;

TPartition::TPartition(const std::string& partName, TDisk* parent, int64_t first, int64_t last)
    : TDisk("TPartition"), firstBlock(first), lastBlock(last) {
  logFmt(TLogLevel::DEBUG, "Create firstBlock=%d, lastBlock=%d; parentDisk.name: %s", first, last,
         parent ? parent->getName() : std::string());
  parentDisk = parent;
  parentBaseBlock = first;
  name = partName;
  if (parent) {
    setBlockSize(parent->getBlockSize());
    flags = parent->getFlags() & (dfImage | dfisLost);
    parentOpened_ = parent->open(false);
  }
}

TPartition::~TPartition() {
  freePartitions();
  if (!parentDisk || parentDisk == this) return;
  // An open still held on the partition holds one lock on the parent.
  if (FLockCount > 0) {
    FLockCount = 0;
    parentDisk->close();
  }
  if (parentOpened_) parentDisk->close();
}

int64_t TPartition::getErrorCounter() { return parentDisk ? parentDisk->getErrorCounter() : errorCounter; }

bool TPartition::hasVanished() { return parentDisk && parentDisk != this && parentDisk->hasVanished(); }

std::string TPartition::getID() {
  const std::string parentID = parentDisk ? parentDisk->getID() : std::string();
  return parentID + "_Partition_" + name + "_" + Format("%d_%d_%d", firstBlock, lastBlock, getBlockSize());
}

int64_t TPartition::getBlockCount() {
  // Bounds come from partition tables: empty, reversed or absurd ones are an empty window.
  if (lastBlock < firstBlock) return 0;
  const uint64_t span = static_cast<uint64_t>(lastBlock) - static_cast<uint64_t>(firstBlock);
  return span >= static_cast<uint64_t>(kInt64Max) ? kInt64Max : static_cast<int64_t>(span + 1);
}

int64_t BlocksOnMedium(TDisk* disk) {
  if (!disk) return 0;
  const int64_t own = std::max<int64_t>(disk->getBlockCount(), 0);
  // Filters (a cache, say) and a partition's parent: each layer can only
  // narrow what the one beneath it holds. Bounded, as chains are shallow.
  int64_t blocks = own;
  TDisk* d = disk;
  int64_t shift = 0;  // where d's block 0 lies, in disk's blocks
  for (int depth = 0; depth < 16 && d; ++depth) {
    if (d->filteredDisk && d->filteredDisk != d) {
      d = d->filteredDisk;
      continue;
    }
    auto* part = dynamic_cast<TPartition*>(d);
    if (!part || !part->parentDisk || part->parentDisk == part || part->firstBlock < 0 ||
        part->parentDisk->getBlockSize() != disk->getBlockSize())
      break;
    shift += part->firstBlock;
    d = part->parentDisk;
    const int64_t parentBlocks = std::max<int64_t>(d->getBlockCount(), 0);
    blocks = std::min(blocks, std::max<int64_t>(parentBlocks - shift, 0));
  }
  return blocks;
}

TDisk* ReadsGoTo(TDisk* d, int64_t& shift) {
  if (!d) return nullptr;
  if (d->filteredDisk && d->filteredDisk != d) return d->filteredDisk;
  auto* part = dynamic_cast<TPartition*>(d);
  if (!part || !part->parentDisk || part->parentDisk == part || part->firstBlock < 0) return nullptr;
  shift += part->firstBlock;
  return part->parentDisk;
}

TDisk* BadBlockHolder(TDisk* d, int64_t& shift) {
  shift = 0;
  for (int depth = 0; depth < 16 && d; ++depth) {
    TDisk* next = ReadsGoTo(d, shift);
    if (!next) break;
    d = next;
  }
  return d;
}

void SetBadBlockSwitch(TDisk* d, bool TDisk::*sw, bool on) {
  int64_t shift = 0;
  for (int depth = 0; depth < 16 && d; ++depth, d = ReadsGoTo(d, shift)) d->*sw = on;
}

int64_t BytesOnMedium(TDisk* disk) {
  if (!disk) return 0;
  const int64_t bytes = diskmath::blocksToBytes(BlocksOnMedium(disk), disk->getBlockShift());
  return bytes < 0 ? diskmath::kInt64Max : bytes;
}

bool TPartition::inside(const char* what, int64_t blk, int64_t cnt) {
  if (blk < 0 || cnt < 0 || blk > kInt64Max - cnt || blk + cnt > getBlockCount() ||
      (firstBlock > 0 && blk > kInt64Max - firstBlock)) {
    logFmt(TLogLevel::DEBUG, "%s - outside the partition: blk=%d, cnt=%d, blockCount=%d", std::string(what), blk, cnt,
           getBlockCount());
    return false;
  }
  return parentDisk && parentDisk != this;
}

bool TPartition::readBlocks(int64_t blk, int64_t cnt, void* buffer) {
  if (cnt == 0) return true;
  if (!inside("readBlocks", blk, cnt)) return false;
  return parentDisk->readBlocks(blk + firstBlock, cnt, buffer);
}

bool TPartition::writeBlocks(int64_t blk, int64_t cnt, const void* buffer) {
  if (cnt == 0) return true;
  if (!inside("writeBlocks", blk, cnt)) return false;
  return parentDisk->writeBlocks(blk + firstBlock, cnt, buffer);
}

bool TPartition::openImpl(bool writable) {
  if (!parentDisk || parentDisk == this) return false;
  if (!parentDisk->open(writable)) return false;
  openedWritable = writable;
  return true;
}

void TPartition::closeImpl() {
  if (parentDisk && parentDisk != this) parentDisk->close();
}

bool TPartition::readBlocksImpl(int64_t first, int64_t count, void* buffer) {
  if (!inside("readBlocksImpl", first, count)) return false;
  return parentDisk->readBlocksImpl(first + firstBlock, count, buffer);
}

bool TPartition::writeBlocksImpl(int64_t first, int64_t count, const void* buffer) {
  if (!inside("writeBlocksImpl", first, count)) return false;
  return parentDisk->writeBlocksImpl(first + firstBlock, count, buffer);
}

}  // namespace vantrel
