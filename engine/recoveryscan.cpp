// The scan: the selected disk is read once, scan block by scan block, through
// the block cache into the engine's data block, and every analyser sees each
// block in turn. The analysers fill the result tree and keep their resumable
// state; the scan drives them, reports progress and statistics, honours a
// cancel answer and lets every analyser finish and store its state.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/analyser.h"
#include "engine/readers.h"
#include "engine/recovery.h"
#include "engine/recoverystatistic.h"
#include "engine/volumes.h"
#include "foundation/speedometer.h"
#include "foundation/utils.h"

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;

// The largest scan block taken from a volume's clusters (exFAT allows 32 MiB).
constexpr int64_t kMaxScanBlockSize = 32 * 1024 * 1024;
// Memory use of the analysers is sampled on one scan block in this many: the
// process's address-space size is a file read on Linux, too slow per block.
constexpr int64_t kMemorySampleMask = 1023;

int64_t nanosSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

int64_t availableVirtualMemory() {
  int64_t total = 0, available = 0;
  GetAddressSpaceStatus(total, available);
  return available;
}

void setScanPosition(TRecovery& e) {
  e.scanDiskBlock = e.ScanEngineFirstDiskBlock + e.FScanEngineBlock * e.diskBlocksPerScanEngineBlock;
  e.scanDiskOfs = e.scanDiskBlock << e.FDisk->getBlockShift();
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
    ok = (block.owned() && block.getSize() == n) || block.realloc(1, n);
    for (int64_t done = 0; ok && done < length; done += TCachedDisk::kMaxRequest) {
      const int64_t piece = std::min<int64_t>(TCachedDisk::kMaxRequest, length - done);
      ok = e.FDisk->read(e.scanDiskOfs + done, piece, block.data() + done);
    }
  }
  if (ok) return;
  if (!(block.owned() && block.getSize() == n) && !block.realloc(1, n)) {
    block.free();
    return;
  }
  if (n > 0) std::memset(block.data(), 0, static_cast<size_t>(n));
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

struct TAnalyserSlot {
  TAbstractAnalyser* analyser;
  bool ranThisBlock;
  int64_t runNanos;  // the analyser's run time, kept finer than its microseconds
};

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
  setScanPosition(*this);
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

void TRecovery::doScan() {
  const Clock::time_point scanStart = Clock::now();
  logFmt(TLogLevel::REPORT, "-------------- doScan: scanType=%s ----------------", std::string(ScanTypeName(FScanType)));
  if (!FDisk) {
    logFmt(TLogLevel::ERROR, "error: no disk selected");
    return;
  }
  resetFatalErrorCounter();
  FCancelled.store(false);
  FDisk->invalidate();
  openDiskAsVolume(false, false);
  if (!FVolume) {
    logFmt(TLogLevel::ERROR, "doScan: no volume to scan");
    return;
  }
  TDisk* baseDisk = FDisk->getBaseDisk();
  if (!baseDisk) baseDisk = FDisk.get();

  // --- geometry
  const int32_t skipChoice = FScanParams->skipUsedBlocks;
  bool skipUsed = skipChoice == skipUsedYes;
  FScanParams->options = getOptions();
  FScanParams->reset();
  auto* rawAnalyser = dynamic_cast<TRawAnalyserBase*>(FRawAnalyser.get());
  const bool rawScan = InFileSystemSet(FAvailableFileSystems, fsRaw) && FRawAnalyser != nullptr;
  const int64_t diskBlockSize = FDisk->getBlockSize();
  const int32_t blockShift = FDisk->getBlockShift();
  const int64_t diskEnd = FDisk->getBlockCount() << blockShift;
  const int64_t allocBlockSize = FVolume->getAllocBlockSize();
  scanEngineBlockSize = static_cast<int32_t>(diskBlockSize);
  if (FScanType == scanDeletedFiles && !rawScan && FVolume->hasFlag(flag_mountSuccess)) {
    // The volume's geometry comes from the medium: only whole multiples of the disk block are taken.
    if (allocBlockSize > diskBlockSize && allocBlockSize <= kMaxScanBlockSize && allocBlockSize % diskBlockSize == 0)
      scanEngineBlockSize = static_cast<int32_t>(allocBlockSize);
    else if (allocBlockSize != diskBlockSize)
      logFmt(TLogLevel::WARNING, "doScan: allocation block size %d does not fit the disk; scanning in disk blocks",
             allocBlockSize);
  }

  TDisk* volumeDisk = FVolume->disk ? FVolume->disk : FDisk.get();
  logFmt(TLogLevel::REPORT, "analysevolume: name=%s, class=%s, diskOffset=%d", FVolume->Name,
         std::string(FVolume->className()), FVolume->DiskOffset);
  logFmt(TLogLevel::REPORT, "allocBlocksize=%d, mskipUsedScanBlocks=%d", allocBlockSize, skipChoice);
  logFmt(TLogLevel::REPORT, "analyseVolume.disk: name=%s, mountPoint=%s, devicePath=%s", volumeDisk->getName(),
         volumeDisk->getMountPoint(), volumeDisk->getDevicePath());
  logFmt(TLogLevel::REPORT, "analyseVolume.disk: size=%d bytes / %s ", volumeDisk->getSize(),
         FormatSize(volumeDisk->getSize()));
  logFmt(TLogLevel::REPORT, "analyseVolume.disk: physicalBlockOfs=%d, blockSize=%d", volumeDisk->physicalBlockOfs,
         static_cast<int64_t>(volumeDisk->getBlockSize()));
  if (volumeDisk->getBadBlockMan().getCount() > 0)
    logFmt(TLogLevel::REPORT, "analyseVolume.disk: autoAddBadBlocks=%d, autoSkipBadBlocks=%d, badBlockTable.Count=%d",
           volumeDisk->AutoAddBadBlocks ? 1 : 0, volumeDisk->AutoSkipBadBlocks ? 1 : 0,
           volumeDisk->getBadBlockMan().getCount());

  ScanEngineFirstDiskBlock = 0;
  if (FScanType == scanDeletedFiles && FVolume->DiskOffset > 0 && FVolume->DiskOffset < diskEnd)
    ScanEngineFirstDiskBlock = FVolume->DiskOffset >> blockShift;
  diskBlocksPerScanEngineBlock = static_cast<int32_t>(scanEngineBlockSize / diskBlockSize);
  FScanEngineBlockCount =
      std::max<int64_t>(0, (FDisk->getBlockCount() - ScanEngineFirstDiskBlock) / diskBlocksPerScanEngineBlock);

  // --- the result root
  if (FScanType == scanDeletedFiles) {
    replaceScanRoot(*this, translate("Deleted"), TVolumeItemStatus::DELETED);
    if (skipChoice == skipUsedAuto) skipUsed = true;
  } else {
    replaceScanRoot(*this, translate("Lost"), TVolumeItemStatus::LOST);
    if (skipChoice == skipUsedAuto) skipUsed = false;
  }

  // --- the analysers, in call order
  std::vector<TAbstractAnalyser*> analysers;
  std::vector<std::unique_ptr<TAbstractAnalyser>> owned;
  if (rawScan) {
    analysers.push_back(FRawAnalyser.get());
    if (rawAnalyser) {
      if (!FMimeFilter.empty()) rawAnalyser->setMimeFilter(FMimeFilter);
      rawAnalyser->useSigMatcher = hasOption(TRecoveryOption::UseSigMatcherInRawAnalyser);
    }
  }
  for (TFileSystemKind kind : ScanAnalyserOrder(FScanType, FAvailableFileSystems)) {
    if (kind == fsRaw) continue;
    try {
      std::unique_ptr<TAbstractAnalyser> analyser = createAnalyser(kind, this);
      if (!analyser) continue;
      analysers.push_back(analyser.get());
      owned.push_back(std::move(analyser));
    } catch (const std::exception& e) {
      incFatalErrorCounter();
      logFmt(TLogLevel::ERROR, "doScan: the analyser of %s could not be made: %s", std::string(FileSystemKindName(kind)),
             exceptionText(e));
    }
  }

  // --- the range in scan blocks
  int64_t startBlock = 0;
  int64_t endBlock = FScanEngineBlockCount > 0 ? FScanEngineBlockCount - 1 : 0;
  const int64_t diskSize = FDisk->getSize();
  const int64_t byteStart = FScanParams->scanRangeStart;
  int64_t byteEnd = FScanParams->scanRangeEnd;
  if (byteStart == 0 && byteEnd == 0) byteEnd = diskSize;
  if (byteStart < byteEnd && diskSize > 0) {
    const double blocks = static_cast<double>(FScanEngineBlockCount);
    startBlock = std::llround(blocks * static_cast<double>(byteStart) / static_cast<double>(diskSize));
    endBlock = std::llround(blocks * static_cast<double>(byteEnd) / static_cast<double>(diskSize)) - 1;
    startBlock = std::clamp<int64_t>(startBlock, 0, FScanEngineBlockCount);
  }
  const int32_t partitionCount = baseDisk->getPartitionCount();
  if (partitionCount > 0) logFmt(TLogLevel::INFO, "scanDisk.PartitionList.Size = %d", partitionCount);

  std::vector<TQuickScanRange> quickList;
  size_t quickIndex = 0;
  if (hasOption(TRecoveryOption::lostVolumeScanQuick) && FScanType == scanLostVolumes && partitionCount > 0) {
    createQuickScanList(baseDisk, quickList);
    if (!quickList.empty()) {
      startBlock = std::clamp<int64_t>(quickList.front().first / diskBlocksPerScanEngineBlock, 0, FScanEngineBlockCount);
      endBlock = FScanEngineBlockCount - 1;
    }
  }

  FBytesScanned = 0;
  FScanEngineBlock = startBlock;
  if (FResumeScanEnded) {
    FScanEngineBlock = FScanEngineBlockCount;
  } else if (FResumeOffset != 0) {
    const int64_t block = (FResumeOffset >> blockShift) - ScanEngineFirstDiskBlock;
    // The stored offset comes from a file: it stays inside the disk.
    FScanEngineBlock = std::clamp<int64_t>(block / diskBlocksPerScanEngineBlock, 0, FScanEngineBlockCount);
  }
  setScanPosition(*this);

  logFmt(TLogLevel::REPORT, "skipUsedScanBlocks: %d", skipUsed ? 1 : 0);
  logFmt(TLogLevel::REPORT, "disk.BlockSize (bytes): %d", diskBlockSize);
  logFmt(TLogLevel::REPORT, "disk.Size (bytes): %d", diskSize);
  logFmt(TLogLevel::REPORT, "diskBlocksPerScanEngineBlock (blocks): %d", diskBlocksPerScanEngineBlock);
  logFmt(TLogLevel::REPORT, "scanEngineBlockSize (bytes): %d", scanEngineBlockSize);
  logFmt(TLogLevel::REPORT, "scanEngineBlockCount (allocblocks): %d", FScanEngineBlockCount);
  logFmt(TLogLevel::REPORT, "scanEngineBlock (allocblocks): %d", FScanEngineBlock);
  logFmt(TLogLevel::REPORT, "scanDiskOfs (bytes): %d", scanDiskOfs);
  logFmt(TLogLevel::REPORT, "scanDiskBlock (blocks): %d", scanDiskBlock);
  logFmt(TLogLevel::REPORT, "ScanEngineFirstDiskBlock (blocks): %d", ScanEngineFirstDiskBlock);
  logFmt(TLogLevel::REPORT, "scanEngineStartBlock (allocblocks): %d", startBlock);
  logFmt(TLogLevel::REPORT, "scanEngineEndBlock (allocblocks): %d", endBlock);
  logFmt(TLogLevel::REPORT, "scanRange in ofs: %d-%d", byteStart, byteEnd);
  logFmt(TLogLevel::REPORT, "scanRange in percent: %d-%d", diskSize > 0 ? byteStart * 100 / diskSize : 0,
         diskSize > 0 ? byteEnd * 100 / diskSize : 0);
  logFmt(TLogLevel::REPORT, "AllocBlocksPerScanEngineBlock: %d",
         allocBlockSize > 0 ? scanEngineBlockSize / allocBlockSize : 0);
  logFmt(TLogLevel::REPORT, "ScanEngineBlocksPerAllocBlock: %d", allocBlockSize / scanEngineBlockSize);

  int64_t analyseSize = scanEngineBlockSize;
  for (TAbstractAnalyser* a : analysers) {
    int32_t preferred = 0;
    try {
      preferred = a->GetPreferredAnalyseSize();
    } catch (const std::exception& e) {
      logFmt(TLogLevel::ERROR, "doScan: %s answered no analyse size: %s", std::string(a->className()), exceptionText(e));
    }
    logFmt(TLogLevel::REPORT, "Analyser %s: preferred analyse size: %d", std::string(a->className()), preferred);
    analyseSize = std::max<int64_t>(analyseSize, preferred);
    a->onItemFound = [this](TAbstractAnalyser* sender, TBaseObject* found) { countFoundItem(sender, found); };
  }
  logFmt(TLogLevel::REPORT, "analyseSize: %d", analyseSize);

  fireProgressEvent(true, -1);

  TSpeedoMeter speedo;
  bool speedoRunning = false;
  FStatTimer.start();
  FStatistic->reset();
  fireStatisticsUpdate(FStatistic.get());
  speedo.start();
  speedoRunning = true;

  bool terminate = false;
  bool cancelled = false;
  bool rangeEnded = false;
  int64_t readNanos = 0, scanNanos = 0, saveNanos = 0;
  const int64_t timedScale = std::max<int64_t>(1, 4096 / scanEngineBlockSize);

  if (!analysers.empty()) {
    // --- begin
    logFmt(TLogLevel::INFO, "start scan: calling analysers.scanbegin");
    fireRecoveryInfoMsg(translate("analyserScanBegin"), 1);
    const bool resumed = FResumeOffset != 0 || FResumeScanEnded;
    for (TAbstractAnalyser* a : analysers) {
      a->memoryUsed = 0;
      a->maxMemoryUsed = 0;
      a->totalRunTime = 0;
      // The raw analyser outlives scans: a finish of the last scan does not carry over.
      a->AnalyserHasFinished = false;
      const std::string name = a->className();
      if (!guarded(*this, [&] { return Format("Exception in ScanBegin (%s); the analyser is left out of this scan", name); },
                   [&] { a->ScanBegin(); })) {
        a->AnalyserHasFinished = true;
        continue;
      }
      // A stored state that cannot be read is no reason to stop the others:
      // the analyser starts afresh, the scan goes on.
      bool fresh = !resumed;
      if (resumed)
        fresh = !guarded(*this, [&] { return Format("Exception in scanLoadFromDisk (%s); the analyser starts afresh", name); },
                         [&] { a->scanLoadFromDisk(a->fileSystemKind, scanEngineBlockSize); });
      if (fresh)
        guarded(*this, [&] { return Format("Exception in scanInitOnDisk (%s); the analyser keeps no state", name); },
                [&] { a->scanInitOnDisk(a->fileSystemKind, scanEngineBlockSize); });
    }
    fireRecoveryInfoMsg(translate("scanning"), 1);
    logFmt(TLogLevel::REPORT, "------------ scan started ------------");

    // --- the block loop
    auto runScanStep = [this](TAbstractAnalyser* a) {
      return guarded(
          *this, [a] { return Format("Scan Exception in analyser: %s", std::string(a->className())); },
          [a] { a->scan(); });
    };
    std::vector<TAnalyserSlot> slots;
    slots.reserve(analysers.size());
    for (TAbstractAnalyser* a : analysers) slots.push_back({a, false, 0});

    while (FScanEngineBlock < FScanEngineBlockCount && !terminate) {
      if (FScanEngineBlock > endBlock) {
        logFmt(TLogLevel::REPORT, "end reason: FScanEngineBlock > ScanEngineEndBlock (%d > %d).", FScanEngineBlock,
               endBlock);
        rangeEnded = true;
        break;
      }
      bool leave = false;
      // The clock is read on the blocks of the statistics points only; each
      // timed block stands for the blocks since the last one.
      const bool timed = (FBytesScanned & 0xFFF) == 0;
      for (TAnalyserSlot& slot : slots) slot.ranThisBlock = false;
      try {
        terminate = allAnalysersDone(analysers);
        if (!terminate) {
          if (skipUsed) {
            FScanBlockUsed = false;
            try {
              if (allocBlockSize > 0) {
                const int64_t count = scanEngineBlockSize / allocBlockSize;
                const int64_t first = FScanEngineBlock * scanEngineBlockSize / allocBlockSize;
                for (int64_t i = 0; i < count && !FScanBlockUsed; ++i)
                  FScanBlockUsed = FVolume->isAllocationBlockUsed(first + i);
              }
            } catch (const std::exception& e) {
              FScanBlockUsed = false;
              incFatalErrorCounter();
              logFmt(TLogLevel::ERROR, "Exception in analyseVolume.isAllocationBlockUsed: %s", exceptionText(e));
            }
          }
          const int64_t length = std::clamp<int64_t>(diskEnd - scanDiskOfs, 0, analyseSize);
          Clock::time_point last;
          if (timed) last = Clock::now();
          readScanBlock(*this, length);
          if (timed) {
            // One clock reading between two analysers times both.
            const Clock::time_point now = Clock::now();
            readNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count() * timedScale;
            last = now;
          }

          const bool sampleMemory = (FScanEngineBlock & kMemorySampleMask) == 0;
          for (TAnalyserSlot& slot : slots) {
            TAbstractAnalyser* a = slot.analyser;
            if (a->AnalyserHasFinished) continue;
            int64_t memoryBefore = 0;
            if (sampleMemory) {
              memoryBefore = availableVirtualMemory();
              if (timed) last = Clock::now();
            }
            slot.ranThisBlock = runScanStep(a);
            if (timed) {
              const Clock::time_point now = Clock::now();
              const int64_t nanos =
                  std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count() * timedScale;
              last = now;
              scanNanos += nanos;
              slot.runNanos += nanos;
              a->totalRunTime = slot.runNanos / 1000;
            }
            if (sampleMemory) {
              a->memoryUsed += memoryBefore - availableVirtualMemory();
              a->maxMemoryUsed = std::max(a->maxMemoryUsed, a->memoryUsed);
              if (timed) last = Clock::now();
            }
          }
        }
        speedo.addBytes(scanEngineBlockSize);

        if ((FBytesScanned & 0xFFF) == 0) {
          FStatTimer.stop();
          if (FStatTimer.elapsedSeconds() >= 2) {
            fireStatisticsUpdate(FStatistic.get());
            speedo.stop();
            speedoRunning = false;
            const double percentage =
                endBlock > startBlock
                    ? static_cast<double>(FScanEngineBlock - startBlock) / static_cast<double>(endBlock - startBlock) * 100
                    : 100.0;
            if (!fireProgressEvent(true, percentage)) {
              logFmt(TLogLevel::INFO, "fireProgressEvent: cancel");
              cancelled = true;
              FCancelled.store(true);
              leave = true;
            } else {
              for (TAbstractAnalyser* a : analysers)
                logFmt(TLogLevel::INFO, "analyser \"%s\": heapUsed=%s, maxHeapUsed=%s",
                       std::string(FileSystemKindName(a->fileSystemKind)), FormatSize(a->memoryUsed),
                       FormatSize(a->maxMemoryUsed));
              FStatTimer.start();
              speedo.start();
              speedoRunning = true;
            }
          }
        }
      } catch (const std::exception& e) {
        incFatalErrorCounter();
        logFmt(TLogLevel::ERROR, "Exception in recovery loop at ScanDiskBlock=%d, ScanDiskOfs=%d", scanDiskBlock,
               scanDiskOfs);
        logException("doScan", e);
      } catch (...) {
        incFatalErrorCounter();
        logFmt(TLogLevel::ERROR, "Exception in recovery loop at ScanDiskBlock=%d, ScanDiskOfs=%d", scanDiskBlock,
               scanDiskOfs);
      }

      // The block is done: the position (and so the offset a state save
      // records) is the next block to scan, also when the scan was cancelled.
      ++FScanEngineBlock;
      FBytesScanned += scanEngineBlockSize;
      setScanPosition(*this);
      if (leave) break;

      if (quickIndex < quickList.size()) {
        const int64_t first = quickList[quickIndex].first / diskBlocksPerScanEngineBlock;
        const int64_t last = quickList[quickIndex].last / diskBlocksPerScanEngineBlock;
        if (FScanEngineBlock < first || FScanEngineBlock > last) {
          if (quickIndex + 1 < quickList.size()) {
            ++quickIndex;
            skipScanToOfs(false, quickList[quickIndex].first << blockShift);
          } else {
            terminate = true;
          }
        }
      }

      Clock::time_point saveStart;
      if (timed) saveStart = Clock::now();
      for (TAnalyserSlot& slot : slots) {
        if (!slot.ranThisBlock) continue;
        TAbstractAnalyser* a = slot.analyser;
        guarded(*this, [&] { return Format("Scan Exception in analyser: %s", std::string(a->className())); },
                [&] { a->scanSaveToDisk(a->fileSystemKind, false, false, false); });
      }
      if (timed) saveNanos += nanosSince(saveStart) * timedScale;
    }
  }

  // --- finish
  if (FScanEngineBlock >= FScanEngineBlockCount)
    logFmt(TLogLevel::REPORT, "end reason: FScanEngineBlock >= FScanEngineBlockCount (%d >= %d)", FScanEngineBlock,
           FScanEngineBlockCount);
  logFmt(TLogLevel::REPORT, "end of scan; ScanCanTerminate=%d, ScanEngineBlock=%d, scanDiskBlock=%d, scanDiskOfs=%d",
         terminate ? 1 : 0, FScanEngineBlock, scanDiskBlock, scanDiskOfs);
  logFmt(TLogLevel::REPORT, "DiskErrorCounter: %d", FDisk->getErrorCounter());

  if (speedoRunning) speedo.stop();
  speedo.logResults();
  FStatistic->TotalScanTimeWOEnd = speedo.totalMicroseconds();
  fireStatisticsUpdate(FStatistic.get());
  quickList.clear();

  if (!analysers.empty()) {
    logFmt(TLogLevel::INFO, "----- stopping %d analysers ------", static_cast<int64_t>(analysers.size()));
    int64_t analysersRunTime = 0;
    for (size_t i = 0; i < analysers.size(); ++i) {
      TAbstractAnalyser* a = analysers[i];
      logFmt(TLogLevel::INFO, "analyser %d \"%s\": heapUsed=%s, maxHeapUsed=%s, totalRunTime=%s",
             static_cast<int64_t>(i), std::string(FileSystemKindName(a->fileSystemKind)), FormatSize(a->memoryUsed),
             FormatSize(a->maxMemoryUsed), FormatDuration(static_cast<uint64_t>(std::max<int64_t>(a->totalRunTime, 0))));
      analysersRunTime += a->totalRunTime;
    }
    FStatistic->TotalAnalysersRunTime += analysersRunTime;
    logFmt(TLogLevel::INFO,
           "in sum: analysers totalRunTime=%s, overall_scanTime_without_scanEnd=%s (difference=engine time consumption)",
           FormatDuration(static_cast<uint64_t>(std::max<int64_t>(analysersRunTime, 0))),
           FormatDuration(static_cast<uint64_t>(std::max<int64_t>(FStatistic->TotalScanTimeWOEnd, 0))));

    fireRecoveryInfoMsg(translate("analyserScanEnd"), 1);
    speedo.start();
    const Clock::time_point endStart = Clock::now();
    // A scan that was not cancelled has nothing left to do: all analysers
    // finished, the quick ranges or the range were passed, or the disk ended.
    const bool complete = !cancelled && (terminate || rangeEnded || FScanEngineBlock >= FScanEngineBlockCount);
    for (TAbstractAnalyser* a : analysers) {
      auto line = [a] { return Format("Exception in scanSaveToDisk/scanEnd (%s)", std::string(a->className())); };
      guarded(*this, line, [&] { a->scanSaveToDisk(a->fileSystemKind, true, FResumeScanEnded, complete); });
      // Every analyser ends, whatever became of its state.
      guarded(*this, line, [&] { a->ScanEnd(); });
    }
    owned.clear();
    FVolume->prefetchTimes[4] += nanosSince(endStart) / 1000000;
    speedo.stop();
    FStatistic->TotalScanTimeEnd = speedo.totalMicroseconds();
    fireRecoveryInfoMsg(translate("done"), 1);
    logFmt(TLogLevel::INFO, "--- all analysers stopped ----");
  }

  logFmt(TLogLevel::REPORT, "--------------- scan finished -----------------");
  FStatistic->logTotals();
  if (baseDisk->getBadBlockMan().getCount() > 0 && GetLogger() && GetLogger()->wants(TLogLevel::DEBUG)) {
    std::string text;
    baseDisk->getBadBlockMan().getAsText(text);
    logFmt(TLogLevel::DEBUG, "%s", text);
  }
  if (GetLogger() && GetLogger()->wants(TLogLevel::DEBUG)) {
    std::vector<std::string> lines;
    {
      auto lock = lockTree();
      if (TVolumeItem* root = getRootItem()) root->dumpTree(lines, 0);
    }
    for (const std::string& line : lines) logFmt(TLogLevel::DEBUG, "%s", line);
  }
  FVolume->prefetchTimes[1] += readNanos / 1000000;
  FVolume->prefetchTimes[2] += scanNanos / 1000000;
  FVolume->prefetchTimes[3] += saveNanos / 1000000;
  FVolume->prefetchTimes[0] += nanosSince(scanStart) / 1000000;
}

}  // namespace vantrel
