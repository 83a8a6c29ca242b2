// Helpers of the audio and video analyser tests: byte strings in either byte
// order, a crafted stream padded with zero sectors as a disk, and one
// detection's result.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "rawscan/streamanalyser.h"
#include "tests/rawscan/rawscantestutil.h"

namespace vantrel::avtest {

using Bytes = std::vector<uint8_t>;

using Bytes = std::vector<uint8_t>;

inline Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
inline Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
inline Bytes le64(uint64_t v) {
  Bytes b = le32(static_cast<uint32_t>(v)), h = le32(static_cast<uint32_t>(v >> 32));
  b.insert(b.end(), h.begin(), h.end());
  return b;
}
inline Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes be24(uint32_t v) { return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
inline Bytes be64(uint64_t v) {
  Bytes b = be32(static_cast<uint32_t>(v >> 32)), l = be32(static_cast<uint32_t>(v));
  b.insert(b.end(), l.begin(), l.end());
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes fill(size_t n, uint8_t v = 0) { return Bytes(n, v); }
// Zero sectors behind the data, as on a disk.
inline Bytes disk(Bytes b, size_t tail = 2048) {
  b.resize((b.size() + 511) / 512 * 512 + tail, 0);
  return b;
}

// What a detection gave (the result record itself is not copyable).
struct Found {
  std::string mime;
  int64_t start = 0;
  int64_t stop = 0;
  bool openEnd = false;
  bool claimedEnd = false;
  int64_t claimedFrom = 0;
};
struct Detection {
  bool ok = false;
  Found r;
};

inline Detection run(TStreamAnalyser& a, const Bytes& bytes, int64_t at = 0) {
  rawtest::StreamDisk d(bytes, rawtest::DiskKind::Memory);
  d.stream->seek(at, TSeekOrigin::soBeginning);
  Detection out;
  TAnalyseResult r;
  out.ok = a.detect(*d.stream, r);
  out.r = {r.mime, r.start, r.stop, r.openEnd, r.claimedEnd, r.claimedFrom};
  EXPECT_TRUE(d.stream->isLittleEndian()) << "the stream is left little-endian";
  return out;
}


inline int64_t len(const Bytes& b) { return static_cast<int64_t>(b.size()); }

}  // namespace vantrel::avtest
