#include "rawscan/analysers/gzstreamanalyser.h"

#include <algorithm>

#include "foundation/bytes.h"
#include "foundation/deflatewalk.h"
#include "foundation/logger.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagHeaderCrc = 0x02;
// The reach of the walk over a zero-terminated name or comment.
constexpr int64_t kMaxTextField = 65536;
constexpr int64_t kPiece = 65536;

// Steps over a zero-terminated field from position; false when no zero byte
// comes within the reach or the stream ends.
bool skipZeroTerminated(TComfortDataStream& stream, int64_t& position) {
  uint8_t buffer[512];
  for (int64_t walked = 0; walked < kMaxTextField; walked += sizeof buffer) {
    const int64_t left = stream.size() - position;
    if (left <= 0) return false;
    const auto n = static_cast<uint32_t>(std::min<int64_t>(left, sizeof buffer));
    if (!streamreads::readAt(stream, position, buffer, n)) return false;
    for (uint32_t i = 0; i < n; ++i)
      if (buffer[i] == 0) {
        position += i + 1;
        return true;
      }
    position += n;
  }
  return false;
}

}  // namespace

TGZStreamAnalyser::TGZStreamAnalyser() : TStreamAnalyser("TGZStreamAnalyser") {
  AddMime("application/x-gzip", "gz", "ico_zip", "GZIP archive");
}

void TGZStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, std::string("\x1F\x8B\x08", 3), 0);
}

int64_t TGZStreamAnalyser::headerEnd(TComfortDataStream& stream, int64_t s) {
  uint8_t h[10];
  if (s < 0 || !streamreads::readAt(stream, s, h, sizeof h)) return -1;
  if (h[0] != 0x1F || h[1] != 0x8B || h[2] != 0x08) return -1;
  const uint8_t flags = h[3];
  const uint8_t os = h[9];
  if (flags >= 32 || (os > 16 && os != 255)) return -1;
  int64_t position = s + sizeof h;
  if (flags & kFlagExtra) {
    uint8_t len[2];
    if (!streamreads::readAt(stream, position, len, 2)) return 0;
    position += 2 + Get16(len);
  }
  // Damage in the optional fields decides nothing: the header is known, its end is not.
  if ((flags & kFlagName) && !skipZeroTerminated(stream, position)) return 0;
  if ((flags & kFlagComment) && !skipZeroTerminated(stream, position)) return 0;
  if (flags & kFlagHeaderCrc) position += 2;
  return position;
}

int64_t TGZStreamAnalyser::memberEnd(TComfortDataStream& stream, int64_t position, int64_t limit) {
  const int64_t stop = std::min(stream.size(), limit);
  // Pieces that cross no 64 KiB boundary lie inside one line of the disk's
  // cache (or the scan's window) and are walked where they lie, uncopied.
  const deflate::TFetch fetch = [&](int64_t offset, uint32_t& count) -> const uint8_t* {
    const int64_t at = position + offset;
    const int64_t n = std::min(stop, (at / kPiece + 1) * kPiece) - at;
    if (n <= 0 || stream.seek(at, TSeekOrigin::soBeginning) != at) return nullptr;
    count = static_cast<uint32_t>(n);
    return stream.getData(count);
  };
  const deflate::TStreamEnd walked = deflate::walk(fetch);
  if (!walked.ended) return -1;
  const int64_t deflateEnd = position + walked.length;
  uint8_t trailer[8];
  if (deflateEnd > stop - 8 || !streamreads::readAt(stream, deflateEnd, trailer, 8)) return -1;
  if (Get32(trailer + 4) != static_cast<uint32_t>(walked.produced)) return -1;
  return deflateEnd + 8;
}

bool TGZStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  const int64_t data = headerEnd(stream, s);
  if (data < 0) return false;
  result.mime = "application/x-gzip";
  result.start = s;
  result.stop = 0;
  result.openEnd = true;
  result.analyser = this;
  const int64_t limit = s + maxStreamSize;
  int64_t end = data > 0 ? memberEnd(stream, data, limit) : -1;
  // Members written one after another are one file. A member header whose
  // member does not end (the file was cut there) leaves the end open, as
  // for the first member: the bytes up to the next file start are the file's.
  while (end > 0) {
    result.stop = end - 1;
    result.openEnd = false;
    const int64_t next = headerEnd(stream, end);
    if (next < 0) break;
    end = next > 0 ? memberEnd(stream, next, limit) : -1;
    if (end < 0) result.openEnd = true;
  }
  stream.setLittleEndian(true);
  log(TLogLevel::DEBUG, "mimeType: application/x-gzip");
  return true;
}

}  // namespace vantrel
