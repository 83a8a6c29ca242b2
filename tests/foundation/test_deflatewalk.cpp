// The deflate walker against zlib's inflate: on streams written by real
// encoders (zlib at every strategy, gzip, zip, 7-Zip) it must find the same
// end and the same count of inflated bytes, on every cut of them no end, and
// on damaged copies exactly what inflate finds. Hand-made blocks pin the
// rules a valid encoder never breaks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/deflatewalk.h"
#include "tests/common/filebytes.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
#include "tests/foundation/deflateoracle.h"

using namespace vantrel;
using vantrel::testing::inflateEnd;

namespace {

using Bytes = std::vector<uint8_t>;

// Inputs of the kinds encoders treat differently: text (short matches,
// dynamic codes), random bytes (stored blocks or literals), zeros (long
// matches), and a mix with copies from the far edge of the window.
Bytes makeInput(const std::string& kind) {
  std::mt19937 random(7);
  Bytes out;
  if (kind == "text") {
    static const char* words[] = {"sector", "cluster", "the", "of", "recovery", "deleted", "file", "record",
                                  "volume", "image",   "a",   "in", "partition", "journal", "inode", "\n"};
    while (out.size() < 60000) {
      const char* w = words[random() % 16];
      out.insert(out.end(), w, w + std::strlen(w));
      out.push_back(random() % 7 ? ' ' : ',');
    }
  } else if (kind == "random") {
    out.resize(40000);
    for (auto& b : out) b = static_cast<uint8_t>(random());
  } else if (kind == "zeros") {
    out.assign(100000, 0);
  } else if (kind == "mixed") {
    while (out.size() < 80000) {
      const size_t run = 64 + random() % 3000;
      const int how = static_cast<int>(random() % 3);
      for (size_t i = 0; i < run; ++i)
        out.push_back(how == 0 ? static_cast<uint8_t>(random()) : how == 1 ? uint8_t{'x'} : static_cast<uint8_t>('a' + i % 26));
      if (out.size() > 33000) {
        // A copy from 32,768 bytes back: the longest distance there is.
        const size_t from = out.size() - 32768;
        for (size_t i = 0; i < 300; ++i) out.push_back(out[from + i]);
      }
    }
  } else if (kind == "tiny") {
    out = {'a'};
  }
  return out;
}

const std::vector<std::string> kInputs = {"text", "random", "zeros", "mixed", "tiny", "empty"};

// Raw deflate by zlib's own encoder; flush, between two halves of the input.
Bytes zlibDeflate(const Bytes& input, int level, int strategy, int windowBits = 15, int memLevel = 8,
                  int flush = Z_NO_FLUSH) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -windowBits, memLevel, strategy), Z_OK);
  Bytes out(deflateBound(&z, input.size()) + 64);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const size_t half = input.size() / 2;
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(half);
  ::deflate(&z, flush);
  z.avail_in = static_cast<uInt>(input.size() - half);
  EXPECT_EQ(::deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The deflate data of a gzip file, with its 8-byte trailer behind them.
Bytes gzipBody(const Bytes& file) {
  if (file.size() < 18 || file[0] != 0x1F || file[1] != 0x8B) return {};
  size_t at = 10;
  const uint8_t flags = file[3];
  if (flags & 0x04) at += 2 + (file[10] | (file[11] << 8));
  for (uint8_t text : {uint8_t{0x08}, uint8_t{0x10}})
    if (flags & text)
      while (at < file.size() && file[at++] != 0) {
      }
  if (flags & 0x02) at += 2;
  return at < file.size() ? Bytes(file.begin() + static_cast<std::ptrdiff_t>(at), file.end()) : Bytes{};
}

// The deflate data of the first entry of a zip file (none when zip stored it).
Bytes zipEntryData(const Bytes& file) {
  if (file.size() < 30 || file[8] != 8) return {};
  const size_t at = 30 + (file[26] | (file[27] << 8)) + (file[28] | (file[29] << 8));
  return at < file.size() ? Bytes(file.begin() + static_cast<std::ptrdiff_t>(at), file.end()) : Bytes{};
}

struct Stream {
  std::string name;
  Bytes bytes;
  size_t inputSize;
};

std::vector<Stream> zlibStreams() {
  std::vector<Stream> streams;
  const std::pair<int, const char*> strategies[] = {{Z_DEFAULT_STRATEGY, "default"},
                                                    {Z_FILTERED, "filtered"},
                                                    {Z_HUFFMAN_ONLY, "huffman"},
                                                    {Z_RLE, "rle"},
                                                    {Z_FIXED, "fixed"}};
  for (const std::string& kind : kInputs) {
    const Bytes input = makeInput(kind);
    for (int level : {0, 1, 6, 9})
      for (const auto& [strategy, name] : strategies) {
        if (level == 0 && strategy != Z_DEFAULT_STRATEGY) continue;
        streams.push_back({"zlib-" + std::to_string(level) + "-" + name + "-" + kind,
                           zlibDeflate(input, level, strategy), input.size()});
      }
    // Small windows, small blocks, and the empty and partial blocks flushes write.
    streams.push_back({"zlib-window9-" + kind, zlibDeflate(input, 9, Z_DEFAULT_STRATEGY, 9), input.size()});
    streams.push_back({"zlib-memlevel1-" + kind, zlibDeflate(input, 6, Z_DEFAULT_STRATEGY, 15, 1), input.size()});
    for (const auto& [flush, name] : {std::pair{Z_SYNC_FLUSH, "sync"}, std::pair{Z_FULL_FLUSH, "full"},
                                      std::pair{Z_PARTIAL_FLUSH, "partial"}, std::pair{Z_BLOCK, "block"}})
      streams.push_back({"zlib-flush-" + std::string(name) + "-" + kind,
                         zlibDeflate(input, 6, Z_DEFAULT_STRATEGY, 15, 8, flush), input.size()});
  }
  return streams;
}

// Streams written by the command-line tools (the ones on the machine).
std::vector<Stream> toolStreams() {
  std::vector<Stream> streams;
  vantrel::testing::TempDir dir("deflatewalk");
  for (const std::string& kind : kInputs) {
    const Bytes input = makeInput(kind);
    const std::string in = dir.path + "/" + kind;
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    std::string out;
    for (const char* level : {"-1", "-6", "-9"}) {
      if (vantrel::testing::runProgram({"gzip", "-k", "-f", "-n", level, in}, out) == 0) {
        streams.push_back({std::string("gzip") + level + "-" + kind, gzipBody(vantrel::testing::readBytes(in + ".gz")), input.size()});
        std::filesystem::remove(in + ".gz");
      }
      const std::string zip = in + level + ".zip";
      if (vantrel::testing::runProgram({"zip", "-q", "-X", level, zip, in}, out) == 0) {
        const Bytes data = zipEntryData(vantrel::testing::readBytes(zip));
        if (!data.empty()) streams.push_back({std::string("zip") + level + "-" + kind, data, input.size()});
      }
    }
    for (const char* level : {"-mx=1", "-mx=5", "-mx=9"}) {
      const std::string gz = in + level + ".gz";
      if (vantrel::testing::runProgram({"7z", "a", "-tgzip", level, gz, in}, out) == 0)
        streams.push_back({std::string("7z") + level + "-" + kind, gzipBody(vantrel::testing::readBytes(gz)), input.size()});
    }
  }
  return streams;
}

void expectSame(const deflate::TStreamEnd& walked, const deflate::TStreamEnd& inflated, const std::string& what) {
  EXPECT_EQ(walked.ended, inflated.ended) << what;
  if (walked.ended && inflated.ended) {
    EXPECT_EQ(walked.length, inflated.length) << what;
    EXPECT_EQ(walked.produced, inflated.produced) << what;
  }
}

// The walk through a fetch that hands the stream out in pieces of random
// sizes (down to one byte), as a disk's reads would. Like a disk cache's
// lines, each piece lies in a place of its own, below the one before, and
// is followed by bytes of no stream: a walk that reads past a piece's end,
// or takes the end of one piece for another's, walks other bytes.
deflate::TStreamEnd walkInPieces(const uint8_t* data, size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  constexpr size_t kGap = 64;
  std::vector<uint8_t> places;
  size_t below = 0;
  const deflate::TFetch fetch = [&](int64_t offset, uint32_t& count) -> const uint8_t* {
    if (offset < 0 || offset >= static_cast<int64_t>(size)) return nullptr;
    const uint32_t most = random() % 4 == 0 ? 1 + random() % 16 : 1 + random() % 70000;
    count = static_cast<uint32_t>(std::min<int64_t>(most, static_cast<int64_t>(size) - offset));
    if (below < count + kGap) {
      // A new region: what the walk was handed before is no longer valid.
      places.clear();
      places.shrink_to_fit();
      places.assign(4 * size + 70000 + kGap, 0xA5);
      below = places.size();
    }
    below -= count + kGap;
    std::copy(data + offset, data + offset + count, places.begin() + static_cast<std::ptrdiff_t>(below));
    return places.data() + below;
  };
  return deflate::walk(fetch);
}

void checkStreams(const std::vector<Stream>& streams) {
  ASSERT_FALSE(streams.empty());
  std::mt19937 random(11);
  for (const Stream& s : streams) {
    SCOPED_TRACE(s.name);
    ASSERT_FALSE(s.bytes.empty());
    const deflate::TStreamEnd inflated = inflateEnd(s.bytes);
    ASSERT_TRUE(inflated.ended);
    ASSERT_EQ(inflated.produced, s.inputSize);
    expectSame(deflate::walk(s.bytes.data(), s.bytes.size()), inflated, "whole");
    expectSame(walkInPieces(s.bytes.data(), s.bytes.size(), static_cast<uint32_t>(random())), inflated, "in pieces");

    // Cut anywhere before its last byte, a stream has no end: every cut of a
    // short stream, a sample and the last bytes of a long one.
    const auto length = static_cast<size_t>(inflated.length);
    std::vector<size_t> cuts;
    for (size_t n = 0; n < length; ++n)
      if (length < 256 || n + 24 >= length || random() % (length / 24) == 0) cuts.push_back(n);
    for (size_t n : cuts) {
      EXPECT_FALSE(deflate::walk(s.bytes.data(), n).ended) << "cut at " << n;
      EXPECT_FALSE(walkInPieces(s.bytes.data(), n, static_cast<uint32_t>(n)).ended) << "cut at " << n << " in pieces";
    }

    // Damaged: one bit flipped or one byte overwritten; the walk must find
    // what inflate finds, end or none.
    for (int trial = 0; trial < 24; ++trial) {
      Bytes damaged = s.bytes;
      const size_t at = random() % length;
      if (trial % 2)
        damaged[at] ^= static_cast<uint8_t>(1u << (random() % 8));
      else
        damaged[at] = static_cast<uint8_t>(random());
      expectSame(deflate::walk(damaged.data(), damaged.size()), inflateEnd(damaged),
                 "damaged at " + std::to_string(at));
    }
  }
}

TEST(DeflateWalk, MatchesInflateOnZlibStreamsOfEveryStrategy) { checkStreams(zlibStreams()); }

// Streams of long blocks of literals (bytes that hardly compress) are walked
// on two chains of codes at once, the second begun at a guessed place: every
// damage there must still end the walk where inflate ends, or nowhere.
TEST(DeflateWalk, MatchesInflateOnDamagedStreamsOfLiterals) {
  std::mt19937 random(23);
  Bytes input(300000);
  for (size_t i = 0; i < input.size(); ++i)
    input[i] = static_cast<uint8_t>(i % 5000 < 4000 ? random() % 200 : 'a' + random() % 4);
  for (const auto& [level, strategy] : {std::pair{9, Z_DEFAULT_STRATEGY}, std::pair{1, Z_DEFAULT_STRATEGY},
                                        std::pair{6, Z_HUFFMAN_ONLY}, std::pair{6, Z_FIXED}}) {
    const Bytes stream = zlibDeflate(input, level, strategy);
    SCOPED_TRACE("level " + std::to_string(level) + " strategy " + std::to_string(strategy));
    expectSame(deflate::walk(stream.data(), stream.size()), inflateEnd(stream), "whole");
    for (int trial = 0; trial < 300; ++trial) {
      Bytes damaged = stream;
      const size_t at = random() % damaged.size();
      if (trial % 3 == 0)
        damaged[at] = static_cast<uint8_t>(random());
      else
        damaged[at] ^= static_cast<uint8_t>(1u << (random() % 8));
      expectSame(deflate::walk(damaged.data(), damaged.size()), inflateEnd(damaged),
                 "damaged at " + std::to_string(at));
    }
  }
}

TEST(DeflateWalk, MatchesInflateOnStreamsOfGzipZipAnd7Zip) {
  const std::vector<Stream> streams = toolStreams();
  if (streams.empty()) GTEST_SKIP() << "none of gzip, zip and 7z ran";
  checkStreams(streams);
  for (const Stream& s : streams)
    if (s.name.rfind("gzip", 0) == 0 || s.name.rfind("7z", 0) == 0) {
      // The 8-byte trailer follows the deflate data.
      EXPECT_EQ(deflate::walk(s.bytes.data(), s.bytes.size()).length + 8, static_cast<int64_t>(s.bytes.size())) << s.name;
    }
}

// Deflate's bits, first bit lowest; Huffman codes go most significant bit first.
class BitWriter {
 public:
  void bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) put((value >> i) & 1);
  }
  void code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) put((code >> i) & 1);
  }
  void align() {
    while (used_ % 8) put(0);
  }
  Bytes bytes() const { return out_; }

 private:
  void put(uint32_t bit) {
    if (used_ % 8 == 0) out_.push_back(0);
    out_.back() |= static_cast<uint8_t>(bit << (used_ % 8));
    ++used_;
  }
  Bytes out_;
  size_t used_ = 0;
};

// The canonical codes of code lengths.
std::vector<uint32_t> canonicalCodes(const std::vector<int>& lengths) {
  std::vector<uint32_t> codes(lengths.size());
  uint32_t next = 0;
  for (int len = 1; len <= 15; ++len, next <<= 1)
    for (size_t s = 0; s < lengths.size(); ++s)
      if (lengths[s] == len) codes[s] = next++;
  return codes;
}

// A dynamic block header: literal/length and distance code lengths sent
// through a complete code-length code (four bits for lengths 0-12, five for
// the rest and the repeats), lengths sent as given, repeats where asked
// (pairs of {16..18, extra bits} in place of a length).
struct LengthItem {
  int symbol;
  int extra = 0;
};
std::vector<uint32_t> writeDynamicHeader(BitWriter& w, int litCount, int distCount,
                                         const std::vector<LengthItem>& items, bool last = true) {
  w.bits(last, 1);
  w.bits(2, 2);
  w.bits(static_cast<uint32_t>(litCount - 257), 5);
  w.bits(static_cast<uint32_t>(distCount - 1), 5);
  w.bits(19 - 4, 4);
  std::vector<int> lenLengths(19);
  for (int s = 0; s < 19; ++s) lenLengths[s] = s <= 12 ? 4 : 5;
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int s : order) w.bits(static_cast<uint32_t>(lenLengths[s]), 3);
  const std::vector<uint32_t> codes = canonicalCodes(lenLengths);
  for (const LengthItem& item : items) {
    w.code(codes[item.symbol], lenLengths[item.symbol]);
    if (item.symbol == 16) w.bits(static_cast<uint32_t>(item.extra), 2);
    if (item.symbol == 17) w.bits(static_cast<uint32_t>(item.extra), 3);
    if (item.symbol == 18) w.bits(static_cast<uint32_t>(item.extra), 7);
  }
  return codes;
}

std::vector<LengthItem> plainLengths(const std::vector<int>& lengths) {
  std::vector<LengthItem> items;
  for (int l : lengths) items.push_back({l});
  return items;
}

// Literal/length lengths: 'a', 'b', end of block and length symbol 257
// (length 3), two bits each: a complete code.
std::vector<int> smallLitLengths() {
  std::vector<int> lit(258);
  lit['a'] = lit['b'] = lit[256] = lit[257] = 2;
  return lit;
}

struct Crafted {
  const char* name;
  Bytes bytes;
  bool ends;
};

std::vector<Crafted> craftedStreams() {
  std::vector<Crafted> cases;
  const std::vector<int> lit = smallLitLengths();
  const std::vector<uint32_t> litCodes = canonicalCodes(lit);
  auto literal = [&](BitWriter& w, int s) { w.code(litCodes[s], lit[s]); };
  // Fixed code: 'a' (0x30 + 0x61 in eight bits), a copy of 3 (symbol 257,
  // seven bits) from the distance a five-bit code gives, end of block:
  // distance 1, distance 2 (one byte produced so far), distance symbol 30.
  const struct {
    uint32_t code;
    const char* name;
    bool ends;
  } copies[] = {{0, "fixed copy from distance 1", true},
                {1, "distance beyond the bytes produced", false},
                {30, "fixed distance symbol 30", false}};
  for (const auto& copy : copies) {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    w.code(0x30 + 'a', 8);
    w.code(1, 7);
    w.code(copy.code, 5);
    w.code(0, 7);
    cases.push_back({copy.name, w.bytes(), copy.ends});
  }
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(1, 2);
    w.code(0xC0 + 6, 8);  // symbol 286
    w.code(0, 7);
    cases.push_back({"fixed literal/length symbol 286", w.bytes(), false});
  }
  {
    BitWriter w;
    w.bits(1, 1);
    w.bits(3, 2);
    w.bits(0, 16);
    cases.push_back({"block type 3", w.bytes(), false});
  }
  for (bool good : {true, false}) {
    BitWriter w;
    w.bits(0, 1);
    w.bits(0, 2);
    w.align();
    w.bits(3, 16);
    w.bits(good ? 0xFFFC : 0xFFFD, 16);
    w.bits('x', 8);
    w.bits('y', 8);
    w.bits('z', 8);
    w.bits(1, 1);  // a last, empty fixed block
    w.bits(1, 2);
    w.code(0, 7);
    cases.push_back({good ? "stored block then fixed" : "stored length and complement disagree", w.bytes(), good});
  }
  for (uint32_t pattern : {0u, 1u}) {
    // One distance code of one bit: allowed, and its code (0) decodes; the
    // pattern no code has (1) does not.
    BitWriter w;
    std::vector<int> lengths = lit;
    lengths.push_back(1);
    writeDynamicHeader(w, 258, 1, plainLengths(lengths));
    literal(w, 'a');
    literal(w, 257);
    w.code(pattern, 1);
    literal(w, 256);
    cases.push_back({pattern == 0 ? "one distance code of one bit" : "the unused half of a one-bit distance code",
                     w.bytes(), pattern == 0});
  }
  {
    // No distance codes at all: literals only.
    BitWriter w;
    std::vector<int> lengths = lit;
    lengths.push_back(0);
    writeDynamicHeader(w, 258, 1, plainLengths(lengths));
    literal(w, 'a');
    literal(w, 'b');
    literal(w, 256);
    cases.push_back({"no distance codes, literals only", w.bytes(), true});
  }
  {
    // Two distance codes of two bits: incomplete.
    BitWriter w;
    std::vector<int> lengths = lit;
    lengths.push_back(2);
    lengths.push_back(2);
    writeDynamicHeader(w, 258, 2, plainLengths(lengths));
    literal(w, 'a');
    literal(w, 256);
    cases.push_back({"incomplete distance code", w.bytes(), false});
  }
  {
    // Five literal/length codes of two bits: over-subscribed.
    BitWriter w;
    std::vector<int> lengths = lit;
    lengths['c'] = 2;
    lengths.push_back(1);
    writeDynamicHeader(w, 258, 1, plainLengths(lengths));
    literal(w, 256);
    cases.push_back({"over-subscribed literal/length code", w.bytes(), false});
  }
  {
    // The end-of-block symbol has no code.
    BitWriter w;
    std::vector<int> lengths(258);
    lengths['a'] = lengths['b'] = 1;
    lengths.push_back(1);
    writeDynamicHeader(w, 258, 1, plainLengths(lengths));
    w.code(0, 1);
    cases.push_back({"no end-of-block code", w.bytes(), false});
  }
  {
    // Repeats: zeros by 18, and a length repeated by 16 from the last
    // literal/length codes on into the distance codes. Literal/length codes
    // 'a', 255, 256 and 257 and distance codes 0-3, all of two bits.
    BitWriter w;
    writeDynamicHeader(w, 258, 4, {{18, 97 - 11}, {2}, {18, 138 - 11}, {18, 19 - 11}, {2}, {16, 0}, {16, 0}});
    w.code(0, 2);  // 'a'
    w.code(3, 2);  // 257: length 3
    w.code(0, 2);  // distance 1
    w.code(2, 2);  // end of block
    cases.push_back({"repeat across into the distance lengths", w.bytes(), true});
  }
  {
    BitWriter w;
    writeDynamicHeader(w, 257, 1, {{16, 0}});
    cases.push_back({"repeat of a length with none before", w.bytes(), false});
  }
  {
    BitWriter w;
    writeDynamicHeader(w, 257, 1, {{18, 127}, {18, 127}, {18, 127}});
    cases.push_back({"repeat past the count of lengths", w.bytes(), false});
  }
  {
    // HLIT of 287 codes.
    BitWriter w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(30, 5);
    w.bits(0, 5);
    w.bits(15, 4);
    for (int i = 0; i < 19 * 3 + 64; ++i) w.bits(0, 1);
    cases.push_back({"287 literal/length codes", w.bytes(), false});
  }
  return cases;
}

TEST(DeflateWalk, RulesOfTheFormatOnHandMadeBlocks) {
  for (const Crafted& c : craftedStreams()) {
    SCOPED_TRACE(c.name);
    const deflate::TStreamEnd walked = deflate::walk(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(walked.ended, c.ends);
    expectSame(walked, inflateEnd(c.bytes), "against inflate");
    if (c.ends) {
      EXPECT_EQ(walked.length, static_cast<int64_t>(c.bytes.size()));
    }
  }
}

}  // namespace
