#include "foundation/deflatewalk.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vantrel::deflate {

namespace {

// One entry of a decoding table, found by the next bits of the stream (the
// first bit of a code in the lowest bit of the index).
struct TCode {
  // The literal byte, the base of a length or distance, or where a
  // second-level table starts.
  uint16_t value;
  // The bits the code takes; for a link, the index bits of its second-level table.
  uint8_t bits;
  uint8_t op;
};

constexpr uint8_t kLiteral = 0x00;
// Ored with the count (0..13) of extra bits after the code.
constexpr uint8_t kBase = 0x10;
constexpr uint8_t kEndOfBlock = 0x20;
constexpr uint8_t kLink = 0x40;
constexpr uint8_t kInvalid = 0x80;

constexpr int kMaxCodeBits = 15;
constexpr int kLitRootBits = 10;
constexpr int kDistRootBits = 8;
constexpr int kLenRootBits = 7;  // code-length codes are at most 7 bits long
constexpr int kLitSymbols = 288;
constexpr int kDistSymbols = 32;
constexpr int kLenSymbols = 19;
// The most literal/length and distance codes a dynamic block may define.
constexpr int kMaxLitCodes = 286;
constexpr int kMaxDistCodes = 30;
// Room for the first level and one second-level table (at most
// 2^(15 - root) entries) for every code longer than the first level.
constexpr int kLitTableSize = (1 << kLitRootBits) + kMaxLitCodes * (1 << (kMaxCodeBits - kLitRootBits));
constexpr int kDistTableSize = (1 << kDistRootBits) + kMaxDistCodes * (1 << (kMaxCodeBits - kDistRootBits));
constexpr uint32_t kWindow = 32768;

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the lengths of the code-length code.
constexpr uint8_t kLenOrder[kLenSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum class TAlphabet { kLitLen, kDist, kLengths };

TCode entryFor(TAlphabet alphabet, int symbol, int bits) {
  const auto b = static_cast<uint8_t>(bits);
  switch (alphabet) {
    case TAlphabet::kLitLen:
      if (symbol < 256) return {static_cast<uint16_t>(symbol), b, kLiteral};
      if (symbol == 256) return {0, b, kEndOfBlock};
      if (symbol < 257 + 29)
        return {kLengthBase[symbol - 257], b, static_cast<uint8_t>(kBase | kLengthExtra[symbol - 257])};
      return {0, b, kInvalid};
    case TAlphabet::kDist:
      if (symbol < 30) return {kDistBase[symbol], b, static_cast<uint8_t>(kBase | kDistExtra[symbol])};
      return {0, b, kInvalid};
    case TAlphabet::kLengths:
      break;
  }
  return {static_cast<uint16_t>(symbol), b, kLiteral};
}

uint32_t reverseBits(uint32_t code, int bits) {
  uint32_t r = 0;
  for (int i = 0; i < bits; ++i, code >>= 1) r = (r << 1) | (code & 1);
  return r;
}

// Builds the decoding table of the canonical Huffman code the lengths
// (0: symbol unused) define. An over-subscribed set is refused. An
// incomplete one is refused too, except where deflate allows it: a
// literal/length or distance code of a single one-bit code, and a distance
// code with no codes at all (a block of literals only). Bit patterns no code
// covers decode to kInvalid.
bool buildTable(const uint8_t* lengths, int count, TAlphabet alphabet, int rootBits, TCode* table, int tableSize) {
  int perLength[kMaxCodeBits + 1] = {};
  for (int s = 0; s < count; ++s) ++perLength[lengths[s]];
  perLength[0] = 0;
  int longest = kMaxCodeBits;
  while (longest > 0 && perLength[longest] == 0) --longest;
  int left = 1;
  for (int len = 1; len <= kMaxCodeBits; ++len) {
    left = (left << 1) - perLength[len];
    if (left < 0) return false;
  }
  if (left > 0 && (alphabet == TAlphabet::kLengths || longest > 1)) return false;

  // Symbols in canonical order (by code length, then by symbol), each with its code.
  int firstOf[kMaxCodeBits + 2] = {};
  for (int len = 1; len <= kMaxCodeBits; ++len) firstOf[len + 1] = firstOf[len] + perLength[len];
  uint16_t symbols[kLitSymbols];
  uint16_t codes[kLitSymbols];
  int placed[kMaxCodeBits + 1];
  std::copy(firstOf, firstOf + kMaxCodeBits + 1, placed);
  for (int s = 0; s < count; ++s)
    if (lengths[s] != 0) symbols[placed[lengths[s]]++] = static_cast<uint16_t>(s);
  const int used = firstOf[kMaxCodeBits + 1];
  uint32_t next = 0;
  for (int len = 1, i = 0; len <= kMaxCodeBits; ++len) {
    for (int k = 0; k < perLength[len]; ++k) codes[i++] = static_cast<uint16_t>(next++);
    next <<= 1;
  }

  const int rootSize = 1 << rootBits;
  std::fill(table, table + rootSize, TCode{0, 1, kInvalid});
  int free = rootSize;
  for (int i = 0; i < used;) {
    const int len = lengths[symbols[i]];
    if (len <= rootBits) {
      const TCode e = entryFor(alphabet, symbols[i], len);
      for (uint32_t at = reverseBits(codes[i], len); at < static_cast<uint32_t>(rootSize); at += 1u << len) table[at] = e;
      ++i;
      continue;
    }
    // The codes that share these first rootBits bits follow one another in
    // canonical order, the longest last: one second-level table holds them.
    const uint32_t prefix = codes[i] >> (len - rootBits);
    int end = i;
    while (end < used && static_cast<uint32_t>(codes[end] >> (lengths[symbols[end]] - rootBits)) == prefix) ++end;
    const int subBits = lengths[symbols[end - 1]] - rootBits;
    if (free + (1 << subBits) > tableSize) return false;
    table[reverseBits(prefix, rootBits)] = {static_cast<uint16_t>(free), static_cast<uint8_t>(subBits), kLink};
    for (; i < end; ++i) {
      const int l = lengths[symbols[i]];
      const int tail = l - rootBits;
      const TCode e = entryFor(alphabet, symbols[i], l);
      const uint32_t low = codes[i] & ((1u << tail) - 1);
      for (uint32_t at = reverseBits(low, tail); at < (1u << subBits); at += 1u << tail) table[free + at] = e;
    }
    free += 1 << subBits;
  }
  return true;
}

struct TFixedTables {
  TCode lit[kLitTableSize];
  TCode dist[kDistTableSize];
  TFixedTables() {
    uint8_t lengths[kLitSymbols];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    buildTable(lengths, kLitSymbols, TAlphabet::kLitLen, kLitRootBits, lit, kLitTableSize);
    std::fill(lengths, lengths + kDistSymbols, 5);
    buildTable(lengths, kDistSymbols, TAlphabet::kDist, kDistRootBits, dist, kDistTableSize);
  }
};

const TFixedTables& fixedTables() {
  static const TFixedTables tables;
  return tables;
}

class TWalker {
 public:
  explicit TWalker(const TFetch* fetch) : fetch_(fetch) {}
  // Over bytes in memory: the one chunk there is.
  TWalker(const uint8_t* data, size_t size) : chunk_(data), p_(data), end_(data + size) {}

  TStreamEnd run() {
    TStreamEnd result;
    bool last = false;
    while (!last) {
      if (!refill()) return result;
      last = take(1) != 0;
      const uint32_t type = take(2);
      bool ok = false;
      if (type == 0)
        ok = storedBlock();
      else if (type == 1)
        ok = codes(fixedTables().lit, fixedTables().dist);
      else if (type == 2)
        ok = dynamicBlock();
      if (!ok) return result;
    }
    if (bitCount_ < virtualBits_) return result;
    const int64_t consumedBits = position() * 8 - (bitCount_ - virtualBits_);
    result.ended = true;
    result.length = (consumedBits + 7) / 8;
    result.produced = produced_;
    return result;
  }

 private:
  // The offset of the first byte not yet loaded into the bit buffer.
  int64_t position() const { return chunkOffset_ + (p_ - chunk_); }

  bool nextChunk() {
    if (!fetch_ || exhausted_) return false;
    const int64_t offset = chunkOffset_ + (end_ - chunk_);
    uint32_t count = 0;
    const uint8_t* data = (*fetch_)(offset, count);
    if (!data || count == 0) return false;
    chunk_ = p_ = data;
    end_ = data + count;
    chunkOffset_ = offset;
    return true;
  }

  // At least 56 bits in the buffer. Past the input's end the buffer is
  // topped up with zero bits that are counted apart: a walk that uses one
  // of them ran off the input and fails here or at its end.
  bool refill() {
    if (end_ - p_ >= 8) {
      // Bits above bitCount_ may be those of the next byte: it is ored in
      // again, unchanged, by the next load.
      uint64_t word;
      std::memcpy(&word, p_, 8);
      bits_ |= word << bitCount_;
      const int bytes = (63 - bitCount_) >> 3;
      p_ += bytes;
      bitCount_ += bytes * 8;
      return true;
    }
    while (bitCount_ <= 56) {
      if (p_ == end_ && !nextChunk()) {
        exhausted_ = true;
        if (bitCount_ < virtualBits_) return false;
        virtualBits_ += 64 - bitCount_;
        bitCount_ = 64;
        return true;
      }
      if (end_ - p_ >= 8) return refill();
      bits_ |= static_cast<uint64_t>(*p_++) << bitCount_;
      bitCount_ += 8;
    }
    return true;
  }

  uint32_t take(int n) {
    const auto v = static_cast<uint32_t>(bits_ & ((uint64_t{1} << n) - 1));
    bits_ >>= n;
    bitCount_ -= n;
    return v;
  }

  bool storedBlock() {
    if (!refill()) return false;
    take((bitCount_ - virtualBits_) & 7);
    const uint32_t length = take(16);
    const uint32_t check = take(16);
    if (length != (~check & 0xFFFF) || bitCount_ < virtualBits_) return false;
    const uint32_t buffered = static_cast<uint32_t>(bitCount_ - virtualBits_) >> 3;
    produced_ += length;
    if (length <= buffered) {
      // Fewer than eight bytes: the shift stays inside the word.
      if (length) {
        bits_ >>= 8 * length;
        bitCount_ -= static_cast<int>(8 * length);
      }
      return true;
    }
    if (exhausted_) return false;
    const int64_t to = position() + (length - buffered);
    bits_ = 0;
    bitCount_ = 0;
    if (to <= chunkOffset_ + (end_ - chunk_)) {
      p_ = chunk_ + (to - chunkOffset_);
      return true;
    }
    // Beyond this chunk: the last byte of the block must be there.
    if (!fetch_) return false;
    uint32_t count = 0;
    const uint8_t* data = (*fetch_)(to - 1, count);
    if (!data || count == 0) return false;
    chunk_ = data;
    p_ = data + 1;
    end_ = data + count;
    chunkOffset_ = to - 1;
    return true;
  }

  bool dynamicBlock() {
    if (!refill()) return false;
    const int litCount = static_cast<int>(take(5)) + 257;
    const int distCount = static_cast<int>(take(5)) + 1;
    const int lenCount = static_cast<int>(take(4)) + 4;
    if (litCount > kMaxLitCodes || distCount > kMaxDistCodes) return false;
    uint8_t lenLengths[kLenSymbols] = {};
    for (int i = 0; i < lenCount; ++i) {
      if (bitCount_ < 3 && !refill()) return false;
      lenLengths[kLenOrder[i]] = static_cast<uint8_t>(take(3));
    }
    TCode lenTable[1 << kLenRootBits];
    if (!buildTable(lenLengths, kLenSymbols, TAlphabet::kLengths, kLenRootBits, lenTable, 1 << kLenRootBits))
      return false;
    // The literal/length and distance code lengths run on as one sequence: a
    // repeat may cross from the one into the other.
    uint8_t lengths[kMaxLitCodes + kMaxDistCodes];
    const int total = litCount + distCount;
    for (int n = 0; n < total;) {
      if (bitCount_ < 14 && !refill()) return false;
      const TCode e = lenTable[bits_ & ((1u << kLenRootBits) - 1)];
      if (e.op == kInvalid) return false;
      take(e.bits);
      uint8_t value = 0;
      int repeat = 0;
      if (e.value < 16) {
        lengths[n++] = static_cast<uint8_t>(e.value);
        continue;
      }
      if (e.value == 16) {
        if (n == 0) return false;
        value = lengths[n - 1];
        repeat = 3 + static_cast<int>(take(2));
      } else if (e.value == 17) {
        repeat = 3 + static_cast<int>(take(3));
      } else {
        repeat = 11 + static_cast<int>(take(7));
      }
      if (n + repeat > total) return false;
      std::fill(lengths + n, lengths + n + repeat, value);
      n += repeat;
    }
    if (lengths[256] == 0) return false;
    if (!tables_) tables_ = std::make_unique_for_overwrite<TTables>();
    return buildTable(lengths, litCount, TAlphabet::kLitLen, kLitRootBits, tables_->lit, kLitTableSize) &&
           buildTable(lengths + litCount, distCount, TAlphabet::kDist, kDistRootBits, tables_->dist, kDistTableSize) &&
           codes(tables_->lit, tables_->dist);
  }

  // The literals and length/distance pairs of a block up to its end-of-block
  // code. The bit buffer lives in locals here: this loop is where the time goes.
  bool codes(const TCode* lit, const TCode* dist) {
    constexpr uint64_t litMask = (1u << kLitRootBits) - 1;
    constexpr uint64_t distMask = (1u << kDistRootBits) - 1;
    uint64_t produced = produced_;
    uint64_t bits = bits_;
    int count = bitCount_;
    const uint8_t* p = p_;
    const uint8_t* end = end_;
    auto drop = [&](int n) {
      bits >>= n;
      count -= n;
    };
    auto extra = [&](int n) {
      const auto v = static_cast<uint32_t>(bits & ((uint64_t{1} << n) - 1));
      drop(n);
      return v;
    };
    // At least 56 bits in the buffer: eight bytes loaded where the chunk
    // has them (no test of how many bits are left: on mixed code lengths
    // that test is a branch the processor guesses wrong), else the slow
    // path that crosses chunks and the input's end.
    auto fill = [&]() {
      if (end - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        bits |= word << count;
        p += (63 - count) >> 3;
        count |= 56;
        return true;
      }
      bits_ = bits;
      bitCount_ = count;
      p_ = p;
      if (!refill()) return false;
      bits = bits_;
      count = bitCount_;
      // The refill may have moved on to the next chunk: a buffer of its own.
      p = p_;
      end = end_;
      return true;
    };
    auto decode = [&](const TCode* table, uint64_t mask, int rootBits) {
      TCode e = table[bits & mask];
      if (e.op & kLink) e = table[e.value + ((bits >> rootBits) & ((1u << e.bits) - 1))];
      return e;
    };
    bool ok = false;
    // Where a second chain is tried next (see speculate).
    const uint8_t* tryAt = p;
    for (;;) {
      if (p >= tryAt && end - p >= kSpeculateRoom) {
        const TSpeculation s = speculate(lit, dist, {bits, count, p}, produced, end);
        bits = s.first.bits;
        count = s.first.count;
        p = s.first.p;
        produced = s.produced;
        if (!s.tookOver) tryAt = p + kSegment;
      }
      if (!fill()) break;
      // Up to three literals (15 bits each at most) from one fill: on data
      // that hardly compresses nearly every code is one.
      TCode e = decode(lit, litMask, kLitRootBits);
      if (e.op == kLiteral) {
        drop(e.bits);
        ++produced;
        e = decode(lit, litMask, kLitRootBits);
        if (e.op == kLiteral) {
          drop(e.bits);
          ++produced;
          e = decode(lit, litMask, kLitRootBits);
          if (e.op == kLiteral) {
            drop(e.bits);
            ++produced;
            continue;
          }
        }
        // A length and its distance take at most 15 + 5 + 15 + 13 bits: the
        // code looked up stays in the low bits.
        if (!fill()) break;
      }
      drop(e.bits);
      if (!(e.op & kBase)) {
        ok = e.op == kEndOfBlock;
        break;
      }
      const uint32_t length = e.value + extra(e.op & 0x0F);
      const TCode d = decode(dist, distMask, kDistRootBits);
      if (!(d.op & kBase)) break;
      drop(d.bits);
      const uint32_t distance = d.value + extra(d.op & 0x0F);
      // Only what was produced can be copied from, and at most a window back.
      if (distance > produced || distance > kWindow) break;
      produced += length;
    }
    bits_ = bits;
    bitCount_ = count;
    p_ = p;
    produced_ = produced;
    return ok;
  }

  // The bit reader of one chain of codes over bytes in memory of which at
  // least eight lie from wherever it loads.
  struct TChain {
    uint64_t bits;
    int count;
    const uint8_t* p;

    void fill() {
      uint64_t word;
      std::memcpy(&word, p, 8);
      bits |= word << count;
      p += (63 - count) >> 3;
      count |= 56;
    }
    // The offset in bits of the next code, counted from origin.
    int64_t position(const uint8_t* origin) const { return (p - origin) * 8 - count; }
    // One literal, or one length and its distance no further back than
    // reach: the bytes it stands for. Anything else (an end of block, a bad
    // code, a distance too far back) is left in place and gives 0.
    uint32_t step(const TCode* lit, const TCode* dist, uint64_t reach) {
      fill();
      TCode e = lit[bits & ((1u << kLitRootBits) - 1)];
      if (e.op & kLink) e = lit[e.value + ((bits >> kLitRootBits) & ((1u << e.bits) - 1))];
      if (e.op == kLiteral) {
        bits >>= e.bits;
        count -= e.bits;
        return 1;
      }
      if (!(e.op & kBase)) return 0;
      const int lengthExtra = e.op & 0x0F;
      uint64_t b = bits >> e.bits;
      const uint32_t length = e.value + static_cast<uint32_t>(b & ((1u << lengthExtra) - 1));
      b >>= lengthExtra;
      TCode d = dist[b & ((1u << kDistRootBits) - 1)];
      if (d.op & kLink) d = dist[d.value + ((b >> kDistRootBits) & ((1u << d.bits) - 1))];
      if (!(d.op & kBase)) return 0;
      b >>= d.bits;
      const int distanceExtra = d.op & 0x0F;
      const uint32_t distance = d.value + static_cast<uint32_t>(b & ((1u << distanceExtra) - 1));
      if (distance > reach || distance > kWindow) return 0;
      bits = b >> distanceExtra;
      count -= e.bits + lengthExtra + d.bits + distanceExtra;
      return length;
    }
  };

  // Bytes between the first chain and where the second begins.
  static constexpr int64_t kSegment = 1024;
  // The bytes a speculation needs before the chunk's end.
  static constexpr int64_t kSpeculateRoom = 2 * kSegment + 64;
  // Boundaries of the second chain kept to meet the first on.
  static constexpr int kKept = 256;

  // Each code's lookup waits on the one before (its length says where the
  // next begins): one chain of codes runs at the latency of a table lookup.
  // A second chain started at a guessed byte kSegment ahead runs beside it,
  // in the same loop, on its own bits. Its first codes are most likely
  // wrong, but Huffman codes fall into step: when the first chain reaches a
  // boundary where the second had a code begin, everything the second found
  // from there on is what the first would find, and the first chain jumps
  // to where the second stopped. No such boundary among the second's first
  // kKept, or a code that is not a literal or a length and distance: the
  // first chain goes on alone. Distances the second meets are checked
  // against what was produced when both began (fewer bytes than lie before
  // any of its codes); one further back stops it for the first to judge.
  // Either chain stops before anything else, which the caller's loop reads.
  // Whether the first chain (a, produced) took over the second's end.
  // Where the first chain stands after a speculation (by value: state
  // behind a reference would live in memory, each step waiting on a store).
  struct TSpeculation {
    TChain first;
    uint64_t produced;
    bool tookOver;
  };
  static TSpeculation speculate(const TCode* lit, const TCode* dist, TChain a, uint64_t produced,
                                const uint8_t* end) {
    const uint8_t* const origin = a.p;
    const uint8_t* const last = end - 8;
    constexpr int64_t begin = kSegment * 8;
    TChain b{0, 0, origin + kSegment};
    const uint64_t reach = produced;
    uint64_t producedB = 0;
    int64_t keptAt[kKept];
    uint64_t keptProduced[kKept];
    int kept = 1;
    keptAt[0] = begin;
    keptProduced[0] = 0;
    bool second = true;
    // Both chains until the first reaches where the second began.
    while (a.position(origin) < begin) {
      const uint32_t n = a.step(lit, dist, produced);
      if (n == 0) return {a, produced, false};
      produced += n;
      if (!second) continue;
      const uint32_t m = b.p <= last ? b.step(lit, dist, reach) : 0;
      if (m == 0) {
        second = false;
        continue;
      }
      producedB += m;
      if (kept < kKept) {
        keptAt[kept] = b.position(origin);
        keptProduced[kept++] = producedB;
      }
    }
    // The first alone, until it meets a boundary of the second or passes them all.
    for (int j = 0;;) {
      const int64_t at = a.position(origin);
      while (j < kept && keptAt[j] < at) ++j;
      if (j == kept) return {a, produced, false};
      if (keptAt[j] == at) return {b, produced + producedB - keptProduced[j], true};
      if (a.p > last) return {a, produced, false};
      const uint32_t n = a.step(lit, dist, produced);
      if (n == 0) return {a, produced, false};
      produced += n;
    }
  }

  struct TTables {
    TCode lit[kLitTableSize];
    TCode dist[kDistTableSize];
  };

  const TFetch* fetch_ = nullptr;
  const uint8_t* chunk_ = nullptr;
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  int64_t chunkOffset_ = 0;
  bool exhausted_ = false;
  uint64_t bits_ = 0;
  int bitCount_ = 0;
  // Zero bits put into the buffer past the input's end (see refill).
  int virtualBits_ = 0;
  uint64_t produced_ = 0;
  std::unique_ptr<TTables> tables_;
};

}  // namespace

TStreamEnd walk(const TFetch& fetch) { return TWalker(&fetch).run(); }

TStreamEnd walk(const uint8_t* data, size_t size) { return TWalker(data, size).run(); }

}  // namespace vantrel::deflate
