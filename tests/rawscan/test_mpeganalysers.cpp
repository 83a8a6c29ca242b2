// The MPEG program stream and transport stream analysers on crafted streams:
// ends at the program end code, the concatenate switch, sync windows and walks.
#include <gtest/gtest.h>

#include "rawscan/analysers/m2tsstreamanalyser.h"
#include "rawscan/analysers/mpegstreamanalyser.h"
#include "tests/rawscan/avtestutil.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

using namespace avtest;

// --- MPEG program and transport streams ---------------------------------------------------

Bytes pack2(uint8_t stuffing = 0) {
  // The low three bits of the last header byte hold the stuffing count, so it must stay within 0
  // to 7; 5 gives 0xFD and five FF bytes behind the 14-byte header.
  Bytes p = cat({Bytes{0, 0, 1, 0xBA, 0x44}, fill(8, 0x04), Bytes{static_cast<uint8_t>(0xF8 | stuffing)}});
  return cat({p, fill(stuffing, 0xFF)});
}
Bytes pack1() { return cat({Bytes{0, 0, 1, 0xBA, 0x21}, fill(7, 0x01)}); }
// The 16-bit length counts the bytes after itself, so a packet takes n + 6 bytes on the disk.
Bytes pes(uint8_t id, uint16_t n) { return cat({Bytes{0, 0, 1, id}, be16(n), fill(n, 0x80)}); }
const Bytes kEnd = {0, 0, 1, 0xB9};

TEST(MPEGAnalyser, WhereAProgramStreamEnds) {
  // Has no end code, so with 844 bytes (14 + 18 + 506 + 306) its end must come from what follows
  // it.
  const Bytes first = cat({pack2(), pes(0xBB, 12), pes(0xE0, 500), pes(0xC0, 300)});
  const Bytes second = cat({pack2(), pes(0xE0, 400), kEnd});
  struct Case {
    const char* what;
    Bytes data;
    bool concatenate;
    // Offset of the last byte, inclusive; -2 marks the row whose data is cut below and whose stop
    // is worked out from the cut disk.
    int64_t stop;
  };
  const Case cases[] = {
      {"MPEG-1 packs ending at the program end code", cat({pack1(), pes(0xE0, 200), pack1(), pes(0xC0, 99), kEnd}),
       false, len(cat({pack1(), pes(0xE0, 200), pack1(), pes(0xC0, 99), kEnd})) - 1},
      {"MPEG-2 packs ending at the program end code", cat({first, second}), false, len(cat({first, second})) - 1},
      {"pack stuffing is skipped", cat({pack2(5), pes(0xE0, 100), pack2(7), pes(0xE0, 100), kEnd}), false,
       len(cat({pack2(5), pes(0xE0, 100), pack2(7), pes(0xE0, 100), kEnd})) - 1},
      {"100 bytes of FF before the next pack end the file", cat({first, fill(100, 0xFF), second}), false,
       len(first) - 1},
      {"unless the switch jumps over them", cat({first, fill(100, 0xFF), second}), true,
       len(cat({first, fill(100, 0xFF), second})) - 1},
      {"a pack of neither kind ends at its start code", cat({first, Bytes{0, 0, 1, 0xBA, 0x00}, fill(20, 0x31)}),
       false, len(first) + 3},
      {"a packet cut by the disk's end", cat({pack2(), pes(0xE0, 60000)}), false, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMPEGStreamAnalyser a;
    a.concatenate = c.concatenate;
    // Memory disks hold whole sectors: the cut one ends on a sector boundary.
    const Bytes on = c.stop == -2 ? Bytes(c.data.begin(), c.data.begin() + (c.data.size() - 1000) / 512 * 512)
                                  : disk(c.data);
    // The cut row keeps 115 whole sectors of its 60020 bytes, so the packet's stated length runs
    // past the disk and the stop is expected at 58879, the last byte there is.
    const Detection d = run(a, on);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.r.mime, "video/mpeg");
    EXPECT_EQ(d.r.stop, c.stop == -2 ? len(on) - 1 : c.stop);
    EXPECT_FALSE(d.r.openEnd);
  }
  // Behind a good pack an unknown pack kind ends the file, as in the table; at the very start it
  // must reject the candidate instead.
  TMPEGStreamAnalyser a;
  EXPECT_FALSE(run(a, disk(pes(0xE0, 10))).ok) << "no pack header at the start";
  EXPECT_FALSE(run(a, disk(cat({Bytes{0, 0, 1, 0xBA, 0x00, 0x00, 0x01, 0xC0}, fill(100, 0x31)}))).ok)
      << "a start code followed by neither pack kind (a big-endian 442 in a table of numbers)";
}

TEST(MPEGAnalyser, TheScanTakesTheConcatenateSwitchFromTheEngine) {
  const Bytes first = cat({pack2(), pes(0xE0, 700), pes(0xC0, 300)});
  // Starts at 1126 in the joined data, behind 1026 bytes of the first part and 100 of FF, so not
  // on a sector boundary; one file is expected with the switch off as well.
  const Bytes second = cat({pack2(), pes(0xE0, 400), kEnd});
  const Bytes joined = cat({first, fill(100, 0xFF), second});
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "switch on" : "switch off");
    TMemoryDisk mem(disk(joined, 4096));
    ASSERT_TRUE(mem.open(false));
    rawtest::RawScan scan(&mem);
    // Has to be set before doScan(), since the scan is what hands the switch on to the analyser.
    scan.engine->setOption(on, TRecoveryOption::autoConcatBrokenVideoStreams);
    scan.engine->doScan();
    const auto found = scan.found();
    ASSERT_EQ(found.size(), 1u);
    // 1026 bytes with the switch off, 1550 with it on.
    EXPECT_EQ(found.begin()->second->getFileSize(), on ? len(joined) : len(first));
    mem.close();
  }
}

Bytes tsPackets(int n, int size, uint8_t payload = 0x10) {
  Bytes out;
  for (int i = 0; i < n; ++i) {
    Bytes p(size, payload);
    // A 192-byte packet carries four bytes before its sync byte. The default payload 0x10 differs
    // from 0x47, so sync bytes are the sole 0x47s unless a test plants one.
    p[size == 192 ? 4 : 0] = 0x47;
    if (size == 192) p[0] = p[1] = p[2] = p[3] = 0x00;
    out = cat({out, p});
  }
  return out;
}

TEST(M2TSAnalyser, WindowsAndEnds) {
  Bytes payload47 = tsPackets(10, 188);
  // Syncs lie at 0, 188, 376 and 564; this one at 476 comes 100 bytes after the third, which is
  // neither packet size.
  payload47[188 * 2 + 100] = 0x47;
  struct Case {
    const char* what;
    Bytes data;
    int64_t at;
    bool ok;
    int64_t start;
    int64_t stop;
  };
  // In the mixed row the syncs at 0, 188, 380 and 572 lie 188, 192 and 192 apart. A step of 192
  // from the first sync lands on payload, so the file ends after one packet, at 187.
  const Case cases[] = {
      {"188-byte packets from the block start", tsPackets(10, 188), 0, true, 0, 188 * 10 - 1},
      {"192-byte packets: the file starts with the first time code", tsPackets(10, 192), 0, true, 0, 192 * 10 - 1},
      {"a first sync byte at offset 5 of the window", cat({fill(5), tsPackets(10, 188)}), 0, true, 5,
       5 + 188 * 10 - 1},
      {"a payload 0x47 before the fourth sync", payload47, 0, false, 0, 0},
      {"mixed distances are judged pair by pair; the walk takes the last",
       cat({tsPackets(2, 188), tsPackets(8, 192)}), 0, true, 0, 187},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TM2TSStreamAnalyser a;
    const Detection d = run(a, disk(c.data), c.at);
    ASSERT_EQ(d.ok, c.ok);
    // A rejected row has no meaningful start or stop to compare.
    if (!c.ok) continue;
    EXPECT_EQ(d.r.mime, "video/m2ts");
    EXPECT_EQ(d.r.start, c.start);
    EXPECT_EQ(d.r.stop, c.stop);
    EXPECT_FALSE(d.r.openEnd);
  }
  {
    TM2TSStreamAnalyser a;
    // 128 packets fill 47 sectors exactly.
    const Detection d = run(a, tsPackets(128, 188));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.r.stop, 188 * 128 - 1) << "a stream ending at the disk's end ends there";
  }
  {
    Bytes cut = tsPackets(128, 188);
    // Leaves 46 sectors, 23552 bytes: 125 whole packets and 52 bytes of the next.
    cut.resize(cut.size() - 512);
    TM2TSStreamAnalyser a;
    const Detection d = run(a, cut);
    ASSERT_TRUE(d.ok);
    // Unlike the program stream, whose cut packet ends at the disk's last byte, a stop of 0 stands
    // for the unknown end here.
    EXPECT_EQ(d.r.stop, 0) << "a packet cut by the disk's end leaves the end open";
  }
  TM2TSStreamAnalyser a;
  // Four packets make 752 bytes, passed without disk() so that no padding lifts them over the
  // limit.
  EXPECT_FALSE(run(a, tsPackets(4, 188)).ok) << "fewer than 768 bytes";
}

TEST(M2TSAnalyser, BothPacketSizesAreCandidatesAtABlockStart) {
  TM2TSStreamAnalyser a;
  TSigMatcher m;
  a.registerSignatures(m, 0);
  // Comes after the signatures are registered and before the first match.
  m.prepare();
  for (int size : {188, 192}) {
    SCOPED_TRACE(size);
    const Bytes b = disk(tsPackets(5, size), 0);
    // A fresh set for each size, so a hit for 188 cannot pass for one at 192.
    T256BitSet set;
    m.match(b.data(), set);
    EXPECT_TRUE(set.contains(0));
  }
  // Syncs fall at 4, 192 and 380. The first sits where a 192-byte packet has its own, but the next
  // would then be due at 196, so neither layout fits.
  const Bytes shifted = disk(cat({fill(4), tsPackets(5, 188)}), 0);
  T256BitSet set;
  m.match(shifted.data(), set);
  EXPECT_FALSE(set.contains(0)) << "a 188-byte stream 4 bytes into the block is no candidate there";
}

}  // namespace
}  // namespace vantrel
