// The JPEG and ZIP analysers on crafted streams: where the end-of-image
// search and the MPO pairing put a picture's end, and how an archive's size
// comes from its central directory, its local headers and its end records.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/bytes.h"
#include "rawscan/analysers/jpegstreamanalyser.h"
#include "rawscan/analysers/zipstreamanalyser.h"
#include "rawscan/sigmatcher.h"
#include "tests/common/logcapture.h"
#include "tests/rawscan/carvetestutil.h"
#include "tests/rawscan/rawscantestutil.h"

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A minimal picture: SOI, one APP0 segment, SOS, scan data, EOI.
Bytes picture(size_t scanBytes = 40) {
  Bytes b = bytesOf(std::string("\xFF\xD8\xFF\xE0\x00\x06JF\x00\x00\xFF\xDA\x00\x04\x01\x00", 16));
  for (size_t i = 0; i < scanBytes; ++i) b.push_back(static_cast<uint8_t>(0x10 + i % 200));
  b.push_back(0xFF);
  b.push_back(0xD9);
  return b;
}

Bytes cat2(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes padded(Bytes b, size_t size) {
  b.resize(std::max(size, (b.size() + 511) / 512 * 512), 0);
  return b;
}

void put(Bytes& b, size_t at, const Bytes& part) {
  if (b.size() < at + part.size()) b.resize(at + part.size(), 0);
  std::memcpy(b.data() + at, part.data(), part.size());
}

TEST(JPEGAnalyser, WhereAPictureEnds) {
  const Bytes one = picture();
  const int64_t eoi = static_cast<int64_t>(one.size()) - 2;
  struct Case {
    const char* what;
    Bytes disk;
    int64_t stop;  // after finishResult; 9999 stands for "unchanged"
    std::string mime;
  };
  Bytes pair = one;
  put(pair, one.size() + 100, picture(60));
  const int64_t secondEoi = static_cast<int64_t>(one.size()) + 100 + static_cast<int64_t>(picture(60).size()) - 1;
  Bytes sectorPair = one;
  put(sectorPair, 512, picture(60));
  Bytes zeroLength = bytesOf(std::string("\xFF\xD8\xFF\xE1\x00\x00\xFF\xDA\x00\x04\x01\x00\xFF\xD9", 14));
  Bytes noEoi = one;
  noEoi.resize(noEoi.size() - 2);
  const Case cases[] = {
      {"one picture ends at its EOI", padded(one, 4096), eoi + 1, "image/jpeg"},
      {"a second picture 100 bytes behind makes an MPO", padded(pair, 4096), secondEoi, "image/mpo"},
      {"a second picture on a sector boundary is a file of its own", padded(sectorPair, 4096), eoi + 1, "image/jpeg"},
      {"a zero segment length leaves the end", padded(zeroLength, 4096), 9999, "image/jpeg"},
      {"no EOI leaves the end", padded(noEoi, 4096), 9999, "image/jpeg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rawtest::StreamDisk d(c.disk, rawtest::DiskKind::Memory);
    TJPEGStreamAnalyser a;
    TAnalyseResult r;
    ASSERT_TRUE(a.detect(*d.stream, r));
    EXPECT_TRUE(r.openEnd);
    EXPECT_EQ(r.start, 0);
    r.stop = 9999;
    EXPECT_FALSE(a.finishResult(*d.stream, r));
    EXPECT_EQ(r.stop, c.stop);
    EXPECT_EQ(r.mime, c.mime);
    EXPECT_TRUE(d.stream->isLittleEndian());
  }
}

// A two-picture MPO as Fujifilm writes it: the first picture, with an APP2
// "MPF" index (little-endian TIFF directory, one MPEntry tag), padded to a
// sector boundary, then the second picture. The entries' length and the
// second picture's offset may be damaged.
Bytes mpo(uint32_t entryBytes = 32, int64_t secondShift = 0) {
  const Bytes second = picture(300);
  // APP2: "MPF\0", TIFF header, directory of one entry, next-directory link, the entries.
  Bytes index = bytesOf(std::string("MPF\0II\x2A\0\x08\0\0\0", 12));
  auto add16 = [&](uint16_t v) { index.push_back(static_cast<uint8_t>(v)), index.push_back(static_cast<uint8_t>(v >> 8)); };
  auto add32 = [&](uint32_t v) { add16(static_cast<uint16_t>(v)), add16(static_cast<uint16_t>(v >> 16)); };
  add16(1);
  add16(0xB002), add16(7), add32(entryBytes), add32(8 + 2 + 12 + 4);
  add32(0);
  const uint32_t header = 2 + 4 + 4;  // SOI, APP2 marker and length, "MPF\0": where the TIFF header lies
  const Bytes one = picture(200);
  const uint32_t firstSize = static_cast<uint32_t>((one.size() + 4 + 16 + 2 + 12 + 4 + 32 + 511) / 512 * 512);
  add32(0x20020002), add32(firstSize), add32(0), add32(0);
  add32(0x00020002), add32(static_cast<uint32_t>(second.size())),
      add32(static_cast<uint32_t>(firstSize - header + secondShift)), add32(0);
  Bytes b = bytesOf(std::string("\xFF\xD8\xFF\xE2", 4));
  b.push_back(static_cast<uint8_t>((index.size() + 2) >> 8));
  b.push_back(static_cast<uint8_t>(index.size() + 2));
  b.insert(b.end(), index.begin(), index.end());
  b.insert(b.end(), one.begin() + 2, one.end());  // the first picture's segments after its SOI
  b.resize(firstSize, 0);
  b.insert(b.end(), second.begin(), second.end());
  return b;
}

TEST(JPEGAnalyser, AnMPOIndexGivesTheEndOfEveryPicture) {
  const Bytes whole = mpo();
  const int64_t size = static_cast<int64_t>(whole.size());
  // SOI, the APP2 marker and its segment, the first picture's bytes after its SOI: the last is its EOI's.
  const int64_t app2 = whole[4] << 8 | whole[5];
  const int64_t firstEoi = 2 + 2 + app2 + static_cast<int64_t>(picture(200).size()) - 2 - 1;
  struct Case {
    const char* what;
    Bytes disk;
    bool indexed;  // an exact end from the index; else the end-of-image search
  };
  const Case cases[] = {
      {"an index of two pictures, the second on a sector boundary", padded(whole, 4096), true},
      {"an entry offset that points at no picture", padded(mpo(32, 16), 4096), false},
      {"an index of one picture", padded(mpo(16), 4096), false},
      {"an index cut short by its segment", padded(mpo(48), 4096), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rawtest::StreamDisk d(c.disk, rawtest::DiskKind::Memory);
    TJPEGStreamAnalyser a;
    TAnalyseResult r;
    ASSERT_TRUE(a.detect(*d.stream, r));
    EXPECT_TRUE(d.stream->isLittleEndian());
    EXPECT_EQ(r.openEnd, !c.indexed);
    if (c.indexed) {
      EXPECT_EQ(r.mime, "image/mpo");
      EXPECT_EQ(r.stop, size - 1);
      EXPECT_FALSE(a.finishResult(*d.stream, r));
      EXPECT_EQ(r.stop, size - 1) << "finishResult keeps the index's end";
    } else {
      EXPECT_EQ(r.mime, "image/jpeg");
      r.stop = 9999;
      a.finishResult(*d.stream, r);
      EXPECT_EQ(r.stop, firstEoi) << "the first picture alone";
    }
  }
  // The scan lists one file, not the second picture as a JPEG of its own.
  TMemoryDisk disk(padded(cat2(Bytes(512, 0), whole), 8192));
  ASSERT_TRUE(disk.open(false));
  rawtest::RawScan scan(&disk);
  scan.engine->doScan();
  const auto found = scan.found();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.begin()->first, "image\\mpo\\1.mpo");
  EXPECT_TRUE(rawtest::readWhole(*found.begin()->second) == std::string(whole.begin(), whole.end()));
  disk.close();
}

// Metadata trailers as their writers lay them out.
Bytes be32Of(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
Bytes le32Of(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// Canon's recipe data: a 28-byte header with the data's length, the data, a 64-byte footer.
Bytes recipe(uint32_t length, bool footer = true) {
  const std::string name("CANON OPTIONAL DATA\0", 20);
  Bytes b = cat2(cat2(bytesOf(name), bytesOf(std::string("\0\x01\0\0", 4))), be32Of(length));
  b.resize(b.size() + length, 0x5A);
  b = cat2(b, bytesOf(footer ? name : std::string(20, 'x')));
  b.resize(b.size() + 42, 0);
  return cat2(b, bytesOf(std::string("\xFF\xD9", 2)));
}
// An AXS block at offset `at` of its file: one IPTC entry of `length` bytes;
// the closing bytes give `back` as the block's offset.
Bytes axs(uint32_t at, uint32_t length, bool big, uint32_t back) {
  auto u16 = [big](uint16_t v) {
    return big ? Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}
               : Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  };
  auto u32 = [big](uint32_t v) { return big ? be32Of(v) : le32Of(v); };
  const std::string mark = big ? "AXS!" : "AXS*";
  Bytes b = cat2(cat2(cat2(bytesOf(mark), u16(1)), u16(1)), Bytes(4, 0));
  b = cat2(cat2(cat2(b, bytesOf("IPTC")), u32(length)), u32(at + 24));
  b.resize(b.size() + length, 0x1C);
  return cat2(cat2(cat2(b, bytesOf(mark)), u32(back)), Bytes(4, 0));
}
// Photo Mechanic's record: IPTC data sets of `length` bytes, the length, "cbipcbbl".
Bytes photoMechanic(uint32_t length, uint32_t stated) {
  Bytes b{0x1C, 0x02, 0xDD, 0x00, 0x04};
  b.resize(length, 0);
  return cat2(cat2(b, be32Of(stated)), bytesOf("cbipcbbl"));
}

// Samsung's trailer: one named block of data, then the "SEFH" directory
// whose entry gives the block's offset back from the directory (off by
// `shift`), its length and "SEFT".
Bytes samsung(const std::string& data, uint32_t shift = 0) {
  const std::string name = "Image_UTC_Data";
  const Bytes block = cat2(cat2(cat2(Bytes{0, 0, 0x01, 0x0A}, le32Of(static_cast<uint32_t>(name.size()))),
                                bytesOf(name)),
                           bytesOf(data));
  const auto size = static_cast<uint32_t>(block.size());
  Bytes dir = cat2(cat2(cat2(bytesOf("SEFH"), le32Of(101)), le32Of(1)), Bytes{0, 0, 0x01, 0x0A});
  dir = cat2(cat2(dir, le32Of(size + shift)), le32Of(size));
  return cat2(cat2(cat2(block, dir), le32Of(static_cast<uint32_t>(dir.size()))), bytesOf("SEFT"));
}

TEST(JPEGAnalyser, MetadataAppendedBehindTheEOIIsItsLastPart) {
  const Bytes one = picture();
  const auto eoiEnd = static_cast<uint32_t>(one.size());
  // A thumbnail inside the block, as AXS writers store one: no second picture of an MPO.
  Bytes thumbnail = axs(eoiEnd, 200, true, eoiEnd);
  put(thumbnail, 24 + 20, picture(30));
  const Bytes chain = cat2(axs(eoiEnd, 100, true, eoiEnd), photoMechanic(300, 300));
  struct Case {
    const char* what;
    Bytes trailer;
    int64_t bound;  // the stop the raw analyser gives: the byte before the next file
    bool taken;
  };
  const Case cases[] = {
      {"Canon's recipe data", recipe(468), 9999, true},
      {"recipe data without its footer", recipe(468, false), 9999, false},
      {"recipe data running into the next file", recipe(468), eoiEnd + 300, false},
      {"an AXS block of big-endian numbers", axs(eoiEnd, 300, true, eoiEnd), 9999, true},
      {"an AXS block of little-endian numbers", axs(eoiEnd, 300, false, eoiEnd), 9999, true},
      {"an AXS block pointing back elsewhere", axs(eoiEnd, 300, true, eoiEnd + 1), 9999, false},
      {"an AXS block holding a thumbnail", thumbnail, 9999, true},
      {"a Photo Mechanic record", photoMechanic(2048, 2048), 9999, true},
      {"a Photo Mechanic record of a wrong length", photoMechanic(2048, 2000), 9999, false},
      {"an AXS block, then a Photo Mechanic record", chain, 9999, true},
      {"Samsung's trailer", samsung("1526550000000"), 9999, true},
      {"Samsung's trailer whose data holds its closing mark", samsung("xxSEFTxx"), 9999, true},
      {"Samsung's trailer whose directory points elsewhere", samsung("1526550000000", 1), 9999, false},
      {"no trailer: the bytes behind the EOI", Bytes(600, 0x1C), 9999, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes file = cat2(one, c.trailer);
    rawtest::StreamDisk d(padded(file, 8192), rawtest::DiskKind::Memory);
    TJPEGStreamAnalyser a;
    TAnalyseResult r;
    ASSERT_TRUE(a.detect(*d.stream, r));
    r.stop = c.bound;
    EXPECT_FALSE(a.finishResult(*d.stream, r));
    EXPECT_EQ(r.stop, c.taken ? static_cast<int64_t>(file.size()) - 1 : eoiEnd - 1);
    EXPECT_EQ(r.mime, "image/jpeg");
    EXPECT_TRUE(d.stream->isLittleEndian());
  }
}

TEST(JPEGAnalyser, DetectsOnlyTheStartMarkerAndRegistersIt) {
  for (const auto& [bytes, expected] : std::vector<std::pair<std::string, bool>>{
           {std::string("\xFF\xD8\xFF\xE0", 4), true}, {std::string("\xFF\xD8\xFE\xE0", 4), false},
           {std::string("\xFF\xD9\xFF\xE0", 4), false}, {std::string("\0\0\0\0", 4), false}}) {
    rawtest::StreamDisk d(padded(bytesOf(bytes), 512), rawtest::DiskKind::Memory);
    TJPEGStreamAnalyser a;
    TAnalyseResult r;
    EXPECT_EQ(a.detect(*d.stream, r), expected);
  }
  TJPEGStreamAnalyser a;
  TSigMatcher m;
  a.registerSignatures(m, 0);
  m.prepare();
  EXPECT_EQ(m.getSignatureCount(), 1);
  EXPECT_EQ(a.describe(), "TJPEGStreamAnalyser [ image/jpeg image/mpo ]");
}

// --- ZIP -------------------------------------------------------------------------

Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes local(const std::string& name, uint32_t dataSize, uint16_t flags = 0) {
  Bytes h = cat({le32(0x04034B50), le16(20), le16(flags), Bytes(10, 0), le32(dataSize), le32(dataSize),
                 le16(static_cast<uint16_t>(name.size())), le16(0), bytesOf(name), Bytes(dataSize, 'd')});
  if (flags & 8) h = cat({h, Bytes(12, 'x')});
  return h;
}

Bytes central(const std::string& name) {
  return cat({le32(0x02014B50), Bytes(24, 0), le16(static_cast<uint16_t>(name.size())), le16(0), le16(0), Bytes(12, 0),
              bytesOf(name)});
}

Bytes endRecord(uint16_t comment) { return cat({le32(0x06054B50), Bytes(16, 0), le16(comment), Bytes(comment, 'c')}); }

TEST(ZipAnalyser, SizeAndKindOfAnArchive) {
  struct Case {
    const char* what;
    Bytes archive;
    int64_t maxStreamSize;
    int64_t size;
    std::string mime;
  };
  const Bytes word = cat({local("word/document.xml", 50), central("word/document.xml"), endRecord(7)});
  const Bytes upper = cat({local("XL/WorkBook.XML", 10), central("XL/WorkBook.XML"), endRecord(0)});
  const Bytes later = cat({local("a", 5), local("ppt/presentation.xml", 5), central("a"), central("ppt/presentation.xml"),
                           endRecord(0)});
  const Bytes described = cat({local("a", 20, 8), central("a"), endRecord(0)});
  const Bytes far = cat({local("a", 3000), central("a"), endRecord(0)});
  const Bytes zip64 = cat({local("a", 10), central("a"), le32(0x06064B50), le32(44), le32(0), Bytes(44, 0),
                           le32(0x07064B50), Bytes(16, 0), endRecord(0)});
  // A streamed zip64 entry: the 32-bit sizes and the directory's local header
  // offset all ones, the values in the zip64 extra fields; the local one
  // holds zero sizes, the data descriptor the real ones.
  const Bytes zip64Local = cat({le32(0x04034B50), le16(45), le16(8), Bytes(6, 0), le32(0), le32(0xFFFFFFFF),
                                le32(0xFFFFFFFF), le16(1), le16(20), bytesOf("a"), le16(1), le16(16), Bytes(16, 0),
                                Bytes(10, 'd'), le32(0x08074B50), le32(0), le32(10), le32(0), le32(10), le32(0)});
  const Bytes zip64Central = cat({le32(0x02014B50), le16(45), le16(45), le16(8), Bytes(10, 0), le32(0xFFFFFFFF),
                                  le32(0xFFFFFFFF), le16(1), le16(28), le16(0), Bytes(8, 0), le32(0xFFFFFFFF),
                                  bytesOf("a"), le16(1), le16(24), le32(10), le32(0), le32(10), le32(0), Bytes(8, 0)});
  const Bytes zip64Offset = cat({zip64Local, zip64Central, le32(0x06064B50), le32(44), le32(0), Bytes(44, 0),
                                 le32(0x07064B50), Bytes(16, 0), endRecord(0)});
  // An encrypted central directory (no header signature to walk): the end
  // records give its offset and size, which must meet the entries' end.
  const Bytes sealedEntry = local("a", 10);
  const auto entryEnd = static_cast<uint32_t>(sealedEntry.size());
  const Bytes sealed = cat({sealedEntry, Bytes(30, 'e'), le32(0x06054B50), Bytes(8, 0), le32(30), le32(entryEnd),
                            le16(0)});
  const Bytes sealed64 = cat({sealedEntry, Bytes(30, 'e'), le32(0x06064B50), le32(44), le32(0), Bytes(28, 0), le32(30),
                              le32(0), le32(entryEnd), le32(0), le32(0x07064B50), le32(0), le32(entryEnd + 30),
                              le32(0), le32(1), le32(0x06054B50), Bytes(8, 0xFF), le32(0xFFFFFFFF),
                              le32(0xFFFFFFFF), le16(0)});
  const Case cases[] = {
      {"a Word document runs to the end of its end record and comment", word, 16777216,
       static_cast<int64_t>(word.size()), "application/zip-msword"},
      {"member names are compared in lower case", upper, 16777216, static_cast<int64_t>(upper.size()),
       "application/zip-msexcel"},
      {"a later matching member decides", later, 16777216, static_cast<int64_t>(later.size()),
       "application/zip-mspowerpoint"},
      {"a data descriptor follows flagged data", described, 16777216, static_cast<int64_t>(described.size()),
       "application/zip-compressed"},
      {"a directory beyond the reach: the local headers give the size", far, 1000,
       static_cast<int64_t>(far.size()), "application/zip-compressed"},
      {"zip64 end record and locator belong to the archive", zip64, 16777216, static_cast<int64_t>(zip64.size()),
       "application/zip-compressed"},
      {"a directory giving its local header offsets in zip64 extra fields is the archive's own", zip64Offset,
       16777216, static_cast<int64_t>(zip64Offset.size()), "application/zip-compressed"},
      {"an encrypted directory ends at the end record that points to it", sealed, 16777216,
       static_cast<int64_t>(sealed.size()), "application/zip-compressed"},
      {"an encrypted directory of a zip64 archive ends at its zip64 end record", sealed64, 16777216,
       static_cast<int64_t>(sealed64.size()), "application/zip-compressed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes disk = c.archive;
    disk.resize((disk.size() + 512) / 512 * 512 + 512, 0);
    rawtest::StreamDisk d(disk, rawtest::DiskKind::Memory);
    TZipStreamAnalyser a;
    a.maxStreamSize = c.maxStreamSize;
    TAnalyseResult r;
    ASSERT_TRUE(a.detect(*d.stream, r));
    EXPECT_FALSE(r.openEnd);
    EXPECT_EQ(r.getLength(), c.size);
    EXPECT_EQ(r.mime, c.mime);
  }
}

TEST(ZipAnalyser, AnArchiveWithoutItsDirectoryEndsAtItsLastEntryNotAtTheNextArchivesDirectory) {
  // No directory of its own; another archive follows within the reach. Its
  // directory points back to its own entry, not to this archive's.
  const Bytes damaged = local("a", 100);
  const Bytes next = cat({local("b", 10), central("b"), endRecord(0)});
  Bytes disk = damaged;
  put(disk, 512, next);
  disk.resize(2048, 0);
  rawtest::StreamDisk d(disk, rawtest::DiskKind::Memory);
  TZipStreamAnalyser a;
  TAnalyseResult r;
  ASSERT_TRUE(a.detect(*d.stream, r));
  EXPECT_EQ(r.getLength(), static_cast<int64_t>(damaged.size()));
  EXPECT_FALSE(r.openEnd);
  EXPECT_TRUE(r.claimedEnd) << "the last entry's stated size may run into a file written over it";
  // The archive behind it still owns its directory.
  d.stream->seek(512, TSeekOrigin::soBeginning);
  TAnalyseResult n;
  ASSERT_TRUE(a.detect(*d.stream, n));
  EXPECT_EQ(n.stop, 512 + static_cast<int64_t>(next.size()) - 1);
  EXPECT_FALSE(n.claimedEnd);
}

}  // namespace
}  // namespace vantrel
