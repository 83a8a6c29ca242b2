// The free-space areas of TDiskManager: a partition for every unallocated
// stretch of a whole disk, per partition-table kind.
#include <cstdint>
#include <vector>

#include "disk/disks.h"
#include "disk/ranges.h"
#include "foundation/utils.h"

namespace vantrel {

void TDiskManager::createFreeSpaceDisks() {
  logFmt(TLogLevel::INFO, "creating free space extra-disks");
  for (size_t idx = 0; idx < disks_.size(); ++idx) {
    TDisk* disk = disks_[idx].get();
    const TDiskFlags f = disk->getFlags();
    if (!(f & dfisWhole) || disk->getPartitionCount() == 0 || (f & (dfRAID | dfFreeSpace))) continue;
    // A disk kept from an earlier listing has its areas already.
    bool listed = false;
    for (int32_t i = 0; i < disk->getPartitionCount() && !listed; ++i)
      listed = disk->getPartition(i) && (disk->getPartition(i)->getFlags() & dfFreeSpace);
    if (listed) continue;
    logFmt(TLogLevel::INFO, "======diskListIdx %d==========", idx);
    addFreeSpaceAreas(disk);
  }
  logFmt(TLogLevel::INFO, "creating free space extra-disks done");
}

void TDiskManager::addFreeSpaceAreas(TDisk* disk) {
  const TDiskFlags diskFlags = disk->getFlags();
  const int64_t blockSize = disk->getBlockSize();
  const int64_t blockCount = disk->getBlockCount();
  logFmt(TLogLevel::INFO, "parentDisk.id=%s, diskflags=%d, whole=%d, blkSize=%d, disk.blkCnt=%d, partitionList.size=%d",
         disk->getID(), diskFlags, (diskFlags & dfisWhole) ? 1 : 0, blockSize, blockCount,
         disk->getPartitionCount());
  const int64_t minPartSizeBlks = 1048576 / blockSize;
  // A block and the smallest area after it; a damaged table's partition may
  // end near the largest block number, and nothing fits after that.
  const auto pastMinArea = [minPartSizeBlks](int64_t block) {
    return block > INT64_MAX - minPartSizeBlks ? INT64_MAX : block + minPartSizeBlks;
  };
  disk->sortPartitionList();

  // The dominant kind: the first kind with the most partitions.
  int32_t best = 0;
  TDiskFlags dominant = 0;
  for (const auto& kind : PartitionFlagPairs) {
    if (!(diskFlags & kind.diskFlag)) continue;
    const int32_t count = disk->getPartitionCount(kind.partitionFlag);
    if (count > best) {
      best = count;
      dominant = kind.partitionFlag;
    }
  }
  disk->dominantPartitionKind = dominant;

  for (const auto& kind : PartitionFlagPairs) {
    if (!(diskFlags & kind.diskFlag)) continue;
    // The partitions as they were when this kind's pass began: areas added
    // now are not walked again.
    std::vector<TDisk*> ofKind;
    for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
      TDisk* p = disk->getPartition(i);
      if (p && !(p->getFlags() & dfFreeSpace) && (p->getFlags() & kind.partitionFlag)) ofKind.push_back(p);
    }
    int64_t lastPartEndBlk = -1;
    bool added = false;
    auto addArea = [&](int64_t first, int64_t last) {
      // The same stretch may be free in two kinds' views: a mounted volume
      // sits on its table's partition, so both kinds see the same gaps. The
      // area is listed once and belongs to both views.
      for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
        auto* listed = dynamic_cast<TPartition*>(disk->getPartition(i));
        if (!listed || !(listed->getFlags() & dfFreeSpace) || listed->firstBlock != first || listed->lastBlock != last)
          continue;
        listed->setFlags(listed->getFlags() | kind.partitionFlag);
        logFmt(TLogLevel::INFO, "free space %d->%d is listed already; it is free in this kind too", first, last);
        return;
      }
      auto area = std::make_unique<TPartition>(Format("Free space %d->%d", first, last), disk, first, last);
      area->setFlags(area->getFlags() | kind.partitionFlag | dfFreeSpace);
      std::unique_ptr<TDisk> asDisk = std::move(area);
      if (disk->addPartition(std::move(asDisk))) added = true;
    };
    for (size_t i = 0; i < ofKind.size(); ++i) {
      TDisk* p = ofKind[i];
      const bool lastOfKind = i + 1 == ofKind.size();
      int64_t start = 0;
      int64_t end = 0;
      const bool isPartition = dynamic_cast<TPartition*>(p) != nullptr;
      if (auto* tp = dynamic_cast<TPartition*>(p)) {
        start = tp->firstBlock;
        end = tp->lastBlock;
        logFmt(TLogLevel::INFO,
               "disk.id=%s, diskflags=%x, firstBlock=%d, lastBlock=%d, lastPartEndBlk=%d, lPEB+minPartSizeBlks=%d",
               p->getID(), p->getFlags(), start, end, lastPartEndBlk, pastMinArea(lastPartEndBlk));
      } else if (p->parentBaseBlock != 0 && p->getBlockCount() != 0) {
        start = p->parentBaseBlock;
        end = p->parentBaseBlock + p->getBlockCount() - 1;
        logFmt(TLogLevel::INFO,
               "disk.id=%s, diskflags=%x, parentBaseBlock=%d, blockCount=%d, lastPartEndBlk=%d, "
               "lPEB+minPartSizeBlks=%d",
               p->getID(), p->getFlags(), p->parentBaseBlock, p->getBlockCount(), lastPartEndBlk,
               pastMinArea(lastPartEndBlk));
      } else {
        continue;
      }
      if (pastMinArea(lastPartEndBlk) < start) {
        logFmt(TLogLevel::INFO, "creating free space disk from %d->%d", lastPartEndBlk + 1, start - 1);
        addArea(lastPartEndBlk + 1, start - 1);
      }
      lastPartEndBlk = end;
      if (lastOfKind && pastMinArea(lastPartEndBlk) <= blockCount) {
        logFmt(TLogLevel::INFO,
               isPartition ? "creating last free space partition from %d->%d" : "creating last free space disk from %d->%d",
               lastPartEndBlk + 1, blockCount - 1);
        addArea(lastPartEndBlk + 1, blockCount - 1);
      }
    }
    if (added) disk->sortPartitionList();
  }
}

bool FreeSpaceAreaHoldsData(TDisk* disk) {
  auto* area = dynamic_cast<TPartition*>(disk);
  if (!area || !(area->getFlags() & dfFreeSpace)) return false;
  TDisk* parent = area->parentDisk;
  if (!parent || parent == area) return false;
  const int64_t first = area->firstBlock;
  const int64_t last = area->lastBlock;
  const auto overlaps = [first, last](int64_t from, int64_t to) { return from <= last && first <= to; };
  // An area is free in one kind's view only: the partitions of the other
  // tables and the volumes the system mounted may lie in it.
  for (int32_t i = 0; i < parent->getPartitionCount(); ++i) {
    TDisk* p = parent->getPartition(i);
    if (!p || p == area || (p->getFlags() & dfFreeSpace)) continue;
    if (auto* tp = dynamic_cast<TPartition*>(p)) {
      if (tp->lastBlock >= tp->firstBlock && overlaps(tp->firstBlock, tp->lastBlock)) return true;
    } else if (p->parentBaseBlock != 0 && p->getBlockCount() != 0 &&
               overlaps(p->parentBaseBlock, p->parentBaseBlock + p->getBlockCount() - 1)) {
      return true;
    }
  }
  // The first area starts at block 0: the MBR, the GPT header and entries,
  // the extended boot records between logical partitions.
  const TRangeCollection& tables = parent->getBaseDisk()->getTableRanges();
  for (uint32_t i = 0; i < tables.getCapacity(); ++i) {
    const TRange* r = tables.getItem(i);
    if (r && overlaps(r->first, r->last)) return true;
  }
  // The backup GPT header lies in the disk's last block, its entries before
  // it; the last area of a GPT disk ends there.
  return (parent->getFlags() & dfGUID) && last >= parent->getBlockCount() - 1;
}

}  // namespace vantrel
