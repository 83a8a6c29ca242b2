// The Ogg analyser on crafted page chains: exact ends once every stream has
// ended (streams chained on behind them included), open ends of cut streams
// and of pages whose checksum fails (unless their stream's pages around them
// vouch for them), and chains broken by the disk's end.
#include <gtest/gtest.h>

#include "rawscan/analysers/oggstreamanalyser.h"
#include "tests/rawscan/avtestutil.h"

namespace vantrel {
namespace {

using namespace avtest;

// --- Ogg --------------------------------------------------------------------------------

// The page checksum as the format defines it: CRC-32, polynomial 0x04C11DB7,
// not reflected, over the page with its checksum field zero.
uint32_t oggCrc(const Bytes& page) {
  uint32_t crc = 0;
  for (size_t i = 0; i < page.size(); ++i) {
    crc ^= static_cast<uint32_t>(i >= 22 && i < 26 ? 0 : page[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// A page of stream serial 0x11111111 with a good checksum.
Bytes oggPage(uint8_t headerType, std::initializer_list<uint8_t> segments, uint8_t version = 0,
              uint32_t serial = 0x11111111, uint32_t sequence = 0) {
  Bytes p = cat({str("OggS"), Bytes{version, headerType}, fill(8, 0x11), le32(serial), le32(sequence), fill(4, 0),
                 Bytes{static_cast<uint8_t>(segments.size())}, Bytes(segments)});
  size_t body = 0;
  for (uint8_t s : segments) body += s;
  p = cat({p, fill(body, 0x33)});
  const uint32_t crc = oggCrc(p);
  for (int k = 0; k < 4; ++k) p[22 + k] = static_cast<uint8_t>(crc >> (8 * k));
  return p;
}

TEST(OggAnalyser, PageChains) {
  const Bytes three = cat({oggPage(2, {255, 10}), oggPage(0, {100}), oggPage(4, {50, 50})});
  const Bytes two = cat({oggPage(2, {255, 10}), oggPage(0, {100})});
  const int64_t twoEnd = static_cast<int64_t>(two.size()) - 1;
  const Bytes cutEos = oggPage(4, {255, 255, 255, 255, 255, 255, 255, 255});
  Bytes flipped = oggPage(4, {50, 50});
  flipped[40] ^= 0x01;
  // Pages numbered 0, 1 and 2 of one stream, and page n with a stale checksum.
  const Bytes numbered[] = {oggPage(2, {30}, 0, 0x11111111, 0), oggPage(0, {60}, 0, 0x11111111, 1),
                            oggPage(4, {40}, 0, 0x11111111, 2)};
  auto stale = [](uint32_t n) {
    Bytes p = oggPage(0, {60}, 0, 0x11111111, n);
    p[40] ^= 0x01;
    return p;
  };
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    int64_t stop;
    bool openEnd;
  };
  const Case cases[] = {
      {"three pages, the last ending the stream", three, true, static_cast<int64_t>(three.size()) - 1, false},
      {"cut after the second page", two, true, twoEnd, true},
      {"an O behind the last page does not move the end", cat({two, str("Og")}), true, twoEnd, true},
      {"version 1 is no Ogg", oggPage(4, {10}, 1), false, 0, false},
      {"a cut end-of-stream page says nothing of the end",
       cat({two, Bytes(cutEos.begin(), cutEos.begin() + 100)}), true, twoEnd, true},
      {"a page whose checksum fails ends the chain before it", cat({two, flipped}), true, twoEnd, true},
      // A tag editor that rewrote a page and left its checksum stale: the
      // pages around it vouch for it by their stream and sequence numbers.
      {"a damaged page between two pages of its stream is taken", cat({numbered[0], stale(1), numbered[2]}), true,
       static_cast<int64_t>(numbered[0].size() + stale(1).size() + numbered[2].size()) - 1, false},
      {"a damaged page with nothing of its stream behind it ends the chain", cat({numbered[0], stale(1)}), true,
       static_cast<int64_t>(numbered[0].size()) - 1, true},
      {"a damaged page out of sequence ends the chain", cat({numbered[0], stale(3), numbered[2]}), true,
       static_cast<int64_t>(numbered[0].size()) - 1, true},
      {"a damaged page followed by another stream's page ends the chain",
       cat({numbered[0], stale(1), oggPage(4, {50}, 0, 0x22222222, 2)}), true,
       static_cast<int64_t>(numbered[0].size()) - 1, true},
      {"a page of a stream never begun ends the chain", cat({two, oggPage(4, {10}, 0, 0x22222222)}), true, twoEnd,
       true},
      {"a new stream right after every stream ended chains on in the same file", cat({three, three}), true,
       2 * static_cast<int64_t>(three.size()) - 1, false},
      {"a data page after every stream ended does not", cat({three, oggPage(0, {10})}), true,
       static_cast<int64_t>(three.size()) - 1, false},
      {"a chained stream cut short leaves the end open", cat({three, two}), true,
       static_cast<int64_t>(three.size() + two.size()) - 1, true},
      {"two streams interleaved end when both have", cat({oggPage(2, {10}), oggPage(2, {10}, 0, 7), oggPage(4, {10}),
                                                           oggPage(4, {10}, 0, 7), oggPage(0, {10})}),
       true, 4 * 38 - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TOGGStreamAnalyser a;
    // The end-of-stream page cut by the disk's end: no zero sectors behind it.
    const Detection d = run(a, std::string(c.what).rfind("a cut", 0) == 0 ? c.data : disk(c.data));
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.r.stop, c.stop);
    EXPECT_EQ(d.r.openEnd, c.openEnd);
  }
}

TEST(OggAnalyser, ASegmentTableRunningOutOfTheDataEndsTheChain) {
  // The first page takes 464 bytes; the second one's table of 200 entries
  // starts at 491 and is cut by the disk's end at 512.
  Bytes b = cat({oggPage(2, {255, 180}), str("OggS"), Bytes{0, 0}, fill(20), Bytes{200}});
  b.resize(512, 1);
  TOGGStreamAnalyser a;
  const Detection d = run(a, b);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.r.stop, 463);
  EXPECT_EQ(a.pageCount, 1);
}

}  // namespace
}  // namespace vantrel
