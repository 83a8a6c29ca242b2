// Ogg bitstreams, followed page by page from the first "OggS": every page's
// CRC is checked, and the walk stops at the first page that fails it (a cut)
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
  // The page at position when it is whole and its CRC holds; its length in pageLength.
  bool readOggPage(TComfortDataStream& stream, int64_t position, int64_t& pageLength);

  std::vector<uint8_t> page_;
  uint32_t serial_ = 0;
};

}  // namespace vantrel
