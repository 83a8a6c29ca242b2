#include "rawscan/analysers/iffstreamanalyser.h"

#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

TIFFStreamAnalyser::TIFFStreamAnalyser() : TStreamAnalyser("TIFFStreamAnalyser") {
  AddMime("application/x-aif", "aif", "ico_audio", "Interchange bitmap");
  AddMime("application/x-iff", "iff", "ico_audio", "Interchange bitmap");
}

void TIFFStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, "FORM", 0);
  matcher.AddSignature(index, "LIST", 0);
  matcher.AddSignature(index, "CAT ", 0);
}

bool TIFFStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t p = stream.position();
  char b[12];
  if (p < 0 || stream.Read(12, b) != 12) return false;
  chunkId.assign(b, 4);
  if (chunkId != "FORM" && chunkId != "LIST" && chunkId != "CAT ") return false;
  const int64_t size = static_cast<int64_t>(static_cast<uint8_t>(b[4])) << 24 | static_cast<uint8_t>(b[5]) << 16 |
                       static_cast<uint8_t>(b[6]) << 8 | static_cast<uint8_t>(b[7]);
  stream.setLittleEndian(true);
  formType.assign(b + 8, 4);
  // AIFF-C ("AIFC") is the same form with a compression type in its COMM
  // chunk; sox, ffmpeg and macOS write it for little-endian or packed sound.
  if (formType == "AIFF" || formType == "AIFC")
    result.mime = "application/x-aif";
  else if (formType == "ILBM")
    result.mime = "application/x-iff";
  else
    return false;
  result.start = p;
  result.analyser = this;
  // A size too small to hold even the form type was never filled in (ffmpeg
  // writing to a pipe leaves it 0): the file runs on to whatever follows.
  result.openEnd = size < 4;
  result.stop = result.openEnd ? 0 : p + size + 7;
  // The form's size is its header's word over chunks nothing walks (a RIFF
  // form's is taken alike): a file found among them, written where a file
  // system put other blocks than the rest of this one, ends it there.
  result.claimedEnd = !result.openEnd;
  return true;
}

}  // namespace vantrel
