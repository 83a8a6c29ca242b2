// The parameter objects of engine jobs: settings, running totals and the
// callbacks through which per-item work (an item's save or wipe) reports
// progress, asks whether to stop, names the current item and writes report
// lines without knowing the engine. The engine owns one object of each kind,
// its callbacks bound to the engine's own handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/recoveryoptions.h"
#include "foundation/baseobject.h"
#include "foundation/stream.h"

namespace vantrel {

class TDisk;
class TGeneralParams;
class TTextReaderWriter;
class TVolume;
class TVolumeItem;

// Every callback gets the calling object (an item; may be null) and the parameter object itself.
using TParamsNotify = std::function<void(TBaseObject* sender, TGeneralParams& params)>;
using TParamsQuery = std::function<bool(TBaseObject* sender, TGeneralParams& params)>;
using TParamsAsk = std::function<int32_t(TBaseObject* sender, TGeneralParams& params)>;

class TGeneralParams : public TBaseObject {
 public:
  explicit TGeneralParams(TRecoveryOptions options = 0);
  ~TGeneralParams() override = default;

  // Back to the state of a new job: flags, totals and the current item
  // cleared. The callbacks, the options and recursive stay.
  virtual void reset();

  // Asks onCheckCancel when it is set and keeps its answer in cancelled; the answer.
  bool checkCancel(TBaseObject* sender);

  bool cancelled = false;
  double progressValue = -1;
  TParamsNotify onProgress;
  TParamsQuery onCheckCancel;
  TParamsNotify onStatusText;
  TParamsNotify onItemReport;
  TRecoveryOptions options = 0;  // a copy of the engine's option set, taken when the job starts
  TVolumeItem* currentItem = nullptr;
  std::string currentName;
  int64_t bytesProcessed = 0;
  int64_t itemsProcessed = 0;
  bool recursive = true;
  int32_t depth = 0;
  bool depthLimitReached = false;
  // The folders the walk is inside, outermost first, by volume and item id: a
  // folder that is one of them again (an entry pointing at its own folder or
  // one above it) is not entered.
  std::vector<std::pair<const TVolume*, int64_t>> folderPath;
  // Folders not entered for that.
  int64_t foldersLeadingBack = 0;
  // The items the walk was started on (set by the list walks): an entry a
  // folder only shows (the search results) is left there when the item it
  // stands for is reached below one of them anyway.
  std::vector<const TVolumeItem*> listedItems;

 protected:
  TGeneralParams(const char* className, TRecoveryOptions options);
};

// The totals of the walk that measures a job before it runs (exact progress).
class TCalcOverAllSizeParams : public TGeneralParams {
 public:
  explicit TCalcOverAllSizeParams(TRecoveryOptions options = 0);
  void reset() override;

  int64_t overallSize = 0;    // bytes of all files
  int64_t overallCount = 0;   // files
  int64_t foldersWalked = 0;  // folders walked into
};

class TSaveParams : public TGeneralParams {
 public:
  // buffer/size: the engine's working buffer (not owned).
  TSaveParams(uint8_t* buffer, int32_t size, TRecoveryOptions options = 0);
  void reset() override;

  std::string currentTargetFolder;
  std::string destinationFolder;  // the root of the save
  uint8_t* workingBuffer = nullptr;
  int32_t workingBufferSize = 0;
  int32_t errorCounter = 0;  // exceptions caught while saving
  // Why the save stopped at its destination (an errno: read-only, gone,
  // unmounted, full before anything could be made): nothing more could be
  // written there; 0 when it did not stop for that.
  int destinationLost = 0;
  // 0 go on (maybe after a new destination was chosen), 1 cancel.
  TParamsAsk onDiskFull;
  // 1 yes, 2 no, 3 cancel, 4 yes to all, 5 no to all.
  TParamsAsk onAskOverwrite;
  // After a file was saved whole: currentName is its final path (the name it
  // was given, in the destination it went to). Kept by reset.
  TParamsNotify onFileSaved;
  // Whether an existing file may not be overwritten whatever the answer (a
  // file the source is read from); asked before each overwrite. Kept by reset.
  std::function<bool(const std::string& path)> refusesTarget;
  // The name the one item of a save takes in the destination ("" its own);
  // the found item keeps its name. Used by the first item saved, then
  // cleared; kept by reset.
  std::string destinationName;
};

// The wipe job: the pattern written over files, the report, the totals.
class TWipeParams : public TGeneralParams {
 public:
  static constexpr int32_t kOwnBufferSize = 262140;

  // buffer/size: the engine's working buffer, used as the pattern (not owned; may be null).
  TWipeParams(uint8_t* buffer, int32_t size, TRecoveryOptions options = 0);
  void reset() override;
  // Fills the pattern by wipeMethod: 0 zeros, 1 random bytes, 2 (and any
  // other value) 0xAA. Nothing without a pattern.
  void fillPattern();

  bool createReport = false;
  TStream* reportStream = nullptr;
  std::string wipeDate;
  TTextReaderWriter* reportWriter = nullptr;
  std::string reportHeading;
  std::string reportClosing;
  int32_t wipeMethod = 2;
  int64_t foldersFailed = 0;
  int64_t foldersWiped = 0;
  int64_t filesFailed = 0;
  int64_t filesWiped = 0;
  uint8_t* patternBuffer = nullptr;
  int32_t patternLength = 0;
  // The result of the last item wipe (0 = wiped).
  int32_t itemError = 0;
  std::vector<uint8_t> ownBuffer;
  int32_t burstSize = 1048576;
};

// Image creation and restore.
class TImageParams : public TGeneralParams {
 public:
  explicit TImageParams(TRecoveryOptions options = 0);
  void reset() override;

  std::string text;
  int32_t compressionType = 0;
  int64_t sourceSize = 0;
  bool md5 = true;
  int32_t value1 = 0;
  int32_t value2 = 0;
  // Always answers 0 (go on) from the engine.
  TParamsAsk onDiskFull;
};

// Skip-used-blocks choices; their names are "yes", "no", "auto".
enum TSkipUsedBlocks : int32_t { skipUsedYes = 0, skipUsedNo = 1, skipUsedAuto = 2 };
const char* SkipUsedBlocksName(int32_t value);

class TScanParams : public TGeneralParams {
 public:
  explicit TScanParams(TRecoveryOptions options = 0);

  // The byte range from..to, each limited to the disk, when from < to;
  // otherwise the range stays as it was.
  void setScanRangeOfs(TDisk* disk, int64_t from, int64_t to);
  // The same in percent of the disk's size.
  void setScanRangePercent(TDisk* disk, int64_t fromPercent, int64_t toPercent);

  int32_t skipUsedBlocks = skipUsedNo;
  int64_t MaxLostFileSize = 2147483647;
  int64_t MinLostFileSize = 0;
  int64_t scanRangeStart = 0;
  int64_t scanRangeEnd = 0;  // 0 with a start of 0: the whole disk
  int32_t ScanBurstSize = 8388608;
  std::string resumeStorageFolder;
  // Bytes that stored sessions may use: half the volume holding the folder.
  int64_t resumeStorageLimit = 0;
};

}  // namespace vantrel
