// LHA archives: member headers of levels 0 to 3 walked one after another to
// the zero byte that ends the archive. The header length is the level's own
// field (level 0 and 1: the first byte plus the two bytes of size and
// checksum; level 2: the 16-bit total, two bytes more from OS-9/68k's LHA,
// which leaves out the length field itself; level 3: the 32-bit total at 24).
#pragma once

#include <cstdint>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TLHAStreamAnalyser : public TStreamAnalyser {
 public:
  TLHAStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

  // The byte count of the member whose header starts at position, header and
  // packed data; 0 when no member header is there. headerLength, when given,
  // receives the header's share.
  static int64_t memberLength(TComfortDataStream& stream, int64_t position, int64_t* headerLength = nullptr);
};

}  // namespace vantrel
