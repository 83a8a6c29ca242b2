/*
 * Builds and resets the parameter objects of engine jobs and does the small calculations that
 * belong to them: the wipe pattern, the scan range and the storage limit. The subclasses that
 * override reset call the base version first and then clear their own totals, so one object can
 * serve job after job. Settings such as callbacks, options and buffers survive a reset. Cancelling
 * goes through checkCancel, which leaves its answer in the shared cancelled flag.
 */
#include "engine/jobparams.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "disk/disks.h"
#include "foundation/paths.h"
#include "foundation/unicodestream.h"

namespace vantrel {

TGeneralParams::TGeneralParams(TRecoveryOptions options) : TGeneralParams("TGeneralParams", options) {}

TGeneralParams::TGeneralParams(const char* className, TRecoveryOptions options)
    : TBaseObject(className), options(options) {
  // Named with its class because a virtual call here could not reach a subclass, which is not
  // built yet; subclass fields start from their own initializers.
  TGeneralParams::reset();
}

void TGeneralParams::reset() {
  cancelled = false;
  progressValue = -1;
  currentItem = nullptr;
  currentName.clear();
  bytesProcessed = 0;
  itemsProcessed = 0;
  depth = 0;
  depthLimitReached = false;
  folderPath.clear();
  foldersLeadingBack = 0;
  listedItems.clear();
}

bool TGeneralParams::checkCancel(TBaseObject* sender) {
  // Each answer replaces the last one, so a later false clears an earlier true. Without a callback
  // the flag keeps whatever value it had.
  if (onCheckCancel) cancelled = onCheckCancel(sender, *this);
  return cancelled;
}

// ---------------------------------------------------------------------------

TCalcOverAllSizeParams::TCalcOverAllSizeParams(TRecoveryOptions options)
    : TGeneralParams("TCalcOverAllSizeParams", options) {}

void TCalcOverAllSizeParams::reset() {
  TGeneralParams::reset();
  overallSize = 0;
  overallCount = 0;
  foldersWalked = 0;
}

// ---------------------------------------------------------------------------

TSaveParams::TSaveParams(uint8_t* buffer, int32_t size, TRecoveryOptions options)
    : TGeneralParams("TSaveParams", options), workingBuffer(buffer), workingBufferSize(buffer ? size : 0) {}

void TSaveParams::reset() {
  TGeneralParams::reset();
  currentTargetFolder.clear();
  errorCounter = 0;
  destinationLost = 0;
}

// ---------------------------------------------------------------------------

TWipeParams::TWipeParams(uint8_t* buffer, int32_t size, TRecoveryOptions options)
    : TGeneralParams("TWipeParams", options), patternBuffer(buffer), patternLength(buffer ? std::max(size, 0) : 0) {
  ownBuffer.resize(kOwnBufferSize);
}

void TWipeParams::reset() {
  TGeneralParams::reset();
  createReport = false;
  // The pointer is only dropped; nothing is closed or freed here.
  reportStream = nullptr;
  wipeDate.clear();
  reportWriter = nullptr;
  foldersFailed = 0;
  foldersWiped = 0;
  filesFailed = 0;
  filesWiped = 0;
  itemError = 0;
}

void TWipeParams::fillPattern() {
  if (!patternBuffer || patternLength <= 0) return;
  switch (wipeMethod) {
    case 0:
      std::memset(patternBuffer, 0, static_cast<size_t>(patternLength));
      break;
    case 1: {
      std::mt19937 random(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
      for (int32_t i = 0; i < patternLength; ++i) patternBuffer[i] = static_cast<uint8_t>(random() & 0xFF);
      break;
    }
    default:
      std::memset(patternBuffer, 0xAA, static_cast<size_t>(patternLength));
      break;
  }
}

// ---------------------------------------------------------------------------

TImageParams::TImageParams(TRecoveryOptions options) : TGeneralParams("TImageParams", options) {}

void TImageParams::reset() {
  TGeneralParams::reset();
  text.clear();
  // Returns to true, its starting value, while compressionType and sourceSize stay as set.
  md5 = true;
  value1 = 0;
  value2 = 0;
}

// ---------------------------------------------------------------------------

const char* SkipUsedBlocksName(int32_t value) {
  switch (value) {
    case skipUsedYes: return "yes";
    case skipUsedNo: return "no";
    case skipUsedAuto: return "auto";
    default: return "";
  }
}

TScanParams::TScanParams(TRecoveryOptions options) : TGeneralParams("TScanParams", options) {
  resumeStorageFolder = GetAllowedDataWritePath(dovoDatabase);
  int64_t total = 0;
  int64_t free = 0;
  // Dividing first keeps the product from overflowing: a total of 1999 gives 500 + 499 = 999. If
  // the query fails, the limit stays 0.
  if (GetDiskFreeSpaceUNC(resumeStorageFolder, total, free)) resumeStorageLimit = total / 1000 * 500 + total % 1000 * 500 / 1000;
}

void TScanParams::setScanRangeOfs(TDisk* disk, int64_t from, int64_t to) {
  logFmt(TLogLevel::DEBUG, "setScanRangeOfs %d-%d%%", from, to);
  if (!disk || from >= to) return;
  const int64_t size = disk->getSize();
  // The inner max keeps the clamp's upper bound from falling below 0. With a size of 1000, -50 to
  // 5000 becomes 0 to 1000.
  scanRangeStart = std::clamp<int64_t>(from, 0, std::max<int64_t>(size, 0));
  scanRangeEnd = std::min(to, size);
}

void TScanParams::setScanRangePercent(TDisk* disk, int64_t fromPercent, int64_t toPercent) {
  logFmt(TLogLevel::DEBUG, "setScanRangePercent %d-%d%%", fromPercent, toPercent);
  if (!disk) return;
  const int64_t size = disk->getSize();
  // size * percent / 100 without overflowing for the largest disks.
  auto part = [size](int64_t percent) { return size / 100 * percent + size % 100 * percent / 100; };
  // Parts round down: 25% of 1050 bytes is 250 + 12 = 262, while 100% gives exactly 1050. On a
  // tiny disk both ends may coincide, and the old range then stays.
  setScanRangeOfs(disk, part(fromPercent), part(toPercent));
}

}  // namespace vantrel
