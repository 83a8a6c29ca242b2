#include "rawscan/analysers/icostreamanalyser.h"

#include <algorithm>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

// Whether an icon's image starts at position: a PNG signature or the size of
// a bitmap information header. Zero-rich data (dark 16-bit pixels, palette
// indices 0 and 1) reads as an icon directory often enough; its "images" do
// not start so.
bool isIconImage(TComfortDataStream& stream, int64_t position) {
  uint8_t b[8];
  if (!streamreads::readAt(stream, position, b, sizeof b)) return false;
  if (std::memcmp(b, "\x89PNG\r\n\x1A\n", 8) == 0) return true;
  const uint32_t header = Get32(b);
  return header == 12 || header == 16 || header == 40 || header == 52 || header == 56 || header == 64 ||
         header == 108 || header == 124;
}

}  // namespace

TICOStreamAnalyser::TICOStreamAnalyser() : TStreamAnalyser("TICOStreamAnalyser") {
  AddMime("image/ico", "ico", "ico_image", "ICO icon");
  AddMime("image/cur", "cur", "ico_image", "ICO cursor");
}

void TICOStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, std::string("\x00\x00\x01\x00", 4), 0);
  matcher.AddSignature(index, std::string("\x00\x00\x02\x00", 4), 0);
}

bool TICOStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  stream.setLittleEndian(true);
  start_ = stream.position();
  if (start_ < 0) return false;
  const uint16_t reserved = stream.readWord();
  resourceType_ = stream.readWord();
  const uint16_t count = stream.readWord();
  if ((reserved != 0 && reserved != 255) || (resourceType_ != 1 && resourceType_ != 2) || count == 0) return false;
  logFmt(TLogLevel::DEBUG, "ICO found, ImgCount=%d", count);
  largestEnd_ = 0;
  int64_t lastImage = 0;
  uint32_t lastSize = 0;
  for (uint16_t i = 0; i < count; ++i) {
    stream.readByte();
    stream.readByte();
    stream.readByte();
    if (stream.readByte() != 0) return false;
    const uint16_t planes = stream.readWord();
    // A cursor keeps its hotspot in this field.
    if (resourceType_ == 1 && planes > 1) return false;
    stream.readWord();
    const uint32_t size = stream.readDWord();
    const uint32_t offset = stream.readDWord();
    if (static_cast<int64_t>(offset) + size > largestEnd_) {
      largestEnd_ = static_cast<int64_t>(offset) + size;
      lastImage = offset;
      lastSize = size;
    }
  }
  // No image at all (every entry empty) gives no end to report.
  if (largestEnd_ <= 0 || largestEnd_ > kMaxIconSize) return false;
  // The image that gives the end has to be there.
  if (lastSize == 0 || !isIconImage(stream, start_ + lastImage)) {
    logFmt(TLogLevel::DEBUG, "ICO at %d: no image at offset %d", start_, lastImage);
    return false;
  }
  endOffset_ = start_ + largestEnd_;
  if (stream.seek(endOffset_, TSeekOrigin::soBeginning) != endOffset_) return false;
  result.mime = resourceType_ == 1 ? "image/ico" : "image/cur";
  result.start = start_;
  result.stop = endOffset_ - 1;
  result.openEnd = false;
  result.analyser = this;
  return true;
}

}  // namespace vantrel
