// The MP3 and AAC analysers on crafted streams: frame lengths of every MPEG
// version and layer, the 100-frame rule, ID3v1 and ID3v2 tags, ADTS chains.
#include <gtest/gtest.h>

#include <cstring>

#include "rawscan/analysers/aacstreamanalyser.h"
#include "rawscan/analysers/mp3streamanalyser.h"
#include "tests/rawscan/avtestutil.h"
#include "tests/rawscan/carvetestutil.h"

namespace vantrel {
namespace {

using namespace avtest;

// --- MP3 and AAC --------------------------------------------------------------------

TEST(MP3Analyser, FrameLengthsByVersionAndLayer) {
  struct Case {
    const char* what;
    uint8_t b1, b2, b3;
    bool ok;
    int32_t length;
  };
  const Case cases[] = {
      {"MPEG 1 Layer III 128 kbit/s 44100 Hz", 0xFB, 0x90, 0x00, true, 417},
      {"the same with padding", 0xFB, 0x92, 0x00, true, 418},
      {"MPEG 2 Layer III 32 kbit/s 22050 Hz: 576 samples", 0xF3, 0x40, 0x00, true, 104},
      {"MPEG 2.5 Layer III 8 kbit/s 8000 Hz", 0xE3, 0x18, 0x00, true, 72},
      {"MPEG 2 Layer II 64 kbit/s 22050 Hz: 1152 samples", 0xF5, 0x80, 0x00, true, 417},
      {"MPEG 1 Layer I 32 kbit/s 44100 Hz", 0xFF, 0x10, 0x00, true, 32},
      {"MPEG 2 Layer I 32 kbit/s 22050 Hz", 0xF7, 0x10, 0x00, true, 68},
      {"reserved version", 0xEB, 0x90, 0x00, false, 0},
      {"reserved layer", 0xF9, 0x90, 0x00, false, 0},
      {"free bitrate", 0xFB, 0x00, 0x00, false, 0},
      {"bad bitrate", 0xFB, 0xF0, 0x00, false, 0},
      {"reserved sample rate", 0xFB, 0x9C, 0x00, false, 0},
      {"reserved emphasis", 0xFB, 0x90, 0x02, false, 0},
      // lame writes them for silence in VBR streams at 22050 and 24000 Hz.
      {"MPEG 2 Layer III 8 kbit/s 24000 Hz: the shortest frame", 0xF3, 0x14, 0x00, true, 24},
      {"MPEG 2 Layer III 8 kbit/s 22050 Hz", 0xF3, 0x10, 0x00, true, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMP3StreamAnalyser a;
    const uint8_t b[4] = {0xFF, c.b1, c.b2, c.b3};
    ASSERT_EQ(a.parseFrameHeader(b), c.ok);
    if (c.ok) {
      EXPECT_EQ(a.frameLength, c.length);
    }
  }
}

// n MPEG 2 Layer III frames of 104 bytes.
Bytes frames(int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out = cat({out, Bytes{0xFF, 0xF3, 0x40, 0x00}, fill(100, 0x55)});
  return out;
}
Bytes id3v2(uint8_t version, uint8_t flags, const Bytes& size, size_t bodyAndFooter) {
  return cat({str("ID3"), Bytes{version, 0, flags}, size, fill(bodyAndFooter, 0x20)});
}
Bytes tag() { return cat({str("TAG"), fill(125, 'x')}); }
// An ID3v2.4 tag with a footer, as taggers append it behind the audio.
Bytes appendedTag(uint8_t size) {
  return cat({str("ID3"), Bytes{4, 0, 0x10, 0, 0, 0, size}, fill(size, 0x20), str("3DI"), Bytes{4, 0, 0x10, 0, 0, 0, size}});
}
// A Lyrics3 block of version 2 (its size in six digits) or 1.
Bytes lyrics3v2(const std::string& fields, int sizeError = 0) {
  const std::string size = std::to_string(1000000 + 11 + fields.size() + sizeError).substr(1);
  return str("LYRICSBEGIN" + fields + size + "LYRICS200");
}
Bytes lyrics3v1(const std::string& text) { return str("LYRICSBEGIN" + text + "LYRICSEND"); }
Bytes apeTag() {
  // Header and footer of an APEv2 tag without items: size 32 counts the footer.
  const Bytes h = cat({str("APETAGEX"), le32(2000), le32(32), le32(0), le32(0xA0000000u), fill(8)});
  const Bytes f = cat({str("APETAGEX"), le32(2000), le32(32), le32(0), le32(0x80000000u), fill(8)});
  return cat({h, f});
}
// A first frame as lame writes it: silent, its side information followed by a
// Xing or Info header with the stream's frame and byte counts.
Bytes infoFrame(const char* id, uint32_t frameCount, uint32_t byteCount) {
  Bytes f = cat({Bytes{0xFF, 0xF3, 0x40, 0x00}, fill(17), str(id), be32(3), be32(frameCount), be32(byteCount)});
  f.resize(104, 0);
  return f;
}

TEST(MP3Analyser, WhereAStreamEnds) {
  const Bytes hundred = frames(100);
  Bytes overwritten = frames(100);
  const Bytes t = tag();
  std::memcpy(overwritten.data() + overwritten.size() - 10, t.data(), 10);
  overwritten.insert(overwritten.end(), t.begin() + 10, t.end());
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    int64_t stop;
  };
  const int64_t n = static_cast<int64_t>(hundred.size());
  const Bytes appended = appendedTag(50);
  const Case cases[] = {
      {"99 frames that end cleanly are an MP3", frames(99), true, static_cast<int64_t>(frames(99).size()) - 1},
      {"99 frames cut by a broken frame header are none", cat({frames(99), Bytes{0xFF, 0xFB, 0xF0, 0x00}}), false, 0},
      {"12 frames that end cleanly are the fewest", frames(12), true, static_cast<int64_t>(frames(12).size()) - 1},
      {"11 frames are too few", frames(11), false, 0},
      {"5 frames whose first counts the others and their bytes", cat({infoFrame("Xing", 4, 520), frames(4)}), true,
       519},
      {"an Info header counting every frame", cat({infoFrame("Info", 5, 520), frames(4)}), true, 519},
      {"a frame count that does not match", cat({infoFrame("Xing", 6, 520), frames(4)}), false, 0},
      {"a byte count that does not match", cat({infoFrame("Xing", 4, 624), frames(4)}), false, 0},
      {"counts that match, cut by a broken frame header",
       cat({infoFrame("Xing", 4, 520), frames(4), Bytes{0xFF, 0xFB, 0xF0, 0x00}}), false, 0},
      {"3 frames behind an ID3v2 tag", cat({id3v2(3, 0, {0, 0, 0, 20}, 20), frames(3)}), true,
       30 + static_cast<int64_t>(frames(3).size()) - 1},
      {"100 frames are", hundred, true, n - 1},
      {"an ID3v1 tag right behind is part of the file", cat({hundred, tag()}), true, n + 127},
      {"a tag written over the last frame's end", overwritten, true, n - 10 + 127},
      {"an ID3v2.4 tag appended behind the frames", cat({hundred, appendedTag(50)}), true, n + 70 - 1},
      {"appended behind the ID3v1 tag", cat({hundred, tag(), appendedTag(50)}), true, n + 128 + 70 - 1},
      {"appended behind an APEv2 tag", cat({hundred, apeTag(), appendedTag(50)}), true, n + 64 + 70 - 1},
      {"appended before the ID3v1 tag", cat({hundred, appendedTag(50), tag()}), true, n + 70 + 128 - 1},
      {"a Lyrics3 v2 block before the ID3v1 tag", cat({hundred, lyrics3v2("IND0000210EAL00004Song"), tag()}), true,
       n + 11 + 22 + 6 + 9 + 128 - 1},
      {"a Lyrics3 v1 block before the ID3v1 tag", cat({hundred, lyrics3v1("la la la"), tag()}), true,
       n + 11 + 8 + 9 + 128 - 1},
      {"Lyrics3 behind an APEv2 tag", cat({hundred, apeTag(), lyrics3v2("EAL00004Song"), tag()}), true,
       n + 64 + 11 + 12 + 6 + 9 + 128 - 1},
      {"a Lyrics3 v2 size that does not count its bytes", cat({hundred, lyrics3v2("EAL00004Song", 1), tag()}), true,
       n - 1},
      {"Lyrics3 without the ID3v1 tag it stands before", cat({hundred, lyrics3v2("EAL00004Song")}), true, n - 1},
      {"a tag followed by frames leads the next file", cat({hundred, appendedTag(50), frames(3)}), true, n - 1},
      {"a tag without its footer is not taken", cat({hundred, Bytes(appended.begin(), appended.end() - 10)}), true,
       n - 1},
      {"an ID3v2 tag before the frames", cat({id3v2(3, 0, {0, 0, 1, 0}, 128), hundred}), true, 10 + 128 + n - 1},
      {"an ID3v2.2 tag (older iTunes) before the frames", cat({id3v2(2, 0, {0, 0, 0x10, 0x24}, 2084), hundred}),
       true, 10 + 2084 + n - 1},
      {"an ID3v2.4 footer is skipped too", cat({id3v2(4, 0x10, {0, 0, 0, 50}, 60), hundred}), true, 70 + n - 1},
      {"a size byte with bit 7 set is no tag", cat({id3v2(3, 0, {0, 0, 0x81, 0}, 128), hundred}), false, 0},
      {"a tag size beyond the disk", cat({id3v2(3, 0, {0x7F, 0x7F, 0x7F, 0x7F}, 0), hundred}), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMP3StreamAnalyser a;
    const Detection d = run(a, disk(c.data));
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.r.mime, "audio/mp3");
    EXPECT_EQ(d.r.stop, c.stop);
    EXPECT_FALSE(d.r.openEnd);
  }
}

// The scan's signatures start a file at a tag of every ID3v2 version.
TEST(MP3Analyser, TheScanFindsStreamsBehindEveryID3v2Version) {
  for (const uint8_t version : {2, 3, 4}) {
    SCOPED_TRACE(static_cast<int>(version));
    const Bytes stream = cat({id3v2(version, 0, {0, 0, 1, 0}, 128), frames(100)});
    TMemoryDisk memory(disk(cat({fill(512), stream})));
    ASSERT_TRUE(memory.open(false));
    rawtest::RawScan scan(&memory);
    scan.engine->doScan();
    const auto found = scan.found();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.begin()->first, "audio\\mp3\\1.mp3");
    EXPECT_EQ(found.begin()->second->getFileSize(), len(stream));
    memory.close();
  }
}

Bytes adts(uint8_t second, uint16_t length) {
  Bytes f = {0xFF, second, 0x50, static_cast<uint8_t>(0x80 | (length >> 11)), static_cast<uint8_t>(length >> 3),
             static_cast<uint8_t>((length & 7) << 5 | 0x1F), 0xFC};
  f.resize(length, 0x21);
  return f;
}

TEST(AACAnalyser, FrameChains) {
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    int64_t stop;
  };
  const Bytes two = cat({adts(0xF9, 100), adts(0xF9, 120)});
  const Case cases[] = {
      {"a single frame is no stream", adts(0xF9, 100), false, 0},
      {"two frames are", two, true, 219},
      {"MPEG-4 frames are not taken", cat({adts(0xF1, 100), adts(0xF1, 120)}), false, 0},
      {"a byte FF behind the last frame does not move the end", cat({two, Bytes{0xFF, 0x00}}), true, 219},
      {"after an ID3v2 tag", cat({id3v2(4, 0, {0, 0, 0, 20}, 20), two}), true, 30 + 219},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TAACStreamAnalyser a;
    const Detection d = run(a, disk(c.data));
    ASSERT_EQ(d.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d.r.stop, c.stop);
    EXPECT_FALSE(d.r.openEnd);
  }
}

}  // namespace
}  // namespace vantrel
