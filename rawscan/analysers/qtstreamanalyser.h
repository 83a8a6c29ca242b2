// QuickTime and ISO base media files (MP4, 3GPP, Flash video in MP4 form,
// Motion JPEG 2000, JPEG 2000 still images): the top-level boxes are walked to
// make sure the data is a box sequence, and the major brand of the "ftyp" box
// names the type. The walk ends at the first bytes that are no box (or a new
// "ftyp", the next file): the end of the last whole box ends the file. That
// end is only claimed when the last box is media data, whose bytes the walk
// never sees, and any other last box but a walked JPEG 2000 codestream claims
// its own bytes (a file cut inside it must not hide the files written after
// the cut); a box that runs past the disk or to its end leaves it open, save a
// JPEG 2000 codestream box of size 0, which ends with its codestream.
#pragma once

#include <map>
#include <string>

#include "rawscan/streamanalyser.h"

namespace vantrel {

class TQTStreamAnalyser : public TStreamAnalyser {
 public:
  TQTStreamAnalyser();
  void registerSignatures(TSigMatcher& matcher, uint8_t index) override;
  bool detect(TComfortDataStream& stream, TAnalyseResult& result) override;

  bool boxFound = false;
  std::string lastBoxType;
  // The last box runs past the disk's end or, by a size of 0, to it.
  bool boxRunsOn = false;
  // The last box is the last of its file (a JPEG 2000 codestream of size 0).
  bool lastBoxEnds = false;
  // Where the last box's contents begin, and whether they were walked to an
  // end that matches its size (a JPEG 2000 codestream and its end marker).
  int64_t lastBoxData = 0;
  bool lastBoxChecked = false;
  std::string currentMime = "video/quicktime";
  // Four-character brand in lower case -> MIME type.
  std::map<std::string, std::string> brands;

 private:
  bool boxStep(TComfortDataStream& stream);
};

}  // namespace vantrel
