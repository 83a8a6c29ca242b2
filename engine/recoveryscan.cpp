// The scan: the selected disk is read once, ahead of the loop in runs of cache
// lines (or through the block cache where a run cannot serve), and every
// analyser sees each scan block in turn in the engine's data block. The
// analysers fill the result tree and keep their resumable state; the scan
// drives them, reports progress and statistics, honours a cancel answer and
// lets every analyser finish and store its state.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/analyser.h"
#include "engine/readers.h"
#include "engine/recovery.h"
#include "engine/recoverystatistic.h"
#include "engine/scanreadahead.h"
#include "engine/volumes.h"
#include "foundation/speedometer.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

// The largest scan block taken from a volume's clusters (exFAT allows 32 MiB).
constexpr int64_t kMaxScanBlockSize = 32 * 1024 * 1024;
// Memory use of the analysers is sampled on one scan block in this many bytes
// scanned (one in 1024 blocks at least): the process's address-space size is a
// file read on Linux, far too slow for every block.
constexpr int64_t kMemorySampleBytes = 64 * 1024 * 1024;
constexpr int64_t kMemorySampleBlocks = 1024;
// The clock times one scan block in this many bytes scanned; the block stands for them all.
constexpr int64_t kTimedBytes = 64 * 1024;

// Progress is due every two seconds; between readings of the statistics
// timer (a wall-clock date-time) the loop only looks at a coarse monotonic
// clock, and reads it no more often than this.
constexpr int64_t kProgressClockStepNanos = 4'000'000;

// A monotonic reading in nanoseconds that costs a few nanoseconds (the coarse
// clock has the resolution of the kernel tick, plenty for a two-second period).
int64_t coarseNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int64_t nanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

int64_t availableVirtualMemory() {
  int64_t total = 0, available = 0;
  GetAddressSpaceStatus(total, available);
  return available;
}

// blockShift: the disk's (the loop keeps it rather than ask the disk per block).
void setScanPosition(TRecovery& e, int32_t blockShift) {
  e.scanDiskBlock = e.ScanEngineFirstDiskBlock + e.FScanEngineBlock * e.diskBlocksPerScanEngineBlock;
  e.scanDiskOfs = e.scanDiskBlock << blockShift;
}

std::string exceptionText(const std::exception& e) { return std::string(ExceptionClassName(e)) + ": " + e.what(); }

// The scan's result root replaces the volume's mounted tree: the views may
// still show the old tree, so it is freed only after the root has been
// swapped (which waits for any thumbnail read of it).
void replaceScanRoot(TRecovery& e, const std::string& name, uint64_t status) {
  std::unique_ptr<TVolumeItem> oldTree;
  TVolumeItem* root;
  {
    auto lock = e.lockTree();
    oldTree = e.FVolume->detachRootItem();
    root = e.FVolume->createRootItem(name);
    root->setStatus(status, true);
  }
  e.setRootItem(root);
  auto lock = e.lockTree();
  oldTree.reset();
}

// Room for n bytes of its own in the data block. A scan block larger than the
// block's element limit (an exFAT cluster of 16 or 32 MiB) is asked for as
// 512-byte elements: one element count that large is taken for a fault and logged.
bool reserveScanBlock(TDataBlock& block, int32_t n) {
  if (block.owned() && block.getSize() == n) return true;
  if (n > TDataBlock::kMaxPart && n % 512 == 0) return block.realloc(512, n / 512);
  return block.realloc(1, n);
}

// The analyse size's bytes at the scan position into the data block. A read
// that fails hands the analysers zeros, never what the block held before.
void readScanBlock(TRecovery& e, int64_t length) {
  TDataBlock& block = *e.FDataBlock;
  const auto n = static_cast<int32_t>(length);
  bool ok;
  if (length <= TCachedDisk::kMaxRequest) {
    ok = e.FDisk->getOfsData(e.scanDiskOfs, length, block);
  } else {
    // Beyond the cache's largest request: in pieces into memory of the block's own.
    ok = reserveScanBlock(block, n);
    for (int64_t done = 0; ok && done < length; done += TCachedDisk::kMaxRequest) {
      const int64_t piece = std::min<int64_t>(TCachedDisk::kMaxRequest, length - done);
      ok = e.FDisk->read(e.scanDiskOfs + done, piece, block.data() + done);
    }
  }
  if (ok) return;
  if (!reserveScanBlock(block, n)) {
    block.free();
    return;
  }
  if (n > 0) std::memset(block.data(), 0, static_cast<size_t>(n));
}

// Zeros in whole chunks of this many bytes: a chunk is compared at once (one
// call that the sanitizers and the fuzzer's hooks see once, not per byte).
constexpr int64_t kZeroChunk = 512;
const uint8_t kZeroChunkBytes[kZeroChunk] = {};

bool chunkIsZero(const uint8_t* p, int64_t n) { return std::memcmp(p, kZeroChunkBytes, static_cast<size_t>(n)) == 0; }

// How many bytes from p on are zeros, counted in whole chunks (a chunk that
// holds anything else ends them); length when all are.
int64_t leadingZeroChunks(const uint8_t* p, int64_t length) {
  int64_t at = 0;
  while (at < length) {
    const int64_t n = std::min(kZeroChunk, length - at);
    if (!chunkIsZero(p + at, n)) return at;
    at += n;
  }
  return length;
}

// The end of the last chunk from p on that holds anything but zeros; 0 when none does.
int64_t endOfLastDataChunk(const uint8_t* p, int64_t length) {
  int64_t end = length;
  while (end > 0) {
    const int64_t n = (end - 1) % kZeroChunk + 1;
    if (!chunkIsZero(p + end - n, n)) return end;
    end -= n;
  }
  return 0;
}

// Runs one step of one analyser. An exception is counted and logged (line(),
// then the exception) and the answer is false: one analyser's failure never
// stops the others or the scan.
template <typename Line, typename Step>
bool guarded(TRecovery& e, const Line& line, const Step& step) {
  try {
    step();
    return true;
  } catch (const std::exception& ex) {
    e.incFatalErrorCounter();
    e.logFmt(TLogLevel::ERROR, "%s", line());
    e.logException("doScan", ex);
  } catch (...) {
    e.incFatalErrorCounter();
    e.logFmt(TLogLevel::ERROR, "%s", line());
    e.logFmt(TLogLevel::ERROR, "doScan: EXCEPTION occured: an exception of an unknown class");
  }
  return false;
}

// Whether the analyser passes blocks of zeros (finished ones do); no when it fails to answer.
bool passesZeroBlocks(TRecovery& e, TAbstractAnalyser* a) {
  bool ignores = a->AnalyserHasFinished;
  if (!ignores)
    guarded(e, [a] { return Format("Scan Exception in analyser: %s", std::string(a->className())); },
            [&] { ignores = a->ignoresZeroBlock(); });
  return ignores;
}

}  // namespace

// ---------------------------------------------------------------------------

bool TRecovery::allAnalysersDone(const std::vector<TAbstractAnalyser*>& list) {
  for (const TAbstractAnalyser* a : list)
    if (!a->AnalyserHasFinished) return false;
  return true;
}

void TRecovery::skipScanToOfs(bool adjust, int64_t offset) {
  if (scanEngineBlockSize <= 0 || !FDisk) return;
  const int64_t oldOffset = scanDiskOfs;
  if (offset < scanDiskOfs) {
    // An offset taken from the medium must not make the scan run in circles.
    logFmt(TLogLevel::WARNING, "skipScanToOfs: offset %d lies before the scan position %d; ignored", offset,
           scanDiskOfs);
    return;
  }
  int64_t delta = (offset - scanDiskOfs) / scanEngineBlockSize;
  if (adjust && delta != 0) delta -= 1;
  FScanEngineBlock = std::min(FScanEngineBlock + delta, FScanEngineBlockCount);
  setScanPosition(*this, FDisk->getBlockShift());
  logFmt(TLogLevel::DEBUG, "skipScanToOfs from=%d to=%d", oldOffset, scanDiskOfs);
}

void TRecovery::countFoundItem(TAbstractAnalyser* sender, TBaseObject* found) {
  if (!found) return;
  if (auto* item = dynamic_cast<TVolumeItem*>(found)) {
    ++(item->isContainer() ? FStatistic->TotalFoldersFound : FStatistic->TotalFilesFound);
  } else if (dynamic_cast<TDisk*>(found)) {
    ++FStatistic->TotalDisksFound;
  } else if (dynamic_cast<TVolume*>(found)) {
    ++FStatistic->TotalVolumesFound;
  }
  if (auto* record = dynamic_cast<TFoundRecord*>(found)) {
    ++(record->foundRecordKind() == TFoundRecordKind::folder ? FStatistic->TotalFoldersFound
                                                             : FStatistic->TotalFilesFound);
  }
}

void TRecovery::createQuickScanList(TDisk* disk, std::vector<TQuickScanRange>& list) {
  LogFmt(TLogLevel::INFO, "TRecovery > creating quickscan list");
  list.clear();
  if (!disk) return;
  disk->sortPartitionList();
  const int32_t count = disk->getPartitionCount();
  for (int32_t i = 0; i < count; ++i) {
    if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i)))
      LogFmt(TLogLevel::INFO, "TRecovery > partition no %2d- block %12d to %12d", i, p->firstBlock, p->lastBlock);
    else
      LogFmt(TLogLevel::INFO, "TRecovery > partition no %2d- is not of TPartition type!", i);
  }
  const int64_t blockSize = std::max<int64_t>(disk->getBlockSize(), 1);
  const int64_t margin = 2097152 / blockSize;
  int64_t previousEnd = -1;
  auto consider = [&](int64_t first, int64_t last) {
    if (first < last && previousEnd < first) {
      const int64_t gap = first - previousEnd - 1;
      if (gap > 0) {
        auto append = [&](int64_t from, int64_t to) {
          list.push_back({from, to});
          LogFmt(TLogLevel::INFO, "TRecovery > => scanning block %d to %d", from, to);
        };
        if (gap <= 2 * margin) {
          LogFmt(TLogLevel::INFO, "TRecovery > Small empty area exists from block %d to %d", previousEnd + 1, first - 1);
          append(previousEnd + 1, first - 1);
        } else {
          LogFmt(TLogLevel::INFO, "TRecovery > Wide empty area exists from block %d to %d", previousEnd + 1, first - 1);
          append(previousEnd + 1, previousEnd + margin);
          append(first - margin, first - 1);
        }
      }
    }
    // Nested or overlapping entries (an extended partition and its logical
    // ones) never make a gap out of space a partition covers.
    previousEnd = std::max(previousEnd, last);
  };
  for (int32_t i = 0; i < count; ++i)
    if (auto* p = dynamic_cast<TPartition*>(disk->getPartition(i))) consider(p->firstBlock, p->lastBlock);
  const int64_t blocks = disk->getBlockCount();
  consider(blocks, blocks + 50);
  LogFmt(TLogLevel::INFO, "TRecovery > creating quickscan list- done");
}

// ---------------------------------------------------------------------------
// One run of the scan, step by step. doScan calls the steps in order; the
// state they share (geometry, range, analysers, clocks, how the run ended)
// lives here for the length of one scan.

namespace {

// The clock of a timed block: one reading between two steps times both. Off
// on the blocks between the timed ones, where it reads nothing.
class TLapClock {
 public:
  TLapClock(bool on, int64_t scale) : on_(on), scale_(scale) {}
  void restart() {
    if (on_) last_ = Clock::now();
  }
  // Nanoseconds since the last reading, scaled to the blocks the timed one stands for.
  int64_t lap() {
    if (!on_) return 0;
    const Clock::time_point now = Clock::now();
    const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count() * scale_;
    last_ = now;
    return nanos;
  }
  bool on() const { return on_; }

 private:
  bool on_;
  int64_t scale_;
  Clock::time_point last_;
};

class TScanRun {
 public:
  explicit TScanRun(TRecovery& engine) : e_(engine), scanStart_(Clock::now()) {}

  // The disk and a volume to scan; false (logged) when there is none.
  bool openVolume();
  // The scan block: the disk block, or the volume's allocation block for a
  // deleted-files scan of a mounted volume; the first disk block and the count.
  void planGeometry();
  // The result root of this scan replaces the volume's mounted tree.
  void replaceResultRoot();
  // The analysers in call order: the raw analyser first, then the readers'.
  void makeAnalysers();
  // The scan blocks to visit: the chosen byte range, the quick ranges of a
  // lost-volume scan, and where a resumed scan goes on.
  void planRange();
  // The bytes handed to the analysers per block: the largest any of them asks for.
  void chooseAnalyseSize();
  void startClocks();
  bool hasAnalysers() const { return !analysers_.empty(); }
  // Reading ahead of the loop on a thread of its own, unless the windows are too large for it.
  void startReadAhead();
  // ScanBegin, then each analyser's stored state (resumed) or a fresh one.
  void beginAnalysers();
  // The block loop: until the disk, the range or the quick ranges end, every
  // analyser has finished, or the user cancels.
  void scanBlocks();
  void logScanEnd();
  // The final state save and ScanEnd of every analyser.
  void endAnalysers();
  void logTotals();
  // The data block never outlives the read-ahead it may point into.
  ~TScanRun();

 private:
  bool pastRangeEnd();
  // Reads the block at the scan position and hands it to every analyser not yet finished.
  void scanOneBlock(bool timed);
  // The blocks from the scan position on whose data blocks the read-ahead
  // holds as zeros, when every analyser not yet finished ignores such blocks; else 0.
  int64_t zeroBlocksAhead();
  // The same without read-ahead, from the bytes the scan reads through the
  // cache anyway: the block's data block, read here as its scan would read it
  // (and kept for it when it goes the usual way), and the zeros after it in
  // the lines the cache already holds. No line is read earlier than the scan
  // block by block would read it, so the disk sees the same reads in the same
  // order.
  int64_t zeroBlocksInCache();
  // Passes count such blocks as one step: no analyser's scan() is called; the
  // position, the counters and progress move on. True when the user cancelled.
  bool passZeroBlocks(int64_t count);
  // The analyse size's bytes at the scan position into the data block: from
  // the read-ahead, or through the cache where it has no whole window.
  void readBlock(int64_t length);
  // With skipping of used blocks chosen: whether the block covers an allocation block in use.
  void checkBlockUsed();
  // At a statistics point: statistics, speed and progress every two seconds;
  // false when the user cancelled.
  bool reportProgress();
  // Whether the statistics timer is worth reading at this point: a few
  // milliseconds have passed since the last reading, or its start was moved
  // from outside the loop (which makes the next point due at once).
  bool progressClockDue();
  // A quick scan jumps to its next range once the position leaves the current one.
  void followQuickRanges();
  void saveAnalyserStates(bool timed);

  struct TAnalyserSlot {
    TAbstractAnalyser* analyser;
    bool ranThisBlock;
    int64_t runNanos;  // the analyser's run time, kept finer than its microseconds
  };

  TRecovery& e_;
  const Clock::time_point scanStart_;
  TDisk* baseDisk_ = nullptr;

  // --- geometry
  int32_t skipChoice_ = 0;
  bool skipUsed_ = false;
  bool rawScan_ = false;
  int64_t diskBlockSize_ = 0;
  int32_t blockShift_ = 0;
  int64_t diskBlocks_ = 0;  // the disk's blocks that lie on its medium
  int64_t diskEnd_ = 0;
  int64_t allocBlockSize_ = 0;

  // --- the analysers, in call order (the raw analyser is the engine's)
  std::vector<TAbstractAnalyser*> analysers_;
  std::vector<std::unique_ptr<TAbstractAnalyser>> owned_;
  std::vector<TAnalyserSlot> slots_;
  int64_t analyseSize_ = 0;

  // --- the range in scan blocks
  int64_t startBlock_ = 0;
  int64_t endBlock_ = 0;
  std::vector<TQuickScanRange> quickList_;
  size_t quickIndex_ = 0;

  // --- clocks and how the run ended
  std::optional<TSpeedoMeter> speedo_;
  bool speedoRunning_ = false;
  bool terminate_ = false;
  bool cancelled_ = false;
  bool rangeEnded_ = false;
  int64_t readNanos_ = 0;
  int64_t scanNanos_ = 0;
  int64_t saveNanos_ = 0;
  // Each timed block stands for this many blocks; the countdown to the next.
  int64_t timedScale_ = 1;
  int64_t timedCountdown_ = 0;
  int64_t memorySampleEvery_ = kMemorySampleBlocks;
  int64_t memoryCountdown_ = 0;
  int64_t nextClockReading_ = 0;  // coarse nanoseconds
  double statTimerStart_ = 0;     // the start stamp this loop gave the statistics timer

  std::unique_ptr<TScanReadAhead> readAhead_;
  bool dataFromReadAhead_ = false;
  bool zeroPassing_ = false;      // runs of zero blocks are looked for
  int64_t noZeroPassBefore_ = 0;  // disk offset: no run of zero blocks is looked for before it
  bool windowRead_ = false;       // the data block holds the block at the scan position already
  TDataBlock cachedLine_;         // the held cache lines zeroBlocksInCache looks into
};

TScanRun::~TScanRun() {
  if (dataFromReadAhead_) e_.FDataBlock->free();
  e_.scanHeldData = nullptr;
  e_.scanHeldEnd = 0;
}

bool TScanRun::openVolume() {
  e_.logFmt(TLogLevel::REPORT, "-------------- doScan: scanType=%s ----------------",
            std::string(ScanTypeName(e_.FScanType)));
  if (!e_.FDisk) {
    e_.logFmt(TLogLevel::ERROR, "error: no disk selected");
    return false;
  }
  e_.resetFatalErrorCounter();
  e_.FCancelled.store(false);
  e_.FDisk->invalidate();
  e_.openDiskAsVolume(false, false);
  if (!e_.FVolume) {
    e_.logFmt(TLogLevel::ERROR, "doScan: no volume to scan");
    return false;
  }
  baseDisk_ = e_.FDisk->getBaseDisk();
  if (!baseDisk_) baseDisk_ = e_.FDisk.get();
  return true;
}

void TScanRun::planGeometry() {
  TRecovery& e = e_;
  skipChoice_ = e.FScanParams->skipUsedBlocks;
  skipUsed_ = skipChoice_ == skipUsedYes;
  e.FScanParams->options = e.getOptions();
  e.FScanParams->reset();
  rawScan_ = InFileSystemSet(e.FAvailableFileSystems, fsRaw) && e.FRawAnalyser != nullptr;
  diskBlockSize_ = e.FDisk->getBlockSize();
  blockShift_ = e.FDisk->getBlockShift();
  // A partition that claims blocks past its disk's end (a truncated image, a
  // table entry larger than the disk) is scanned as far as the disk goes: the
  // blocks beyond hold nothing to read, and each read of them would fail.
  diskBlocks_ = BlocksOnMedium(e.FDisk.get());
  if (diskBlocks_ < e.FDisk->getBlockCount())
    e.logFmt(TLogLevel::INFO, "doScan: %s claims %d blocks, its disk holds %d of them; scanning those",
             e.FDisk->getName(), e.FDisk->getBlockCount(), diskBlocks_);
  diskEnd_ = diskBlocks_ << blockShift_;
  allocBlockSize_ = e.FVolume->getAllocBlockSize();
  e.scanEngineBlockSize = static_cast<int32_t>(diskBlockSize_);
  if (e.FScanType == scanDeletedFiles && !rawScan_ && e.FVolume->hasFlag(flag_mountSuccess)) {
    // The volume's geometry comes from the medium: only whole multiples of the disk block are taken.
    if (allocBlockSize_ > diskBlockSize_ && allocBlockSize_ <= kMaxScanBlockSize && allocBlockSize_ % diskBlockSize_ == 0)
      e.scanEngineBlockSize = static_cast<int32_t>(allocBlockSize_);
    else if (allocBlockSize_ > 0 && allocBlockSize_ < diskBlockSize_ && diskBlockSize_ % allocBlockSize_ == 0)
      // Several allocation blocks in each disk block (an HFS Plus volume of
      // 512-byte blocks on a disc): disk blocks are the scan's blocks, as
      // they should be.
      e.logFmt(TLogLevel::INFO, "doScan: allocation block size %d is below the disk's; scanning in disk blocks",
               allocBlockSize_);
    else if (allocBlockSize_ != diskBlockSize_)
      e.logFmt(TLogLevel::WARNING, "doScan: allocation block size %d does not fit the disk; scanning in disk blocks",
               allocBlockSize_);
  }

  TDisk* volumeDisk = e.FVolume->disk ? e.FVolume->disk : e.FDisk.get();
  e.logFmt(TLogLevel::REPORT, "analysevolume: name=%s, class=%s, diskOffset=%d", e.FVolume->Name,
           std::string(e.FVolume->className()), e.FVolume->DiskOffset);
  e.logFmt(TLogLevel::REPORT, "allocBlocksize=%d, mskipUsedScanBlocks=%d", allocBlockSize_, skipChoice_);
  e.logFmt(TLogLevel::REPORT, "analyseVolume.disk: name=%s, mountPoint=%s, devicePath=%s", volumeDisk->getName(),
           volumeDisk->getMountPoint(), volumeDisk->getDevicePath());
  e.logFmt(TLogLevel::REPORT, "analyseVolume.disk: size=%d bytes / %s ", volumeDisk->getSize(),
           FormatSize(volumeDisk->getSize()));
  e.logFmt(TLogLevel::REPORT, "analyseVolume.disk: physicalBlockOfs=%d, blockSize=%d", volumeDisk->physicalBlockOfs,
           static_cast<int64_t>(volumeDisk->getBlockSize()));
  if (volumeDisk->getBadBlockMan().getCount() > 0)
    e.logFmt(TLogLevel::REPORT, "analyseVolume.disk: autoAddBadBlocks=%d, autoSkipBadBlocks=%d, badBlockTable.Count=%d",
             volumeDisk->AutoAddBadBlocks ? 1 : 0, volumeDisk->AutoSkipBadBlocks ? 1 : 0,
             volumeDisk->getBadBlockMan().getCount());

  e.ScanEngineFirstDiskBlock = 0;
  if (e.FScanType == scanDeletedFiles && e.FVolume->DiskOffset > 0 && e.FVolume->DiskOffset < diskEnd_)
    e.ScanEngineFirstDiskBlock = e.FVolume->DiskOffset >> blockShift_;
  e.diskBlocksPerScanEngineBlock = static_cast<int32_t>(e.scanEngineBlockSize / diskBlockSize_);
  e.FScanEngineBlockCount =
      std::max<int64_t>(0, (diskBlocks_ - e.ScanEngineFirstDiskBlock) / e.diskBlocksPerScanEngineBlock);
}

void TScanRun::replaceResultRoot() {
  if (e_.FScanType == scanDeletedFiles) {
    replaceScanRoot(e_, e_.translate("Deleted"), TVolumeItemStatus::DELETED);
    if (skipChoice_ == skipUsedAuto) skipUsed_ = true;
  } else {
    replaceScanRoot(e_, e_.translate("Lost"), TVolumeItemStatus::LOST);
    if (skipChoice_ == skipUsedAuto) skipUsed_ = false;
  }
}

void TScanRun::makeAnalysers() {
  TRecovery& e = e_;
  if (rawScan_) {
    analysers_.push_back(e.FRawAnalyser.get());
    if (auto* rawAnalyser = dynamic_cast<TRawAnalyserBase*>(e.FRawAnalyser.get())) {
      if (!e.FMimeFilter.empty()) rawAnalyser->setMimeFilter(e.FMimeFilter);
      rawAnalyser->useSigMatcher = e.hasOption(TRecoveryOption::UseSigMatcherInRawAnalyser);
    }
  }
  for (TFileSystemKind kind : ScanAnalyserOrder(e.FScanType, e.FAvailableFileSystems)) {
    if (kind == fsRaw) continue;
    try {
      std::unique_ptr<TAbstractAnalyser> analyser = createAnalyser(kind, &e);
      if (!analyser) continue;
      analysers_.push_back(analyser.get());
      owned_.push_back(std::move(analyser));
    } catch (const std::exception& ex) {
      e.incFatalErrorCounter();
      e.logFmt(TLogLevel::ERROR, "doScan: the analyser of %s could not be made: %s",
               std::string(FileSystemKindName(kind)), exceptionText(ex));
    }
  }
}

void TScanRun::planRange() {
  TRecovery& e = e_;
  startBlock_ = 0;
  endBlock_ = e.FScanEngineBlockCount > 0 ? e.FScanEngineBlockCount - 1 : 0;
  const int64_t diskSize = e.FDisk->getSize();
  const int64_t byteStart = e.FScanParams->scanRangeStart;
  int64_t byteEnd = e.FScanParams->scanRangeEnd;
  if (byteStart == 0 && byteEnd == 0) byteEnd = diskSize;
  if (byteStart < byteEnd && diskSize > 0) {
    // The range is chosen on the whole disk; blocks past its medium are cut off after.
    const double blocks = static_cast<double>(std::max<int64_t>(
        0, (e.FDisk->getBlockCount() - e.ScanEngineFirstDiskBlock) / e.diskBlocksPerScanEngineBlock));
    startBlock_ = std::llround(blocks * static_cast<double>(byteStart) / static_cast<double>(diskSize));
    endBlock_ = std::llround(blocks * static_cast<double>(byteEnd) / static_cast<double>(diskSize)) - 1;
    startBlock_ = std::clamp<int64_t>(startBlock_, 0, e.FScanEngineBlockCount);
    endBlock_ = std::min<int64_t>(endBlock_, e.FScanEngineBlockCount - 1);
  }
  const int32_t partitionCount = baseDisk_->getPartitionCount();
  if (partitionCount > 0) e.logFmt(TLogLevel::INFO, "scanDisk.PartitionList.Size = %d", partitionCount);

  if (e.hasOption(TRecoveryOption::lostVolumeScanQuick) && e.FScanType == scanLostVolumes && partitionCount > 0) {
    TRecovery::createQuickScanList(baseDisk_, quickList_);
    if (!quickList_.empty()) {
      startBlock_ = std::clamp<int64_t>(quickList_.front().first / e.diskBlocksPerScanEngineBlock, 0,
                                        e.FScanEngineBlockCount);
      endBlock_ = e.FScanEngineBlockCount - 1;
    }
  }

  e.FBytesScanned = 0;
  e.FScanEngineBlock = startBlock_;
  if (e.FResumeScanEnded) {
    e.FScanEngineBlock = e.FScanEngineBlockCount;
  } else if (e.FResumeOffset != 0) {
    const int64_t block = (e.FResumeOffset >> blockShift_) - e.ScanEngineFirstDiskBlock;
    // The stored offset comes from a file: it stays inside the disk.
    e.FScanEngineBlock = std::clamp<int64_t>(block / e.diskBlocksPerScanEngineBlock, 0, e.FScanEngineBlockCount);
  }
  setScanPosition(e, blockShift_);

  e.logFmt(TLogLevel::REPORT, "skipUsedScanBlocks: %d", skipUsed_ ? 1 : 0);
  e.logFmt(TLogLevel::REPORT, "disk.BlockSize (bytes): %d", diskBlockSize_);
  e.logFmt(TLogLevel::REPORT, "disk.Size (bytes): %d", diskSize);
  e.logFmt(TLogLevel::REPORT, "diskBlocksPerScanEngineBlock (blocks): %d", e.diskBlocksPerScanEngineBlock);
  e.logFmt(TLogLevel::REPORT, "scanEngineBlockSize (bytes): %d", e.scanEngineBlockSize);
  e.logFmt(TLogLevel::REPORT, "scanEngineBlockCount (allocblocks): %d", e.FScanEngineBlockCount);
  e.logFmt(TLogLevel::REPORT, "scanEngineBlock (allocblocks): %d", e.FScanEngineBlock);
  e.logFmt(TLogLevel::REPORT, "scanDiskOfs (bytes): %d", e.scanDiskOfs);
  e.logFmt(TLogLevel::REPORT, "scanDiskBlock (blocks): %d", e.scanDiskBlock);
  e.logFmt(TLogLevel::REPORT, "ScanEngineFirstDiskBlock (blocks): %d", e.ScanEngineFirstDiskBlock);
  e.logFmt(TLogLevel::REPORT, "scanEngineStartBlock (allocblocks): %d", startBlock_);
  e.logFmt(TLogLevel::REPORT, "scanEngineEndBlock (allocblocks): %d", endBlock_);
  e.logFmt(TLogLevel::REPORT, "scanRange in ofs: %d-%d", byteStart, byteEnd);
  e.logFmt(TLogLevel::REPORT, "scanRange in percent: %d-%d", diskSize > 0 ? byteStart * 100 / diskSize : 0,
           diskSize > 0 ? byteEnd * 100 / diskSize : 0);
  e.logFmt(TLogLevel::REPORT, "AllocBlocksPerScanEngineBlock: %d",
           allocBlockSize_ > 0 ? e.scanEngineBlockSize / allocBlockSize_ : 0);
  e.logFmt(TLogLevel::REPORT, "ScanEngineBlocksPerAllocBlock: %d", allocBlockSize_ / e.scanEngineBlockSize);
}

void TScanRun::chooseAnalyseSize() {
  TRecovery* engine = &e_;
  analyseSize_ = e_.scanEngineBlockSize;
  for (TAbstractAnalyser* a : analysers_) {
    int32_t preferred = 0;
    try {
      preferred = a->GetPreferredAnalyseSize();
    } catch (const std::exception& ex) {
      e_.logFmt(TLogLevel::ERROR, "doScan: %s answered no analyse size: %s", std::string(a->className()),
                exceptionText(ex));
    }
    e_.logFmt(TLogLevel::REPORT, "Analyser %s: preferred analyse size: %d", std::string(a->className()), preferred);
    analyseSize_ = std::max<int64_t>(analyseSize_, preferred);
    // The engine, not this run: the raw analyser outlives the scan.
    a->onItemFound = [engine](TAbstractAnalyser* sender, TBaseObject* found) { engine->countFoundItem(sender, found); };
  }
  e_.logFmt(TLogLevel::REPORT, "analyseSize: %d", analyseSize_);
}

void TScanRun::startClocks() {
  e_.fireProgressEvent(true, -1);
  speedo_.emplace();
  e_.FStatTimer.start();
  statTimerStart_ = e_.FStatTimer.startStamp();
  e_.FStatistic->reset();
  e_.fireStatisticsUpdate(e_.FStatistic.get());
  speedo_->start();
  speedoRunning_ = true;
  // Counted in blocks, so that any block size is timed and sampled evenly.
  timedScale_ = std::max<int64_t>(1, kTimedBytes / e_.scanEngineBlockSize);
  memorySampleEvery_ = std::max<int64_t>(kMemorySampleBlocks, kMemorySampleBytes / e_.scanEngineBlockSize);
}

void TScanRun::startReadAhead() {
  // Runs of zero blocks are looked for only where every analyser passes them
  // at the start: elsewhere finding them would cost the read-ahead for nothing.
  zeroPassing_ = !analysers_.empty() &&
                 std::all_of(analysers_.begin(), analysers_.end(), [&](TAbstractAnalyser* a) { return passesZeroBlocks(e_, a); });
  if (e_.scanReadAhead() && TScanReadAhead::suits(*e_.FDisk, analyseSize_))
    readAhead_ = std::make_unique<TScanReadAhead>(*e_.FDisk, analyseSize_, e_.scanEngineBlockSize,
                                                  e_.ScanEngineFirstDiskBlock << blockShift_, zeroPassing_);
}

void TScanRun::beginAnalysers() {
  TRecovery& e = e_;
  e.logFmt(TLogLevel::INFO, "start scan: calling analysers.scanbegin");
  e.fireRecoveryInfoMsg(e.translate("analyserScanBegin"), 1);
  const bool resumed = e.FResumeOffset != 0 || e.FResumeScanEnded;
  for (TAbstractAnalyser* a : analysers_) {
    a->memoryUsed = 0;
    a->maxMemoryUsed = 0;
    a->totalRunTime = 0;
    // The raw analyser outlives scans: a finish of the last scan does not carry over.
    a->AnalyserHasFinished = false;
    const std::string name = a->className();
    if (!guarded(e, [&] { return Format("Exception in ScanBegin (%s); the analyser is left out of this scan", name); },
                 [&] { a->ScanBegin(); })) {
      a->AnalyserHasFinished = true;
      continue;
    }
    // A stored state that cannot be read is no reason to stop the others:
    // the analyser starts afresh, the scan goes on.
    bool fresh = !resumed;
    if (resumed)
      fresh = !guarded(e, [&] { return Format("Exception in scanLoadFromDisk (%s); the analyser starts afresh", name); },
                       [&] { a->scanLoadFromDisk(a->fileSystemKind, e.scanEngineBlockSize); });
    if (fresh)
      guarded(e, [&] { return Format("Exception in scanInitOnDisk (%s); the analyser keeps no state", name); },
              [&] { a->scanInitOnDisk(a->fileSystemKind, e.scanEngineBlockSize); });
  }
  e.fireRecoveryInfoMsg(e.translate("scanning"), 1);
  e.logFmt(TLogLevel::REPORT, "------------ scan started ------------");
}

void TScanRun::scanBlocks() {
  TRecovery& e = e_;
  slots_.clear();
  slots_.reserve(analysers_.size());
  for (TAbstractAnalyser* a : analysers_) slots_.push_back({a, false, 0});

  while (e.FScanEngineBlock < e.FScanEngineBlockCount && !terminate_) {
    if (pastRangeEnd()) break;
    bool leave = false;
    if (const int64_t zeros = zeroBlocksAhead(); zeros > 0) {
      if (passZeroBlocks(zeros)) break;
      continue;
    }
    // The statistics points: progress is reported there.
    const bool statisticsPoint = (e.FBytesScanned & 0xFFF) == 0;
    const bool timed = timedCountdown_-- == 0;
    if (timed) timedCountdown_ = timedScale_ - 1;
    try {
      scanOneBlock(timed);
      speedo_->addBytes(e.scanEngineBlockSize);
      if (statisticsPoint) leave = !reportProgress();
    } catch (const std::exception& ex) {
      e.incFatalErrorCounter();
      e.logFmt(TLogLevel::ERROR, "Exception in recovery loop at ScanDiskBlock=%d, ScanDiskOfs=%d", e.scanDiskBlock,
               e.scanDiskOfs);
      e.logException("doScan", ex);
    } catch (...) {
      e.incFatalErrorCounter();
      e.logFmt(TLogLevel::ERROR, "Exception in recovery loop at ScanDiskBlock=%d, ScanDiskOfs=%d", e.scanDiskBlock,
               e.scanDiskOfs);
    }

    // The block is done: the position (and so the offset a state save
    // records) is the next block to scan, also when the scan was cancelled.
    windowRead_ = false;
    ++e.FScanEngineBlock;
    e.FBytesScanned += e.scanEngineBlockSize;
    setScanPosition(e, blockShift_);
    if (leave) break;
    if (e.FDisk && e.FDisk->hasVanished()) {
      // The rest would be read as zeros: the scan ends here, its results partial.
      e.logFmt(TLogLevel::ERROR, "the disk %s does not answer any more: the scan stops at block %d of %d",
               e.FDisk->getName(), e.FScanEngineBlock, e.FScanEngineBlockCount);
      cancelled_ = true;
      e.FCancelled.store(true);
      break;
    }

    followQuickRanges();
    saveAnalyserStates(timed);
  }
}

int64_t TScanRun::zeroBlocksAhead() {
  TRecovery& e = e_;
  if (!readAhead_) return zeroBlocksInCache();
  // A quick scan's ranges and the last short windows of the disk take the block-by-block path.
  const int64_t offset = e.scanDiskOfs;
  if (!zeroPassing_ || offset < noZeroPassBefore_ || !quickList_.empty() || e.FScanEngineBlock > endBlock_) return 0;
  if (diskEnd_ - offset < analyseSize_ || !readAhead_->window(offset, analyseSize_)) return 0;
  // Where the answer is no, the blocks up to the next line go the usual way
  // before it is asked again: the question costs little, but per block it adds up.
  const int64_t lineBytes = readAhead_->lineBytes();
  noZeroPassBefore_ = (offset / lineBytes + 1) * lineBytes;
  const int64_t zerosEnd = readAhead_->zerosEnd(offset);
  if (zerosEnd - offset < analyseSize_) return 0;
  // With every analyser finished the usual path ends the scan.
  if (TRecovery::allAnalysersDone(analysers_)) return 0;
  for (TAbstractAnalyser* a : analysers_)
    if (!passesZeroBlocks(e, a)) return 0;
  noZeroPassBefore_ = 0;
  // Every block whose whole data block lies inside the zeros.
  const int64_t count = (zerosEnd - analyseSize_ - offset) / e.scanEngineBlockSize + 1;
  return std::min({count, endBlock_ - e.FScanEngineBlock + 1, e.FScanEngineBlockCount - e.FScanEngineBlock});
}

int64_t TScanRun::zeroBlocksInCache() {
  TRecovery& e = e_;
  const int64_t offset = e.scanDiskOfs;
  // A quick scan's ranges, the last short windows of the disk and the
  // skipping of used blocks (whose question comes before the read) take the
  // block-by-block path.
  if (!zeroPassing_ || offset < noZeroPassBefore_ || skipUsed_ || !quickList_.empty() ||
      e.FScanEngineBlock > endBlock_ || diskEnd_ - offset < analyseSize_)
    return 0;
  // With every analyser finished the usual path ends the scan, before it reads.
  if (TRecovery::allAnalysersDone(analysers_)) return 0;
  const uint8_t* window = nullptr;
  try {
    readBlock(analyseSize_);
    window = e.FDataBlock->data();
  } catch (...) {
    // The usual path reads the block again and reports what goes wrong.
    return 0;
  }
  windowRead_ = true;
  if (!window || e.FDataBlock->getSize() < analyseSize_) return 0;
  if (const int64_t zeros = leadingZeroChunks(window, analyseSize_); zeros < analyseSize_) {
    // The blocks whose data blocks reach the last data seen here hold data:
    // they go the usual way without being asked for.
    noZeroPassBefore_ = offset + zeros + endOfLastDataChunk(window + zeros, analyseSize_ - zeros);
    return 0;
  }
  for (TAbstractAnalyser* a : analysers_)
    if (!passesZeroBlocks(e, a)) return 0;
  // The zeros go on into the lines the cache holds, up to the end of the data
  // block of the last block the scan may reach.
  const int64_t lastBlock = std::min(endBlock_, e.FScanEngineBlockCount - 1);
  const int64_t limit =
      std::min(diskEnd_, offset + (lastBlock - e.FScanEngineBlock) * e.scanEngineBlockSize + analyseSize_);
  const int64_t lineBytes = std::max<int64_t>(int64_t{e.FDisk->getBlocksPerRead()} << blockShift_, kZeroChunk);
  int64_t zerosEnd = offset + analyseSize_;
  while (zerosEnd < limit && e.FDisk->holdsLineOf(zerosEnd >> blockShift_)) {
    const int64_t pieceEnd = std::min(limit, (zerosEnd / lineBytes + 1) * lineBytes);
    if (!e.FDisk->getOfsData(zerosEnd, pieceEnd - zerosEnd, cachedLine_) || !cachedLine_.data()) break;
    const int64_t zeros = leadingZeroChunks(cachedLine_.data(), pieceEnd - zerosEnd);
    zerosEnd += zeros;
    if (zerosEnd < pieceEnd) break;
  }
  windowRead_ = false;
  // Every block whose whole data block lies inside the zeros.
  const int64_t count = (zerosEnd - analyseSize_ - offset) / e.scanEngineBlockSize + 1;
  return std::min({count, endBlock_ - e.FScanEngineBlock + 1, e.FScanEngineBlockCount - e.FScanEngineBlock});
}

bool TScanRun::passZeroBlocks(int64_t count) {
  TRecovery& e = e_;
  // The position first: a state save among the blocks records the block after them.
  const int64_t bytes = count * e.scanEngineBlockSize;
  e.FScanEngineBlock += count;
  e.FBytesScanned += bytes;
  setScanPosition(e, blockShift_);
  speedo_->addBytes(bytes);
  for (TAnalyserSlot& slot : slots_) {
    slot.ranThisBlock = false;
    TAbstractAnalyser* a = slot.analyser;
    if (a->AnalyserHasFinished) continue;
    guarded(e, [a] { return Format("Scan Exception in analyser: %s", std::string(a->className())); },
            [&] { a->passZeroBlocks(count); });
  }
  bool leave = false;
  try {
    leave = !reportProgress();
  } catch (const std::exception& ex) {
    e.incFatalErrorCounter();
    e.logException("doScan", ex);
  } catch (...) {
    e.incFatalErrorCounter();
  }
  return leave;
}

bool TScanRun::pastRangeEnd() {
  if (e_.FScanEngineBlock <= endBlock_) return false;
  e_.logFmt(TLogLevel::REPORT, "end reason: FScanEngineBlock > ScanEngineEndBlock (%d > %d).", e_.FScanEngineBlock,
            endBlock_);
  rangeEnded_ = true;
  return true;
}

void TScanRun::scanOneBlock(bool timed) {
  TRecovery& e = e_;
  for (TAnalyserSlot& slot : slots_) slot.ranThisBlock = false;
  terminate_ = TRecovery::allAnalysersDone(analysers_);
  if (terminate_) return;
  if (skipUsed_) checkBlockUsed();
  const int64_t length = std::clamp<int64_t>(diskEnd_ - e.scanDiskOfs, 0, analyseSize_);
  TLapClock clock(timed, timedScale_);
  clock.restart();
  if (!windowRead_) readBlock(length);
  windowRead_ = false;
  readNanos_ += clock.lap();

  const bool sampleMemory = memoryCountdown_-- == 0;
  if (sampleMemory) memoryCountdown_ = memorySampleEvery_ - 1;
  for (TAnalyserSlot& slot : slots_) {
    TAbstractAnalyser* a = slot.analyser;
    if (a->AnalyserHasFinished) continue;
    int64_t memoryBefore = 0;
    if (sampleMemory) {
      memoryBefore = availableVirtualMemory();
      clock.restart();
    }
    slot.ranThisBlock = guarded(
        e, [a] { return Format("Scan Exception in analyser: %s", std::string(a->className())); }, [a] { a->scan(); });
    if (clock.on()) {
      const int64_t nanos = clock.lap();
      scanNanos_ += nanos;
      slot.runNanos += nanos;
      a->totalRunTime = slot.runNanos / 1000;
    }
    if (sampleMemory) {
      a->memoryUsed += memoryBefore - availableVirtualMemory();
      a->maxMemoryUsed = std::max(a->maxMemoryUsed, a->memoryUsed);
      clock.restart();
    }
  }
}

void TScanRun::readBlock(int64_t length) {
  TRecovery& e = e_;
  if (readAhead_) {
    if (const uint8_t* p = readAhead_->window(e.scanDiskOfs, length)) {
      e.FDataBlock->setPtr(const_cast<uint8_t*>(p), 1, static_cast<int32_t>(length));
      dataFromReadAhead_ = true;
      e.scanHeldData = p;
      e.scanHeldEnd = std::max(readAhead_->heldEnd(), e.scanDiskOfs + length);
      return;
    }
  }
  e.scanHeldData = nullptr;
  e.scanHeldEnd = 0;
  // A failed line, or no read-ahead: through the cache, which reads the line
  // again and hands zeros for what still fails.
  readScanBlock(e, length);
  dataFromReadAhead_ = false;
}

void TScanRun::checkBlockUsed() {
  TRecovery& e = e_;
  e.FScanBlockUsed = false;
  try {
    if (allocBlockSize_ > 0) {
      // The allocation blocks under the scan block's bytes, numbered as the
      // volume numbers them: from its base offset (cluster 2 of FAT is block 2).
      // Bytes before the first allocation block belong to none.
      const int64_t first = e.scanDiskOfs - e.FVolume->DiskOffset - e.FVolume->allocBlockBaseOffset;
      const int64_t last = first + e.scanEngineBlockSize - 1;
      const int64_t end = last / allocBlockSize_;
      for (int64_t i = std::max<int64_t>(first, 0) / allocBlockSize_; last >= 0 && i <= end && !e.FScanBlockUsed; ++i)
        e.FScanBlockUsed = e.FVolume->isAllocationBlockUsed(i);
    }
  } catch (const std::exception& ex) {
    e.FScanBlockUsed = false;
    e.incFatalErrorCounter();
    e.logFmt(TLogLevel::ERROR, "Exception in analyseVolume.isAllocationBlockUsed: %s", exceptionText(ex));
  }
}

bool TScanRun::progressClockDue() {
  if (e_.FStatTimer.startStamp() != statTimerStart_) return true;
  const int64_t now = coarseNanos();
  if (now < nextClockReading_) return false;
  nextClockReading_ = now + kProgressClockStepNanos;
  return true;
}

bool TScanRun::reportProgress() {
  TRecovery& e = e_;
  const bool requested = e.takeProgressReportRequest();
  if (!requested && !progressClockDue()) return true;
  e.FStatTimer.stop();
  if (e.FStatTimer.elapsedSeconds() < 2 && !requested) return true;
  e.fireStatisticsUpdate(e.FStatistic.get());
  speedo_->stop();
  speedoRunning_ = false;
  const double percentage =
      endBlock_ > startBlock_
          ? static_cast<double>(e.FScanEngineBlock - startBlock_) / static_cast<double>(endBlock_ - startBlock_) * 100
          : 100.0;
  if (!e.fireProgressEvent(true, percentage)) {
    e.logFmt(TLogLevel::INFO, "fireProgressEvent: cancel");
    cancelled_ = true;
    e.FCancelled.store(true);
    return false;
  }
  for (TAbstractAnalyser* a : analysers_)
    e.logFmt(TLogLevel::INFO, "analyser \"%s\": heapUsed=%s, maxHeapUsed=%s",
             std::string(FileSystemKindName(a->fileSystemKind)), FormatSize(a->memoryUsed),
             FormatSize(a->maxMemoryUsed));
  e.FStatTimer.start();
  statTimerStart_ = e.FStatTimer.startStamp();
  speedo_->start();
  speedoRunning_ = true;
  return true;
}

void TScanRun::followQuickRanges() {
  if (quickIndex_ >= quickList_.size()) return;
  TRecovery& e = e_;
  const int64_t first = quickList_[quickIndex_].first / e.diskBlocksPerScanEngineBlock;
  const int64_t last = quickList_[quickIndex_].last / e.diskBlocksPerScanEngineBlock;
  if (e.FScanEngineBlock >= first && e.FScanEngineBlock <= last) return;
  if (quickIndex_ + 1 < quickList_.size()) {
    ++quickIndex_;
    e.skipScanToOfs(false, quickList_[quickIndex_].first << blockShift_);
  } else {
    terminate_ = true;
  }
}

void TScanRun::saveAnalyserStates(bool timed) {
  TLapClock clock(timed, timedScale_);
  clock.restart();
  for (TAnalyserSlot& slot : slots_) {
    if (!slot.ranThisBlock) continue;
    TAbstractAnalyser* a = slot.analyser;
    guarded(e_, [&] { return Format("Scan Exception in analyser: %s", std::string(a->className())); },
            [&] { a->scanSaveToDisk(a->fileSystemKind, false, false, false); });
  }
  saveNanos_ += clock.lap();
}

void TScanRun::logScanEnd() {
  TRecovery& e = e_;
  if (e.FScanEngineBlock >= e.FScanEngineBlockCount)
    e.logFmt(TLogLevel::REPORT, "end reason: FScanEngineBlock >= FScanEngineBlockCount (%d >= %d)", e.FScanEngineBlock,
             e.FScanEngineBlockCount);
  e.logFmt(TLogLevel::REPORT, "end of scan; ScanCanTerminate=%d, ScanEngineBlock=%d, scanDiskBlock=%d, scanDiskOfs=%d",
           terminate_ ? 1 : 0, e.FScanEngineBlock, e.scanDiskBlock, e.scanDiskOfs);
  e.logFmt(TLogLevel::REPORT, "DiskErrorCounter: %d", e.FDisk->getErrorCounter());

  if (speedoRunning_) speedo_->stop();
  speedo_->logResults();
  e.FStatistic->TotalScanTimeWOEnd = speedo_->totalMicroseconds();
  e.fireStatisticsUpdate(e.FStatistic.get());
  quickList_.clear();
}

void TScanRun::endAnalysers() {
  TRecovery& e = e_;
  e.logFmt(TLogLevel::INFO, "----- stopping %d analysers ------", static_cast<int64_t>(analysers_.size()));
  int64_t analysersRunTime = 0;
  for (size_t i = 0; i < analysers_.size(); ++i) {
    TAbstractAnalyser* a = analysers_[i];
    e.logFmt(TLogLevel::INFO, "analyser %d \"%s\": heapUsed=%s, maxHeapUsed=%s, totalRunTime=%s",
             static_cast<int64_t>(i), std::string(FileSystemKindName(a->fileSystemKind)), FormatSize(a->memoryUsed),
             FormatSize(a->maxMemoryUsed), FormatDuration(static_cast<uint64_t>(std::max<int64_t>(a->totalRunTime, 0))));
    analysersRunTime += a->totalRunTime;
  }
  e.FStatistic->TotalAnalysersRunTime += analysersRunTime;
  e.logFmt(TLogLevel::INFO,
           "in sum: analysers totalRunTime=%s, overall_scanTime_without_scanEnd=%s (difference=engine time consumption)",
           FormatDuration(static_cast<uint64_t>(std::max<int64_t>(analysersRunTime, 0))),
           FormatDuration(static_cast<uint64_t>(std::max<int64_t>(e.FStatistic->TotalScanTimeWOEnd, 0))));

  e.fireRecoveryInfoMsg(e.translate("analyserScanEnd"), 1);
  speedo_->start();
  const Clock::time_point endStart = Clock::now();
  // A scan that was not cancelled has nothing left to do: all analysers
  // finished, the quick ranges or the range were passed, or the disk ended.
  const bool complete =
      !cancelled_ && (terminate_ || rangeEnded_ || e.FScanEngineBlock >= e.FScanEngineBlockCount);
  for (TAbstractAnalyser* a : analysers_) {
    auto line = [a] { return Format("Exception in scanSaveToDisk/scanEnd (%s)", std::string(a->className())); };
    guarded(e, line, [&] { a->scanSaveToDisk(a->fileSystemKind, true, e.FResumeScanEnded, complete); });
    // Every analyser ends, whatever became of its state.
    guarded(e, line, [&] { a->ScanEnd(); });
  }
  owned_.clear();
  e.FVolume->prefetchTimes[ptScanEnd] += nanosSince(endStart) / 1000000;
  speedo_->stop();
  e.FStatistic->TotalScanTimeEnd = speedo_->totalMicroseconds();
  e.fireRecoveryInfoMsg(e.translate("done"), 1);
  e.logFmt(TLogLevel::INFO, "--- all analysers stopped ----");
}

void TScanRun::logTotals() {
  TRecovery& e = e_;
  e.logFmt(TLogLevel::REPORT, "--------------- scan finished -----------------");
  e.FStatistic->logTotals();
  if (baseDisk_->getBadBlockMan().getCount() > 0 && GetLogger() && GetLogger()->wants(TLogLevel::DEBUG)) {
    std::string text;
    baseDisk_->getBadBlockMan().getAsText(text);
    e.logFmt(TLogLevel::DEBUG, "%s", text);
  }
  if (GetLogger() && GetLogger()->wants(TLogLevel::DEBUG)) {
    std::vector<std::string> lines;
    {
      auto lock = e.lockTree();
      if (TVolumeItem* root = e.getRootItem()) root->dumpTree(lines, 0);
    }
    for (const std::string& line : lines) e.logFmt(TLogLevel::DEBUG, "%s", line);
  }
  std::array<int64_t, ptCount>& times = e.FVolume->prefetchTimes;
  times[ptDiskRead] += readNanos_ / 1000000;
  times[ptScan] += scanNanos_ / 1000000;
  times[ptScanSave] += saveNanos_ / 1000000;
  times[ptTotal] += nanosSince(scanStart_) / 1000000;
}

}  // namespace

void TRecovery::doScan() {
  TScanRun run(*this);
  if (!run.openVolume()) return;
  run.planGeometry();
  run.replaceResultRoot();
  run.makeAnalysers();
  run.planRange();
  run.chooseAnalyseSize();
  run.startClocks();
  if (run.hasAnalysers()) {
    run.beginAnalysers();
    run.startReadAhead();
    run.scanBlocks();
  }
  run.logScanEnd();
  if (run.hasAnalysers()) run.endAnalysers();
  run.logTotals();
}

}  // namespace vantrel
