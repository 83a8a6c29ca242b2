// Windows and OS/2 bitmaps with any documented information header (12, 16,
// 40, 52, 56, 64, 108 or 124 bytes). The file size of the file header ends
// the file when it agrees with the pixel data the header describes; the end is
// only claimed (the pixel bytes prove nothing), so a confirmed start of
// another file inside it still ends it there. Without an agreeing size the
// pixel data give a minimum end.
#pragma once

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TBMPStreamAnalyser : public TStreamAnalyser {
 public:
  TBMPStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;
};

}  // namespace vantrel
