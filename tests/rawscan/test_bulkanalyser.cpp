// The bulk signature analyser: its built-in table, which row wins a block,
// the external signature file (valid rows, every kind of damaged record, the
// 256-row and 256-signature limits), and a carving image whose files were made
// by their real tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "foundation/bytes.h"
#include "foundation/stream.h"
#include "rawscan/analysers/bulkstreamanalyser.h"
#include "rawscan/analysers/bulkstructures.h"
#include "rawscan/sigmatcher.h"
#include "tests/common/fixturecache.h"
#include "tests/common/logcapture.h"
#include "tests/common/tempdir.h"
#include "tests/common/testtools.h"
#include "tests/rawscan/carvetestutil.h"
#include "tests/rawscan/rawscantestutil.h"

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;
using rawtest::DiskKind;
using rawtest::LogCapture;
using rawtest::StreamDisk;

// This is also the index of the first row read from an external file, since those rows follow the
// built-in ones. The limits tested below fix its value at 199: 199 + 57 external rows make 256,
// and 54 + 199 + 3 signatures make 256. A new built-in row therefore changes the row counts those
// tests use.
constexpr int kBuiltIn = TBulkStreamAnalyser::kBuiltInSingle + TBulkStreamAnalyser::kBuiltInDouble;

// One record of the external file; lengths can be forced to lie.
struct Record {
  std::string ext = "abc";
  std::string mime = "application/x-abc";
  std::string sig1 = "ABCD";
  std::string sig2 = "WXYZ";
  uint16_t ofs1 = 0;
  uint16_t ofs2 = 8;
  // SaveToStream writes nothing for a row whose flags have bit 0 clear, so a record as the writer
  // would make it has the bit set.
  uint16_t flags = 1;
  // Wider than the 32-bit field, so that both 0x7FFFFFFF and negative lengths can be given;
  // bytes() casts them down. The marker -2 itself cannot be forced as a false length.
  int64_t forcedSig1Length = -2;  // -2: the real length

  // The layout is the sync byte 0xCC, four strings with a 4-byte length before each, then three
  // 16-bit numbers. The default record takes 1 + (4+3) + (4+17) + (4+4) + (4+4) + 6 = 51 bytes.
  std::string bytes() const {
    std::string out(1, '\xCC');
    auto field = [&](const std::string& s, int64_t length) {
      // A forced length changes this field alone; the string behind it keeps its real bytes, so a
      // reader that trusts the length runs out of step with the record.
      uint8_t raw[4];
      Put32(raw, static_cast<uint32_t>(length == -2 ? static_cast<int64_t>(s.size()) : length));
      out.append(reinterpret_cast<char*>(raw), 4);
      out += s;
    };
    field(ext, -2);
    field(mime, -2);
    field(sig1, forcedSig1Length);
    field(sig2, -2);
    for (uint16_t v : {ofs1, ofs2, flags}) {
      uint8_t raw[2];
      Put16(raw, v);
      out.append(reinterpret_cast<char*>(raw), 2);
    }
    return out;
  }
};

// Makes rows that differ in every string, so a hit can be traced to its number. numbered(2) is x2,
// with EXT1002 at 2 and ROW1002 at 102. The first signature ends at byte 46 at the latest and the
// second starts at 100 or later, so the two do not overlap.
Record numbered(int n) {
  Record r;
  r.ext = "x" + std::to_string(n);
  r.mime = "application/x-ext" + std::to_string(n);
  r.sig1 = "EXT" + std::to_string(1000 + n);
  r.sig2 = "ROW" + std::to_string(1000 + n);
  r.ofs1 = static_cast<uint16_t>(n % 40);
  r.ofs2 = static_cast<uint16_t>(100 + n % 50);
  return r;
}

// A signature file in a temporary folder, removed with the object.
struct SigFile {
  // The members are initialised before this body runs, so path is ready here. The unnamed stream
  // closes at the end of the statement, which puts the content on disk before an analyser opens
  // the file.
  explicit SigFile(const std::string& content) { std::ofstream(path, std::ios::binary) << content; }
  // Must stay declared before path, whose initialiser uses it: members are initialised in the
  // order of their declaration.
  vantrel::testing::TempDir folder{"vantrel-bulk"};
  std::string path = folder / "dezud.dat";
};

// Bytes where a row's signatures stand at their offsets.
Bytes rowData(const TFileSignature& row, size_t size = 1024) {
  // size must reach past both signatures, as the copies below check no bounds. The built-in rows
  // end by byte 532 and the loader refuses external rows that reach beyond byte 600, so the
  // default of 1024 holds either kind.
  Bytes b(size, 0x5A);
  std::memcpy(b.data() + row.ofs1, row.sig1.data(), row.sig1.size());
  // An ofs2 of -1 marks a row with a single signature, which has nothing more to place.
  if (row.ofs2 >= 0) std::memcpy(b.data() + row.ofs2, row.sig2.data(), row.sig2.size());
  return b;
}

std::string detectMime(TBulkStreamAnalyser& bulk, const Bytes& bytes) {
  StreamDisk d(bytes, DiskKind::Memory);
  TAnalyseResult result;
  if (!bulk.detect(*d.stream, result)) return "<none>";
  EXPECT_EQ(result.start, 0);
  // Only a walked structure gives an end.
  if (!bulkwalk::hasWalk(result.mime)) {
    EXPECT_TRUE(result.openEnd);
  }
  EXPECT_EQ(result.analyser, &bulk);
  return result.mime;
}

TEST(BulkAnalyser, BuiltInTableWithoutASignatureFile) {
  LogCapture log;
  // A missing file costs a warning and no more: the constructor still fills the table with the
  // built-in rows.
  TBulkStreamAnalyser bulk("/no/such/folder/dezud.dat");
  EXPECT_TRUE(log.has(TLogLevel::WARNING, "external signature file not found: /no/such/folder/dezud.dat."));
  ASSERT_EQ(bulk.rows().size(), static_cast<size_t>(kBuiltIn));
  ASSERT_EQ(bulk.mimeEntries().size(), static_cast<size_t>(kBuiltIn));
  int eps = 0;
  for (const auto& m : bulk.mimeEntries()) eps += m->descr == "Bulk format: eps";
  EXPECT_EQ(eps, 3);
  for (size_t i = 0; i < bulk.rows().size(); ++i) {
    const TFileSignature& row = *bulk.rows()[i];
    SCOPED_TRACE(i);
    EXPECT_FALSE(row.sig1.empty());
    // Keeps the end of each signature within the first 532 bytes of a block. A row that reaches
    // further would break this bound even if its data were right.
    EXPECT_LE(row.ofs1 + static_cast<int>(row.sig1.size()), 532);
    // The single-signature rows come first and the two-signature rows after them, so the index
    // alone tells which kind a row must be.
    if (i < TBulkStreamAnalyser::kBuiltInSingle) {
      EXPECT_EQ(row.ofs2, -1);
    } else {
      EXPECT_FALSE(row.sig2.empty());
      EXPECT_LE(row.ofs2 + static_cast<int>(row.sig2.size()), 532);
    }
    // rows() and mimeEntries() run in parallel: the same index must mean the same type in both.
    EXPECT_EQ(bulk.mimeEntries()[i]->mime, row.mime);
    EXPECT_EQ(bulk.mimeEntries()[i]->icon, "ico_photoicon");
  }
  // The order of the table decides which of several matching rows wins, so a few rows are pinned
  // to their index. A row inserted or moved ahead of them shows up here. Row 87 has a type but no
  // extension.
  EXPECT_EQ(bulk.rows()[87]->extension, "");
  EXPECT_EQ(bulk.rows()[87]->mime, "application/msentourage");
  EXPECT_EQ(bulk.rows()[173]->mime, "application/x-mg-pdb");
  EXPECT_EQ(bulk.rows()[190]->mime, "image/x-ai");
  EXPECT_EQ(bulk.rows()[193]->mime, "application/x-exe");
  // The matcher counts one signature for a row, also for a row with two, so the limit of 256
  // signatures is a limit on rows.
  EXPECT_EQ(bulk.matcher().getSignatureCount(), kBuiltIn);
  // Every row can be reported: its own bytes make its bit come up in the private matcher.
  for (size_t i = 0; i < bulk.rows().size(); ++i) {
    const Bytes b = rowData(*bulk.rows()[i]);
    T256BitSet hits;
    bulk.matcher().match(b.data(), hits);
    // The private matcher uses the row index as the bit. Other bits may be set too, because a
    // block can satisfy several rows; here it matters only that none is unreachable.
    EXPECT_TRUE(hits.contains(static_cast<uint8_t>(i))) << i;
  }
}

TEST(BulkAnalyser, TheRawAnalyserRegistersEveryBulkType) {
  rawtest::registerRawScan();
  TRecovery engine;
  auto& raw = *dynamic_cast<TRawAnalyser*>(engine.FRawAnalyser.get());
  // A borrowed pointer into the engine's list of analysers, good as long as engine lives.
  const TStreamAnalyser* bulk = nullptr;
  for (const auto& a : raw.analysers())
    if (std::string(a->className()) == "TBulkStreamAnalyser") bulk = a.get();
  ASSERT_NE(bulk, nullptr);
  for (const char* mime : {"application/x-dll", "image/x-ai", "application/x-tar", "application/x-cabinet",
                           "application/x-class", "application/x-tar.z", "document/pdf", "application/msentourage"}) {
    // Several entries may carry the same MIME type, as the three eps rows do, so the whole list is
    // searched for one that belongs to this analyser.
    bool registered = false;
    for (uint16_t k = 0; k < raw.mimeTypes().getCount(); ++k)
      registered |= raw.mimeTypes().getMimeType(k)->mime == mime && raw.mimeTypes().getMimeType(k)->analyser == bulk;
    EXPECT_TRUE(registered) << mime;
  }
  // The text analyser is made only under its option.
  for (const auto& a : raw.analysers()) EXPECT_NE(std::string(a->className()), "TTextStreamAnalyser");
}

TEST(BulkAnalyser, TheLowestMatchingRowWins) {
  TBulkStreamAnalyser bulk("");
  // Takes the block by value and returns the changed copy, so calls can be nested and blank stays
  // as it is. offset plus the string's length must lie within the block.
  auto at = [](Bytes b, size_t offset, const std::string& s) {
    std::memcpy(b.data() + offset, s.data(), s.size());
    return b;
  };
  const Bytes blank(2048, 0x20);
  // A Windows program: "MZ", the new-header offset 0x40 at 24 and the DOS stub's text at 78.
  Bytes pe = at(at(blank, 0, "MZ"), 24, std::string("\x40\x00\x00\x00", 4));
  // The stub text is all that sets pe apart from exe. pe still has the marks that make exe a
  // program, so both rows match it and the lower one, the dll row, decides.
  pe = at(pe, 78, "This program cannot be run in DOS mode");
  Bytes exe = at(at(blank, 0, "MZ"), 24, std::string("\x40\x00\x00\x00", 4));
  // A tar member header with a good checksum, then the two zero blocks that end the archive.
  Bytes tar(2048, 0);
  // The literal is split after the NUL because "\000" would be read as one octal escape and
  // swallow the version digits. The size field is zero, so the archive is one header of 512 bytes
  // and two zero blocks, 1536 of the 2048 bytes.
  tar = at(at(at(tar, 0, "a.txt"), 124, std::string("00000000000\0", 12)), 257, std::string("ustar\0" "00", 8));
  {
    // The tar checksum counts its own eight bytes, 148 to 155, as spaces: 8 * 32 = 256. With the
    // name (495), the size digits (528), "ustar" (559) and the version (96) the sum is 1934,
    // written as octal 003616. It has to be computed after the other fields are in place.
    unsigned sum = 8 * ' ';
    for (int i = 0; i < 512; ++i) sum += i >= 148 && i < 156 ? 0 : tar[static_cast<size_t>(i)];
    char field[8];
    std::snprintf(field, sizeof field, "%06o", sum);
    // Six octal digits, a NUL and a space fill the eight-byte field exactly.
    tar = at(tar, 148, std::string(field, 6) + std::string("\0 ", 2));
  }
  struct Case {
    const char* name;
    Bytes bytes;
    const char* mime;
  } cases[] = {
      {"PE: the dll row is below the exe row", pe, "application/x-dll"},
      {"MZ without the stub text", exe, "application/x-exe"},
      {"Illustrator: CR at 15", at(blank, 0, "%!PS-Adobe-2.0 \r"), "image/x-ai"},
      {"EPS header row", at(blank, 0, "%!PS-Adobe-3.0 EPSF-3.0\n"), "image/eps"},
      {"EPS two-signature row", at(blank, 0, "%!PS-Adobe-2.0 EPSF-2.0\n"), "image/eps"},
      {"plain PostScript", at(blank, 0, "%!PS-Adobe-3.0\n%%Title"), "<none>"},
      {"ustar at 257 with a good header", tar, "application/x-tar"},
      {"ustar at 257 in no tar header", at(blank, 257, std::string("ustar\0", 6)), "<none>"},
      {"Entourage", at(blank, 0, std::string("\0\0\0\x03\0\0\0\x01\0\0\0\0\0\0\0\0", 16)), "application/msentourage"},
      {"Palm VMAP at 60", at(blank, 60, "VMAP"), "application/x-mg-pdb"},
      // Two bytes other than 0x00 and 0xFF in four, and nothing to check behind them: chance, not a file.
      {"PICT at 524", at(blank, 524, std::string("\x02\xFF\x0C\x00", 4)), "<none>"},
      {"a key ring's two-byte packet tag alone", at(blank, 0, std::string("\x95\x00", 2)), "<none>"},
      {"nothing", blank, "<none>"},
  };
  for (const Case& c : cases) EXPECT_EQ(detectMime(bulk, c.bytes), c.mime) << c.name;
}

TEST(BulkAnalyser, AFileInTheLastBytesOfTheDiskIsFound) {
  TBulkStreamAnalyser bulk("");
  // Both kinds of disk must behave alike when a read comes back short at the end.
  for (DiskKind kind : {DiskKind::Memory, DiskKind::ImageFile}) {
    // 512 bytes of disk: a window of 1024 cannot be read whole.
    Bytes b(512, 0x41);
    std::memcpy(b.data() + 100, ".snd", 4);
    StreamDisk d(b, kind);
    // detect looks at the stream's present position, not at byte 0, and reports the start as an
    // offset on the disk. Only 412 bytes follow this one.
    d.stream->seek(100, TSeekOrigin::soBeginning);
    TAnalyseResult result;
    ASSERT_TRUE(bulk.detect(*d.stream, result));
    EXPECT_EQ(result.mime, "audio/x-au");
    EXPECT_EQ(result.start, 100);
    // A row whose second signature would lie past the end is not matched by the zero padding.
    Bytes pcx(512, 0x41);
    // The first signature fits into the last 12 bytes. If the part of the window beyond the disk
    // counted as zeros that were really read, a second signature of zeros could match there.
    std::memcpy(pcx.data() + 500, "\x0A\x05\x01", 3);
    StreamDisk e(pcx, kind);
    e.stream->seek(500, TSeekOrigin::soBeginning);
    EXPECT_FALSE(bulk.detect(*e.stream, result));
  }
}

// An EPS with previews (the binary form: C5 D0 D3 C6 and a table of its
// sections) ends with its last section, here the TIFF preview after the
// PostScript, not at the next file found (a CorelDRAW EPS of Exiv2's tests ran
// on past its 1.2 MB). A table whose sections reach past the disk's end, one
// without its PostScript, and a text EPS give no end.
TEST(BulkAnalyser, AnEpsWithPreviewsEndsWithItsLastSection) {
  TBulkStreamAnalyser bulk("");
  const std::string ps = "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 10 10\n%%EOF\n";
  const std::string tiff = std::string("II*\0", 4) + std::string(600, 'T');
  // Builds the 30-byte header, the PostScript section, the TIFF section and 2000 foreign bytes.
  // The header holds offset and length of the PostScript at 4 and 8 and of the TIFF at 20 and 24;
  // the metafile slots at 12 to 19 stay zero, meaning no such section.
  auto eps = [&](uint32_t tiffLength, const std::string& section) {
    Bytes b(30, 0);
    const uint8_t magic[4] = {0xC5, 0xD0, 0xD3, 0xC6};
    std::memcpy(b.data(), magic, 4);
    Put32(b.data() + 4, 30);
    Put32(b.data() + 8, static_cast<uint32_t>(section.size()));
    Put32(b.data() + 20, static_cast<uint32_t>(30 + section.size()));
    Put32(b.data() + 24, tiffLength);
    // 0xFFFF in the checksum field says that there is no checksum to verify.
    Put16(b.data() + 28, 0xFFFF);
    b.insert(b.end(), section.begin(), section.end());
    b.insert(b.end(), tiff.begin(), tiff.end());
    // The foreign bytes keep the end of the file away from the end of the disk, so a walk that
    // merely ran to the disk's end would give a wrong stop.
    b.resize(b.size() + 2000, 0x41);
    return b;
  };
  // 30 + 55 + 604 = 689 bytes: the TIFF starts at 85 and the last byte is 688.
  const int64_t whole = static_cast<int64_t>(30 + ps.size() + tiff.size());
  struct Case {
    const char* name;
    Bytes bytes;
    bool closed;
  };
  Bytes text(ps.begin(), ps.end());
  text.resize(3000, 0x41);
  const Case cases[] = {
      {"with a TIFF preview", eps(static_cast<uint32_t>(tiff.size()), ps), true},
      {"sections past the disk's end", eps(1u << 30, ps), false},
      {"no PostScript where the table says", eps(static_cast<uint32_t>(tiff.size()), "XX" + ps.substr(2)), false},
      {"text EPS", text, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDisk d(c.bytes, DiskKind::Memory);
    TAnalyseResult result;
    // The type is reported in all four cases. A table that does not hold costs the file its end,
    // not its detection.
    ASSERT_TRUE(bulk.detect(*d.stream, result));
    EXPECT_EQ(result.mime, "image/eps");
    EXPECT_EQ(result.start, 0);
    EXPECT_EQ(result.openEnd, !c.closed);
    // Its TIFF preview, a picture file of its own, does not end it.
    EXPECT_FALSE(result.claimedEnd);
    if (c.closed) {
      // stop is the offset of the last byte itself, hence one less than the length.
      EXPECT_EQ(result.stop, whole - 1);
    }
  }
}

TEST(BulkAnalyser, APlaceableMetafileEndsWithItsEndRecord) {
  TBulkStreamAnalyser bulk("");
  // The placeable header, the metafile header whose size field counts the
  // placeable header or not, the records, then bytes of another file.
  auto wmf = [](bool sizeWithPlaceable, const Bytes& records) {
    // 22 bytes of placeable header and 18 of metafile header, so the records start at byte 40.
    Bytes b(40, 0);
    const uint8_t key[4] = {0xD7, 0xCD, 0xC6, 0x9A};
    std::memcpy(b.data(), key, 4);
    Put16(b.data() + 22, 1);
    Put16(b.data() + 24, 9);
    Put16(b.data() + 26, 0x0300);
    // The size field counts 16-bit words. The sound records below take 24 bytes, which gives (18 +
    // 24) / 2 = 21 words, or 32 with the placeable header counted in.
    Put32(b.data() + 28, static_cast<uint32_t>((18 + records.size() + (sizeWithPlaceable ? 22 : 0)) / 2));
    b.insert(b.end(), records.begin(), records.end());
    b.resize(b.size() + 3000, 0x41);
    return b;
  };
  auto record = [](uint32_t words, uint16_t function) {
    // At least three words are allocated whatever length is claimed, so the size and the function
    // number fit even into the record that claims 0 words.
    Bytes r(2 * static_cast<size_t>(std::max<uint32_t>(words, 3)), 0x11);
    Put32(r.data(), words);
    Put16(r.data() + 4, function);
    return r;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  // Three records of 5, 4 and 3 words. The last, of three words with function 0, is the end
  // record; the whole file is then 40 + 24 = 64 bytes.
  const Bytes records = join({record(5, 0x0201), record(4, 0x0103), record(3, 0)});
  struct Case {
    const char* name;
    Bytes bytes;
    bool closed;
  };
  const Case cases[] = {
      {"size without the placeable header", wmf(false, records), true},
      {"size with the placeable header", wmf(true, records), true},
      {"a record of no words", wmf(false, join({record(5, 0x0201), record(0, 0x0103), record(3, 0)})), false},
      {"an end record of the wrong size", wmf(false, join({record(5, 0x0201), record(4, 0)})), false},
      {"no end record within the size", wmf(false, join({record(5, 0x0201), record(4, 0x0103)})), false},
  };
  const int64_t whole = static_cast<int64_t>(40 + records.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDisk d(c.bytes, DiskKind::Memory);
    TAnalyseResult result;
    ASSERT_TRUE(bulk.detect(*d.stream, result));
    EXPECT_EQ(result.mime, "image/wmf");
    EXPECT_EQ(result.openEnd, !c.closed);
    if (c.closed) {
      EXPECT_EQ(result.stop, whole - 1);
    }
  }
  // Its end record past the disk's end: no end.
  Bytes cut = wmf(false, records);
  // The end record covers bytes 58 to 63. Dropping two bytes leaves its size but takes its
  // function number, so the walk cannot know that the records ended.
  cut.resize(static_cast<size_t>(whole - 2));
  StreamDisk d(cut, DiskKind::Memory);
  EXPECT_FALSE(bulkwalk::walkWmf(*d.stream, 0).closed);
}

TEST(BulkAnalyser, AType1FontInSegmentsEndsWithItsEndSegment) {
  TBulkStreamAnalyser bulk("");
  auto segment = [](uint8_t type, const std::string& bytes) {
    // A segment header is the marker 0x80, the type and a 4-byte length of the data behind it.
    // Type 1 is text and type 2 binary.
    Bytes s = {0x80, type, 0, 0, 0, 0};
    Put32(s.data() + 2, static_cast<uint32_t>(bytes.size()));
    s.insert(s.end(), bytes.begin(), bytes.end());
    return s;
  };
  const std::string text = "%!PS-AdobeFont-1.0: Test 001.000\n/FontName /Test def\ncurrentfile eexec\n";
  auto pfb = [&](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    // The length is taken before the foreign bytes are added, since it is what stop is checked
    // against.
    const int64_t whole = static_cast<int64_t>(all.size());
    all.resize(all.size() + 3000, 0x41);
    return std::make_pair(all, whole);
  };
  // The end segment has a marker and a type but no length, so it is two bytes long and the font
  // ends right behind it.
  const Bytes end = {0x80, 0x03};
  struct Case {
    const char* name;
    std::pair<Bytes, int64_t> bytes;
    bool closed;
  };
  const Case cases[] = {
      {"text, binary, text, end", pfb({segment(1, text), segment(2, std::string(700, '\x9C')),
                                       segment(1, std::string(512, '0') + "cleartomark\n"), end}),
       true},
      {"the binary part in several segments",
       pfb({segment(1, text), segment(2, std::string(300, '\x9C')), segment(2, std::string(300, '\x9D')),
            segment(1, "cleartomark\n"), end}),
       true},
      {"a segment of no known type", pfb({segment(1, text), segment(4, std::string(700, '\x9C')), end}), false},
      {"no marker where a segment should start", pfb({segment(1, text), Bytes{0x00, 0x02, 0, 0, 0, 0}, end}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDisk d(c.bytes.first, DiskKind::Memory);
    TAnalyseResult result;
    ASSERT_TRUE(bulk.detect(*d.stream, result));
    EXPECT_EQ(result.mime, "application/x-pfb");
    EXPECT_EQ(result.openEnd, !c.closed);
    if (c.closed) {
      EXPECT_EQ(result.stop, c.bytes.second - 1);
    }
  }
  // Its end segment past the disk's end: no end.
  auto [cut, whole] = pfb({segment(1, text), segment(2, std::string(700, '\x9C')), end});
  // One byte less leaves the 0x80 of the end segment without its type 3.
  cut.resize(static_cast<size_t>(whole - 1));
  StreamDisk d(cut, DiskKind::Memory);
  EXPECT_FALSE(bulkwalk::walkPfb(*d.stream, 0).closed);
}

TEST(BulkAnalyser, AHelpFileEndsWhereItsHeaderClaims) {
  TBulkStreamAnalyser bulk("");
  // Version 3: the 0x60-byte header, header section 0 behind it, the
  // directory at 0x78, the content up to the stated size, then other bytes.
  auto chm = [](uint64_t statedSize, const char* directoryMagic, uint32_t version = 3) {
    // A disk of 4096 bytes: the sound size of 1500 ends well before it and the size 0x2000 (8192)
    // lies past it.
    Bytes b(0x1000, 0x41);
    std::memcpy(b.data(), "ITSF", 4);
    Put32(b.data() + 4, version);
    Put32(b.data() + 8, 0x60);
    Put32(b.data() + 12, 1);
    const uint8_t directoryClass[16] = {0x10, 0xFD, 0x01, 0x7C, 0xAA, 0x7B, 0xD0, 0x11,
                                        0x9E, 0x0C, 0x00, 0xA0, 0xC9, 0x22, 0xE6, 0xEC};
    std::memcpy(b.data() + 0x18, directoryClass, 16);
    // The header section covers 0x60 to 0x77 and the directory starts right behind it at 0x78.
    // With its length of 0x200 the directory ends at 0x278, or 632, so a stated size of 0x200
    // (512) cannot be true while 1500 can.
    Put64(b.data() + 0x38, 0x60);
    Put64(b.data() + 0x40, 0x18);
    Put64(b.data() + 0x48, 0x78);
    Put64(b.data() + 0x50, 0x200);
    Put32(b.data() + 0x60, 0x01FE);
    // The size of the whole file stands 8 bytes into header section 0, not in the header at the
    // front.
    Put64(b.data() + 0x68, statedSize);
    std::memcpy(b.data() + 0x78, directoryMagic, 4);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool closed;
  };
  const Case cases[] = {
      {"sound", chm(1500, "ITSP"), true},
      {"a size past the disk's end", chm(0x2000, "ITSP"), false},
      {"a size short of its directory", chm(0x200, "ITSP"), false},
      {"no directory where the header says", chm(1500, "XXXX"), false},
      {"a version of no known header length", chm(1500, "ITSP", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDisk d(c.bytes, DiskKind::Memory);
    TAnalyseResult result;
    ASSERT_TRUE(bulk.detect(*d.stream, result));
    EXPECT_EQ(result.mime, "application/x-chm");
    EXPECT_EQ(result.openEnd, !c.closed);
    // The content behind the directory is not walked: a file starting among it ends the help file.
    EXPECT_EQ(result.claimedEnd, c.closed);
    if (c.closed) {
      EXPECT_EQ(result.stop, 1500 - 1);
    }
  }
}

TEST(BulkAnalyser, ThreeExternalRowsFillTheRawMatcherToExactly256Signatures) {
  SigFile file(numbered(1).bytes() + numbered(2).bytes() + numbered(3).bytes());
  LogCapture log;
  TBulkStreamAnalyser bulk(file.path);
  ASSERT_EQ(bulk.rows().size(), static_cast<size_t>(kBuiltIn + 3));
  EXPECT_EQ(log.count("Adding external signature: x"), 3);
  EXPECT_TRUE(log.contains("Adding external signature: x2, application/x-ext2, 1, sig1:        ofs 0: EXT1002 @ofs=2"));
  EXPECT_EQ(bulk.mimeEntries().back()->descr, "Bulk format: x3");
  // The raw analyser's matcher: 54 signatures of the analysers before the bulk one.
  TSigMatcher raw;
  // 54 signatures spread over the analyser numbers 0 to 35, which leaves 256 - 54 = 202 places and
  // makes 36 the first free number.
  for (int k = 0; k < 54; ++k) ASSERT_TRUE(raw.AddSignature(static_cast<uint8_t>(k % 36), "K" + std::to_string(k), 0));
  // All bulk rows go into the shared matcher under the one bit 36: it tells which analyser to ask,
  // and the analyser's private matcher tells which row. prepare() follows once all signatures are
  // in, and before the first match.
  bulk.registerSignatures(raw, 36);
  raw.prepare();
  EXPECT_EQ(raw.getSignatureCount(), 256);
  EXPECT_FALSE(log.has(TLogLevel::WARNING, "registerSignatures"));
  for (size_t i = 0; i < bulk.rows().size(); ++i) {
    const Bytes b = rowData(*bulk.rows()[i]);
    T256BitSet hits;
    raw.match(b.data(), hits);
    EXPECT_TRUE(hits.contains(36)) << i;
  }
  // External rows keep the order of the file, so row n of the file is at kBuiltIn + n - 1, here
  // 199 to 201.
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(detectMime(bulk, rowData(*bulk.rows()[kBuiltIn + n - 1])), "application/x-ext" + std::to_string(n));
}

TEST(BulkAnalyser, RowsBeyondTheRawMatchersRoomAreLeftOutWithOneLine) {
  std::string content;
  for (int n = 1; n <= 5; ++n) content += numbered(n).bytes();
  SigFile file(content);
  LogCapture log;
  TBulkStreamAnalyser bulk(file.path);
  // 199 + 5 = 204 rows are loaded although 202 places are free. Loading knows only the table's own
  // limit of 256 rows; the shared matcher's room is met later, in registerSignatures.
  ASSERT_EQ(bulk.rows().size(), static_cast<size_t>(kBuiltIn + 5));
  TSigMatcher raw;
  for (int k = 0; k < 54; ++k) raw.AddSignature(static_cast<uint8_t>(k % 36), "K" + std::to_string(k), 0);
  bulk.registerSignatures(raw, 36);
  EXPECT_EQ(raw.getSignatureCount(), 256);
  EXPECT_EQ(log.count("room for 202 of 204 rows"), 1);
  // The private matcher still knows them all.
  EXPECT_EQ(detectMime(bulk, rowData(*bulk.rows()[kBuiltIn + 4])), "application/x-ext5");
}

TEST(BulkAnalyser, The257thRowStopsLoadingAndEarlierRowsStay) {
  std::string content;
  // Record 57 becomes row 256 with index 255, the highest that fits the one-byte signature number.
  // Record 58 is the one too many.
  for (int n = 1; n <= 58; ++n) content += numbered(n).bytes();
  SigFile file(content);
  LogCapture log;
  TBulkStreamAnalyser bulk(file.path);
  EXPECT_EQ(bulk.rows().size(), 256u);
  EXPECT_EQ(bulk.rows().back()->extension, "x57");
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "TBulkStreamAnalyser.LoadExtFileSignatures: Exception"));
  // Loading once more into the full table reports failure to the caller and lets no exception out.
  EXPECT_FALSE(bulk.LoadExtFileSignatures());
}

// Each damaged file: a valid row first, which stays; what the log shows; whether loading goes on.
TEST(BulkAnalyser, DamagedRecordsAreRefusedWithALineAndEarlierRowsStay) {
  const std::string good = numbered(1).bytes();
  const std::string after = numbered(2).bytes();
  // Each damage is done to an otherwise sound record named x9, so that a row x9 in the table
  // proves a damaged record was accepted.
  auto with = [](auto change) {
    Record r = numbered(9);
    change(r);
    return r.bytes();
  };
  struct Case {
    const char* name;
    // Sig2 is 7 bytes long, so at offset 594 it would end at 601, one byte beyond the window of
    // 600. The record cut to 20 bytes breaks off inside its MIME type, whose 18 characters start
    // at byte 11.
    std::string content;
    const char* line;    // an ERROR line that must show
    bool resyncs;        // the loop goes on: the row after the damage loads
  } cases[] = {
      {"cut short", good + numbered(9).bytes().substr(0, 20), "record cut short", false},
      {"huge sig1 length", with([](Record& r) { r.forcedSig1Length = 0x7FFFFFFF; }), "out of range", false},
      {"negative sig1 length", with([](Record& r) { r.forcedSig1Length = -5; }), "out of range", false},
      {"sig1 of 257 bytes", with([](Record& r) { r.sig1 = std::string(257, 'A'); }), "out of range", false},
      {"ofs2 0xFFFF", with([](Record& r) { r.ofs2 = 0xFFFF; }), "above 32767", false},
      {"empty sig1", with([](Record& r) { r.sig1.clear(); }) + after, "sig1 must hold 1 to 256 bytes", true},
      {"empty sig2", with([](Record& r) { r.sig2.clear(); }) + after, "sig2 must hold 1 to 256 bytes", true},
      {"sig2 past the window", with([](Record& r) { r.ofs2 = 594; }) + after, "beyond the first 600 bytes", true},
      {"offset far out", with([](Record& r) { r.ofs1 = 32000; }) + after, "beyond the first 600 bytes", true},
      {"refused record holding a sync byte",
       with([](Record& r) {
         // Read as a record of its own, this would be a sync byte and a huge length, which ends
         // loading. The row x2 behind it loads only if the reader goes on after the whole refused
         // record and does not search inside it.
         r.sig2 = std::string("\xCC\xFF\xFF\xFF\x7F", 5);
         r.ofs2 = 598;
       }) + after,
       "beyond the first 600 bytes", true},
      {"MIME with two separators", with([](Record& r) { r.mime = "a/b/c"; }) + after, "major/minor", true},
      {"MIME climbing up", with([](Record& r) { r.mime = "../etc"; }) + after, "major/minor", true},
      {"MIME with a backslash", with([](Record& r) { r.mime = "image\\x"; }) + after, "printable", true},
      {"MIME with a control byte", with([](Record& r) { r.mime = "image/x\n"; }) + after, "printable", true},
      {"MIME without a minor type", with([](Record& r) { r.mime = "image/"; }) + after, "major/minor", true},
      {"extension with a separator", with([](Record& r) { r.ext = "a/b"; }) + after, "extension", true},
      {"extension with a NUL", with([](Record& r) { r.ext = std::string("a\0b", 3); }) + after, "extension", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The valid row before the damage, except where the damage is the whole tail.
    const std::string content = (std::string(c.name) == "cut short" ? "" : good) + c.content;
    SigFile file(content);
    LogCapture log;
    TBulkStreamAnalyser bulk(file.path);
    EXPECT_TRUE(log.contains(c.line));
    ASSERT_GE(bulk.rows().size(), static_cast<size_t>(kBuiltIn + 1));
    EXPECT_EQ(bulk.rows()[kBuiltIn]->extension, "x1");
    for (size_t i = kBuiltIn; i < bulk.rows().size(); ++i) EXPECT_NE(bulk.rows()[i]->extension, "x9");
    // Where the lengths can still be followed the reader finds the next record, giving x1 and x2.
    // Where a length is out of range, an offset is above 32767 or the data ends, there is no
    // reliable place to go on, and x1 is the last row.
    if (c.resyncs) {
      EXPECT_TRUE(log.has(TLogLevel::ERROR, "External signature invalid: "));
      EXPECT_EQ(bulk.rows().size(), static_cast<size_t>(kBuiltIn + 2));
      EXPECT_EQ(bulk.rows().back()->extension, "x2");
    } else {
      EXPECT_TRUE(log.has(TLogLevel::ERROR, "TBulkStreamAnalyser.LoadExtFileSignatures: Exception "));
      EXPECT_EQ(bulk.rows().size(), static_cast<size_t>(kBuiltIn + 1));
    }
    // A refused record must not leave an entry in one list without its partner in the other.
    EXPECT_EQ(bulk.mimeEntries().size(), bulk.rows().size());
  }
}

TEST(BulkAnalyser, AGarbageFileResynchronisesWithoutALinePerByte) {
  std::string garbage;
  uint32_t x = 12345;
  while (garbage.size() < 20000) {
    // A fixed seed and arithmetic that wraps at 32 bits give the same garbage on every run. The
    // top byte is taken, and 0xCC is replaced so that no record seems to start before position
    // 20000.
    x = x * 1103515245 + 12345;
    const char c = static_cast<char>(x >> 24);
    garbage += c == '\xCC' ? 'A' : c;
  }
  SigFile file(garbage + numbered(4).bytes());
  LogCapture log;
  TBulkStreamAnalyser bulk(file.path);
  // The first damaged bytes are logged as the format's lines, the rest counted in one.
  EXPECT_EQ(log.count("TFileSignature.LoadFromStream: Sync byte $CC at stream pos 1 not found."), 1);
  // Past this number, damaged bytes are only counted, and one closing line gives the total.
  // Without the cap 20000 bytes would make at least as many lines.
  EXPECT_EQ(log.count("Sync byte $CC"), TBulkStreamAnalyser::kLoggedDamagedBytes);
  EXPECT_EQ(log.count("External signature invalid"), TBulkStreamAnalyser::kLoggedDamagedBytes);
  EXPECT_TRUE(log.contains("20000 damaged bytes from pos=0 skipped up to pos=20000"));
  EXPECT_LT(log.size(), 40u);
  ASSERT_EQ(bulk.rows().size(), static_cast<size_t>(kBuiltIn + 1));
  EXPECT_EQ(bulk.rows().back()->extension, "x4");
}

TEST(BulkAnalyser, ARawAnalyserStillConstructsOverABadFile) {
  // The engine resolves "dezud.dat" beside the program: point it at a folder holding a damaged one.
  SigFile file(std::string("\xCC\xFF\xFF\xFF\xFF", 5) + "garbage");
  // The sync byte is followed by a length that is out of range, so loading stops at the first
  // record. The constructor must take that without throwing and keep the built-in table.
  TBulkStreamAnalyser bulk(file.path);
  EXPECT_EQ(bulk.rows().size(), static_cast<size_t>(kBuiltIn));
  EXPECT_EQ(bulk.mimeEntries().size(), static_cast<size_t>(kBuiltIn));
}

TEST(BulkAnalyser, SaveToStreamWritesWhatLoadFromStreamReads) {
  // Sig2 holds a NUL, so the round trip also shows that lengths are taken from the strings and not
  // from a terminator.
  TFileSignature row("application/x-abc", "abc", "ABCD", 3, std::string("\0\x01", 2), 70);
  TMemoryStream none;
  row.SaveToStream(&none);
  EXPECT_EQ(none.size(), 0) << "flags bit 0 clear: nothing written";
  row.flags = 1;
  TMemoryStream stream;
  row.SaveToStream(&stream);
  // Writing leaves the position at the end; without going back the reader would find nothing.
  stream.setPosition(0);
  TFileSignature back;
  ASSERT_TRUE(back.LoadFromStream(&stream));
  EXPECT_EQ(back.mime, row.mime);
  EXPECT_EQ(back.extension, row.extension);
  EXPECT_EQ(back.sig1, row.sig1);
  EXPECT_EQ(back.sig2, row.sig2);
  EXPECT_EQ(back.ofs1, 3);
  EXPECT_EQ(back.ofs2, 70);
  EXPECT_EQ(back.flags, 1);
  // The reader must use up exactly what the writer wrote, or a second record behind this one would
  // be read out of step.
  EXPECT_EQ(stream.position(), stream.size());
  // The format requires a second signature of 1 to 256 bytes, so a single-signature row cannot be
  // saved. It throws rather than writing a record that the loader would refuse.
  TFileSignature single("application/x-abc", "abc", "ABCD", 0, "", -1);
  single.flags = 1;
  EXPECT_THROW(single.SaveToStream(&stream), ESignatureFileError);
  EXPECT_FALSE(single.LoadFromStream(nullptr));
  // "~" is the byte 0x7E, so the two middle characters are the same and both come out escaped.
  EXPECT_EQ(PrintableSignature(std::string("A~\x7E\x0D", 4)), "       ofs 0: A#x7E#x7E#x0D");
}

// --- the carving image ------------------------------------------------------------

struct BulkLine {
  int64_t start;
  std::string name, folder, source;
};

TEST(BulkCarve, FilesMadeByTheirToolsAreFoundUnderTheirTypes) {
  std::string failure;
  const std::string dir = vantrel::testing::buildFixturesOnce(
      std::string(VANTREL_SOURCE_DIR) + "/tests/fixtures/bulk_fixtures.sh", "bulk", failure);
  ASSERT_FALSE(dir.empty()) << failure;
  std::vector<BulkLine> lines;
  {
    std::ifstream in(dir + "/bulk.manifest");
    std::string start;
    BulkLine l;
    // A line is start, name, folder and source, parted by tabs. The reads are chained, so a last
    // line that lacks a field ends the loop without being added.
    while (std::getline(in, start, '\t') && std::getline(in, l.name, '\t') && std::getline(in, l.folder, '\t') &&
           std::getline(in, l.source)) {
      l.start = std::stoll(start);
      lines.push_back(l);
    }
  }
  // Guards the loop below, which would pass without checking anything if the manifest were empty.
  ASSERT_EQ(lines.size(), 9u);
  // Kinds whose structure or header gives the end: found byte-identical.
  const std::set<std::string> exact = {"page.pdf", "one.tar", "sparse.tar", "two.cab", "packed.cab"};
  TRawFileDisk disk(dir + "/bulk.img");
  ASSERT_TRUE(disk.open(false));
  {
    // The scan works on the disk through a pointer, so this block ends its life, and that of the
    // items found, before disk.close().
    rawtest::RawScan scan(&disk);
    scan.engine->doScan();
    const auto found = scan.found();
    for (const BulkLine& l : lines) {
      SCOPED_TRACE(l.source);
      auto it = found.find(l.folder + "\\" + l.name);
      ASSERT_NE(it, found.end()) << l.folder << "\\" << l.name;
      EXPECT_EQ(it->second->dataStartByte(), l.start);
      // Open end: the file runs at least over its own bytes.
      const auto size = static_cast<int64_t>(std::filesystem::file_size(dir + "/sources/" + l.source));
      // Types without a known end may stop early at another find, so a source above 512 bytes
      // needs to reach only 512 here: one of 3000 bytes needs 512, one of 200 needs all 200.
      EXPECT_GE(it->second->getFileSize(), std::min<int64_t>(size, 512));
      const std::string head = rawtest::readWhole(*it->second).substr(0, 64);
      EXPECT_EQ(head, rawtest::readBytes(dir + "/sources/" + l.source).substr(0, 64));
      if (exact.count(l.source)) {
        EXPECT_EQ(it->second->getFileSize(), size);
        EXPECT_TRUE(rawtest::readWhole(*it->second) == rawtest::readBytes(dir + "/sources/" + l.source));
      }
    }
  }
  disk.close();
}

// A WebP picture is a RIFF too: the drawing row of the table, which takes
// the RIFF files the RIFF analyser hands on, must not name it a drawing.
TEST(BulkCarve, AWebPPictureIsNoCorelDrawing) {
  vantrel::testing::TempDir dir("vantrel-webp");
  // One frame of a generated test picture is enough. An ffmpeg that is missing the WebP encoder
  // skips the test instead of failing it.
  if (vantrel::testing::runChecked({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "testsrc=size=160x120:duration=1", "-frames:v", "1", "-c:v", "libwebp",
                                    dir.path + "/pic.webp"}) != 0)
    GTEST_SKIP() << "ffmpeg cannot write WebP here";
  const std::string webp = rawtest::readBytes(dir.path + "/pic.webp");
  // Bytes 8 to 11 of a RIFF file name its form. This makes sure that the input really is a RIFF of
  // the kind the drawing row has to leave alone.
  ASSERT_EQ(webp.substr(8, 4), "WEBP");
  std::vector<uint8_t> bytes(webp.begin(), webp.end());
  // Zeros fill the disk up to 128 sectors of 512 bytes, so nothing but the picture can be found on
  // it.
  bytes.resize(65536, 0);
  TMemoryDisk disk(bytes);
  ASSERT_TRUE(disk.open(false));
  rawtest::RawScan scan(&disk);
  scan.engine->doScan();
  // Checks just that no find is filed as a drawing; the test holds whether the picture is found
  // under another type or not at all.
  for (const auto& [path, item] : scan.found()) EXPECT_EQ(path.find("cdr"), std::string::npos) << path;
  disk.close();
}

}  // namespace
}  // namespace vantrel
