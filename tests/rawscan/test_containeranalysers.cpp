// The ASF, FLV, SWF, RealMedia and MXF analysers on crafted files: where their
// object, tag, chunk and triplet walks end, and damaged headers; the
// registered types and signatures of every audio and video analyser.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "rawscan/analysers/aacstreamanalyser.h"
#include "rawscan/analysers/asfstreamanalyser.h"
#include "rawscan/analysers/flvstreamanalyser.h"
#include "rawscan/analysers/iffstreamanalyser.h"
#include "rawscan/analysers/m2tsstreamanalyser.h"
#include "rawscan/analysers/mp3streamanalyser.h"
#include "rawscan/analysers/mpegstreamanalyser.h"
#include "rawscan/analysers/mxfstreamanalyser.h"
#include "rawscan/analysers/oggstreamanalyser.h"
#include "rawscan/analysers/qtstreamanalyser.h"
#include "rawscan/analysers/riffstreamanalyser.h"
#include "rawscan/analysers/rmstreamanalyser.h"
#include "rawscan/analysers/swfstreamanalyser.h"
#include "rawscan/sigmatcher.h"
#include "tests/rawscan/avtestutil.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

using namespace avtest;

// --- ASF, FLV, SWF, RealMedia, MXF ---------------------------------------------------------

const Bytes kAsfHeader = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// Differs from the header id in its first byte alone, 0x36 against 0x30, so a comparison has to
// cover that byte to tell a data object from a header object.
const Bytes kAsfData = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
const Bytes kAsfSimpleIndex = {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11,
                               0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB};
// The size field counts the 24 bytes of id and size as well: 100 gives 76 filler bytes. For a size
// of 24 or less, or from 100000 up, no body is written, so a case can state a size such as 2^40
// without building that much data.
Bytes asfObject(const Bytes& id, uint64_t size) {
  return cat({id, le64(size), fill(size > 24 && size < 100000 ? size - 24 : 0, 0x42)});
}

// Each case goes through a fresh analyser. An accepted file needs a header object followed
// directly by a data object; after that the walk goes on only over index objects, and the stop is
// the last byte of the last object taken.
TEST(ASFAnalyser, ObjectsAndEnds) {
  // 100 + 500 = 600 bytes, so a walk that takes nothing behind the data object stops at 599, and
  // one that takes the 60-byte index stops at 659.
  const Bytes head = cat({asfObject(kAsfHeader, 100), asfObject(kAsfData, 500)});
  // An id that is neither header, data nor simple index. It serves both as an object behind the
  // data, where it ends the walk, and in second place, where it makes the file invalid.
  const Bytes other = {0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  // The stop is the offset of the file's last byte, not the one after it. For a case with ok
  // false, stop and openEnd are not compared.
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    int64_t stop;
    bool openEnd = false;
  };
  // Sizes at the limits decide these cases. An object of 24 bytes is a bare head with no body: as
  // an index it is left out, as the header it rejects the file. A data object of 50 bytes is taken
  // at its word, giving stop 149, but the end stays open because packets may follow. One of 600000
  // bytes passes the disk's end, so no stop is known and the table has 0 with an open end.
  const Case cases[] = {
      {"a simple index behind the data object is part of the file", cat({head, asfObject(kAsfSimpleIndex, 60)}), true,
       len(head) + 60 - 1},
      {"any other object behind it is not", cat({head, asfObject(other, 60)}), true, len(head) - 1},
      {"an index object of size 24 ends the walk", cat({head, asfObject(kAsfSimpleIndex, 24)}), true, len(head) - 1},
      {"a header object of size 24 is no file", cat({asfObject(kAsfHeader, 24), asfObject(kAsfData, 500)}), false, 0},
      {"a data object of size 2^40 is no file", cat({asfObject(kAsfHeader, 100), asfObject(kAsfData, 1ull << 40)}),
       false, 0},
      {"a data object running past the disk's end: cut by it, open", cat({asfObject(kAsfHeader, 100), kAsfData,
                                                                          le64(600000), fill(400, 0x82)}),
       true, 0, true},
      {"a header object running past the disk's end is no file", cat({kAsfHeader, le64(600000), fill(400, 0x42)}),
       false, 0},
      {"no data object second", cat({asfObject(kAsfHeader, 100), asfObject(other, 100)}), false, 0},
      {"a data object that holds no packets by its size (written to a pipe) leaves the end open",
       cat({asfObject(kAsfHeader, 100), asfObject(kAsfData, 50), fill(1000, 0x82)}), true, 150 - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TASFStreamAnalyser a;
    const Detection d = run(a, disk(c.data));
    ASSERT_EQ(d.ok, c.ok);
    // A rejected case has no result to compare; the zero in its stop column only fills the field.
    if (!c.ok) continue;
    EXPECT_EQ(d.r.stop, c.stop);
    EXPECT_EQ(d.r.openEnd, c.openEnd);
  }
}

// A WMA cut short and deleted: its data object's size still names the bytes
// the recording had, over the files written behind it. Those are found, and
// the cut file ends where the first of them begins.
TEST(ASFAnalyser, ACutFileEndsAtTheNextFileItsSizeRunsOver) {
  // Only 524 bytes are written, 100 + 24 + 400, while the data object claims 6000. By its size the
  // file would reach to byte 6100, over both files behind it.
  const Bytes cut = cat({asfObject(kAsfHeader, 100), kAsfData, le64(6000), fill(400, 0x82)});
  const Bytes whole = cat({asfObject(kAsfHeader, 100), asfObject(kAsfData, 500), asfObject(kAsfSimpleIndex, 60)});
  // Each inner disk() call brings its file to whole 512-byte blocks: 524 and 660 bytes both take
  // 1024, which puts the files at 0, 1024 and 2048. Without that, the later signatures would not
  // lie at block starts.
  const Bytes image = disk(cat({disk(cut, 0), disk(whole, 0), disk(whole, 0)}), 8192);
  TMemoryDisk memory(image);
  ASSERT_TRUE(memory.open(false));
  rawtest::RawScan scan(&memory);
  scan.engine->doScan();
  std::map<int64_t, int64_t> sizes;
  // Keyed by start byte, so the comparison does not depend on the paths the scan gives its finds.
  for (const auto& [path, item] : scan.found()) sizes[item->dataStartByte()] = item->getFileSize();
  // The cut file gets 1024 bytes, up to the next file's start, so the padding after its 524 real
  // bytes counts as its own. The whole files keep their exact 660 bytes, without padding.
  const std::map<int64_t, int64_t> expected = {{0, 1024}, {1024, len(whole)}, {2048, len(whole)}};
  EXPECT_EQ(sizes, expected);
  memory.close();
}

// The header object is walked: a file it holds (a cover picture) that
// happens to start at a block start is part of it, and ends nothing.
TEST(ASFAnalyser, AFileInsideItsHeaderDoesNotEndIt) {
  // A complete ASF file in itself, 600 bytes long, so that it would be accepted if the scan took
  // it for a file of its own.
  const Bytes inner = cat({asfObject(kAsfHeader, 100), asfObject(kAsfData, 500)});
  Bytes header = asfObject(kAsfHeader, 2000);
  // Offset 512 is a block start, where a file's signature is looked for. The copy ends at 512 +
  // 600 = 1112, well inside the 2000-byte header object, and leaves that object's own id and size
  // as they were.
  std::copy(inner.begin(), inner.end(), header.begin() + 512);
  const Bytes outer = cat({header, asfObject(kAsfData, 3000), asfObject(kAsfSimpleIndex, 60)});
  TMemoryDisk memory(disk(outer, 8192));
  ASSERT_TRUE(memory.open(false));
  rawtest::RawScan scan(&memory);
  scan.engine->doScan();
  std::map<int64_t, int64_t> sizes;
  for (const auto& [path, item] : scan.found()) sizes[item->dataStartByte()] = item->getFileSize();
  // One entry of 2000 + 3000 + 60 = 5060 bytes. A second entry at 512, or a size of 512 at 0,
  // would mean the inner file had been taken for a neighbour.
  EXPECT_EQ(sizes, (std::map<int64_t, int64_t>{{0, len(outer)}}));
  memory.close();
}

// A tag is an 11-byte head, the body and a 4-byte trailer that repeats head plus body: size 30
// gives a trailer of 41 and 45 bytes in all. previousDelta falsifies the trailer alone; the sum is
// made in 64 bits, so a negative delta works too.
Bytes flvTag(uint8_t type, uint32_t size, uint32_t streamId = 0, int32_t previousDelta = 0) {
  return cat({Bytes{type}, be24(size), be32(0), be24(streamId), fill(size, 0x17),
              be32(static_cast<uint32_t>(static_cast<int64_t>(size) + 11 + previousDelta))});
}
// 13 bytes: the 9-byte header, whose last field states its own length, and the zero that stands as
// previous-tag size before the first tag.
Bytes flvHead() { return cat({str("FLV"), Bytes{1, 5}, be32(9), be32(0)}); }

// A tag counts only when it is complete and its fields agree, trailer included; the stop is the
// end of the last such tag's trailer.
TEST(FLVAnalyser, TagChains) {
  // 13 + 45 + 115 + 65 = 238 bytes, so the stop is 237. The bad tags below are appended to this
  // chain and must leave that stop unchanged.
  const Bytes good = cat({flvHead(), flvTag(18, 30), flvTag(9, 100), flvTag(8, 50)});
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    int64_t stop;
    bool openEnd;
  };
  // With delta 1 the 40-byte tag ends in 52 instead of 51, and the whole tag is dropped, not just
  // its trailer. If the very first tag is bad, the header alone still makes it an FLV, but there
  // is no end to report: stop 0, open.
  const Case cases[] = {
      {"three tags", good, true, len(good) - 1, false},
      {"a wrong previous-tag size ends the walk before its tag", cat({good, flvTag(9, 40, 0, 1)}), true,
       len(good) - 1, false},
      {"stream id 1 ends the walk", cat({good, flvTag(9, 40, 1)}), true, len(good) - 1, false},
      {"no complete tag: open", cat({flvHead(), flvTag(9, 40, 1)}), true, 0, true},
      {"version 11 is no FLV", cat({str("FLV"), Bytes{11, 5}, be32(9), be32(0)}), false, 0, false},
      {"flags above 8", cat({str("FLV"), Bytes{1, 9}, be32(9), be32(0)}), false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TFLVStreamAnalyser a;
    const Detection d = run(a, disk(c.data));
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.r.stop, c.stop);
    EXPECT_EQ(d.r.openEnd, c.openEnd);
  }
}

// The length field of an SWF gives the size of the uncompressed movie, its 8-byte header included.
// It therefore places the end of an FWS file, but says nothing about where a compressed CWS file
// ends on disk.
TEST(SWFAnalyser, HeaderLength) {
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    int64_t stop;
    bool openEnd;
  };
  // FWS: 8 + 292 = 300 bytes, stop 299. For CWS the two bytes after the header must be a zlib
  // header: 0x78DA and 0x7801 are multiples of 31 as zlib demands. 0x78BB is one too, but has the
  // preset-dictionary bit 0x20 set and is refused; 0x1082 does not name the deflate method. The
  // least valid length is 8, the header itself, so 7 is refused.
  const Case cases[] = {
      {"FWS ends after its length", cat({str("FWS"), Bytes{10}, le32(300), fill(292, 1)}), true, 299, false},
      {"CWS is open", cat({str("CWS"), Bytes{10}, le32(3000), Bytes{0x78, 0xDA}, fill(100, 1)}), true, 0, true},
      {"CWS of zlib's fastest level", cat({str("CWS"), Bytes{10}, le32(3000), Bytes{0x78, 0x01}, fill(100, 1)}), true, 0,
       true},
      // Found in random bytes: no zlib header after it.
      {"CWS without a zlib stream", cat({str("CWS"), Bytes{12}, le32(0x0dbdafd0), Bytes{0x10, 0x82}, fill(100, 1)}),
       false, 0, false},
      {"CWS with a preset dictionary", cat({str("CWS"), Bytes{10}, le32(3000), Bytes{0x78, 0xBB}, fill(100, 1)}), false,
       0, false},
      {"CWS cut after its header", cat({str("CWS"), Bytes{10}, le32(3000)}), false, 0, false},
      {"version 21", cat({str("FWS"), Bytes{21}, le32(300)}), false, 0, false},
      {"a length below the header", cat({str("FWS"), Bytes{10}, le32(7)}), false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TSWFStreamAnalyser a;
    const Detection d = run(a, disk(c.data));
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.r.stop, c.stop);
    EXPECT_EQ(d.r.openEnd, c.openEnd);
  }
}

// The size includes the 8 bytes of id and size. Below 8 the body is empty, so a size of 4 still
// writes 8 bytes and the field contradicts the data.
Bytes rmChunk(const std::string& id, uint32_t size) { return cat({str(id), be32(size), fill(size >= 8 ? size - 8 : 0, 3)}); }
// 4 + 4 + 2 + 4 + 4 = 18 bytes, as its own size field says; the chunks follow right behind it.
Bytes rmfHead() { return cat({str(".RMF"), be32(18), be16(0), be32(0), be32(4)}); }

TEST(RMAnalyser, KindsAndChunks) {
  // 50 + 100 + 400 + 30 = 580 bytes. Behind the 18-byte file header they end at byte 597, the stop
  // expected in the first three cases.
  const Bytes chunks = cat({rmChunk("PROP", 50), rmChunk("MDPR", 100), rmChunk("DATA", 400), rmChunk("INDX", 30)});
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    int64_t stop;
    bool openEnd;
  };
  // In the RealAudio 3 case the header size of 20 counts from byte 8, behind the magic, version
  // and size fields, so the audio starts at 28 and its 1000 bytes end at 1027. The filler runs on
  // to byte 1121, which shows that the stop comes from the header and not from the data's end.
  const Case cases[] = {
      {"RealMedia sized by its chunks", cat({rmfHead(), chunks}), true, 18 + len(chunks) - 1, false},
      {"an unknown chunk identifier ends the list before it", cat({rmfHead(), chunks, rmChunk("RJMD", 40)}), true,
       18 + len(chunks) - 1, false},
      {"a chunk size below 8 ends the list, no endless loop", cat({rmfHead(), chunks, rmChunk("DATA", 4)}), true,
       18 + len(chunks) - 1, false},
      {"RealAudio 3 sized by its header",
       cat({str(".ra\xFD"), be16(3), be16(20), fill(10), be32(1000), fill(1100)}), true, 28 + 1000 - 1, false},
      {"RealAudio 4 is open", cat({str(".ra\xFD"), be16(4), be16(0), str(".ra4"), be16(0), fill(100)}), true, 0, true},
      {"a header size of 20 is no RealMedia", cat({str(".RMF"), be32(20), fill(20)}), false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRMStreamAnalyser a;
    const Detection d = run(a, disk(c.data));
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.r.stop, c.stop);
    EXPECT_EQ(d.r.openEnd, c.openEnd);
  }
}

// Partition and footer keys differ only in their fourteenth byte, 0x02 against 0x04. The set key
// shares just the opening bytes with them, so it can follow in a chain but cannot begin a file.
const Bytes kPartitionKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                             0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00};
const Bytes kFooterKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x04, 0x04, 0x00};
const Bytes kSetKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, 0x2F, 0x00};

// A triplet is a 16-byte key, a length and the value. A length byte below 0x80 is the length
// itself; otherwise its low seven bits say how many big-endian length bytes follow.
TEST(MXFAnalyser, TripletChains) {
  // 0x83 announces three length bytes, here 100, so the triplet takes 16 + 4 + 100 = 120 bytes. A
  // walk that takes nothing behind it stops at 119.
  const Bytes head = cat({kPartitionKey, Bytes{0x83, 0, 0, 100}, fill(100, 1)});
  // 0x50 has its high bit clear and so is the length itself, 80: the triplet takes 16 + 1 + 80 =
  // 97 bytes.
  const Bytes shortForm = cat({kSetKey, Bytes{0x50}, fill(0x50, 2)});
  const Bytes footer = cat({kFooterKey, Bytes{0x82, 0, 50}, fill(50, 3)});
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    int64_t stop;
  };
  // Two neighbouring lengths end differently: 0x84 with four 0xFF bytes is 2^32 - 1 and merely
  // ends the walk before that triplet, while 0x85 with 1, 0, 0, 0, 0 is 2^32 and rejects the file
  // as a whole, though its first triplet was sound.
  const Case cases[] = {
      {"short-form lengths are followed (ffmpeg writes them in its header metadata)",
       cat({head, shortForm, footer}), true, len(cat({head, shortForm, footer})) - 1},
      {"the footer does not end the walk", cat({head, footer, shortForm}), true, len(cat({head, footer, shortForm})) - 1},
      {"an indefinite length 0x80 ends the walk", cat({head, kSetKey, Bytes{0x80}, fill(40)}), true, len(head) - 1},
      {"more than 8 length bytes end the walk", cat({head, kSetKey, Bytes{0x89}, fill(40)}), true, len(head) - 1},
      {"a length of 2^32 - 1 ends the walk", cat({head, kSetKey, Bytes{0x84, 0xFF, 0xFF, 0xFF, 0xFF}}), true,
       len(head) - 1},
      {"a length above 32 bits is no file", cat({head, kSetKey, Bytes{0x85, 1, 0, 0, 0, 0}}), false, 0},
      {"a first key that is no partition pack", cat({kSetKey, Bytes{0x83, 0, 0, 10}, fill(10)}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMXFStreamAnalyser a;
    const Detection d = run(a, disk(c.data));
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.r.stop, c.stop);
    // Holds for every accepted case here, including those whose walk is ended by a bad length: the
    // last good triplet gives a definite end.
    EXPECT_FALSE(d.r.openEnd);
  }
}

// Pins what each analyser registers, so that a signature or type added or lost shows up here.
TEST(AVAnalysers, TheirTypesAndSignatures) {
  // An empty describe means the text is not compared; for those two rows the number of type
  // entries is checked after the loop instead.
  struct Row {
    std::unique_ptr<TStreamAnalyser> a;
    int signatures;
    std::string describe;
  };
  // Filled by push_back because a Row holds a unique_ptr and cannot be copied, which an
  // initializer list would require.
  std::vector<Row> rows;
  rows.push_back({std::make_unique<TRIFFStreamAnalyser>(), 2, ""});
  rows.push_back({std::make_unique<TIFFStreamAnalyser>(), 3,
                  "TIFFStreamAnalyser [ application/x-aif application/x-iff ]"});
  rows.push_back({std::make_unique<TMP3StreamAnalyser>(), 2, "TMP3StreamAnalyser [ audio/mp3 ]"});
  // No signature at all: this analyser cannot be reached through the signature matcher.
  rows.push_back({std::make_unique<TAACStreamAnalyser>(), 0, "TAACStreamAnalyser [ audio/aac ]"});
  rows.push_back({std::make_unique<TOGGStreamAnalyser>(), 1, "TOGGStreamAnalyser [ audio/ogg ]"});
  rows.push_back({std::make_unique<TQTStreamAnalyser>(), 5, ""});
  rows.push_back({std::make_unique<TMPEGStreamAnalyser>(), 1, "TMPEGStreamAnalyser [ video/mpeg ]"});
  rows.push_back({std::make_unique<TM2TSStreamAnalyser>(), 2, "TM2TSStreamAnalyser [ video/m2ts ]"});
  rows.push_back({std::make_unique<TASFStreamAnalyser>(), 2, "TASFStreamAnalyser [ video/x-ms-asf ]"});
  rows.push_back({std::make_unique<TSWFStreamAnalyser>(), 2, "TSWFStreamAnalyser [ video/x-swf ]"});
  rows.push_back({std::make_unique<TFLVStreamAnalyser>(), 1, "TFLVStreamAnalyser [ video/x-flv ]"});
  rows.push_back({std::make_unique<TRMStreamAnalyser>(), 3, "TRMStreamAnalyser [ audio/x-rm ]"});
  rows.push_back({std::make_unique<TMXFStreamAnalyser>(), 1, "TMXFStreamAnalyser [ video/mxf ]"});
  for (const Row& r : rows) {
    SCOPED_TRACE(r.a->className());
    // A new matcher for each row, so the count covers this analyser's signatures alone and does
    // not add up over the rows.
    TSigMatcher m;
    r.a->registerSignatures(m, 0);
    m.prepare();
    EXPECT_EQ(m.getSignatureCount(), r.signatures);
    if (!r.describe.empty()) {
      EXPECT_EQ(r.a->describe(), r.describe);
    }
  }
  // The indices follow the push_back order above: 0 is the RIFF analyser, 5 the QT one. A row
  // inserted before them shifts both checks.
  EXPECT_EQ(rows[0].a->mimeEntries().size(), 13u);
  EXPECT_EQ(rows[5].a->mimeEntries().size(), 18u);
}

}  // namespace
}  // namespace vantrel
