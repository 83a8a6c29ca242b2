#include "rawscan/analysers/mpegstreamanalyser.h"

#include "foundation/bytes.h"
#include "rawscan/datastreams.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

constexpr uint32_t kPackStart = 0x000001BA;
constexpr uint32_t kProgramEnd = 0x000001B9;
const std::string kPackStartBytes("\x00\x00\x01\xBA", 4);

bool isPacketCode(uint32_t c) { return (c >> 8) == 1 && c != kPackStart && c != kProgramEnd; }

}  // namespace

TMPEGStreamAnalyser::TMPEGStreamAnalyser() : TStreamAnalyser("TMPEGStreamAnalyser") {
  AddMime("video/mpeg", "mpg", "ico_video", "MPEG-1/2 stream");
  concatenate = false;
}

void TMPEGStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, kPackStartBytes, 0);
}

bool TMPEGStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  uint8_t b[4];
  if (s < 0 || stream.Read(4, b) != 4 || GetBe32(b) != kPackStart) return false;
  // The first pack header must be of MPEG-1 or MPEG-2: a start code followed
  // by anything else is a big-endian 442 in some table (a TrueType font's glyph
  // offsets hold one), and it made a found file of four bytes.
  const uint8_t firstKind = stream.readByte();
  if ((firstKind >> 4) != 2 && (firstKind >> 6) != 1) return false;
  stream.setLittleEndian(false);
  stream.seek(s, TSeekOrigin::soBeginning);
  const int64_t diskEnd = stream.size();
  int64_t stop = 0;
  for (;;) {
    const int64_t at = stream.position();
    // The data ends: so does the stream.
    if (stream.Read(4, b) != 4) {
      stop = at - 1;
      break;
    }
    const uint32_t c = GetBe32(b);
    if (c == kPackStart) {
      const uint8_t kind = stream.readByte();
      if ((kind >> 4) == 2) {
        stream.seek(7, TSeekOrigin::soCurrent);
        continue;
      }
      if ((kind >> 6) == 1) {
        // An MPEG-2 pack header: 14 bytes, then the stuffing its last byte counts.
        stream.seek(8, TSeekOrigin::soCurrent);
        const uint8_t stuffing = stream.readByte() & 7;
        stream.seek(stuffing, TSeekOrigin::soCurrent);
        continue;
      }
      stop = stream.position() - 2;
      break;
    }
    if (c == kProgramEnd) {
      stop = stream.position() - 1;
      break;
    }
    if ((c >> 8) == 1) {
      // Packets with a 16-bit length, one after the other; the code that ends
      // the run is read again by the main loop.
      bool cut = false;
      int64_t codeAt;
      uint32_t next;
      do {
        const int64_t length = stream.readWord();
        const int64_t target = stream.position() + length;
        if (stream.seek(length, TSeekOrigin::soCurrent) != target) {
          cut = true;
          break;
        }
        codeAt = stream.position();
        next = stream.Read(4, b) == 4 ? GetBe32(b) : 0;
      } while (isPacketCode(next));
      if (cut) {
        // The packet runs past the end of the data: the stream is cut there.
        stop = diskEnd - 1;
        break;
      }
      stream.seek(codeAt, TSeekOrigin::soBeginning);
      continue;
    }
    const int64_t afterCode = at + 4;
    if (stream.searchForward(kPackStartBytes, concatenate ? kResyncReach : kPlainReach)) continue;
    stop = afterCode - 5;
    break;
  }
  result.mime = "video/mpeg";
  result.start = s;
  result.stop = stop;
  result.openEnd = false;
  result.analyser = this;
  stream.setLittleEndian(true);
  return true;
}

}  // namespace vantrel
