#include "rawscan/analysers/lhastreamanalyser.h"

#include <algorithm>

#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

constexpr int kBaseHeader = 28;  // the longest fixed part any level reads
constexpr int kMinLevel01Header = 22;
constexpr int kMinLevel2Header = 26;
constexpr int kMinLevel3Header = 32;
// The operating system byte of a level-2 header written by LHA for OS-9/68k.
constexpr uint8_t kOs9_68k = 'K';

// -lh0- to -lh7-, the directory entry -lhd- and UNLHA32's -lhx-.
bool isMethod(const uint8_t* h) {
  if (h[2] != '-' || h[3] != 'l' || h[4] != 'h' || h[6] != '-') return false;
  return (h[5] >= '0' && h[5] <= '7') || h[5] == 'd' || h[5] == 'x';
}

}  // namespace

TLHAStreamAnalyser::TLHAStreamAnalyser() : TStreamAnalyser("TLHAStreamAnalyser") {
  AddMime("archive/lha", "lha", "ico_zip", "LHA archive");
}

void TLHAStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, "-lh", 2);
}

int64_t TLHAStreamAnalyser::memberLength(TComfortDataStream& stream, int64_t position, int64_t* headerLength) {
  uint8_t h[kBaseHeader] = {};
  // A level-0 header of a short name may end the stream before 28 bytes: read what is there.
  const int64_t left = stream.size() - position;
  if (left < kMinLevel01Header) return 0;
  const auto n = static_cast<uint32_t>(std::min<int64_t>(left, kBaseHeader));
  if (!streamreads::readAt(stream, position, h, n) || !isMethod(h)) return 0;
  const int64_t packed = Get32(h + 7);
  int64_t header = 0;
  switch (h[20]) {
    case 0:
    case 1:
      header = static_cast<int64_t>(h[0]) + 2;
      if (header < kMinLevel01Header) return 0;
      break;
    case 2:
      header = Get16(h);
      if (header < kMinLevel2Header) return 0;
      // LHA for OS-9/68k counts the header without its own length field.
      if (n > 23 && h[23] == kOs9_68k) header += 2;
      break;
    case 3:
      if (n < kBaseHeader || Get16(h) != 4) return 0;
      header = Get32(h + 24);
      if (header < kMinLevel3Header) return 0;
      break;
    default:
      return 0;
  }
  if (headerLength) *headerLength = header;
  return header + packed;
}

bool TLHAStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  if (s < 0) return false;
  int64_t header = 0;
  int64_t member = memberLength(stream, s, &header);
  if (member == 0) return false;
  stream.setLittleEndian(true);
  // The members follow one another; a zero byte where the next header would
  // start ends the archive and belongs to it. A damaged or missing next header
  // ends the archive after the last whole member.
  int64_t at = s;
  int64_t stop = 0;
  int64_t lastData = 0;
  while (member > 0 && at + member - s <= maxStreamSize) {
    if (!streamreads::inside(stream, at, member)) {
      // A whole header whose packed data runs past the disk's end: the disk
      // holds the archive up to its end (an image of no whole number of
      // blocks, or one cut short), not just up to the member before.
      if (stop > s) {
        lastData = at + header;
        stop = at + member - 1;
      }
      break;
    }
    lastData = at + header;
    at += member;
    stop = at - 1;
    uint8_t next = 0;
    if (!streamreads::readAt(stream, at, &next, 1)) break;
    if (next == 0) {
      stop = at;
      break;
    }
    member = memberLength(stream, at, &header);
  }
  result.mime = "archive/lha";
  result.start = s;
  result.analyser = this;
  if (stop > s) {
    result.stop = stop;
    result.openEnd = false;
    // No header behind the last member vouches for its packed size (a zero
    // byte is common on any disk): an archive cut short claims the files
    // written after it, and a start found in those bytes ends it there.
    result.claimedFrom = lastData;
  } else {
    // The first member runs past the disk or the largest file: its end is not known.
    result.stop = 0;
    result.openEnd = true;
  }
  log(TLogLevel::DEBUG, "mimeType: archive/lha");
  return true;
}

}  // namespace vantrel
