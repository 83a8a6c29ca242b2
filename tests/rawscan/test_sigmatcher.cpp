// The signature matcher: the edge cases of registration and matching, the
// refused registrations, and its answer against a brute-force check on random
// signature sets and data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "rawscan/sigmatcher.h"
#include "tests/rawscan/rawscantestutil.h"

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;

struct Sig {
  uint8_t candidate;
  std::vector<Bytes> parts;
  std::vector<int32_t> offsets;
};

std::vector<int> matchList(const TSigMatcher& m, const Bytes& data) {
  T256BitSet r;
  m.match(data.data(), r);
  std::vector<int> out;
  r.forEach([&](uint8_t i) { out.push_back(i); });
  return out;
}

Bytes window(std::initializer_list<std::pair<int, Bytes>> placed, uint8_t fill = 0x55) {
  Bytes d(600, fill);
  for (const auto& [at, b] : placed) std::memcpy(d.data() + at, b.data(), b.size());
  return d;
}

TEST(SigMatcher, EmptyMatcherAndNullData) {
  TSigMatcher m;
  m.prepare();
  EXPECT_TRUE(matchList(m, window({})).empty());
  m.AddSignature(5, "ABC", 0);
  m.prepare();
  T256BitSet r;
  r.include(9);
  m.match(nullptr, r);
  EXPECT_TRUE(r.empty());
}

TEST(SigMatcher, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<Sig> sigs;
    Bytes data;
    std::vector<int> expected;
  };
  const Bytes abc{0x41, 0x42, 0x43};
  const Case cases[] = {
      {"three bytes found", {{5, {abc}, {0}}}, window({{0, {0x41, 0x42, 0x43, 0x00}}}), {5}},
      {"three bytes cut short", {{5, {abc}, {0}}}, window({{0, {0x41, 0x42, 0x00}}}), {}},
      {"two parts both present",
       {{3, {{1, 2, 3, 4}, {5, 6, 7, 8}}, {0, 8}}},
       window({{0, {1, 2, 3, 4}}, {8, {5, 6, 7, 8}}}),
       {3}},
      {"two parts, second missing", {{3, {{1, 2, 3, 4}, {5, 6, 7, 8}}, {0, 8}}}, window({{0, {1, 2, 3, 4}}}), {}},
      {"two parts, first missing", {{3, {{1, 2, 3, 4}, {5, 6, 7, 8}}, {0, 8}}}, window({{8, {5, 6, 7, 8}}}), {}},
      {"offset 8 registered before offset 0",
       {{1, {{9, 9}}, {8}}, {2, {{7, 7}}, {0}}},
       window({{0, {7, 7}}, {8, {9, 9}}}),
       {1, 2}},
      {"prefix and longer signature both report",
       {{1, {{0xFF, 0xD8}}, {0}}, {2, {{0xFF, 0xD8, 0xFF, 0xE0}}, {0}}},
       window({{0, {0xFF, 0xD8, 0xFF, 0xE0}}}),
       {1, 2}},
      {"offset 4 found while the offset-0 walk runs past it",
       {{1, {{1, 2, 3, 4, 5, 6, 7, 8}}, {0}}, {2, {{5, 6}}, {4}}},
       window({{0, {1, 2, 3, 4, 5, 6, 7, 0}}}),
       {2}},
      {"a part that completes one signature and leads on to a longer one",
       {{1, {{1, 2}, {9}}, {0, 100}}, {2, {{1, 2, 3, 4}}, {0}}},
       window({{0, {1, 2, 3, 0}}, {100, {9}}}),
       {1}},
      {"one candidate, two signatures", {{7, {{1}}, {0}}, {7, {{2}}, {1}}}, window({{0, {1, 2}}}), {7}},
      {"part at the window's last byte", {{4, {{0xEE}}, {599}}}, window({{599, {0xEE}}}), {4}},
      {"the same part twice counts once", {{6, {{1, 2}, {1, 2}}, {0, 0}}}, window({{0, {1, 2}}}), {6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSigMatcher m;
    for (const auto& s : c.sigs) ASSERT_TRUE(m.AddSignature(s.candidate, s.parts, s.offsets));
    m.prepare();
    EXPECT_EQ(matchList(m, c.data), c.expected);
  }
}

TEST(SigMatcher, GroupsStayInOffsetOrder) {
  TSigMatcher m;
  m.AddSignature(0, "x", 8);
  m.AddSignature(1, "y", 0);
  m.AddSignature(2, "z", 300);
  m.AddSignature(3, "w", 4);
  m.prepare();
  ASSERT_EQ(m.getGroupCount(), 4);
  const int32_t expected[] = {0, 4, 8, 300};
  for (int g = 0; g < 4; ++g) EXPECT_EQ(m.getGroupOffset(g), expected[g]);
  EXPECT_EQ(m.getSpan(), 301);
}

TEST(SigMatcher, RefusesWhatDoesNotFitAndKeepsWorking) {
  rawtest::LogCapture log;
  TSigMatcher m;
  EXPECT_FALSE(m.AddSignature(1, std::vector<Bytes>{Bytes{}}, {0}));
  EXPECT_FALSE(m.AddSignature(1, std::vector<Bytes>{Bytes{1}, Bytes{}}, {0, 4}));
  EXPECT_FALSE(m.AddSignature(1, std::vector<Bytes>{Bytes(257, 1)}, {0}));
  EXPECT_FALSE(m.AddSignature(1, std::vector<Bytes>{Bytes{1}}, {-1}));
  EXPECT_FALSE(m.AddSignature(1, std::vector<Bytes>{Bytes{1}, Bytes{2}}, {0}));
  EXPECT_EQ(m.getSignatureCount(), 0);
  EXPECT_EQ(log.count("AddSignature refused"), 5);
  EXPECT_TRUE(m.AddSignature(1, std::vector<Bytes>{Bytes(256, 1)}, {0}));
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(m.AddSignature(static_cast<uint8_t>(i % 200), "\x02", i)) << i;
  log.clear();
  EXPECT_FALSE(m.AddSignature(250, "Q", 0));  // the 257th
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "AddSignature refused for candidate 250"));
  EXPECT_EQ(m.getSignatureCount(), 256);
  m.prepare();
  Bytes data(600, 0);
  data[0] = 'Q';
  EXPECT_TRUE(matchList(m, data).empty());
  data[7] = 2;
  EXPECT_EQ(matchList(m, data), std::vector<int>{7});
}

TEST(SigMatcher, RefusesAThe257thOffsetGroup) {
  rawtest::LogCapture log;
  TSigMatcher m;
  std::vector<Bytes> parts(200, Bytes{1});
  std::vector<int32_t> offsets;
  for (int i = 0; i < 200; ++i) offsets.push_back(i);
  ASSERT_TRUE(m.AddSignature(0, parts, offsets));
  for (int i = 0; i < 200; ++i) offsets[i] = 200 + i;
  EXPECT_FALSE(m.AddSignature(1, parts, offsets));
  EXPECT_EQ(m.getGroupCount(), 200);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "more than 256 distinct offsets"));
}

// Does every part of s lie in data?
bool bruteForce(const Sig& s, const Bytes& data) {
  for (size_t i = 0; i < s.parts.size(); ++i)
    if (std::memcmp(data.data() + s.offsets[i], s.parts[i].data(), s.parts[i].size()) != 0) return false;
  return true;
}

TEST(SigMatcher, EqualsBruteForceOnRandomSets) {
  std::mt19937 rng(20261212);
  // Few byte values and offsets make shared prefixes, overlapping offsets and
  // parts that lead on to longer ones common.
  const uint8_t alphabet[] = {0x00, 0x01, 0xFF, 0x47};
  auto randomByte = [&] { return alphabet[rng() % 4]; };
  int positives = 0;
  for (int set = 0; set < 300; ++set) {
    std::vector<Sig> sigs;
    const int count = 1 + static_cast<int>(rng() % (set % 10 == 0 ? 256 : 40));
    // At most 256 distinct offsets fit: draw them from a pool per set.
    std::vector<int32_t> pool(rng() % 2 ? 6 : 120);
    for (auto& o : pool) o = static_cast<int32_t>(rng() % 581);
    for (int i = 0; i < count; ++i) {
      Sig s;
      s.candidate = static_cast<uint8_t>(rng() % 24);
      const int parts = 1 + static_cast<int>(rng() % 4);
      for (int p = 0; p < parts; ++p) {
        Bytes b(1 + rng() % 20);
        for (auto& x : b) x = randomByte();
        s.parts.push_back(b);
        s.offsets.push_back(std::min<int32_t>(pool[rng() % pool.size()], static_cast<int32_t>(600 - b.size())));
      }
      sigs.push_back(s);
    }
    TSigMatcher m;
    for (const auto& s : sigs) ASSERT_TRUE(m.AddSignature(s.candidate, s.parts, s.offsets));
    m.prepare();
    for (int round = 0; round < 40; ++round) {
      Bytes data(600);
      for (auto& x : data) x = round % 4 == 0 ? static_cast<uint8_t>(rng()) : randomByte();
      // Plant whole signatures, some with one byte spoiled.
      for (int k = 0; k < 3; ++k) {
        const Sig& s = sigs[rng() % sigs.size()];
        for (size_t i = 0; i < s.parts.size(); ++i)
          std::memcpy(data.data() + s.offsets[i], s.parts[i].data(), s.parts[i].size());
        if (rng() % 3 == 0) data[s.offsets[0] + rng() % s.parts[0].size()] ^= 0x10;
      }
      T256BitSet expected;
      for (const auto& s : sigs)
        if (bruteForce(s, data)) expected.include(s.candidate);
      T256BitSet got;
      m.match(data.data(), got);
      positives += expected.count();
      ASSERT_EQ(got, expected) << "set " << set << " round " << round;
    }
  }
  EXPECT_GT(positives, 1000);  // the planted signatures are found, not only absences
}

// Windows of one repeated byte (zeroed or erased media) take a prepared
// answer: it must be the walk's answer for every byte value, must not hide a
// signature that differs from the run in the span's last byte, and must not
// outlive a registration made after prepare.
TEST(SigMatcher, RepeatedByteWindowsAnswerAsTheWalk) {
  const std::vector<Sig> sigs = {
      {1, {Bytes{0, 0, 0, 0}}, {4}},
      {2, {Bytes{0xFF, 0xFF}}, {0}},
      {3, {Bytes{0, 0}, Bytes{0, 0, 0}}, {0, 100}},
      {4, {Bytes{0, 0, 1, 0xBA}}, {0}},
      {5, {Bytes{0x47}, Bytes{0x47}}, {0, 188}},
      {6, {Bytes{0, 0}, Bytes{0x47}}, {0, 399}},  // its last part ends the span
  };
  TSigMatcher m;
  for (const auto& s : sigs) ASSERT_TRUE(m.AddSignature(s.candidate, s.parts, s.offsets));
  m.prepare();
  ASSERT_EQ(m.getSpan(), 400);
  for (int v = 0; v < 256; ++v) {
    // The run alone, and the run with one byte changed at the span's last
    // position, or just beyond the span (never read).
    for (int changedAt : {-1, 399, 400}) {
      Bytes data(600, static_cast<uint8_t>(v));
      if (changedAt >= 0) data[static_cast<size_t>(changedAt)] = 0x47;
      T256BitSet expected;
      for (const auto& s : sigs)
        if (bruteForce(s, data)) expected.include(s.candidate);
      T256BitSet got;
      m.match(data.data(), got);
      ASSERT_EQ(got, expected) << "byte " << v << ", changed at " << changedAt;
    }
  }
  EXPECT_EQ(matchList(m, Bytes(600, 0)), (std::vector<int>{1, 3}));
  // A signature registered after prepare is found in a run before prepare runs again.
  ASSERT_TRUE(m.AddSignature(7, std::string(3, '\0'), 8));
  EXPECT_EQ(matchList(m, Bytes(600, 0)), (std::vector<int>{1, 3, 7}));
  m.prepare();
  EXPECT_EQ(matchList(m, Bytes(600, 0)), (std::vector<int>{1, 3, 7}));
}

}  // namespace
}  // namespace vantrel
