#include "rawscan/analysers/rpmstreamanalyser.h"

#include <algorithm>
#include <cstring>

#include "foundation/bytes.h"
#include "foundation/logger.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

const std::string kLeadMagic("\xED\xAB\xEE\xDB", 4);
const uint8_t kHeaderMagic[3] = {0x8E, 0xAD, 0xE8};
constexpr int kLeadSize = 96;
constexpr int kHeaderIntro = 16;  // magic, version, reserved, entry count, data size
constexpr int kIndexEntry = 16;
constexpr uint8_t kMaxVersion = 10;
// RPMSIGTAG_SIZE: the byte count of the header section and the payload.
constexpr uint32_t kTagSize = 1000;
// Index entries read at once.
constexpr uint32_t kEntriesPerRead = 1024;

}  // namespace

TRPMStreamAnalyser::TRPMStreamAnalyser() : TStreamAnalyser("TRPMStreamAnalyser") {
  AddMime("application/x-rpm", "rpm", "ico_bmp", "RPM archive");
}

void TRPMStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, kLeadMagic, 0);
}

void TRPMStreamAnalyser::readSignatureHeader(TComfortDataStream& stream, int64_t s) {
  const int64_t h = s + kLeadSize;
  uint8_t intro[kHeaderIntro];
  if (!streamreads::readAt(stream, h, intro, kHeaderIntro) || std::memcmp(intro, kHeaderMagic, 3) != 0) return;
  const uint32_t count = GetBe32(intro + 8);
  const uint32_t dataSize = GetBe32(intro + 12);
  if (count > kMaxIndexEntries) return;
  const int64_t index = h + kHeaderIntro;
  const int64_t q = index + static_cast<int64_t>(count) * kIndexEntry;
  bool hasSize = false;
  uint32_t sizeOffset = 0;
  uint8_t entries[kEntriesPerRead * kIndexEntry];
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min(count - done, kEntriesPerRead);
    if (!streamreads::readAt(stream, index + static_cast<int64_t>(done) * kIndexEntry, entries, n * kIndexEntry)) return;
    for (uint32_t i = 0; i < n; ++i)
      if (GetBe32(entries + i * kIndexEntry) == kTagSize) {
        hasSize = true;
        sizeOffset = GetBe32(entries + i * kIndexEntry + 8);
      }
    done += n;
  }
  uint32_t size = 0;
  if (hasSize) {
    uint8_t v[4];
    // The value must lie inside the signature's data.
    if (sizeOffset > dataSize || dataSize - sizeOffset < 4 || !streamreads::readAt(stream, q + sizeOffset, v, 4)) return;
    size = GetBe32(v);
  }
  // The header section that follows the signature data is aligned to 8 bytes
  // from the package start.
  int64_t header = q + dataSize;
  header += (8 - (header - s) % 8) % 8;
  if (!streamreads::inside(stream, q + dataSize, 0)) return;
  if (hasSize && size > 0) {
    end = header + size - 1;
    claimedFrom = header;
  }
}

bool TRPMStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t s = stream.position();
  end = 0;
  claimedFrom = 0;
  uint8_t lead[8];
  if (s < 0 || !streamreads::readAt(stream, s, lead, 6) || std::memcmp(lead, kLeadMagic.data(), 4) != 0) return false;
  if (lead[4] > kMaxVersion || lead[5] > kMaxVersion) return false;
  if (!streamreads::inside(stream, s, kLeadSize - 4)) return false;
  stream.setLittleEndian(false);
  readSignatureHeader(stream, s);
  stream.setLittleEndian(true);
  result.found("application/x-rpm", s, end, this);
  // A package cut short claims the files written after it: a start found in
  // the claimed bytes ends it there.
  if (end > 0) result.claimedFrom = claimedFrom;
  log(TLogLevel::DEBUG, "mimeType: application/x-rpm");
  return true;
}

}  // namespace vantrel
