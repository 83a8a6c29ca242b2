/*
 * Keeps an analyser's progress in the scan store so that a scan can resume, and looks up the
 * partition around a disk block. A scan starts with scanInitOnDisk or scanLoadFromDisk, which set
 * the save interval and leave the store open. After that scanSaveToDisk and passZeroBlocks advance
 * one shared counter and hand due saves to saveState. Without an engine, a supported scan type or
 * a store, these calls save nothing. A failed state write closes the store and passes the
 * exception on.
 */
#include "engine/analyser.h"

#include "disk/cacheddisk.h"
#include "disk/disks.h"
#include "engine/recovery.h"
#include "engine/scandatamanager.h"

namespace vantrel {

namespace {

// Closing after a failure must not hide the failure itself.
void closeQuietly(TCustomScanDataManager& store) {
  try {
    store.CloseStore();
  } catch (...) {
  }
}

}  // namespace

TAbstractAnalyser::TAbstractAnalyser(const char* className, TRecovery* engine)
    : TBaseObject(className), engine(engine) {}

TAbstractAnalyser::~TAbstractAnalyser() {
  AnalyserHasFinished = true;
  logFmt(TLogLevel::INFO, "freeing %s", className());
}

// One percent of 1,000,000,000,000 bytes in blocks of 65536 gives 152587; a disk of 1 MiB in
// blocks of 512 gives 20, which is raised to 100.
int64_t TAbstractAnalyser::computeSaveInterval(int64_t diskSize, int64_t blockSize) {
  const int64_t interval = blockSize > 0 ? diskSize / 100 / blockSize : 0;
  return interval < 100 ? 100 : interval;
}

TCustomScanDataManager* TAbstractAnalyser::stateStore(TFileSystemKind kind) {
  if (!engine || !SupportsScanState(engine->FScanType)) return nullptr;
  return engine->getScanDataManager(kind);
}

void TAbstractAnalyser::setSaveInterval(int64_t blockSize) {
  const int64_t diskSize = engine && engine->FDisk ? engine->FDisk->getSize() : 0;
  saveInterval = computeSaveInterval(diskSize, blockSize);
  saveCounter = 0;
}

void TAbstractAnalyser::scanInitOnDisk(TFileSystemKind kind, int64_t blockSize) {
  TCustomScanDataManager* store = stateStore(kind);
  if (!store) return;
  if (store->IsOpen()) store->CloseStore();
  setSaveInterval(blockSize);
  try {
    store->CreateStore(engine->FScanType, false);
  } catch (...) {
    try {
      // The flag left set marks the half-made store as cut short, so a later OpenStore starts it
      // anew. A failure here is swallowed, and the throw below still passes on the error of
      // CreateStore.
      store->SetSavingFlag(true);
    } catch (...) {
    }
    closeQuietly(*store);
    throw;
  }
  store->SetSavingFlag(true);
  try {
    SaveScanState(*store);
  } catch (...) {
    closeQuietly(*store);
    throw;
  }
  // Cleared only once the whole first state is written; a failure above leaves it set.
  store->SetSavingFlag(false);
}

void TAbstractAnalyser::scanLoadFromDisk(TFileSystemKind kind, int64_t blockSize) {
  TCustomScanDataManager* store = stateStore(kind);
  if (!store) return;
  setSaveInterval(blockSize);
  try {
    // A store whose last save was cut short is initialised anew by OpenStore.
    store->OpenStore(false);
    LoadScanState(*store);
  } catch (...) {
    closeQuietly(*store);
    throw;
  }
}

void TAbstractAnalyser::scanSaveToDisk(TFileSystemKind kind, bool final, bool alreadyEnded, bool complete) {
  TCustomScanDataManager* store = stateStore(kind);
  if (!store || !store->IsOpen()) return;
  if (!final) {
    ++saveCounter;
    if (saveInterval <= 0 || saveCounter % saveInterval != 0) return;
  }
  saveState(*store, final, alreadyEnded, complete);
}

void TAbstractAnalyser::passZeroBlocks(int64_t count) {
  if (count <= 0) return;
  // Counted before any save, so that a state written below already includes these blocks.
  zeroBlocksPassed(count);
  TCustomScanDataManager* store = stateStore(fileSystemKind);
  if (!store || !store->IsOpen()) return;
  const int64_t before = saveCounter;
  saveCounter += count;
  // True when a multiple of the interval was crossed: with interval 100, going from 250 to 350
  // changes 2 to 3 and saves. Crossing several multiples at once still saves once.
  if (saveInterval > 0 && saveCounter / saveInterval != before / saveInterval) saveState(*store, false, false, false);
}

void TAbstractAnalyser::saveState(TCustomScanDataManager& store, bool final, bool alreadyEnded, bool complete) {
  if (alreadyEnded) {
    store.CloseStore();
    return;
  }
  TScanStoreHeader header;
  // Read first so that the header fields not set here keep their values.
  store.ReadMainHeader(header, false);
  header.ScanEnded = complete ? 1 : 0;
  header.ScanCurOffset = complete ? 0 : static_cast<uint64_t>(engine->scanDiskOfs);
  // Must reach the store before the state does: if UpdateScanState is interrupted, the mark stays
  // and the state is not taken for whole.
  header.SaveInProgress = 1;
  store.WriteMainHeader(header);
  try {
    UpdateScanState(store, final);
  } catch (...) {
    closeQuietly(store);
    throw;
  }
  store.SetSavingFlag(false);
  if (final) store.CloseStore();
}

bool TCommonAnalyser::SearchForPartitionAtPosition(int64_t& size, int64_t& firstBlock, bool& found,
                                                   int64_t& endBlock, int64_t position) {
  size = 0;
  firstBlock = 0;
  found = false;
  endBlock = 0;
  if (!engine || !engine->FDisk) return false;
  TDisk* disk = engine->FDisk.get();
  const int64_t blockSize = disk->getBlockSize();
  if (blockSize <= 0) return false;
  const int32_t count = disk->getPartitionCount();
  for (int32_t i = 0; i < count; ++i) {
    auto* partition = dynamic_cast<TPartition*>(disk->getPartition(i));
    if (!partition) continue;
    const int64_t partitionSize = partition->getSize();
    // Exclusive end, with a partial last block dropped: firstBlock 2048 and 1048576 bytes in
    // blocks of 512 end at 4096, so position 4095 matches and 4096 does not.
    const int64_t end = partitionSize / blockSize + partition->firstBlock;
    const bool matches = partition->firstBlock <= position && position < end;
    logFmt(TLogLevel::DEBUG,
           "[SearchForPartitionAtPosition] i=%d FirstBlock=%d; EndBlock=%d Size=%d Name=\"%s\" Matches?=%d", i,
           partition->firstBlock, end, partitionSize, partition->getName(), matches ? 1 : 0);
    if (matches) {
      firstBlock = partition->firstBlock;
      found = true;
      endBlock = end;
      size = partitionSize;
      return true;
    }
  }
  return false;
}

}  // namespace vantrel
