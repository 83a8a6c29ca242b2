// The QuickTime and ISO media analyser on crafted box sequences: types by
// brand, the first-box rule, walk ends that stay bounded, and the last box's
// bytes left open to files written over them unless its contents vouch for
// its end.
#include <gtest/gtest.h>

#include "rawscan/analysers/qtstreamanalyser.h"
#include "tests/common/logcapture.h"
#include "tests/rawscan/avtestutil.h"

namespace vantrel {
namespace {

using namespace avtest;

// --- QuickTime and ISO media -------------------------------------------------------------

Bytes box(const std::string& type, const Bytes& body) {
  return cat({be32(static_cast<uint32_t>(8 + body.size())), str(type), body});
}
Bytes ftyp(const std::string& brand) { return box("ftyp", cat({str(brand), be32(0), str("isom")})); }

TEST(QTAnalyser, BrandsAndWalks) {
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    std::string mime;
    int64_t length;  // of the walked file: the data's own when 0
    bool claimed;    // the last box is media data or free space, whose bytes the walk never sees
    int64_t claimedFrom;  // any other last box claims its own bytes, from here
  };
  const Bytes jp2 = cat({box("jP  ", be32(0x0D0A870A)), ftyp("jp2 "), box("jp2h", fill(30))});
  const Case cases[] = {
      {"a first box free is not taken", cat({box("free", fill(8)), ftyp("mp42")}), false, "", 0, false, 0},
      {"a brand in capitals is folded", cat({ftyp("MP42"), box("mdat", fill(100))}), true, "video/mp4", 0, true, 0},
      {"an unknown brand stays QuickTime", cat({ftyp("zzzz"), box("moov", fill(10))}), true, "video/quicktime", 0,
       false, 20 + 8},
      {"JPEG 2000", jp2, true, "image/jp2", 0, false, 12 + 20 + 8},
      {"M4A", cat({ftyp("M4A "), box("mdat", fill(10))}), true, "audio/m4a", 0, true, 0},
      {"a first mdat box", box("mdat", fill(40)), true, "video/quicktime", 0, true, 0},
      {"a movie header and its reserved free space", cat({ftyp("isom"), box("moov", fill(20)), box("free", fill(600))}),
       true, "video/mp4", 0, true, 0},
      {"a last skip box", cat({ftyp("isom"), box("moov", fill(20)), box("skip", fill(60))}), true, "video/mp4", 0,
       true, 0},
      {"an upper-case first box type", box("Mdat", fill(40)), false, "", 0, false, 0},
      {"a second ftyp begins the next file", cat({ftyp("isom"), ftyp("3g2a")}), true, "video/mp4", 20, false, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQTStreamAnalyser a;
    const Detection d = run(a, disk(c.data));
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.r.mime, c.mime);
    EXPECT_FALSE(d.r.openEnd);
    EXPECT_EQ(d.r.stop, (c.length ? c.length : static_cast<int64_t>(c.data.size())) - 1);
    EXPECT_EQ(d.r.claimedEnd, c.claimed);
    EXPECT_EQ(d.r.claimedFrom, c.claimedFrom);
  }
}

TEST(QTAnalyser, WalkEndsAreBounded) {
  // A box behind the walked ones shows how far the walk went.
  const Bytes later = box("free", fill(8));
  struct Case {
    const char* what;
    Bytes data;
    int64_t stop;  // -1: the walk ran past the disk or to its end; the end stays open
  };
  const Case cases[] = {
      {"a 64-bit size leads to the next box", cat({ftyp("isom"), be32(1), str("mdat"), be64(16 + 40), fill(40), later}),
       20 + 56 + 16 - 1},
      {"a 64-bit size beyond the disk ends the walk", cat({ftyp("isom"), be32(1), str("mdat"), be64(1ull << 62), later}),
       -1},
      {"a 64-bit size of all ones does not wrap", cat({ftyp("isom"), be32(1), str("mdat"), be64(~0ull), later}), -1},
      {"a 64-bit size of 0 ends the walk, no endless loop", cat({ftyp("isom"), be32(1), str("mdat"), be64(0), later}),
       -1},
      {"a size of 4 ends the walk", cat({ftyp("isom"), be32(4), str("mdat"), later}), 20 - 1},
      {"a size of 0 ends the walk after the box", cat({ftyp("isom"), be32(0), str("mdat"), later}), -1},
      {"an upper-case box type ends the walk", cat({ftyp("isom"), box("MOOV", fill(8)), later}), 20 - 1},
      {"an ID32 box is allowed", cat({ftyp("isom"), box("ID32", fill(8)), later}), 20 + 16 + 16 - 1},
      {"a uuid box", cat({ftyp("isom"), box("uuid", fill(16)), later}), 20 + 24 + 16 - 1},
      // Whatever bytes follow the last box are read as one (the slack of its
      // last sector, the next file), "%" among them.
      {"a box type with a percent sign ends the walk", cat({ftyp("isom"), box("m%sv", fill(8)), later}), 20 - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vantrel::testing::LogCapture log;
    TQTStreamAnalyser a;
    const Detection d = run(a, disk(c.data));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.r.mime, "video/mp4");
    EXPECT_EQ(d.r.openEnd, c.stop < 0);
    EXPECT_EQ(d.r.stop, c.stop < 0 ? 0 : c.stop);
    EXPECT_EQ(log.count(TLogLevel::WARNING) + log.count(TLogLevel::ERROR), 0);
  }
}

TEST(QTAnalyser, JP2CodestreamEndsWithItsEndMarker) {
  // A JP2 file whose codestream box has size 0 ("to the end of the file") or
  // its own size, followed by bytes of the next file on the disk.
  const Bytes head = cat({box("jP  ", be32(0x0D0A870A)), ftyp("jp2 "), box("jp2h", fill(30))});
  const int64_t data = static_cast<int64_t>(head.size()) + 8;
  const Bytes soc = {0xFF, 0x4F};
  const Bytes siz = cat({Bytes{0xFF, 0x51}, be16(8), fill(6)});
  const Bytes com = cat({Bytes{0xFF, 0x64}, be16(6), str("abcd")});
  const Bytes eoc = {0xFF, 0xD9};
  auto tilePart = [](uint32_t length) { return cat({Bytes{0xFF, 0x90}, be16(10), be16(0), be32(length), fill(2)}); };
  // A tile-part of 40 bytes: its header, SOD and 26 bytes of coded data holding an FF D9 pair.
  const Bytes tile = cat({tilePart(40), Bytes{0xFF, 0x93}, fill(10), Bytes{0xFF, 0xD9}, fill(14)});
  const Bytes after = cat({fill(100), box("jP  ", be32(0x0D0A870A)), ftyp("jp2 "), fill(40)});
  struct Case {
    const char* what;
    Bytes codestream;
    bool open;   // with size 0 the end is unknown; else the file ends with the codestream
    bool whole;  // it ends with its end marker: nothing is left to doubt
  };
  const Case cases[] = {
      {"a whole codestream ends after its end marker", cat({soc, siz, com, tile, tile, eoc}), false, true},
      {"a codestream cut after its main header ends with it", cat({soc, siz, com}), false, false},
      {"a tile-part longer than the disk: open", cat({soc, siz, tilePart(4000), fill(20)}), true, false},
      {"a tile-part of length 0 runs to the end marker: open", cat({soc, siz, tilePart(0), fill(20), eoc}), true,
       false},
      {"no codestream start: open", cat({siz, eoc}), true, false},
  };
  for (const Case& c : cases) {
    for (bool sized : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (sized ? ", box of its own size" : ", box of size 0"));
      TQTStreamAnalyser a;
      const Bytes jp2c = cat({be32(sized ? static_cast<uint32_t>(8 + c.codestream.size()) : 0), str("jp2c")});
      const Bytes file = cat({head, jp2c, c.codestream});
      const Detection d = run(a, disk(cat({file, after})));
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.r.mime, "image/jp2");
      if (c.open && !sized) {
        EXPECT_TRUE(d.r.openEnd);
        continue;
      }
      EXPECT_FALSE(d.r.openEnd);
      EXPECT_FALSE(d.r.claimedEnd);
      EXPECT_EQ(d.r.stop, static_cast<int64_t>(file.size()) - 1);
      // A codestream that does not end with its marker may have been cut:
      // its bytes are open to the start of a file written over them.
      EXPECT_EQ(d.r.claimedFrom, c.whole ? 0 : data);
    }
  }
}

TEST(QTAnalyser, JP2SignatureBoxBeginsTheNextFile) {
  // Two JP2 files back to back: the walk stops at the second's signature box.
  const Bytes one = cat({box("jP  ", be32(0x0D0A870A)), ftyp("jp2 "), box("jp2h", fill(30)), box("jp2c", fill(50))});
  TQTStreamAnalyser a;
  const Detection d = run(a, disk(cat({one, one})));
  ASSERT_TRUE(d.ok);
  EXPECT_FALSE(d.r.openEnd);
  EXPECT_EQ(d.r.stop, static_cast<int64_t>(one.size()) - 1);
}

}  // namespace
}  // namespace vantrel
