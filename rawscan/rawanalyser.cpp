#include "rawscan/rawanalyser.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <mutex>

#include "disk/cacheddisk.h"
#include "disk/datablock.h"
#include "engine/containerstreams.h"
#include "engine/recovery.h"
#include "engine/volumes.h"
#include "foundation/paths.h"
#include "foundation/streamforms.h"
#include "rawscan/analysers/aacstreamanalyser.h"
#include "rawscan/analysers/arstreamanalyser.h"
#include "rawscan/analysers/asfstreamanalyser.h"
#include "rawscan/analysers/bmpstreamanalyser.h"
#include "rawscan/analysers/bulkstreamanalyser.h"
#include "rawscan/analysers/crwstreamanalyser.h"
#include "rawscan/analysers/dwgstreamanalyser.h"
#include "rawscan/analysers/flvstreamanalyser.h"
#include "rawscan/analysers/gifstreamanalyser.h"
#include "rawscan/analysers/gzstreamanalyser.h"
#include "rawscan/analysers/icostreamanalyser.h"
#include "rawscan/analysers/iffstreamanalyser.h"
#include "rawscan/analysers/jpegstreamanalyser.h"
#include "rawscan/analysers/lhastreamanalyser.h"
#include "rawscan/analysers/m2tsstreamanalyser.h"
#include "rawscan/analysers/mdbstreamanalyser.h"
#include "rawscan/analysers/mp3streamanalyser.h"
#include "rawscan/analysers/mpegstreamanalyser.h"
#include "rawscan/analysers/mrwstreamanalyser.h"
#include "rawscan/analysers/mxfstreamanalyser.h"
#include "rawscan/analysers/mysqlstreamanalyser.h"
#include "rawscan/analysers/oggstreamanalyser.h"
#include "rawscan/analysers/ole2streamanalyser.h"
#include "rawscan/analysers/pngstreamanalyser.h"
#include "rawscan/analysers/psdstreamanalyser.h"
#include "rawscan/analysers/pststreamanalyser.h"
#include "rawscan/analysers/qtstreamanalyser.h"
#include "rawscan/analysers/rafstreamanalyser.h"
#include "rawscan/analysers/rarstreamanalyser.h"
#include "rawscan/analysers/riffstreamanalyser.h"
#include "rawscan/analysers/rmstreamanalyser.h"
#include "rawscan/analysers/rpmstreamanalyser.h"
#include "rawscan/analysers/rtfstreamanalyser.h"
#include "rawscan/analysers/swfstreamanalyser.h"
#include "rawscan/analysers/textstreamanalyser.h"
#include "rawscan/analysers/tiffstreamanalyser.h"
#include "rawscan/analysers/x3fstreamanalyser.h"
#include "rawscan/analysers/zipstreamanalyser.h"
#include "rawscan/datastreams.h"
#include "rawscan/mimematcher.h"
#include "rawscan/rawitems.h"

namespace vantrel {

namespace {

// The bytes from start to stop, both included; -1 where that overflows (a
// stored session's result may hold any numbers), which no result can be.
int64_t spanLength(int64_t start, int64_t stop) {
  int64_t length = 0;
  if (__builtin_sub_overflow(stop, start, &length) || __builtin_add_overflow(length, 1, &length)) return -1;
  return length;
}

using Clock = std::chrono::steady_clock;

template <class T>
std::unique_ptr<TStreamAnalyser> makeAnalyser(TRecovery*, const std::string&) {
  return std::make_unique<T>();
}

std::unique_ptr<TStreamAnalyser> makeBulkAnalyser(TRecovery*, const std::string& signatureFile) {
  return std::make_unique<TBulkStreamAnalyser>(signatureFile);
}

std::unique_ptr<TStreamAnalyser> makeTextAnalyser(TRecovery* engine, const std::string&) {
  return std::make_unique<TTextStreamAnalyser>(engine);
}

// The volume found files are filed on when the engine has none: every block free.
class TRawPlainVolume : public TVolume {
 public:
  explicit TRawPlainVolume(TDisk* disk) : TVolume("TVolume", disk, nullptr) {}
  bool isAllocationBlockUsed(int64_t) override { return false; }
};

// A low-memory list of the raw store names no list yet.
constexpr uint32_t kNoLowMemList = ScanStoreNoBlock;
constexpr uint32_t kLowMemMainEntries = 4092;
// Folders below the root of the category and type folders.
constexpr size_t kMaxTypeName = 1024;

}  // namespace

const std::vector<TStreamAnalyserRow>& StreamAnalyserTable() {
  static const std::vector<TStreamAnalyserRow> table = {
      {"TJPEGStreamAnalyser", &makeAnalyser<TJPEGStreamAnalyser>, 0},
      {"TM2TSStreamAnalyser", &makeAnalyser<TM2TSStreamAnalyser>, 0},
      {"TOLE2StreamAnalyser", &makeAnalyser<TOLE2StreamAnalyser>, 0},
      {"TRIFFStreamAnalyser", &makeAnalyser<TRIFFStreamAnalyser>, 0},
      {"TMP3StreamAnalyser", &makeAnalyser<TMP3StreamAnalyser>, 0},
      {"TZipStreamAnalyser", &makeAnalyser<TZipStreamAnalyser>, 0},
      {"TCRWStreamAnalyser", &makeAnalyser<TCRWStreamAnalyser>, 0},
      {"TTiffStreamAnalyser", &makeAnalyser<TTiffStreamAnalyser>, 0},
      {"TRAFStreamAnalyser", &makeAnalyser<TRAFStreamAnalyser>, 0},
      {"TQTStreamAnalyser", &makeAnalyser<TQTStreamAnalyser>, 0},
      {"TX3FStreamAnalyser", &makeAnalyser<TX3FStreamAnalyser>, 0},
      {"TMPEGStreamAnalyser", &makeAnalyser<TMPEGStreamAnalyser>, 0},
      {"TOGGStreamAnalyser", &makeAnalyser<TOGGStreamAnalyser>, 0},
      {"TAACStreamAnalyser", &makeAnalyser<TAACStreamAnalyser>, 0},
      {"TASFStreamAnalyser", &makeAnalyser<TASFStreamAnalyser>, 0},
      {"TGZStreamAnalyser", &makeAnalyser<TGZStreamAnalyser>, 0},
      {"TPNGStreamAnalyser", &makeAnalyser<TPNGStreamAnalyser>, 0},
      {"TGIFStreamAnalyser", &makeAnalyser<TGIFStreamAnalyser>, 0},
      {"TARStreamAnalyser", &makeAnalyser<TARStreamAnalyser>, 0},
      {"TRARStreamAnalyser", &makeAnalyser<TRARStreamAnalyser>, 0},
      {"TRPMStreamAnalyser", &makeAnalyser<TRPMStreamAnalyser>, 0},
      {"TSWFStreamAnalyser", &makeAnalyser<TSWFStreamAnalyser>, 0},
      {"TFLVStreamAnalyser", &makeAnalyser<TFLVStreamAnalyser>, 0},
      {"TRMStreamAnalyser", &makeAnalyser<TRMStreamAnalyser>, 0},
      {"TRTFStreamAnalyser", &makeAnalyser<TRTFStreamAnalyser>, 0},
      {"TPSDStreamAnalyser", &makeAnalyser<TPSDStreamAnalyser>, 0},
      {"TBMPStreamAnalyser", &makeAnalyser<TBMPStreamAnalyser>, 0},
      {"TMRWStreamAnalyser", &makeAnalyser<TMRWStreamAnalyser>, 0},
      {"TMySQLStreamAnalyser", &makeAnalyser<TMySQLStreamAnalyser>, 0},
      {"TLHAStreamAnalyser", &makeAnalyser<TLHAStreamAnalyser>, 0},
      {"TDWGStreamAnalyser", &makeAnalyser<TDWGStreamAnalyser>, 0},
      {"TPSTStreamAnalyser", &makeAnalyser<TPSTStreamAnalyser>, 0},
      {"TICOStreamAnalyser", &makeAnalyser<TICOStreamAnalyser>, 0},
      {"TMDBStreamAnalyser", &makeAnalyser<TMDBStreamAnalyser>, 0},
      {"TMXFStreamAnalyser", &makeAnalyser<TMXFStreamAnalyser>, 0},
      {"TIFFStreamAnalyser", &makeAnalyser<TIFFStreamAnalyser>, 0},
      {"TBulkStreamAnalyser", &makeBulkAnalyser, 0},
      {"TTextStreamAnalyser", &makeTextAnalyser, TRecoveryOption::textStreamAnalyser},
  };
  return table;
}

// ---------------------------------------------------------------------------
// Construction

TRawAnalyser::TRawAnalyser(TRecovery* engine) : TRawAnalyserBase("TRawAnalyser", engine) {
  fileSystemKind = fsRaw;
  mimeTypes_ = std::make_unique<TMimeTypes>();
  matcher_ = std::make_unique<TSigMatcher>();
  analysers_.reserve(16);
  useSigMatcher = true;
  filterAnalysers = true;
  // The signature file is a resource beside the program, never a file of the working folder.
  signatureFile_ = GetResourceFilePath("dezud", "dat", "");
  lastAll = false;
  detectOnly = false;
  detected = false;
  logFmt(TLogLevel::INFO, "raw recovery engine initialized");

  for (const TStreamAnalyserRow& row : StreamAnalyserTable()) {
    if (!row.make) continue;
    if (row.requiredOption != 0 && !(engine && engine->hasOption(row.requiredOption))) continue;
    std::unique_ptr<TStreamAnalyser> a = row.make(engine, signatureFile_);
    if (std::string(a->className()) == "TMPEGStreamAnalyser") mpegAnalyser_ = a.get();
    addStreamAnalyser(std::move(a));
  }
  logFmt(TLogLevel::INFO, "----------------------------- stream analysers -------------------------------");
  for (const auto& a : analysers_) a->dump();
  resetMimeFilter();
  storedItems_ = std::make_unique<THashTable64>(4);
}

TRawAnalyser::~TRawAnalyser() {
  logFmt(TLogLevel::INFO, "freeing raw analyser");
  storedItems_.reset();
  analysers_.clear();
}

void TRawAnalyser::addStreamAnalyser(std::unique_ptr<TStreamAnalyser> analyser) {
  if (!analyser) return;
  const size_t index = analysers_.size();
  if (index > 255) {
    logFmt(TLogLevel::ERROR, "addStreamAnalyser: no candidate bit left for %s", std::string(analyser->className()));
    return;
  }
  logFmt(TLogLevel::INFO, "addStreamAnalyser: adding to sigMatcher: %s (%d) ", std::string(analyser->className()),
         static_cast<int64_t>(index));
  TStreamAnalyser* a = analyser.get();
  analysers_.push_back(std::move(analyser));
  for (const auto& m : a->mimeEntries()) mimeTypes_->add(m->mime, m->ext, m->icon, a);
}

TSigMatcher& TRawAnalyser::builtMatcher() {
  if (matcherPrepared_ && matcherAnalysers_ == analysers_.size()) return *matcher_;
  for (; matcherAnalysers_ < analysers_.size(); ++matcherAnalysers_)
    analysers_[matcherAnalysers_]->registerSignatures(*matcher_, static_cast<uint8_t>(matcherAnalysers_));
  matcher_->prepare();
  matcherPrepared_ = true;
  return *matcher_;
}

void TRawAnalyser::setMimeFilter(const std::string& filter) {
  logFmt(TLogLevel::INFO, "setMimeFilter Filter=%s", filter);
  try {
    mimeTypes_->getFilteredIndexes(filter, filteredTypes_);
  } catch (const WildcardException& e) {
    // A filter typed by the user that does not parse keeps the one before.
    logFmt(TLogLevel::ERROR, "setMimeFilter: %s; the filter stays as it was", std::string(e.what()));
  }
}

void TRawAnalyser::resetMimeFilter() {
  logFmt(TLogLevel::INFO, "resetMimeFilter");
  mimeTypes_->getFilteredIndexes("*", filteredTypes_);
  enabled_.clear();
  for (size_t k = 0; k < analysers_.size(); ++k) enabled_.include(static_cast<uint8_t>(k));
}

int64_t TRawAnalyser::diskBlockSize() const {
  const int64_t bs = engine && engine->FDisk ? static_cast<int64_t>(engine->FDisk->getBlockSize()) : 0;
  return bs > 0 ? bs : 512;
}

int32_t TRawAnalyser::GetPreferredAnalyseSize() {
  int64_t size = diskBlockSize();
  if (engine && engine->FVolume && engine->FVolume->getAllocBlockSize() > 0) size = engine->FVolume->getAllocBlockSize();
  // At least the matcher's window, in whole disk blocks: the engine's data
  // block then holds it at every position, and the scan step reads nothing
  // more through the disk stream.
  const int64_t block = diskBlockSize();
  const int64_t window = (kMatchWindow + block - 1) / block * block;
  return static_cast<int32_t>(std::max(size, window));
}

// ---------------------------------------------------------------------------
// The scan

void TRawAnalyser::ScanBegin() {
  builtMatcher();
  enabled_.clear();
  if (!analysers_.empty()) {
    for (uint16_t index : filteredTypes_) {
      TMimeType* type = mimeTypes_->getMimeType(index);
      if (!type) continue;
      for (size_t k = 0; k < analysers_.size(); ++k)
        if (analysers_[k].get() == type->analyser) enabled_.include(static_cast<uint8_t>(k));
    }
  }
  logFmt(TLogLevel::INFO, "scanBegin");
  detected = false;
  {
    const std::vector<uint8_t> zeros(kMatchWindow, 0);
    T256BitSet candidates;
    builtMatcher().match(zeros.data(), candidates);
    candidates &= enabled_;
    zeroWindowMatchesNothing_ = candidates.empty();
  }
  // Files written to a store belong to that session: a new or resumed one starts its own record.
  storedItems_->clear();
  times_.clear();
  counters_.clear();
  if (auto* mpeg = dynamic_cast<TMPEGStreamAnalyser*>(mpegAnalyser_))
    mpeg->concatenate = engine && engine->hasOption(TRecoveryOption::autoConcatBrokenVideoStreams);
  logFmt(TLogLevel::INFO, "=== Registered mime-types -    ===");
  TScanParams* params = engine ? engine->FScanParams.get() : nullptr;
  for (size_t k = 0; k < analysers_.size(); ++k) {
    TStreamAnalyser& a = *analysers_[k];
    if (params) {
      a.maxStreamSize = params->MaxLostFileSize;
      a.options = params->options;
    }
    if (enabled_.contains(static_cast<uint8_t>(k))) {
      times_.push_back(0);
      counters_.push_back(0);
      logFmt(TLogLevel::INFO, "%s", a.describe());
    }
  }
  logFmt(TLogLevel::INFO, "=== Registered mime-types - end ===");
  stream_.reset();
  diskStream_.reset();
  if (engine && engine->FDisk) {
    diskStream_ = std::make_unique<TDiskDataStream>(*engine->FDisk);
    stream_ = std::make_unique<TComfortDataStream>(*diskStream_);
  }
  current_ = std::make_unique<TAnalyseResult>();
  last_.reset();
  dropMatchesAhead();
  noSigMatchCount = 0;
  sigMatchCount = 0;
}

void TRawAnalyser::dropMatchesAhead() {
  aheadHits_.clear();
  aheadNext_ = 0;
  aheadFrom_ = aheadTo_ = aheadStep_ = 0;
}

bool TRawAnalyser::candidatesAhead(int64_t offset, T256BitSet& candidates) {
  // A block the read-ahead did not serve (its line failed; the loop read it
  // through the cache, zeros where that failed too) is matched as handed.
  if (!engine->scanHeldData) return false;
  if (offset < aheadFrom_ || offset >= aheadTo_) {
    // The read-ahead holds the bytes from this block on: every block whose
    // match window lies inside them is matched now, in one pass over memory
    // that the blocks to come will be served from anyway.
    const int64_t step = engine->scanEngineBlockSize;
    const int64_t window = std::max<int64_t>(kMatchWindow, matcher_->getSpan());
    const int64_t held = engine->scanHeldEnd - offset - window;
    if (detectOnly || step <= 0 || held < 0) return false;
    int64_t count = held / step + 1;
    aheadHits_.clear();
    aheadNext_ = 0;
    aheadFrom_ = offset;
    aheadTo_ = offset + count * step;
    aheadStep_ = step;
    const uint8_t* data = engine->scanHeldData;
    T256BitSet found;
    // The read-ahead's thread wrote these bytes on its own core: ask for the
    // lines of a block a few blocks ahead while this one is matched.
    constexpr int64_t kPrefetchBlocks = 4;
    const int64_t prefetchBytes = std::min<int64_t>(step, 4096);
    // Held bytes of one value (zeroed or erased media) give every block the
    // answer of the first: one pass over them, not one per block.
    const auto bytes = static_cast<size_t>((count - 1) * step + window);
    if (data[0] == data[bytes - 1] && data[0] == data[bytes / 2] && std::memcmp(data, data + 1, bytes - 1) == 0) {
      matcher_->match(data, found);
      if (!found.empty())
        for (int64_t k = 0; k < count; ++k) aheadHits_.push_back({offset + k * step, found});
      count = 0;
    }
    for (int64_t k = 0; k < count; ++k) {
      if (k + kPrefetchBlocks < count)
        for (int64_t line = 0; line < prefetchBytes; line += 64) __builtin_prefetch(data + (k + kPrefetchBlocks) * step + line);
      matcher_->match(data + k * step, found);
      if (!found.empty()) aheadHits_.push_back({offset + k * step, found});
    }
  }
  // The scan moves forward only, in whole blocks: the blocks it skipped are passed over.
  const int64_t into = offset - aheadFrom_;
  if ((aheadStep_ & (aheadStep_ - 1)) == 0 ? (into & (aheadStep_ - 1)) != 0 : into % aheadStep_ != 0) {
    dropMatchesAhead();
    return false;
  }
  while (aheadNext_ < aheadHits_.size() && aheadHits_[aheadNext_].offset < offset) ++aheadNext_;
  if (aheadNext_ < aheadHits_.size() && aheadHits_[aheadNext_].offset == offset)
    candidates = aheadHits_[aheadNext_].candidates;
  else
    candidates.clear();
  return true;
}

void TRawAnalyser::scan() {
  detected = false;
  if (!stream_ || !engine) return;
  size_t p = 0;
  if (useSigMatcher) {
    T256BitSet candidates;
    if (!candidatesAhead(engine->scanDiskOfs, candidates)) {
      stream_->seek(engine->scanDiskOfs, TSeekOrigin::soBeginning);
      const uint8_t* data = nullptr;
      // The engine's block serves when it holds the window at this position;
      // otherwise (and near the disk's end, where it is null) the stream does.
      if (stream_->size() - engine->scanDiskOfs >= static_cast<int64_t>(kMatchWindow)) {
        TDataBlock* block = engine->FDataBlock.get();
        if (!detectOnly && block && block->data() && block->getSize() >= static_cast<int32_t>(kMatchWindow))
          data = block->data();
        else
          data = stream_->getData(kMatchWindow);
      }
      if (data) matcher_->match(data, candidates);
    }
    candidates &= enabled_;
    if (candidates.empty()) {
      ++noSigMatchCount;
      return;
    }
    ++sigMatchCount;
    // The analysers read the bytes the read-ahead holds from memory, not
    // again through the cache (a candidate in most cache lines of random
    // data would read nearly every line twice).
    struct TWindowGuard {
      TDiskDataStream* stream;
      ~TWindowGuard() {
        if (stream) stream->clearWindow();
      }
    } guard{nullptr};
    if (engine->scanHeldData && diskStream_ && !detectOnly) {
      diskStream_->setWindow(engine->scanDiskOfs, engine->scanHeldData, engine->scanHeldEnd - engine->scanDiskOfs);
      guard.stream = diskStream_.get();
    }
    for (size_t k = 0; k < analysers_.size(); ++k) {
      const auto index = static_cast<uint8_t>(k);
      if (!enabled_.contains(index)) continue;
      if (candidates.contains(index) && tryAnalyser(index, p)) return;
      ++p;
    }
    return;
  }
  for (size_t k = 0; k < analysers_.size(); ++k) {
    const auto index = static_cast<uint8_t>(k);
    if (!enabled_.contains(index)) continue;
    if (tryAnalyser(index, p)) return;
    ++p;
  }
}

bool TRawAnalyser::tryAnalyser(uint8_t index, size_t p) {
  TStreamAnalyser& a = *analysers_[index];
  TComfortDataStream& stream = *stream_;
  const int64_t scanOfs = engine->scanDiskOfs;
  stream.seek(scanOfs, TSeekOrigin::soBeginning);
  // A failed detect may have written an end: the next one starts from nothing.
  current_->clear();
  const Clock::time_point started = Clock::now();
  detected = a.detect(stream, *current_);
  const auto micros = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
  if (p < times_.size()) {
    times_[p] += static_cast<uint64_t>(micros);
    counters_[p] += 1;
  }
  stream.setLittleEndian(true);
  if (!detected) return false;

  TAnalyseResult& r = *current_;
  logFmt(TLogLevel::DEBUG, "detected at block %d (ofs=%d), mimeType=%s by %s", engine->scanDiskBlock, scanOfs, r.mime,
         std::string(a.className()));
  if (r.start < scanOfs) {
    logFmt(TLogLevel::WARNING, "Streamanalyser is BROKEN (%s): start < scandiskofs", std::string(a.className()));
    r.start = scanOfs;
  }
  r.analyser = &a;
  if (detectOnly) return true;

  TMimeType* type = mimeTypes_->getByName(r.mime);
  if (!type || !std::binary_search(filteredTypes_.begin(), filteredTypes_.end(), type->index)) {
    logFmt(TLogLevel::DEBUG, "ignoring (mime type not active)");
    r.clear();
    detected = false;
    return false;
  }

  const int64_t blockSize = diskBlockSize();
  if (last_ && last_->stop >= scanOfs &&
      (last_->claimedEnd || (last_->claimedFrom > last_->start && last_->claimedFrom <= scanOfs))) {
    // Inside the bytes a header claims: only a start that stands on its own
    // structure ends the claiming file here; chance bytes are its data.
    if (r.weakStart) {
      r.clear();
      detected = false;
      return false;
    }
    logFmt(TLogLevel::DEBUG, "%s at %d claims up to %d; %s starting at %d ends it there", last_->mime, last_->start,
           last_->stop, r.mime, scanOfs);
    last_->stop = scanOfs - 1;
  }
  deliverLastStreamData(blockSize, stream, engine->scanDiskBlock);
  last_ = std::move(current_);
  current_ = std::make_unique<TAnalyseResult>();
  TAnalyseResult& l = *last_;
  logFmt(TLogLevel::DEBUG, "stream analyser result: type=%s, start=%d, stop=%d (size=%d)", l.mime, l.start, l.stop,
         l.getLength());

  const TRecoveryOptions options = engine->getOptions();
  TScanParams* params = engine->FScanParams.get();
  const int64_t maxSize = params ? params->MaxLostFileSize : TStreamAnalyser::kDefaultMaxStreamSize;
  const int64_t minSize = params ? params->MinLostFileSize : 0;
  bool valid = true;
  bool tooSmall = false;
  // A disk is whole blocks: the bytes of a source (an image, a memory disk)
  // beyond its last whole block are not on it. A file whose end lies among
  // them ends with the disk, as whole as the disk holds it; no damage.
  if (l.stop > 0 && !l.openEnd && l.stop >= stream.size() && l.start < stream.size() &&
      l.stop / blockSize == stream.size() / blockSize) {
    logFmt(TLogLevel::DEBUG, "%s at %d ends at %d, in the block past the disk's last; it ends with the disk", l.mime,
           l.start, l.stop);
    l.stop = stream.size() - 1;
  }
  if (l.stop > 0 && !l.openEnd) {
    // stop is the last byte: it lies inside the disk only below its size.
    if (l.stop < stream.size() && l.stop > l.start) {
      const int64_t length = l.getLength();
      if ((options & TRecoveryOption::rawSizeCheck1) && static_cast<uint64_t>(length) > static_cast<uint64_t>(maxSize)) {
        logFmt(TLogLevel::WARNING, "%s at %d exceeds MaxLostFileSize, size: %d > %d", l.mime, l.start, length, maxSize);
        l.setLength(maxSize);
      } else if ((options & TRecoveryOption::rawSizeCheck2) && length < minSize) {
        // Not padded with the bytes after it: the file is not listed, and the
        // scan goes on inside it.
        logFmt(TLogLevel::WARNING, "%s at %d is below MinLostFileSize, size: %d < %d", l.mime, l.start, length,
               minSize);
        tooSmall = true;
      }
    } else {
      logFmt(TLogLevel::WARNING, "invalid size or end pos");
      l.stop = 0;
      l.claimedEnd = false;
      valid = false;
    }
  }
  if (l.openEnd) {
    logFmt(TLogLevel::DEBUG, "stream end=%d is just a minimum value => stopPos = next file start", l.stop);
    valid = true;
  }
  // A claimed end is not skipped to: the scan looks on inside the claimed
  // bytes for the start of a file written over them.
  if (valid && !tooSmall && l.stop > l.start && !l.claimedEnd) {
    // The block after the one holding the last byte: the file's own blocks
    // are not looked at again for starts.
    int64_t next = (l.stop / blockSize + 1) * blockSize;
    // An unconfirmed tail reaching into later blocks: those are looked at
    // from the first block that begins inside it.
    if (l.claimedFrom > l.start && l.claimedFrom <= l.stop)
      next = std::min(next, (l.claimedFrom + blockSize - 1) / blockSize * blockSize);
    logFmt(TLogLevel::DEBUG, "skipscanToOfs=%d ; lastResult.stop=%d, lastResult.start=%d", next, l.stop, l.start);
    engine->skipScanToOfs(true, next);
  }
  if (l.openEnd) l.stop = 0;
  return true;
}

void TRawAnalyser::deliverLastStreamData(int64_t blockSize, TComfortDataStream& stream, int64_t blockNumber) {
  if (!last_) return;
  TAnalyseResult& r = *last_;
  logFmt(TLogLevel::DEBUG, "deliverLastStreamData");
  if (r.stop == 0) {
    r.stop = blockNumber * blockSize - 1;
    logFmt(TLogLevel::DEBUG, "setting last result (%s @ %d) stoppos to block %d", r.mime, r.start, blockNumber);
  }
  int64_t length = spanLength(r.start, r.stop);
  logFmt(TLogLevel::DEBUG, "detected data stream size: %d", length);
  const int64_t diskSize = stream.size();
  if (length <= 0 || length > diskSize) {
    logFmt(TLogLevel::WARNING, "invalid raw item size \"%s\", start=%d, stop=%d, size=%d; setting stop to block=%d",
           r.mime, r.start, r.stop, length, blockNumber);
    last_.reset();
    return;
  }
  if (r.analyser) {
    stream.seek(r.start, TSeekOrigin::soBeginning);
    r.analyser->finishResult(stream, r);
    stream.setLittleEndian(true);
  }
  // The exact end never lies beyond the disk, whoever gave it.
  if (r.stop >= diskSize) r.stop = diskSize - 1;
  length = spanLength(r.start, r.stop);
  const TRecoveryOptions options = engine ? engine->getOptions() : 0;
  TScanParams* params = engine ? engine->FScanParams.get() : nullptr;
  const int64_t maxSize = params ? params->MaxLostFileSize : TStreamAnalyser::kDefaultMaxStreamSize;
  const int64_t minSize = params ? params->MinLostFileSize : 0;
  if (length <= 0) {
    logFmt(TLogLevel::WARNING, "invalid raw item size \"%s\", start=%d, stop=%d, size=%d; setting stop to block=%d",
           r.mime, r.start, r.stop, length, blockNumber);
    last_.reset();
    return;
  }
  if ((options & TRecoveryOption::rawSizeCheck1) && static_cast<uint64_t>(length) > static_cast<uint64_t>(maxSize)) {
    logFmt(TLogLevel::WARNING, "%s at %d exceeds MaxLostFileSize, size: %d > %d", r.mime, r.start, length, maxSize);
    r.setLength(maxSize);
  }
  if ((options & TRecoveryOption::rawSizeCheck2) && r.getLength() < minSize) {
    logFmt(TLogLevel::WARNING, "%s at %d is below MinLostFileSize, size: %d < %d", r.mime, r.start, r.getLength(),
           minSize);
    last_.reset();
    return;
  }
  addFoundItem(r);
  last_.reset();
}

TVolume* TRawAnalyser::itemVolume() {
  if (engine && engine->FVolume) return engine->FVolume.get();
  TDisk* disk = engine && engine->FDisk ? engine->FDisk.get() : nullptr;
  for (const auto& v : plainVolumes_)
    if (v->disk == disk) return v.get();
  plainVolumes_.push_back(std::make_unique<TRawPlainVolume>(disk));
  return plainVolumes_.back().get();
}

std::string TRawAnalyser::categoryName(const std::string& mime) {
  const size_t slash = mime.find('/');
  if (slash == std::string::npos) return mime;
  const std::string category = mime.substr(0, slash);
  const std::string key = "Category_" + category;
  const std::string name = engine ? engine->translate(key) : key;
  return name == key || name.empty() ? category : name;
}

TVolumeItem* TRawAnalyser::typeFolder(TVolumeItem* root, const std::string& mime, const std::string& category,
                                      bool lowMem) {
  auto folder = [&](TVolumeItem* parent, const std::string& name, bool lowMemFolder) -> TVolumeItem* {
    TVolumeItem* f = parent->findChild(name);
    if (!f || !f->isContainer()) {
      std::unique_ptr<TVolumeItem> made = lowMemFolder ? TRaw_LowMemVolumeItem::create(name, true, root->volume)
                                                       : TDummyVolumeItem::create(name, true, root->volume);
      f = made.get();
      if (!parent->addChild(std::move(made))) return nullptr;
    }
    f->setStatus(TVolumeItemStatus::DELETED, true);
    return f;
  };
  const size_t slash = mime.find('/');
  if (slash == std::string::npos) return folder(root, mime, lowMem);
  TVolumeItem* first = folder(root, category, false);
  if (!first) return nullptr;
  return folder(first, mime.substr(slash + 1, kMaxTypeName), lowMem);
}

void TRawAnalyser::addFoundItem(TAnalyseResult& result) {
  const int64_t blockSize = diskBlockSize();
  const int64_t startBlock = result.start / blockSize;
  std::string name = std::to_string(startBlock);
  const std::string ext = mimeTypes_->getExt(result.mime);
  if (!ext.empty()) name += "." + ext;
  TVolume* volume = itemVolume();
  auto item = std::make_unique<TRawVolumeItem>(name, startBlock, result.getLength(), volume, result.start);
  item->typeText = result.mime;
  item->setStatus(TVolumeItemStatus::DATA_CONTIGUOUS | TVolumeItemStatus::DELETED, true);

  TVolumeItem* root = engine ? engine->getRootItem() : nullptr;
  if (!root) {
    logFmt(TLogLevel::WARNING, "no result root for %s", name);
    return;
  }
  TCustomScanDataManager* store = engine->getScanDataManager(fsRaw);
  const bool lowMem = engine->hasOption(TRecoveryOption::resumeLowMemMode) && store && store->IsOpen();
  TVolumeItem* added = nullptr;
  // Translated before the tree is locked: the translation is the user interface's.
  const std::string category = categoryName(result.mime);
  {
    auto lock = engine->lockTree();
    TVolumeItem* folder = typeFolder(root, result.mime, category, lowMem);
    if (!folder) return;
    if (lowMem) {
      fileLowMem(std::move(item), folder, *store);
    } else {
      added = item.get();
      if (!folder->addChild(std::move(item))) added = nullptr;
    }
  }
  if (added && onItemFound) onItemFound(this, added);
  engine->fireItemChangedEvent(root);
}

void TRawAnalyser::fileLowMem(std::unique_ptr<TRawVolumeItem> item, TVolumeItem* folder,
                              TCustomScanDataManager& store) {
  TScanStoreHeader header;
  store.ReadMainHeader(header, false);
  uint32_t mainList = header.Reserved92;
  if (mainList == kNoLowMemList) {
    const uint32_t index = store.CreateList(0, 0, kLowMemMainEntries, "LowMem.Raw.Main");
    mainList = store.GetItemBlock(0, index);
    store.ReadMainHeader(header, false);
    header.Reserved92 = mainList;
    store.WriteMainHeader(header);
  }
  if (TVolumeItem* root = engine->getRootItem(); root && root->volume)
    root->volume->setDataManagerRef(engine->FScanParams->resumeStorageFolder, static_cast<int32_t>(mainList));
  const uint32_t record = store.CreateList(mainList, 0, 2, "LowMem.Raw.Item");
  item->setParentPathFrom(folder);
  TDataManagerObject::WriteToDataManager(item.get(), store, mainList, record);
  if (auto* lowMemFolder = dynamic_cast<TLowMemVolumeItem*>(folder)) {
    lowMemFolder->addChildRecord(&store, static_cast<int32_t>(mainList), record);
    // The folder knows the file only as a record; it loads it when opened.
    lowMemFolder->recordsPending = true;
  }
  if (onItemFound) onItemFound(this, item.get());
}

void TRawAnalyser::ScanEnd() {
  logFmt(TLogLevel::INFO, "scanEnd");
  // A detect-only probe files nothing; its streams go all the same, since the
  // prober lends the disk for one probe only.
  if (!detectOnly) endScan();
  stream_.reset();
  diskStream_.reset();
  current_.reset();
  last_.reset();
}

void TRawAnalyser::endScan() {
  if (stream_ && engine && engine->FDisk)
    deliverLastStreamData(diskBlockSize(), *stream_, engine->FDisk->getBlockCount());
  // The counts go on from a resumed session's, which a damaged store may
  // make as large as 2^62: the shares are taken in floating point.
  const int64_t total = noSigMatchCount + sigMatchCount;
  const auto percentOf = [total](int64_t count) {
    return static_cast<int64_t>(100.0 * static_cast<double>(count) / static_cast<double>(total));
  };
  if (total > 0)
    logFmt(TLogLevel::INFO, "noSigMatchCount=%d (%d percent); SigMatchCount=%d (%d percent); totalMatchCount=%d",
           noSigMatchCount, percentOf(noSigMatchCount), sigMatchCount, percentOf(sigMatchCount), total);
  size_t p = 0;
  for (size_t k = 0; k < analysers_.size(); ++k) {
    if (!enabled_.contains(static_cast<uint8_t>(k))) continue;
    if (p < times_.size()) {
      const double calls = counters_[p] < 1 ? 1.0 : static_cast<double>(counters_[p]);
      logFmt(TLogLevel::INFO, "average analyser call time (%s): %.3f us", std::string(analysers_[k]->className()),
             static_cast<double>(times_[p]) / 1000.0 / calls);
    }
    ++p;
  }
}

// ---------------------------------------------------------------------------
// The start check of a wipe

namespace {

// Byte reads of a plain disk, for the analysers' comfort stream.
class TPlainDiskDataStream : public TDataStream {
 public:
  explicit TPlainDiskDataStream(TDisk& disk) : disk_(disk) {}
  int64_t seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t target = origin == TSeekOrigin::soBeginning ? offset
                           : origin == TSeekOrigin::soCurrent ? position_ + offset
                                                              : size() - offset;
    if (target < 0 || target > size()) return -1;
    position_ = target;
    return position_;
  }
  int64_t size() override { return disk_.getSize(); }
  int32_t doRead(uint32_t count, void* buffer) override {
    const int64_t left = size() - position_;
    if (count == 0 || count > kMaxRead || left <= 0) return 0;
    const auto n = static_cast<uint32_t>(std::min<int64_t>(count, left));
    if (!disk_.read(position_, n, buffer)) return 0;
    position_ += n;
    return static_cast<int32_t>(n);
  }
  const uint8_t* doGetData(uint32_t count) override {
    if (count == 0 || count > kMaxRead || size() - position_ < count) return nullptr;
    buffer_.resize(count);
    return doRead(count, buffer_.data()) == static_cast<int32_t>(count) ? buffer_.data() : nullptr;
  }
  bool open(bool) override { return true; }
  void close() override {}

 private:
  TDisk& disk_;
  int64_t position_ = 0;
  std::vector<uint8_t> buffer_;
};

}  // namespace

bool RawFileStartHolds(TDisk& disk, int64_t offset, const std::string& mime) {
  // One set of analysers serves every check; they keep state between calls.
  static std::mutex lock;
  static std::vector<std::unique_ptr<TStreamAnalyser>> analysers;
  std::lock_guard<std::mutex> guard(lock);
  if (analysers.empty()) {
    const std::string signatureFile = GetResourceFilePath("dezud", "dat", "");
    for (const TStreamAnalyserRow& row : StreamAnalyserTable())
      if (row.make) analysers.push_back(row.make(nullptr, signatureFile));
  }
  if (auto* cached = dynamic_cast<TCachedDisk*>(&disk)) cached->invalidate();
  TPlainDiskDataStream plain(disk);
  TComfortDataStream stream(plain);
  for (const auto& a : analysers) {
    bool reports = false;
    for (const auto& m : a->mimeEntries()) reports = reports || m->mime == mime;
    if (!reports) continue;
    TAnalyseResult result;
    if (stream.seek(offset, TSeekOrigin::soBeginning) != offset) return false;
    stream.setLittleEndian(true);
    if (a->detect(stream, result) && result.mime == mime && result.start == offset) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Registration

namespace raw {
void registerFS() {
  LogFmt(TLogLevel::DEBUG, "raw: registerFS");
  RegisterAnalyserClass(fsRaw, [](TRecovery* engine) -> std::unique_ptr<TAbstractAnalyser> {
    return std::make_unique<TRawAnalyser>(engine);
  });
}
}  // namespace raw

}  // namespace vantrel
