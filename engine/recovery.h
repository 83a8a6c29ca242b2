// The recovery engine: one object per program. It owns the source disk (as a
// block cache over the disk the user selected), the result tree (one root
// item with one node per volume), the option set, the job parameter objects,
// the scan stores of a resumable scan, the raw signature analyser, the shared
// working buffer and the one worker thread that runs the current long job. It
// reports to the user interface only through IRecoveryEventListener.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "disk/readstop.h"
#include "engine/filesystems.h"
#include "engine/jobparams.h"
#include "engine/recoveryevents.h"
#include "engine/recoveryoptions.h"
#include "engine/scantype.h"
#include "foundation/baseobject.h"
#include "foundation/stopwatch.h"

namespace vantrel {

class TAbstractAnalyser;
class TCachedDisk;
class TCustomScanDataManager;
class TDataBlock;
class TDisk;
class TRecoveryStatistic;
class TRecoveryThread;
class TTextReaderWriter;
class TVolume;
class TVolumeItem;
class TVolumeItemList;

// "scanBrowse" ... "scanResume" as a set of 32 bits (bit = scan type).
using TScanTypeSet = uint32_t;
constexpr TScanTypeSet ScanTypeBit(TScanType type) { return TScanTypeSet{1} << static_cast<int>(type); }

// The settings of resumable scans: a size limit in bytes for stored sessions,
// the storage folder and whether to ask before old sessions are deleted.
struct TResumeSettings {
  int64_t sizeLimit = 0;
  std::string folder;
  bool askBeforeDeleting = true;
};

// Cache and read-ahead sizes (bytes) of a disk type.
struct TCacheSize {
  int32_t cacheSize;
  int32_t readAheadSize;
};
constexpr int CacheTableSize = 7;

// A stretch of disk blocks a quick lost-volume scan reads, last inclusive.
struct TQuickScanRange {
  int64_t first;
  int64_t last;
};

class TRecovery : public TBaseObject {
 public:
  static constexpr int32_t kWorkingBufSize = 4194304;

  TRecovery();
  ~TRecovery() override;

  // --- disk selection and the result tree
  // Selects the source disk (null deselects): frees the previous results,
  // wraps the disk in a cache sized for its type, computes the offered file
  // systems and scan types. False when the cache cannot be opened (it stays
  // selected all the same).
  bool setDisk(TDisk* disk);
  bool setDestDisk(TDisk* disk);
  // Swaps the root item once no thumbnail read is in progress.
  void setRootItem(TVolumeItem* item);
  // Frees the whole result: the root tree and every volume of FVolumes.
  void deleteRootItem();
  // Registers a found or created volume (made of the kind when null) and hangs
  // its root under the engine's root item. Null without a root item (the given
  // volume is then freed).
  TVolume* addVolume(TFileSystemKind kind, std::unique_ptr<TVolume> volume);
  // Brackets an item read of the thumbnail thread.
  void changeItemReadCount(bool up);
  int32_t itemReadCount();
  TVolumeItem* getRootItem() const { return FRootItem.load(); }
  // The engine lock, which also guards the result tree: a worker holds it
  // while it adds or removes items, views while they read children. Never
  // hold it across a report (the worker then waits for the UI thread) or
  // around setRootItem.
  std::unique_lock<std::recursive_mutex> lockTree() { return std::unique_lock(FLock); }

  // Opens FDisk as a volume: the first file system that mounts, or else a
  // plain unmounted volume, so that a scan always has one.
  void openDiskAsVolume(bool addRootItem, bool mountFlag);
  // Opens FDisk as the folder tree the running system shows (the wipe scenario).
  void openDiskAsOSVolume(bool flag);

  // --- options, cache table, counters
  void setOption(bool on, TRecoveryOptions mask);
  bool hasOption(TRecoveryOptions mask) const { return (FOptions.load() & mask) != 0; }
  TRecoveryOptions getOptions() const { return FOptions.load(); }
  // which 0: cache size, 1: read-ahead size; disk types 0..6.
  void setCacheSize(int32_t diskType, int32_t which, int32_t value);
  TCacheSize getCacheSize(int32_t diskType) const;
  // Whether a scan reads ahead of itself on a thread of its own (on by
  // default). Off, every block is read through the cache when the scan
  // reaches it: for many scans of small disks, where starting the thread and
  // its buffers costs more than the overlap wins.
  void setScanReadAhead(bool on) { FScanReadAhead = on; }
  bool scanReadAhead() const { return FScanReadAhead; }
  void incFatalErrorCounter() { FFatalErrorCounter.fetch_add(1); }
  void resetFatalErrorCounter();
  int64_t getFatalErrorCounter() const { return FFatalErrorCounter.load(); }
  bool offersScanType(TScanType type) const { return (FAvailableScanTypes & ScanTypeBit(type)) != 0; }

  // --- resumable scans (engine side)
  TCustomScanDataManager* getScanDataManager(TFileSystemKind kind);
  void setResumeOptions(bool enable, bool lowMemory, const TResumeSettings& settings);
  void resetScanStores();
  void resetResumeState();
  // (engine/recoveryresume.cpp) The stored session of the selected disk: its
  // stores are made and the resume offset, the ended flag and the scan type
  // come from their headers; kinds without a readable store leave the set.
  // False when there is nothing to resume. A damaged session (a store that
  // cannot be read or was being written when the program stopped) is
  // discarded with an ERROR line: the answer is true, but the scan starts
  // from the beginning with new stores.
  bool openResumeSession(TFileSystemSet& fileSystems);
  // The stores of the kinds in the selected disk's session, made but not
  // opened; none while resume is off (the scan then keeps no state).
  void openScanDataManagers(TFileSystemSet fileSystems, bool forResume);
  // Checks the stored sessions against the disks (and their partitions) and
  // the size limit, asking before old sessions are deleted.
  void checkResumeStorage(const std::vector<TDisk*>& disks,
                          const std::function<bool(const std::string& names, int64_t total)>& question);

  // --- the listener and the hand-over to its thread
  // Not owned. The UI removes it (null) on its own thread before it goes; a
  // report still queued then finds no listener and is dropped.
  void setListener(IRecoveryEventListener* listener) { FListener.store(listener); }
  IRecoveryEventListener* getListener() const { return FListener.load(); }
  // The UI's invoker (not owned; null goes back to the engine's direct one).
  void setMainThreadInvoker(IMainThreadInvoker* invoker);
  IMainThreadInvoker& mainThreadInvoker();

  // --- reports (engine/recoveryevents.cpp)
  bool fireProgressEvent(bool forced, double percent);
  void fireRecoveryLogMsg(int32_t level, const std::string& text);
  void fireRecoveryThreadFinishedEvent(TRecoveryThread* thread);
  void fireStatusText(const std::string& text);
  int32_t askOverwrite(const std::string& fileName);
  void fireDiskListChanged();
  void fireItemChangedEvent(TVolumeItem* item);
  // Before the result tree or a volume is freed; the listener's answer
  // returns before anything goes.
  void fireResultsReleased();
  std::string translate(const std::string& key);
  void fireRecoveryInfoMsg(const std::string& text, int32_t flag);
  int32_t fireRecoveryDiskFull(const std::string& fileName, int64_t bytesNeeded);
  void fireStatisticsUpdate(TRecoveryStatistic* statistic);
  void setOverwriteAnswer(int32_t answer) { FOverwriteAnswer.store(answer); }
  int32_t getOverwriteAnswer() const { return FOverwriteAnswer.load(); }

  // --- per-item callbacks of the parameter objects
  void onItemProgress(TBaseObject* sender, TGeneralParams& params);
  bool onCheckCancel(TBaseObject* sender, TGeneralParams& params);
  void onItemStatusText(TBaseObject* sender, TGeneralParams& params);
  void onItemReport(TBaseObject* sender, TGeneralParams& params);
  int32_t onAskOverwrite(TBaseObject* sender, TGeneralParams& params);
  int32_t onDiskFull(TBaseObject* sender, TGeneralParams& params);

  // --- workers (engine/recoverythread.cpp). Each start operation first waits
  // for the previous worker, then starts the new one and answers it (null when
  // called on the worker itself, which cannot wait for its own end).
  TRecoveryThread* startScanThread();
  TRecoveryThread* startSaveThread(const TVolumeItemList& items);
  TRecoveryThread* startCreateFolderReportThread(const TVolumeItemList& items, TTextReaderWriter* writer, bool html,
                                                 const std::string& title, const std::string& closing);
  TRecoveryThread* startWipeThread(const TVolumeItemList& items);
  TRecoveryThread* startSearchItemsThread(const std::string& keyword);
  TRecoveryThread* startWipeDiskThread(TDisk* disk);
  TRecoveryThread* startRefreshDiskThread(TDisk* disk);
  TRecoveryThread* startCreateImageFileThread(TDisk* disk, const std::string& fileName);
  TRecoveryThread* startRestoreImageFileThread(TDisk* disk, const std::string& fileName);
  TRecoveryThread* startCopyDiskThread(TDisk* source, TDisk* destination);
  TRecoveryThread* startCleanupDiskThread(TDisk* disk);
  // On the UI thread: waits (handling the worker's reports every 10 ms) until
  // the current worker is done, then frees it.
  void waitForActiveRecoveryThread();
  TRecoveryThread* getActiveRecoveryThread();

  // --- the jobs, run by the workers. Virtual so that a test can stand in a
  // job; such a subclass calls waitForActiveRecoveryThread in its destructor.
  virtual void doScan();
  virtual void doSave(const TVolumeItemList& items);
  virtual void doCreateFolderReport(const TVolumeItemList& items, TTextReaderWriter* writer, bool html,
                                    const std::string& title, const std::string& closing);
  virtual void doWipe(const TVolumeItemList& items);
  virtual void doSearchItems(const std::string& keyword);
  virtual bool doCreateImageFile(TDisk* disk, const std::string& fileName);
  virtual bool doRestoreImageFile(TDisk* disk, const std::string& fileName);
  virtual bool doCopyDisk(TDisk* source, TDisk* destination);
  virtual bool doRefreshDisk(TDisk* disk);
  virtual bool doCleanupDisk(TDisk* disk);
  virtual bool doWipeDisk(TDisk* disk);
  // Before a cleanup: a file of a unique name made (O_EXCL) in the volume's
  // root and deleted again; false when that fails. No file the user keeps
  // there is touched, whatever its name.
  static bool cleanupTestWrite(const std::string& mountPoint);

  // --- the folder report (engine/folderreport.cpp): appends the rows of one
  // item, and of everything below a folder, to text; false once cancelled.
  bool writeFolderReportRows(TVolumeItem* item, std::string& text, bool html, int32_t depth = 0);

  // --- the item search (engine/itemsearch.cpp). The results folder hangs
  // under the root item and holds references only: a found item stays in its
  // own folder, keeps its parent and is never freed through the results.
  // Makes sure the results folder exists under the root item and is empty.
  void createSearchResultsFolder();
  // Forgets every found item. Whatever removes or frees items of the result
  // tree calls it first (the engine does so whenever the tree changes), so the
  // results never refer to a freed item.
  void clearSearchResults();
  // The results folder (null before the first search), read under the tree
  // lock: the UI thread asks while a worker may make the folder.
  TVolumeItem* getSearchResultsFolder();

  // --- the scan's helpers (engine/recoveryscan.cpp)
  // Moves the scan position to the block holding offset. adjust (an
  // analyser's call during its scan step): the loop's own step follows, so
  // the next block handed out is the one holding offset. Never backwards.
  void skipScanToOfs(bool adjust, int64_t offset);
  // The analysers' item-found event: counts items, volumes, disks and records.
  void countFoundItem(TAbstractAnalyser* sender, TBaseObject* found);
  // The unpartitioned stretches of the disk: small gaps whole, the first and
  // last 2 MiB of wide ones, before the first partition and after the last.
  static void createQuickScanList(TDisk* disk, std::vector<TQuickScanRange>& list);
  static bool allAnalysersDone(const std::vector<TAbstractAnalyser*>& list);

  // --- fields read by the jobs, the analysers and the main window
  std::atomic<int64_t> FItemsProcessed{0};
  // Bytes overwritten by the last file wipe.
  std::atomic<int64_t> FWipeBytesProcessed{0};
  // Read errors of the last image creation or disk copy whose blocks went to
  // the target as zeros; the finished message says so when not 0.
  std::atomic<int64_t> FZeroFilledReadErrors{0};
  std::unique_ptr<TRecoveryStatistic> FStatistic;
  std::unique_ptr<TRecoveryMounter> FMounter;
  TStopWatch FStatTimer;
  TScanType FScanType = scanBrowse;
  std::unique_ptr<TCachedDisk> FDisk;
  TDisk* FDestDisk = nullptr;
  TVolumeItem* FSearchResultsFolder = nullptr;
  std::vector<std::unique_ptr<TVolume>> FVolumes;
  std::string FMimeFilter;
  std::string FSignatureFile;
  std::string FSearchKeyword;
  // The words the text analyser looks for under TRecoveryOption::textKeywordFilter.
  std::vector<std::string> FKeywords;
  std::unique_ptr<TDataBlock> FDataBlock;
  std::unique_ptr<TVolume> FVolume;
  TFileSystemKind FVolumeFS = fsNone;
  int64_t scanDiskOfs = 0;
  int64_t FBytesScanned = 0;
  int64_t scanDiskBlock = 0;
  int32_t diskBlocksPerScanEngineBlock = 1;
  std::array<std::unique_ptr<TCustomScanDataManager>, FileSystemKindCount> FScanDataManagers;
  int64_t FResumeOffset = 0;
  bool FResumeScanEnded = false;
  int32_t scanEngineBlockSize = 512;
  int64_t FScanEngineBlockCount = 0;
  int64_t FScanEngineBlock = 0;
  int64_t ScanEngineFirstDiskBlock = 0;
  // With skipping of used blocks chosen: the current scan block covers an
  // allocation block the volume uses (analysers may read it; none is skipped).
  bool FScanBlockUsed = false;
  // Set by the scan loop for each step when the data block came from the
  // read-ahead: scanHeldData points at the byte of scanDiskOfs, and the bytes
  // up to the disk offset scanHeldEnd are the disk's and stay in memory for
  // the step (null and 0 otherwise). An analyser may look ahead in them.
  const uint8_t* scanHeldData = nullptr;
  int64_t scanHeldEnd = 0;
  TFileSystemSet FAvailableFileSystems = 0;
  TScanTypeSet FAvailableScanTypes = 0;
  std::atomic<bool> FCancelled{false};
  // Asks the scan loop to report progress at its next statistics point
  // instead of when the 2-second timer runs out, so a pause or a cancel
  // from the UI is answered within a few blocks.
  void requestProgressReport() { FProgressReportWanted.store(true, std::memory_order_relaxed); }
  // True once after a request.
  bool takeProgressReportRequest() {
    return FProgressReportWanted.load(std::memory_order_relaxed) && FProgressReportWanted.exchange(false);
  }
  std::atomic<bool> FProgressReportWanted{false};
  // The user stopped the job: its reads stop trying an unreadable area block
  // by block (TReadStop), so that it sees the stop at its next report instead
  // of minutes later; and that report comes at the next statistics point.
  void requestReadStop() {
    FReadStop.request();
    requestProgressReport();
  }
  TReadStop FReadStop;
  std::unique_ptr<TAbstractAnalyser> FRawAnalyser;
  std::string FSavePath;
  std::string FTempPath;
  std::unique_ptr<uint8_t[]> workingBuf;
  int32_t FWorkingBufSize = kWorkingBufSize;
  std::unique_ptr<TWipeParams> FWipeParams;
  std::unique_ptr<TImageParams> FImageParams;
  std::unique_ptr<TCalcOverAllSizeParams> FCalcOverAllSizeParams;
  std::unique_ptr<TSaveParams> FSaveParams;
  std::unique_ptr<TScanParams> FScanParams;
  int64_t FReportChildCount = 0;

 protected:
  // Tests: moves the progress timer's start stamp (days, as NowDateTime).
  void setProgressTimerStart(double startDays);

 private:
  // Stores and starts a new worker once the previous one has ended.
  TRecoveryThread* installWorker(const std::function<std::unique_ptr<TRecoveryThread>()>& make);
  // FVolume is freed, closing the disk open its mount held.
  void freeVolume();

  int32_t FItemReadCount = 0;  // under FLock
  std::atomic<int64_t> FFatalErrorCounter{0};
  std::recursive_mutex FLock;
  // The worker's own lock, apart from the tree lock: a report of a worker that
  // holds the tree lock must never wait for a thread that waits for that lock.
  // Nothing else is taken while it is held.
  std::mutex FWorkerLock;
  std::unique_ptr<TRecoveryThread> FActiveRecoveryThread;  // under FWorkerLock
  std::atomic<TVolumeItem*> FRootItem{nullptr};
  std::mutex progressMutex_;
  TStopWatch FProgressTimer;  // under progressMutex_; never started, so the first report passes
  std::atomic<IRecoveryEventListener*> FListener{nullptr};
  std::array<TCacheSize, CacheTableSize> FCacheSizes;
  bool FScanReadAhead = true;
  std::atomic<TRecoveryOptions> FOptions{TRecoveryOption::defaults};
  std::atomic<int32_t> FOverwriteAnswer{0};
  // FVolume was mounted and holds an open of FDisk.
  bool volumeHoldsDisk_ = false;
  TDirectInvoker directInvoker_;
  std::atomic<IMainThreadInvoker*> invoker_{nullptr};
};

}  // namespace vantrel
