#include "rawscan/analysers/oggstreamanalyser.h"

#include <algorithm>
#include <array>

#include "foundation/bytes.h"
#include "rawscan/analysers/streamreads.h"
#include "rawscan/sigmatcher.h"

namespace vantrel {

namespace {

constexpr uint8_t kBeginOfStream = 2;
constexpr uint8_t kEndOfStream = 4;
constexpr int kHeader = 27;

// The page checksum: CRC-32 with polynomial 0x04C11DB7, not reflected, start
// 0. Eight bytes a step (table k: a byte followed by k zero bytes): a walk
// checks every page of every stream it meets.
using TCrcTables = std::array<std::array<uint32_t, 256>, 8>;
const TCrcTables& crcTables() {
  static const TCrcTables tables = [] {
    TCrcTables t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[0][i] = r;
    }
    for (size_t k = 1; k < t.size(); ++k)
      for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    return t;
  }();
  return tables;
}

uint32_t crcUpdate(uint32_t crc, const uint8_t* data, size_t n) {
  const TCrcTables& t = crcTables();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    crc ^= static_cast<uint32_t>(data[i]) << 24 | static_cast<uint32_t>(data[i + 1]) << 16 |
           static_cast<uint32_t>(data[i + 2]) << 8 | data[i + 3];
    crc = t[7][crc >> 24] ^ t[6][(crc >> 16) & 0xFF] ^ t[5][(crc >> 8) & 0xFF] ^ t[4][crc & 0xFF] ^
          t[3][data[i + 4]] ^ t[2][data[i + 5]] ^ t[1][data[i + 6]] ^ t[0][data[i + 7]];
  }
  for (; i < n; ++i) crc = (crc << 8) ^ t[0][((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// Of a whole page (at least the header): the checksum field itself counts as zero bytes.
uint32_t pageCrc(const uint8_t* data, size_t n) {
  static const uint8_t zeros[4] = {};
  uint32_t crc = crcUpdate(0, data, 22);
  crc = crcUpdate(crc, zeros, 4);
  return crcUpdate(crc, data + 26, n - 26);
}

}  // namespace

TOGGStreamAnalyser::TOGGStreamAnalyser() : TStreamAnalyser("TOGGStreamAnalyser") {
  AddMime("audio/ogg", "ogg", "ico_audio", "OGG audio");
}

void TOGGStreamAnalyser::registerSignatures(TSigMatcher& matcher, uint8_t index) {
  matcher.AddSignature(index, "OggS", 0);
}

TOGGStreamAnalyser::TPage TOGGStreamAnalyser::readOggPage(TComfortDataStream& stream, int64_t position,
                                                           int64_t& pageLength) {
  uint8_t h[kHeader + 255];
  if (!streamreads::readAt(stream, position, h, kHeader)) return TPage::none;
  if (h[0] != 'O' || h[1] != 'g' || h[2] != 'g' || h[3] != 'S' || h[4] != 0 || h[5] > 7) return TPage::none;
  const uint8_t segments = h[26];
  if (segments > 0 && !streamreads::readAt(stream, position + kHeader, h + kHeader, segments)) return TPage::none;
  int64_t body = 0;
  for (int i = 0; i < segments; ++i) body += h[kHeader + i];
  pageLength = kHeader + segments + body;
  page_.resize(static_cast<size_t>(pageLength));
  std::copy(h, h + kHeader + segments, page_.begin());
  if (body > 0 && !streamreads::readAt(stream, position + kHeader + segments, page_.data() + kHeader + segments,
                                       static_cast<uint32_t>(body)))
    return TPage::none;
  lastHeaderType = h[5];
  serial_ = Get32(h + 14);
  sequence_ = Get32(h + 18);
  return pageCrc(page_.data(), page_.size()) == Get32(h + 22) ? TPage::sound : TPage::badSum;
}

bool TOGGStreamAnalyser::damagedPageContinues(TComfortDataStream& stream, int64_t next, uint32_t expectedSequence) {
  const uint8_t type = lastHeaderType;
  const uint32_t serial = serial_;
  const uint32_t sequence = sequence_;
  bool continues = false;
  if (sequence == expectedSequence && !(type & kBeginOfStream)) {
    int64_t length = 0;
    continues = readOggPage(stream, next, length) == TPage::sound && serial_ == serial && sequence_ == sequence + 1;
  }
  lastHeaderType = type;
  serial_ = serial;
  sequence_ = sequence;
  return continues;
}

bool TOGGStreamAnalyser::detect(TComfortDataStream& stream, TAnalyseResult& result) {
  const int64_t p = stream.position();
  if (p < 0) return false;
  pageCount = 0;
  lastHeaderType = 0;
  // Logical streams begun and not yet ended, and the sequence number of each one's last page.
  std::vector<uint32_t> open;
  std::vector<uint32_t> lastSequence;
  int64_t at = p;
  int64_t length = 0;
  bool closed = false;
  TPage page;
  while (at - p < maxStreamSize && (page = readOggPage(stream, at, length)) != TPage::none) {
    const auto it = std::find(open.begin(), open.end(), serial_);
    const bool known = it != open.end();
    if (page == TPage::badSum &&
        (!known || !damagedPageContinues(stream, at + length, lastSequence[static_cast<size_t>(it - open.begin())] + 1)))
      break;
    if (lastHeaderType & kBeginOfStream) {
      // Once every stream has ended, streams that begin at once behind them
      // chain on in the same file (cat of Ogg files, ffmpeg's concat, a
      // recorded radio stream): players play them one after the other, and
      // the chain's later links start inside a sector, where no scan finds them.
      if (known) break;
      open.push_back(serial_);
      lastSequence.push_back(sequence_);
      closed = false;
    } else if (closed) {
      break;
    } else if (!known) {
      // A page of a stream never begun here: later than the first page, the
      // walk has run into other data; as the first, it starts a fragment.
      if (pageCount > 0) break;
      open.push_back(serial_);
      lastSequence.push_back(sequence_);
    } else {
      lastSequence[static_cast<size_t>(it - open.begin())] = sequence_;
    }
    if (lastHeaderType & kEndOfStream) {
      const auto ended = std::find(open.begin(), open.end(), serial_);
      lastSequence.erase(lastSequence.begin() + (ended - open.begin()));
      open.erase(ended);
      closed = open.empty();
    }
    ++pageCount;
    at += length;
  }
  if (pageCount == 0) return false;
  result.mime = "audio/ogg";
  result.start = p;
  result.analyser = this;
  result.openEnd = !closed;
  result.stop = at - 1;
  return true;
}

}  // namespace vantrel
