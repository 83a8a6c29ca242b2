// JPEG pictures and two-picture MPO stereo files. The start test is the SOI
// marker and the first byte of the next marker; the end stays open until the
// file is listed, when the marker segments are walked to the scan data and
// the end-of-image marker is searched for. A second picture right behind the
// first (not on a sector boundary) makes the file an MPO; so does an MP index
// (APP2 "MPF") whose pictures each start with an SOI marker, and its last
// picture's end is the file's, known at the start.
#pragma once

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TJPEGStreamAnalyser : public TStreamAnalyser {
 public:
  // The reach of the end-of-image search.
  static constexpr int64_t kEOISearchLimit = 52428800;
  // The reach of the search for a second picture behind the first.
  static constexpr int64_t kSecondPictureLimit = 256;

  TJPEGStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;
  // Always false; the result's stop (and type) are what changes.
  bool finishResult(TComfortDataStream& stream, TAnalyseResult& result) override;
};

}  // namespace vantrel
