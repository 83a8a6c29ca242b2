// The disk and comfort data streams over a memory-backed disk and an image
// file: bounded reads, seeks, field reads in both byte orders, matching, the
// forward search and the position stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "tests/rawscan/rawscantestutil.h"

namespace vantrel {
namespace {

using rawtest::DiskKind;
using rawtest::LogCapture;
using rawtest::StreamDisk;

// 131072 bytes, whole 512-byte blocks. It is larger than the 100000 bytes one read may ask for, so
// a refused count of 100001 at position 0 is due to that limit and not to the disk's end.
constexpr int64_t kDiskSize = 256 * 512;

// i * 7 alone would repeat every 256 bytes and make all blocks alike. The i / 251 term shifts the
// pattern, so byte 512 is 2 where byte 0 is 0, and data taken from a wrong block is noticed.
std::vector<uint8_t> patternedBytes() {
  std::vector<uint8_t> b(kDiskSize);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return b;
}

// Holds no state; the parameter names the kind of disk, and each test builds its own StreamDisk
// from it.
class DataStreamTest : public ::testing::TestWithParam<DiskKind> {};

// Read shortens a request that passes the disk's end and returns the bytes it got, but refuses a
// count above 100000 outright instead of cutting it down. Both log an error, and the position
// moves by the returned count.
TEST_P(DataStreamTest, ReadsAreBoundedAndLogged) {
  const auto bytes = patternedBytes();
  StreamDisk d(bytes, GetParam());
  TComfortDataStream& s = *d.stream;
  EXPECT_EQ(s.size(), kDiskSize);
  struct Case {
    int64_t pos;
    uint32_t count;
    int32_t result;
    std::vector<std::string> lines;  // ERROR lines expected, in order
  };
  // 100000 is the largest count served and 100001 the first refused. From 10 bytes before the end,
  // a request for 20 returns 10.
  const Case cases[] = {
      {0, 100001, 0, {"TDataStream.Read error: parameter mismatch (cnt=100001)"}},
      {0, 100000, 100000, {}},
      {77, 1000, 1000, {}},
      {0, 0, 0, {"TDataStream.Read error reading: count is negative or zero!"}},
      {kDiskSize - 10, 20, 10, {"TDataStream.Read error: cannot read after stream end"}},
      // At the very end: the stream-end line, then the disk stream's count-zero line.
      {kDiskSize,
       1,
       0,
       {"TDataStream.Read error: cannot read after stream end",
        "TDiskDataStream.Read error reading: count is negative or zero!"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pos=" << c.pos << " count=" << c.count);
    // Created anew for each case, so that the lines compared below come from this case alone.
    LogCapture log;
    ASSERT_EQ(s.seek(c.pos, TSeekOrigin::soBeginning), c.pos);
    // At least one byte, so that a count of zero still comes with a real buffer and is refused for
    // its count.
    std::vector<uint8_t> buffer(std::max<uint32_t>(c.count, 1), 0xEE);
    EXPECT_EQ(s.Read(c.count, buffer.data()), c.result);
    EXPECT_EQ(s.position(), c.pos + c.result);
    if (c.result > 0) {
      EXPECT_EQ(0, std::memcmp(buffer.data(), bytes.data() + c.pos, static_cast<size_t>(c.result)));
    }
    std::vector<std::string> errors;
    for (const auto& l : log.lines())
      if (l.first == TLogLevel::ERROR) errors.push_back(l.second);
    // The number of error lines must match exactly, so an extra complaint fails as well; the texts
    // are then compared in order, as parts of the logged lines.
    ASSERT_EQ(errors.size(), c.lines.size());
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_NE(errors[i].find(c.lines[i]), std::string::npos) << errors[i];
  }
}

// Calls the disk stream directly, without the checks of the stream above it, to show that it keeps
// the same limits by itself and logs them under its own name.
TEST_P(DataStreamTest, DiskStreamReadRefusesBadCounts) {
  StreamDisk d(patternedBytes(), GetParam());
  LogCapture log;
  // As large as the refused count, so the buffer would hold the data even if the read were carried
  // out.
  std::vector<uint8_t> buffer(100001);
  EXPECT_EQ(d.disk->doRead(100001, buffer.data()), 0);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TDiskDataStream.Read error: parameter mismatch (cnt=100001)"));
  // Three bytes are left, so a read of 8 returns 3 and leaves the position exactly at the end.
  d.disk->seek(kDiskSize - 3, TSeekOrigin::soBeginning);
  EXPECT_EQ(d.disk->doRead(8, buffer.data()), 3);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TDiskDataStream.Read error: cannot read after file end"));
  EXPECT_EQ(d.disk->position(), kDiskSize);
}

// Unlike Read, getData is all or nothing: it returns a bare pointer, which could not tell the
// caller that fewer bytes are there. On refusal it gives null and the position stays where it was.
TEST_P(DataStreamTest, GetDataGivesNothingAcrossTheEnd) {
  const auto bytes = patternedBytes();
  StreamDisk d(bytes, GetParam());
  TComfortDataStream& s = *d.stream;
  struct Case {
    int64_t pos;
    uint32_t count;
    bool served;
    const char* line;
  };
  // The second and third case lie one byte apart: 600 bytes from kDiskSize - 600 end exactly with
  // the disk, from kDiskSize - 599 one byte would be missing and nothing is served.
  const Case cases[] = {
      {4000, 600, true, nullptr},  // crosses cache lines
      {kDiskSize - 600, 600, true, nullptr},
      {kDiskSize - 599, 600, false, "TDiskDataStream.getData error: cannot read after file end"},
      {0, 100001, false, "TDiskDataStream.getData error: parameter mismatch (cnt=100001)"},
      {0, 0, false, "TDiskDataStream.getData error reading: count is negative or zero!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pos=" << c.pos << " count=" << c.count);
    LogCapture log;
    s.seek(c.pos, TSeekOrigin::soBeginning);
    const uint8_t* p = s.getData(c.count);
    if (c.served) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(0, std::memcmp(p, bytes.data() + c.pos, c.count));
      EXPECT_EQ(s.position(), c.pos + c.count);
    } else {
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(s.position(), c.pos);
      EXPECT_TRUE(log.has(TLogLevel::ERROR, c.line));
    }
  }
}

// The position just behind the last byte is valid, anything beyond it or below zero is not. A
// refused seek returns -1 and leaves the position alone, so a caller that ignores the result reads
// on from the old place.
TEST_P(DataStreamTest, SeekStaysInsideTheDisk) {
  StreamDisk d(patternedBytes(), GetParam());
  TComfortDataStream& s = *d.stream;
  struct Case {
    int64_t offset;
    TSeekOrigin origin;
    int64_t result;
    int64_t positionAfter;
  };
  // Each case starts at position 1000.
  const Case cases[] = {
      {kDiskSize, TSeekOrigin::soBeginning, kDiskSize, kDiskSize},
      {kDiskSize + 1, TSeekOrigin::soBeginning, -1, 1000},
      {-1, TSeekOrigin::soBeginning, -1, 1000},
      {24, TSeekOrigin::soCurrent, 1024, 1024},
      {-1001, TSeekOrigin::soCurrent, -1, 1000},
      {0, TSeekOrigin::soEnd, kDiskSize, kDiskSize},
      {10, TSeekOrigin::soEnd, kDiskSize - 10, kDiskSize - 10},  // counted back from the end
      {-1, TSeekOrigin::soEnd, -1, 1000},
      {0, static_cast<TSeekOrigin>(7), -1, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset=" << c.offset << " origin=" << static_cast<int>(c.origin));
    // Puts every case at the same start; a refused seek can then be told by the position still
    // being 1000.
    ASSERT_EQ(s.seek(1000, TSeekOrigin::soBeginning), 1000);
    EXPECT_EQ(s.seek(c.offset, c.origin), c.result);
    EXPECT_EQ(s.position(), c.positionAfter);
  }
}

TEST_P(DataStreamTest, FieldReadsInBothByteOrders) {
  std::vector<uint8_t> bytes(kDiskSize, 0);
  // Placed at 510, the first four bytes give a word and a dword that tell the byte orders apart.
  // The last eight, at 514, are a qword: little-endian 2 * 2^32 + 1, big-endian
  // 0x0100000002000000.
  const uint8_t fields[] = {0x01, 0x02, 0x03, 0x04, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
  std::memcpy(bytes.data() + 510, fields, sizeof fields);  // across a block boundary
  // The disk's last byte, for the reads that run over the end: a word there is AB 00, which is
  // 0x00AB little-endian and 0xAB00 big-endian.
  bytes[kDiskSize - 1] = 0xAB;
  StreamDisk d(bytes, GetParam());
  TComfortDataStream& s = *d.stream;
  // moved is how far the position goes, which is less than the field's width when the disk ends
  // inside the field.
  struct Case {
    bool little;
    int64_t pos;
    int op;  // 2 word, 4 dword, 8 qword
    uint64_t value;
    int64_t moved;
  };
  const Case cases[] = {
      {true, 510, 2, 0x0201, 2},
      {false, 510, 2, 0x0102, 2},
      {true, 510, 4, 0x04030201, 4},
      {false, 510, 4, 0x01020304, 4},
      {true, 514, 8, (uint64_t{2} << 32) + 1, 8},
      {false, 514, 8, 0x0100000002000000ull, 8},
      // Past the end the missing bytes are zeros and the position stops at the end.
      {true, kDiskSize - 1, 2, 0xAB, 1},
      {false, kDiskSize - 1, 2, 0xAB00, 1},
      {true, kDiskSize, 4, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "little=" << c.little << " pos=" << c.pos << " op=" << c.op);
    // Set for every case, since the order stays with the stream and the cases alternate.
    s.setLittleEndian(c.little);
    s.seek(c.pos, TSeekOrigin::soBeginning);
    const uint64_t v = c.op == 2 ? s.readWord() : c.op == 4 ? s.readDWord() : s.readQWord();
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(s.position(), c.pos + c.moved);
    s.seek(c.pos, TSeekOrigin::soBeginning);
    // readValue takes the width as an argument and must agree with the fixed-width reads, also
    // past the end; hence the seek back to the same place.
    EXPECT_EQ(s.readValue(c.op), c.value);
  }
}

// A slot is four bytes wide whatever the value's width: the value is read from its start and the
// rest is skipped. The test sets no byte order, so its values rely on the stream starting out
// little-endian.
TEST_P(DataStreamTest, SlotValuesAndOddWidths) {
  std::vector<uint8_t> bytes(kDiskSize, 0);
  // The slot at 104 holds 34 12 FF FF: with width 2 it gives 0x1234, and the FF bytes would show
  // up in the value if the whole slot were read.
  const uint8_t slots[] = {0x07, 0x00, 0x00, 0x00, 0x34, 0x12, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12};
  std::memcpy(bytes.data() + 100, slots, sizeof slots);
  StreamDisk d(bytes, GetParam());
  TComfortDataStream& s = *d.stream;
  struct Case {
    int64_t pos;
    int width;
    uint32_t value;
    int64_t moved;
  };
  // Widths 3 and 0 are not supported: the result is 0 and the position does not move. As 0 is also
  // a possible value, only the position tells the two apart.
  const Case cases[] = {{100, 1, 7, 4}, {104, 2, 0x1234, 4}, {108, 4, 0x12345678, 4}, {100, 3, 0, 0}, {100, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    s.seek(c.pos, TSeekOrigin::soBeginning);
    EXPECT_EQ(s.readSlotValue(c.width), c.value);
    EXPECT_EQ(s.position(), c.pos + c.moved);
  }
  s.seek(100, TSeekOrigin::soBeginning);
  // readValue treats an odd width the same way, with 0 and no movement, though the byte at 100 is
  // 7.
  EXPECT_EQ(s.readValue(3), 0u);
  EXPECT_EQ(s.position(), 100);
}

TEST_P(DataStreamTest, StringsAndMatching) {
  std::vector<uint8_t> bytes(kDiskSize, 0);
  // The length is given explicitly because the text holds a zero byte, at which a string function
  // would stop.
  std::memcpy(bytes.data() + 200, "RIFF\x10\x00WAVE", 10);
  std::memcpy(bytes.data() + kDiskSize - 3, "end", 3);
  StreamDisk d(bytes, GetParam());
  TComfortDataStream& s = *d.stream;
  std::string text;
  s.seek(200, TSeekOrigin::soBeginning);
  s.readString(4, text);
  EXPECT_EQ(text, "RIFF");
  s.seek(kDiskSize - 3, TSeekOrigin::soBeginning);
  // Three bytes are left where five are asked for. The text comes back empty, not as "end", and no
  // longer holds the "RIFF" of the earlier read.
  s.readString(5, text);
  EXPECT_EQ(text, "");  // shortened by the disk end
  s.seek(kDiskSize - 3, TSeekOrigin::soBeginning);
  s.readString(3, text);
  EXPECT_EQ(text, "end");

  struct Case {
    std::string text;
    bool result;
    int64_t moved;
  };
  // A mismatch uses up the byte that differs: "RIXX" fails at its third byte and leaves the
  // position 3 further on. A caller that wants to try another text must seek back first. The empty
  // text matches without moving.
  const Case cases[] = {{"RIFF", true, 4}, {"", true, 0}, {"RIXX", false, 3}, {"X", false, 1},
                        {std::string("RIFF\x10\x00WAVE", 10), true, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    s.seek(200, TSeekOrigin::soBeginning);
    EXPECT_EQ(s.matchString(c.text), c.result);
    EXPECT_EQ(s.position(), 200 + c.moved);
    s.seek(200, TSeekOrigin::soBeginning);
    // Both functions must agree in result and in movement, so the byte version is run from the
    // same start.
    EXPECT_EQ(s.matchBytes(std::vector<uint8_t>(c.text.begin(), c.text.end())), c.result);
    EXPECT_EQ(s.position(), 200 + c.moved);
  }
}

// On success the position is the match's first byte. After a failed search it is the end of the
// range, start plus limit or the disk's end if that comes first. A search that cannot run, for its
// pattern or its limit, leaves it alone.
TEST_P(DataStreamTest, SearchForwardAcrossChunks) {
  // The filler 0x11 occurs in none of the patterns, so the matches are those placed below.
  std::vector<uint8_t> bytes(kDiskSize, 0x11);
  auto put = [&](int64_t at, const std::string& s) { std::memcpy(bytes.data() + at, s.data(), s.size()); };
  put(1020, "VANTRELX");                          // straddles the first 1024-byte chunk
  put(100 + 2048 - 3, "straddle");                // the third chunk of a search from 100
  put(10000, std::string("\0\0\0\x01\xBA", 5));   // a broken-off partial match
  put(20000, "aaab");
  put(30000, "only");
  put(kDiskSize - 4, "tail");
  StreamDisk d(bytes, GetParam());
  TComfortDataStream& s = *d.stream;
  struct Case {
    const char* name;
    int64_t start;
    std::string pattern;
    int64_t limit;
    bool found;
    int64_t positionAfter;
  };
  // The limit counts bytes from the start, and the match must lie wholly inside. "only" takes
  // bytes 30000 to 30003: from 29000, a limit of 1003 covers up to 30002 and fails, 1004 succeeds.
  // In 00 00 00 01 BA the third zero breaks the first attempt, but the match begins at the second
  // zero, 10001; a search that started afresh behind the break would miss it.
  const Case cases[] = {
      {"first chunk boundary", 0, "VANTRELX", 4096, true, 1020},
      {"third chunk", 100, "straddle", 8192, true, 100 + 2048 - 3},
      {"MPEG pack start in 00 00 00 01 BA", 9990, std::string("\0\0\x01\xBA", 4), 100, true, 10001},
      {"aab in aaab", 19990, "aab", 100, true, 20001},
      {"limit one byte short of the match's last byte", 29000, "only", 1003, false, 30003},
      {"limit covers the match's last byte", 29000, "only", 1004, true, 30000},
      {"no match", 40000, "absent", 5000, false, 45000},
      {"at the disk end", kDiskSize - 2000, "tail", 5000, true, kDiskSize - 4},
      {"runs into the disk end", kDiskSize - 2000, "absent", 5000, false, kDiskSize},
      {"empty pattern", 100, "", 100, false, 100},
      {"pattern longer than a chunk", 100, std::string(1025, 'x'), 5000, false, 100},
      {"zero limit", 100, "x", 0, false, 100},
      {"starts at the disk end", kDiskSize, "x", 100, false, kDiskSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A search whose reach passes the disk's end is no read error.
    LogCapture log;
    s.seek(c.start, TSeekOrigin::soBeginning);
    EXPECT_EQ(s.searchForward(c.pattern, c.limit), c.found);
    EXPECT_EQ(s.position(), c.positionAfter);
    EXPECT_EQ(log.count(TLogLevel::ERROR), 0) << log.dump();
  }
}

// Compares 400 random searches with std::search over the same bytes. The fixed seed makes a
// failing round come up again on the next run.
TEST_P(DataStreamTest, SearchForwardEqualsAPlainSearch) {
  // Small alphabets make overlapping, broken-off partial matches common.
  std::mt19937 rng(1234);
  std::vector<uint8_t> bytes(kDiskSize);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng() % 3);
  StreamDisk d(bytes, GetParam());
  TComfortDataStream& s = *d.stream;
  for (int round = 0; round < 400; ++round) {
    std::string pattern(1 + rng() % 12, '\0');
    for (auto& c : pattern) c = static_cast<char>(rng() % 3);
    // Starts lie at least 100 bytes before the end while limits go up to 5000, so some ranges are
    // cut by the disk's end. A limit may also be shorter than the pattern, which then cannot be
    // found.
    const int64_t start = rng() % (kDiskSize - 100);
    const int64_t limit = 1 + rng() % 5000;
    // The range stops at the disk's end, as the stream's own search does; this is also the
    // position expected when nothing is found.
    const int64_t end = std::min(kDiskSize, start + limit);
    auto it = std::search(bytes.begin() + start, bytes.begin() + end, pattern.begin(), pattern.end(),
                          [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
    const bool expected = it != bytes.begin() + end;
    s.seek(start, TSeekOrigin::soBeginning);
    ASSERT_EQ(s.searchForward(pattern, limit), expected) << "round " << round;
    ASSERT_EQ(s.position(), expected ? it - bytes.begin() : end) << "round " << round;
  }
}

// push returns the index of the new entry, counted from 0, and pop goes back to the position
// pushed last. The reads and the seek in between move the stream, so that each pop has something
// to undo.
TEST_P(DataStreamTest, PushAndPop) {
  StreamDisk d(patternedBytes(), GetParam());
  TComfortDataStream& s = *d.stream;
  LogCapture log;
  s.seek(300, TSeekOrigin::soBeginning);
  EXPECT_EQ(s.push(), 0);
  s.readDWord();
  s.seek(900, TSeekOrigin::soBeginning);
  EXPECT_EQ(s.push(), 1);
  s.readQWord();
  s.pop();
  EXPECT_EQ(s.position(), 900);
  s.pop();
  EXPECT_EQ(s.position(), 300);
  // The doubled backslash is meant: the logged text holds a backslash and an n, not a line break.
  EXPECT_TRUE(log.has(TLogLevel::DEBUG, "push: 300\\n"));
  EXPECT_TRUE(log.has(TLogLevel::DEBUG, "top: 900"));
  // One pop more than there were pushes: it logs an error and leaves the position at 300.
  s.pop();
  EXPECT_EQ(s.position(), 300);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, ">>>>> ERROR: stack is empty!\\n"));
}

// A request to open for writing is refused, and the cache below the stream must not have been
// opened writable on the way either.
TEST_P(DataStreamTest, NeverOpensTheDiskWritable) {
  StreamDisk d(patternedBytes(), GetParam());
  LogCapture log;
  EXPECT_FALSE(d.stream->open(true));
  EXPECT_FALSE(d.cache().isOpenWritable());
}

// Runs every test above once on a memory disk and once on an image file, with the kind in the
// test's name; a new kind of disk is covered by adding it here.
INSTANTIATE_TEST_SUITE_P(Disks, DataStreamTest, ::testing::Values(DiskKind::Memory, DiskKind::ImageFile),
                         rawtest::kindName);

}  // namespace
}  // namespace vantrel
