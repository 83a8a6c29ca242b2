// Flash video (FLV) files, sized by their tag chain: each tag is followed by a
// previous-tag size that must match it.
#pragma once

#include <cstdint>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TFLVStreamAnalyser : public TStreamAnalyser {
 public:
  TFLVStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

  int64_t lastTagEnd = 0;  // 0: no complete tag
  // Where the data of a last tag that runs past the disk's end begins; 0: none.
  int64_t lastTagData = 0;

 private:
  bool tagStep(TComfortDataStream& stream);
};

}  // namespace vantrel
