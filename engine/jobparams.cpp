#include "engine/jobparams.h"

#include <chrono>
#include <cstring>
#include <random>

namespace vantrel {

TGeneralParams::TGeneralParams(int64_t options) : TGeneralParams("TGeneralParams", options) {}

TGeneralParams::TGeneralParams(const char* className, int64_t options) : TBaseObject(className), options(options) {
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
}

bool TGeneralParams::checkCancel(TBaseObject* sender) {
  if (onCheckCancel) cancelled = onCheckCancel(sender, *this);
  return cancelled;
}

// ---------------------------------------------------------------------------

TWipeParams::TWipeParams(uint8_t* buffer, int32_t size, int64_t options)
    : TGeneralParams("TWipeParams", options), patternBuffer(buffer), patternLength(buffer ? size : 0) {
  ownBuffer.resize(262140);
  TWipeParams::reset();
}

void TWipeParams::reset() {
  TGeneralParams::reset();
  createReport = false;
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
    case 0: std::memset(patternBuffer, 0, static_cast<size_t>(patternLength)); break;
    case 1: {
      std::mt19937 random(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
      for (int32_t i = 0; i < patternLength; ++i) patternBuffer[i] = static_cast<uint8_t>(random() & 0xFF);
      break;
    }
    default: std::memset(patternBuffer, 0xAA, static_cast<size_t>(patternLength)); break;
  }
}

}  // namespace vantrel
