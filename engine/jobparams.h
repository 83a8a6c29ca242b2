// The parameter objects of engine jobs: settings, running totals and the
// callbacks through which per-item work (an item's save or wipe) reports
// progress, asks whether to stop, names the current item and writes report
// lines without knowing the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/baseobject.h"
#include "foundation/stream.h"

namespace vantrel {

class TGeneralParams;
class TTextReaderWriter;
class TVolumeItem;

// Every callback gets the calling object (an item; may be null) and the parameter object itself.
using TParamsNotify = std::function<void(TBaseObject* sender, TGeneralParams& params)>;
using TParamsQuery = std::function<bool(TBaseObject* sender, TGeneralParams& params)>;

class TGeneralParams : public TBaseObject {
 public:
  explicit TGeneralParams(int64_t options = 0);
  ~TGeneralParams() override = default;

  // Back to the state of a new job: flags, totals and the current item cleared.
  virtual void reset();

  // Asks onCheckCancel when it is set and keeps its answer in cancelled; the answer.
  bool checkCancel(TBaseObject* sender);

  bool cancelled = false;
  double progressValue = -1;
  TParamsNotify onProgress;
  TParamsQuery onCheckCancel;
  TParamsNotify onStatusText;
  TParamsNotify onItemReport;
  int64_t options = 0;  // a copy of the engine's option set
  TVolumeItem* currentItem = nullptr;
  std::string currentName;
  int64_t bytesProcessed = 0;
  int64_t itemsProcessed = 0;
  bool recursive = true;
  int32_t depth = 0;
  bool depthLimitReached = false;

 protected:
  TGeneralParams(const char* className, int64_t options);
};

// The wipe job: the pattern written over files, the report, the totals.
class TWipeParams : public TGeneralParams {
 public:
  // buffer/size: the engine's working buffer, used as the pattern (not owned; may be null).
  TWipeParams(uint8_t* buffer, int32_t size, int64_t options = 0);
  ~TWipeParams() override = default;

  void reset() override;
  // Fills the pattern by wipeMethod: 0 zeros, 1 random bytes, 2 0xAA. Nothing without a pattern.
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

}  // namespace vantrel
