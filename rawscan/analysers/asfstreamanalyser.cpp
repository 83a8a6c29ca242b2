#include "rawscan/analysers/asfstreamanalyser.h"

#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

// Identifiers as stored: the first three groups little-endian.
const std::string kHeader("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
const std::string kAltHeader("\xD1\x29\xE2\xD6\xDA\x35\xD1\x11\x90\x34\x00\xA0\xC9\x03\x49\xBE", 16);
const std::string kData("\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
const std::string kIndexes[] = {
    std::string("\x90\x08\x00\x33\xB1\xE5\xCF\x11\x89\xF4\x00\xA0\xC9\x03\x49\xCB", 16),  // simple index
    std::string("\xD3\x29\xE2\xD6\xDA\x35\xD1\x11\x90\x34\x00\xA0\xC9\x03\x49\xBE", 16),  // index
    std::string("\xF8\x03\xB1\xFE\xAD\x12\x64\x4C\x84\x0F\x2A\x1D\x2F\x7A\xD4\x8C", 16),  // media object index
    std::string("\xD0\x3F\xB7\x3C\x4A\x0C\x03\x48\x95\x3D\xED\xF7\xB6\x22\x8F\x0C", 16),  // timecode index
};

}  // namespace

TASFStreamAnalyser::TASFStreamAnalyser() : TStreamAnalyser("TASFStreamAnalyser") {
  AddMime("video/x-ms-asf", "asf", "ico_audio", "Microsoft ASF streaming container format");
}

void TASFStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, kHeader, 0);
  matcher.AddSignature(index, kAltHeader, 0);
}

bool TASFStreamAnalyser::objectStep(TComfortDataStream& stream, const std::string& required) {
  std::string id;
  stream.readString(16, id);
  if (id.size() != 16) return false;
  guid = id;
  uint8_t b[8];
  if (stream.Read(8, b) != 8) return false;
  uint64_t size = 0;
  for (int i = 7; i >= 0; --i) size = size << 8 | b[i];
  if (size <= kObjectHeader || size >= kMaxObject) return false;
  if (!required.empty() && id != required) return false;
  objectSize = size;
  const auto rest = static_cast<int64_t>(size - kObjectHeader);
  const int64_t target = stream.position() + rest;
  return stream.seek(rest, TSeekOrigin::soCurrent) == target;
}

bool TASFStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  if (s < 0) return false;
  std::string id;
  stream.readString(16, id);
  if (id == kHeader)
    kind = 1;
  else if (id == kAltHeader)
    kind = 2;
  else
    return false;
  stream.seek(s, TSeekOrigin::soBeginning);
  stream.setLittleEndian(true);
  if (!objectStep(stream, {})) return false;
  const int64_t dataAt = stream.position();
  if (!objectStep(stream, kData)) {
    // A data object that runs past the disk's end: a file cut by the end of
    // the image, whose packets run up to it.
    uint8_t b[8];
    if (guid != kData || stream.seek(dataAt + 16, TSeekOrigin::soBeginning) != dataAt + 16 || stream.Read(8, b) != 8)
      return false;
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | b[i];
    if (size <= kDataObjectFields || size >= kMaxObject || dataAt + static_cast<int64_t>(size) <= stream.size())
      return false;
    result.mime = "video/x-ms-asf";
    result.start = s;
    result.stop = 0;
    result.openEnd = true;
    result.analyser = this;
    return true;
  }
  // A data object no larger than its own fields (identifier, size, file
  // identifier, packet count, reserved) holds no packets by its size: the
  // writer could not go back to fill it in (ffmpeg writing to a pipe, a cut
  // live capture), and the packets run on behind it.
  const bool sizesLeftOpen = objectSize <= kDataObjectFields;
  int64_t p;
  for (;;) {
    p = stream.position();
    if (!objectStep(stream, {})) break;
    bool index = false;
    for (const std::string& k : kIndexes) index = index || guid == k;
    if (!index) break;
  }
  result.mime = "video/x-ms-asf";
  result.start = s;
  result.stop = p - 1;
  result.openEnd = sizesLeftOpen;
  // The packets are named by the data object's size, not walked: in a file
  // cut short the size runs over whatever was written behind it, and a file
  // found starting among them ends this one there. The header before them
  // was walked (the pictures it may hold start no file).
  if (!sizesLeftOpen) result.claimedFrom = dataAt + static_cast<int64_t>(kDataObjectFields);
  result.analyser = this;
  return true;
}

}  // namespace vantrel
