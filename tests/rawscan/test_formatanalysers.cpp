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
