#include "rawscan/analysers/crwstreamanalyser.h"

#include <algorithm>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "rawscan/analysers/metadatatrailers.h"
#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

TCRWStreamAnalyser::TCRWStreamAnalyser() : TStreamAnalyser("TCRWStreamAnalyser") {
  AddMime("image/crw", "crw", "ico_bmp", "Canon RAW");
}

void TCRWStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, std::vector<std::string>{"II", "HEAPCCDR"}, std::vector<int32_t>{0, 6});
  matcher.AddSignature(index, std::vector<std::string>{"MM", "HEAPCCDR"}, std::vector<int32_t>{0, 6});
}

bool TCRWStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  if (s < 0) return false;
  const uint16_t mark = stream.readWord();
  if (mark != 0x4949 && mark != 0x4D4D) return false;
  stream.readDWord();
  if (!stream.matchString("HEAPCCDR")) return false;
  LogText(TLogLevel::DEBUG, "CRW found");
  result.mime = "image/crw";
  result.start = s;
  result.openEnd = true;
  result.analyser = this;
  result.stop = 0;
  return true;
}

bool TCRWStreamAnalyser::finishResult(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t start = result.start;
  if (stream.seek(start, TSeekOrigin::soBeginning) != start) return false;
  uint8_t mark[2];
  if (stream.Read(2, mark) != 2) return false;
  bool little;
  if (mark[0] == 'I' && mark[1] == 'I')
    little = true;
  else if (mark[0] == 'M' && mark[1] == 'M')
    little = false;
  else
    return false;
  stream.setLittleEndian(little);
  const int64_t h = stream.readDWord();
  const int64_t bound = result.stop + 1;
  std::vector<uint8_t> window(static_cast<size_t>(kWindow));
  bool found = false;
  int64_t c = h;
  for (;;) {
    if (start + c > result.stop) break;
    if (stream.seek(start + c, TSeekOrigin::soBeginning) != start + c) break;
    // The disk's last window is cut at its end: a read past it is an error.
    const int64_t want = std::min(kWindow, stream.size() - (start + c));
    if (want < 4) break;
    const int32_t got = stream.Read(static_cast<uint32_t>(want), window.data());
    if (got < 4) break;
    // Every position whose 4 bytes lie inside the window.
    for (int32_t i = 0; i + 4 <= got && !found; ++i, ++c) {
      const uint8_t* b = window.data() + i;
      const uint32_t v = little ? Get32(b) : GetBe32(b);
      const int64_t t = h + v;
      if (!(c - kWindow < t && t < c - 4)) continue;
      stream.push();
      if (stream.seek(start + t, TSeekOrigin::soBeginning) == start + t) {
        const uint16_t k = stream.readWord();
        // Only the low 8 bits of the entry count take part.
        if ((k % 256) * 10 + t + 2 == c) {
          LogText(TLogLevel::DEBUG, "CIFF struc found");
          result.stop = start + c + 3;
          found = true;
          stream.pop();
          break;
        }
      }
      stream.pop();
    }
    // A short window is the disk's last: nothing follows it, and stepping
    // back over its tail would read it again and again.
    if (found || got < kWindow) break;
    // The next window overlaps this one's tail.
    c -= 4;
  }
  // Canon's recipe data that Digital Photo Professional appends is the file's last part.
  if (found) result.stop = metadatatrailers::endOfTrailers(stream, start, result.stop + 1, bound) - 1;
  stream.setLittleEndian(true);
  return found;
}

}  // namespace vantrel
