#include "rawscan/analysers/jpegstreamanalyser.h"

#include <algorithm>

#include "foundation/logger.h"
#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

// Segments one picture's header may have before its scan data; damaged data
// that keeps looking like segments ends the walk here.
constexpr int kMaxSegments = 65536;

const std::string kSOIAndMarker("\xFF\xD8\xFF", 3);
const std::string kEOI("\xFF\xD9", 2);

}  // namespace

TJPEGStreamAnalyser::TJPEGStreamAnalyser() : TStreamAnalyser("TJPEGStreamAnalyser") {
  AddMime("image/jpeg", "jpg", "ico_photoicon", "JPEG image");
  AddMime("image/mpo", "mpo", "ico_photoicon", "Fuji stereo image");
}

void TJPEGStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, kSOIAndMarker, 0);
}

bool TJPEGStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t p = stream.position();
  if (p < 0 || !stream.matchString(kSOIAndMarker)) return false;
  result.mime = "image/jpeg";
  result.start = p;
  result.openEnd = true;
  result.analyser = this;
  return true;
}

bool TJPEGStreamAnalyser::finishResult(TComfortDataStream& stream, TAnalyseResult& result) {
  if (stream.seek(result.start + 2, TSeekOrigin::soBeginning) != result.start + 2) return false;
  // The next file's start (or the disk's end) bounds every search: the bytes
  // from there on are another file's, whatever markers they hold.
  const int64_t bound = result.stop > result.start ? result.stop + 1 : stream.size();
  auto within = [&](int64_t limit) { return std::max<int64_t>(0, std::min(limit, bound - stream.position())); };
  stream.setLittleEndian(false);
  bool mpo = false;
  int64_t sosPos = 0;
  bool walking = true;
  while (walking) {
    // The marker segments up to the scan data.
    for (int n = 0; n < kMaxSegments; ++n) {
      const int64_t at = stream.position();
      const uint32_t v = stream.readDWord();
      if ((v >> 24) != 0xFF) break;
      if (((v >> 16) & 0xFF) == 0xDA) {
        sosPos = at;
        logFmt(TLogLevel::DEBUG, "SOS marker found at %d", sosPos);
        break;
      }
      const uint32_t length = v & 0xFFFF;
      if (length == 0) break;
      // A length below 2 would step back into the marker: damaged data.
      if (length < 2 || stream.seek(static_cast<int64_t>(length) - 2, TSeekOrigin::soCurrent) < 0) break;
    }
    walking = false;
    if (sosPos == 0) break;
    if (!stream.searchForward(kEOI, within(kEOISearchLimit))) {
      logFmt(TLogLevel::WARNING, "EOI marker not found, wrong JPEG format, exiting");
      break;
    }
    const int64_t e = stream.position();
    logFmt(TLogLevel::DEBUG, "EOI marker found at %d", e);
    result.stop = e + 1;
    if (mpo) {
      result.mime = "image/mpo";
      break;
    }
    if (stream.seek(e + 2, TSeekOrigin::soBeginning) != e + 2) break;
    if (!stream.searchForward(kSOIAndMarker, within(kSecondPictureLimit))) break;
    const int64_t q = stream.position();
    if (q % 512 == 0) break;
    mpo = true;
    logFmt(TLogLevel::DEBUG, "MPO 3D jpeg file start found at %d", q);
    if (stream.seek(q + 2, TSeekOrigin::soBeginning) != q + 2) break;
    walking = true;
  }
  stream.setLittleEndian(true);
  return false;
}

}  // namespace vantrel
