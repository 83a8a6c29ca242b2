// zlib's inflate as the oracle of the deflate walker: whether a raw deflate
// stream ends inside the bytes given, where, and how many bytes it inflates
// to. Shared by the walker's tests and its differential fuzz target.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <vector>

#include "foundation/deflatewalk.h"

namespace vantrel::testing {

inline deflate::TStreamEnd inflateEnd(const uint8_t* data, size_t size) {
  deflate::TStreamEnd result;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return result;
  std::vector<uint8_t> out(1 << 16);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  for (;;) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      result.ended = true;
      result.length = static_cast<int64_t>(size - z.avail_in);
      result.produced = z.total_out;
      break;
    }
    // An error, or the input used up with room left for output: no end.
    if (rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  inflateEnd(&z);
  return result;
}

inline deflate::TStreamEnd inflateEnd(const std::vector<uint8_t>& bytes) {
  return inflateEnd(bytes.data(), bytes.size());
}

}  // namespace vantrel::testing
