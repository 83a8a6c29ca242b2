/*
 * Sets up the engine's shared job state and ties its lifetime together: the selected disk behind
 * its cache, the tree of found items, the option bits, the parameter objects and the callbacks
 * they carry. A disk is wrapped by setDisk, opened as a volume by openDiskAsVolume or
 * openDiskAsOSVolume, and that volume's root becomes the tree that addVolume extends. Changing the
 * disk or reopening it first takes the old tree and volumes down, since they were made on the old
 * state. FLock guards the tree, the volume list and the count of item reads in progress, and a
 * root is swapped only while that count is zero. Jobs report through the parameter objects, whose
 * callbacks end in the item handlers at the bottom and carry the listener's cancel answer back.
 */
#include "engine/recovery.h"

#include <algorithm>
#include <new>
#include <thread>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "disk/disks.h"
#include "engine/analyser.h"
#include "engine/recoverystatistic.h"
#include "engine/recoverythread.h"
#include "engine/scandatamanager.h"
#include "engine/volumes.h"
#include "foundation/datetime.h"
#include "foundation/paths.h"
#include "foundation/textreader.h"
#include "foundation/unicodestream.h"

namespace vantrel {

namespace {

// Clears the low 12 bits, so 10000 becomes 8192 and anything below 4096, negative values included,
// becomes 0.
constexpr int32_t roundDown4096(int32_t value) { return value < 0 ? 0 : value & ~int32_t{4095}; }

// Engine keys of the wipe report; the listener answers the texts of "core_" + key.
const std::string kKeyWiped = "wiped";
const std::string kKeyWipeError = "wipeerror";
const std::string kKeyNotAvailable = "notAvailable";
const std::string kKeyFolderEntry = "wipe_folderentry";
const std::string kKeyFileEntry = "wipe_fileentry";

}  // namespace

// The order matters: the working buffer must exist before the wipe and save parameters take its
// pointer, the scan parameters before the mounter, and the option word before the raw analyser's
// switch is folded into it. The callbacks capture this, so the parameter objects must not outlive
// the engine that owns them.
TRecovery::TRecovery() : TBaseObject("TRecovery") {
  for (auto& entry : FCacheSizes) entry = {4194304, 131072};
  FCacheSizes[static_cast<int>(TDiskType::Fixed)] = {8388608, 131072};

  FStatistic = std::make_unique<TRecoveryStatistic>();
  FStatTimer.start();
  FVolumes.reserve(1);
  FSignatureFile = GetResourceFilePath("dezud", "dat", "");
  if (FSignatureFile.empty()) FSignatureFile = "dezud.dat";
  FDataBlock = std::make_unique<TDataBlock>();

  // The nothrow form yields null instead of std::bad_alloc, so the failure can be logged and
  // raised as EFatalError with the size in its text.
  workingBuf.reset(new (std::nothrow) uint8_t[FWorkingBufSize]);
  if (!workingBuf) {
    const std::string text = Format("Error allocating %d bytes for workingBuf", FWorkingBufSize);
    logFmt(TLogLevel::ERROR, "%s", text);
    throw EFatalError(text);
  }
  FSavePath = GetAllowedDataWritePath(dovoSave);
  FTempPath = GetAllowedDataWritePath(dovoTempData);

  const TRecoveryOptions options = getOptions();
  auto progress = [this](TBaseObject* s, TGeneralParams& p) { onItemProgress(s, p); };
  auto cancel = [this](TBaseObject* s, TGeneralParams& p) { return onCheckCancel(s, p); };
  auto status = [this](TBaseObject* s, TGeneralParams& p) { onItemStatusText(s, p); };
  auto report = [this](TBaseObject* s, TGeneralParams& p) { onItemReport(s, p); };
  auto diskFull = [this](TBaseObject* s, TGeneralParams& p) { return onDiskFull(s, p); };
  auto overwrite = [this](TBaseObject* s, TGeneralParams& p) { return onAskOverwrite(s, p); };

  // The wipe and save parameters share this one buffer, which works only as long as no two jobs
  // that use it run at once.
  FWipeParams = std::make_unique<TWipeParams>(workingBuf.get(), FWorkingBufSize, options);
  FWipeParams->onProgress = progress;
  FWipeParams->onCheckCancel = cancel;
  FWipeParams->onStatusText = status;
  FImageParams = std::make_unique<TImageParams>(options);
  FImageParams->onProgress = progress;
  FImageParams->onCheckCancel = cancel;
  FImageParams->onDiskFull = diskFull;
  FCalcOverAllSizeParams = std::make_unique<TCalcOverAllSizeParams>(options);
  FCalcOverAllSizeParams->onProgress = progress;
  FCalcOverAllSizeParams->onCheckCancel = cancel;
  FSaveParams = std::make_unique<TSaveParams>(workingBuf.get(), FWorkingBufSize, options);
  FSaveParams->onProgress = progress;
  FSaveParams->onCheckCancel = cancel;
  FSaveParams->onDiskFull = diskFull;
  FSaveParams->onAskOverwrite = overwrite;
  FScanParams = std::make_unique<TScanParams>(options);
  FScanParams->onProgress = progress;
  FScanParams->onCheckCancel = cancel;
  FScanParams->onItemReport = report;
  FMounter = std::make_unique<TRecoveryMounter>(FScanParams.get());

  // The raw analyser belongs to the engine; its signature-matcher switch is the default of option 0x800000.
  FRawAnalyser = createAnalyser(fsRaw, this);
  // The cast gives null when no raw reader is registered or it has another base; the option then
  // keeps its default.
  if (auto* raw = dynamic_cast<TRawAnalyserBase*>(FRawAnalyser.get()))
    setOption(raw->useSigMatcher, TRecoveryOption::UseSigMatcherInRawAnalyser);
}

// The worker is waited for first, because a running job uses nearly everything released below. The
// tree and the volumes go before the parameter objects they were created with.
TRecovery::~TRecovery() {
  logFmt(TLogLevel::INFO, "destroy");
  waitForActiveRecoveryThread();
  // Returns at once when no disk is selected, so the tree and the volume are released again
  // explicitly below; after a real deselection those calls find nothing left to free.
  setDisk(nullptr);
  // Results made without a selected disk.
  deleteRootItem();
  freeVolume();
  FRawAnalyser.reset();
  workingBuf.reset();
  FDataBlock.reset();
  FVolumes.clear();
  FStatistic.reset();
  FMounter.reset();
  FWipeParams.reset();
  FImageParams.reset();
  FCalcOverAllSizeParams.reset();
  FSaveParams.reset();
  FScanParams.reset();
  resetScanStores();
}

// --- disk selection ----------------------------------------------------------

bool TRecovery::setDisk(TDisk* disk) {
  // FDisk is the cache wrapper, not the disk the caller passed in. The test therefore matches null
  // while nothing is selected, or the wrapper itself; the same source disk passed again is torn
  // down and wrapped anew.
  if (disk == FDisk.get()) return true;
  logFmt(TLogLevel::INFO, "setDisk=%s", disk ? disk->getName() : std::string("nil"));
  if (disk)
    logFmt(TLogLevel::INFO, "%s (%s), disktype=%d, devicePath=%s, mountpoint=%s", disk->getName(),
           getDiskClassName(disk), static_cast<int32_t>(disk->getDiskType()), disk->getDevicePath(),
           disk->getMountPoint());
  // The volumes were made on FDisk, so they are freed before it is closed and destroyed.
  deleteRootItem();
  freeVolume();
  FVolumeFS = fsNone;
  if (FDisk) {
    logFmt(TLogLevel::INFO, "closing disk (%s)", FDisk->getName());
    FDisk->close();
    FDisk.reset();
  }
  FAvailableFileSystems = 0;
  FAvailableScanTypes = 0;
  if (!disk) return true;

  SetBadBlockSwitch(disk, &TDisk::AutoAddBadBlocks, hasOption(TRecoveryOption::autoAddBadBlocks));
  SetBadBlockSwitch(disk, &TDisk::AutoSkipBadBlocks, hasOption(TRecoveryOption::autoSkipBadBlocks));
  SetBadBlockSwitch(disk, &TDisk::FastBadBlockSkipping, hasOption(TRecoveryOption::fastSkipBadBlocks));

  const TDiskType type = disk->getDiskType();
  const TCacheSize sizes = getCacheSize(static_cast<int32_t>(type));
  // The table holds sizes as they were set, and the rounding to whole 4096-byte units happens only
  // here. A change to the table thus takes effect at the next disk selection.
  const int32_t cacheSize = roundDown4096(sizes.cacheSize);
  const int32_t readAheadSize = roundDown4096(sizes.readAheadSize);
  logFmt(TLogLevel::INFO, "setDisk: %s, cacheSize=%d, ReadAheadSize=%d", disk->getName(), cacheSize, readAheadSize);

  FDisk = std::make_unique<TCachedDisk>(disk, cacheSize, readAheadSize);
  // The source is only ever read.
  const bool opened = FDisk->open(false);
  // A failed open is only logged: the scan range and the offered types are still worked out, and
  // the caller learns of it from the false answer at the end.
  if (!opened) logFmt(TLogLevel::ERROR, "Error opening cached disk for %s.", disk->getName());

  FScanParams->setScanRangePercent(FDisk.get(), 0, 100);

  if (type == TDiskType::CD_DVD)
    FAvailableFileSystems = FileSystemBit(fsISO) | FileSystemBit(fsRaw);
  else
    FAvailableFileSystems = 0xFB73;
  FAvailableScanTypes = ScanTypeBit(scanDeletedFiles) | ScanTypeBit(scanLostFiles) | ScanTypeBit(scanDiskDiags) |
                        ScanTypeBit(scanDiskTools);
  const bool whole = disk->isWhole();
  // Browsing needs something that can hold a file system directly: a partition, an optical disc or
  // a disk of unknown type. Wiping also needs a mount point, since it works on the folder tree the
  // running system shows.
  if (!whole || type == TDiskType::CD_DVD || type == TDiskType::Unknown) {
    FAvailableScanTypes |= ScanTypeBit(scanBrowse);
    if (!disk->getMountPoint().empty()) FAvailableScanTypes |= ScanTypeBit(scanWipe);
  }
  if (whole) FAvailableScanTypes |= ScanTypeBit(scanLostVolumes);
  return opened;
}

bool TRecovery::setDestDisk(TDisk* disk) {
  FDestDisk = disk;
  return true;
}

// The caller must not hold FLock. The mutex is recursive, so the unlock in the loop would leave
// the caller's own hold in place, the reading thread could not lower the count, and the loop would
// spin forever.
void TRecovery::setRootItem(TVolumeItem* item) {
  logFmt(TLogLevel::INFO, "setRootItem (%s)", item ? item->getName() : std::string("nil"));
  // The thumbnail thread may be reading an item of the old tree: wait until it is done.
  for (;;) {
    std::unique_lock lock(FLock);
    if (FItemReadCount == 0) {
      // The results refer to items of the old tree, which goes next.
      if (item != FRootItem.load()) {
        clearSearchResults();
        FSearchResultsFolder = nullptr;
      }
      FRootItem.store(item);
      return;
    }
    // Lowering the read count takes FLock too, so the lock is given up before each retry.
    lock.unlock();
    std::this_thread::yield();
  }
}

// Listeners let go first, then volumes give up their claim on the tree, then the root pointer is
// cleared, and only then is the tree freed. Freeing earlier would leave a view, a thumbnail read
// or a volume with a dangling item. It does nothing but log when there is neither a root nor a
// volume.
void TRecovery::deleteRootItem() {
  TVolumeItem* root = FRootItem.load();
  logFmt(TLogLevel::INFO, "deleteRootItem (%s)", root ? root->getName() : std::string("nil"));
  // Windows that show an item or walk a folder let go of it before it is freed.
  if (root || !FVolumes.empty()) fireResultsReleased();
  if (root) {
    // Volumes forget roots that are the tree's root or hang right under it; a
    // volume that still kept the tree's root hands it over to be freed here.
    std::unique_ptr<TVolumeItem> tree;
    // A volume whose root is neither the tree's root nor a direct child of it is left alone and
    // keeps its root.
    auto release = [&](TVolume* volume) {
      if (!volume || !volume->RootItem()) return;
      TVolumeItem* volumeRoot = volume->RootItem();
      if (volumeRoot != root && volumeRoot->parent != root) return;
      std::unique_ptr<TVolumeItem> kept = volume->detachRootItem();
      if (volumeRoot == root && kept) tree = std::move(kept);
    };
    release(FVolume.get());
    for (auto& volume : FVolumes) release(volume.get());
    // Called before the lock below is taken, because it may have to wait for an item read to
    // finish. Once it returns, getRootItem answers null, and the tree can be freed under the lock.
    setRootItem(nullptr);
    std::lock_guard lock(FLock);
    // A root that no volume of the engine kept belongs to whoever made it.
    tree.reset();
    FSearchResultsFolder = nullptr;
  }
  // Volumes go from the last added to the first. Each leaves the list before it is destroyed, so
  // the list never holds a volume that is being torn down.
  while (!FVolumes.empty()) {
    std::unique_ptr<TVolume> volume = std::move(FVolumes.back());
    FVolumes.pop_back();
    logFmt(TLogLevel::INFO, "-------------freeing volume %s (%s, %s)---------------", volume->Name,
           volume->className(), volume->flagsToText());
    volume.reset();
  }
}

TVolume* TRecovery::addVolume(TFileSystemKind kind, std::unique_ptr<TVolume> volume) {
  TVolumeItem* root = FRootItem.load();
  if (!root) {
    logFmt(TLogLevel::ERROR, "engine error: FRootItem=nil");
    return nullptr;
  }
  // A caller that has already built the volume passes it in and kind is then used only for an
  // error text; otherwise the registered class for kind is made on the current disk.
  if (!volume) volume = createVolumeInstance(kind, FDisk.get(), FScanParams.get(), this);
  if (!volume) {
    logFmt(TLogLevel::ERROR, "addVolume: no volume class for fs=%s", FileSystemKindName(kind));
    return nullptr;
  }
  TVolume* added = volume.get();
  size_t count = 0;
  {
    // The list entry and the tree node are added under one hold of the lock, so a thread that
    // takes it never sees one without the other. With two volumes present, an added one without a
    // root is named "Volume 3".
    std::lock_guard lock(FLock);
    const size_t before = FVolumes.size();
    FVolumes.push_back(std::move(volume));
    count = FVolumes.size();
    if (!added->RootItem()) added->createRootItem("Volume " + std::to_string(before + 1));
    root->addChild(added->RootItem());
    clearSearchResults();
  }
  logFmt(TLogLevel::INFO, "addVolume (#%d): %s (%s)", static_cast<int64_t>(count), added->Name, added->className());
  return added;
}

// Calls must come in pairs: a missing down call keeps setRootItem waiting. A surplus down call is
// ignored at zero, so the count cannot turn negative and block the swap.
void TRecovery::changeItemReadCount(bool up) {
  std::lock_guard lock(FLock);
  if (up)
    ++FItemReadCount;
  else if (FItemReadCount > 0)
    --FItemReadCount;
}

int32_t TRecovery::itemReadCount() {
  std::lock_guard lock(FLock);
  return FItemReadCount;
}

void TRecovery::freeVolume() {
  if (!FVolume) return;
  FVolume.reset();
  if (volumeHoldsDisk_ && FDisk) FDisk->close();
  volumeHoldsDisk_ = false;
}

void TRecovery::openDiskAsVolume(bool addRootItem, bool mountFlag) {
  logFmt(TLogLevel::DEBUG, "openDiskAsVolume");
  if (!FDisk) {
    logFmt(TLogLevel::ERROR, "error: no disk selected");
    return;
  }
  deleteRootItem();
  freeVolume();
  FDisk->invalidate();
  std::unique_ptr<TVolume> volume;
  TFileSystemKind kind = fsNone;
  const bool mounted = FMounter->automount(FDisk.get(), addRootItem, kind, volume, mountFlag);
  FVolumeFS = kind;
  if (mounted) {
    FVolume = std::move(volume);
    volumeHoldsDisk_ = true;
  } else {
    // The volume a scan works on when nothing mounts: the first kind of the
    // automount order (the exFAT reader), unmounted. Its allocation is not
    // known, so every block counts as free.
    FVolume = createVolumeInstance(AutomountOrder.front(), FDisk.get(), FScanParams.get(), this);
    // Leaving here keeps both the volume and the root item null, as the old ones were already
    // released above.
    if (!FVolume) {
      logFmt(TLogLevel::ERROR, "openDiskAsVolume: no reader of kind %s is registered to stand in unmounted",
             FileSystemKindName(AutomountOrder.front()));
      return;
    }
  }
  setRootItem(FVolume->RootItem());
  logFmt(TLogLevel::INFO, "openDiskAsVolume: automount result=%d; analyseVolume=%s", mounted ? 1 : 0,
         FVolume->className());
}

void TRecovery::openDiskAsOSVolume(bool flag) {
  logFmt(TLogLevel::DEBUG, "openDiskAsOSVolume");
  if (!FDisk) {
    logFmt(TLogLevel::ERROR, "error: no disk selected");
    return;
  }
  deleteRootItem();
  FDisk->invalidate();
  freeVolume();
  bool mounted = false;
  std::unique_ptr<TVolume> volume;
  // An exception skips the assignment, so mounted stays false and the failure is handled like an
  // ordinary refusal to mount.
  try {
    mounted = FMounter->mountAs(FDisk.get(), true, fsOS, volume, true);
  } catch (const std::exception& e) {
    logFmt(TLogLevel::ERROR, "openDiskAsOSVolume: mount raised: %s", std::string(e.what()));
  } catch (...) {
    logFmt(TLogLevel::ERROR, "openDiskAsOSVolume: mount raised an unknown exception");
  }
  if (mounted) {
    FVolume = std::move(volume);
    FVolumeFS = fsOS;
    volumeHoldsDisk_ = true;
    setRootItem(FVolume->RootItem());
  }
  logFmt(TLogLevel::INFO, "openDiskAsOSVolume: mount result=%d", mounted ? 1 : 0);
}

// --- options and counters ----------------------------------------------------

void TRecovery::setOption(bool on, TRecoveryOptions mask) {
  // Each change is a single atomic step, so threads that switch different bits cannot undo one
  // another. A mask may hold several bits.
  if (on)
    FOptions.fetch_or(mask);
  else
    FOptions.fetch_and(~mask);
}

// An index outside the table or a which other than 0 and 1 is ignored. The value is stored
// unchecked, as setDisk rounds it and turns negatives into 0.
void TRecovery::setCacheSize(int32_t diskType, int32_t which, int32_t value) {
  if (diskType < 0 || diskType >= CacheTableSize) return;
  if (which == 0)
    FCacheSizes[diskType].cacheSize = value;
  else if (which == 1)
    FCacheSizes[diskType].readAheadSize = value;
}

// An index outside the table gets the sizes of entry 0 rather than an error.
TCacheSize TRecovery::getCacheSize(int32_t diskType) const {
  return FCacheSizes[diskType >= 0 && diskType < CacheTableSize ? diskType : 0];
}

void TRecovery::resetFatalErrorCounter() {
  logFmt(TLogLevel::INFO, "resetFatalErrorCounter");
  FFatalErrorCounter.store(0);
}

// --- resumable scans ---------------------------------------------------------

TCustomScanDataManager* TRecovery::getScanDataManager(TFileSystemKind kind) {
  // The answer is also null for a valid kind that has no store at present. The engine keeps
  // ownership of the store.
  if (kind < 0 || kind >= FileSystemKindCount) return nullptr;
  return FScanDataManagers[kind].get();
}

// Resuming is switched on only if the folder exists after the attempt to create it, so an
// unwritable location turns it off without an error. The folder and the limit are stored either
// way, while low-memory mode needs resuming to be on.
void TRecovery::setResumeOptions(bool enable, bool lowMemory, const TResumeSettings& settings) {
  bool on = false;
  if (enable && !settings.folder.empty()) {
    if (!DirectoryExistsUNC(settings.folder)) ForceDirectoriesUNC(settings.folder);
    on = DirectoryExistsUNC(settings.folder);
  }
  setOption(on, TRecoveryOption::resumeEnable);
  setOption(settings.askBeforeDeleting, TRecoveryOption::resumeAskDeleteOldSessions);
  FScanParams->resumeStorageFolder = settings.folder;
  FScanParams->resumeStorageLimit = settings.sizeLimit;
  setOption(lowMemory && on, TRecoveryOption::resumeLowMemMode);
}

void TRecovery::resetScanStores() {
  for (auto& store : FScanDataManagers) store.reset();
}

void TRecovery::resetResumeState() {
  FResumeScanEnded = false;
  FResumeOffset = 0;
  resetScanStores();
}

// --- the invoker -------------------------------------------------------------

void TRecovery::setMainThreadInvoker(IMainThreadInvoker* invoker) { invoker_.store(invoker); }

// Never answers null: without a UI invoker the engine's own direct one is used.
IMainThreadInvoker& TRecovery::mainThreadInvoker() {
  IMainThreadInvoker* invoker = invoker_.load();
  return invoker ? *invoker : directInvoker_;
}

// --- per-item callbacks ------------------------------------------------------

void TRecovery::onItemProgress(TBaseObject* sender, TGeneralParams& params) {
  // Stays -1, meaning no percentage is known, for scans, images and size counts, and for saves and
  // wipes whose totals are both zero.
  double percentage = -1;
  if (dynamic_cast<TSaveParams*>(&params) || dynamic_cast<TWipeParams*>(&params)) {
    // The totals come from the size count, which has to run before the save or wipe. With 2000
    // bytes in all and 500 done the result is 25; if every picked file is empty, items count
    // instead, and 3 of 12 again gives 25.
    const auto total = static_cast<uint64_t>(FCalcOverAllSizeParams->overallSize);
    const auto count = static_cast<uint64_t>(FCalcOverAllSizeParams->overallCount);
    if (total != 0)
      percentage = 100.0 * static_cast<double>(static_cast<uint64_t>(params.bytesProcessed)) / static_cast<double>(total);
    else if (count != 0)
      percentage = 100.0 * static_cast<double>(static_cast<uint64_t>(params.itemsProcessed)) / static_cast<double>(count);
  }
  // The listener answers true to go on. Its refusal is kept twice: engine-wide in FCancelled and
  // in params, where onCheckCancel reads it.
  const bool answer = fireProgressEvent(false, percentage);
  FCancelled.store(!answer);
  params.cancelled = !answer;
}

bool TRecovery::onCheckCancel(TBaseObject* sender, TGeneralParams& params) {
  bool cancelled;
  // All parameter objects made in the constructor carry onProgress and take this branch, so
  // frequent checks cost no round trip to the listener. Only an object without it asks through a
  // forced report.
  if (params.onProgress) {
    // The answer of the last progress report stands; nobody is asked.
    cancelled = params.cancelled;
  } else {
    cancelled = !fireProgressEvent(true, -1);
    FCancelled.store(cancelled);
    params.cancelled = cancelled;
  }
  if (cancelled) logFmt(TLogLevel::INFO, "----!!!! User canceled operation !!!!!----");
  return cancelled;
}

void TRecovery::onItemStatusText(TBaseObject* sender, TGeneralParams& params) { fireStatusText(params.currentName); }

// The status text is sent for any job, but a row is written and counted only for a wipe that has a
// report writer and a current item.
void TRecovery::onItemReport(TBaseObject* sender, TGeneralParams& params) {
  fireStatusText(params.currentName);
  auto* wipe = dynamic_cast<TWipeParams*>(&params);
  if (!wipe || !wipe->reportWriter || !params.currentItem) return;
  TVolumeItem* item = params.currentItem;
  const bool failed = wipe->itemError != 0;
  const std::string status = translate(failed ? kKeyWipeError : kKeyWiped);
  const int32_t modified = item->getModifiedTime();
  // Item dates are unsigned 32-bit seconds held in a signed field, so the cast restores those past
  // 2^31-1: a stored -2147483648 is read as 2147483648. Zero means that no date is known.
  const std::string date = modified != 0 ? UnixTimeToLocalStr(static_cast<uint32_t>(modified)) : translate(kKeyNotAvailable);
  // A name may hold any byte but "/": a line break in one would start a row
  // of its own in the report (one that could read as another item's), so
  // control characters of the path show as "?", as in the log.
  std::string shownName = params.currentName;
  // The comparison is unsigned so that bytes from 0x80 up, as in UTF-8 names, are kept; as
  // negative chars they would all count as below 0x20.
  for (char& c : shownName)
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) c = '?';
  std::string line;
  // The layouts come from the language file: a layout that does not fit its
  // values is no reason to lose the report line.
  try {
    // The folder layout takes three values and the file layout four, with the size in second
    // place; a translation must match these.
    if (item->isContainer())
      line = Format(translate(kKeyFolderEntry), shownName, date, status);
    else
      line = Format(translate(kKeyFileEntry), shownName, item->getSize(), date, status);
  } catch (const EFormatError&) {
    logFmt(TLogLevel::WARNING, "onItemReport: the translated report line does not fit its values");
    line = item->isContainer() ? shownName + " " + date + " " + status
                               : shownName + " " + std::to_string(item->getSize()) + " " + date + " " + status;
  }
  // The conditional picks the counter itself, not a copy, so the increment lands in the field.
  if (item->isContainer())
    ++(failed ? wipe->foldersFailed : wipe->foldersWiped);
  else
    ++(failed ? wipe->filesFailed : wipe->filesWiped);
  wipe->reportWriter->writeLine(line);
}

int32_t TRecovery::onAskOverwrite(TBaseObject* sender, TGeneralParams& params) {
  if (!dynamic_cast<TSaveParams*>(&params)) return 0;
  return askOverwrite(params.currentName);
}

int32_t TRecovery::onDiskFull(TBaseObject* sender, TGeneralParams& params) {
  auto* save = dynamic_cast<TSaveParams*>(&params);
  if (!save) return 0;
  // This is the item's full size, not what remains to be written, and 0 when no item is current.
  const int64_t needed = params.currentItem ? params.currentItem->getSize() : 0;
  const int32_t answer = fireRecoveryDiskFull(params.currentName, needed);
  // The listener may have chosen a new destination.
  save->destinationFolder = FSavePath;
  return answer;
}

}  // namespace vantrel
