#include "rawscan/analysers/mxfstreamanalyser.h"

#include <string>

#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

const std::string kKeyStart("\x06\x0E\x2B\x34", 4);
const std::string kPartitionPack("\x02\x05\x01\x01\x0D\x01\x02", 7);
const std::string kFooterPack("\x02\x05\x01\x01\x0D\x01\x02\x01\x01\x04", 10);
constexpr int64_t kKeySize = 16;

}  // namespace

TMXFStreamAnalyser::TMXFStreamAnalyser() : TStreamAnalyser("TMXFStreamAnalyser") {
  AddMime("video/mxf", "mxf", "ico_video", "MXF format generic container");
}

void TMXFStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, kKeyStart + kPartitionPack, 0);
}

TMXFStreamAnalyser::Step TMXFStreamAnalyser::tripletStep(TComfortDataStream& stream) {
  const int64_t p = stream.position();
  std::string key;
  // At the disk's end (or in its last, partial block) there is no next key
  // to read: the walk ends there, no read error.
  if (stream.size() - p >= static_cast<int64_t>(kKeySize)) stream.readString(static_cast<uint16_t>(kKeySize), key);
  if (key.size() != kKeySize || key.compare(0, 4, kKeyStart) != 0) {
    if (tripletCount > 0) log(TLogLevel::DEBUG, "KeyStart fail (ofs " + std::to_string(p - startOffset) + ")");
    return Step::end;
  }
  if (tripletCount == 0) {
    if (key.compare(4, 7, kPartitionPack) != 0) return Step::end;
    log(TLogLevel::DEBUG, "Found MXF");
  } else if (key.compare(4, 10, kFooterPack) == 0 && (key[14] == 2 || key[14] == 4) && key[15] == 0) {
    log(TLogLevel::DEBUG, "Found Footer");
  }
  // The length, BER-coded: one byte below 0x80 is the length itself (short
  // form); 0x81..0x88 announce that many big-endian length bytes.
  if (stream.size() - stream.position() < 1) return Step::end;
  const uint8_t first = stream.readByte();
  bool known = false;
  uint64_t length = 0;
  if (first < 0x80) {
    length = first;
    known = true;
  } else if (first > 0x80 && first <= 0x88) {
    if (stream.size() - stream.position() < (first & 0x7F)) return Step::end;
    for (int i = 0; i < (first & 0x7F); ++i) length = length << 8 | stream.readByte();
    if (length > 0xFFFFFFFFu) return Step::refuse;
    known = length != 0xFFFFFFFFu;
  }
  if (!known) {
    log(TLogLevel::DEBUG, "Size parsing fail (ofs " + std::to_string(p - startOffset) + ")");
    return Step::end;
  }
  const int64_t target = stream.position() + static_cast<int64_t>(length);
  if (stream.seek(static_cast<int64_t>(length), TSeekOrigin::soCurrent) != target) {
    log(TLogLevel::DEBUG, "Seek fail (size " + std::to_string(length) + ")");
    return Step::end;
  }
  endOffset = target;
  return Step::ok;
}

bool TMXFStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  if (s < 0) return false;
  startOffset = s;
  endOffset = s;
  tripletCount = 0;
  stream.setLittleEndian(false);
  Step step;
  int64_t lastTriplet = s;
  for (int64_t at = s; (step = tripletStep(stream)) == Step::ok; at = stream.position()) {
    lastTriplet = at;
    ++tripletCount;
  }
  stream.setLittleEndian(true);
  if (step == Step::refuse || tripletCount == 0) return false;
  log(TLogLevel::DEBUG, "DONE!");
  result.mime = "video/mxf";
  result.start = s;
  result.stop = endOffset - 1;
  result.openEnd = false;
  // The last triplet's length is taken on its word alone (no key follows to
  // confirm it): a file written over the tail may begin inside it, after its
  // key. The key itself is the walk's: a footer or index pack that begins on
  // a sector boundary starts no file of its own.
  if (lastTriplet > s) result.claimedFrom = lastTriplet + kKeySize;
  result.analyser = this;
  return true;
}

}  // namespace vantrel
