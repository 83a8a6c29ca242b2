#include "rawscan/analysers/rtfstreamanalyser.h"

#include <algorithm>
#include <vector>

#include "foundation/logger.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

const std::string kStart("{\\rtf", 5);
constexpr uint32_t kChunk = 65536;

}  // namespace

TRTFStreamAnalyser::TRTFStreamAnalyser() : TStreamAnalyser("TRTFStreamAnalyser") {
  AddMime("document/rtf", "rtf", "ico_word", "RTF text");
}

void TRTFStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, kStart, 0);
}

bool TRTFStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  uint8_t head[5];
  if (s < 0 || !streamreads::readAt(stream, s, head, 5) || std::string(head, head + 5) != kStart) return false;
  int64_t depth = 1;
  bool escaped = false;
  int64_t end = 0;
  std::vector<uint8_t> chunk(kChunk);
  // Text that runs past the largest file or the disk without closing is not
  // taken for RTF, as a zero byte would not be.
  for (int64_t at = s + 5; end == 0;) {
    if (at - s >= maxStreamSize) return false;
    const auto n = static_cast<uint32_t>(std::min<int64_t>({kChunk, stream.size() - at, maxStreamSize - (at - s)}));
    if (n == 0 || !streamreads::readAt(stream, at, chunk.data(), n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t c = chunk[i];
      if (c == 0 || c >= 0x80) return false;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        end = at + i;
        break;
      }
    }
    at += n;
  }
  // Writers end the text with a line end after the closing brace: it belongs to the file.
  uint8_t tail[2];
  const int64_t after = end + 1;
  const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(2, stream.size() - after));
  if (n > 0 && streamreads::readAt(stream, after, tail, n)) {
    if (tail[0] == '\n')
      end += 1;
    else if (tail[0] == '\r')
      end += n == 2 && tail[1] == '\n' ? 2 : 1;
  }
  result.mime = "document/rtf";
  result.start = s;
  result.stop = end;
  result.openEnd = false;
  result.analyser = this;
  log(TLogLevel::DEBUG, "mimeType: document/rtf");
  return true;
}

}  // namespace vantrel
