// The still-picture, TIFF and camera RAW analysers: every fixture made by the
// real tools (ImageMagick, netpbm, gifsicle, libtiff, exiftool) and the
// hand-built CRW, RAF, X3F and MRW files detected on its own with the end its
// format gives, the whole scan image found and saved byte-identical, and
// crafted damage: broken chunk and block walks, icon directories, IFD cycles,
// huge IFDs and strip arrays.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>

#include "rawscan/analysers/bmpstreamanalyser.h"
#include "rawscan/analysers/crwstreamanalyser.h"
#include "rawscan/analysers/gifstreamanalyser.h"
#include "rawscan/analysers/icostreamanalyser.h"
#include "rawscan/analysers/mrwstreamanalyser.h"
#include "rawscan/analysers/pngstreamanalyser.h"
#include "rawscan/analysers/psdstreamanalyser.h"
#include "rawscan/analysers/rafstreamanalyser.h"
#include "rawscan/analysers/tiffstreamanalyser.h"
#include "rawscan/analysers/x3fstreamanalyser.h"
#include "rawscan/sigmatcher.h"
#include "tests/rawscan/avtestutil.h"
#include "tests/rawscan/carvetestutil.h"
#include "tests/rawscan/rawscantestutil.h"

namespace vantrel {
namespace {

using Bytes = std::vector<uint8_t>;
using rawtest::DiskKind;
using rawtest::StreamDisk;
using vantrel::testing::LogCapture;

using avtest::be32;
using avtest::cat;
using avtest::le16;
using avtest::le32;
using avtest::str;
void put(Bytes& b, size_t at, const Bytes& part) {
  if (b.size() < at + part.size()) b.resize(at + part.size(), 0);
  std::memcpy(b.data() + at, part.data(), part.size());
}
// The bytes, then filler ("Z") to a whole number of sectors and `extra` more.
Bytes onDisk(Bytes b, size_t extra = 1024) {
  b.resize((b.size() + 511) / 512 * 512 + extra, 'Z');
  return b;
}

std::unique_ptr<TStreamAnalyser> analyserFor(const std::string& ext) {
  static const std::map<std::string, std::function<std::unique_ptr<TStreamAnalyser>()>> makers = {
      {"png", [] { return std::make_unique<TPNGStreamAnalyser>(); }},
      {"gif", [] { return std::make_unique<TGIFStreamAnalyser>(); }},
      {"bmp", [] { return std::make_unique<TBMPStreamAnalyser>(); }},
      {"psd", [] { return std::make_unique<TPSDStreamAnalyser>(); }},
      {"ico", [] { return std::make_unique<TICOStreamAnalyser>(); }},
      {"crw", [] { return std::make_unique<TCRWStreamAnalyser>(); }},
      {"raf", [] { return std::make_unique<TRAFStreamAnalyser>(); }},
      {"x3f", [] { return std::make_unique<TX3FStreamAnalyser>(); }},
      {"mrw", [] { return std::make_unique<TMRWStreamAnalyser>(); }},
      {"tif", [] { return std::make_unique<TTiffStreamAnalyser>(); }},
  };
  return makers.at(ext)();
}

const std::string& imageFixtures() { return rawtest::fixturesOf("image_fixtures.sh", "images"); }

std::map<std::string, int64_t> stripEnds(const std::string& dir) {
  std::map<std::string, int64_t> ends;
  std::istringstream in(rawtest::readBytes(dir + "/stripend.txt"));
  std::string name;
  int64_t end;
  while (in >> name >> end) ends[name] = end;
  return ends;
}

// --- every fixture on its own ----------------------------------------------------------

enum class End { Exact, AtLeastStrips, Minimum, None, Rejected };

struct FixtureCase {
  const char* file;
  const char* analyser;
  End end;
  const char* mime;
};

TEST(ImageAnalysers, EveryToolMadeFixtureGetsItsKindAndEnd) {
  const std::string dir = imageFixtures();
  ASSERT_FALSE(dir.empty());
  const auto strips = stripEnds(dir);
  const FixtureCase cases[] = {
      {"small.png", "png", End::Exact, "image/png"},
      {"shipped.png", "png", End::Exact, "image/png"},
      {"logo.gif", "gif", End::Exact, "image/gif"},
      {"rose.tif", "tif", End::Exact, "image/tiff"},
      {"plasma.png", "png", End::Exact, "image/png"},  // far more than 4 KiB of chunks
      {"anim.gif", "gif", End::Exact, "image/gif"},
      {"old.gif", "gif", End::Exact, "image/gif"},
      {"plain.bmp", "bmp", End::Exact, "image/bitmap"},
      {"v5.bmp", "bmp", End::Exact, "image/bitmap"},  // 124-byte information header
      {"rle.psd", "psd", End::Exact, "image/psd"},
      {"raw.psd", "psd", End::Exact, "image/psd"},
      {"layers.psd", "psd", End::Exact, "image/psd"},  // a layer section, then the raw composite
      {"icon.ico", "ico", End::Exact, "image/ico"},
      {"pointer.cur", "ico", End::Exact, "image/cur"},
      {"le-one.tif", "tif", End::Exact, "image/tiff"},
      {"be-strips.tif", "tif", End::Exact, "image/tiff"},
      {"lzw.tif", "tif", End::Exact, "image/tiff"},
      {"named.tif", "tif", End::Exact, "image/tiff"},  // a page name's text after the directory
      {"nikon.nrw", "tif", End::AtLeastStrips, "image/nrw"},
      {"adobe.dng", "tif", End::AtLeastStrips, "image/dng"},
      {"sony.sr2", "tif", End::AtLeastStrips, "image/sr2"},
      {"olympus.orf", "tif", End::Minimum, "image/orf"},
      {"hassel.3fr", "tif", End::None, "image/3fr"},
      {"panasonic.rw2", "tif", End::None, "image/rw2"},
      {"canon-le.crw", "crw", End::Exact, "image/crw"},
      {"canon-be.crw", "crw", End::Exact, "image/crw"},
      {"fuji.raf", "raf", End::Exact, "image/x-raf"},
      {"fuji9.raf", "raf", End::Exact, "image/x-raf"},  // camera id FF39...: the length given is doubled
      {"sigma.x3f", "x3f", End::Exact, "image/x3f"},
      {"minolta.mrw", "mrw", End::Exact, "image/mrw"},
  };
  for (const DiskKind kind : {DiskKind::Memory, DiskKind::ImageFile}) {
    for (const FixtureCase& c : cases) {
      SCOPED_TRACE(c.file);
      const std::string bytes = rawtest::readBytes(dir + "/sources/" + c.file);
      ASSERT_FALSE(bytes.empty());
      const auto size = static_cast<int64_t>(bytes.size());
      // The file 1024 bytes into the disk: every offset counts from its start.
      Bytes disk(1024, 'Z');
      put(disk, 1024, str(bytes));
      StreamDisk d(onDisk(disk), kind);
      auto a = analyserFor(c.analyser);
      TAnalyseResult r;
      d.stream->seek(1024, TSeekOrigin::soBeginning);
      const bool found = a->detect(*d.stream, r);
      EXPECT_TRUE(d.stream->isLittleEndian());
      if (c.end == End::Rejected) {
        EXPECT_FALSE(found);
        continue;
      }
      ASSERT_TRUE(found);
      EXPECT_EQ(r.mime, c.mime);
      EXPECT_EQ(r.start, 1024);
      EXPECT_EQ(r.analyser, a.get());
      if (std::string(c.analyser) == "crw") {
        // No end of its own: the raw analyser gives the byte before the next start, finishResult the real one.
        EXPECT_EQ(r.stop, 0);
        r.stop = d.stream->size() - 1;
        EXPECT_TRUE(a->finishResult(*d.stream, r));
        EXPECT_TRUE(d.stream->isLittleEndian());
        r.openEnd = false;
      }
      switch (c.end) {
        case End::Exact:
          EXPECT_FALSE(r.openEnd);
          EXPECT_EQ(r.getLength(), size);
          break;
        case End::AtLeastStrips:
          EXPECT_TRUE(r.openEnd);
          ASSERT_TRUE(strips.count(c.file));
          EXPECT_GE(r.getLength(), strips.at(c.file)) << "the minimum end covers the last strip";
          EXPECT_LE(r.getLength(), size);
          break;
        case End::Minimum:
          EXPECT_TRUE(r.openEnd);
          EXPECT_GT(r.stop, r.start);
          EXPECT_LE(r.getLength(), size);
          break;
        case End::None:
          EXPECT_EQ(r.stop, 0);
          break;
        case End::Rejected:
          break;
      }
    }
  }
}

// --- the whole scan -------------------------------------------------------------------

TEST(ImageAnalysers, ScanImageFindsEveryPictureAndSavesItByteIdentical) {
  const std::string dir = imageFixtures();
  ASSERT_FALSE(dir.empty());
  rawtest::expectImageCarvedAsManifest(dir, "images.img", "images.manifest", 29u);
}

TEST(ImageAnalysers, RegisteredTypesAndSignatures) {
  struct Case {
    std::unique_ptr<TStreamAnalyser> a;
    const char* describe;
    int signatures;
  };
  Case cases[] = {
      {std::make_unique<TPNGStreamAnalyser>(), "TPNGStreamAnalyser [ image/png ]", 1},
      {std::make_unique<TGIFStreamAnalyser>(), "TGIFStreamAnalyser [ image/gif ]", 2},
      {std::make_unique<TBMPStreamAnalyser>(), "TBMPStreamAnalyser [ image/bitmap ]", 1},
      {std::make_unique<TPSDStreamAnalyser>(), "TPSDStreamAnalyser [ image/psd ]", 1},
      {std::make_unique<TICOStreamAnalyser>(), "TICOStreamAnalyser [ image/ico image/cur ]", 2},
      {std::make_unique<TCRWStreamAnalyser>(), "TCRWStreamAnalyser [ image/crw ]", 2},
      {std::make_unique<TRAFStreamAnalyser>(), "TRAFStreamAnalyser [ image/x-raf ]", 1},
      {std::make_unique<TX3FStreamAnalyser>(), "TX3FStreamAnalyser [ image/x3f ]", 1},
      {std::make_unique<TMRWStreamAnalyser>(), "TMRWStreamAnalyser [ image/mrw ]", 1},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.a->describe(), c.describe);
    TSigMatcher m;
    c.a->registerSignatures(m, 0);
    m.prepare();
    EXPECT_EQ(m.getSignatureCount(), c.signatures) << c.describe;
  }
  TTiffStreamAnalyser tiff;
  EXPECT_EQ(tiff.mimeEntries().size(), 23u);
  EXPECT_EQ(tiff.mimeEntries().front()->mime, "image/tiff");
  EXPECT_EQ(tiff.mimeEntries().back()->mime, "image/rw2");
}

// --- PNG --------------------------------------------------------------------------------

const Bytes kPngSignature = str(std::string("\x89PNG\r\n\x1A\n", 8));
Bytes chunk(const std::string& type, uint32_t length, uint8_t fill = 'p') {
  return cat({be32(length), str(type), Bytes(length, fill), be32(0x12345678)});
}
Bytes png(std::initializer_list<Bytes> chunks) {
  Bytes b = kPngSignature;
  for (const Bytes& c : chunks) b = cat({b, c});
  return b;
}

TEST(PNGAnalyser, ChunkWalkEndsAtIENDOrStaysOpen) {
  const Bytes ihdr = chunk("IHDR", 13);
  const Bytes two = png({ihdr, chunk("IDAT", 2000), chunk("IEND", 0)});
  const Bytes big = png({ihdr, chunk("IDAT", 30000), chunk("IDAT", 30000), chunk("IEND", 0)});
  Bytes highType = png({ihdr, chunk("IDAT", 100), chunk("IEND", 0)});
  highType[8 + 25 + 4 + 1] = 0x80;  // a byte of the IDAT type
  Bytes zeroType = png({ihdr, chunk("IDAT", 100)});
  struct Case {
    const char* what;
    Bytes disk;
    int64_t maxStreamSize;
    bool detected;
    int64_t stop;  // -1: open-ended
  };
  const Case cases[] = {
      {"a 2 KiB picture ends with the CRC of IEND", onDisk(two), 1 << 30, true, static_cast<int64_t>(two.size()) - 1},
      {"a picture of 60 KiB of chunks gets its exact end", onDisk(big), 1 << 30, true,
       static_cast<int64_t>(big.size()) - 1},
      {"the maximum stream size stops the walk: open-ended", onDisk(big), 40000, true, -1},
      {"a chunk type byte of 0x80 ends the walk: open-ended", onDisk(highType), 1 << 30, true, -1},
      {"zeros after a chunk are no chunk: open-ended", onDisk(zeroType, 8192), 1 << 30, true, -1},
      {"a chunk length beyond the disk: open-ended", onDisk(png({ihdr, cat({be32(0x7FFFFFF0), str("IDAT")})})),
       1 << 30, true, -1},
      {"a damaged first chunk is no picture", onDisk(png({chunk("I\xC8" "DR", 13)})), 1 << 30, false, 0},
      {"a signature at the disk's end is no picture", kPngSignature, 1 << 30, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamDisk d(c.disk, DiskKind::Memory);
    TPNGStreamAnalyser a;
    a.maxStreamSize = c.maxStreamSize;
    TAnalyseResult r;
    ASSERT_EQ(a.detect(*d.stream, r), c.detected);
    EXPECT_TRUE(d.stream->isLittleEndian());
    if (!c.detected) continue;
    EXPECT_EQ(r.mime, "image/png");
    if (c.stop < 0) {
      EXPECT_TRUE(r.openEnd);
      EXPECT_EQ(r.stop, 0);
    } else {
      EXPECT_FALSE(r.openEnd);
      EXPECT_EQ(r.stop, c.stop);
    }
  }
}

// --- GIF, BMP, ICO --------------------------------------------------------------------

TEST(GIFAnalyser, GlobalTableAndCutPictures) {
  // Header with a 256-colour global table (flags 0xF7), one image with its data, the trailer.
  Bytes head = cat({str("GIF89a"), le16(2), le16(2), {0xF7, 0, 0}, Bytes(768, 0x3B)});
  Bytes image = cat({{0x2C}, Bytes(8, 0), {0x00, 0x02, 0x03, 1, 2, 3, 0x00}});
  Bytes whole = cat({head, image, {0x3B}});
  Bytes cut = cat({head, image});
  for (const auto& [disk, stop] : std::vector<std::pair<Bytes, int64_t>>{
           {onDisk(whole), static_cast<int64_t>(whole.size()) - 1}, {cat({cut, Bytes(512 - cut.size() % 512, 0x99)}), -1}}) {
    StreamDisk d(disk, DiskKind::Memory);
    TGIFStreamAnalyser a;
    TAnalyseResult r;
    ASSERT_TRUE(a.detect(*d.stream, r));
    EXPECT_EQ(r.openEnd, stop < 0);
    EXPECT_EQ(r.stop, stop < 0 ? 0 : stop);
  }
  // An erased area (0xFF) after an image reads as sub-blocks: the maximum stream size ends the walk.
  Bytes erased = cat({head, {0x2C}, Bytes(8, 0), {0x00, 0x02}});
  erased.resize(1 << 20, 0xFF);
  StreamDisk d(erased, DiskKind::Memory);
  TGIFStreamAnalyser a;
  a.maxStreamSize = 100000;
  TAnalyseResult r;
  ASSERT_TRUE(a.detect(*d.stream, r));
  EXPECT_TRUE(r.openEnd);
  EXPECT_LT(d.stream->position(), 100000 + 1024);
}

// A 10 x 10 bitmap's headers; an information header longer than 40 bytes is zero-filled.
Bytes bmp(uint32_t header, uint32_t compression, uint32_t imageSize, uint32_t fileSize = 1000, uint16_t bits = 24,
          uint32_t dataOffset = 0) {
  if (dataOffset == 0) dataOffset = 14 + header;
  Bytes info = cat({le32(header), le32(10), le32(10), le16(1), le16(bits), le32(compression), le32(imageSize),
                    Bytes(16, 0)});
  info.resize(std::max<size_t>(info.size(), header), 0);
  return cat({str("BM"), le32(fileSize), le32(0), le32(dataOffset), info});
}

TEST(BMPAnalyser, HeaderTestsAndEnds) {
  // 10 x 10 at 24 bits: rows of 32 bytes, 320 bytes of pixels.
  struct Case {
    const char* what;
    Bytes head;
    bool detected;
    int64_t stop;
    bool claimed;  // else a minimum (open end)
  };
  const Case cases[] = {
      {"a file size that agrees with the pixels is the end", bmp(40, 0, 300), true, 999, true},
      {"a V5 (124-byte) header, ImageMagick's default", bmp(124, 0, 0), true, 999, true},
      {"a V4 (108-byte) header", bmp(108, 0, 320, 1000, 24), true, 999, true},
      {"an OS/2 (12-byte) header", cat({str("BM"), le32(26 + 320), le32(0), le32(26), le32(12), le16(10), le16(10),
                                        le16(1), le16(24)}),
       true, 26 + 320 - 1, true},
      {"bit fields are read", bmp(40, 3, 0, 1000, 32), true, 999, true},
      {"a file size short of the pixels: the pixels give a minimum", bmp(40, 0, 0, 100), true, 54 + 320 - 1, false},
      {"a file size far past the pixels: the pixels give a minimum", bmp(40, 0, 0, 5000000), true, 54 + 320 - 1,
       false},
      {"RLE data: the image size gives the pixels", bmp(40, 1, 200, 54 + 200 + 1024 + 2, 8), true, 54 + 200 + 1024 + 1,
       true},
      {"a 20-byte information header is none", bmp(20, 0, 0), false, 0, false},
      {"RLE8 needs 8 bits", bmp(40, 1, 300), false, 0, false},
      {"compression 7 is unknown", bmp(40, 7, 300), false, 0, false},
      // An embedded picture (bmpsuite's rgb24jpeg.bmp and rgb24png.bmp): bit count 0, its size in the header.
      {"a JPEG inside, bit count 0", cat({bmp(124, 4, 800, 138 + 800, 0), {0xFF, 0xD8, 0xFF, 0xE0}}), true, 937, true},
      {"a PNG inside, bit count 0", cat({bmp(124, 5, 800, 138 + 800, 0), {0x89, 'P', 'N', 'G'}}), true, 937, true},
      {"bit count 0 without the JPEG's marks", cat({bmp(124, 4, 800, 138 + 800, 0), {0x89, 'P', 'N', 'G'}}), false, 0,
       false},
      {"bit count 0 needs an embedded picture", bmp(40, 0, 300, 1000, 0), false, 0, false},
      {"pixels beyond the maximum stream size are left to the next start", bmp(40, 1, 0xFFFFFF00, 1000, 8), true, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamDisk d(onDisk(c.head), DiskKind::Memory);
    TBMPStreamAnalyser a;
    TAnalyseResult r;
    ASSERT_EQ(a.detect(*d.stream, r), c.detected);
    if (!c.detected) continue;
    EXPECT_EQ(r.openEnd, !c.claimed);
    EXPECT_EQ(r.claimedEnd, c.claimed);
    EXPECT_EQ(r.stop, c.stop);
  }
}

// A one-image directory; image is what stands at offset 22, right behind it
// (a bitmap information header's size by default).
Bytes ico(uint16_t type, uint16_t planes, uint32_t size, uint32_t offset, Bytes image = le32(40)) {
  return cat({le16(0), le16(type), le16(1), {16, 16, 0, 0}, le16(planes), le16(32), le32(size), le32(offset), image});
}

TEST(ICOAnalyser, DirectoryTests) {
  struct Case {
    const char* what;
    Bytes head;
    bool detected;
    std::string mime;
  };
  const Case cases[] = {
      {"an icon", ico(1, 1, 1000, 22), true, "image/ico"},
      {"planes 2 in an icon fails the whole detection", ico(1, 2, 1000, 22), false, ""},
      {"planes 2 in a cursor is its hotspot", ico(2, 2, 1000, 22), true, "image/cur"},
      {"an image beyond 512 KiB is no icon", ico(1, 1, 600000, 22), false, ""},
      {"an image beyond the disk is no icon", ico(1, 1, 100000, 22), false, ""},
      {"no image at all is no icon", ico(1, 1, 0, 0), false, ""},
      {"a PNG image", ico(1, 1, 1000, 22, str("\x89PNG\r\n\x1A\n")), true, "image/ico"},
      // Zero-rich pixels (palette indices 0 and 1, dark 16-bit samples) read as a directory.
      {"no image where the directory points", ico(1, 1, 1000, 22, {0, 0, 1, 0, 0, 0, 1, 0}), false, ""},
      {"an image of no bytes", ico(1, 1, 0, 22), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamDisk d(onDisk(c.head, 2048), DiskKind::Memory);
    TICOStreamAnalyser a;
    TAnalyseResult r;
    ASSERT_EQ(a.detect(*d.stream, r), c.detected);
    if (!c.detected) continue;
    EXPECT_EQ(r.mime, c.mime);
    EXPECT_FALSE(r.openEnd);
    EXPECT_EQ(r.stop, 22 + 1000 - 1);
  }
}

// --- TIFF ------------------------------------------------------------------------------

// A little-endian TIFF built entry by entry; out-of-line data is appended.
struct Tiff {
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  Bytes bytes = cat({str("II"), le16(42), le32(8)});
  void magic(const std::string& m) { put(bytes, 2, str(m)); }
  // An IFD at the end of the bytes; its offset.
  uint32_t ifd(const std::vector<Entry>& entries, uint32_t count = 0) {
    const auto at = static_cast<uint32_t>(bytes.size());
    bytes = cat({bytes, le16(count ? count : static_cast<uint16_t>(entries.size()))});
    for (const Entry& e : entries) bytes = cat({bytes, le16(e.tag), le16(e.type), le32(e.count), le32(e.value)});
    bytes = cat({bytes, le32(0)});
    return at;
  }
  uint32_t data(const Bytes& d) {
    const auto at = static_cast<uint32_t>(bytes.size());
    bytes = cat({bytes, d});
    return at;
  }
  uint32_t text(const std::string& t) { return data(cat({str(t), {0}})); }
};

avtest::Detection detectTiff(const Bytes& bytes, size_t extra = 4096) {
  TTiffStreamAnalyser a;
  return avtest::run(a, onDisk(bytes, extra));
}

// The TIFF-family file is told by its kind; a plain TIFF ends with its
// directory, behind the strips.
void expectTiffKind(const Bytes& bytes, const char* mime) {
  const auto r = detectTiff(bytes);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.r.mime, mime);
  if (std::string(mime) == "image/tiff") {
    EXPECT_FALSE(r.r.openEnd);
    EXPECT_EQ(r.r.stop, static_cast<int64_t>(bytes.size()) - 1);
  }
}

TEST(TiffAnalyser, SizeRulesAndKinds) {
  // Only a JPEG thumbnail gives a size.
  Tiff jpeg;
  jpeg.bytes.resize(8);
  put(jpeg.bytes, 100, Bytes(500, 0xAA));
  jpeg.bytes.resize(600);
  jpeg.ifd({{256, 4, 1, 20}, {257, 4, 1, 20}, {277, 3, 1, 3}, {513, 4, 1, 100}, {514, 4, 1, 500}});
  put(jpeg.bytes, 4, le32(600));
  auto t = detectTiff(jpeg.bytes);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.r.mime, "image/tiff");
  EXPECT_TRUE(t.r.openEnd) << "no strips walked: a minimum";
  // The directory behind the thumbnail is the last thing in the file.
  EXPECT_EQ(t.r.stop, 600 + 2 + 5 * 12 + 4 - 1);

  // A thumbnail length beyond the maximum stream size gives no minimum: the scan would skip the files behind it.
  // (No picture size: the 1.2 rule does not apply.)
  Tiff far;
  put(far.bytes, 4, le32(far.ifd({{513, 4, 1, 100}, {514, 4, 1, 0xFFFFFF00}})));
  LogCapture farLog;
  t = detectTiff(far.bytes);
  EXPECT_TRUE(farLog.contains("beyond the maximum stream size"));
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.r.stop, 0);

  // A strip end above 1.2 times the image size (compression that grows the
  // data, as LZW does on 16-bit noise): a plain TIFF keeps its walked end,
  // the directory behind the strips being its last bytes.
  Tiff big;
  big.bytes.resize(4000);
  put(big.bytes, 4, le32(4000));
  big.ifd({{256, 4, 1, 10}, {257, 4, 1, 10}, {277, 3, 1, 1}, {273, 4, 1, 100}, {279, 4, 1, 3000}});
  LogCapture log;
  t = detectTiff(big.bytes);
  ASSERT_TRUE(t.ok);
  EXPECT_FALSE(t.r.openEnd);
  EXPECT_EQ(t.r.stop, 4000 + 2 + 5 * 12 + 4 - 1);
  // The strips are not walked, only named: a picture found inside them (the
  // rest of a cut TIFF written over) ends this one there.
  EXPECT_TRUE(t.r.claimedEnd);
  EXPECT_FALSE(log.has(TLogLevel::ERROR, "fileSize > calcImageSize*1.2 => filesize=0"));
  // A camera RAW file of the same shape drops the size.
  Tiff raw;
  raw.bytes.resize(4000);
  put(raw.bytes, 4, le32(4000));
  const uint32_t nikon = 4000 + 2 + 6 * 12 + 4;
  raw.ifd({{256, 4, 1, 10}, {257, 4, 1, 10}, {271, 2, 18, nikon}, {277, 3, 1, 1}, {273, 4, 1, 100}, {279, 4, 1, 3000}});
  raw.text("NIKON CORPORATION");
  log.clear();
  t = detectTiff(raw.bytes);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.r.mime, "image/nef");
  EXPECT_EQ(t.r.stop, 0);
  EXPECT_TRUE(log.has(TLogLevel::ERROR, "fileSize > calcImageSize*1.2 => filesize=0"));

  // A Hasselblad: no size.
  Tiff hb;
  const uint32_t make = hb.text("Hasselblad");
  put(hb.bytes, 4, le32(hb.ifd({{256, 4, 1, 100}, {271, 2, 11, make}, {273, 4, 1, 8}, {279, 4, 1, 100}})));
  t = detectTiff(hb.bytes);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.r.mime, "image/3fr");
  EXPECT_EQ(t.r.stop, 0);

  // ORF version words: accepted by an Olympus maker in any case only.
  for (const auto& [maker, detected] :
       std::vector<std::pair<std::string, bool>>{{"OlYmPuS OPTICAL", true}, {"Vantrel", false}}) {
    Tiff orf;
    orf.magic("RS");
    const uint32_t m = orf.text(maker);
    put(orf.bytes, 4, le32(orf.ifd({{271, 2, static_cast<uint32_t>(maker.size() + 1), m}})));
    LogCapture l;
    t = detectTiff(orf.bytes);
    EXPECT_EQ(t.ok, detected) << maker;
    if (detected) {
      EXPECT_EQ(t.r.mime, "image/orf");
    }
    EXPECT_EQ(l.contains("bad TIFF magic"), !detected);
  }

  // An IFD offset of 0 reads nothing.
  Tiff none;
  put(none.bytes, 4, le32(0));
  t = detectTiff(none.bytes);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.r.stop, 0);
}

TEST(TiffAnalyser, MakerNoteIsWalkedUnderExifOnly) {
  for (const bool underExif : {true, false}) {
    Tiff t;
    t.data(cat({str("CR"), Bytes{2, 0}, le32(0)}));  // a CR2 header
    const uint32_t make = t.text("Canon");
    const uint32_t note = t.ifd({{271, 2, 6, make}});
    uint32_t first;
    if (underExif) {
      const uint32_t exif = t.ifd({{37500, 7, 100, note}});
      first = t.ifd({{34665, 4, 1, exif}});
    } else {
      first = t.ifd({{37500, 7, 100, note}});
    }
    put(t.bytes, 4, le32(first));
    const auto r = detectTiff(t.bytes);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.r.mime, underExif ? "image/cr2" : "image/tiff");
  }
}

// A Canon camera's raw carries "CR" and its version behind the TIFF header;
// a TIFF of a Canon camera's picture without the mark (a converter's or
// editor's export) is a TIFF, found with the end its strips give.
TEST(TiffAnalyser, CanonRawsAreKnownByTheirHeaderMark) {
  struct Case {
    const char* what;
    bool mark;
    const char* maker;
    const char* mime;
  };
  const Case cases[] = {
      {"a CR2", true, "Canon", "image/cr2"},
      {"a Canon camera's picture saved as TIFF", false, "Canon", "image/tiff"},
      {"the mark without a Canon maker", true, "Vantrel", "image/tiff"},
      {"a Nikon raw", false, "NIKON CORPORATION", "image/nef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tiff t;
    if (c.mark) t.data(cat({str("CR"), Bytes{2, 0}, le32(0)}));
    const uint32_t make = t.text(c.maker);
    const uint32_t strip = t.data(Bytes(300, 0x33));
    put(t.bytes, 4, le32(t.ifd({{256, 4, 1, 10}, {257, 4, 1, 10}, {271, 2, static_cast<uint32_t>(strlen(c.maker) + 1), make},
                               {273, 4, 1, strip}, {277, 3, 1, 3}, {279, 4, 1, 300}})));
    expectTiffKind(t.bytes, c.mime);
  }
}

TEST(TiffAnalyser, CameraMakersPlainPicturesAreTiffs) {
  // A picture an editor saved keeps the camera's Make: Photoshop's and GIMP's
  // TIFFs of a Nikon picture were taken for NEFs and ran on past their end.
  enum class Sub { None, Thumbnail, Full };
  struct Case {
    const char* what;
    uint32_t photometric;  // 0: no tag
    uint32_t subfileType;
    uint32_t compression;
    Sub sub;
    const char* mime;
  };
  const Case cases[] = {
      {"Photoshop's RGB TIFF", 2, 0, 1, Sub::None, "image/tiff"},
      {"an LZW RGB TIFF with GIMP's thumbnail sub-directory", 2, 0, 5, Sub::Thumbnail, "image/tiff"},
      {"a deflate RGB TIFF", 2, 0, 8, Sub::None, "image/tiff"},
      {"a reduced preview first, as a NEF has", 2, 1, 1, Sub::Full, "image/nef"},
      {"a reduced preview first, no sub-directory", 2, 1, 1, Sub::None, "image/nef"},
      {"a full-size sub-directory (raw data) behind an RGB picture", 2, 0, 1, Sub::Full, "image/nef"},
      {"colour-filter data first", 32803, 0, 1, Sub::None, "image/nef"},
      {"Nikon's own compression", 2, 0, 34713, Sub::None, "image/nef"},
      {"an old-style JPEG preview", 6, 0, 6, Sub::None, "image/nef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tiff t;
    const char* maker = "NIKON CORPORATION";
    const uint32_t make = t.text(maker);
    const uint32_t strip = t.data(Bytes(300, 0x33));
    uint32_t sub = 0;
    if (c.sub != Sub::None) {
      const uint32_t subStrip = t.data(Bytes(40, 0x44));
      std::vector<Tiff::Entry> entries;
      if (c.sub == Sub::Thumbnail) entries.push_back({254, 4, 1, 1});
      for (const Tiff::Entry& e : std::vector<Tiff::Entry>{{256, 4, 1, 4}, {257, 4, 1, 4}, {273, 4, 1, subStrip},
                                                             {277, 3, 1, 3}, {279, 4, 1, 40}})
        entries.push_back(e);
      sub = t.ifd(entries);
    }
    std::vector<Tiff::Entry> entries{{254, 4, 1, c.subfileType}, {256, 4, 1, 10}, {257, 4, 1, 10},
                                     {259, 3, 1, c.compression}};
    if (c.photometric != 0) entries.push_back({262, 3, 1, c.photometric});
    for (const Tiff::Entry& e :
         std::vector<Tiff::Entry>{{271, 2, static_cast<uint32_t>(strlen(maker) + 1), make}, {273, 4, 1, strip},
                                  {277, 3, 1, 3}, {279, 4, 1, 300}})
      entries.push_back(e);
    if (sub != 0) entries.push_back({330, 4, 1, sub});
    put(t.bytes, 4, le32(t.ifd(entries)));
    expectTiffKind(t.bytes, c.mime);
  }
}

TEST(TiffAnalyser, DamagedDirectoriesEndTheirWalk) {
  // A sub-IFD pointing back at its own directory, and an Exif IFD pointing back at IFD0.
  Tiff cycle;
  put(cycle.bytes, 4, le32(8));
  cycle.ifd({{256, 4, 1, 100}, {330, 4, 1, 8}, {34665, 4, 1, 8}, {273, 4, 1, 300}, {279, 4, 1, 200}});
  cycle.bytes.resize(600, 0x11);
  LogCapture log;
  auto t = detectTiff(cycle.bytes);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(log.count("ifdcounter:"), 1) << "the directory is walked once";
  EXPECT_EQ(log.count("cycle"), 2);
  EXPECT_EQ(t.r.stop, 300 + 200 - 1);

  // 5001 entries: the walk ends before the first; the picture stays without a size.
  Tiff many;
  put(many.bytes, 4, le32(8));
  std::vector<Tiff::Entry> entries(5001, {273, 4, 1, 100});
  many.ifd(entries);
  log.clear();
  t = detectTiff(many.bytes);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.r.stop, 0);
  EXPECT_TRUE(log.contains("entries too high: 5001"));

  // A count whose size passes 2 GiB (RATIONAL x 2^28), a zero count: the walk ends there.
  for (const uint32_t count : {0x10000000u, 0u}) {
    Tiff odd;
    put(odd.bytes, 4, le32(8));
    odd.ifd({{256, 4, 1, 100}, {282, 5, count, 1000}, {273, 4, 1, 300}, {279, 4, 1, 200}});
    t = detectTiff(odd.bytes);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.r.stop, 0) << count;
  }

  // A directory that counts more entries than the file holds (Pillow's oom
  // sample, 88 bytes): the missing ones are read from the bytes behind it,
  // here an entry of no TIFF field type with its data "at offset 0". Its
  // size is no minimum end: the scan would skip the pictures behind it.
  for (const uint16_t type : {uint16_t{0}, uint16_t{14}, uint16_t{0x1234}}) {
    Tiff cut;
    put(cut.bytes, 4, le32(8));
    cut.ifd({{256, 3, 1, 10}, {257, 3, 1, 8}, {258, 3, 1, 16}, {277, 4, 1, 303169682}, {0x1234, type, 0x1234, 0},
             {0, 0, 0, 0}});
    t = detectTiff(cut.bytes);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.r.stop, 0) << type;
  }
}

TEST(TiffAnalyser, StripArraysOfShortsLongsAndMillions) {
  // SHORT byte counts as libtiff writes them; the largest offset is not the last.
  Tiff shorts;
  shorts.bytes.resize(2000, 0x22);
  const uint32_t offsets = shorts.data(cat({le32(100), le32(1500), le32(800)}));
  const uint32_t counts = shorts.data(cat({le16(400), le16(300), le16(600)}));
  const uint32_t dir =
      shorts.ifd({{256, 4, 1, 60}, {257, 4, 1, 60}, {277, 3, 1, 1}, {273, 4, 3, offsets}, {279, 3, 3, counts}});
  put(shorts.bytes, 4, le32(dir));
  auto t = detectTiff(shorts.bytes);
  ASSERT_TRUE(t.ok);
  // The strips end at 1800; the byte-count array (out-of-line data) and the directory further on.
  EXPECT_EQ(t.r.stop, dir + 2 + 5 * 12 + 4 - 1);
  EXPECT_GT(counts, 1800u);

  // Two SHORT offsets fit the value field: they are read from there.
  Tiff inlined;
  inlined.bytes.resize(400, 0x33);
  put(inlined.bytes, 4, le32(inlined.ifd({{273, 3, 2, 100 | 700u << 16}, {279, 3, 2, 50 | 250u << 16}})));
  inlined.bytes.resize(1000, 0x33);
  t = detectTiff(inlined.bytes);
  ASSERT_TRUE(t.ok);
  EXPECT_EQ(t.r.stop, 700 + 250 - 1);

  // 4 million strip offsets are read in bulk.
  constexpr uint32_t kStrips = 4000000;
  Tiff huge;
  Bytes offs(static_cast<size_t>(kStrips) * 4);
  for (uint32_t i = 0; i < kStrips; ++i) put(offs, static_cast<size_t>(i) * 4, le32(i == 3999000 ? 30000000 : i));
  const uint32_t o = huge.data(offs);
  const uint32_t c = huge.data(Bytes(static_cast<size_t>(kStrips) * 4, 1));
  put(huge.bytes, 4, le32(huge.ifd({{273, 4, kStrips, o}, {279, 4, kStrips, c}})));
  const auto started = std::chrono::steady_clock::now();
  t = detectTiff(huge.bytes, 0);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  ::testing::Test::RecordProperty("strip_offsets_ms", static_cast<int>(ms));
  ASSERT_TRUE(t.ok);
  // The largest offset with its own byte count (0x01010101) ends the strips.
  EXPECT_EQ(t.r.stop, 30000000 + 0x01010101 - 1);
}

// What a directory says about the file's end: out-of-line data of any tag
// (libtiff puts it behind the directory) ends the file; a strip byte count no
// picture of the directory's size could hold gives no exact end, and the file
// runs on to the next start instead of hiding the files behind it.
TEST(TiffAnalyser, TagDataAndStripCountsThatSayWhereTheFileEnds) {
  struct Case {
    const char* what;
    Tiff tiff;
    bool openEnd;
    int64_t stop;
  };
  std::vector<Case> cases;
  {
    // A page name (tag 285) and JPEG tables (347) behind the directory.
    Tiff t;
    t.bytes.resize(300, 0x44);
    const uint32_t dir = t.ifd({{256, 4, 1, 10}, {257, 4, 1, 10}, {273, 4, 1, 100}, {279, 4, 1, 100},
                                {285, 2, 12, 0}, {347, 7, 96, 0}});
    const uint32_t name = t.text("a page name");
    const uint32_t tables = t.data(Bytes(96, 0x55));
    put(t.bytes, dir + 2 + 4 * 12 + 8, le32(name));
    put(t.bytes, dir + 2 + 5 * 12 + 8, le32(tables));
    put(t.bytes, 4, le32(dir));
    cases.push_back({"tag data of any tag behind the directory", t, false, static_cast<int64_t>(t.bytes.size()) - 1});
  }
  {
    // A damaged count: 16,777,474 values of tag 530 (Pillow's fuzzed crash-86214e58...tif).
    Tiff t;
    t.bytes.resize(300, 0x44);
    const uint32_t dir = t.ifd({{256, 4, 1, 10}, {257, 4, 1, 10}, {273, 4, 1, 100}, {279, 4, 1, 100},
                                {530, 3, 16777474, 0}});
    put(t.bytes, 4, le32(dir));
    cases.push_back({"an unknown tag's array of millions", t, false, static_cast<int64_t>(t.bytes.size()) - 1});
  }
  {
    // Inside a maker note an unknown tag's offset is the maker's own.
    Tiff t;
    t.bytes.resize(300, 0x44);
    const uint32_t note = t.ifd({{40000, 7, 64, 0x00100000}});
    const uint32_t exif = t.ifd({{37500, 7, 18, note}});
    const uint32_t dir = t.ifd({{256, 4, 1, 10}, {257, 4, 1, 10}, {273, 4, 1, 100}, {279, 4, 1, 100},
                                {34665, 4, 1, exif}});
    put(t.bytes, 4, le32(dir));
    cases.push_back({"a maker note's unknown tag", t, false, static_cast<int64_t>(t.bytes.size()) - 1});
  }
  {
    // Pillow's tiff_wrong_bits_per_sample.tiff: 52x53 pixels, one strip of 35,711,440 bytes.
    Tiff t;
    t.bytes.resize(160, 0x44);
    t.bytes.resize(160 + 52 * 53 * 4, 0x66);
    const uint32_t dir = t.ifd({{256, 4, 1, 52}, {257, 4, 1, 53}, {258, 3, 1, 8}, {273, 4, 1, 160},
                                {277, 3, 1, 4}, {279, 4, 1, 35711440}});
    put(t.bytes, 4, le32(dir));
    cases.push_back({"a strip count far beyond the picture", t, true, static_cast<int64_t>(t.bytes.size()) - 1});
  }
  {
    // The same count for a picture that holds it: the walked end stands.
    Tiff t;
    t.bytes.resize(160, 0x44);
    const uint32_t dir = t.ifd({{256, 4, 1, 4000}, {257, 4, 1, 3000}, {258, 3, 1, 8}, {273, 4, 1, 160},
                                {277, 3, 1, 3}, {279, 4, 1, 35711440}});
    put(t.bytes, 4, le32(dir));
    cases.push_back({"the same count for a large picture", t, false, 160 + 35711440 - 1});
  }
  {
    // A tile larger than a tiny picture: its bytes are the tile's.
    Tiff t;
    t.bytes.resize(160, 0x44);
    const uint32_t dir = t.ifd({{256, 4, 1, 10}, {257, 4, 1, 10}, {277, 3, 1, 4}, {322, 3, 1, 1024},
                                {323, 3, 1, 1024}, {324, 4, 1, 160}, {325, 4, 1, 4 << 20}});
    put(t.bytes, 4, le32(dir));
    cases.push_back({"a tile past the picture's edge", t, false, 160 + (4 << 20) - 1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto t = detectTiff(c.tiff.bytes);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.r.mime, "image/tiff");
    EXPECT_EQ(t.r.openEnd, c.openEnd);
    EXPECT_EQ(t.r.stop, c.stop);
  }
}

// --- CRW, RAF, X3F, MRW ------------------------------------------------------------

Bytes crw(uint32_t entries, size_t values = 2000) {
  Bytes b = cat({str("II"), le32(26), str("HEAPCCDR"), Bytes(12, 0)});
  b = cat({b, Bytes(values, 0x41)});
  const auto table = static_cast<uint32_t>(b.size() - 26);
  b = cat({b, le16(entries), Bytes(entries * 10, 0x42), le32(table)});
  return b;
}

TEST(CRWAnalyser, TablePointerEndsTheFile) {
  struct Case {
    const char* what;
    Bytes disk;
    int64_t stopBefore;
    bool found;
    int64_t stop;
  };
  const Bytes two = crw(2);
  const Bytes many = crw(300);
  const Bytes twoAtEnd = crw(2, 1996);  // 2048 bytes: the disk ends with the file
  ASSERT_EQ(twoAtEnd.size(), 2048u);
  const Case cases[] = {
      {"the table pointer is the file's last 4 bytes", onDisk(two, 70000), 70000, true,
       static_cast<int64_t>(two.size()) - 1},
      {"a 300-entry table is not found (the count enters modulo 256)", onDisk(many, 4096), 5000, false, 5000},
      {"a file at the disk's end: the last window is short and ends the search", twoAtEnd, 2047, true, 2047},
      {"a next start inside the header: no window to search", onDisk(two, 4096), 20, false, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamDisk d(c.disk, DiskKind::Memory);
    TCRWStreamAnalyser a;
    TAnalyseResult r;
    LogCapture log;
    ASSERT_TRUE(a.detect(*d.stream, r));
    EXPECT_TRUE(r.openEnd);
    r.stop = c.stopBefore;
    EXPECT_EQ(a.finishResult(*d.stream, r), c.found);
    EXPECT_EQ(r.stop, c.stop);
    EXPECT_TRUE(d.stream->isLittleEndian());
    // The search window is cut at the disk's end, not read past it.
    for (const auto& [level, line] : log.lines()) EXPECT_GT(level, TLogLevel::WARNING) << line;
  }
}

// Canon's recipe data behind a CRW and Photo Mechanic's record behind a
// PSD are the files' last parts; a record whose closing bytes do not point
// back at its start is not.
TEST(PictureTrailers, CRWAndPSDKeepTheMetadataAppendedBehindThem) {
  const std::string name("CANON OPTIONAL DATA\0", 20);
  const Bytes recipe = cat({str(name), be32(0x10000), be32(100), Bytes(100, 0x5A), str(name), Bytes(44, 0)});
  const Bytes badRecipe = cat({str(name), be32(0x10000), be32(100), Bytes(100, 0x5A), Bytes(64, 0)});
  auto record = [](uint32_t stated) {
    return cat({Bytes{0x1C, 0x02, 0x78, 0x00, 0x04}, str("text"), Bytes(2039, 0), be32(stated), str("cbipcbbl")});
  };
  // An 8x8 RGB picture, raw rows.
  const Bytes psd = cat({str(std::string("8BPS\0\x01\0\0\0\0\0\0\0\x03", 14)), be32(8), be32(8),
                         str(std::string("\0\x08\0\x03", 4)), Bytes(12, 0), Bytes(2, 0), Bytes(192, 0x80)});
  struct Case {
    const char* what;
    const char* ext;
    Bytes file;
    size_t own;  // the bytes of the format's own structure
    bool taken;
  };
  const Case cases[] = {
      {"a CRW with recipe data", "crw", cat({crw(2), recipe}), crw(2).size(), true},
      {"a CRW with recipe data of no footer", "crw", cat({crw(2), badRecipe}), crw(2).size(), false},
      {"a PSD with a Photo Mechanic record", "psd", cat({psd, record(2048)}), psd.size(), true},
      {"a PSD with a record of a wrong length", "psd", cat({psd, record(2047)}), psd.size(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamDisk d(onDisk(c.file, 70000), DiskKind::Memory);
    auto a = analyserFor(c.ext);
    TAnalyseResult r;
    ASSERT_TRUE(a->detect(*d.stream, r));
    if (r.openEnd) {
      r.stop = 70000;
      EXPECT_TRUE(a->finishResult(*d.stream, r));
    }
    EXPECT_EQ(r.stop, static_cast<int64_t>(c.taken ? c.file.size() : c.own) - 1);
    EXPECT_TRUE(d.stream->isLittleEndian());
  }
}

TEST(CameraRawAnalysers, HeaderCases) {
  // RAF: an offset of 0 gives no end.
  {
    Bytes raf = cat({str("FUJIFILMCCD-RAW 0201FF129502"), Bytes(72, 0), be32(0), be32(5000)});
    StreamDisk d(onDisk(raf), DiskKind::Memory);
    TRAFStreamAnalyser a;
    TAnalyseResult r;
    ASSERT_TRUE(a.detect(*d.stream, r));
    EXPECT_EQ(r.stop, 0);
  }
  // X3F: a first directory of another version is passed by.
  {
    Bytes x3f = cat({str("FOVb"), le16(1), le16(2), Bytes(100, 1), str("SECd"), le32(0x00010000), le32(7),
                     Bytes(50, 2), str("SECd"), le32(0x00020000), le32(2)});
    const int64_t stop = static_cast<int64_t>(x3f.size()) + 24 + 4 - 1;
    StreamDisk d(onDisk(x3f), DiskKind::Memory);
    TX3FStreamAnalyser a;
    TAnalyseResult r;
    ASSERT_TRUE(a.detect(*d.stream, r));
    EXPECT_EQ(r.stop, stop);
    // No directory within the maximum stream size.
    StreamDisk d2(onDisk(x3f), DiskKind::Memory);
    a.maxStreamSize = 100;
    EXPECT_FALSE(a.detect(*d2.stream, r));
  }
  // MRW: the image data must start on a multiple of 512.
  for (const uint32_t mrm : {504u, 500u}) {
    Bytes mrw = cat({str(std::string("\0MRM", 4)), be32(mrm), str(std::string("\0PRD", 4)), be32(24),
                     str("21810002"), {0, 10, 0, 20, 0, 10, 0, 20, 12}});
    StreamDisk d(onDisk(mrw, 2048), DiskKind::Memory);
    TMRWStreamAnalyser a;
    TAnalyseResult r;
    ASSERT_EQ(a.detect(*d.stream, r), mrm == 504u);
    if (mrm == 504u) {
      EXPECT_EQ(r.stop, 512 + 10 * 20 * 12 / 8 - 1);
    }
    EXPECT_TRUE(d.stream->isLittleEndian());
  }
}

}  // namespace
}  // namespace vantrel
