// The base of every analyser: the per-file-system hooks that a scan hands each
// scan block to (FAT, NTFS, ext and the other readers) and the raw signature
// analyser. An analyser reads the step's data and position from the engine,
// adds what it finds to the result tree, and may keep resumable state in the
// scan store of its file-system kind.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/filesystems.h"
#include "engine/scantype.h"
#include "foundation/baseobject.h"

namespace vantrel {

class TAbstractAnalyser;
class TCustomScanDataManager;
class TRecovery;

// Called by an analyser for every item, volume, disk or record it finds.
using TItemFoundEvent = std::function<void(TAbstractAnalyser* sender, TBaseObject* found)>;

class TAbstractAnalyser : public TBaseObject {
 public:
  ~TAbstractAnalyser() override;

  // --- resumable state; nothing in the base
  // Writes the first state into the store when a new scan begins; the list it made.
  virtual uint32_t SaveScanState(TCustomScanDataManager& store) { return 0; }
  // Rewrites the state; final at the end of the scan.
  virtual void UpdateScanState(TCustomScanDataManager& store, bool final) {}
  // Reads the state back when a scan resumes.
  virtual void LoadScanState(TCustomScanDataManager& store) {}

  // --- the scan's calls
  virtual void ScanBegin() = 0;
  // Once per scan block; the block's bytes are the engine's FDataBlock.
  virtual void scan() = 0;
  virtual void ScanEnd() = 0;
  // Whether the analyser keeps resumable state in this kind of scan.
  virtual bool SupportsScanState(TScanType scanType) { return false; }
  // Bytes it wants to see per scan call.
  virtual int32_t GetPreferredAnalyseSize() = 0;
  // The reader's treatment of the volume's used/free answer for an allocation block.
  virtual bool CheckAllocationBlockUsed(bool used) = 0;
  // Whether scan() would find nothing and change nothing of its state if the
  // whole data block at the present position held zeros: the scan then passes
  // runs of such blocks (most of an unused disk) without calling it. Asked
  // anew before every run, so the answer may follow the analyser's state;
  // asked at the scan's start too: where one analyser answers no there, no
  // run of zeros is looked for in that scan.
  virtual bool ignoresZeroBlock() { return false; }
  // count blocks of zeros were passed without scan(), and the scan position
  // is already the block after them: what scan() would have counted for them
  // (statistics, no finds).
  virtual void zeroBlocksPassed(int64_t count) {}

  // --- the engine's side of the resumable state
  // Scan blocks between two state saves: one percent of the disk in blocks of
  // blockSize bytes, at least 100 (0 for a block size of 0 is raised to 100 too).
  static int64_t computeSaveInterval(int64_t diskSize, int64_t blockSize);
  // A new scan: (re)creates the kind's store and writes the first state.
  void scanInitOnDisk(TFileSystemKind kind, int64_t blockSize);
  // A resumed scan: reopens the kind's store and loads the state.
  void scanLoadFromDisk(TFileSystemKind kind, int64_t blockSize);
  // Every save interval (and once finally): header and state rewritten.
  // alreadyEnded: the resumed session had ended its scan; complete: the scan ran to its end.
  void scanSaveToDisk(TFileSystemKind kind, bool final, bool alreadyEnded, bool complete);
  // count blocks of zeros passed without scan(): zeroBlocksPassed, then a
  // state save if one fell due among them (as scanSaveToDisk per block would).
  void passZeroBlocks(int64_t count);

  int64_t saveCounter = 0;
  int64_t saveInterval = 0;
  bool AnalyserHasFinished = false;
  TItemFoundEvent onItemFound;
  TRecovery* engine = nullptr;
  TFileSystemKind fileSystemKind = fsNone;
  // Statistics kept by the scan.
  int64_t memoryUsed = 0;
  int64_t maxMemoryUsed = 0;
  int64_t totalRunTime = 0;  // microseconds

 protected:
  // Every analyser class is made with the engine (its class constructor).
  TAbstractAnalyser(const char* className, TRecovery* engine);

 private:
  // The kind's store when this analyser keeps state in the engine's scan type; else null.
  TCustomScanDataManager* stateStore(TFileSystemKind kind);
  void setSaveInterval(int64_t blockSize);
  // Header and state rewritten into the open store.
  void saveState(TCustomScanDataManager& store, bool final, bool alreadyEnded, bool complete);
};

// Adds a lookup of the partition that holds a disk block.
class TCommonAnalyser : public TAbstractAnalyser {
 public:
  // The first partition of the engine's source disk with firstBlock <= position
  // < endBlock; false with cleared outputs when none holds it.
  virtual bool SearchForPartitionAtPosition(int64_t& size, int64_t& firstBlock, bool& found, int64_t& endBlock,
                                            int64_t position);

 protected:
  TCommonAnalyser(const char* className, TRecovery* engine) : TAbstractAnalyser(className, engine) {}
};

// What the engine and the readers need of the raw signature analyser beyond
// the base: its signature-matcher switch (its constructor switches it on), the
// MIME filter, and the detect-only probe (a reader asks whether a known file
// format starts at the engine's position: one scan step sets detected and
// files nothing). The raw scan's analyser derives from it and registers under fsRaw.
class TRawAnalyserBase : public TAbstractAnalyser {
 public:
  virtual void setMimeFilter(const std::string& filter) = 0;

  bool useSigMatcher = true;
  bool detectOnly = false;
  // The answer of the last scan step; false at the start of every step.
  bool detected = false;

 protected:
  TRawAnalyserBase(const char* className, TRecovery* engine) : TAbstractAnalyser(className, engine) {}
};

}  // namespace vantrel
