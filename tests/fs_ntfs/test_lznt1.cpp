// LZNT1 decompression: the token split, stored and compressed chunks, the
// end conditions and every error path, and round trips through a small encoder.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fs/ntfs/lznt1.h"
#include "ntfsbuilder.h"

using namespace vantrel;
using namespace vantrel::ntfstest;

namespace {

struct Result {
  bool ok;
  uint32_t produced;
  std::vector<uint8_t> out;
};

Result run(const std::vector<uint8_t>& in, uint32_t unit, uint32_t targetSize) {
  Result r{false, 0, std::vector<uint8_t>(targetSize + 16, 0xCC)};
  std::vector<uint8_t> src = in;
  src.resize(std::max<size_t>(src.size(), unit), 0);
  r.ok = DecompressBufLZ77(src.data(), r.out.data(), unit, r.produced, targetSize);
  return r;
}

// A compressed chunk from its body bytes.
std::vector<uint8_t> chunk(const std::vector<uint8_t>& body) {
  const uint16_t h = static_cast<uint16_t>(0xB000 | (body.size() - 1));
  std::vector<uint8_t> c = {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8)};
  c.insert(c.end(), body.begin(), body.end());
  return c;
}

TEST(Lznt1, EmptyUnitEndsAtOnce) {
  const Result r = run({0, 0}, 65536, 65536);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.produced, 0u);
}

TEST(Lznt1, StoredChunkIsAlwaysFourKiB) {
  std::vector<uint8_t> in = {0xFF, 0x3F};
  for (int i = 0; i < 4096; ++i) in.push_back(static_cast<uint8_t>(i * 7));
  in.push_back(0);
  in.push_back(0);
  Result r = run(in, 65536, 65536);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.produced, 4096u);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(r.out[i], static_cast<uint8_t>(i * 7));
  // With a unit of exactly the chunk (header included) it ends right after the copy.
  in.resize(4098);
  r = run(in, 4098, 4098);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.produced, 4096u);
}

struct TokenCase {
  const char* what;
  std::vector<uint8_t> body;  // flag bytes and tokens of one chunk
  std::string want;
};

class Lznt1Tokens : public ::testing::TestWithParam<TokenCase> {};

TEST_P(Lznt1Tokens, Decode) {
  const TokenCase& c = GetParam();
  std::vector<uint8_t> in = chunk(c.body);
  in.push_back(0);
  in.push_back(0);
  const Result r = run(in, 65536, 65536);
  EXPECT_TRUE(r.ok) << c.what;
  EXPECT_EQ(std::string(r.out.begin(), r.out.begin() + r.produced), c.want) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Tokens, Lznt1Tokens,
    ::testing::Values(
        TokenCase{"eight literals", {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, "abcdefgh"},
        // Token 0x0003 at i = 1: displacement 0, length 6, an overlapping copy.
        TokenCase{"overlapping repeat", {0x02, 'x', 0x03, 0x00}, "xxxxxxx"},
        // At i = 2 ("ab"), token 0x1000: displacement 1 (back 2), length 3.
        TokenCase{"copy from two back", {0x04, 'a', 'b', 0x00, 0x10}, "ababa"},
        // Seventeen literals then, at i = 17 (5 displacement bits), token
        // (16 << 11) | 0: back 17, length 3.
        TokenCase{"split at i = 17",
                  {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00, 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 0x02,
                   'q', 0x00, 0x80},
                  "abcdefghijklmnopqabc"},
        // 'x' and seven references fill the chunk's 4096 bytes; the kernel's
        // ntfs3 then writes the flag byte of a next group that never comes.
        TokenCase{"full chunk closed by an empty flag byte",
                  {0xFE, 'x', 0xEA, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00},
                  std::string(4096, 'x')}));

TEST(Lznt1, StopsWhenTheWantedBytesAreThereEvenMidReference) {
  std::vector<uint8_t> in = chunk({0x02, 'x', 0x0F, 0x00});  // 'x' then 18 more
  in.push_back(0);
  in.push_back(0);
  std::vector<uint8_t> src = in;
  src.resize(64, 0);
  std::vector<uint8_t> out(64, 0xCC);
  uint32_t produced = 0;
  EXPECT_TRUE(DecompressBufLZ77(src.data(), out.data(), 7, produced, 64));
  EXPECT_EQ(produced, 7u);
  EXPECT_EQ(out[6], 'x');
  EXPECT_EQ(out[7], 0xCC);
}

struct ErrorCase {
  const char* what;
  std::vector<uint8_t> input;
  uint32_t unit;
  uint32_t targetSize;
};

class Lznt1Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Lznt1Errors, FailWithoutWritingOutsideTheTarget) {
  const ErrorCase& c = GetParam();
  const Result r = run(c.input, c.unit, c.targetSize);
  EXPECT_FALSE(r.ok) << c.what;
  for (size_t i = c.targetSize; i < r.out.size(); ++i) ASSERT_EQ(r.out[i], 0xCC) << c.what << " wrote at " << i;
}

std::vector<uint8_t> many(std::vector<uint8_t> head, size_t n, uint8_t fill) {
  head.resize(head.size() + n, fill);
  return head;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, Lznt1Errors,
    ::testing::Values(
        ErrorCase{"Error 2: reference first", chunk({0x01, 0x00, 0x00}), 64, 64},
        ErrorCase{"Error 2: reference before the chunk", chunk({0x02, 'a', 0x00, 0xF0}), 64, 64},
        ErrorCase{"Error 3: reference past the target", chunk({0x02, 'a', 0xFF, 0x0F}), 64, 16},
        ErrorCase{"Error 4: literal past the target", chunk({0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}), 64, 4},
        ErrorCase{"Error 6: chunk longer than the unit", {0x10, 0xB0, 0x00, 'a'}, 8, 64},
        ErrorCase{"Error 6: last byte one past the unit", {0x03, 0xB0, 0x00, 'a', 'b'}, 5, 64},
        ErrorCase{"stored chunk does not fit the target", many({0xFF, 0x3F}, 4096, 'x'), 8192, 2048},
        ErrorCase{"stored chunk beyond the unit", many({0xFF, 0x3F}, 100, 'x'), 4097, 8192},
        // A reference of 4098 bytes after one literal, then one more token.
        ErrorCase{"Error 1: chunk output above 4096", chunk({0x02, 'a', 0xFF, 0x0F, 'b'}), 65536, 65536}));

TEST(Lznt1, RoundTripsThroughTheTestEncoder) {
  std::mt19937 rng(42);
  std::vector<std::vector<uint8_t>> inputs;
  std::vector<uint8_t> text;
  for (int i = 0; text.size() < 65536; ++i) {
    const std::string line = "line " + std::to_string(i % 97) + " of the compressed text\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  text.resize(65536);
  inputs.push_back(text);
  std::vector<uint8_t> random(65536);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  inputs.push_back(random);
  std::vector<uint8_t> mixed = text;
  std::copy(random.begin(), random.begin() + 20000, mixed.begin() + 30000);
  std::fill(mixed.begin() + 5000, mixed.begin() + 9000, 0);
  inputs.push_back(mixed);
  for (const auto& input : inputs) {
    std::vector<uint8_t> packed = lznt1Compress(input);
    packed.resize(std::max<size_t>(packed.size() + 2, 65536), 0);
    std::vector<uint8_t> out(65536);
    uint32_t produced = 0;
    ASSERT_TRUE(DecompressBufLZ77(packed.data(), out.data(), static_cast<uint32_t>(packed.size()), produced, 65536))
        << "input " << (&input - inputs.data()) << " produced " << produced;
    EXPECT_EQ(produced, 65536u);
    EXPECT_EQ(out, input);
  }
}

}  // namespace
