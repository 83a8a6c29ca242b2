// Ogg bitstreams, followed page by page from the first "OggS": every page's
// CRC is checked, and the walk stops at the first page that fails it (a cut),
// unless the page continues its stream and the sound page behind it does too,
// or once every logical stream begun has ended. An end reached with every
// stream closed is exact; otherwise the file runs on to the next detected start.
#pragma once

#include <cstdint>
#include <vector>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TOGGStreamAnalyser : public TStreamAnalyser {
 public:
  TOGGStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

  int32_t pageCount = 0;
  uint8_t lastHeaderType = 0;

 private:
  enum class TPage { none, sound, badSum };
  // The page at position: none when it is no whole page, badSum when only its
  // CRC fails; its length in pageLength, its type, serial and sequence number
  // in lastHeaderType, serial_ and sequence_.
  TPage readOggPage(TComfortDataStream& stream, int64_t position, int64_t& pageLength);
  // Whether the page just read, whose CRC fails, is its stream's next page
  // and the page behind it, sound, the one after: one page damaged inside
  // the stream (a tag editor that left the checksum stale), no cut.
  bool damagedPageContinues(TComfortDataStream& stream, int64_t next, uint32_t expectedSequence);

  std::vector<uint8_t> page_;
  uint32_t serial_ = 0;
  uint32_t sequence_ = 0;
};

}  // namespace vantrel
