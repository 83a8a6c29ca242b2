#include "rawscan/analysers/rtfstreamanalyser.h"

#include <algorithm>
#include <cstring>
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

bool TRTFStreamAnalyser::goesOn(TComfortDataStream& stream, int64_t at) {
  // Word now and then writes one closing brace too many inside a document,
  // which balances the outer group early: the document goes on where a
  // control word, a group opening with one or a further closing brace
  // follows the brace (writers
  // break lines anywhere, so line ends may stand between them), unless
  // another RTF starts there.
  uint8_t b[16];
  const auto n = static_cast<uint32_t>(std::min<int64_t>(sizeof b, stream.size() - at));
  if (n == 0 || !streamreads::readAt(stream, at, b, n)) return false;
  const auto lineEnds = [&](uint32_t i) {
    while (i < n && (b[i] == '\r' || b[i] == '\n')) ++i;
    return i;
  };
  const uint32_t i = lineEnds(0);
  if (i < n && (b[i] == '\\' || b[i] == '}')) return true;
  if (i >= n || b[i] != '{') return false;
  if (n - i >= kStart.size() && std::memcmp(b + i, kStart.data(), kStart.size()) == 0) return false;
  const uint32_t k = lineEnds(i + 1);
  return k < n && b[k] == '\\';
}

bool TRTFStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  uint8_t head[5];
  if (s < 0 || !streamreads::readAt(stream, s, head, 5) || std::string(head, head + 5) != kStart) return false;
  int64_t depth = 1;
  bool escaped = false;
  int64_t end = 0;
  bool done = false;
  std::vector<uint8_t> chunk(kChunk);
  // Text that runs past the largest file or the disk without closing is not
  // taken for RTF, as a zero byte would not be; once a brace has balanced,
  // such a run on leaves the end at that brace.
  for (int64_t at = s + 5; !done;) {
    if (at - s >= maxStreamSize) break;
    const auto n = static_cast<uint32_t>(std::min<int64_t>({kChunk, stream.size() - at, maxStreamSize - (at - s)}));
    if (n == 0 || !streamreads::readAt(stream, at, chunk.data(), n)) break;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t c = chunk[i];
      if (c == 0 || c >= 0x80) {
        done = true;
        break;
      }
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth <= 0) {
        end = at + i;
        if (!goesOn(stream, end + 1)) {
          done = true;
          break;
        }
      }
    }
    at += n;
  }
  if (end == 0) return false;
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
