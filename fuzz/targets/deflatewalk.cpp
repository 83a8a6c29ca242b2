// The deflate walker against zlib's inflate on the same bytes (differential):
// the walker decodes a stream's structure without producing its output, and
// must find exactly where inflate ends the stream, and the same count of
// inflated bytes, or no end where inflate finds none. It is walked twice:
// from memory, and handed out in pieces whose sizes the input's last byte
// picks, as a disk's reads would hand it out, each in a buffer of its own.
// Any disagreement aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "foundation/deflatewalk.h"
#include "tests/foundation/deflateoracle.h"

using namespace vantrel;

namespace {

bool same(const deflate::TStreamEnd& a, const deflate::TStreamEnd& b) {
  return a.ended == b.ended && (!a.ended || (a.length == b.length && a.produced == b.produced));
}

void report(const char* what, const deflate::TStreamEnd& walked, const deflate::TStreamEnd& inflated) {
  std::fprintf(stderr, "%s: walk ended %d at %lld (%llu bytes), inflate ended %d at %lld (%llu bytes)\n", what,
               walked.ended, static_cast<long long>(walked.length), static_cast<unsigned long long>(walked.produced),
               inflated.ended, static_cast<long long>(inflated.length),
               static_cast<unsigned long long>(inflated.produced));
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const deflate::TStreamEnd inflated = testing::inflateEnd(data, size);
  const deflate::TStreamEnd walked = deflate::walk(data, size);
  if (!same(walked, inflated)) report("from memory", walked, inflated);

  // Each piece in a buffer of its own, of its size: a read past a piece's
  // end is the sanitizer's to see.
  const uint32_t piece = size ? 1 + data[size - 1] % 97 : 1;
  std::vector<uint8_t> held;
  const deflate::TFetch fetch = [&](int64_t offset, uint32_t& count) -> const uint8_t* {
    if (offset < 0 || offset >= static_cast<int64_t>(size)) return nullptr;
    count = static_cast<uint32_t>(std::min<int64_t>(piece, static_cast<int64_t>(size) - offset));
    held.assign(data + offset, data + offset + count);
    held.shrink_to_fit();
    return held.data();
  };
  const deflate::TStreamEnd pieces = deflate::walk(fetch);
  if (!same(pieces, inflated)) report("in pieces", pieces, inflated);
  return 0;
}
