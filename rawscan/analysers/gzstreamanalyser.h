// gzip files: a member header whose flags and operating-system byte are
// plausible. A gzip file carries no length of its own: its deflate data are
// walked to their end (every block, code and distance checked, the output
// counted but not produced), and the 8-byte trailer closes the member when
// its length of the inflated data agrees with the count. Its CRC-32 is not
// checked: that would need the output. Members that follow one another make
// one file. Data that do not walk to an end leave the end open: the file
// runs to the next file start (or the disk's end).
#pragma once

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TGZStreamAnalyser : public TStreamAnalyser {
 public:
  TGZStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

 private:
  // The position after the header of the member at start, or -1.
  int64_t headerEnd(TComfortDataStream& stream, int64_t start);
  // The position after the trailer of the member whose deflate data begin at
  // position, or -1 when they do not walk to an end or the trailer disagrees.
  int64_t memberEnd(TComfortDataStream& stream, int64_t position, int64_t limit);
};

}  // namespace vantrel
