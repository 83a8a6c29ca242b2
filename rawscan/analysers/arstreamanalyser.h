// Unix "ar" archives (static libraries, Debian packages and plain archives,
// told apart by their first member). The members are walked header by
// header; the archive ends after the last member whose header is whole.
#pragma once

#include <cstdint>
#include <string>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TARStreamAnalyser : public TStreamAnalyser {
 public:
  TARStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

  // Scratch state of the last detection.
  int64_t lastMemberEnd = 0;  // last byte of the last complete member; 0 = none
  int64_t lastMemberData = 0;  // first data byte of the last complete member
  uint32_t memberCount = 0;
  std::string currentMime;

 private:
  bool memberStep(TComfortDataStream& stream, int64_t archiveStart);
};

}  // namespace vantrel
