// The QuickTime and ISO media analyser on crafted box sequences: types by
// brand, the first-box rule, and walk ends that stay bounded.
#include <gtest/gtest.h>

#include "rawscan/analysers/qtstreamanalyser.h"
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
  };
  const Bytes jp2 = cat({box("jP  ", be32(0x0D0A870A)), ftyp("jp2 "), box("jp2h", fill(30))});
  const Case cases[] = {
      {"a first box free is not taken", cat({box("free", fill(8)), ftyp("mp42")}), false, "", 0, false},
      {"a brand in capitals is folded", cat({ftyp("MP42"), box("mdat", fill(100))}), true, "video/mp4", 0, true},
      {"an unknown brand stays QuickTime", cat({ftyp("zzzz"), box("moov", fill(10))}), true, "video/quicktime", 0,
       false},
      {"JPEG 2000", jp2, true, "image/jp2", 0, false},
      {"M4A", cat({ftyp("M4A "), box("mdat", fill(10))}), true, "audio/m4a", 0, true},
      {"a first mdat box", box("mdat", fill(40)), true, "video/quicktime", 0, true},
      {"a movie header and its reserved free space", cat({ftyp("isom"), box("moov", fill(20)), box("free", fill(600))}),
       true, "video/mp4", 0, true},
      {"a last skip box", cat({ftyp("isom"), box("moov", fill(20)), box("skip", fill(60))}), true, "video/mp4", 0,
       true},
      {"an upper-case first box type", box("Mdat", fill(40)), false, "", 0, false},
      {"a second ftyp begins the next file", cat({ftyp("isom"), ftyp("3g2a")}), true, "video/mp4", 20, false},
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TQTStreamAnalyser a;
    const Detection d = run(a, disk(c.data));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.r.mime, "video/mp4");
    EXPECT_EQ(d.r.openEnd, c.stop < 0);
    EXPECT_EQ(d.r.stop, c.stop < 0 ? 0 : c.stop);
  }
}

}  // namespace
}  // namespace vantrel
