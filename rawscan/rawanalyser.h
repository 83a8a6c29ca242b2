// The raw signature analyser: the analyser of file-system kind Raw that the
// engine drives block by block over the whole disk. At every block its
// signature matcher names the format analysers that could start there; they
// try in table order until one recognises a file. A recognised file stays
// open until its end is known (from the analyser, from the next file's start
// or from the disk's end) and is then listed under folders named after its
// MIME type. The format analysers are made from one factory table, in the
// order that fixes their indexes, candidate bits and MIME type numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/analyser.h"
#include "engine/hashtables64.h"
#include "rawscan/mimetypes.h"
#include "rawscan/sigmatcher.h"
#include "rawscan/streamanalyser.h"

namespace vantrel {

class TComfortDataStream;
class TDisk;
class TDiskDataStream;
class TRawVolumeItem;
class TVolume;
class TVolumeItem;

// One row of the analyser table: the class the row stands for and how to make
// it (none yet for a format not built). The row's position is its place in
// the scan order; the rows that make an analyser are numbered in that order.
struct TStreamAnalyserRow {
  const char* className;
  std::unique_ptr<TStreamAnalyser> (*make)(TRecovery* engine, const std::string& signatureFile);
  // Made only when the engine has this option bit (0: always).
  int64_t requiredOption;
};
const std::vector<TStreamAnalyserRow>& StreamAnalyserTable();

class TRawAnalyser : public TRawAnalyserBase {
 public:
  // Store kinds of the analyser's entries in the root list of its scan store.
  enum : uint16_t {
    kindResult = 1,
    kindLastRes = 2,
    kindAnalyserTimes = 3,
    kindAnalyserCounters = 4,
    kindLastAll = 6,
    kindMimeMask = 8,
    kindFilterAnalyse = 10,
    kindUseSign = 11,
    kindNoSigMatch = 12,
    kindSigMatch = 13,
    kindDetectOnly = 14,
    kindDetected = 15,
    kindMPEG = 16,
    kindExtSign = 17,
    kindVolChild = 256,
  };
  // The bytes the matcher is given at every block.
  static constexpr uint32_t kMatchWindow = 600;

  explicit TRawAnalyser(TRecovery* engine);
  ~TRawAnalyser() override;

  uint32_t SaveScanState(TCustomScanDataManager& store) override;
  void UpdateScanState(TCustomScanDataManager& store, bool final) override;
  void LoadScanState(TCustomScanDataManager& store) override;
  void ScanBegin() override;
  void scan() override;
  void ScanEnd() override;
  bool SupportsScanState(TScanType) override { return true; }
  // The analysed volume's allocation block size (the disk's block size without
  // one), at least the matcher window in whole disk blocks.
  int32_t GetPreferredAnalyseSize() override;
  bool CheckAllocationBlockUsed(bool used) override { return used; }
  // With the matcher, a window of zeros that starts no enabled signature only counts as a miss.
  bool ignoresZeroBlock() override { return useSigMatcher && !detectOnly && stream_ && zeroWindowMatchesNothing_; }
  void zeroBlocksPassed(int64_t count) override {
    detected = false;
    noSigMatchCount += count;
  }

  void setMimeFilter(const std::string& filter) override;
  void resetMimeFilter();
  void addStreamAnalyser(std::unique_ptr<TStreamAnalyser> analyser);
  // Lists the last result, ending at the byte before block blockNumber when its end is open.
  void deliverLastStreamData(int64_t blockSize, TComfortDataStream& stream, int64_t blockNumber);

  const std::vector<std::unique_ptr<TStreamAnalyser>>& analysers() const { return analysers_; }
  TMimeTypes& mimeTypes() { return *mimeTypes_; }
  const std::vector<uint16_t>& filteredTypes() const { return filteredTypes_; }
  const T256BitSet& enabledAnalysers() const { return enabled_; }
  // The signature matcher, built from the stream analysers on first use (a
  // raw scan's start): an engine that never carves never pays for it.
  const TSigMatcher& sigMatcher() { return builtMatcher(); }
  bool sigMatcherBuilt() const { return matcherPrepared_ && matcherAnalysers_ == analysers_.size(); }
  const std::string& signatureFilePath() const { return signatureFile_; }
  const std::vector<uint64_t>& analyserTimes() const { return times_; }
  const std::vector<uint64_t>& analyserCounters() const { return counters_; }
  TAnalyseResult* currentResult() const { return current_.get(); }
  TAnalyseResult* lastResult() const { return last_.get(); }

  int64_t noSigMatchCount = 0;
  int64_t sigMatchCount = 0;
  bool lastAll = false;
  bool filterAnalysers = true;

 private:
  bool tryAnalyser(uint8_t index, size_t position);
  // The matcher's candidates for the block at offset, from the matches made
  // ahead over the bytes the read-ahead holds; false when they cover no such
  // block and none can be made (the block is matched on its own then).
  bool candidatesAhead(int64_t offset, T256BitSet& candidates);
  void dropMatchesAhead();
  // Registers the signatures of the analysers added since the last build and prepares the matcher.
  TSigMatcher& builtMatcher();
  // The last file listed and the statistics logged.
  void endScan();
  void addFoundItem(TAnalyseResult& result);
  // The volume found files belong to: the engine's analysed volume, or a
  // plain one over the scanned disk when there is none.
  TVolume* itemVolume();
  int64_t diskBlockSize() const;
  // The name of the first folder of a MIME type: its category, translated when a translation exists.
  std::string categoryName(const std::string& mime);
  // The folder a found file of this MIME type goes into, made when missing.
  TVolumeItem* typeFolder(TVolumeItem* root, const std::string& mime, const std::string& category, bool lowMem);
  void fileLowMem(std::unique_ptr<TRawVolumeItem> item, TVolumeItem* folder, TCustomScanDataManager& store);
  void storeNewItems(TCustomScanDataManager& store, uint32_t volChild, TVolumeItem* folder, int depth);
  void loadFoundItems(TCustomScanDataManager& store, uint32_t volChild);
  void loadLowMemFolders(TCustomScanDataManager& store, uint32_t mainList);
  void writeEntry(TCustomScanDataManager& store, uint32_t index, uint16_t kind);
  void readEntry(TCustomScanDataManager& store, uint32_t index, const TScanStoreEntry& entry);
  // After a stored state was read, whole or in part: the statistics sized
  // for this run's enabled analysers, and a current result to fill.
  void settleLoadedState();
  void setResultAnalyser(TAnalyseResult* result);

  std::unique_ptr<TDiskDataStream> diskStream_;
  std::unique_ptr<TComfortDataStream> stream_;
  std::unique_ptr<TAnalyseResult> current_;
  std::unique_ptr<TAnalyseResult> last_;
  std::vector<uint64_t> times_;
  std::vector<uint64_t> counters_;
  std::vector<std::unique_ptr<TStreamAnalyser>> analysers_;
  std::unique_ptr<TMimeTypes> mimeTypes_;
  std::vector<uint16_t> filteredTypes_;
  T256BitSet enabled_;
  TStreamAnalyser* mpegAnalyser_ = nullptr;
  std::unique_ptr<TSigMatcher> matcher_;
  bool zeroWindowMatchesNothing_ = false;  // set at ScanBegin for the enabled analysers
  size_t matcherAnalysers_ = 0;  // the analysers whose signatures the matcher holds
  bool matcherPrepared_ = false;
  // Matches made ahead, one per scan block from aheadFrom_ in steps of
  // aheadStep_ up to aheadTo_ (exclusive); aheadHits_ holds the blocks with
  // candidates in offset order, aheadNext_ the first the scan has not passed.
  struct TMatchAhead {
    int64_t offset;
    T256BitSet candidates;
  };
  std::vector<TMatchAhead> aheadHits_;
  size_t aheadNext_ = 0;
  int64_t aheadFrom_ = 0;
  int64_t aheadTo_ = 0;
  int64_t aheadStep_ = 0;
  std::string signatureFile_;
  // Found files written to the scan store in this session, by object.
  std::unique_ptr<THashTable64> storedItems_;
  // Plain volumes found files were filed on when the engine had no analysed volume.
  std::vector<std::unique_ptr<TVolume>> plainVolumes_;
};

// Whether a file of type mime still starts at offset of disk, asked again
// of the analysers that report the type: the bytes a found-file wipe would
// write over must still be what the scan found there.
bool RawFileStartHolds(TDisk& disk, int64_t offset, const std::string& mime);

namespace raw {
// Registers the raw analyser class under fsRaw; before the engine is made.
void registerFS();
}  // namespace raw

}  // namespace vantrel
