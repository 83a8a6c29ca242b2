// RPM packages: the 96-byte lead, then the signature header, whose size tag
// gives the length of the header and payload that follow it (the header
// section starts on the next 8-byte boundary after the signature data). A
// damaged signature header leaves the package open-ended.
#pragma once

#include <cstdint>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TRPMStreamAnalyser : public TStreamAnalyser {
 public:
  // Index entries of a signature header beyond this are damage.
  static constexpr uint32_t kMaxIndexEntries = 100000;

  TRPMStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

  // The last byte worked out by the last detection; 0 = none.
  int64_t end = 0;
  // Where the bytes the size tag claims begin: the header section.
  int64_t claimedFrom = 0;

 private:
  void readSignatureHeader(TComfortDataStream& stream, int64_t packageStart);
};

}  // namespace vantrel
