// The analysers of compound documents, documents, databases and archives on
// crafted streams: where each puts a file's end, which kind it names, and how
// damaged or hostile headers end in a bounded, defined result.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "foundation/bytes.h"
#include "rawscan/analysers/arstreamanalyser.h"
#include "rawscan/analysers/dwgstreamanalyser.h"
#include "rawscan/analysers/gzstreamanalyser.h"
#include "rawscan/analysers/lhastreamanalyser.h"
#include "rawscan/analysers/mdbstreamanalyser.h"
#include "rawscan/analysers/mysqlstreamanalyser.h"
#include "rawscan/analysers/ole2streamanalyser.h"
#include "rawscan/analysers/pststreamanalyser.h"
#include "rawscan/analysers/rarstreamanalyser.h"
#include "rawscan/analysers/rpmstreamanalyser.h"
#include "rawscan/analysers/rtfstreamanalyser.h"
#include "rawscan/sigmatcher.h"
#include "tests/rawscan/rawscantestutil.h"

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
void put(Bytes& b, size_t at, const Bytes& part) {
  if (b.size() < at + part.size()) b.resize(at + part.size(), 0);
  std::memcpy(b.data() + at, part.data(), part.size());
}
void put(Bytes& b, size_t at, const std::string& part) { put(b, at, bytesOf(part)); }
void put16(Bytes& b, size_t at, uint16_t v) { put(b, at, Bytes{uint8_t(v), uint8_t(v >> 8)}); }
void put32(Bytes& b, size_t at, uint32_t v) { put(b, at, Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
void put64(Bytes& b, size_t at, uint64_t v) {
  put32(b, at, uint32_t(v));
  put32(b, at + 4, uint32_t(v >> 32));
}
void putBe32(Bytes& b, size_t at, uint32_t v) { put(b, at, Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}); }
// The first n bytes.
Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size()))); }
// The bytes on a disk of whole 512-byte blocks, at least size bytes, the rest filled.
Bytes onDisk(Bytes b, size_t size = 0, uint8_t fill = 'Z') {
  b.resize(std::max((b.size() + 511) / 512 * 512, (size + 511) / 512 * 512), fill);
  return b;
}

// The detection's answer, copied out of the result.
struct Found {
  std::string mime;
  int64_t start = 0;
  int64_t stop = 0;
  bool openEnd = false;
  int64_t claimedFrom = 0;
};
struct Outcome {
  bool detected = false;
  Found result;
};

Outcome run(TStreamAnalyser& a, const Bytes& disk, int64_t at = 0) {
  rawtest::StreamDisk d(disk, rawtest::DiskKind::Memory);
  Outcome o;
  EXPECT_EQ(d.stream->seek(at, TSeekOrigin::soBeginning), at);
  TAnalyseResult r;
  o.detected = a.detect(*d.stream, r);
  EXPECT_TRUE(d.stream->isLittleEndian()) << "the stream is left little-endian";
  if (o.detected) {
    EXPECT_EQ(r.start, at);
    EXPECT_EQ(r.analyser, &a);
  }
  o.result = {r.mime, r.start, r.stop, r.openEnd, r.claimedFrom};
  return o;
}

// One row of an analyser's table: the disk, whether it is detected, its type,
// its last byte (0: open-ended).
struct Case {
  const char* what;
  Bytes disk;
  bool detected;
  std::string mime;
  int64_t stop;
};

// openWhenUnknown: an unknown end is flagged open (false: it is left 0 unflagged,
// which ends the file at the next detected start all the same).
void runCases(const std::function<std::unique_ptr<TStreamAnalyser>()>& make, const std::vector<Case>& cases,
              bool openWhenUnknown = true) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = make();
    const Outcome o = run(*a, c.disk);
    ASSERT_EQ(o.detected, c.detected);
    if (!c.detected) continue;
    EXPECT_EQ(o.result.mime, c.mime);
    EXPECT_EQ(o.result.stop, c.stop);
    EXPECT_EQ(o.result.openEnd, c.stop == 0 && openWhenUnknown);
  }
}

// --- OLE2 --------------------------------------------------------------------------

std::string utf16(const std::string& s) {
  std::string out;
  for (char c : s) out += std::string{c, '\0'};
  return out;
}

// A compound file: the header, one FAT sector at sector fatAt whose entries are
// given, directory names at given sectors; shift 9 or 12.
Bytes compound(uint16_t shift, uint32_t nFat, std::vector<uint32_t> fatSectors, const std::vector<uint32_t>& fat,
               const std::vector<std::pair<uint32_t, std::string>>& names = {}) {
  const size_t ss = size_t{1} << shift;
  Bytes b(ss, 0);
  put(b, 0, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
  put16(b, 26, shift == 12 ? 4 : 3);
  put16(b, 30, shift);
  put32(b, 44, nFat);
  put32(b, 68, 0xFFFFFFFE);
  for (size_t j = 0; j < 109; ++j) put32(b, 76 + 4 * j, j < fatSectors.size() ? fatSectors[j] : 0xFFFFFFFF);
  if (!fatSectors.empty() && fatSectors[0] < 1000) {
    const size_t at = (fatSectors[0] + 1) * ss;
    Bytes sector(ss, 0xFF);
    for (size_t k = 0; k < fat.size(); ++k) put32(sector, 4 * k, fat[k]);
    put(b, at, sector);
  }
  for (const auto& [sector, name] : names) put(b, (sector + 1) * ss, utf16(name));
  return b;
}

TEST(OLE2Analyser, SizeAndKind) {
  constexpr uint32_t E = 0xFFFFFFFE, F = 0xFFFFFFFD;
  // Sector 0 the FAT, 1 the directory, 2..4 a chain ending in sector 4.
  const std::vector<uint32_t> fat = {F, E, 3, 4, E};
  const std::vector<uint32_t> fatAfterLast = {F, E, 3, 4, E, 0xFFFFFFFF, 0xFFFFFFFF};
  const auto make = [] { return std::make_unique<TOLE2StreamAnalyser>(); };
  runCases(make, {
      {"the last used sector ends a chain: the stop is its last byte",
       onDisk(compound(9, 1, {0}, fat, {{1, "Root Entry"}}), 8192), true, "application/ole2", 6 * 512 - 1},
      {"WordDocument before Workbook names a Word file",
       onDisk(compound(9, 1, {0}, fat, {{1, "WordDocument"}, {2, "Workbook"}}), 8192), true, "application/msword",
       6 * 512 - 1},
      {"Workbook names an Excel file", onDisk(compound(9, 1, {0}, fatAfterLast, {{3, "Workbook"}}), 8192), true,
       "application/msexcel", 6 * 512 - 1},
      {"PowerPoint", onDisk(compound(9, 1, {0}, fat, {{1, "PowerPoint Document"}}), 8192), true,
       "application/mspowerpoint", 6 * 512 - 1},
      {"version 4: sectors of 4096 bytes from the shift at offset 30",
       onDisk(compound(12, 1, {0}, fat, {{1, "Book"}}), 65536), true, "application/msexcel", 6 * 4096 - 1},
      {"a DIFAT sector behind the last chain belongs to the file",
       onDisk(compound(9, 1, {0}, {F, E, 3, 4, E, 0xFFFFFFFC}), 8192), true, "application/ole2", 7 * 512 - 1},
      {"300 FAT sectors without a DIFAT chain: no end", onDisk(compound(9, 300, {0}, fat), 8192), true,
       "application/ole2", 0},
      {"a sector shift other than 9 or 12: no end", onDisk(compound(10, 1, {0}, fat), 8192), true,
       "application/ole2", 0},
      {"a FAT sector beyond the disk: only the header and sector 0 are known",
       onDisk(compound(9, 1, {0x7FFFFFF0}, fat), 8192), true, "application/ole2", 1024 - 1},
      {"no signature", onDisk(bytesOf("\xD0\xCF\x11\xE1")), false, "", 0},
  }, false);
}

// A document's own text is often UTF-16 and can hold "Book", "PowerPoint" or
// "Workbook" ahead of the directory, which writers put at the end, and an
// embedded object brings its own storage of names (a worksheet in a letter):
// the names of the root storage's entries decide the kind, found through the
// directory's FAT chain and the entries' sibling tree.
TEST(OLE2Analyser, TheRootStoragesEntriesNameTheKind) {
  constexpr uint32_t E = 0xFFFFFFFE, F = 0xFFFFFFFD, U = 0xFFFFFFFF, N = 0xFFFFFFFF;
  struct Entry {
    std::string name;
    uint32_t left = N, right = N, child = N;
  };
  struct Row {
    const char* what;
    std::vector<uint32_t> fat;                           // sector 0 is the FAT
    std::vector<std::pair<uint32_t, std::string>> text;  // UTF-16 text at a sector's start
    std::vector<uint32_t> directory;                     // the directory's sectors, the first in the header
    std::vector<Entry> entries;                          // four to a directory sector, entry 0 the root
    const char* mime;
  };
  const std::vector<Row> rows = {
      {"Word text with \"Book\" before the directory", {F, 2, 3, E, E}, {{1, "Book club"}}, {4},
       {{"Root Entry", N, N, 2}, {"1Table"}, {"WordDocument", 1, N, N}}, "application/msword"},
      {"Word text with \"PowerPoint\" before the directory", {F, 2, 3, E, E}, {{2, "PowerPoint slides"}}, {4},
       {{"Root Entry", N, N, 1}, {"WordDocument"}}, "application/msword"},
      {"an Excel string \"Word\" before the directory", {F, E, E}, {{1, "Word count"}}, {2},
       {{"Root Entry", N, N, 1}, {"Workbook"}}, "application/msexcel"},
      {"PowerPoint text with \"Word\" before the directory", {F, E, E, E}, {{1, "Word art"}, {2, "Book"}}, {3},
       {{"Root Entry", N, N, 2}, {"Current User"}, {"PowerPoint Document", 1, N, N}}, "application/mspowerpoint"},
      {"a directory of two sectors chained through the FAT, the name in the second", {F, E, 5, U, E, E},
       {{1, "Workbook"}}, {2, 5},
       {{"Root Entry", N, N, 2}, {"1Table"}, {"Data", 1, 3, N}, {"CompObj", N, 4, N}, {"WordDocument"}},
       "application/msword"},
      {"a letter with a worksheet embedded: its Workbook lies under ObjectPool", {F, E, 3, E}, {}, {2, 3},
       {{"Root Entry", N, N, 1}, {"ObjectPool", N, 4, 2}, {"_1", N, N, 3}, {"Workbook"}, {"WordDocument"}},
       "application/msword"},
      {"a worksheet with a letter embedded, the letter's entries first", {F, E, 3, E}, {}, {2, 3},
       {{"Root Entry", N, N, 4}, {"MBD0001", N, N, 2}, {"WordDocument"}, {"1Table", 2, N, N}, {"Workbook", 1, N, N}},
       "application/msexcel"},
      // A sound directory none of whose names is an office kind's: the file
      // is a compound file of another kind, whatever its text says.
      {"a mail message whose body says \"Book\"", {F, E, E}, {{1, "Book club"}}, {2},
       {{"Root Entry", N, N, 1}, {"__substg1.0_1000001F"}}, "application/ole2"},
      {"a drawing whose text says \"Word\"", {F, E, E}, {{1, "Word art"}}, {2},
       {{"Root Entry", N, N, 1}, {"VisioDocument"}}, "application/ole2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Bytes b = compound(9, 1, {0}, r.fat);
    put32(b, 48, r.directory[0]);
    for (const auto& [sector, text] : r.text) put(b, (sector + 1) * 512, utf16(text));
    for (size_t i = 0; i < r.entries.size(); ++i) {
      const size_t at = (r.directory[i / 4] + 1) * 512 + (i % 4) * 128;
      put(b, at, utf16(r.entries[i].name));
      put32(b, at + 68, r.entries[i].left);
      put32(b, at + 72, r.entries[i].right);
      put32(b, at + 76, r.entries[i].child);
      b[at + 66] = i == 0 ? 5 : 2;  // the root storage, then streams
    }
    TOLE2StreamAnalyser a;
    const Outcome o = run(a, onDisk(b, (r.fat.size() + 1) * 512 + 4096));
    ASSERT_TRUE(o.detected);
    EXPECT_EQ(o.result.mime, r.mime);
    EXPECT_EQ(o.result.stop, static_cast<int64_t>((r.fat.size() + 1) * 512 - 1));
  }
  // Publisher names itself in its CompObj stream's text, not in a name.
  Bytes publisher = compound(9, 1, {0}, {F, E, E});
  put32(publisher, 48, 2);
  put(publisher, 2 * 512, "Microsoft Publisher 9.0");
  put(publisher, 3 * 512, utf16("Root Entry"));
  put32(publisher, 3 * 512 + 68, N);
  put32(publisher, 3 * 512 + 72, N);
  put32(publisher, 3 * 512 + 76, 1);
  publisher[3 * 512 + 66] = 5;
  put(publisher, 3 * 512 + 128, utf16("Quill"));
  put32(publisher, 3 * 512 + 128 + 68, N);
  put32(publisher, 3 * 512 + 128 + 72, N);
  put32(publisher, 3 * 512 + 128 + 76, N);
  TOLE2StreamAnalyser a;
  EXPECT_EQ(run(a, onDisk(publisher, 8192)).result.mime, "application/mspublisher");
}

// A document cut short on the disk keeps its FAT when the FAT lies early and
// its directory late (LibreOffice writes them so): the FAT's end is then only
// claimed, and where the directory should open with the root storage another
// file's bytes stand. A start confirmed inside the claimed bytes ends it.
TEST(OLE2Analyser, ADirectoryWithoutTheRootStorageLeavesTheEndClaimed) {
  constexpr uint32_t E = 0xFFFFFFFE, F = 0xFFFFFFFD;
  struct Row {
    const char* what;
    uint32_t directory;       // the header's first directory sector
    std::string entryZero;    // the bytes at its start
    uint8_t type;             // at the entry's offset 66
    int64_t claimedFrom;
  };
  const std::vector<Row> rows = {
      {"the root storage opens the directory", 4, utf16("Root Entry"), 5, 0},
      {"a root storage of another name", 4, utf16("R"), 5, 0},
      {"a JPEG where the directory should be", 4, "\xFF\xD8\xFF\xE0", 0x4A, 512},
      {"zeros where the directory should be", 4, "", 0, 512},
      {"a stream entry first", 4, utf16("WordDocument"), 2, 512},
      // The FAT that was read does not reach it: FAT sectors lay past a cut.
      {"the directory beyond the FAT's last sector", 9, "", 0, 512},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Bytes b = compound(9, 1, {0}, {F, 2, 3, E, E});
    put32(b, 48, r.directory);
    put(b, 5 * 512, Bytes(512, 0));
    put(b, 5 * 512, r.entryZero);
    b[5 * 512 + 66] = r.type;
    TOLE2StreamAnalyser a;
    const Outcome o = run(a, onDisk(b, 16384, 0));
    ASSERT_TRUE(o.detected);
    EXPECT_EQ(o.result.stop, 6 * 512 - 1);
    EXPECT_EQ(o.result.claimedFrom, r.claimedFrom);
  }
}

TEST(OLE2Analyser, FatSectorsPastTheHeaderTableComeFromTheDifatChain) {
  constexpr uint32_t E = 0xFFFFFFFE;
  // 111 FAT sectors: 109 in the header, 2 in one DIFAT sector. The FAT sectors
  // are sectors 0..110, the DIFAT sector 111; the last FAT sector holds the end
  // of a chain at its first entry (sector 110 * 128).
  constexpr uint32_t nFat = 111;
  const size_t ss = 512;
  std::vector<uint32_t> header(109);
  for (uint32_t j = 0; j < 109; ++j) header[j] = j;
  Bytes b = compound(9, nFat, header, {});
  put32(b, 68, 111);
  put32(b, 72, 1);
  for (uint32_t j = 0; j < nFat; ++j) put(b, (j + 1) * ss, Bytes(ss, 0xFF));
  for (uint32_t j = 0; j < nFat; ++j) put32(b, (j / 128 + 1) * ss + 4 * (j % 128), 0xFFFFFFFD);
  Bytes difat(ss, 0xFF);
  put32(difat, 0, 109);
  put32(difat, 4, 110);
  put32(difat, ss - 4, E);
  put(b, (111 + 1) * ss, difat);
  const uint32_t lastSector = 110 * 128;
  put32(b, (110 + 1) * ss, E);
  put(b, (3 + 1) * ss, utf16("Workbook"));
  TOLE2StreamAnalyser a;
  const Outcome o = run(a, onDisk(b, (lastSector + 2) * ss + 4096));
  ASSERT_TRUE(o.detected);
  EXPECT_EQ(o.result.stop, int64_t{lastSector + 2} * 512 - 1);

  // The same file whose DIFAT chain runs off the disk gets no end.
  put32(b, 68, 0x00FFFFFF);
  const Outcome lost = run(a, onDisk(b, (lastSector + 2) * ss + 4096));
  ASSERT_TRUE(lost.detected);
  EXPECT_EQ(lost.result.stop, 0);
}

// --- RTF ---------------------------------------------------------------------------

TEST(RTFAnalyser, BracesBalanceToTheClosingBrace) {
  const auto rtf = [](const std::string& text) { return onDisk(bytesOf(text), 1024, ' '); };
  const auto make = [] { return std::make_unique<TRTFStreamAnalyser>(); };
  const std::string plain = "{\\rtf1{\\fonttbl{\\f0 Courier;}}text}";
  const std::string escaped = "{\\rtf1 a \\{ b \\} c}tail}";
  const std::string backslashes = "{\\rtf1 a \\\\}{more}";
  runCases(make, {
      {"ending exactly with its closing brace", rtf(plain), true, "document/rtf",
       static_cast<int64_t>(plain.size()) - 1},
      {"escaped braces do not count", rtf(escaped), true, "document/rtf", static_cast<int64_t>(escaped.find("}tail"))},
      {"an escaped backslash leaves the brace after it counting", rtf(backslashes), true, "document/rtf",
       static_cast<int64_t>(backslashes.find('}'))},
      {"an unescaped accented letter", rtf("{\\rtf1 caf\xE9}"), false, "", 0},
      {"a zero byte", onDisk(bytesOf(std::string("{\\rtf1 a\0}", 10)), 1024, ' '), false, "", 0},
      {"never closed before the disk ends", rtf("{\\rtf1 {{"), false, "", 0},
      {"no signature", rtf("{\\rtx1}"), false, "", 0},
  });
}

// Word writes now and then one closing brace too many inside a document
// (UnRTF's emfpict.rtf closes its outer group in the middle): where a control
// word, a group opening with one or another closing brace follows the brace
// that balances (line ends between them), the document goes on, and it ends at the last brace that
// brings the count to zero or below. Another RTF's start, a blank, a zero
// byte or zeros after the brace end it there; a run on that meets a zero byte
// leaves the end where it was.
TEST(RTFAnalyser, ControlWordsAfterTheBalancingBraceGoOn) {
  const auto rtf = [](const std::string& text) { return onDisk(bytesOf(text), 1024, '\0'); };
  const auto make = [] { return std::make_unique<TRTFStreamAnalyser>(); };
  const std::string stray = "{\\rtf1{\\pict 00ff}}{\\rtlch text}\n\\par }";
  const std::string strayLines = "{\\rtf1 a}\r\n{\r\\b b}\r\n\\par}\r\n";
  const std::string closedTwice = "{\\rtf1 {\\b a}}}\n";
  const std::string next = "{\\rtf1 a}{\\rtf1 b}";
  const std::string lost = std::string("{\\rtf1 a}{\\b b\0", 15);
  const std::string closedThenText = "{\\rtf1 a} {\\b b}";
  runCases(make, {
      {"a stray brace, then a group of control words: on to the last balancing brace", rtf(stray), true,
       "document/rtf", static_cast<int64_t>(stray.size()) - 1},
      {"line ends between the groups, and the last one's line end", rtf(strayLines), true, "document/rtf",
       static_cast<int64_t>(strayLines.size()) - 1},
      {"the stray brace's count closed by the last two braces", rtf(closedTwice), true, "document/rtf",
       static_cast<int64_t>(closedTwice.size()) - 1},
      {"another RTF right after the brace", rtf(next), true, "document/rtf", static_cast<int64_t>(next.find('}'))},
      {"a group that runs into a zero byte: the first end stays", rtf(lost), true, "document/rtf",
       static_cast<int64_t>(lost.find('}'))},
      {"a blank before the next group: the end stays", rtf(closedThenText), true, "document/rtf",
       static_cast<int64_t>(closedThenText.find('}'))},
  });
}

TEST(RTFAnalyser, TextLongerThanTheLargestFileIsNotTaken) {
  TRTFStreamAnalyser a;
  a.maxStreamSize = 100;
  EXPECT_FALSE(run(a, onDisk(bytesOf("{\\rtf1 " + std::string(200, 'x') + "}"), 1024, ' ')).detected);
}

// --- PST ---------------------------------------------------------------------------

Bytes pst(char client, uint8_t version, uint32_t size) {
  Bytes b(512, 0);
  put(b, 0, "!BDN");
  b[8] = 'S';
  b[9] = static_cast<uint8_t>(client);
  b[10] = version;
  put32(b, version == 23 ? 184 : 168, size);
  return b;
}

TEST(PSTAnalyser, TypeAndSize) {
  const auto make = [] { return std::make_unique<TPSTStreamAnalyser>(); };
  runCases(make, {
      {"a Unicode PST", onDisk(pst('M', 23, 271360), 4096), true, "application/pst", 271360 - 1},
      {"an ANSI PST", onDisk(pst('M', 14, 8192), 4096), true, "application/pst", 8192 - 1},
      {"an ANSI PST of the second version", onDisk(pst('M', 15, 8192), 4096), true, "application/pst", 8192 - 1},
      {"an OST", onDisk(pst('O', 23, 65536), 4096), true, "application/ost", 65536 - 1},
      {"another version", onDisk(pst('M', 16, 8192), 4096), false, "", 0},
      {"another client", onDisk(pst('X', 23, 8192), 4096), false, "", 0},
  });
}

// --- DWG ---------------------------------------------------------------------------

const uint8_t kSentinel[16] = {0x95, 0xA0, 0x4E, 0x28, 0x99, 0x82, 0x1A, 0xE5,
                               0x5E, 0x41, 0xE0, 0x5F, 0x9D, 0x3A, 0x4D, 0x00};

// An R13-R2000 header with section locator records (seeker, size).
Bytes dwgLocators(const std::string& version, const std::vector<std::pair<uint32_t, uint32_t>>& records,
                  bool sentinel = true, uint32_t count = 0) {
  Bytes b(25, 0);
  put(b, 0, "AC10" + version);
  put32(b, 21, count ? count : static_cast<uint32_t>(records.size()));
  size_t at = 25;
  for (size_t i = 0; i < records.size(); ++i, at += 9) {
    put(b, at, Bytes{static_cast<uint8_t>(i)});
    put32(b, at + 1, records[i].first);
    put32(b, at + 5, records[i].second);
  }
  at += 2;
  if (sentinel) put(b, at, Bytes(kSentinel, kSentinel + 16));
  return b;
}

// An R2004 header whose encrypted block names the second header at second.
Bytes dwgEncrypted(const std::string& version, uint64_t second, bool goodMagic = true) {
  Bytes b(256, 0);
  put(b, 0, "AC10" + version);
  put32(b, 40, 0x80);
  Bytes block(108, 0);
  put(block, 0, std::string(goodMagic ? "AcFssFcAJMB" : "AcFssFcAJMX") + '\0');
  put32(block, 16, 0x6C);
  put32(block, 20, 4);
  put64(block, 52, second);
  put32(block, 68, 0x20);
  put32(block, 72, 0x80);
  put32(block, 76, 0x40);
  const uint8_t* mask = TDWGStreamAnalyser::headerMask();
  for (size_t i = 0; i < block.size(); ++i) block[i] ^= mask[i];
  put(b, 128, block);
  return b;
}

TEST(DWGAnalyser, VersionsAndEnds) {
  const auto make = [] { return std::make_unique<TDWGStreamAnalyser>(); };
  runCases(make, {
      {"AC1015 whose records end at 4096", onDisk(dwgLocators("15", {{100, 900}, {1000, 3096}, {58, 42}}), 8192), true,
       "application/x-dwg", 4096 - 1},
      {"a seeker and size whose 32-bit sum would wrap give the far end",
       onDisk(dwgLocators("15", {{0xFFFFFF00u, 0x200}}), 8192), true, "application/x-dwg", 0x100000100LL - 1},
      {"AC1015 without the sentinel", onDisk(dwgLocators("15", {{100, 900}}, false), 8192), false, "", 0},
      {"AC1015 claiming more than 100000 records", onDisk(dwgLocators("15", {{100, 900}}, true, 100001), 8192), false,
       "", 0},
      {"AC1018 with its encrypted header", onDisk(dwgEncrypted("18", 20000), 32768), true, "application/x-dwg",
       20000 + 0x6C - 1},
      {"AC1024 with its encrypted header", onDisk(dwgEncrypted("24", 4000), 8192), true, "application/x-dwg",
       4000 + 0x6C - 1},
      {"AC1018 whose header does not decode", onDisk(dwgEncrypted("18", 20000, false), 32768), false, "", 0},
      {"AC1021 is taken open-ended without a test", onDisk(bytesOf("AC1021"), 4096), true, "application/x-dwg", 0},
      {"AC1027 is not a version of the list", onDisk(bytesOf("AC1027"), 4096), false, "", 0},
  });
}

TEST(DWGAnalyser, AHundredThousandRecordsAreReadWhole) {
  std::vector<std::pair<uint32_t, uint32_t>> records(100000, {10, 10});
  records[99999] = {500000, 24288};
  TDWGStreamAnalyser a;
  const Outcome o = run(a, onDisk(dwgLocators("14", records), 1 << 20));
  ASSERT_TRUE(o.detected);
  EXPECT_EQ(o.result.stop, 524288 - 1);
}

// --- MDB ---------------------------------------------------------------------------

// pages pages of a database: the header page, then data pages (01 01).
Bytes mdb(const std::string& engine, int pages) {
  Bytes b(static_cast<size_t>(pages) * 4096, 0x55);
  put(b, 0, std::string("\x00\x01\x00\x00Standard ", 13) + engine);
  for (int p = 1; p < pages; ++p) put(b, static_cast<size_t>(p) * 4096, Bytes{0x01, 0x01});
  return b;
}

TEST(MDBAnalyser, PageWalk) {
  const auto make = [] { return std::make_unique<TMDBStreamAnalyser>(); };
  Bytes twoDatabases = mdb("Jet DB", 300);
  put(twoDatabases, twoDatabases.size(), mdb("Jet DB", 3));
  Bytes badType = mdb("ACE DB", 10);
  badType[7 * 4096] = 10;
  runCases(make, {
      {"300 pages followed by another database end after page 300", onDisk(twoDatabases), true, "application/mdb",
       300 * 4096 - 1},
      {"a page type byte of 10 ends the walk before its page", onDisk(badType), true, "application/accdb",
       7 * 4096 - 1},
      {"another engine name", onDisk(mdb("Jot DB", 2)), false, "", 0},
      {"a page cut by the disk's end is not counted", onDisk(mdb("Jet DB", 4), 0), true, "application/mdb",
       4 * 4096 - 1},
  });
}

TEST(MDBAnalyser, ZerosAfterADatabaseCountUpToTheLargestFile) {
  Bytes disk = mdb("Jet DB", 2);
  disk.resize(2 * 4096 + 64 * 4096, 0);
  TMDBStreamAnalyser a;
  EXPECT_EQ(run(a, disk).result.stop, 66 * 4096 - 1) << "zero pages pass the page test to the disk's end";
  a.maxStreamSize = 10 * 4096 + 100;
  EXPECT_EQ(run(a, disk).result.stop, 10 * 4096 - 1) << "the walk stops at the largest file";
}

// A database past 4 GiB on a sparse image file: the page count and the byte
// total are 64-bit, so the end lies past the 1048576th page.
TEST(MDBAnalyser, ADatabaseLargerThanFourGiB) {
  constexpr int64_t kPages = (int64_t{1} << 20) + 3;
  char name[] = "/tmp/vantrel-mdb-XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  const Bytes first = mdb("ACE DB", 1);
  ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
  const uint8_t stop[2] = {10, 0};  // the page after the database fails the test
  ASSERT_EQ(::pwrite(fd, stop, 2, kPages * 4096), 2);
  ASSERT_EQ(::ftruncate(fd, (kPages + 2) * 4096), 0);
  ::close(fd);
  {
    TRawFileDisk file(name);
    ASSERT_TRUE(file.open(false));
    TCachedDisk cache(&file, 8 << 20, 1 << 20);
    TDiskDataStream disk(cache);
    TComfortDataStream stream(disk);
    TMDBStreamAnalyser a;
    a.maxStreamSize = int64_t{8} << 30;
    TAnalyseResult r;
    ASSERT_TRUE(a.detect(stream, r));
    EXPECT_EQ(a.pageCount, kPages);
    EXPECT_EQ(r.stop, kPages * 4096 - 1);
    EXPECT_EQ(r.mime, "application/accdb");
    file.close();
  }
  std::remove(name);
}

// --- MySQL -------------------------------------------------------------------------

// A table definition of the classic layout: 4096-byte blocks, the engine
// name behind keys and record, the form block at 2 * io_size + 256.
Bytes frm(const std::string& engine, const std::vector<std::string>& fields, uint8_t byte4 = 3) {
  const uint16_t ioSize = 4096;
  const uint32_t keyLength = 300;
  const uint16_t recLength = 40;
  Bytes b(3 * 4096, 0);
  b[0] = 0xFE;
  b[1] = 0x01;
  b[2] = 10;
  b[3] = 9;
  b[4] = byte4;
  put16(b, 6, ioSize);
  put16(b, 14, keyLength);
  put16(b, 16, recLength);
  b[27] = 2;
  b[33] = 5;
  put32(b, 47, keyLength);
  put(b, ioSize + keyLength + recLength + 4, engine);
  const size_t form = 2 * ioSize + 256;
  put16(b, form, 1);
  put16(b, form + 2, static_cast<uint16_t>(fields.size()));
  put16(b, form + 18, 77);
  size_t at = 2 * ioSize + 338;
  for (const std::string& f : fields) {
    b[at] = static_cast<uint8_t>(f.size());
    put(b, at + 1, f);
    at += 1 + f.size() + 2;
  }
  return b;
}

TEST(MySQLAnalyser, TableDefinitions) {
  const auto make = [] { return std::make_unique<TMySQLStreamAnalyser>(); };
  // The size: up to the end of the field names, 17 bytes a field, the names again, the value at 18.
  const int64_t namesEnd = 2 * 4096 + 338 + (1 + 2 + 2) + (1 + 4 + 2);
  const int64_t size = namesEnd + 17 * 2 + (2 + 4) + 77;
  runCases(make, {
      {"MyISAM", onDisk(frm("MyISAM", {"id", "name"})), true, "application/x-mysql-frm", size - 1},
      {"InnoDB", onDisk(frm("InnoDB", {"id", "name"})), true, "application/x-mysql-frm", size - 1},
      {"another engine", onDisk(frm("Aria\0\0", {"id"})), false, "", 0},
      {"a header byte that differs", onDisk(frm("MyISAM", {"id"}, 4)), false, "", 0},
      {"a form block cut by the disk's end", head(frm("MyISAM", {"id"}), 8192), false, "", 0},
  });
}

// --- gzip --------------------------------------------------------------------------

TEST(GZAnalyser, HeaderTest) {
  const auto gz = [](uint8_t flags, uint8_t os) {
    Bytes b = {0x1F, 0x8B, 0x08, flags, 0, 0, 0, 0, 0, os};
    put(b, 10, std::string("name.txt\0comment\0", 17));
    return onDisk(b);
  };
  const auto make = [] { return std::make_unique<TGZStreamAnalyser>(); };
  runCases(make, {
      {"plain, Unix", gz(0, 3), true, "application/x-gzip", 0},
      {"name and comment, unknown system", gz(0x18, 255), true, "application/x-gzip", 0},
      {"a reserved flag bit", gz(0x20, 3), false, "", 0},
      {"operating system 17", gz(0, 17), false, "", 0},
      {"another method", onDisk(Bytes{0x1F, 0x8B, 0x07, 0, 0, 0, 0, 0, 0, 3}), false, "", 0},
  });
}

// --- ar ----------------------------------------------------------------------------

Bytes arMember(const std::string& name, const std::string& data, const std::string& sizeField = "") {
  std::string h = name;
  h.resize(16, ' ');
  h += std::string(32, ' ');
  std::string size = sizeField.empty() ? std::to_string(data.size()) : sizeField;
  size.resize(10, ' ');
  h += size + "`\n" + data;
  if (data.size() % 2) h += '\n';
  return bytesOf(h);
}

Bytes ar(std::initializer_list<Bytes> members) {
  Bytes b = bytesOf("!<arch>\n");
  for (const Bytes& m : members) b.insert(b.end(), m.begin(), m.end());
  return b;
}

TEST(ARAnalyser, MembersAndKinds) {
  const auto make = [] { return std::make_unique<TARStreamAnalyser>(); };
  const Bytes deb = ar({arMember("debian-binary", "2.0\n"), arMember("control.tar.gz", "ccc")});
  const Bytes lateDeb = ar({arMember("a.txt", "aa"), arMember("debian-binary", "2.0\n")});
  const Bytes lib = ar({arMember("/", "symbols!"), arMember("a.o/", "object")});
  const Bytes odd = ar({arMember("odd/", "abc"), arMember("even/", "abcd")});
  const Bytes letters = ar({arMember("a/", "ab"), arMember("b/", "cd", "12x4"), arMember("c/", "ef")});
  runCases(make, {
      {"debian-binary first: a Debian package", onDisk(deb), true, "application/x-deb",
       static_cast<int64_t>(deb.size()) - 1},
      {"debian-binary later changes nothing", onDisk(lateDeb), true, "application/x-ar",
       static_cast<int64_t>(lateDeb.size()) - 1},
      {"a symbol table first: a library", onDisk(lib), true, "application/x-lib", static_cast<int64_t>(lib.size()) - 1},
      {"an odd member is followed by a filler byte", onDisk(odd), true, "application/x-ar",
       static_cast<int64_t>(odd.size()) - 1},
      {"a size with letters ends the walk after the members before it", onDisk(letters), true, "application/x-ar",
       8 + 60 + 2 - 1},
      {"no whole member: open-ended", onDisk(bytesOf("!<arch>\nshort")), true, "application/x-ar", 0},
      {"no magic", onDisk(bytesOf("!<arch>\r")), false, "", 0},
  });
}

// --- RPM ---------------------------------------------------------------------------

// A lead and a signature header whose size tag says payload bytes follow the
// header section; dataSize bytes of signature data.
Bytes rpm(uint8_t major, uint32_t dataSize, uint32_t payload, bool goodMagic = true, uint32_t count = 2) {
  Bytes b(96, 0);
  put(b, 0, std::string("\xED\xAB\xEE\xDB", 4));
  b[4] = major;
  b[5] = 0;
  Bytes h = {0x8E, 0xAD, goodMagic ? uint8_t{0xE8} : uint8_t{0xE9}, 1, 0, 0, 0, 0};
  h.resize(16, 0);
  putBe32(h, 8, count);
  putBe32(h, 12, dataSize);
  Bytes index(32, 0);
  putBe32(index, 0, 1004);
  putBe32(index, 16, 1000);
  putBe32(index, 16 + 4, 4);
  putBe32(index, 16 + 8, 8);
  putBe32(index, 16 + 12, 1);
  put(b, 96, h);
  put(b, 112, index);
  Bytes data(dataSize, 0);
  putBe32(data, 8, payload);
  put(b, 144, data);
  return b;
}

TEST(RPMAnalyser, LeadAndSignatureHeader) {
  const auto make = [] { return std::make_unique<TRPMStreamAnalyser>(); };
  // 144 + 20 = 164: the header section starts at 168, the next 8-byte boundary.
  runCases(make, {
      {"the header section starts on an 8-byte boundary", onDisk(rpm(3, 20, 1000), 2048), true, "application/x-rpm",
       168 + 1000 - 1},
      {"signature data already aligned", onDisk(rpm(3, 24, 1000), 2048), true, "application/x-rpm", 168 + 1000 - 1},
      {"major version 11", onDisk(rpm(11, 20, 1000), 2048), false, "", 0},
      {"a wrong header magic: open-ended", onDisk(rpm(3, 20, 1000, false), 2048), true, "application/x-rpm", 0},
      {"more than 100000 index entries: open-ended", onDisk(rpm(3, 20, 1000, true, 100001), 2048), true,
       "application/x-rpm", 0},
      {"a size value outside the signature data: open-ended", onDisk(rpm(3, 8, 1000), 2048), true,
       "application/x-rpm", 0},
  });
}

// --- RAR ---------------------------------------------------------------------------

Bytes rarBlock(uint8_t type, uint16_t headerSize, uint32_t added = 0, bool hasAdded = false) {
  Bytes b(headerSize < 7 ? 7 : headerSize, 0);
  b[2] = type;
  put16(b, 3, hasAdded ? 0x8000 : 0);
  put16(b, 5, headerSize);
  if (hasAdded) put32(b, 7, added);
  b.resize(b.size() + added, 'd');
  return b;
}

Bytes rar(std::initializer_list<Bytes> blocks) {
  Bytes b = bytesOf(std::string("Rar!\x1A\x07\x00", 7));
  const Bytes main = rarBlock(0x73, 13);
  b.insert(b.end(), main.begin(), main.end());
  for (const Bytes& x : blocks) b.insert(b.end(), x.begin(), x.end());
  return b;
}

TEST(RARAnalyser, BlockWalk) {
  const auto make = [] { return std::make_unique<TRARStreamAnalyser>(); };
  const Bytes whole = rar({rarBlock(0x74, 40, 300, true), rarBlock(0x7A, 30, 20, true), rarBlock(0x74, 35, 7, true),
                           rarBlock(0x7B, 7)});
  const Bytes cut = rar({rarBlock(0x74, 40, 300, true)});
  Bytes zeroSize = rar({rarBlock(0x74, 40, 300, true)});
  put(zeroSize, zeroSize.size(), Bytes{0, 0, 0x74, 0, 0, 0, 0});
  runCases(make, {
      {"the end-of-archive block gives the exact end", onDisk(whole), true, "archive/rar",
       static_cast<int64_t>(whole.size()) - 1},
      {"cut before the end block: open-ended", onDisk(cut), true, "archive/rar", 0},
      {"a block header size of 0 ends the walk", onDisk(zeroSize), true, "archive/rar", 0},
      {"the archive header is not of type 0x73",
       onDisk(bytesOf(std::string("Rar!\x1A\x07\x00\x00\x00\x74\x00\x00\x0D\x00", 14))), false, "", 0},
      {"RAR 5 marker", onDisk(bytesOf(std::string("Rar!\x1A\x07\x01\x00", 8))), false, "", 0},
  });
}

// --- LHA ---------------------------------------------------------------------------

// A level-0 member: the header size byte, its checksum, method, sizes, level 0, name, CRC.
Bytes lha0(const std::string& name, const std::string& data, uint8_t checksum = 0xC7) {
  Bytes b = {static_cast<uint8_t>(22 + name.size()), checksum};
  put(b, 2, "-lh0-");
  put32(b, 7, static_cast<uint32_t>(data.size()));
  put32(b, 11, static_cast<uint32_t>(data.size()));
  b[19] = 0x20;
  b[20] = 0;
  b[21] = static_cast<uint8_t>(name.size());
  put(b, 22, name);
  put(b, b.size() + 2, data);  // CRC 0, then the data
  return b;
}

// A level-2 member: 16-bit total header size, one end-of-extensions word.
Bytes lha2(const std::string& data, const std::string& method = "-lh5-") {
  Bytes b(26, 0);
  put16(b, 0, 26);
  put(b, 2, method);
  put32(b, 7, static_cast<uint32_t>(data.size()));
  b[20] = 2;
  put(b, 26, data);
  return b;
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(LHAAnalyser, MembersToTheTerminatingZero) {
  const auto make = [] { return std::make_unique<TLHAStreamAnalyser>(); };
  const Bytes level0 = joined({lha0("a.txt", std::string(100, 'a')), lha0("b.txt", std::string(7, 'b')), Bytes{0}});
  const Bytes level2 = joined({lha2(std::string(300, 'x')), lha2(std::string(5, 'y'), "-lhd-"), Bytes{0}});
  const Bytes damaged = joined({lha2(std::string(300, 'x')), bytesOf("junk that is no member header at all")});
  runCases(make, {
      {"level 0: the header length is the first byte plus two, whatever the checksum", onDisk(level0), true,
       "archive/lha", static_cast<int64_t>(level0.size()) - 1},
      {"level 2: members and the terminating zero", onDisk(level2), true, "archive/lha",
       static_cast<int64_t>(level2.size()) - 1},
      {"a damaged second header ends the archive after the first member", onDisk(damaged), true, "archive/lha",
       26 + 300 - 1},
      {"a member running past the disk: open-ended", head(lha2(std::string(1200, 'x')), 1024), true, "archive/lha", 0},
      {"method -lh9-", onDisk(lha2("x", "-lh9-")), false, "", 0},
  });
}

// --- registration ------------------------------------------------------------------

TEST(DocArchiveAnalysers, SignaturesAndTypes) {
  struct Row {
    std::function<std::unique_ptr<TStreamAnalyser>()> make;
    int signatures;
    std::string describe;
  };
  const std::vector<Row> rows = {
      {[] { return std::make_unique<TOLE2StreamAnalyser>(); }, 1,
       "TOLE2StreamAnalyser [ application/ole2 application/msword application/msexcel application/mspowerpoint "
       "application/mspublisher application/ichitaro ]"},
      {[] { return std::make_unique<TPSTStreamAnalyser>(); }, 1, "TPSTStreamAnalyser [ application/pst application/ost ]"},
      {[] { return std::make_unique<TMySQLStreamAnalyser>(); }, 1,
       "TMySQLStreamAnalyser [ application/x-mysql-frm application/x-mysql ]"},
      {[] { return std::make_unique<TDWGStreamAnalyser>(); }, 1, "TDWGStreamAnalyser [ application/x-dwg ]"},
      {[] { return std::make_unique<TRTFStreamAnalyser>(); }, 1, "TRTFStreamAnalyser [ document/rtf ]"},
      {[] { return std::make_unique<TMDBStreamAnalyser>(); }, 2,
       "TMDBStreamAnalyser [ application/mdb application/accdb ]"},
      {[] { return std::make_unique<TLHAStreamAnalyser>(); }, 1, "TLHAStreamAnalyser [ archive/lha ]"},
      {[] { return std::make_unique<TARStreamAnalyser>(); }, 1,
       "TARStreamAnalyser [ application/x-ar application/x-deb application/x-lib ]"},
      {[] { return std::make_unique<TRPMStreamAnalyser>(); }, 1, "TRPMStreamAnalyser [ application/x-rpm ]"},
      {[] { return std::make_unique<TGZStreamAnalyser>(); }, 1, "TGZStreamAnalyser [ application/x-gzip ]"},
      {[] { return std::make_unique<TRARStreamAnalyser>(); }, 1, "TRARStreamAnalyser [ archive/rar ]"},
  };
  for (const Row& r : rows) {
    auto a = r.make();
    SCOPED_TRACE(a->className());
    TSigMatcher m;
    a->registerSignatures(m, 3);
    m.prepare();
    EXPECT_EQ(m.getSignatureCount(), r.signatures);
    EXPECT_EQ(a->describe(), r.describe);
  }
}

}  // namespace
}  // namespace vantrel
