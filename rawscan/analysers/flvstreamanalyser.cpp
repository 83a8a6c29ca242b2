#include "rawscan/analysers/flvstreamanalyser.h"

#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {
uint32_t read24(TComfortDataStream& stream) {
  const uint32_t a = stream.readByte();
  const uint32_t b = stream.readByte();
  return a << 16 | b << 8 | stream.readByte();
}
}  // namespace

TFLVStreamAnalyser::TFLVStreamAnalyser() : TStreamAnalyser("TFLVStreamAnalyser") {
  AddMime("video/x-flv", "flv", "ico_video", "Flash video");
}

void TFLVStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, "FLV", 0);
}

bool TFLVStreamAnalyser::tagStep(TComfortDataStream& stream) {
  const uint8_t type = stream.readByte();
  if (type != 8 && type != 9 && type != 18) return false;
  const uint32_t z = read24(stream);
  stream.readDWord();
  if (read24(stream) != 0) return false;
  const int64_t target = stream.position() + z;
  if (target + 4 > stream.size()) {
    // A whole tag header whose data runs past the disk's end: the disk holds
    // the file up to its end (an image of no whole number of blocks, or one
    // cut short), not just up to the tag before.
    if (lastTagEnd != 0) {
      lastTagData = target - z;
      lastTagEnd = target + 4 - 1;
    }
    return false;
  }
  if (stream.seek(z, TSeekOrigin::soCurrent) != target) return false;
  uint8_t b[4];
  if (stream.Read(4, b) != 4) return false;
  const uint32_t previous = static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  if (previous != z + 11) return false;
  lastTagEnd = stream.position() - 1;
  return true;
}

bool TFLVStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  lastTagEnd = 0;
  lastTagData = 0;
  if (s < 0 || !stream.matchString("FLV")) return false;
  const uint8_t version = stream.readByte();
  const uint8_t flags = stream.readByte();
  if (version > 10 || flags > 8) return false;
  stream.setLittleEndian(false);
  const int64_t headerEnd = s + stream.readDWord();
  if (stream.seek(headerEnd, TSeekOrigin::soBeginning) == headerEnd) {
    stream.readDWord();
    while (tagStep(stream)) {
    }
  }
  result.mime = "video/x-flv";
  result.start = s;
  result.analyser = this;
  if (lastTagEnd != 0) {
    result.stop = lastTagEnd;
    result.openEnd = false;
    // A tag taken on its header's word alone only claims its bytes.
    if (lastTagData > s) result.claimedFrom = lastTagData;
  } else {
    result.stop = 0;
    result.openEnd = true;
  }
  log(TLogLevel::DEBUG, "mimeType: video/x-flv");
  stream.setLittleEndian(true);
  return true;
}

}  // namespace vantrel
