#include <gtest/gtest.h>

#include <vector>

#include "foundation/streamforms.h"

using namespace vantrel;

namespace {

template <class T>
TVector<T> vec(std::initializer_list<T> values) {
  TVector<T> v;
  for (const T& x : values) v.push(x);
  return v;
}
template <class T>
std::vector<T> items(const TVector<T>& v) {
  return std::vector<T>(v.begin(), v.end());
}

std::vector<uint8_t> bytesOf(TMemoryStream& s) { return s.bytes(); }

TMemoryStream streamOf(const std::vector<uint8_t>& bytes) {
  TMemoryStream s;
  s.writeBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.setPosition(0);
  return s;
}

TEST(StreamForms, UInt64VectorSizesAndRoundTrip) {
  const TVectorUInt64 v = vec<uint64_t>({1, 0xFFFFFFFFFFFFFFFFull, 0x0102030405060708ull});
  EXPECT_EQ(uint64VectorStreamSize(v), 28);
  EXPECT_EQ(uint64VectorStreamSize(TVectorUInt64()), 4);
  TMemoryStream s;
  writeUInt64Vector(v, s);
  ASSERT_EQ(s.size(), 28);
  EXPECT_EQ(s.bytes()[0], 3);
  EXPECT_EQ(s.bytes()[20], 0x08);  // little-endian
  s.setPosition(0);
  TVectorUInt64 back = vec<uint64_t>({9, 9});
  readUInt64Vector(back, s);
  EXPECT_EQ(items(back), items(v));
}

TEST(StreamForms, WordVectorRoundTrip) {
  const TVectorWord v = vec<uint16_t>({1, 0xABCD, 0});
  TMemoryStream s;
  writeWordVector(v, s);
  EXPECT_EQ(s.size(), wordVectorStreamSize(v));
  EXPECT_EQ(s.size(), 10);
  s.setPosition(0);
  TVectorWord back;
  readWordVector(back, s);
  EXPECT_EQ(items(back), items(v));
}

TEST(StreamForms, WideStringArrayBytes) {
  const TWidestringArray a{u"ab", u""};
  TMemoryStream s;
  writeWideStringArray(a, s);
  EXPECT_EQ(bytesOf(s), (std::vector<uint8_t>{2, 0, 0, 0, 2, 0, 0, 0, 0x61, 0, 0x62, 0, 0, 0, 0, 0}));
  EXPECT_EQ(wideStringArrayStreamSize(a), 16);
  s.setPosition(0);
  TWidestringArray back{u"old", u"old", u"old"};
  readWideStringArray(back, s);
  EXPECT_EQ(back, a);
}

TEST(StreamForms, ArrayOfArrays) {
  const TUint64ArrayOfArray a{{1}, {}, {2, 3}};
  EXPECT_EQ(uint64ArrayOfArrayStreamSize(a), 40);
  TMemoryStream s;
  writeUInt64ArrayOfArray(a, s);
  EXPECT_EQ(s.size(), 40);
  s.setPosition(0);
  TUint64ArrayOfArray back;
  readUInt64ArrayOfArray(back, s);
  EXPECT_EQ(back, a);
}

// Counts that cannot lie in what is left are refused before anything is allocated.
TEST(StreamForms, CountsLargerThanTheDataAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    void (*read)(TMemoryStream&);
  };
  const std::vector<Case> cases = {
      {"uint64 vector", {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4},
       [](TMemoryStream& s) {
         TVectorUInt64 v;
         readUInt64Vector(v, s);
       }},
      {"uint64 vector one short", {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3},
       [](TMemoryStream& s) {
         TVectorUInt64 v;
         readUInt64Vector(v, s);
       }},
      {"word vector", {0x00, 0x00, 0x00, 0x40},
       [](TMemoryStream& s) {
         TVectorWord v;
         readWordVector(v, s);
       }},
      {"wide string", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F},
       [](TMemoryStream& s) {
         TWidestringArray a;
         readWideStringArray(a, s);
       }},
      {"wide string array", {0xFF, 0xFF, 0xFF, 0x7F},
       [](TMemoryStream& s) {
         TWidestringArray a;
         readWideStringArray(a, s);
       }},
      {"inner array", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       [](TMemoryStream& s) {
         TUint64ArrayOfArray a;
         readUInt64ArrayOfArray(a, s);
       }},
  };
  for (const Case& c : cases) {
    TMemoryStream s = streamOf(c.bytes);
    try {
      c.read(s);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ECorruptedStreamData& e) {
      EXPECT_NE(std::string(e.what()).find("Corrupted scan resume file"), std::string::npos) << c.name;
    }
  }
}

TEST(StreamForms, NegativeWideCountIsEmpty) {
  TMemoryStream s = streamOf({0xFE, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(readWideString(s), u"");
}

}  // namespace
