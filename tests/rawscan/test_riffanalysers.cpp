// The RIFF and IFF analysers on crafted containers: kinds by form type, the
// chunk walk's exact and minimum ends, and sizes near the top of their fields.
#include <gtest/gtest.h>

#include "rawscan/analysers/iffstreamanalyser.h"
#include "rawscan/analysers/riffstreamanalyser.h"
#include "tests/rawscan/avtestutil.h"

namespace vantrel {
namespace {

using namespace avtest;

// --- RIFF and IFF ---------------------------------------------------------------

Bytes chunk(const std::string& id, const Bytes& data) {
  Bytes c = cat({str(id), le32(static_cast<uint32_t>(data.size())), data});
  if (data.size() & 1) c.push_back(0);
  return c;
}

Bytes riff(const std::string& form, const Bytes& body) {
  return cat({str("RIFF"), le32(static_cast<uint32_t>(body.size() + 4)), str(form), body});
}

TEST(RIFFAnalyser, KindAndEndOfContainers) {
  const Bytes wave = riff("WAVE", cat({chunk("fmt ", fill(16, 1)), chunk("data", fill(1001, 2))}));
  const Bytes avi = riff("AVI ", cat({chunk("LIST", cat({str("hdrl"), chunk("avih", fill(56))})),
                                      chunk("LIST", cat({str("movi"), chunk("00dc", fill(300, 3)),
                                                         chunk("01wb", fill(200, 4)), chunk("00dc", fill(300, 5))}))}));
  // Cut inside the movi list, in the middle of its second chunk: the walk
  // goes over that chunk into the zeros behind the cut.
  Bytes cutAvi(avi.begin(), avi.end() - 308 - 100);
  const int64_t secondChunkId = static_cast<int64_t>(avi.size()) - 308 - 208;
  Bytes badFirst = riff("WAVE", chunk("fmt ", fill(16)));
  badFirst[12] = 0x01;
  const Bytes rifx = cat({str("RIFX"), be32(4 + 8 + 20), str("RMMP"), str("abcd"), be32(20), fill(20, 9)});
  const Bytes unknown = riff("WEBP", chunk("VP8 ", fill(40, 7)));
  const Bytes corel = riff("CDRA", chunk("vrsn", fill(2)));
  // OpenDML: the movie goes on in AVIX RIFF chunks behind the first.
  const Bytes avix = riff("AVIX", chunk("LIST", cat({str("movi"), chunk("00dc", fill(300, 6)), chunk("01wb", fill(200, 7))})));
  const Bytes openDml = cat({avi, avix, avix});
  const Bytes cutOpenDml(openDml.begin(), openDml.end() - 208 - 100);
  const int64_t lastChunkId = static_cast<int64_t>(openDml.size()) - 208 - 308;
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    std::string mime;
    int64_t stop;
    bool openEnd;
  };
  const Case cases[] = {
      {"a WAVE intact to its size ends there", wave, true, "audio/wav", static_cast<int64_t>(wave.size()) - 1, false},
      {"an AVI cut inside movi ends at its last good chunk identifier", cutAvi, true, "video/avi", secondChunkId + 4,
       true},
      {"an OpenDML AVI ends after its last AVIX", openDml, true, "video/avi", static_cast<int64_t>(openDml.size()) - 1,
       false},
      {"one cut inside its last AVIX ends at its last good chunk identifier", cutOpenDml, true, "video/avi",
       lastChunkId + 4, true},
      {"an AVI right behind an AVI is not taken in", cat({avi, avi}), true, "video/avi",
       static_cast<int64_t>(avi.size()) - 1, false},
      {"a WAVE takes in no AVIX", cat({wave, avix}), true, "audio/wav", static_cast<int64_t>(wave.size()) - 1, false},
      {"a first chunk identifier with a byte 01 is no RIFF", badFirst, false, "", 0, false},
      {"RIFX reads big-endian sizes", rifx, true, "video/mmm", static_cast<int64_t>(rifx.size()) - 1, false},
      {"a form type not known is handed on", unknown, true, "riff/riff", static_cast<int64_t>(unknown.size()) - 1,
       false},
      {"form types are told by their first three letters", corel, true, "image/cdr",
       static_cast<int64_t>(corel.size()) - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRIFFStreamAnalyser a;
    const Detection d = run(a, disk(c.data));
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.r.mime, c.mime);
    EXPECT_EQ(d.r.start, 0);
    EXPECT_EQ(d.r.stop, c.stop);
    EXPECT_EQ(d.r.openEnd, c.openEnd);
  }
}

TEST(RIFFAnalyser, SizesNearTheTopOfTheirFieldDoNotWrap) {
  // A size field of 0xFFFFFFFF: RIFF size + 8 and an odd chunk size + 1 in 32 bits would wrap.
  for (uint32_t riffSize : {0xFFFFFFF8u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(riffSize);
    const Bytes b = cat({str("RIFF"), le32(riffSize), str("WAVE"), str("data"), le32(0xFFFFFFFFu), fill(64, 1)});
    TRIFFStreamAnalyser a;
    const Detection d = run(a, disk(b));
    ASSERT_TRUE(d.ok);
    // The data chunk claims more than is there: the file is at least as long as its header.
    EXPECT_EQ(d.r.stop, 16);
    EXPECT_TRUE(d.r.openEnd);
  }
}

TEST(IFFAnalyser, FormsAndSizes) {
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    std::string mime;
    int64_t stop;
  };
  const Case cases[] = {
      {"FORM, size 16, ILBM", cat({str("FORM"), be32(16), str("ILBM"), fill(12, 1)}), true, "application/x-iff", 23},
      {"an AIFF", cat({str("FORM"), be32(30), str("AIFF"), fill(26, 1)}), true, "application/x-aif", 37},
      {"CAT  with an AIFF form", cat({str("CAT "), be32(8), str("AIFF"), fill(4)}), true, "application/x-aif", 15},
      {"another form type", cat({str("FORM"), be32(16), str("8SVX"), fill(12)}), false, "", 0},
      {"a size of 0xFFFFFFFF does not wrap", cat({str("FORM"), be32(0xFFFFFFFFu), str("ILBM")}), true,
       "application/x-iff", 0xFFFFFFFFll + 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TIFFStreamAnalyser a;
    const Detection d = run(a, disk(c.data));
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.r.mime, c.mime);
    EXPECT_EQ(d.r.stop, c.stop);
    EXPECT_FALSE(d.r.openEnd);
    EXPECT_TRUE(d.r.claimedEnd);
  }
}

}  // namespace
}  // namespace vantrel
