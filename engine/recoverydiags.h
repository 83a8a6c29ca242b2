// The disk diagnostics: a surface read of a whole disk or one logical volume
// in bursts, which classes every block (used, free, file-system metadata,
// bad, partition table, unknown) for a disk map and reports read speed and
// progress. On a whole disk it mounts each partition it reaches, read-only,
// to tell used from free blocks; a partition the running system has mounted
// is never mounted here. Unreadable blocks go into the disk's bad-block list.
// Everything runs on the caller's thread; pause and stop are requests the
// loop reads after each burst.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "disk/ranges.h"
#include "foundation/stopwatch.h"

namespace vantrel {

class TBadBlockMan;
class TDisk;
class TVolume;

enum TDiskBlockType : int32_t {
  dbtUnknown = 0,         // read failed, or not inside a mounted volume
  dbtUsed = 1,            // in a used allocation block
  dbtFileSystem = 2,      // file-system metadata, or before the file system's allocation blocks begin
  dbtFree = 3,            // in a free allocation block
  dbtBad = 4,             // in the disk's bad-block list
  dbtPartitionTable = 5,  // a partition-table area
};

// The translation keys of the classes, in the order of their values (the map's legend).
inline constexpr std::array<const char*, 6> DiskBlockTypeKeys = {
    "diskdiag_unknownblocktype", "diskdiag_useddiskblock", "diskdiag_fsblock",
    "diskdiag_freediskblock",    "diskdiag_badblock",      "diskdiag_pttable"};

// "%d bytes/ %d block(s)" below 1024 bytes, else "%d kB/ %d block(s)"; a block
// size below 2 counts as 1.
std::string formatBurstSize(int64_t bytes, int64_t blockSize);

class TRecoveryDiags {
 public:
  static constexpr int32_t kDefaultScanBurstSize = 8388608;

  TRecoveryDiags();
  ~TRecoveryDiags();
  TRecoveryDiags(const TRecoveryDiags&) = delete;
  TRecoveryDiags& operator=(const TRecoveryDiags&) = delete;

  // Stores the disk (not owned) and resets.
  void setDisk(TDisk* disk);
  TDisk* getDisk() const { return disk; }
  // Back to block 0, the mounted volume freed (only with a disk).
  void reset();
  void setScanBurstSize(int32_t bytes);
  int32_t getScanBurstSize() const { return scanBurstSize; }
  // The 16 burst sizes block size x 2^i as texts, and the index of the
  // current one (unchanged when none is).
  void fillScanBurstSizeList(std::vector<std::string>& strings, int32_t& selected);
  void SetSelectedIdxScanBurstSize(int32_t index);
  // Every block of the bad-block list as class 4.
  void markBadBlocks();
  // Bad blocks and partition-table areas onto the map; a logical disk is mounted.
  void automountLogicalDisk();
  // Reads from the stored block to the end, or until paused or stopped.
  void runScan();
  void pauseScan();
  void stopScan();

  bool isRunning() const { return running; }
  bool isPaused() const { return paused; }
  bool isFinished() const { return finished; }
  int64_t getCurrentBlock() const { return currentBlock; }
  TVolume* getVolume() const { return volume.get(); }

  std::function<void(TDiskBlockType type, int64_t block)> onBlockClass;
  std::function<void(TRecoveryDiags& sender)> onScanStarted;
  std::function<void(TRecoveryDiags& sender)> onScanPaused;
  std::function<void(TRecoveryDiags& sender)> onScanEnded;
  std::function<void(TRecoveryDiags& sender)> onScanFinished;
  std::function<void(TRecoveryDiags& sender)> onMapRefresh;
  // After every burst: a caller on the window's thread answers its events
  // here, which is how a pause or stop reaches a running pass.
  std::function<void(TRecoveryDiags& sender)> onIdle;
  std::function<void(int32_t speed, int64_t current, int64_t count)> onProgress;

 private:
  // Whether partition p holds the current block (and then where it starts).
  bool isPartitionAtCurrentBlock(TDisk* p);
  // Whether the running system has p (or a volume over p's blocks) mounted.
  bool mountedBySystem(TDisk* p);
  // The disk's partitions are mounted one after the other (else the disk itself).
  bool hasPartitionsToMount() const;
  void mountAtCurrentBlock();
  void noVolumeHere();
  void unmount();
  TDiskBlockType classify(int64_t block, bool readOk);
  void paint(TDiskBlockType type, int64_t block) {
    if (onBlockClass) onBlockClass(type, block);
  }

  TDisk* disk = nullptr;
  // During a run: the bad-block list the reads of the disk fill, and where
  // the disk's block 0 lies in its numbers (a partition's parent holds it).
  TBadBlockMan* badBlocks_ = nullptr;
  int64_t badBlockShift_ = 0;
  TDisk* mountedDisk = nullptr;
  std::unique_ptr<TVolume> volume;
  // The volume's metadata areas, blocks of the mounted disk.
  TRangeCollection metadata_;
  int32_t partitionIndex = 0;
  bool mountFailed = false;
  std::atomic<bool> running{false};
  std::atomic<bool> paused{false};
  bool finished = false;
  std::atomic<bool> stopRequested{false};
  bool lastAllocUsed = false;
  int64_t lastAllocIndex_ = -1;
  int64_t relativeBlock = 0;
  int64_t currentBlock = 0;
  int64_t lastProgressBlock = -1;
  int32_t speed = 0;
  int32_t blocksPerAllocBlock = 1;
  int32_t scanBurstSize = kDefaultScanBurstSize;
  int32_t burstBlocks = 0;
  std::vector<int32_t> burstSizes;
  int64_t partitionStart = 0;
  TStopWatch progressWatch_;
  TStopWatch mapWatch_;
};

}  // namespace vantrel
