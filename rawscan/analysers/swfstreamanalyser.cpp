#include "rawscan/analysers/swfstreamanalyser.h"

#include "foundation/bytes.h"
#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

TSWFStreamAnalyser::TSWFStreamAnalyser() : TStreamAnalyser("TSWFStreamAnalyser") {
  AddMime("video/x-swf", "swf", "ico_photoicon", "Flash file");
}

void TSWFStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, "FWS", 0);
  matcher.AddSignature(index, "CWS", 0);
}

bool TSWFStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  uint8_t b[8];
  if (s < 0 || stream.Read(8, b) != 8) return false;
  if ((b[0] != 'F' && b[0] != 'C') || b[1] != 'W' || b[2] != 'S' || b[3] > kMaxVersion) return false;
  const uint32_t length = Get32(b + 4);
  // Shorter than its own header: no file.
  if (length < kHeaderSize) return false;
  // A compressed file is one zlib stream after the header: its two header
  // bytes (deflate, a window of at most 32 KiB, no preset dictionary, the
  // check that makes them a multiple of 31). Without them "CWS" and a
  // version byte turn up in random bytes every few hundred megabytes, and
  // such a file, open at its end, ran to the end of the disk.
  if (b[0] == 'C') {
    uint8_t z[2];
    if (stream.Read(2, z) != 2) return false;
    if ((z[0] & 0x0F) != 8 || (z[0] >> 4) > 7 || (z[1] & 0x20) != 0 || (z[0] * 256 + z[1]) % 31 != 0) return false;
  }
  result.mime = "video/x-swf";
  result.start = s;
  result.analyser = this;
  if (b[0] == 'F') {
    result.stop = s + length - 1;
    result.openEnd = false;
  } else {
    result.stop = 0;
    result.openEnd = true;
  }
  log(TLogLevel::DEBUG, "mimeType: video/x-swf");
  return true;
}

}  // namespace vantrel
