// The contract of every file-format analyser of the raw signature scan: the
// MIME types it reports, the start signatures that make the raw analyser try
// it, detect (does a file of the format start here, and where does it end)
// and finishResult (the exact end, just before the file is listed), and the
// result record that travels between them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/datamanagerobject.h"

namespace vantrel {

class TComfortDataStream;
class TSigMatcher;
class TStreamAnalyser;

// One MIME type an analyser can report.
class TMimeEntry : public TBaseObject {
 public:
  TMimeEntry(std::string mime, std::string ext, std::string icon, std::string descr);
  std::string mime;   // major type, "/", minor type
  std::string ext;    // extension without the dot
  std::string icon;   // key of the type's icon image
  std::string descr;  // shown to the user
};

class TAnalyseResult : public TDataManagerObject {
 public:
  // The longest MIME text a stored result may carry.
  static constexpr int32_t kMaxStoredMime = 256;

  TAnalyseResult() : TDataManagerObject("TAnalyseResult") {}
  static std::unique_ptr<TDataManagerObject> CreateFromStream(TBaseObject* owner);

  // 0 when stop < start, else stop - start + 1.
  int64_t getLength() const { return stop < start ? 0 : stop - start + 1; }
  void setLength(int64_t n) { stop = start + n - 1; }
  // Empty, 0 and false; the analyser link is dropped.
  void clear();
  // A file of type mime found at start by analyser: its last byte is end
  // when end > 0, otherwise the end is open (not known yet).
  void found(std::string type, int64_t first, int64_t end, TStreamAnalyser* by) {
    mime = std::move(type);
    start = first;
    analyser = by;
    stop = end > 0 ? end : 0;
    openEnd = end <= 0;
    claimedEnd = false;
    claimedFrom = 0;
  }

  // mime (persisted text, padded), start, stop, end kind (uint32: 0 closed,
  // 0xFFFFFFFF open, 1 claimed).
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  // A stored MIME text longer than kMaxStoredMime gives an empty result and reads nothing more.
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  // Counts the padding of the MIME text, as written.
  int64_t GetStreamSize() override;
  bool IsEqual(const TDataManagerObject& other) const override;

  std::string mime;
  int64_t start = 0;
  int64_t stop = 0;  // last byte, inclusive; 0 = not known yet
  bool openEnd = false;  // stop is only a lower bound
  // stop is stated by the file's header, not walked: the bytes up to it are
  // unchecked, so a confirmed start of another file inside them ends this one there.
  bool claimedEnd = false;
  // When above start: the bytes from here to stop were taken on the word of
  // the last structure before them (a frame whose length nothing behind it
  // confirms). Only they are looked at again for starts, and a confirmed
  // start among them ends this file there. Not stored with the scan state.
  int64_t claimedFrom = 0;
  // The start rests on a signature too short to tell a file from chance
  // bytes and on no structure behind it: it may neither cut another file nor
  // stand inside one.
  bool weakStart = false;
  TStreamAnalyser* analyser = nullptr;  // not owned, not stored
};

class TStreamAnalyser : public TDataManagerObject {
 public:
  static constexpr int64_t kDefaultMaxStreamSize = 2147483647;
  // Bounds of the stored form, checked when it is read back.
  static constexpr uint32_t kMaxStoredEntries = 4096;
  static constexpr uint32_t kMaxStoredText = 4096;

  ~TStreamAnalyser() override;

  // Does a file of the format start at the stream's position? On true,
  // mime, start, stop and openEnd of result are set.
  virtual bool detect(TComfortDataStream& stream, TAnalyseResult& result) = 0;
  // May move stop to the real end; the result is not used.
  virtual bool finishResult(TComfortDataStream& stream, TAnalyseResult& result) { return true; }
  // Registers the start signatures under index (the analyser's candidate bit).
  virtual void registerSignatures(TSigMatcher& matcher, uint8_t index) {}

  void AddMime(const std::string& mime, const std::string& ext, const std::string& icon, const std::string& descr);
  // "<class> [ <mime> <mime> ]".
  std::string describe() const;
  // The INFO lines of the scan-begin listing.
  void dump() const;

  const std::vector<std::unique_ptr<TMimeEntry>>& mimeEntries() const { return entries_; }

  // Little-endian: max stream size (int64), options (int64), entry count
  // (uint32), then per entry mime, ext, icon, descr as uint32 length + bytes.
  void WriteToStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  // Counts and lengths are checked against the stream and the bounds above;
  // a bad record raises EScanStoreError and leaves the analyser as it was.
  void ReadFromStream(uint32_t list, uint32_t index, TStream& stream, TCustomScanDataManager* dataManager) override;
  int64_t GetStreamSize() override;

  int64_t maxStreamSize = kDefaultMaxStreamSize;
  int64_t options = 0;

 protected:
  explicit TStreamAnalyser(const char* className);

  // The last byte of a file of size bytes at start, or 0 (no end) for a size
  // of 0 or less or beyond maxStreamSize: an end the scan may skip to that lies
  // beyond its largest file is damage and would hide the files behind it.
  int64_t endWithin(int64_t start, int64_t size) const {
    return size > 0 && size <= maxStreamSize ? start + size - 1 : 0;
  }

 private:
  std::vector<std::unique_ptr<TMimeEntry>> entries_;
};

}  // namespace vantrel
