// Where a raw deflate stream ends, found by decoding its structure without
// producing its output. The walk reads every block header, builds the
// Huffman tables of each block and decodes every literal, length and
// distance, but only counts the bytes they stand for. It refuses what an
// inflater refuses: an unknown block type, a stored block whose length and
// its complement disagree, a code-length set or a Huffman code that is
// over-subscribed or incomplete (one code of one bit excepted, and a
// distance code with no codes at all), a repeat of a code length with none
// before it or past the count, a literal/length or distance symbol outside
// the alphabet, a block without an end-of-block code, and a distance further
// back than the bytes produced so far (or than the 32 KiB window).
//
// Callers that need the data inflate it; callers that need only the end of a
// stream (carving a gzip member or a zip entry out of raw media) walk it,
// without an output buffer: nothing is written or checksummed, so a stream
// of long matches walks several times faster than it inflates. In one of
// literals each code waits on the lookup of the one before; blocks of them
// are walked on two chains of codes at once, the second begun a guess
// ahead and taken over once the two meet on a code boundary.
#pragma once

#include <cstdint>
#include <functional>

namespace vantrel::deflate {

struct TStreamEnd {
  // The final block was read whole and everything in it was valid.
  bool ended = false;
  // Bytes of the stream, up to the byte holding its last bit (set when ended).
  int64_t length = 0;
  // Bytes the stream inflates to (set when ended).
  uint64_t produced = 0;
};

// Hands out the stream's bytes: a pointer to count (at least 1) bytes at
// offset (counted from the stream's first byte), valid until the next call;
// nullptr when nothing lies at offset (the input ends before it).
using TFetch = std::function<const uint8_t*(int64_t offset, uint32_t& count)>;

// Walks the stream the fetch hands out. A stream that the input ends inside
// of, or that breaks a rule of the format, has no end (ended false).
TStreamEnd walk(const TFetch& fetch);
// The same over size bytes in memory.
TStreamEnd walk(const uint8_t* data, size_t size);

}  // namespace vantrel::deflate
