#include "rawscan/analysers/arstreamanalyser.h"

#include <cstring>

#include "foundation/logger.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

const std::string kMagic("!<arch>\n", 8);
constexpr int kHeaderSize = 60;
constexpr int kNameSize = 16;
constexpr int kSizeOffset = 48;
constexpr int kSizeLength = 10;

// The decimal member size of the header's size field: characters below 33
// are stripped at both ends, the rest must be digits. -1 when it is not a number.
int64_t memberSize(const uint8_t* field) {
  int b = 0;
  int e = kSizeLength;
  while (b < e && field[b] < 33) ++b;
  while (e > b && field[e - 1] < 33) --e;
  if (b == e) return -1;
  int64_t v = 0;
  for (int i = b; i < e; ++i) {
    if (field[i] < '0' || field[i] > '9') return -1;
    v = v * 10 + (field[i] - '0');  // at most 10 digits: no overflow
  }
  return v;
}

}  // namespace

TARStreamAnalyser::TARStreamAnalyser() : TStreamAnalyser("TARStreamAnalyser") {
  AddMime("application/x-ar", "ar", "ico_bmp", "TAR archive");
  AddMime("application/x-deb", "deb", "ico_bmp", "TAR debian software package");
  AddMime("application/x-lib", "lib", "ico_bmp", "TAR lib archive");
}

void TARStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, kMagic, 0);
}

bool TARStreamAnalyser::memberStep(TComfortDataStream& stream, int64_t archiveStart) {
  const int64_t at = stream.position();
  uint8_t h[kHeaderSize];
  if (!streamreads::readAt(stream, at, h, kHeaderSize)) return false;
  if (memberCount == 0) {
    if (std::memcmp(h, "/               ", kNameSize) == 0) currentMime = "application/x-lib";
    if (std::memcmp(h, "debian-binary   ", kNameSize) == 0) currentMime = "application/x-deb";
  }
  int64_t size = memberSize(h + kSizeOffset);
  if (size < 0 || h[58] != 0x60 || h[59] != '\n') return false;
  size += size & 1;  // member data is stored in an even number of bytes
  const int64_t end = at + kHeaderSize + size;
  // A member that would take the archive past the largest file is damage.
  if (end - archiveStart > maxStreamSize) return false;
  if (end > stream.size()) {
    // A whole header whose data runs past the disk's end: the disk holds the
    // archive up to its end (an image of no whole number of blocks, or one
    // cut short), not just up to the member before.
    if (memberCount > 0) {
      lastMemberEnd = end - 1;
      lastMemberData = at + kHeaderSize;
    }
    return false;
  }
  if (stream.seek(end, TSeekOrigin::soBeginning) != end) return false;
  lastMemberEnd = end - 1;
  lastMemberData = at + kHeaderSize;
  ++memberCount;
  return true;
}

bool TARStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  currentMime = "application/x-ar";
  lastMemberEnd = 0;
  lastMemberData = 0;
  memberCount = 0;
  uint8_t magic[8];
  if (s < 0 || !streamreads::readAt(stream, s, magic, 8) || std::memcmp(magic, kMagic.data(), 8) != 0) return false;
  stream.setLittleEndian(true);
  while (memberStep(stream, s)) {
  }
  result.mime = currentMime;
  result.start = s;
  result.analyser = this;
  if (memberCount > 0) {
    result.stop = lastMemberEnd;
    result.openEnd = false;
    // No header behind the last member vouches for its size: an archive cut
    // short claims the files written after it, and a start found in those
    // bytes ends it there.
    result.claimedFrom = lastMemberData;
  } else {
    result.stop = 0;
    result.openEnd = true;
  }
  log(TLogLevel::DEBUG, "mimeType: " + currentMime);
  return true;
}

}  // namespace vantrel
