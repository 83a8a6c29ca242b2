#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "foundation/logger.h"
#include "foundation/stream.h"
#include "foundation/utils.h"
#include "tests/common/tempdir.h"

using namespace vantrel;

namespace {

// ---- Size, duration and progress texts ----

TEST(Formatters, SizeTexts) {
  const int64_t tb = int64_t{1} << 40;
  const std::pair<int64_t, const char*> cases[] = {
      {-5, "-5.00Bytes"},
      {0, "0.00Bytes"},
      {100, "100.00Bytes"},
      {1023, "1023.00Bytes"},
      {1024, "1.00Kb"},
      {1536, "1.50Kb"},
      {1024 * 1024 - 1, "1024.00Kb"},  // rounding shows 1024 of the smaller unit
      {1024 * 1024, "1.00Mb"},
      {int64_t{3} << 30, "3.00Gb"},
      {tb, "1.00Tb"},
      {tb * 1024, "1024.00Tb"},  // no unit beyond Tb
      {std::numeric_limits<int64_t>::max(), "8388608.00Tb"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(FormatSize(bytes), text) << bytes;
}

TEST(Formatters, DurationTexts) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0.00\xC2\xB5s"},
      {999, "999.00\xC2\xB5s"},
      {1000, "1.00ms"},
      {999999, "1000.00ms"},
      {1500000, "1.50s"},
      {59999999, "60.00s"},
      {60000000, "1.00min"},
      {90000000, "1.50min"},
      {3600000000ULL, "1.00hrs"},
      {7200000000ULL, "2.00hrs"},
      {uint64_t{1} << 63, "2562047788.02hrs"},  // the top bit is a large count, not a sign
  };
  for (const auto& [us, text] : cases) EXPECT_EQ(FormatDuration(us), text) << us;
}

std::string germanPattern(const std::string& id) { return id == "other_x_of_y" ? "%s von %s" : id; }
std::string hostilePattern(const std::string& id) { return id == "other_x_of_y" ? "%d %s %n %s %s%%" : id; }
std::string untranslated(const std::string& id) { return id; }

TEST(Formatters, ProgressTexts) {
  SetTranslateHook(nullptr);
  EXPECT_EQ(FormatProgress(512, 1024), "512.00Bytes of 1.00Kb (50.00 %)");
  EXPECT_EQ(FormatProgress(10, 0), "10.00Bytes of 1.00Bytes (1000.00 %)");
  EXPECT_EQ(FormatProgress(-5, -7), "0.00Bytes of 1.00Bytes (0.00 %)");
  EXPECT_EQ(FormatProgress(int64_t{3} << 30, int64_t{4} << 30), "3.00Gb of 4.00Gb (75.00 %)");

  SetTranslateHook(&untranslated);
  EXPECT_EQ(FormatProgress(512, 1024), "512.00Bytes of 1.00Kb (50.00 %)");
  SetTranslateHook(&germanPattern);
  EXPECT_EQ(FormatProgress(512, 1024), "512.00Bytes von 1.00Kb (50.00 %)");
  // A broken language file's pattern is filled literally, never formatted.
  SetTranslateHook(&hostilePattern);
  EXPECT_EQ(FormatProgress(512, 1024), "%d 512.00Bytes %n 1.00Kb %s% (50.00 %)");
  SetTranslateHook(nullptr);
}

// ---- Hex dump and escaping ----

TEST(Formatters, HexDumpRows) {
  EXPECT_EQ(HexDump("x", 0), "");
  EXPECT_EQ(HexDump(nullptr, 5), "");

  const uint8_t three[] = {0x41, 0x42, 0x00};
  EXPECT_EQ(HexDump(three, 3), "Len: 3 Bytes\r\n0000 : 41 42 00 " + std::string(13 * 3 + 1, ' ') + ": AB.");

  uint8_t sixteen[16];
  for (int i = 0; i < 16; ++i) sixteen[i] = static_cast<uint8_t>(0x30 + i);
  sixteen[15] = 0x80;  // high bytes show as "."
  sixteen[14] = 0x7F;
  EXPECT_EQ(HexDump(sixteen, 16),
            "Len: 16 Bytes\r\n"
            "0000 : 30 31 32 33 34 35 36 37  38 39 3A 3B 3C 3D 7F 80 : 01234567 89:;<=\x7F.\r\n");

  const char* eight = "ABCDEFGH";
  EXPECT_EQ(HexDump(eight, 8),
            "Len: 8 Bytes\r\n0000 : 41 42 43 44 45 46 47 48  " + std::string(8 * 3, ' ') + ": ABCDEFGH ");

  // Every row's ": " lines up with the full rows, and offsets grow past four digits.
  std::vector<uint8_t> big(0x10000 + 5, 0x41);
  const std::string dump = HexDump(big.data(), static_cast<int64_t>(big.size()));
  std::vector<std::string> rows;
  size_t start = dump.find("\r\n") + 2;
  while (start < dump.size()) {
    const size_t end = dump.find("\r\n", start);
    rows.push_back(dump.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  ASSERT_EQ(rows.size(), 0x1001u);
  EXPECT_EQ(rows.front().find(" : "), 4u);
  EXPECT_EQ(rows.back().rfind("10000 : 41 41 41 41 41 ", 0), 0u);
  EXPECT_EQ(rows.front().find(": AAAA"), rows[1].find(": AAAA"));
  EXPECT_EQ(rows.back().find(": AAAA") - 1, rows.front().find(": AAAA"));  // one more offset digit
}

TEST(Formatters, LoggerDumpsThroughHexDump) {
  TLogger logger;
  std::vector<std::string> lines;
  logger.addSink(std::make_unique<TCallbackLogSink>(TLogLevel::DEBUG,
                                                    [&](TLogLevel, const std::string& l) { lines.push_back(l); }));
  const uint8_t bytes[] = {0x41, 0x42, 0x00};
  logger.logHexDump("*** title", bytes, 3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("*** title"), std::string::npos);
  EXPECT_NE(lines[1].find(HexDump(bytes, 3)), std::string::npos);

  logger.setLogLevel(TLogLevel::INFO);
  lines.clear();
  logger.logHexDump("quiet", bytes, 3);
  for (const auto& l : lines) EXPECT_EQ(l.find("quiet"), std::string::npos);
}

TEST(Formatters, EscapingAndControlCharacters) {
  EXPECT_EQ(EscapeNonPrintable(std::string("a\tb\x7F\xC3~ \0", 8)), "a#9b#127#195~ #0");
  EXPECT_EQ(EscapeNonPrintable(""), "");
  EXPECT_EQ(ReplaceControlChars(std::string("a\r\nb\x7F\xC3\0", 7), '?'), std::string("a??b\x7F\xC3?"));
}

// ---- UTF-16 ----

std::vector<uint8_t> le(std::initializer_list<uint16_t> units) {
  std::vector<uint8_t> out;
  for (uint16_t u : units) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

std::vector<uint8_t> be(std::initializer_list<uint16_t> units) {
  std::vector<uint8_t> out;
  for (uint16_t u : units) {
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u & 0xFF));
  }
  return out;
}

TEST(UTF16, BufferDecoding) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t maxUnits;
    int64_t maxBytes;
    bool bigEndian;
    std::string expected;
  };
  const Case cases[] = {
      {"stops at unit 0", le({'A', 'B', 0, 'C'}), 10, 8, false, "AB"},
      {"stops after maxUnits", le({'A', 'B', 'C'}), 1, 6, false, "A"},
      {"odd maxBytes reads whole units only", le({'A', 'B', 'C'}), 10, 5, false, "AB"},
      {"maxBytes 1 reads nothing", le({'A'}), 10, 1, false, ""},
      {"big-endian", be({'A', 0x00E9}), 2, 4, true, "A\xC3\xA9"},
      {"three-byte character", le({0x20AC}), 1, 2, false, "\xE2\x82\xAC"},
      {"surrogate pair", le({0xD83D, 0xDE00}), 2, 4, false, "\xF0\x9F\x98\x80"},
      {"surrogate pair big-endian", be({0xD83D, 0xDE00}), 2, 4, true, "\xF0\x9F\x98\x80"},
      {"lone high at the end", le({'x', 0xD83D}), 2, 4, false, "x" + fffd},
      {"high before a normal unit", le({0xD83D, 'A'}), 2, 4, false, fffd + "A"},
      {"lone low", le({0xDE00, 'A'}), 2, 4, false, fffd + "A"},
      {"reversed pair", le({0xDE00, 0xD83D}), 2, 4, false, fffd + fffd},
      {"pair cut by maxUnits", le({0xD83D, 0xDE00}), 1, 4, false, fffd},
      {"pair cut by maxBytes", le({0xD83D, 0xDE00}), 2, 3, false, fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly maxBytes: a read past them is caught under the sanitizers.
    const auto maxBytes = static_cast<size_t>(std::min<int64_t>(c.maxBytes, static_cast<int64_t>(c.bytes.size())));
    std::unique_ptr<uint8_t[]> exact(new uint8_t[maxBytes]);
    std::memcpy(exact.get(), c.bytes.data(), maxBytes);
    EXPECT_EQ(UTF16BufferToString(exact.get(), c.maxUnits, static_cast<int64_t>(maxBytes), c.bigEndian),
              c.expected);
  }
  EXPECT_EQ(UTF16BufferToString(nullptr, 4, 8, false), "");
  EXPECT_EQ(UTF16BufferToString("A\0", 0, 2, false), "");
  EXPECT_EQ(UTF16BufferToString("A\0", -1, -1, false), "");
}

TEST(UTF16, WideStrings) {
  EXPECT_EQ(UTF16StringToString(u"A\u00E9\u20AC", false), "A\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(UTF16StringToString(std::u16string(u"ab\0cd", 5), false), "ab");
  EXPECT_EQ(UTF16StringToString(u"\xD800x", false), "\xEF\xBF\xBDx");
  // Byte-swapped units: 'A' (0x0041) read as 0x4100.
  EXPECT_EQ(UTF16StringToString(u"A", true), "\xE4\x84\x80");
  EXPECT_EQ(UTF16StringToString(u"", false), "");
}

// ---- Buffers and small algorithms ----

TEST(SmallAlgorithms, XorBuffer) {
  std::vector<uint8_t> d(19), s(19), expected(19);
  for (size_t i = 0; i < d.size(); ++i) {
    d[i] = static_cast<uint8_t>(i * 37 + 1);
    s[i] = static_cast<uint8_t>(i * 91 + 5);
    expected[i] = d[i] ^ s[i];
  }
  XorBuffer(d.data(), s.data(), 19);
  EXPECT_EQ(d, expected);
  XorBuffer(d.data(), s.data(), 0);
  EXPECT_EQ(d, expected);
}

TEST(SmallAlgorithms, FindBytes) {
  const std::string buf = "aaabcabc";
  struct Case {
    const char* pattern;
    int64_t patternLength;
    int64_t expected;
  };
  const Case cases[] = {
      {"aaabcabc", 8, 0},  {"aaabcabcd", 9, -1}, {"aab", 3, 1}, {"abc", 3, 2},
      {"c", 1, 4},         {"x", 1, -1},         {"a", 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindBytes(buf.data(), c.pattern, 8, c.patternLength), c.expected) << c.pattern;
  }
  EXPECT_EQ(FindBytes(buf.data(), "bc", 4, 2), -1);  // only the first four bytes are searched
  EXPECT_EQ(FindBytes(nullptr, "a", 8, 1), -1);
  EXPECT_EQ(FindBytes(buf.data(), nullptr, 8, 1), -1);
  EXPECT_EQ(FindBytes(buf.data(), "a", 0, 1), -1);
}

TEST(SmallAlgorithms, ByteTestsAndPowers) {
  const uint8_t zeros[5] = {0, 0, 0, 0, 0};
  const uint8_t lastDiffers[5] = {7, 7, 7, 7, 8};
  EXPECT_TRUE(AllBytesEqual(zeros, 5, 0));
  EXPECT_FALSE(AllBytesEqual(zeros, 5, 1));
  EXPECT_FALSE(AllBytesEqual(zeros, 0, 0));
  EXPECT_TRUE(AllBytesEqual(lastDiffers, 4, 7));
  EXPECT_FALSE(AllBytesEqual(lastDiffers, 5, 7));
  EXPECT_TRUE(AllBytesEqual(lastDiffers + 4, 1, 8));

  const std::pair<uint64_t, bool> powers[] = {{0, false}, {1, true},  {2, true},
                                              {3, false}, {4096, true}, {uint64_t{1} << 63, true},
                                              {std::numeric_limits<uint64_t>::max(), false}};
  for (const auto& [v, is] : powers) EXPECT_EQ(IsPowerOfTwo(v), is) << v;

  EXPECT_EQ(Factorial(0), 1);
  EXPECT_EQ(Factorial(1), 1);
  EXPECT_EQ(Factorial(5), 120);
  EXPECT_EQ(Factorial(12), 479001600);
  EXPECT_THROW(Factorial(13), std::overflow_error);
}

TEST(SmallAlgorithms, FetchTokenAndIndexOfString) {
  struct Case {
    const char* text;
    const char* delimiter;
    const char* token;
    const char* rest;
  };
  const Case cases[] = {
      {"RAID5-4-64", "-", "RAID5", "4-64"}, {"abc", "-", "abc", ""}, {"-x", "-", "", "x"},
      {"a::b::c", "::", "a", "b::c"},       {"", "-", "", ""},       {"a-b", "", "a-b", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(FetchToken(text, c.delimiter), c.token) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
  const std::vector<std::string> list = {"FAT", "NTFS", "ntfs", "NTFS"};
  EXPECT_EQ(IndexOfString(list, "NTFS", -1), 1);
  EXPECT_EQ(IndexOfString(list, "ntfs", -1), 2);
  EXPECT_EQ(IndexOfString(list, "Ext4", -7), -7);
}

TEST(SmallAlgorithms, NextDiskOrderWalksEveryOrder) {
  std::vector<int32_t> order = {0, 1, 2};
  const std::vector<std::vector<int32_t>> expected = {{1, 0, 2}, {2, 0, 1}, {0, 2, 1}, {1, 2, 0}, {2, 1, 0}, {0, 1, 2}};
  std::set<std::vector<int32_t>> seen;
  for (const auto& next : expected) {
    NextDiskOrder(order, 2, 3);
    EXPECT_EQ(order, next);
    seen.insert(order);
  }
  EXPECT_EQ(seen.size(), 6u);  // all 3! orders before the first comes back

  std::vector<int32_t> implied = {0, 1, 2, 3};
  NextDiskOrder(implied, 3, 0);  // n 0: lastIndex + 1
  EXPECT_EQ(implied, (std::vector<int32_t>{1, 0, 2, 3}));

  // Indices beyond the array and an empty order change nothing outside it.
  std::vector<int32_t> shortOrder = {1, 0};
  NextDiskOrder(shortOrder, 9, 0);
  EXPECT_EQ(shortOrder, (std::vector<int32_t>{2, 0}));
  std::vector<int32_t> none;
  NextDiskOrder(none, 3, 4);
  EXPECT_TRUE(none.empty());
}

TEST(SmallAlgorithms, AlignedBuffers) {
  const long page = sysconf(_SC_PAGESIZE);
  for (int64_t size : {int64_t{1}, int64_t{4096}, int64_t{4097}, int64_t{4} << 20}) {
    auto* p = static_cast<uint8_t*>(AllocAlignedBuffer(size));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(page), 0u);
    std::memset(p, 0xAB, static_cast<size_t>(size));
    EXPECT_EQ(p[size - 1], 0xAB);
    FreeAlignedBuffer(p);
  }
  EXPECT_EQ(AllocAlignedBuffer(0), nullptr);
  EXPECT_EQ(AllocAlignedBuffer(-1), nullptr);
  FreeAlignedBuffer(nullptr);
}

// Released mappings come back for a request of their length and alignment
// only, each to one taker; one larger than all that is kept is unmapped.
TEST(SmallAlgorithms, KeptMappings) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t bytes = 37 * page;  // a length no other user of the process asks for
  void* first = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(first, MAP_FAILED);
  static_cast<uint8_t*>(first)[bytes - 1] = 0x5A;
  ReleaseMapping(first, bytes);
  EXPECT_EQ(TakeKeptMapping(bytes + page, 1), nullptr);
  const bool aligned = reinterpret_cast<uintptr_t>(first) % (size_t{1} << 30) == 0;
  if (!aligned) {
    EXPECT_EQ(TakeKeptMapping(bytes, size_t{1} << 30), nullptr);
  }
  void* again = TakeKeptMapping(bytes, page);
  ASSERT_EQ(again, first);
  EXPECT_EQ(static_cast<uint8_t*>(again)[bytes - 1], 0x5A);  // still mapped, still writable
  EXPECT_EQ(TakeKeptMapping(bytes, page), nullptr);
  ReleaseMapping(again, bytes);

  // An aligned buffer freed and asked for again at its size reuses the mapping.
  auto* buffer = static_cast<uint8_t*>(AllocAlignedBuffer(static_cast<int64_t>(bytes)));
  ASSERT_NE(buffer, nullptr);
  FreeAlignedBuffer(buffer);
  auto* reused = static_cast<uint8_t*>(AllocAlignedBuffer(static_cast<int64_t>(bytes)));
  EXPECT_EQ(reused, buffer);
  std::memset(reused, 0xC3, bytes);
  FreeAlignedBuffer(reused);

  const size_t huge = size_t{64} << 20;
  void* large = mmap(nullptr, huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(large, MAP_FAILED);
  ReleaseMapping(large, huge);
  EXPECT_EQ(TakeKeptMapping(huge, page), nullptr);
  ReleaseMapping(nullptr, bytes);
}

// ---- Files, memory and the environment ----

class TempDir : public ::testing::Test {
 protected:
  void writeFile(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + "/" + rel).parent_path());
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << bytes;
  }
  vantrel::testing::TempDir tmp_{"vantrel-utils"};
  const std::string dir_ = tmp_.path;
};

using LoadTextFile = TempDir;

TEST_F(LoadTextFile, SkipsTheByteOrderMarkAndAppends) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"with BOM", "\xEF\xBB\xBFh\xC3\xA9", "h\xC3\xA9"},
      {"without BOM", "plain\r\n", "plain\r\n"},
      {"half a BOM stays", "\xEF\xBB", "\xEF\xBB"},
      {"only a BOM", "\xEF\xBB\xBF", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("f.lif", c.bytes);
    TMemoryStream dest;
    dest.writeString("x");
    LoadTextFileUTF8(dir_ + "/f.lif", dest);
    EXPECT_EQ(dest.text(), "x" + c.expected);
    EXPECT_EQ(dest.position(), 0);
  }
  TMemoryStream dest;
  dest.writeString("kept");
  LoadTextFileUTF8(dir_ + "/missing.lif", dest);
  EXPECT_EQ(dest.text(), "kept");
  EXPECT_EQ(dest.position(), 0);
}

using FindFilesTest = TempDir;

TEST_F(FindFilesTest, ListsFilesAndFolders) {
  writeFile("b.lif", "");
  writeFile("a.txt", "");
  writeFile(".hidden.lif", "");
  writeFile("sub/c.lif", "");
  writeFile("sub/deep/d.lif", "");
  writeFile(".git/e.lif", "");
  writeFile("x.lif/inner.lif", "");
  std::filesystem::create_directory_symlink(dir_ + "/sub", dir_ + "/loop");  // listed, not followed

  struct Case {
    const char* name;
    const char* mask;
    bool recursive;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"files of one folder", "*.lif", false, {".hidden.lif", "b.lif"}},
      {"recursive by mask",
       "*.lif",
       true,
       {".hidden.lif", "b.lif", "x.lif", "sub/c.lif", "sub/deep/d.lif", "x.lif/inner.lif"}},
      {"everything",
       "*.*",
       true,
       {".hidden.lif", "a.txt", "b.lif", "loop", "sub", "x.lif", "sub/c.lif", "sub/deep", "sub/deep/d.lif",
        "x.lif/inner.lif"}},
      {"no match", "*.dat", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> list;
    FindFiles(list, dir_, c.mask, c.recursive);
    std::vector<std::string> expected;
    for (const auto& rel : c.expected) expected.push_back(dir_ + "/" + rel);
    EXPECT_EQ(list, expected);
  }
  std::vector<std::string> list = {"already"};
  FindFiles(list, dir_ + "/sub/", "*.lif", false);  // a trailing delimiter is not doubled
  EXPECT_EQ(list, (std::vector<std::string>{"already", dir_ + "/sub/c.lif"}));
  FindFiles(list, dir_ + "/missing", "*", true);
  EXPECT_EQ(list.size(), 2u);
}

TEST(Environment, MemoryStatus) {
  TMemoryStatus s;
  GetMemoryStatus(&s);
  EXPECT_GT(s.totalPhys, 0);
  EXPECT_GT(s.availPhys, 0);
  EXPECT_LE(s.availPhys, s.totalPhys);
  EXPECT_LE(s.availPageFile, s.totalPageFile);
  EXPECT_GT(s.totalVirtual, 0);
  EXPECT_GT(s.availVirtual, 0);
  EXPECT_LT(s.availVirtual, s.totalVirtual);
  GetMemoryStatus(nullptr);
}

int g_pumped = 0;
void countingPump() { ++g_pumped; }
bool ctrlOnly(bool ctrl) { return ctrl; }

TEST(Environment, WaitsAndKeyHooks) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  WaitMilliseconds(20);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(20));

  SetProcessMessagesHook(&countingPump);
  g_pumped = 0;
  t0 = Clock::now();
  WaitMilliseconds(30);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(30));
  EXPECT_GE(g_pumped, 1);
  SetProcessMessagesHook(nullptr);
  WaitMilliseconds(0);
  WaitSeconds(0);

  EXPECT_FALSE(IsModifierKeyDown(true));
  EXPECT_FALSE(IsModifierKeyDown(false));
  SetModifierKeyHook(&ctrlOnly);
  EXPECT_TRUE(IsModifierKeyDown(true));
  EXPECT_FALSE(IsModifierKeyDown(false));
  SetModifierKeyHook(nullptr);
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CommandLineArgs();
    const char* env = std::getenv("VNTTESTROOT");
    hadEnv_ = env != nullptr;
    if (env) env_ = env;
    unsetenv("VNTTESTROOT");
  }
  void TearDown() override {
    std::vector<const char*> argv;
    for (const auto& a : saved_) argv.push_back(a.c_str());
    SetCommandLine(static_cast<int>(argv.size()), argv.data());
    if (hadEnv_) setenv("VNTTESTROOT", env_.c_str(), 1);
  }
  std::vector<std::string> saved_;
  bool hadEnv_ = false;
  std::string env_;
};

TEST_F(CommandLine, SwitchesIgnoreAsciiCase) {
  const char* argv[] = {"-chooselang-prog", "-ChooseLang", "file.img"};
  SetCommandLine(3, argv);
  EXPECT_EQ(CommandLineArgs().size(), 3u);
  EXPECT_TRUE(HasCmdLineSwitch("-chooselang"));
  EXPECT_TRUE(HasCmdLineSwitch("-CHOOSELANG"));
  EXPECT_FALSE(HasCmdLineSwitch("-chooselan"));
  EXPECT_FALSE(HasCmdLineSwitch("-chooselang-prog"));  // the program name is no switch
  EXPECT_TRUE(HasCmdLineSwitch("FILE.IMG"));
}

TEST_F(CommandLine, TestRootFromEnvironmentOrLastArgument) {
  const char* argv[] = {"prog", "--VNTTESTROOT=/first", "-x", "--VNTTESTROOT=/second/"};
  SetCommandLine(4, argv);
  EXPECT_EQ(GetTestRootDir(), "/second/");
  const char* one[] = {"prog", "--VNTTESTROOT=/imgs"};
  SetCommandLine(2, one);
  EXPECT_EQ(GetTestRootDir(), "/imgs/");
  setenv("VNTTESTROOT", "/from/env", 1);
  EXPECT_EQ(GetTestRootDir(), "/from/env/");
  setenv("VNTTESTROOT", "", 1);  // empty counts as unset
  EXPECT_EQ(GetTestRootDir(), "/imgs/");
  const char* none[] = {"prog", "--VNTTESTROOT="};
  SetCommandLine(2, none);
  EXPECT_EQ(GetTestRootDir(), "");
  SetCommandLine(0, nullptr);
  EXPECT_EQ(GetTestRootDir(), "");
  EXPECT_FALSE(HasCmdLineSwitch("prog"));
}

// The address space left is the space less what the process has mapped,
// and a mapping of 64 MiB shows in it.
TEST(Environment, AddressSpaceFollowsTheMappings) {
  int64_t total = 0, before = 0, after = 0;
  GetAddressSpaceStatus(total, before);
  EXPECT_GT(total, 0);
  EXPECT_GT(before, 0);
  EXPECT_LT(before, total);
  constexpr size_t kMapped = size_t{64} << 20;
  void* p = ::mmap(nullptr, kMapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  GetAddressSpaceStatus(total, after);
  ::munmap(p, kMapped);
  EXPECT_LE(after, before - static_cast<int64_t>(kMapped) / 2);
  // Asked again, the figures are read anew: the mapping is gone from them.
  int64_t again = 0;
  GetAddressSpaceStatus(total, again);
  EXPECT_GE(again, after + static_cast<int64_t>(kMapped) / 2);

  // A child made by fork reads its own figures, not those of the process
  // that asked before it was made.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int64_t t = 0, childBefore = 0, childAfter = 0;
    GetAddressSpaceStatus(t, childBefore);
    void* q = ::mmap(nullptr, kMapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    GetAddressSpaceStatus(t, childAfter);
    ::_exit(q != MAP_FAILED && childAfter <= childBefore - static_cast<int64_t>(kMapped) / 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not see its own mapping";
}

}  // namespace
