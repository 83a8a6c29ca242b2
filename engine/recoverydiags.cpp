/*
 * Walks a disk from its current block to its end in bursts and gives each block a class: bad,
 * unknown, partition table, file system, used or free. The scan loop reads a burst, keeps the
 * volume mounted that covers the position, and passes each class to a callback. Classification
 * relies on shared state: the mounted volume, the partition start and the bad-block list that the
 * loop sets up. A disk that is itself one partition must be mounted before the scan starts, since
 * the loop mounts only on whole disks. Pausing and stopping just set flags that the loop checks
 * between bursts, so a later run goes on from the block reached.
 */
#include "engine/recoverydiags.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "disk/badblocks.h"
#include "disk/disks.h"
#include "engine/filesystems.h"
#include "engine/recoverythread.h"
#include "engine/volumes.h"
#include "foundation/logger.h"
#include "foundation/utils.h"
#include "platform/powermanagement.h"

namespace vantrel {

namespace {

// Each step doubles the size: 512-byte blocks give 512 bytes up to 512 << 15, which is 16 MiB.
constexpr int kBurstSizeCount = 16;
constexpr int64_t kMapRefreshMs = 499;
constexpr int64_t kProgressMs = 999;
// Counted in progress reports, which come at most about once a second, so the log gets a line
// roughly every two minutes.
constexpr int kProgressLogTicks = 120;

template <typename... Args>
void diagLog(TLogLevel level, const char* format, const Args&... args) {
  LogFmt(level, std::string("TRecoveryDiags > ") + format, args...);
}

// Keeps the result usable as a divisor: a block size of zero or below becomes 1.
int64_t atLeastOne(int64_t blockSize) { return blockSize < 2 ? 1 : blockSize; }

// Multiplies before the integer division: 50 of 200 gives 25, while dividing first would give 0.
// An empty whole gives 0.
int64_t percentOf(int64_t part, int64_t whole) { return whole > 0 ? part * 100 / whole : 0; }

// A partition's first block on its disk and its block count.
void spanOf(TDisk* p, int64_t& first, int64_t& count) {
  if (auto* part = dynamic_cast<TPartition*>(p)) {
    first = part->firstBlock;
  } else {
    first = p->parentBaseBlock;
  }
  count = p->getBlockCount();
}

}  // namespace

// Both divisions drop the remainder: 1536 bytes on 512-byte blocks read "1 kB/ 3 block(s)".
std::string formatBurstSize(int64_t bytes, int64_t blockSize) {
  const int64_t bs = atLeastOne(blockSize);
  if (bytes < 1024) return Format("%d bytes/ %d block(s)", bytes, bytes / bs);
  return Format("%d kB/ %d block(s)", bytes / 1024, bytes / bs);
}

TRecoveryDiags::TRecoveryDiags() = default;

// Closes the disk a mount left open, so that disk object must still exist here.
TRecoveryDiags::~TRecoveryDiags() { unmount(); }

void TRecoveryDiags::setDisk(TDisk* d) {
  // Has to happen while the old disk is still set, and cannot be left to reset(), which returns
  // early for a null disk.
  unmount();
  disk = d;
  reset();
}

void TRecoveryDiags::reset() {
  if (!disk) return;
  diagLog(TLogLevel::INFO, "Resetting diagnostics scan");
  currentBlock = 0;
  unmount();
  // The search for a partition starts at this index, so a scan from block 0 needs it back at the
  // first entry.
  partitionIndex = 0;
  mountFailed = false;
  paused = false;
  finished = false;
  blocksPerAllocBlock = 1;
  // Marks that no earlier position is known; the first progress report then shows a speed of 0.
  lastProgressBlock = -1;
}

// Takes effect with the next runScan(), which works out the burst length once at its start.
void TRecoveryDiags::setScanBurstSize(int32_t bytes) {
  scanBurstSize = bytes;
  diagLog(TLogLevel::INFO, "Setting scanBurstSize to %d bytes", bytes);
}

// Fills the texts and burstSizes in step, so an index in the shown list is also the index of its
// size. When no entry equals the current size, selected keeps the caller's value.
void TRecoveryDiags::fillScanBurstSizeList(std::vector<std::string>& strings, int32_t& selected) {
  strings.clear();
  burstSizes.clear();
  if (!disk) {
    strings.push_back(formatBurstSize(scanBurstSize, 512));
    burstSizes.push_back(scanBurstSize);
    selected = 0;
    return;
  }
  const int64_t bs = atLeastOne(disk->getBlockSize());
  for (int i = 0; i < kBurstSizeCount; ++i) {
    const int64_t size = bs << i;
    // Sizes are kept as 32-bit values, so large blocks shorten the list: with 65536-byte blocks it
    // ends at 1 GiB, after 15 entries.
    if (size > INT32_MAX) break;
    strings.push_back(formatBurstSize(size, bs));
    burstSizes.push_back(static_cast<int32_t>(size));
    if (size == scanBurstSize) selected = i;
  }
}

void TRecoveryDiags::SetSelectedIdxScanBurstSize(int32_t index) {
  // The index refers to the list filled last; one outside it leaves the burst size as it was.
  if (index < 0 || index >= static_cast<int32_t>(burstSizes.size())) {
    diagLog(TLogLevel::ERROR, "TRecoveryDiags.SetSelectedIdxScanBurstSize: wrong idx=%d", index);
    return;
  }
  setScanBurstSize(burstSizes[static_cast<size_t>(index)]);
}

void TRecoveryDiags::markBadBlocks() {
  if (!disk) return;
  int64_t shift = 0;
  const TBadBlockMan& bad = BadBlockHolder(disk, shift)->getBadBlockMan();
  for (int64_t i = 0; i < bad.getCount(); ++i) {
    const TBadBlockEntry* e = bad.getEntry(i);
    // The list counts blocks on the disk that holds it; subtracting shift gives this disk's own
    // numbers. With a shift of 2048, an entry 2000..2050 marks blocks 0..2, and an entry ending
    // before 2048 is skipped.
    if (!e || e->toBlock < shift) continue;
    for (int64_t b = std::max<int64_t>(e->fromBlock - shift, 0); b <= e->toBlock - shift && b < disk->getBlockCount();
         ++b)
      paint(dbtBad, b);
  }
}

// Prepares the map before a scan. A disk with partitions gets only its bad blocks and table areas
// marked here; its volumes are mounted by the scan as it reaches them.
void TRecoveryDiags::automountLogicalDisk() {
  if (!disk) return;
  markBadBlocks();
  const TRangeCollection& tables = disk->getTableRanges();
  for (uint32_t i = 0; i < tables.getCapacity(); ++i) {
    const TRange* r = tables.getItem(i);
    if (!r) continue;
    for (int64_t b = std::max<int64_t>(r->first, 0); b <= r->last && b < disk->getBlockCount(); ++b)
      paint(dbtPartitionTable, b);
  }
  if (!hasPartitionsToMount()) {
    diagLog(TLogLevel::INFO, "automounting logical disk %s", disk->getName());
    mountAtCurrentBlock();
  }
}

bool TRecoveryDiags::hasPartitionsToMount() const {
  // A whole disk without partitions (an image of one volume, a stick
  // formatted without a table) is mounted as it is.
  return disk->isWhole() && disk->getPartitionCount() > 0;
}

bool TRecoveryDiags::mountedBySystem(TDisk* p) {
  auto systemVolume = [](TDisk* d) { return (d->getFlags() & dfOSpart) != 0 && !d->getMountPoint().empty(); };
  if (systemVolume(p)) return true;
  // A partition-table entry over the same blocks as a volume the system has
  // mounted is that volume: reading it here would see a file system that changes underneath.
  int64_t first = 0, count = 0;
  spanOf(p, first, count);
  for (int32_t i = 0; i < disk->getPartitionCount(); ++i) {
    TDisk* q = disk->getPartition(i);
    if (!q || q == p || !systemVolume(q)) continue;
    int64_t qFirst = 0, qCount = 0;
    spanOf(q, qFirst, qCount);
    // Overlap of two ranges whose ends are exclusive: 2048..4096 and 4096..8192 only touch, so
    // they do not count as the same volume.
    if (first < qFirst + qCount && qFirst < first + count) return true;
  }
  return false;
}

// On a match inside a partition this also sets partitionStart, which classify() needs to turn disk
// blocks into volume blocks. A partition the system has mounted never matches, so its blocks get
// no volume.
bool TRecoveryDiags::isPartitionAtCurrentBlock(TDisk* p) {
  if (p->isWhole()) return currentBlock < p->getBlockCount();
  if (mountedBySystem(p)) return false;
  if (auto* part = dynamic_cast<TPartition*>(p)) {
    // lastBlock belongs to the partition, hence <=; the other form below computes an exclusive
    // end, hence <.
    if (part->firstBlock <= currentBlock && currentBlock <= part->lastBlock) {
      partitionStart = part->firstBlock;
      return true;
    }
    return false;
  }
  if (p->parentBaseBlock <= currentBlock && currentBlock < p->parentBaseBlock + p->getBlockCount()) {
    partitionStart = p->parentBaseBlock;
    return true;
  }
  return false;
}

void TRecoveryDiags::unmount() {
  // The ranges and the remembered allocation block describe the volume being dropped and would
  // misclassify blocks of the next one.
  metadata_.clear();
  lastAllocIndex_ = -1;
  if (!volume) {
    mountedDisk = nullptr;
    return;
  }
  // The volume goes first, while the disk it was mounted on is still open.
  volume.reset();
  // The mount left the disk open for the volume.
  if (mountedDisk) mountedDisk->close();
  mountedDisk = nullptr;
}

// Nothing mounts at the current block: its blocks stay unknown until the
// next partition starts.
void TRecoveryDiags::noVolumeHere() {
  volume.reset();
  mountedDisk = nullptr;
  // Prevents a new attempt at every burst within the same partition. The search clears it once it
  // passes a partition that does not cover the current block; on a disk mounted as one volume it
  // stays until reset().
  mountFailed = true;
  partitionStart = 0;
  blocksPerAllocBlock = 1;
}

// Makes the mounted volume fit currentBlock: keeps it while the block lies inside, otherwise
// unmounts it and looks for the partition that covers the block.
void TRecoveryDiags::mountAtCurrentBlock() {
  if (mountedDisk) {
    relativeBlock = currentBlock - partitionStart;
    if (relativeBlock >= 0 && relativeBlock < mountedDisk->getBlockCount()) return;
    if (volume)
      diagLog(TLogLevel::INFO, "Unmounting diagnostics volume \"%s\", partition nr. %d", volume->Name,
              partitionIndex);
    unmount();
    partitionStart = 0;
  }
  TDisk* candidate = nullptr;
  if (hasPartitionsToMount()) {
    const int32_t count = disk->getPartitionCount();
    // Entries before the last match are not looked at again until reset() sets the index back.
    for (int32_t i = std::max(partitionIndex, 0); i < count; ++i) {
      TDisk* p = disk->getPartition(i);
      if (!p) continue;
      const int64_t start = partitionStart;
      if (isPartitionAtCurrentBlock(p)) {
        if (p == mountedDisk || mountFailed) return;
        partitionIndex = i;
        candidate = p;
        break;
      }
      partitionStart = start;
      mountFailed = false;
    }
    // The block lies between partitions or in one the system has mounted; with nothing mounted it
    // is classed unknown unless it is bad or in a table area.
    if (!candidate) return;
  } else {
    // A disk mounted as one volume gets a single attempt, whether it succeeded or failed.
    if (mountedDisk || mountFailed) return;
    candidate = disk;
    partitionStart = 0;
  }

  // A free-space area of the disk list holds no volume: its blocks stay
  // unknown as after a failed mount, without the attempt and its error line.
  if (candidate->getFlags() & dfFreeSpace) {
    noVolumeHere();
    diagLog(TLogLevel::INFO, "No volume in the free space %s", candidate->getName());
    return;
  }
  diagLog(TLogLevel::INFO, "Trying to mount disk \"%s\" (partition nr. %d) at physical block %d", candidate->getName(),
          partitionIndex, currentBlock);
  TRecoveryMounter mounter(nullptr);
  TFileSystemKind kind = fsNone;
  bool mounted = false;
  try {
    // Counts as mounted only if a volume object came back too, since the code below uses it at
    // once.
    mounted = mounter.automount(candidate, false, kind, volume, true) && volume;
  } catch (const std::exception& e) {
    diagLog(TLogLevel::ERROR, "Exception while mounting %s: %s", candidate->getName(), std::string(e.what()));
    mounted = false;
  }
  if (!mounted) {
    noVolumeHere();
    diagLog(TLogLevel::ERROR, "Mount error on %s", candidate->getName());
    return;
  }
  mountedDisk = candidate;
  mountFailed = false;
  lastAllocUsed = false;
  // Real indexes start at 0, so -1 forces a fresh lookup for the first block of this volume.
  lastAllocIndex_ = -1;
  const int64_t bs = atLeastOne(candidate->getBlockSize());
  // With 4096-byte allocation blocks on 512-byte disk blocks this is 8; allocation blocks smaller
  // than a disk block still give 1.
  blocksPerAllocBlock = std::max<int32_t>(1, static_cast<int32_t>(volume->getAllocBlockSize() / bs));
  // Metadata areas are blocks of the mounted partition: on the disk's map
  // they lie where the partition begins, not at the disk's start.
  metadata_.clear();
  volume->addMetadataRanges(metadata_);
  for (uint32_t i = 0; i < metadata_.getCapacity(); ++i) {
    const TRange* r = metadata_.getItem(i);
    if (!r) continue;
    for (int64_t b = std::max<int64_t>(r->first, 0); b <= r->last && b < candidate->getBlockCount(); ++b)
      paint(dbtFileSystem, b + partitionStart);
  }
  diagLog(TLogLevel::INFO, "Mount success: disk blocks per allocation block=%d; BlockCount=%d", blocksPerAllocBlock,
          candidate->getBlockCount());
}

// The order of the tests is the priority: a listed bad block stays bad even inside a table or
// metadata area. Needs badBlocks_, which runScan() sets.
TDiskBlockType TRecoveryDiags::classify(int64_t block, bool readOk) {
  if (badBlocks_->isBadBlock(block + badBlockShift_)) return dbtBad;
  // The flag covers the whole burst, so after a failed read all its blocks that are not listed as
  // bad become unknown.
  if (!readOk) return dbtUnknown;
  // The partition-table areas marked before the scan keep their class.
  int64_t left = 0;
  const TRangeCollection& tables = disk->getTableRanges();
  if (tables.getCount() > 0 && tables.findRange(block, left) >= 0) return dbtPartitionTable;
  relativeBlock = block - partitionStart;
  if (!volume || !mountedDisk || relativeBlock < 0 || relativeBlock >= mountedDisk->getBlockCount())
    return dbtUnknown;
  if (metadata_.getCount() > 0 && metadata_.findRange(relativeBlock, left) >= 0) return dbtFileSystem;
  // Allocation blocks numbered as the volume numbers them: from the offset at
  // which its allocation block 0 would lie (for FAT two clusters before the data area).
  const int64_t bs = atLeastOne(mountedDisk->getBlockSize());
  const int64_t allocSize = volume->getAllocBlockSize();
  // For example, relative block 1000 of 512 bytes lies at 512000; with a DiskOffset of 0 and a
  // base offset of 16384 that leaves 495616, which is allocation block 121 at 4096 bytes each.
  const int64_t offset = relativeBlock * bs - volume->DiskOffset - volume->allocBlockBaseOffset;
  // Whatever lies before allocation block 0 belongs to the file system's own structures; the size
  // test also guards the division below.
  if (offset < 0 || allocSize <= 0) return dbtFileSystem;
  const int64_t index = offset / allocSize;
  // Neighbouring blocks mostly share an allocation block, so the volume is asked once for each run
  // of them. A failed lookup is remembered as well, which keeps it to one log line instead of one
  // for each disk block.
  if (index != lastAllocIndex_) {
    try {
      lastAllocUsed = volume->isAllocationBlockUsed(index);
    } catch (const std::exception& e) {
      diagLog(TLogLevel::ERROR, "Exception in isAllocationBlockUsed(%d): %s", index, std::string(e.what()));
      lastAllocUsed = false;
    }
    lastAllocIndex_ = index;
  }
  return lastAllocUsed ? dbtUsed : dbtFree;
}

void TRecoveryDiags::runScan() {
  // Callbacks run inside this call, so a second start from one of them does nothing.
  if (running || !disk) return;
  diagLog(TLogLevel::INFO, "Stopping powerManagement shutdown, stopping OS update services");
  GetPowerManagement().StartActivity();
  stopOSUpdater();
  running = true;
  paused = false;
  stopRequested = false;

  const int64_t bs = atLeastOne(disk->getBlockSize());
  const int64_t blockCount = disk->getBlockCount();
  // A burst is a whole number of blocks: 65536 bytes on 512-byte blocks make 128, and a size below
  // one block still reads one.
  burstBlocks = static_cast<int32_t>(std::max<int64_t>(1, scanBurstSize / bs));
  const int64_t bufferSize = static_cast<int64_t>(burstBlocks) * bs;
  diagLog(TLogLevel::DEBUG, "Allocating scan buffer (%d bytes)", bufferSize);
  std::vector<uint8_t> buffer(static_cast<size_t>(bufferSize));

  // The switch and the list of the disk that handles the reads: a
  // partition's own would stay unused and its bad blocks unmarked.
  TDisk* const holder = BadBlockHolder(disk, badBlockShift_);
  badBlocks_ = &holder->getBadBlockMan();
  const bool autoAdd = holder->AutoAddBadBlocks;
  // Switched on for the scan only; the holder's earlier setting is put back after the loop.
  holder->AutoAddBadBlocks = true;
  badBlocks_->listChanged = false;

  if (disk->isWhole())
    diagLog(TLogLevel::INFO, "starting diagnostics scan on physical disk %s", disk->getName());
  else
    diagLog(TLogLevel::INFO, "Starting diagnostics scan on logical disk %s", disk->getName());
  if (onScanStarted) onScanStarted(*this);
  diagLog(TLogLevel::INFO, "Disk size=%s", FormatSize(disk->getSize()));
  diagLog(TLogLevel::INFO, "Current scanblock is %d of %d", currentBlock, blockCount);
  progressWatch_.start();
  mapWatch_.start();
  int ticks = 0;
  // If this fails the loop still runs, but no read is attempted and the close at the end is
  // skipped.
  const bool opened = disk->open(false);
  // The blocks where a partition begins or ends: inside a burst the mount
  // follows them, so that no block is classified with the volume before it.
  std::vector<int64_t> edges;
  if (disk->isWhole())
    for (int32_t i = 0; i < disk->getPartitionCount(); ++i)
      if (TDisk* p = disk->getPartition(i)) {
        int64_t first = 0, count = 0;
        spanOf(p, first, count);
        edges.push_back(first);
        edges.push_back(first + count);
      }
  // The binary search inside the loop needs sorted values.
  std::sort(edges.begin(), edges.end());

  while (currentBlock < blockCount && !stopRequested) {
    if (disk->isWhole()) mountAtCurrentBlock();
    // Shortens the last burst: 1000 blocks in bursts of 128 end with one of 104.
    const int64_t n = std::min<int64_t>(burstBlocks, blockCount - currentBlock);
    std::memset(buffer.data(), 0, static_cast<size_t>(n * bs));
    bool ok = false;
    try {
      ok = opened && disk->readBlocks(currentBlock, n, buffer.data());
    } catch (const std::exception& e) {
      diagLog(TLogLevel::ERROR, "Exception reading blocks %d..%d: %s", currentBlock, currentBlock + n - 1,
              std::string(e.what()));
    }
    if (onBlockClass) {
      const int64_t burstStart = currentBlock;
      for (int64_t b = burstStart; b < burstStart + n; ++b) {
        if (b != burstStart && std::binary_search(edges.begin(), edges.end(), b)) {
          // mountAtCurrentBlock() works on currentBlock, so it is moved to the edge and then put
          // back for the rest of the loop. With a burst of 0..127 and a partition starting at 63,
          // blocks from 63 on are classed with the new volume.
          currentBlock = b;
          mountAtCurrentBlock();
          currentBlock = burstStart;
        }
        onBlockClass(classify(b, ok), b);
      }
    }
    badBlocks_->listChanged = false;
    if (disk->hasVanished()) {
      // Every further block would be classed bad without being read: the scan ends, unfinished.
      diagLog(TLogLevel::ERROR, "the disk %s does not answer any more: the surface scan stops at block %d",
              disk->getName(), currentBlock);
      currentBlock += n;
      break;
    }

    mapWatch_.stop();
    if (mapWatch_.elapsedMilliseconds() > kMapRefreshMs) {
      if (onMapRefresh) onMapRefresh(*this);
      mapWatch_.start();
    }
    progressWatch_.stop();
    if (progressWatch_.elapsedMilliseconds() > kProgressMs) {
      // MiB advanced since the previous report: 204800 blocks of 512 bytes give 100.
      speed = lastProgressBlock < 0
                  ? 0
                  : static_cast<int32_t>(std::llabs(currentBlock - lastProgressBlock) * bs / 1048576);
      lastProgressBlock = currentBlock;
      if (++ticks >= kProgressLogTicks) {
        ticks = 0;
        diagLog(TLogLevel::INFO, "Scan progress %d/%d (%d percent)", currentBlock, blockCount,
                percentOf(currentBlock, blockCount));
      }
      if (onProgress && !stopRequested) onProgress(speed, currentBlock, blockCount);
      progressWatch_.start();
    }
    // Advanced before the loop checks for a stop, so a resumed scan does not repeat the burst just
    // reported.
    currentBlock += n;
    if (onIdle) onIdle(*this);
  }

  if (opened) disk->close();
  progressWatch_.stop();
  GetPowerManagement().StopActivity();
  holder->AutoAddBadBlocks = autoAdd;
  diagLog(TLogLevel::DEBUG, "Freeing scan buffer");
  buffer.clear();
  buffer.shrink_to_fit();
  // Called after every run, however it ended, and before finished is updated; the paused or
  // finished callback follows it. A plain stop gets only this one.
  if (onScanEnded) onScanEnded(*this);
  diagLog(TLogLevel::INFO, "Scan engine stopped at block %d/%d (%d percent)", currentBlock, blockCount,
          percentOf(currentBlock, blockCount));

  // Finished once the last block was read too (a pause may leave it alone).
  finished = currentBlock >= blockCount;
  // A pause asked for during the last burst has nothing left to resume, so the scan counts as
  // finished.
  if (finished) paused = false;
  if (paused && !finished) {
    diagLog(TLogLevel::INFO, "Status: pause");
    if (onScanPaused) onScanPaused(*this);
  }
  if (finished) {
    diagLog(TLogLevel::INFO, "Status: scan finished");
    if (onScanFinished) onScanFinished(*this);
  }
  // Cleared last, so a new scan cannot be started from within the callbacks above.
  running = false;
}

// Only asks: the burst in progress is still read and classified, and runScan() reports the pause
// once its loop has ended.
void TRecoveryDiags::pauseScan() {
  if (!running) return;
  diagLog(TLogLevel::INFO, "Pausing scan...");
  stopRequested = true;
  paused = true;
}

// Leaves paused and the position alone, so without a reset() the next runScan() continues from
// there.
void TRecoveryDiags::stopScan() {
  if (!running) return;
  diagLog(TLogLevel::INFO, "Stopping scan...");
  stopRequested = true;
}

}  // namespace vantrel
