// RTF text: the braces are balanced from the opening "{\rtf" to the brace
// that closes it. A backslash escapes the byte after it, so "\{" and "\}" do
// not count. Text RTF is 7-bit: a byte of 0x80 or above, or a zero byte,
// means the data is not RTF. Where a control word follows the balancing brace
// (a writer's stray brace), the text goes on to the last brace that balances.
#pragma once

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TRTFStreamAnalyser : public TStreamAnalyser {
 public:
  TRTFStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

 private:
  // Whether the text goes on after a brace that balanced, at the byte at.
  bool goesOn(TComfortDataStream& stream, int64_t at);
};

}  // namespace vantrel
